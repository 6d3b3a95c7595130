#pragma once
// The two QQ API calls a session makes on every connection attempt, with their errors as the
// text the session logs.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace talvik::qqapi {
class QqApiClient;
}

namespace talvik::gateway {

// GET /gateway for the bot: the `url` member of the answer ("网关地址响应缺少 url" without it).
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_gateway_url(
    qqapi::QqApiClient& api, const std::string& bot_id);

// The bot's access token, reused while it is still valid.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_access_token(
    qqapi::QqApiClient& api, const std::string& bot_id, const std::string& app_secret);

}  // namespace talvik::gateway
