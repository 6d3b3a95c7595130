#pragma once
// The panel API: the one operation behind the web panel's "/api/" routes.
//
//   admin::ApiCall call{.method = "GET", .path = "/api/overview"};
//   admin::ApiResult r = co_await admin::handle_api(services, std::move(call));
//   // r: a JSON value (answered 200) or an error text (answered 400 as plain text)
//
// Action routes answer {"ok": bool, "detail": text} with status 200, refusals included; only
// an unknown route and an unreadable body (and a storage failure of the data routes) are error
// texts. Changes are written to the app host's audit trail with the actor "console".
//
// Thread safety: calls run concurrently; every handler works on the shared services, which
// synchronise themselves. Calls into app code and long file work run on a small worker pool,
// never on the caller's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/services.h"
#include "core/version.h"

namespace talvik::admin {

struct ApiCall {
  std::string method;  // "GET", "POST", ... as sent
  std::string path;    // "/api/overview", without the query
  std::string query;   // the raw query text, possibly empty
  std::string body;    // the request body (JSON for POST)
  // The verified platform user of a tunnelled request in cloud-host mode, or none.
  std::optional<std::string> cloud_user;
};

using ApiResult = std::expected<boost::json::value, std::string>;

boost::asio::awaitable<ApiResult> handle_api(std::shared_ptr<Services> services, ApiCall call);

// The framework version the overview reports.
inline constexpr std::string_view kFrameworkVersion = core::kVersion;

// Whether the caller may see and act on the bot. Outside cloud-host mode every bot; in it only
// bots whose stored owner ("cloud.owner.{id}") is non-empty and equals the cloud user.
bool can_access_bot(const Services& services, std::string_view bot_id,
                    const std::optional<std::string>& cloud_user);

// The first value of `name` in a raw query ("a=1&b=2"), percent-decoded ('+' stays '+');
// nullopt when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace talvik::admin
