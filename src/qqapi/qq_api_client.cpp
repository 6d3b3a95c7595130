/*
 * Sends authenticated HTTP calls to the QQ bot API and turns the outcome into a status with JSON,
 * or into an ApiError. A call looks its bot up in the registry to choose the production or sandbox
 * base, gets an Authorization value through the token manager, sends, and repeats once after a
 * 401. call_json adds the 2xx rule on top of request. The registry sits behind one shared_mutex
 * and is shared with derived clients; a bot must be registered before calls are made for it. The
 * free functions at the end read loosely typed integers and fit ids into URL paths.
 */
#include "qqapi/qq_api_client.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "net/encoding.h"

namespace talvik::qqapi {

namespace json = boost::json;

namespace {

// Applies to each attempt separately, so a call repeated after a 401 can wait for two of these,
// besides any token fetch.
constexpr std::chrono::milliseconds kRequestTimeout{10'000};
// Member and channel lists are the largest answers QQ gives; far below this.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// Request paths start with '/', so a base that kept its own slash would put "//" into the URL.
// "host//" becomes "host".
std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string env_or(const char* name, std::string_view fallback) {
  // A variable that is set but empty counts as unset. The value is copied at once, because later
  // changes to the environment may invalidate getenv's pointer.
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// The final true marks the error as retryable; the errors for an unregistered bot pass false.
ApiError transport_error(std::string message) {
  return ApiError::internal(kCodeTransport, std::move(message), true);
}

}  // namespace

Endpoints endpoints_from_env() {
  Endpoints e;
  e.api_base = trim_slashes(env_or("TALVIK_QQ_API_BASE", kDefaultApiBase));
  e.sandbox_base = trim_slashes(env_or("TALVIK_QQ_SANDBOX_API_BASE", kDefaultSandboxApiBase));
  // Kept exactly as given: unlike the two bases, it gets no path appended here.
  e.token_url = env_or("TALVIK_QQ_TOKEN_URL", kDefaultTokenUrl);
  return e;
}

QqApiClient::QqApiClient(std::shared_ptr<net::HttpClient> http,
                         std::shared_ptr<TokenManager> tokens, std::string api_base,
                         std::string sandbox_base)
    : http_(std::move(http)),
      tokens_(std::move(tokens)),
      api_base_(trim_slashes(std::move(api_base))),
      sandbox_base_(trim_slashes(std::move(sandbox_base))) {}

std::shared_ptr<QqApiClient> QqApiClient::create(std::shared_ptr<net::HttpClient> http,
                                                 const Endpoints& endpoints) {
  // http is copied here and moved in the next statement. In the other order the token manager
  // would receive an empty pointer.
  auto tokens =
      std::make_shared<TokenManager>(http, TokenManagerOptions{.token_url = endpoints.token_url});
  return std::make_shared<QqApiClient>(std::move(http), std::move(tokens), endpoints.api_base,
                                       endpoints.sandbox_base);
}

std::shared_ptr<QqApiClient> QqApiClient::over(std::shared_ptr<net::HttpClient> http) const {
  auto client = std::make_shared<QqApiClient>(std::move(http), tokens_, api_base_, sandbox_base_);
  // Replaces the fresh, empty registry the constructor has just made. The mutex travels with the
  // map, so all sharing clients lock the same one.
  client->bots_ = bots_;
  return client;
}

std::shared_ptr<QqApiClient> QqApiClient::borrowed_over(
    std::shared_ptr<net::HttpClient> http) const {
  // Aliasing pointers without an owner: they point at this client's parts and count nothing.
  auto client = std::make_shared<QqApiClient>(
      std::move(http), std::shared_ptr<TokenManager>(std::shared_ptr<void>(), tokens_.get()),
      api_base_, sandbox_base_);
  client->bots_ = std::shared_ptr<Bots>(std::shared_ptr<void>(), bots_.get());
  return client;
}

void QqApiClient::register_bot(const std::string& bot_id, std::string app_secret, bool sandbox) {
  std::unique_lock lk(bots_->mu);
  // Secret and sandbox flag are replaced together under the exclusive lock, so a reader sees
  // either the old pair or the new one.
  bots_->map.insert_or_assign(bot_id, BotCredentials{std::move(app_secret), sandbox});
}

void QqApiClient::unregister_bot(const std::string& bot_id) {
  std::unique_lock lk(bots_->mu);
  bots_->map.erase(bot_id);
}

std::optional<BotCredentials> QqApiClient::credentials(const std::string& bot_id) const {
  std::shared_lock lk(bots_->mu);
  auto it = bots_->map.find(bot_id);
  if (it == bots_->map.end()) return std::nullopt;
  // The copy is made while the lock is held; a pointer into the map could dangle after
  // unregister_bot.
  return it->second;
}

asio::awaitable<ApiResult<ApiAnswer>> QqApiClient::request(std::string bot_id,
                                                           std::string_view method,
                                                           std::string path,
                                                           std::optional<json::value> body,
                                                           json::storage_ptr answer_storage) {
  std::optional<bool> sandbox;
  {
    // The flag is copied out and the lock released before the first co_await. A shared_mutex must
    // be unlocked by the thread that locked it, and a coroutine may resume on another.
    std::shared_lock lk(bots_->mu);
    if (auto it = bots_->map.find(bot_id); it != bots_->map.end()) sandbox = it->second.sandbox;
  }
  if (!sandbox) {
    co_return std::unexpected(
        ApiError::internal(kCodeBotNotRegistered, fmt::format("机器人 {} 未注册", bot_id), false));
  }
  // Chosen once for both attempts, and a reference into this client, which therefore has to
  // outlive the coroutine.
  const std::string& base = *sandbox ? sandbox_base_ : api_base_;

  // Runs at most twice: the one path back to the top is a 401 on attempt 0, and every other path
  // returns.
  for (int attempt = 0;; ++attempt) {
    // A cached token is taken as the header it goes into; only a fetch needs the secret.
    std::optional<std::string> auth = tokens_->cached_token(bot_id, "QQBot ");
    if (!auth) {
      // Looked up again, since the bot may have been unregistered after the first lookup.
      auto cred = credentials(bot_id);
      if (!cred) {
        co_return std::unexpected(ApiError::internal(
            kCodeBotNotRegistered, fmt::format("机器人 {} 未注册", bot_id), false));
      }
      CO_ASSIGN_OR_RETURN(std::string token,
                          co_await tokens_->get_token(bot_id, std::move(cred->app_secret)));
      // get_token gives the bare token, while cached_token was asked to put the prefix on; from
      // here both cases hold the same header value.
      token.insert(0, "QQBot ");
      auth = std::move(token);
    }
    // Built straight into the request, which the client takes over: only the rare repeat
    // after a 401 pays for writing them again.
    net::Request req;
    // method is a view that is read again on the repeat, so the caller's characters must stay
    // alive until the coroutine finishes.
    req.method = std::string(method);
    req.url.reserve(base.size() + path.size());
    req.url.append(base).append(path);
    req.timeout = kRequestTimeout;
    req.body_limit = kMaxAnswerBytes;
    req.headers.reserve(3);  // with the client's User-Agent
    req.headers.add("Authorization", std::move(*auth));
    if (body) {
      req.headers.add("Content-Type", "application/json");
      req.body = json::serialize(*body);
    }
    auto res = co_await http_->send(std::move(req));
    if (!res) {
      const auto code = res.error().code();
      // These two codes get the message for an answer that could not be read; the rest are
      // reported as a failed request. Both carry kCodeTransport.
      if (code == ErrorCode::kDataLoss || code == ErrorCode::kResourceExhausted) {
        co_return std::unexpected(
            transport_error(fmt::format("响应读取失败: {}", res.error().message())));
      }
      co_return std::unexpected(
          transport_error(fmt::format("请求失败: {}", res.error().message())));
    }
    // With answers 401 then 200 the caller sees just the 200. With 401 twice, the second goes out
    // below as an ordinary ApiAnswer, not as an error.
    if (res->status == 401 && attempt == 0) {
      tokens_->invalidate_token(bot_id);
      continue;
    }
    // Moved, never assigned, into the answer: an assignment would copy it into the heap.
    json::value parsed(answer_storage);
    if (!res->body.empty()) {
      boost::system::error_code ec;
      // Both right-hand values are created in answer_storage, so the assignments move. Text that
      // is not JSON, such as an HTML error page, is no failure here: it becomes a JSON string.
      parsed = json::parse(res->body, ec, answer_storage);
      if (ec) parsed = json::string(res->body, answer_storage);
    }
    co_return ApiAnswer{static_cast<std::uint16_t>(res->status), std::move(parsed)};
  }
}

asio::awaitable<ApiResult<json::value>> QqApiClient::call_json(std::string bot_id,
                                                               std::string_view method,
                                                               std::string path,
                                                               std::optional<json::value> body) {
  CO_ASSIGN_OR_RETURN(ApiAnswer answer, co_await request(std::move(bot_id), method, std::move(path),
                                                         std::move(body)));
  // A 204 with an empty body arrives as null and leaves as {}, so callers can tell success without
  // checking for null. A 404 goes to api_error with its body.
  if (answer.status >= 200 && answer.status <= 299) {
    if (answer.body.is_null()) co_return json::object();
    co_return std::move(answer.body);
  }
  co_return std::unexpected(api_error(answer.status, answer.body));
}

std::int64_t qq_int(const json::value* v) noexcept {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    // Values above INT64_MAX give 0 instead of wrapping to a negative number.
    return v->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)
               ? 0
               : static_cast<std::int64_t>(v->get_uint64());
  }
  if (v->is_string()) {
    std::string_view s = v->get_string();
    bool negative = false;
    // The sign is taken off by hand, because from_chars for an unsigned type accepts neither '+'
    // nor '-'. A second sign, as in "+-5", therefore fails below.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Requires that every character was used: "12a" stops at 'a' and gives 0, as does a number too
    // large for 64 bits.
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    // The negative side reaches one further. For "-9223372036854775808", n is 2^63, which passes
    // the check, and 0 - n cast to signed is INT64_MIN.
    if (negative)
      return n > static_cast<std::uint64_t>(INT64_MAX) + 1 ? 0 : static_cast<std::int64_t>(0 - n);
    return n > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(n);
  }
  return 0;
}

std::string path_segment(std::string_view id) {
  // Dots are unreserved characters that the encoder leaves alone, so these two ids need their own
  // cases.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return net::percent_encode(id);
}

void append_path_segment(std::string& out, std::string_view id) {
  // QQ's ids are made of unreserved characters: they go in as they are, without a copy.
  const bool plain = id != "." && id != ".." && std::all_of(id.begin(), id.end(), [](char ch) {
                       const auto c = static_cast<unsigned char>(ch);
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                              c == '~';
                     });
  // An empty id counts as plain and appends nothing; bytes of 0x80 and above are outside the
  // ranges and take the encoding route.
  if (plain) {
    out.append(id);
  } else {
    out.append(path_segment(id));
  }
}

}  // namespace talvik::qqapi
