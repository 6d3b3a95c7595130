/*
 * Turns two calls on the shared API client into plain results for a connection attempt. The
 * address call checks the JSON answer by hand: a missing or empty `url` fails the whole call,
 * while a bad limit member only keeps its default. Both coroutines hold their arguments by
 * reference, so the caller must keep them alive until the await finishes.
 */
#include "gateway/gateway_api.h"

#include <boost/json.hpp>

#include <cstdint>

#include "qqapi/qq_api_client.h"

namespace talvik::gateway {

namespace {

std::optional<std::int64_t> integer(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  // The bound lies below 2^53, so the cast cannot overflow; a fraction is cut (1.5 gives 1), and
  // NaN fails both comparisons.
  if (v->is_double() && v->get_double() >= 0 && v->get_double() < 9e15) {
    return static_cast<std::int64_t>(v->get_double());
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<GatewayInfo>> fetch_gateway_url(qqapi::QqApiClient& api,
                                                              const std::string& bot_id) {
  auto answer = co_await api.call_json(bot_id, "GET", "/gateway");
  if (!answer) co_return make_error(ErrorCode::kUnavailable, answer.error().to_string());
  const boost::json::value* url =
      answer->is_object() ? answer->get_object().if_contains("url") : nullptr;
  if (url == nullptr || !url->is_string() || url->get_string().empty()) {
    co_return make_error(ErrorCode::kUnavailable, "网关地址响应缺少 url");
  }
  GatewayInfo info{std::string(url->get_string()), std::nullopt};
  // A non-null `url` already proved that the answer is an object, so `get_object` needs no second
  // check.
  if (const boost::json::value* limit = answer->get_object().if_contains("session_start_limit");
      limit != nullptr && limit->is_object()) {
    const auto& o = limit->get_object();
    SessionStartLimit l;
    if (auto v = integer(o, "remaining")) l.remaining = *v;
    if (auto v = integer(o, "reset_after")) l.reset_after = std::chrono::milliseconds(*v);
    // Zero or a negative count is ignored, so `max_concurrency` stays at least 1.
    if (auto v = integer(o, "max_concurrency"); v && *v > 0) l.max_concurrency = *v;
    info.start_limit = l;
  }
  co_return info;
}

boost::asio::awaitable<Result<std::string>> fetch_access_token(qqapi::QqApiClient& api,
                                                               const std::string& bot_id,
                                                               const std::string& app_secret) {
  auto token = co_await api.get_token(bot_id, app_secret);
  if (!token) co_return make_error(ErrorCode::kUnavailable, token.error().to_string());
  co_return std::move(*token);
}

}  // namespace talvik::gateway
