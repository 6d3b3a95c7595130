// The "/api/platform/" routes belong to the framework's client of the cloud platform (the
// user's platform account and the app store). This build has no such client: every route
// answers that the framework is not logged in to the platform, in the {"ok","detail"} shape
// the panel reads, so that callers get a clear refusal instead of an unknown-route error.
#include "admin/internal/routes.h"

namespace talvik::admin::internal {

namespace {
constexpr std::string_view kNotLoggedIn = "框架未登录云平台账号：本机未接入平台账号与应用商店服务";
}  // namespace

asio::awaitable<PanelResult> platform_unavailable(Request&) {
  json::object o;
  o["ok"] = false;
  o["logged_in"] = false;
  o["detail"] = kNotLoggedIn;
  co_return json::value(std::move(o));
}

}  // namespace talvik::admin::internal
