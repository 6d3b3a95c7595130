#pragma once
// The process's one QQ bot API client: the bot registry, the token manager and authenticated
// calls against the production or sandbox base URL.
//
//   auto http = net::HttpClient::create(executor).value();
//   auto qq = qqapi::QqApiClient::create(http);            // URLs from the environment
//   qq->register_bot("102005", secret, /*sandbox=*/false);
//   ApiResult<json::value> r = co_await qq->call_json("102005", "GET", "/gateway");
//
// Built-in URLs are QQ's production ones; TALVIK_QQ_API_BASE, TALVIK_QQ_SANDBOX_API_BASE and
// TALVIK_QQ_TOKEN_URL override them (read only by `endpoints_from_env`).
//
// Thread safety: shared by reference count; every member may be called from any thread and any
// executor, concurrently. Coroutines resume on the caller's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http_client.h"
#include "qqapi/api_error.h"
#include "qqapi/token_manager.h"

namespace talvik::qqapi {

namespace asio = boost::asio;

inline constexpr std::string_view kDefaultApiBase = "https://api.sgroup.qq.com";
inline constexpr std::string_view kDefaultSandboxApiBase = "https://sandbox.api.sgroup.qq.com";

struct Endpoints {
  std::string api_base = std::string(kDefaultApiBase);  // no trailing slash
  std::string sandbox_base = std::string(kDefaultSandboxApiBase);
  std::string token_url = std::string(kDefaultTokenUrl);
};

// The built-in endpoints with TALVIK_QQ_API_BASE, TALVIK_QQ_SANDBOX_API_BASE and
// TALVIK_QQ_TOKEN_URL applied when set and non-empty (trailing slashes of the bases dropped).
Endpoints endpoints_from_env();

struct BotCredentials {
  std::string app_secret;  // empty for bots whose tokens are only installed from outside
  bool sandbox = false;    // calls go to the sandbox base URL
};

// One answer of the bot API as `request` returns it: the status is not judged.
struct ApiAnswer {
  std::uint16_t status = 0;
  // null for an empty body, the parsed JSON, or the raw text as a JSON string.
  boost::json::value body;
};

class QqApiClient {
 public:
  // `api_base` and `sandbox_base` without trailing slash.
  QqApiClient(std::shared_ptr<net::HttpClient> http, std::shared_ptr<TokenManager> tokens,
              std::string api_base = std::string(kDefaultApiBase),
              std::string sandbox_base = std::string(kDefaultSandboxApiBase));

  // The client and its token manager for the given endpoints (by default from the
  // environment), sharing `http`.
  static std::shared_ptr<QqApiClient> create(std::shared_ptr<net::HttpClient> http,
                                             const Endpoints& endpoints = endpoints_from_env());

  // Inserts or replaces a registry entry. Every bot that `request` acts for needs one.
  void register_bot(const std::string& bot_id, std::string app_secret, bool sandbox);
  void unregister_bot(const std::string& bot_id);
  std::optional<BotCredentials> credentials(const std::string& bot_id) const;

  // The same client (its bots, token manager and base URLs, shared, not copied) sending its
  // calls through `http`, typically `http()->sibling(...)` for a thread with an io_context of
  // its own. Tokens are still fetched through the token manager's client.
  std::shared_ptr<QqApiClient> over(std::shared_ptr<net::HttpClient> http) const;
  // As `over`, but the result only borrows this client's token manager and bots: it keeps
  // nothing of this client alive and must not be used once this client is gone. A thread can
  // keep one for all its calls without holding this client's connections past their
  // io_context.
  std::shared_ptr<QqApiClient> borrowed_over(std::shared_ptr<net::HttpClient> http) const;
  const std::shared_ptr<net::HttpClient>& http() const noexcept { return http_; }

  TokenManager& tokens() noexcept { return *tokens_; }
  const std::shared_ptr<TokenManager>& token_manager() const noexcept { return tokens_; }

  // Shorthands for the token manager's operations.
  asio::awaitable<ApiResult<std::string>> get_token(std::string bot_id, std::string app_secret) {
    return tokens_->get_token(std::move(bot_id), std::move(app_secret));
  }
  void install_token(const std::string& bot_id, std::string token, std::uint64_t expires_in) {
    tokens_->install_token(bot_id, std::move(token), expires_in);
  }
  void invalidate_token(const std::string& bot_id) { tokens_->invalidate_token(bot_id); }
  asio::awaitable<ApiResult<FetchedToken>> fetch_token(std::string bot_id, std::string app_secret) {
    return tokens_->fetch_token(std::move(bot_id), std::move(app_secret));
  }

  // One authenticated call: `method` ("GET", "POST", ...) on base URL + `path` (which starts
  // with '/' and is used as given), with `body` as JSON when present. A 401 answer drops the
  // cached token and repeats the call once with a fresh one. Errors:
  //   1001 "机器人 {} 未注册"         the bot is not registered
  //   1002 / 1003                     from `get_token`
  //   1003 "请求失败: {}"             the request could not be sent (retryable)
  //   1003 "响应读取失败: {}"         the body could not be read (retryable)
  // The answer's JSON is kept in `answer_storage` (default: the heap); a caller that reads it at
  // once can hand in a monotonic resource it owns, which must outlive the answer.
  asio::awaitable<ApiResult<ApiAnswer>> request(std::string bot_id, std::string_view method,
                                                std::string path,
                                                std::optional<boost::json::value> body = {},
                                                boost::json::storage_ptr answer_storage = {});

  // `request` with the status rule: 2xx gives the body (null becomes {}), anything else
  // `api_error(status, body)`.
  asio::awaitable<ApiResult<boost::json::value>> call_json(
      std::string bot_id, std::string_view method, std::string path,
      std::optional<boost::json::value> body = {});

  const std::string& api_base() const noexcept { return api_base_; }
  const std::string& sandbox_base() const noexcept { return sandbox_base_; }

 private:
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<TokenManager> tokens_;
  std::string api_base_;
  std::string sandbox_base_;
  struct Bots {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, BotCredentials> map;
  };
  // Shared with the clients made by `over`, so a bot registered on one is known to all.
  std::shared_ptr<Bots> bots_ = std::make_shared<Bots>();
};

// Reads a QQ integer: a JSON integer, or a string of decimal digits with an optional sign.
// Anything else (a missing value included) gives 0.
std::int64_t qq_int(const boost::json::value* v) noexcept;

// One path segment for an id taken from outside: RFC 3986 unreserved characters pass
// unchanged (every QQ id is made of them); anything else is percent-encoded, and "." / ".."
// become "%2E" / "%2E%2E", so an id can never step to another endpoint.
std::string path_segment(std::string_view id);
// `path_segment(id)` appended to `out`.
void append_path_segment(std::string& out, std::string_view id);

}  // namespace talvik::qqapi
