#pragma once
// The two QQ API calls a session makes on every connection attempt. Their errors are
// kUnavailable, with the text the session logs as the message.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace talvik::qqapi {
class QqApiClient;
}

namespace talvik::gateway {

// What QQ says of new sessions when it reports `session_start_limit` beside the address.
struct SessionStartLimit {
  std::int64_t remaining = 1;                // session starts left in this period
  std::chrono::milliseconds reset_after{0};  // until the period ends
  std::int64_t max_concurrency = 1;          // session starts per 5 seconds
};

struct GatewayInfo {
  std::string url;
  std::optional<SessionStartLimit> start_limit;  // absent when QQ leaves it out
};

// GET /gateway for the bot: the `url` member of the answer ("网关地址响应缺少 url" without it),
// and `session_start_limit` when present (members that are missing or not numbers keep their
// defaults).
boost::asio::awaitable<Result<GatewayInfo>> fetch_gateway_url(qqapi::QqApiClient& api,
                                                              const std::string& bot_id);

// The bot's access token, reused while it is still valid.
boost::asio::awaitable<Result<std::string>> fetch_access_token(qqapi::QqApiClient& api,
                                                               const std::string& bot_id,
                                                               const std::string& app_secret);

}  // namespace talvik::gateway
