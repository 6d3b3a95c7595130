#include "gateway/gateway_api.h"

#include "qqapi/qq_api_client.h"

namespace talvik::gateway {

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_gateway_url(
    qqapi::QqApiClient& api, const std::string& bot_id) {
  auto answer = co_await api.call_json(bot_id, "GET", "/gateway");
  if (!answer) co_return std::unexpected(answer.error().to_string());
  const boost::json::value* url =
      answer->is_object() ? answer->get_object().if_contains("url") : nullptr;
  if (url == nullptr || !url->is_string() || url->get_string().empty()) {
    co_return std::unexpected(std::string("网关地址响应缺少 url"));
  }
  co_return std::string(url->get_string());
}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_access_token(
    qqapi::QqApiClient& api, const std::string& bot_id, const std::string& app_secret) {
  auto token = co_await api.get_token(bot_id, app_secret);
  if (!token) co_return std::unexpected(token.error().to_string());
  co_return std::move(*token);
}

}  // namespace talvik::gateway
