// Panel routes of the apps (switching, bindings, display metadata, the settings page and its
// actions) and of the developer tools (list, metadata, packing, removal).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "admin/internal/routes.h"
#include "admin/settings_page.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/log.h"
#include "host/host.h"
#include "net/encoding.h"
#include "platform/files.h"
#include "store/store.h"

namespace talvik::admin::internal {

namespace fs = std::filesystem;

namespace {

// Shared by the four developer routes. It mentions a restart because s.dev_mode is the value in
// force for this run, while the dev_mode route only stores the setting for the next one.
constexpr std::string_view kDevModeOff =
    "开发者模式未开启（设置 → 开发者 → 开发者模式，重启框架后生效）";
// An icon is read on every overview; anything larger than this is not an icon.
constexpr std::uintmax_t kIconReadLimit = 2 * 1024 * 1024;

// A stored JSON object setting, or an empty object.
json::object config_object(const Services& s, const std::string& key) {
  // A missing store, a failed read, an absent key, broken JSON and a JSON value of another type
  // all end in the same empty object, so a caller cannot tell "never set" from "unreadable".
  if (!s.store) return {};
  auto text = s.store->config_get(key);
  // Two layers: `text` is false when the read failed, `*text` is empty when nothing is stored
  // under the key. Only past both tests may `**text` be read.
  if (!text || !*text) return {};
  boost::system::error_code ec;
  json::value v = json::parse(**text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

// The member as text when it is a string (`non_empty`: and not empty).
std::optional<std::string> text_member(const json::object& o, std::string_view key,
                                       bool non_empty) {
  // A member of another type, null included, counts as absent. With `non_empty` an empty string
  // does too, so that a value_or after the call moves on to its next source; without it the empty
  // string is returned as the value.
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  if (non_empty && v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

std::string_view icon_media_type(const fs::path& file) {
  std::string ext = core::lower(file.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "svg") return "image/svg+xml";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "image/png";
}

// The manifest's icon file as a data URL. The file must lie inside the app directory: a
// manifest cannot make the overview hand out other files of the machine.
std::string icon_data_url(const fs::path& app_dir, const std::string& icon) {
  if (icon.empty()) return {};
  std::error_code ec;
  fs::path base = fs::canonical(app_dir, ec);
  if (ec) return {};
  fs::path file = fs::canonical(app_dir / icon, ec);
  if (ec || !platform::path_within(file, base) || !fs::is_regular_file(file, ec)) return {};
  auto size = fs::file_size(file, ec);
  if (ec || size > kIconReadLimit) return {};
  std::FILE* f = platform::open_stream_for_read(file);
  if (!f) return {};
  std::string bytes(size, '\0');
  std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  bytes.resize(got);
  return fmt::format("data:{};base64,{}", icon_media_type(file), net::base64_encode(bytes));
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  return fmt::format("{}", fmt::join(v, sep));
}

// The host's bound on an app's sends in flight: its default, and the largest setting it takes.
constexpr std::uint64_t kMaxInFlight = 1000000;
const std::uint64_t kDefaultInFlight = host::AppHost::Options{}.calls_in_flight_per_app;

std::string in_flight_setting(std::string_view name) {
  return fmt::format("{}{}", kInFlightPrefix, name);
}

// What the host makes of an `app.in_flight.<name>` setting (its text, empty when none): a whole
// number from 1 to kMaxInFlight, or nothing where the default applies.
std::optional<std::uint64_t> in_flight_value(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > kMaxInFlight) {
    return std::nullopt;
  }
  return value;
}

// A worker's CPU, in percent of one core: the host's default, and its ceiling, every core of
// this machine, counted as the host counts them. The host takes 1 up to the ceiling (more is cut
// to it); the panel asks for a tenth of a core at least: less leaves an app all but stopped.
constexpr std::uint64_t kDefaultCpuPercent = 100;
constexpr std::uint64_t kMinCpuPercent = 10;
std::uint64_t max_cpu_percent() {
  return 100 * std::uint64_t{std::max(1u, std::thread::hardware_concurrency())};
}

std::string cpu_percent_setting(std::string_view name) {
  return fmt::format("{}{}", kCpuPercentPrefix, name);
}

// What the host makes of an `app.worker_cpu_percent.<name>` setting (its text, empty when
// none): a whole number from 1, cut to max_cpu_percent(), or nothing where the default applies.
std::optional<std::uint64_t> cpu_percent_value(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  return std::min(value, max_cpu_percent());
}

// True implies that s.host is set. Routes that return early on false, such as apps_bindings, use
// s.host afterwards without a test of their own.
bool app_known(const Services& s, std::string_view name) {
  return s.host && s.host->find_app(name).has_value();
}

// Where both actions on a dev folder (packing, removal) start: developer mode is on and the
// app has a folder there.
Result<fs::path> dev_folder(const Services& s, std::string_view name) {
  if (!s.dev_mode) return make_error(ErrorCode::kFailedPrecondition, std::string(kDevModeOff));
  return s.host->dev_app_dir(name);
}

// The app unloaded and its record gone, before its dev folder is removed or moved away.
void forget_app(host::AppHost& host, const std::string& name) {
  (void)host.unload_app(name);
  host.remove_record(name);
}

}  // namespace

std::map<std::string, std::string, std::less<>> config_texts(const Services& s,
                                                             std::string_view prefix) {
  std::map<std::string, std::string, std::less<>> out;
  if (!s.store) return out;
  auto all = s.store->config_list(prefix);
  if (!all) return out;
  for (auto& [key, text] : *all) out.emplace(key.substr(prefix.size()), std::move(text));
  return out;
}

std::map<std::string, json::object, std::less<>> config_objects(const Services& s,
                                                                std::string_view prefix) {
  std::map<std::string, json::object, std::less<>> out;
  for (const auto& [name, text] : config_texts(s, prefix)) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (!ec && v.is_object()) out.emplace(name, std::move(v.get_object()));
  }
  return out;
}

json::object app_entry(const Services& s, const host::AppInfo& app, const json::object& meta,
                       const json::object& source, const AppLimitTexts& limits, bool node_wide) {
  const host::ManifestFile& m = app.manifest;

  json::object o;
  o.reserve(20);
  o["name"] = app.name;
  o["version"] = m.version;
  o["state"] = host::app_state_text(app.state);
  o["detail"] = app.state == host::AppState::kFailed ? app.detail : std::string();
  o["author"] = m.author;
  o["nickname"] = text_member(meta, "nickname", true)
                      .value_or(text_member(source, "display_name", false).value_or(""));
  std::string description = text_member(meta, "description", true).value_or(m.description);
  if (description.empty()) description = text_member(source, "summary", false).value_or("");
  o["description"] = description;
  o["usage_md"] = text_member(meta, "usage_md", true).value_or("");

  json::array tools;
  for (const auto& t : m.tools) {
    json::object tool;
    tool["name"] = t.name;
    tool["description"] = t.description;
    tool["parameters"] = t.parameters;
    tool["registered"] = s.host->tools().holds(app.name, t.name);
    tools.emplace_back(std::move(tool));
  }
  o["tools"] = std::move(tools);

  auto icon = text_member(meta, "icon", true);
  o["icon"] = icon ? *icon : icon_data_url(app.dir, m.icon);
  o["has_settings_ui"] = s.host->settings_page(app.name).has_value();
  o["is_dev"] = app.is_dev;
  o["origin"] = text_member(source, "origin", true).value_or("local");
  o["store_app_key"] = text_member(source, "app_key", false).value_or("");
  json::array bots;
  for (const auto& b : app.bots) bots.emplace_back(b);
  o["bots"] = std::move(bots);
  json::array warnings;
  for (const auto& w : app.warnings) warnings.emplace_back(w);
  o["warnings"] = std::move(warnings);
  o["refused"] = app.refused;
  o["dropped_events"] = app.dropped_events;
  o["concurrency"] = m.concurrency;
  if (!node_wide) return o;
  // The sends in flight the app's next load may have: the operator's setting, or the default.
  const auto in_flight_set = in_flight_value(limits.in_flight);
  o["in_flight"] = in_flight_set.value_or(kDefaultInFlight);
  o["in_flight_is_default"] = !in_flight_set;
  // The CPU its next worker may use, the same way, and the most the operator may give it.
  const auto cpu_set = cpu_percent_value(limits.cpu_percent);
  o["cpu_percent"] = cpu_set.value_or(kDefaultCpuPercent);
  o["cpu_percent_is_default"] = !cpu_set;
  o["cpu_percent_max"] = max_cpu_percent();
  // Where the app runs (the mode of its next load while none runs) and its worker.
  o["isolation"] = host::isolation_text(app.worker ? host::Isolation::kProcess
                                                   : s.host->isolation_for(app.name));
  if (app.worker) {
    const host::WorkerInfo& w = *app.worker;
    o["worker"] = json::object{
        {"pid", w.pid},           {"state", w.state},     {"resident_bytes", w.resident_bytes},
        {"restarts", w.restarts}, {"dropped", w.dropped}, {"last_fault", w.last_fault},
        {"sandbox", w.sandbox},   {"files", w.files}};
  } else {
    o["worker"] = nullptr;
  }
  return o;
}

asio::awaitable<PanelResult> apps_control(Request& r) {
  std::shared_ptr<Services> sp = r.s;
  const Services& s = *sp;
  Fields f(r.body);
  std::string name = f.text("app").value_or("");
  std::string action = f.text("action").value_or("");
  if (!f.ok()) co_return bad_request(f.error());

  if (action != "enable" && action != "disable" && action != "restart" && action != "stop") {
    co_return answer(false, fmt::format("未知动作: {}（enable/disable/restart/stop）", action));
  }
  // A folder created under dev/ after the start is loaded by its name as well.
  const bool new_dev =
      s.dev_mode && s.host && !app_known(s, name) && s.host->dev_app_dir(name).has_value();
  if (!new_dev && !app_known(s, name)) {
    co_return answer(false, fmt::format("应用 {} 不存在", name));
  }

  // Loading and unloading run app code (init, shutdown), which may take its time.
  auto host = s.host;
  // Bound to a name first: GCC 12 destroys a lambda written inside co_await twice.
  auto done_work = [host, name, action, new_dev]() -> std::pair<bool, std::string> {
    auto load = [&]() -> std::optional<std::string> {
      if (auto st = host->reload_app(name); !st) {
        return fmt::format("加载失败: {}", st.error().message());
      }
      return std::nullopt;
    };
    if (action == "enable") {
      if (auto st = host->set_disabled(name, false); !st) return {false, st.error().message()};
      if (auto e = load()) return {false, *e};
      return {true, "已启用并加载"};
    }
    // A new developer folder has nothing loaded to stop.
    if (auto st = host->unload_app(name); !st && !new_dev) return {false, st.error().message()};
    if (action == "disable") {
      if (auto st = host->set_disabled(name, true); !st) return {false, st.error().message()};
      host->mark_disabled(name);
      return {true, "已停用（重启后仍停用）"};
    }
    if (action == "restart") {
      if (auto e = load()) return {false, *e};
      return {true, "已重启"};
    }
    return {true, "已停止"};
  };
  auto done = co_await net::on_worker(*s.blocking, std::move(done_work));
  if (!done) co_return answer(false, done.error().message());
  auto [ok, detail] = *done;
  if (ok) {
    if (action == "enable") audit(s, "app.enable", name, "清除停用标记并加载");
    if (action == "disable") audit(s, "app.disable", name, "卸载并持久化停用标记");
    if (action == "restart") audit(s, "app.restart", name, "重启完成");
    if (action == "stop") audit(s, "app.stop", name, "手动停止");
  }
  co_return answer(ok, detail);
}

// Replaces the whole binding of the app. Ids of unregistered bots do not fail the request: they
// are left out and named in the answer. For a wanted list of a, a, x with x unregistered, the
// binding is a, the answer counts 1 bot and lists x as ignored.
asio::awaitable<PanelResult> apps_bindings(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  std::string name = f.text("app").value_or("");
  std::vector<std::string> wanted = f.text_list("bots").value_or(std::vector<std::string>{});
  if (!f.ok()) co_return bad_request(f.error());
  if (!app_known(s, name)) co_return answer(false, fmt::format("应用 {} 不存在", name));

  std::vector<std::string> known, unknown;
  for (auto& id : wanted) {
    if (s.bots->contains(id)) {
      // Drops repeated ids while keeping the order in which they were sent.
      if (std::find(known.begin(), known.end(), id) == known.end()) known.push_back(id);
    } else {
      unknown.push_back(std::move(id));
    }
  }
  if (auto st = s.host->set_binding(name, known); !st) {
    co_return answer(false, fmt::format("绑定保存失败: {}", st.error().message()));
  }
  std::string detail = known.empty() ? std::string("已清除绑定（作用于全部机器人）")
                                     : fmt::format("已装配 {} 个机器人", known.size());
  if (!unknown.empty()) detail = fmt::format("{}；忽略未注册: {}", detail, join(unknown, ", "));
  audit(s, "app.bind", name, fmt::format("bots=[{}]", join(known, ",")));
  co_return answer(true, detail);
}

// The operator's per-app isolation: "process", "inprocess", or "default" (the node-wide mode;
// absent: left as it is), and optionally the worker's limits (`memory_mb` 16-65536,
// `handler_timeout_s` 1-3600, `cpu_percent` kMinCpuPercent to max_cpu_percent()) and the sends
// it may have in flight (`in_flight`, 1 to kMaxInFlight); 0 removes the setting. Takes effect at
// the app's next load.
asio::awaitable<PanelResult> apps_isolation(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  std::string name = f.text("app").value_or("");
  std::optional<std::string> mode = f.text("mode");
  auto memory_mb = f.unsigned_int("memory_mb");
  auto timeout_s = f.unsigned_int("handler_timeout_s");
  auto in_flight = f.unsigned_int("in_flight");
  auto cpu_percent = f.unsigned_int("cpu_percent");
  if (!f.ok()) co_return bad_request(f.error());
  if (!app_known(s, name)) co_return answer(false, fmt::format("应用 {} 不存在", name));
  std::optional<host::Isolation> wanted;
  if (mode && *mode != "default") {
    wanted = host::parse_isolation(*mode);
    if (!wanted) co_return bad_request("mode 只能是 process、inprocess 或 default");
  }
  if (memory_mb && *memory_mb != 0 && (*memory_mb < 16 || *memory_mb > 65536)) {
    co_return bad_request("memory_mb 须为 16-65536（0 为默认）");
  }
  if (timeout_s && *timeout_s > 3600)
    co_return bad_request("handler_timeout_s 须为 1-3600（0 为默认）");
  if (in_flight && *in_flight > kMaxInFlight) {
    co_return bad_request(
        fmt::format("in_flight 须为 1-{}（0 为默认 {}）", kMaxInFlight, kDefaultInFlight));
  }
  if (cpu_percent && *cpu_percent != 0 &&
      (*cpu_percent < kMinCpuPercent || *cpu_percent > max_cpu_percent())) {
    co_return bad_request(fmt::format("cpu_percent 须为 {}-{}（单核的百分比，0 为默认 {}）",
                                      kMinCpuPercent, max_cpu_percent(), kDefaultCpuPercent));
  }
  std::vector<std::string> detail;
  if (mode) {
    if (auto st = s.host->set_isolation(name, wanted); !st) {
      co_return answer(false, fmt::format("隔离模式保存失败: {}", st.error().message()));
    }
    detail.push_back(fmt::format("mode={}", *mode));
  }
  struct Limit {
    std::string_view key;
    std::string setting;
    std::optional<std::uint64_t> value;
  };
  const Limit limits[] = {
      {"worker_memory_mb", fmt::format("app.worker_memory_mb.{}", name), memory_mb},
      {"handler_timeout_s", fmt::format("app.handler_timeout_s.{}", name), timeout_s},
      {"in_flight", in_flight_setting(name), in_flight},
      {"cpu_percent", cpu_percent_setting(name), cpu_percent},
  };
  for (const auto& [key, setting, value] : limits) {
    if (!value) continue;
    auto st = *value == 0 ? s.store->config_delete(setting)
                          : s.store->config_set(setting, std::to_string(*value));
    if (!st) co_return answer(false, fmt::format("工作进程限制保存失败: {}", st.error().message()));
    detail.push_back(fmt::format("{}={}", key, *value));
  }
  audit(s, "app.isolation", name, join(detail, " "));
  co_return answer(true, "已保存；重新加载应用后生效");
}

// The stored object is built from this request alone and replaces the old one. A field left out is
// therefore gone afterwards, and app_entry falls back to the manifest or the source for it.
// dev_meta, in contrast, changes the nickname inside the stored object.
asio::awaitable<PanelResult> apps_meta(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  std::string name = f.text("name").value_or("");
  auto nickname = f.text("nickname");
  auto description = f.text("description");
  auto icon = f.text("icon");
  if (!f.ok()) co_return bad_request(f.error());

  auto app = s.host ? s.host->find_app(name) : std::nullopt;
  if (!app) co_return answer(false, fmt::format("应用 {} 未注册", name));
  if (!app->is_dev) co_return answer(false, "打包应用（TVK）不可编辑元数据；请修改后重新打包");
  json::object meta;
  if (nickname) meta["nickname"] = *nickname;
  if (description) meta["description"] = *description;
  if (icon) meta["icon"] = *icon;
  if (auto st = s.store->config_set(fmt::format("app.meta.{}", name), json::serialize(meta)); !st) {
    co_return answer(false, fmt::format("保存失败: {}", st.error().message()));
  }
  audit(s, "app.meta", name, "展示元数据已更新");
  co_return answer(true, "已保存");
}

asio::awaitable<PanelResult> apps_ui(Request& r) {
  const Services& s = *r.s;
  std::string name = query_param(r.call.query, "name").value_or("");
  auto page = s.host ? s.host->settings_page(name) : std::nullopt;
  if (!page) {
    co_return answer(
        false,
        fmt::format("应用 {} 未提供设置面板（manifest.settings_ui 未声明或文件缺失）", name));
  }
  fs::path file = *page;
  auto html_work = [file] { return inline_settings_page(file); };
  auto html = co_await net::on_worker(*s.blocking, std::move(html_work));
  if (!html) co_return answer(false, fmt::format("面板资源内联失败: {}", html.error().message()));
  if (!*html) co_return answer(false, html->error().message());
  json::object o;
  o["ok"] = true;
  o["name"] = name;
  o["html"] = std::move(**html);
  co_return json::value(std::move(o));
}

// Passes one action of a settings page to its app and returns the app's JSON unchanged. Only
// failures on the way, such as an unknown app, a host error or an answer that is not JSON, are
// turned into answers of the panel.
asio::awaitable<PanelResult> apps_ui_call(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  std::string name = f.text("app").value_or("");
  std::string action = f.text("action").value_or("");
  if (!f.ok()) co_return bad_request(f.error());
  if (!app_known(s, name)) co_return answer(false, fmt::format("应用 {} 不存在", name));

  json::object req;
  req["action"] = action;
  const json::value* data = Fields(r.body).any("data");
  // The app receives a "data" member in either case, with null when the page sent none.
  req["data"] = data ? *data : json::value(nullptr);
  std::string request = core::write_json(req);

  // The host runs the action on its own bounded threads and answers within its time limit; no
  // panel worker waits on app code.
  auto host = s.host;
  using Out = Result<std::string>;
  auto initiate = [host, name, request](auto handler) mutable {
    // The coroutine's handler can be moved but not copied. Behind a shared_ptr it can be captured
    // by callbacks that are themselves copied.
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    host->call_ui_action_async(name, std::move(request), [shared_handler](Out out) {
      // The callback comes from one of the host's threads. Dispatching on the handler's executor
      // resumes the coroutine where it belongs, not on the thread that ran the app's code.
      auto ex = asio::get_associated_executor(*shared_handler);
      asio::dispatch(ex, [shared_handler, out = std::move(out)]() mutable {
        // Called as an rvalue, since a completion handler may be used up by its call. It must run
        // exactly once: without it the coroutine stays suspended, and a second call would find a
        // handler already moved from.
        std::move (*shared_handler)(std::move(out));
      });
    });
  };
  // The signature carries only Out, no error_code or exception_ptr, so a failure arrives as a
  // value in `called` and is not thrown by the co_await.
  Out called = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      initiate, asio::use_awaitable);
  if (!called) co_return answer(false, called.error().message());

  boost::system::error_code ec;
  json::value response = json::parse(*called, ec);
  if (ec) co_return answer(false, "应用返回了非法 JSON 响应");
  bool ok = false;
  if (response.is_object()) {
    const json::value* okv = response.get_object().if_contains("ok");
    // Used for the audit entry only. Anything but a literal true counts as a failure there: {"ok":
    // 1}, a missing member and an answer that is an array all log "fail", yet go back to the page
    // as they are.
    ok = okv && okv->is_bool() && okv->get_bool();
  }
  audit(s, "app.ui_call", name, fmt::format("action={} result={}", action, ok ? "ok" : "fail"));
  co_return response;
}

asio::awaitable<PanelResult> dev_list(Request& r) {
  const Services& s = *r.s;
  if (!s.dev_mode) co_return bad_request(std::string(kDevModeOff));
  json::array apps;
  for (const auto& d : s.host->list_dev_apps()) {
    apps.emplace_back(json::object{{"name", d.name},
                                   {"version", d.version},
                                   {"author", d.author},
                                   {"description", d.description},
                                   {"icon", d.icon},
                                   {"dll", d.library},
                                   {"has_manifest", d.has_manifest},
                                   {"has_dll", d.has_library},
                                   {"state", d.state.value_or("stopped")},
                                   {"is_dev", true}});
  }
  json::object out;
  out["apps"] = std::move(apps);
  out["dev_dir"] = (s.apps_dir / "dev").string();
  co_return json::value(std::move(out));
}

asio::awaitable<PanelResult> dev_meta(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  std::string name = f.text("name").value_or("");
  host::DevMeta meta;
  meta.nickname = f.text("nickname");
  meta.description = f.text("description");
  meta.author = f.text("author");
  auto icon_path = f.text("icon_path");
  auto icon_b64 = f.text("icon_data_b64");
  auto icon_ext = f.text("icon_ext");
  if (!f.ok()) co_return bad_request(f.error());
  if (!s.dev_mode) co_return answer(false, kDevModeOff);

  if (icon_ext && !icon_ext->empty()) meta.icon_ext = *icon_ext;
  if (icon_b64 && !icon_b64->empty()) {
    auto bytes = core::base64_decode(trim(*icon_b64), core::Base64Padding::kOptional);
    if (!bytes)
      co_return answer(false, fmt::format("图标 Base64 解码失败: {}", bytes.error().message()));
    meta.icon_data = std::move(*bytes);
  } else if (icon_path && !icon_path->empty()) {
    // The host copies an icon from elsewhere into the app; from the panel only files of the
    // app's own folder may be named, or any readable file could be copied out through it.
    auto dir = s.host->dev_app_dir(name);
    if (!dir) co_return answer(false, dir.error().message());
    std::error_code ec;
    fs::path base = fs::canonical(*dir, ec);
    fs::path given(*icon_path);
    fs::path file = fs::canonical(given.is_absolute() ? given : *dir / given, ec);
    if (ec) co_return answer(false, fmt::format("图标文件不存在: {}", *icon_path));
    if (!platform::path_within(file, base)) {
      co_return answer(false, fmt::format("图标文件必须位于应用目录内: {}", *icon_path));
    }
    meta.icon_path = file;
  }

  auto host = s.host;
  auto set_work = [host, name, meta] { return host->set_dev_meta(name, meta); };
  auto set = co_await net::on_worker(*s.blocking, std::move(set_work));
  if (!set) co_return answer(false, set.error().message());
  if (!*set) co_return answer(false, set->error().message());

  if (meta.nickname) {
    std::string key = fmt::format("app.meta.{}", name);
    json::object display = config_object(s, key);
    display["nickname"] = *meta.nickname;
    if (auto st = s.store->config_set(key, json::serialize(display)); !st) {
      co_return answer(false, fmt::format("保存失败: {}", st.error().message()));
    }
  }
  audit(s, "app.dev.meta", name, "开发中应用元数据已更新");
  co_return answer(true, "已保存");
}

asio::awaitable<PanelResult> dev_pack(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  std::string name = f.text("name").value_or("");
  bool remove_dev = f.boolean("remove_dev").value_or(false);
  if (!f.ok()) co_return bad_request(f.error());
  auto dir = dev_folder(s, name);
  if (!dir) co_return answer(false, dir.error().message());
  auto host = s.host;
  fs::path dev_dir = *dir;
  fs::path out_dir = s.apps_dir;
  auto packed_work = [host, dev_dir, out_dir] { return host->pack_dev_app(dev_dir, out_dir); };
  auto packed = co_await net::on_worker(*s.blocking, std::move(packed_work));
  if (!packed) co_return answer(false, packed.error().message());
  if (!*packed) co_return answer(false, packed->error().message());
  const host::PackedApp& p = **packed;

  std::string tvk = p.tvk_path.filename().string();
  std::string detail = fmt::format("已打包 {}（{} 个文件，key {}）；重启后按分发态验签加载", tvk,
                                   p.summary.file_count, p.key_id);
  if (remove_dev) {
    auto removed_work = [host, name, dev_dir]() -> Status {
      forget_app(*host, name);
      std::error_code ec;
      fs::remove_all(dev_dir, ec);
      if (ec) return make_error(ErrorCode::kInternal, ec.message());
      return {};
    };
    auto removed = co_await net::on_worker(*s.blocking, std::move(removed_work));
    if (removed && *removed) {
      detail += "；dev 目录已删除";
    } else {
      const Error& error = removed ? removed->error() : removed.error();
      detail += fmt::format("；dev 目录删除失败（常驻应用 DLL 仍占用时可重启后手动删除）: {}",
                            error.message());
    }
  }
  audit(s, "app.dev.pack", name, detail);
  json::object o;
  o["ok"] = true;
  o["detail"] = detail;
  o["tvk"] = tvk;
  o["tvk_path"] = p.tvk_path.string();
  o["name"] = p.summary.info.name;
  o["version"] = p.summary.info.version;
  co_return json::value(std::move(o));
}

asio::awaitable<PanelResult> dev_remove(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  std::string name = f.text("name").value_or("");
  if (!f.ok()) co_return bad_request(f.error());
  auto dir = dev_folder(s, name);
  if (!dir) co_return answer(false, dir.error().message());
  auto host = s.host;
  fs::path dev_dir = *dir;
  fs::path trash = s.apps_dir / ".trash";
  std::int64_t secs = s.now_ms() / 1000;
  auto moved_work = [host, name, dev_dir, trash, secs]() -> Result<fs::path> {
    forget_app(*host, name);
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec) return make_error(ErrorCode::kInternal, ec.message());
    fs::path target = trash / fmt::format("{}-{}", name, secs);
    // A folder of the same name may have been removed within the same second.
    for (int n = 2; fs::exists(target, ec); ++n)
      target = trash / fmt::format("{}-{}-{}", name, secs, n);
    fs::rename(dev_dir, target, ec);
    if (ec) return make_error(ErrorCode::kInternal, ec.message());
    return target;
  };
  auto moved = co_await net::on_worker(*s.blocking, std::move(moved_work));
  if (!moved || !*moved) {
    std::string error = moved ? moved->error().message() : moved.error().message();
    co_return answer(false,
                     fmt::format("dev 目录移动失败（常驻 DLL 占用时可重启后手动删除）: {}", error));
  }
  if (s.store) {
    (void)s.store->config_delete(fmt::format("app.disabled.{}", name));
    (void)s.store->config_delete(fmt::format("app.meta.{}", name));
  }
  // Through the host, so that its in-memory copy of the binding goes as well.
  (void)s.host->set_binding(name, {});
  std::string message = fmt::format("dev 目录已移入回收区（{}）", (*moved)->string());
  audit(s, "app.dev.remove", name, message);
  co_return answer(true, fmt::format("已移除开发中应用 {}：{}", name, message));
}

}  // namespace talvik::admin::internal
