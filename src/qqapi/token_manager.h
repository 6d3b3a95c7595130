#pragma once
// QQ app access tokens: fetching, caching per bot, refreshing shortly before expiry, and
// tokens installed from outside (the node agent gets them from the cloud platform).
//
// Thread safety: every member may be called from any thread and any executor, concurrently.
// At most one token request per bot is in flight; callers for the same bot wait for it (a
// per-bot coroutine mutex, the only lock held across a network wait). The cache itself is
// behind a plain mutex held for a map lookup or update only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/thread_annotations.h"
#include "net/async_mutex.h"
#include "net/http_client.h"
#include "qqapi/api_error.h"

namespace talvik::qqapi {

namespace asio = boost::asio;

// QQ's production token endpoint.
inline constexpr std::string_view kDefaultTokenUrl = "https://bots.qq.com/app/getAppAccessToken";

struct FetchedToken {
  std::string access_token;
  std::uint64_t expires_in = 0;  // seconds
};

struct TokenManagerOptions {
  std::string token_url = std::string(kDefaultTokenUrl);
  std::chrono::milliseconds timeout{10'000};
  // A token answer is a few hundred bytes; anything far larger is refused, not read.
  std::size_t max_body = 64 * 1024;
  // The monotonic clock; tests move time forward with their own.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class TokenManager {
 public:
  explicit TokenManager(std::shared_ptr<net::HttpClient> http, TokenManagerOptions options = {});

  // A token valid for at least 60 more seconds when one can be had. When a refresh fails but
  // the cached token has not yet expired, returns that token and logs a warning
  // (target talvik_qqapi::token). Errors: 1002 / 1003 as from `fetch_token`.
  asio::awaitable<ApiResult<std::string>> get_token(std::string bot_id, std::string app_secret);

  // `prefix` and the cached token when it is valid for at least 60 more seconds, in one string,
  // without waiting for anything; nullopt when `get_token` would have to fetch one. The bot API
  // client takes its Authorization header from here and only falls back to `get_token`.
  std::optional<std::string> cached_token(const std::string& bot_id, std::string_view prefix);

  // Stores a token obtained elsewhere, valid for max(expires_in, 60) seconds. Never fails.
  void install_token(const std::string& bot_id, std::string access_token, std::uint64_t expires_in);

  // Forgets the cached token of one bot.
  void invalidate_token(const std::string& bot_id);

  // One token request; leaves the cache alone (the panel's credential check uses it).
  // Errors (all retryable, none from_api):
  //   1002 "凭证请求失败: {}"          the request could not be sent
  //   1003 "凭证响应读取失败: {}"      the answer's body could not be read (or is too large)
  //   1002 "凭证接口 HTTP {}: {}"      non-2xx, with the first 200 bytes of the body
  //   1002 "QQ 凭证无效（{} {}）：请到 QQ 开放平台重置 AppSecret 并更新机器人配置"
  //   1002 "凭证响应解析失败: {}"
  asio::awaitable<ApiResult<FetchedToken>> fetch_token(std::string bot_id, std::string app_secret);

  const std::string& token_url() const noexcept { return options_.token_url; }

 private:
  struct CachedToken {
    std::string access_token;
    std::chrono::steady_clock::time_point expires_at;
  };

  std::chrono::steady_clock::time_point now() const;
  // The cached token when it expires strictly after `not_before`.
  std::optional<std::string> cached(const std::string& bot_id,
                                    std::chrono::steady_clock::time_point not_before);
  void store(const std::string& bot_id, std::string token, std::uint64_t seconds);
  std::shared_ptr<net::AsyncMutex> refresh_lock(const std::string& bot_id);

  std::shared_ptr<net::HttpClient> http_;
  TokenManagerOptions options_;
  core::Mutex cache_mu_;
  std::unordered_map<std::string, CachedToken> cache_ GUARDED_BY(cache_mu_);
  core::Mutex locks_mu_;
  // One entry per bot ever refreshed; never removed, so a waiter's lock cannot vanish.
  std::unordered_map<std::string, std::shared_ptr<net::AsyncMutex>> refresh_locks_
      GUARDED_BY(locks_mu_);
};

// Parses the token answer's `expires_in` text: an unsigned decimal number with at most one
// leading '+'. Empty, negative, non-numeric or overflowing text gives 7200.
std::uint64_t parse_expires_in(std::string_view text) noexcept;

}  // namespace talvik::qqapi
