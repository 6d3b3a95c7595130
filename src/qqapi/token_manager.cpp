#include "qqapi/token_manager.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>

#include "core/log.h"

namespace talvik::qqapi {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "talvik_qqapi::token";
// A token counts as fresh only while more than this much lifetime is left. One stored for 7200
// seconds is served from the cache for 7140 and then refreshed.
constexpr std::chrono::seconds kMargin{60};
constexpr std::uint64_t kMinInstalledLifetime = 60;
// A lifetime beyond this is treated as this, so that now + lifetime cannot overflow the clock.
constexpr std::uint64_t kMaxLifetime = 100ull * 365 * 24 * 3600;

// The first `n` bytes of `s`, moved back to the start of a UTF-8 character when byte `n`
// falls inside one.
std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  // This return also keeps the loop below in bounds, since s[n] exists only when s is longer than
  // n. With n = 200 and a three-byte character at bytes 199 to 201, byte 200 is a continuation
  // byte, so n drops to 199 and the character is left out whole.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

ApiError credential_error(std::string message) {
  return ApiError::internal(kCodeCredential, std::move(message), true);
}

// The answer as TokenResp: both members present and strings.
Result<FetchedToken> parse_token_resp(const json::value& v) {
  auto bad = [](std::string message) {
    return make_error(ErrorCode::kDataLoss, std::move(message));
  };
  const auto* obj = v.if_object();
  if (obj == nullptr)
    return bad(fmt::format("expected an object, got {}", json::to_string(v.kind())));
  const auto* token = obj->if_contains("access_token");
  if (token == nullptr) return bad("missing field `access_token`");
  if (!token->is_string()) return bad("`access_token` is not a string");
  const auto* expires = obj->if_contains("expires_in");
  if (expires == nullptr) return bad("missing field `expires_in`");
  if (!expires->is_string()) return bad("`expires_in` is not a string");
  return FetchedToken{std::string(token->get_string()), parse_expires_in(expires->get_string())};
}

}  // namespace

// Reads a decimal lifetime in seconds, with one optional leading plus. Empty text, a minus sign,
// trailing characters as in "60s" and values beyond 64 bits all give 7200, while "0" is valid and
// gives 0.
std::uint64_t parse_expires_in(std::string_view text) noexcept {
  constexpr std::uint64_t kDefault = 7200;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit without an error, so the end pointer has to be checked
  // as well.
  if (ec != std::errc() || ptr != text.data() + text.size()) return kDefault;
  return v;
}

TokenManager::TokenManager(std::shared_ptr<net::HttpClient> http, TokenManagerOptions options)
    : http_(std::move(http)), options_(std::move(options)) {}

// A clock given in the options replaces the steady clock for both storing and checking, so expiry
// times are always compared on the same time line.
Clock::time_point TokenManager::now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

std::optional<std::string> TokenManager::cached(const std::string& bot_id,
                                                Clock::time_point not_before) {
  core::MutexLock lk(cache_mu_);
  auto it = cache_.find(bot_id);
  if (it == cache_.end() || !(not_before < it->second.expires_at)) return std::nullopt;
  return it->second.access_token;
}

std::optional<std::string> TokenManager::cached_token(const std::string& bot_id,
                                                      std::string_view prefix) {
  const auto not_before = now() + kMargin;
  core::MutexLock lk(cache_mu_);
  auto it = cache_.find(bot_id);
  if (it == cache_.end() || !(not_before < it->second.expires_at)) return std::nullopt;
  std::string out;
  out.reserve(prefix.size() + it->second.access_token.size());
  out.append(prefix).append(it->second.access_token);
  return out;
}

void TokenManager::store(const std::string& bot_id, std::string token, std::uint64_t seconds) {
  auto expires_at = now() + std::chrono::seconds(std::min(seconds, kMaxLifetime));
  core::MutexLock lk(cache_mu_);
  cache_.insert_or_assign(bot_id, CachedToken{std::move(token), expires_at});
}

std::shared_ptr<net::AsyncMutex> TokenManager::refresh_lock(const std::string& bot_id) {
  core::MutexLock lk(locks_mu_);
  auto& slot = refresh_locks_[bot_id];
  if (!slot) slot = std::make_shared<net::AsyncMutex>();
  return slot;
}

void TokenManager::install_token(const std::string& bot_id, std::string access_token,
                                 std::uint64_t expires_in) {
  store(bot_id, std::move(access_token), std::max(expires_in, kMinInstalledLifetime));
}

void TokenManager::invalidate_token(const std::string& bot_id) {
  core::MutexLock lk(cache_mu_);
  cache_.erase(bot_id);
}

asio::awaitable<ApiResult<std::string>> TokenManager::get_token(std::string bot_id,
                                                                std::string app_secret) {
  if (auto t = cached(bot_id, now() + kMargin)) co_return std::move(*t);
  auto lock = refresh_lock(bot_id);
  auto guard = co_await lock->lock();
  // Whoever held the lock before us has usually just fetched a fresh token.
  if (auto t = cached(bot_id, now() + kMargin)) co_return std::move(*t);
  auto fetched = co_await fetch_token(bot_id, std::move(app_secret));
  if (fetched) {
    // Copied before the store, which moves the string out of the fetched result.
    std::string token = fetched->access_token;
    store(bot_id, std::move(fetched->access_token), fetched->expires_in);
    co_return token;
  }
  // A failed refresh must not stop a bot whose old token is still good.
  if (auto t = cached(bot_id, now())) {
    log::warn(kLogTarget, fmt::format("凭证刷新失败，回退旧凭证: {}", fetched.error().to_string()),
              {{"bot", bot_id}});
    co_return std::move(*t);
  }
  co_return std::unexpected(std::move(fetched).error());
}

asio::awaitable<ApiResult<FetchedToken>> TokenManager::fetch_token(std::string bot_id,
                                                                   std::string app_secret) {
  net::Request req;
  req.method = "POST";
  req.url = options_.token_url;
  req.timeout = options_.timeout;
  req.body_limit = options_.max_body;
  req.headers.add("Content-Type", "application/json");
  req.body = json::serialize(json::object{{"appId", bot_id}, {"clientSecret", app_secret}});
  auto res = co_await http_->send(std::move(req));
  if (!res) {
    const auto code = res.error().code();
    if (code == ErrorCode::kDataLoss || code == ErrorCode::kResourceExhausted) {
      co_return std::unexpected(ApiError::internal(
          kCodeTransport, fmt::format("凭证响应读取失败: {}", res.error().message()), true));
    }
    co_return std::unexpected(
        credential_error(fmt::format("凭证请求失败: {}", res.error().message())));
  }
  if (res->status < 200 || res->status > 299) {
    co_return std::unexpected(credential_error(
        fmt::format("凭证接口 HTTP {}: {}", res->status, utf8_prefix(res->body, 200))));
  }
  boost::system::error_code ec;
  json::value v = json::parse(res->body, ec);
  if (ec) {
    co_return std::unexpected(credential_error(fmt::format("凭证响应解析失败: {}", ec.message())));
  }
  auto token = parse_token_resp(v);
  if (token) co_return std::move(*token);
  if (const auto* obj = v.if_object()) {
    const auto* c = obj->if_contains("code");
    const auto* m = obj->if_contains("message");
    if (c != nullptr && m != nullptr) {
      co_return std::unexpected(credential_error(
          fmt::format("QQ 凭证无效（{} {}）：请到 QQ 开放平台重置 AppSecret 并更新机器人配置",
                      json::serialize(*c), json::serialize(*m))));
    }
  }
  co_return std::unexpected(
      credential_error(fmt::format("凭证响应解析失败: {}", token.error().message())));
}

}  // namespace talvik::qqapi
