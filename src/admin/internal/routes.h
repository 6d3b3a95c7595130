#pragma once
// Shared pieces of the panel API's handlers: the request a handler sees, the body field
// reader, the answers, the audit call and the handlers of each route group. Blocking work goes
// to the program's lanes through net/blocking.h (`*services.blocking`).

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/panel_api.h"
#include "admin/services.h"
#include "core/ascii.h"
#include "net/blocking.h"

namespace talvik::host {
struct AppInfo;
}

namespace talvik::admin::internal {

namespace asio = boost::asio;
namespace json = boost::json;

inline constexpr std::string_view kApiTarget = "talvik_admin::api";

struct Request {
  std::shared_ptr<Services> s;
  ApiCall call;
  json::object body;  // the POST body as an object; "{}" for an empty body
};

using Handler = asio::awaitable<PanelResult> (*)(Request&);

// An error of the caller's request (answered 400).
inline std::unexpected<Error> bad_request(std::string message) {
  return make_error(ErrorCode::kInvalidArgument, std::move(message));
}

// {"ok": ok, "detail": detail}
json::value answer(bool ok, std::string_view detail);
// An audit record with the actor "console".
void audit(const Services& s, std::string_view action, std::string_view target,
           std::string_view message);

using core::trim;

// False for a bot id that breaks core::valid_bot_id, after counting the refusal into a log
// line (at most one a second, with the count; the id itself only by its length). `entry`
// names where it came in: "panel", "control".
bool accept_bot_id(std::string_view id, std::string_view entry);

// Reads a request record's members. A missing member (or null) is absent; a member of the
// wrong type makes the whole read fail with the reader's message, which the dispatcher answers
// with 400.
class Fields {
 public:
  explicit Fields(const json::object& obj) : obj_(obj) {}

  std::optional<std::string> text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<std::uint64_t> unsigned_int(std::string_view key);
  std::optional<std::vector<std::string>> text_list(std::string_view key);
  // Any JSON value, null included; nullptr when missing.
  const json::value* any(std::string_view key) const;
  // Marks a required member as missing.
  void require(std::string_view key);

  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }

 private:
  void fail(std::string message);
  const json::object& obj_;
  std::string error_;
};

// Parses a JSON body into an object. An empty body counts as "{}". The error is the reader's
// message.
Result<json::object> parse_body_object(std::string_view body);

// The query parameter as a signed 64-bit number; nullopt when missing or unreadable.
std::optional<std::int64_t> query_int(std::string_view query, std::string_view name);

// The QQ API client operations the panel and the control API make (qq_link.cpp).
asio::awaitable<void> qq_install_token(const Services& s, std::string bot_id, std::string token,
                                       std::uint64_t expires_in);
void qq_register_bot(const Services& s, const core::BotConfig& bot);
void qq_unregister_bot(const Services& s, const std::string& bot_id);
// One token request with the AppID and AppSecret; the error's message is the QQ API error's
// text (kUnavailable; kFailedPrecondition without a client).
asio::awaitable<Status> qq_check_credentials(const Services& s, std::string bot_id,
                                             std::string secret);

// Routes of the overview, statistics, events and bots (bot_routes.cpp).
asio::awaitable<PanelResult> overview(Request& r);
asio::awaitable<PanelResult> stats(Request& r);
asio::awaitable<PanelResult> stats_series(Request& r);
asio::awaitable<PanelResult> events_recent(Request& r);
asio::awaitable<PanelResult> bots_create(Request& r);
asio::awaitable<PanelResult> bots_update(Request& r);
asio::awaitable<PanelResult> bots_delete(Request& r);
asio::awaitable<PanelResult> bots_control(Request& r);
asio::awaitable<PanelResult> qq_credential_check(Request& r);
asio::awaitable<PanelResult> dev_mode(Request& r);
asio::awaitable<PanelResult> debug_inject(Request& r);

// Every setting under `prefix` whose value is a JSON object, by the rest of its key. One
// storage call for all bots or apps, instead of one each.
std::map<std::string, json::object, std::less<>> config_objects(const Services& s,
                                                                std::string_view prefix);

// Every setting under `prefix` as its text, by the rest of its key, in one storage call.
std::map<std::string, std::string, std::less<>> config_texts(const Services& s,
                                                             std::string_view prefix);

// Routes of the apps and the developer tools (app_routes.cpp).
// The settings of each app's bound on sends in flight and of its worker's CPU, by these
// prefixes and the app's name.
inline constexpr std::string_view kInFlightPrefix = "app.in_flight.";
inline constexpr std::string_view kCpuPercentPrefix = "app.worker_cpu_percent.";
// The texts of an app's kInFlightPrefix and kCpuPercentPrefix settings (empty when missing).
struct AppLimitTexts {
  std::string_view in_flight;
  std::string_view cpu_percent;
};
// The overview's entry of one app; `meta` and `source` are its "app.meta." and "app.source."
// settings (empty objects when missing). With `node_wide` (the operator's view) it also holds
// what only the operator sets or may see: the app's limits, where it runs and its worker
// (pid, memory, faults, sandbox); `limits` is read only then.
json::object app_entry(const Services& s, const host::AppInfo& app, const json::object& meta,
                       const json::object& source, const AppLimitTexts& limits, bool node_wide);
asio::awaitable<PanelResult> apps_control(Request& r);
asio::awaitable<PanelResult> apps_bindings(Request& r);
asio::awaitable<PanelResult> apps_isolation(Request& r);
asio::awaitable<PanelResult> apps_meta(Request& r);
asio::awaitable<PanelResult> apps_ui(Request& r);
asio::awaitable<PanelResult> apps_ui_call(Request& r);
asio::awaitable<PanelResult> dev_list(Request& r);
asio::awaitable<PanelResult> dev_meta(Request& r);
asio::awaitable<PanelResult> dev_pack(Request& r);
asio::awaitable<PanelResult> dev_remove(Request& r);

// The platform account and app store routes (platform_routes.cpp).
asio::awaitable<PanelResult> platform_unavailable(Request& r);

}  // namespace talvik::admin::internal
