/*
 * Serves the panel's "/api/" calls from one static table that ties method and path to a handler
 * and an access rule. The table is read twice per call: refuse_access applies the rule, then
 * handle_api finds the row again, parses a POST body and runs the handler's work on the store
 * pool. handle_api checks no access itself, so the server has to call refuse_access first. The
 * remaining helpers read query text and JSON fields, shape action answers and decide bot
 * ownership, which matters only in cloud-host mode.
 */
#include "admin/panel_api.h"

#include <fmt/format.h>

#include <array>
#include <boost/json/parse.hpp>
#include <charconv>

#include "admin/env.h"
#include "admin/internal/routes.h"
#include "core/bot_id.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "host/host.h"
#include "net/encoding.h"
#include "store/store.h"

namespace talvik::admin {

namespace internal {

// The text is copied into the JSON value, so `detail` may point at a temporary. The panel server
// also uses this form when it refuses a POST.
json::value answer(bool ok, std::string_view detail) {
  json::object o;
  o["ok"] = ok;
  o["detail"] = detail;
  return o;
}

void audit(const Services& s, std::string_view action, std::string_view target,
           std::string_view message) {
  // Without a host there is no audit trail, and the entry is dropped silently; the action itself
  // goes on.
  if (s.host) s.host->audit().record("console", action, target, message);
}

// Returns whether the caller may go on with the ID. A refusal logs only the entry point and the
// ID's length, never its text, which at this point could hold anything.
bool accept_bot_id(std::string_view id, std::string_view entry) {
  if (core::valid_bot_id(id)) return true;
  // One throttle for the whole process: refusals from different entry points share it, so the
  // logged count is not specific to the logged `entry`.
  static log::Throttle refused;
  std::uint64_t since_last = 0;
  if (refused.count(&since_last)) {
    log::warn(kApiTarget, "已拒绝不合法的机器人 ID",
              {{"entry", entry}, {"bytes", id.size()}, {"count", since_last}});
  }
  return false;
}

void Fields::fail(std::string message) {
  // The first failure wins. A handler can read several fields in a row and still report the
  // earliest problem.
  if (error_.empty()) error_ = std::move(message);
}

// Unlike the typed readers below, this does not hide a JSON null: the pointer is null only when
// the key is absent.
const json::value* Fields::any(std::string_view key) const { return obj_.if_contains(key); }

// Checks presence only: {"name": null} passes here, although text("name") then returns nullopt.
void Fields::require(std::string_view key) {
  const json::value* v = obj_.if_contains(key);
  if (!v) fail(fmt::format("missing field `{}`", key));
}

// nullopt has two meanings, shared by the other typed readers: absent or null leaves error_ alone,
// while a wrong type records a failure. Only the recorded error tells them apart.
std::optional<std::string> Fields::text(std::string_view key) {
  const json::value* v = obj_.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail(fmt::format("invalid type: {}, expected a string (field `{}`)",
                     core::describe_json_value(*v), key));
    return std::nullopt;
  }
  return std::string(v->get_string());
}

std::optional<bool> Fields::boolean(std::string_view key) {
  const json::value* v = obj_.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_bool()) {
    fail(fmt::format("invalid type: {}, expected a boolean (field `{}`)",
                     core::describe_json_value(*v), key));
    return std::nullopt;
  }
  return v->get_bool();
}

std::optional<std::uint64_t> Fields::unsigned_int(std::string_view key) {
  const json::value* v = obj_.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  // Boost.JSON parses a number such as 7 as int64 and uses uint64 only above the int64 range, so
  // both kinds must be accepted. -1 and 1.5 fall through to the failure.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  fail(fmt::format("invalid value: {}, expected an unsigned integer (field `{}`)",
                   core::describe_json_value(*v), key));
  return std::nullopt;
}

// An empty array gives an empty list, not nullopt, so a caller can tell "clear it" from "not
// sent".
std::optional<std::vector<std::string>> Fields::text_list(std::string_view key) {
  const json::value* v = obj_.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_array()) {
    fail(fmt::format("invalid type: {}, expected a sequence (field `{}`)",
                     core::describe_json_value(*v), key));
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) {
      fail(fmt::format("invalid type: {}, expected a string (field `{}`)",
                       core::describe_json_value(e), key));
      // One bad element discards the whole list: ["a", 1] yields nullopt and an error describing
      // the 1, never a partial {"a"}.
      return std::nullopt;
    }
    out.emplace_back(e.get_string());
  }
  return out;
}

Result<json::object> parse_body_object(std::string_view body) {
  // A blank body counts as {}, so a POST without arguments reaches its handler, whose own field
  // checks then decide.
  if (trim(body).empty()) return json::object();
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return bad_request(fmt::format("请求体不是合法 JSON: {}", ec.message()));
  if (!v.is_object()) {
    return bad_request(
        fmt::format("invalid type: {}, expected a JSON object", core::describe_json_value(v)));
  }
  return std::move(v.get_object());
}

// Absent, empty, malformed and out-of-range values all give nullopt, so the caller's default
// covers each of them.
std::optional<std::int64_t> query_int(std::string_view query, std::string_view name) {
  auto v = query_param(query, name);
  if (!v || v->empty()) return std::nullopt;
  std::int64_t n = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  if (*b == '+') ++b;  // Rust-style integer text allows one leading plus
  auto [end, ec] = std::from_chars(b, e, n);
  // from_chars stops at the first character it cannot use, so "12abc" parses as 12 with `end`
  // short of `e`; comparing the two rejects it. Overflow arrives through `ec`.
  if (ec != std::errc() || end != e || b == e) return std::nullopt;
  return n;
}

namespace {

// The access rule sits next to each route, so that a new route cannot be added without one.
// docs/panel.md shows the same table.
struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;
  Access access;
  // The refusal of a kNotInCloud route in cloud-host mode.
  std::string_view cloud_refusal = {};
};

// Method and path must match exactly. A kOwnBots row is let through by refuse_access, so its
// handler has to do the per-bot check. A kNotInCloud row needs its refusal text here, since that
// is what the caller is shown.
constexpr std::array kRoutes = {
    Route{"GET", "/api/overview", &overview, Access::kOwnBots},
    Route{"GET", "/api/stats", &stats, Access::kOwnBots},
    Route{"GET", "/api/stats/series", &stats_series, Access::kOwnBots},
    Route{"GET", "/api/events/recent", &events_recent, Access::kOwnBots},
    Route{"POST", "/api/bots/create", &bots_create, Access::kNotInCloud,
          "云服务商机器上的机器人由挂载产生"},
    Route{"POST", "/api/bots/update", &bots_update, Access::kOwnBots},
    Route{"POST", "/api/bots/delete", &bots_delete, Access::kOwnBots},
    Route{"POST", "/api/bots/control", &bots_control, Access::kOwnBots},
    Route{"POST", "/api/setup/qq-credential-check", &qq_credential_check, Access::kSignedIn},
    Route{"POST", "/api/config/dev-mode", &dev_mode, Access::kNotInCloud,
          "云托管模式下不能通过面板切换开发者模式"},
    Route{"POST", "/api/debug/inject", &debug_inject, Access::kOwnBots},
    Route{"GET", "/api/apps/ui", &apps_ui, Access::kOperator},
    Route{"GET", "/api/apps/dev/list", &dev_list, Access::kOperator},
    Route{"POST", "/api/apps/control", &apps_control, Access::kOperator},
    Route{"POST", "/api/apps/bindings", &apps_bindings, Access::kOperator},
    Route{"POST", "/api/apps/isolation", &apps_isolation, Access::kOperator},
    Route{"POST", "/api/apps/meta", &apps_meta, Access::kOperator},
    Route{"POST", "/api/apps/ui-call", &apps_ui_call, Access::kOperator},
    Route{"POST", "/api/apps/dev/meta", &dev_meta, Access::kOperator},
    Route{"POST", "/api/apps/dev/pack", &dev_pack, Access::kOperator},
    Route{"POST", "/api/apps/dev/remove", &dev_remove, Access::kOperator},
    Route{"GET", "/api/platform/status", &platform_unavailable, Access::kAnyone},
    Route{"GET", "/api/platform/wallet", &platform_unavailable, Access::kAnyone},
    Route{"GET", "/api/platform/announcement", &platform_unavailable, Access::kAnyone},
    Route{"GET", "/api/platform/agreements", &platform_unavailable, Access::kAnyone},
    Route{"GET", "/api/platform/agree-status", &platform_unavailable, Access::kAnyone},
    Route{"GET", "/api/platform/update-state", &platform_unavailable, Access::kAnyone},
    Route{"POST", "/api/platform/login", &platform_unavailable, Access::kOperator},
    Route{"POST", "/api/platform/logout", &platform_unavailable, Access::kOperator},
    Route{"POST", "/api/platform/agreement/confirm", &platform_unavailable, Access::kOperator},
    Route{"GET", "/api/platform/store/apps", &platform_unavailable, Access::kAnyone},
    Route{"GET", "/api/platform/store/app", &platform_unavailable, Access::kAnyone},
    Route{"GET", "/api/platform/store/installed", &platform_unavailable, Access::kAnyone},
    Route{"GET", "/api/platform/store/updates", &platform_unavailable, Access::kAnyone},
    Route{"POST", "/api/platform/store/install", &platform_unavailable, Access::kOperator},
    Route{"POST", "/api/platform/store/uninstall", &platform_unavailable, Access::kOperator},
};

// The pointer refers to the static table, so it stays valid across coroutine suspension.
const Route* find_route(std::string_view method, std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

}  // namespace
}  // namespace internal

Caller caller_of(const std::optional<std::string>& cloud_user, bool presented_token) {
  if (!cloud_host_mode()) return Caller::kOperator;
  // Tested before the token: a verified tenant who also presents the token must not become the
  // operator.
  if (cloud_user) return Caller::kTenant;
  return presented_token ? Caller::kOperator : Caller::kAnonymous;
}

std::optional<Access> route_access(std::string_view method, std::string_view path) {
  const auto* r = internal::find_route(method, path);
  if (!r) return std::nullopt;
  return r->access;
}

std::optional<std::string> refuse_access(const ApiCall& call) {
  if (!cloud_host_mode()) return std::nullopt;
  const auto* r = internal::find_route(call.method, call.path);
  if (!r) return std::nullopt;  // answered as an unknown route
  // No caller check here: in cloud-host mode this rule refuses the operator too.
  if (r->access == Access::kNotInCloud) return std::string(r->cloud_refusal);
  if (r->access == Access::kOperator &&
      caller_of(call.cloud_user, call.presented_token) != Caller::kOperator) {
    return std::string(kOperatorOnly);
  }
  if (r->access == Access::kSignedIn &&
      caller_of(call.cloud_user, call.presented_token) == Caller::kAnonymous) {
    return std::string(kSignedInOnly);
  }
  // kAnyone and kOwnBots end here, even for an anonymous caller; for kOwnBots, ownership is still
  // undecided.
  return std::nullopt;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    // With no '&' left, `amp` is npos and substr takes the whole rest. For "a=1&name=x&name=y" and
    // "name", the first pass skips "a=1" and the second returns "x".
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // The key is compared as sent, without decoding; only the value is decoded.
    if (key != name) continue;
    // Splitting at the first '=' keeps later ones: "name=a=b" gives "a=b". A bare "name" gives an
    // empty string, which differs from absent.
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Browsers and the panel percent-encode values; a value without escapes is taken as it is.
    return net::percent_decode(value, false);
  }
  return std::nullopt;
}

// Reads the store in cloud-host mode, so call it from the store pool rather than a socket thread,
// as the log stream does.
bool can_access_bot(const Services& services, std::string_view bot_id,
                    const std::optional<std::string>& cloud_user) {
  if (!cloud_host_mode()) return true;
  if (!cloud_user || !services.store) return false;
  auto owner = services.store->config_get(fmt::format("cloud.owner.{}", bot_id));
  // Fails closed: a storage error, a missing setting and an empty owner each deny access. The
  // emptiness test keeps an ownerless bot from matching an empty user.
  return owner && *owner && !(*owner)->empty() && **owner == *cloud_user;
}

boost::asio::awaitable<PanelResult> handle_api(std::shared_ptr<Services> services, ApiCall call) {
  using namespace internal;
  const Route* route = find_route(call.method, call.path);
  if (!route) co_return bad_request(fmt::format("未知接口: {} {}", call.method, call.path));
  // `services` and `call` are moved from here on; use `req` instead. It lives in this coroutine's
  // frame until the handler's work is done, so references into it hold.
  Request req{std::move(services), std::move(call), {}};
  // Only a POST body is parsed. For other methods the body is ignored and req.body stays an empty
  // object.
  if (route->method == "POST") {
    auto body = parse_body_object(req.call.body);
    if (!body) co_return std::unexpected(std::move(body).error());
    req.body = std::move(*body);
  }
  // Off the caller's (socket-serving) thread: handlers read and write the store.
  auto work = route->handler(req);
  co_return co_await net::on_store(*req.s->blocking, std::move(work));
}

}  // namespace talvik::admin
