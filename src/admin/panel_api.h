#pragma once
// The panel API: the one operation behind the web panel's "/api/" routes.
//
//   admin::ApiCall call{.method = "GET", .path = "/api/overview"};
//   admin::PanelResult r = co_await admin::handle_api(services, std::move(call));
//   // r: a JSON value (answered 200) or an Error, answered as plain text with the status
//   // core::http_status gives its code (400 for the caller's input)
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

// Who a panel caller is. Outside cloud-host mode every caller that passed the token check is
// the node's operator. In cloud-host mode the node serves several platform users:
//   - a request with a verified cloud user is that tenant, whatever else it carries;
//   - an unsigned request that presented the panel's own access token is the operator (only
//     the machine's owner has it: it is in the framework's log);
//   - any other request is anonymous: it sees no bot and changes nothing.
enum class Caller { kOperator, kTenant, kAnonymous };

// What a route lets each caller do; the route table in panel_api.cpp gives every route one,
// and docs/panel.md shows them.
enum class Access {
  kAnyone,      // no tenant data in the answer
  kSignedIn,    // a tenant or the operator, not an anonymous caller (work done outside)
  kOwnBots,     // reads filtered to the caller's bots, actions on a bot the caller owns
  kOperator,    // node-wide: the operator only; others get 403
  kNotInCloud,  // node-wide, the operator outside cloud-host mode; nobody in it (403)
};

struct ApiCall {
  std::string method;  // "GET", "POST", ... as sent
  std::string path;    // "/api/overview", without the query
  std::string query;   // the raw query text, possibly empty
  std::string body;    // the request body (JSON for POST)
  // The verified platform user of a tunnelled request in cloud-host mode, or none.
  std::optional<std::string> cloud_user;
  // The request presented the panel's access token (a token is set and it matched).
  bool presented_token = false;
};

// The caller of a request, by the rules above.
Caller caller_of(const std::optional<std::string>& cloud_user, bool presented_token);

// The front end shows the text of any error status and answers 401 with its login gate, so
// handlers never use kUnauthenticated; the agent's tunnel relays the status as it is.
using PanelResult = Result<boost::json::value>;

boost::asio::awaitable<PanelResult> handle_api(std::shared_ptr<Services> services, ApiCall call);

// The framework version the overview reports.
inline constexpr std::string_view kFrameworkVersion = core::kVersion;

// The access rule of a route; nullopt for an unknown one.
std::optional<Access> route_access(std::string_view method, std::string_view path);

// The one access check of the panel API, run by the panel server before handle_api: the text
// of the 403 refusal when the route's rule keeps this caller out, nullopt when the call may
// go on (bot-scoped routes then filter or refuse bot by bot). In cloud-host mode bots come only
// from the platform, and developer mode cannot be switched through the panel at all, not even
// by the operator: it would load unsigned code beside every tenant's bots.
std::optional<std::string> refuse_access(const ApiCall& call);

// The text of a refusal of a node-wide change to a tenant or an anonymous caller.
inline constexpr std::string_view kOperatorOnly =
    "仅节点运营者可操作：云托管模式下租户不能更改整机设置";
// The refusal of a kSignedIn route to an anonymous caller.
inline constexpr std::string_view kSignedInOnly = "需要平台签名的用户或节点访问令牌";

// Whether the caller may see and act on the bot. Outside cloud-host mode every bot; in it only
// bots whose stored owner ("cloud.owner.{id}") is non-empty and equals the cloud user.
bool can_access_bot(const Services& services, std::string_view bot_id,
                    const std::optional<std::string>& cloud_user);

// The first value of `name` in a raw query ("a=1&b=2"), percent-decoded ('+' stays '+');
// nullopt when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace talvik::admin
