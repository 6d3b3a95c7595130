// The app host's public face: creating it, loading every app at start, reloading one, its
// settings and the lists the panel shows, and shutting down. The work behind it has files of
// its own: app_table.cpp, event_queue.cpp, app_load.cpp, app_events.cpp, app_unload.cpp,
// app_packages.cpp, app_calls.cpp and app_workers.cpp (apps in worker processes).
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <utility>

#include "core/ascii.h"
#include "core/json.h"
#include "core/log.h"
#include "host/crash_guard.h"
#include "host/host.h"
#include "host/internal/host_impl.h"
#include "platform/files.h"
#include "platform/system.h"
#include "store/store.h"

namespace talvik::host {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace v2 = proto::v2;

namespace {

// Sets up the host and drives its apps through start, reload and shutdown, leaving the loading
// itself to Impl. Creation restores the bot bindings from the store; load_all then installs
// packages and, in developer mode, loads plain folders and may start the library watcher. Failures
// are kept on an app's entry or, for a package that never reached an app, in the refused table;
// both feed the app list, and reload_app can retry from either. The blocking calls wrap the
// asynchronous ones in a promise. Shutdown does its work once, stopping the watcher before it
// releases the apps.
constexpr std::string_view kTarget = "talvik_host";

using platform::path_within;

// A missing or unreadable directory gives an empty list, and an error midway ends the walk with
// what was found so far. The result is sorted because directory order is unspecified, and apps
// should load in the same order at each start.
std::vector<fs::path> sorted_subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_directory(fec)) out.push_back(it->path());
  }
  std::ranges::sort(out);
  return out;
}

// A package that did not install, as the panel and the log say it: the error, then the fix.
std::string install_failure(const Error& error, const AppHost::Impl::InstallNotes& notes) {
  std::string detail = fmt::format(".tvk 安装失败: {}", error.message());
  if (!notes.fix.empty()) detail += fmt::format("。修复: {}", notes.fix);
  return detail;
}

}  // namespace

// ---- Shared by the host's files --------------------------------------------------------------

std::unexpected<Error> precondition_failed(std::string message) {
  return make_error(ErrorCode::kFailedPrecondition, std::move(message));
}

std::string hex8(std::uint32_t code) { return fmt::format("{:08x}", code); }

// The mapped file can differ from the file the app's library is known by, so a crash inside the
// mapped one is given the file name of lib->path(). For a crash in another module, or without a
// library, the name passed on stays empty.
std::string crash_text(const CrashInfo& crash, const AppLibrary* lib) {
  std::string module;
  if (lib != nullptr && !crash.module.empty() && fs::path(crash.module) == lib->mapped_path()) {
    module = lib->path().filename().string();
  }
  return describe_crash(crash, module);
}

// The first test compares the paths as written, without following links, so a link placed directly
// under dev counts as a developer folder wherever it points.
bool in_dev_folder(const fs::path& dir, const fs::path& apps_dir) {
  // Drops a trailing separator, so that apps/dev/echo/ and apps/dev/echo have the same parent.
  // When the absolute path cannot be had, the path is used as given.
  auto spelled = [](const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    a = (ec ? p : a).lexically_normal();
    return a.has_filename() ? a : a.parent_path();
  };
  const fs::path dev = spelled(apps_dir / "dev");
  return spelled(dir).parent_path() == dev || path_within(dir, dev);
}

// Links are resolved, so two spellings of one directory match, and the tail of a path need not
// exist. If resolving fails, that path is compared by its normalized text instead.
bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path x = fs::weakly_canonical(a, ec);
  if (ec) x = a.lexically_normal();
  fs::path y = fs::weakly_canonical(b, ec);
  if (ec) y = b.lexically_normal();
  return x == y;
}

// The switch has no default case, so that a compiler can warn when a new state is left out; a
// value outside the list reads as stopped.
std::string_view app_state_text(AppState state) noexcept {
  switch (state) {
    case AppState::kStarting: return "starting";
    case AppState::kRunning: return "running";
    case AppState::kFailed: return "failed";
    case AppState::kDisabled: return "disabled";
    case AppState::kStopped: return "stopped";
  }
  return "stopped";
}

// The key from the environment is added after the built-in one and does not replace it. An empty
// variable counts as unset, and with neither key the list is empty, in which case load_all skips
// the import.
std::vector<tvk::PlatformKey> platform_keys_from_env(std::string_view builtin_pubkey) {
  std::vector<tvk::PlatformKey> keys;
  if (!builtin_pubkey.empty()) keys.push_back({std::string(builtin_pubkey), "platform"});
  if (const char* env = std::getenv("TALVIK_PLATFORM_PUBKEY"); env != nullptr && *env != '\0') {
    keys.push_back({env, "env-platform"});
  }
  return keys;
}

// ---- AppHost ---------------------------------------------------------------------------------

AppHost::AppHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Harmless after an explicit shutdown, since the flag there turns a second call into a plain
// return.
AppHost::~AppHost() { shutdown(); }

std::shared_ptr<AppHost> AppHost::create(Options options) {
  auto impl = std::make_shared<Impl>();
  // Has to read options.links before the next line moves options away.
  impl->shared = std::make_shared<Shared>(options.links);
  impl->options = std::move(options);
  if (!impl->options.log_hub) impl->options.log_hub = std::make_shared<log::LogHub>();
  CallPool::Limits limits;
  limits.per_app = impl->options.calls_per_app;
  impl->calls = std::make_unique<CallPool>(limits);
  if (auto& store = impl->shared->links.store) {
    auto rows = store->config_list("app.bind.");
    if (rows) {
      for (const auto& [key, value] : *rows) {
        auto parsed = core::parse_json(value);
        // A row that is not a JSON array is skipped without failing the start, and elements that
        // are not strings are left out of the list.
        if (!parsed || !parsed->is_array()) continue;
        std::vector<std::string> bots;
        for (const auto& b : parsed->get_array()) {
          if (b.is_string()) bots.emplace_back(b.get_string());
        }
        // The prefix app.bind. is nine characters long, so the row app.bind.echo sets the binding
        // of echo.
        impl->shared->bindings.set(std::string_view(key).substr(9), std::move(bots));
      }
    }
  }
  // Comes before the return, which moves impl into the new host.
  impl->worker_metrics = collect_worker_metrics(impl);
  return std::shared_ptr<AppHost>(new AppHost(std::move(impl)));
}

namespace {

// An app that could not be read or loaded is still listed, failed and with the reason: its
// author looks at the apps page, not the log. An instance that still runs keeps its record (a
// restart that fails leaves the old code answering). A developer folder the host never read
// gets a record of its own.
void mark_load_failed(AppHost::Impl& h, const fs::path& dir, const std::string& name,
                      std::string reason) {
  if (auto old = h.find(name)) {
    // An app that is still loaded keeps its state, and a disabled one stays disabled; in both
    // cases the reason is not stored here, so the caller has to report it.
    if (!old->loaded() && old->state() != AppState::kDisabled) {
      old->set_state(AppState::kFailed, std::move(reason));
    }
    return;
  }
  // Packages and folders outside dev get no new record from here. load_all keeps a package that
  // never reached an app in the refused table instead.
  if (!in_dev_folder(dir, h.options.apps_dir)) return;
  auto e = std::make_shared<AppEntry>();
  e->name = name;
  e->manifest.name = name;
  e->dir = dir;
  e->dev = true;
  e->set_state(AppState::kFailed, std::move(reason));
  h.put(std::move(e));
}

// A developer folder read again as at start: the folder names the app, whatever the manifest
// says now.
// A failure is logged as at start, not only shown on the app's card: an author watching the
// log after a rebuild sees why it did not come back.
Status reload_dev_folder(AppHost::Impl& h, const fs::path& dir, const std::string& name) {
  auto failed = [&](std::string why) {
    log::warn(kTarget, fmt::format("开发中应用加载失败: {}", why), {{"app", name}});
    mark_load_failed(h, dir, name, why);
  };
  if (std::error_code ec; !fs::is_directory(dir, ec)) {
    std::string why = fmt::format("开发目录不存在: {}", dir.string());
    failed(why);
    return precondition_failed(why);
  }
  // Done before load_app, as load_all also does for these folders; a failure ends the reload
  // before any load is tried.
  if (auto ensured = ensure_dev_manifest(dir, name); !ensured) {
    failed(ensured.error().message());
    return ensured;
  }
  auto loaded = h.load_app(dir);
  if (!loaded) failed(loaded.error().message());
  return loaded;
}

// Whether the environment asks for the watcher: TALVIK_DEV_WATCH is "1" or "true".
bool dev_watch_requested() {
  const auto v = platform::get_env("TALVIK_DEV_WATCH");
  // The match is exact: TRUE or yes leaves the watcher off.
  return v && (*v == "1" || *v == "true");
}

// What the library watcher does once a rebuilt library has been left alone: what the panel's
// restart does, for an app that runs or failed (one the author stopped or disabled stays so).
void start_dev_watcher(AppHost::Impl& h) {
  // Holds the host weakly, because the watcher is stored in the host and a strong reference here
  // would make a cycle that keeps both alive. A callback that comes after the host is gone, or
  // once shutdown has begun, does nothing.
  auto restart = [weak = h.weak_from_this()](const std::string& app) {
    auto self = weak.lock();
    if (!self || self->shut_down.load()) return;
    auto e = self->find(app);
    if (!e || !e->dev) return;
    if (const AppState st = e->state(); st != AppState::kRunning && st != AppState::kFailed) {
      return;
    }
    (void)self->unload_app(app);
    // The local e keeps the record alive across the unload, so its dir can still be read. The
    // unload's own status is ignored, and the reload is tried either way.
    auto done = reload_dev_folder(*self, e->dir, app);
    self->shared->audit.record(
        "host", "app.dev.watch", app,
        done ? std::string("库文件更新后已自动重启")
             : fmt::format("库文件更新后自动重启失败: {}", done.error().message()));
  };
  auto started = DevWatcher::start(h.options.watch_quiet, std::move(restart));
  // The watcher is a convenience: when it cannot start, load_all carries on and loads the
  // developer folders without it.
  if (!started) {
    log::warn(kTarget, fmt::format("开发中应用的库文件监视未启动: {}", started.error().message()));
    return;
  }
  // shutdown takes the watcher out under this same lock, so the pointer is not written and moved
  // at the same time.
  std::lock_guard lock(h.watch_mu);
  h.watcher = std::move(*started);
  log::info(kTarget, "开发中应用的库文件监视已开启：库文件更新后自动重启该应用");
}

}  // namespace

void AppHost::load_all() {
  Impl& h = *impl_;
  const fs::path& apps = h.options.apps_dir;
  std::error_code ec;
  h.starting.store(true);
  // Clears the flag on leaving load_all by whatever way, an exception included, so the host cannot
  // be left looking as if it were still starting.
  struct Started {
    std::atomic<bool>& flag;
    ~Started() { flag.store(false); }
  } started{h.starting};
  // Private library copies of an earlier run; nothing of this process maps them yet.
  fs::remove_all(h.library_dir(), ec);
  // Copies that could not be removed do not stop the start, so the error is dropped.
  ec.clear();

  // The keys are imported before the packages below are installed, since installing verifies
  // signatures. A failure here is logged and the start goes on.
  if (!h.options.platform_keys.empty()) {
    auto trust = tvk::TrustStore::load(h.trust_dir());
    if (!trust) {
      log::warn(kTarget, fmt::format("信任库加载失败: {}", trust.error().message()));
    } else if (auto imported = tvk::import_platform_keys(*trust, h.options.platform_keys);
               !imported) {
      log::warn(kTarget, imported.error().message());
    }
  }

  // The packages are collected before the first install, so that installing cannot disturb the
  // directory walk and release_signer_bindings sees the full list. Sorting fixes the install
  // order.
  std::vector<fs::path> packages;
  for (fs::directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    // The extension is compared in lower case, so echo.TVK is taken as well.
    if (it->is_regular_file(fec) && core::lower(it->path().extension().string()) == ".tvk") {
      packages.push_back(it->path());
    }
  }
  std::ranges::sort(packages);
  release_signer_bindings(h, packages);
  for (const auto& p : packages) {
    Impl::InstallNotes notes;
    auto installed = h.install_tvk(p, &notes);
    if (!installed) {
      h.shared->audit.record("host", "app.tvk.reject", p.filename().string(),
                             fmt::format(".tvk 安装失败: {}", installed.error().message()));
      // A package whose app got as far as loading is on the list under its app name; a
      // refused one under its file name, with the reason and what to do about it.
      if (!notes.reached) {
        std::string detail = install_failure(installed.error(), notes);
        log::warn(kTarget, detail, {{"package", p.filename().string()}});
        std::lock_guard lock(h.refused_mu);
        // The file name is the key because no app name is known yet; list_apps shows the package
        // under it, and reload_app finds it again by it.
        h.refused.insert_or_assign(p.filename().string(), RefusedPackage{p, std::move(detail)});
      }
    } else {
      h.shared->audit.record("host", "app.tvk.load", *installed,
                             fmt::format("已验签安装并加载 {}", p.filename().string()));
    }
  }

  if (h.options.dev_mode) {
    for (const auto& dir : sorted_subdirs(apps)) {
      std::error_code fec;
      // A folder counts as an app here if it holds a manifest.json. That also passes over dev and
      // the package cache as long as they have none of their own.
      if (!fs::is_regular_file(dir / "manifest.json", fec)) continue;
      if (auto loaded = h.load_app(dir); !loaded) {
        log::warn(kTarget, fmt::format("应用加载失败: {}", loaded.error().message()),
                  {{"dir", dir.string()}});
      }
    }
    if (h.options.watch_dev_libraries || dev_watch_requested()) start_dev_watcher(h);
    for (const auto& dir : sorted_subdirs(apps / "dev")) {
      std::string name = dir.filename().string();
      // The folder's name becomes the app's name, so a folder whose name is not a valid one is
      // passed over without a record.
      if (!is_valid_app_name(name)) continue;
      if (auto ensured = ensure_dev_manifest(dir, name); !ensured) {
        log::warn(kTarget, fmt::format("开发中应用跳过: {}", ensured.error().message()),
                  {{"dir", dir.string()}});
        mark_load_failed(h, dir, name, ensured.error().message());
        continue;
      }
      if (auto loaded = h.load_app(dir); !loaded) {
        log::warn(kTarget, fmt::format("开发中应用加载失败: {}", loaded.error().message()),
                  {{"dir", dir.string()}});
        mark_load_failed(h, dir, name, loaded.error().message());
      }
    }
  }
}

Status AppHost::load_app(const fs::path& dir) { return impl_->load_app(dir); }

// Tries three sources in order: an app already on record, a refused package, then a new folder
// under dev. The first that fits decides the result, so a failure there is returned and the later
// ones are not tried. For an app on record, a developer folder is read again, a cached package is
// reinstalled from its file, and anything else is loaded from its directory.
Status AppHost::reload_app(std::string_view name) {
  Impl& h = *impl_;
  if (auto entry = h.find(name)) {
    if (entry->dev) return reload_dev_folder(h, entry->dir, std::string(name));
    // A package is installed again from its file, verified as at start: a restart takes a
    // package copied over the old one, and never maps cache files nobody checked.
    const fs::path cache_root = h.options.apps_dir / ".tvk-cache";
    // The cache folder is named after the package file without its extension: .tvk-cache/echo-1
    // leads back to echo-1.tvk in the apps directory.
    const fs::path package = h.options.apps_dir / (entry->dir.filename().string() + ".tvk");
    if (std::error_code ec;
        same_dir(entry->dir.parent_path(), cache_root) && fs::is_regular_file(package, ec)) {
      Impl::InstallNotes notes;
      auto installed = h.install_tvk(package, &notes);
      if (!installed) {
        std::string detail = install_failure(installed.error(), notes);
        // The caller gets the error even when the app's old code is still loaded; in that case
        // mark_load_failed leaves its state as it is.
        mark_load_failed(h, entry->dir, std::string(name), detail);
        return precondition_failed(detail);
      }
      return {};
    }
    auto loaded = h.load_app(entry->dir);
    if (!loaded) mark_load_failed(h, entry->dir, std::string(name), loaded.error().message());
    return loaded;
  }
  // The entry is copied out so that refused_mu is not held during the install. The lock is taken
  // again afterwards to update the table.
  std::optional<RefusedPackage> refused;
  {
    std::lock_guard lock(h.refused_mu);
    if (auto it = h.refused.find(name); it != h.refused.end()) refused = it->second;
  }
  if (refused) {
    Impl::InstallNotes notes;
    auto installed = h.install_tvk(refused->path, &notes);
    std::lock_guard lock(h.refused_mu);
    if (!installed) {
      std::string detail = install_failure(installed.error(), notes);
      // Once the install got as far as an app, the failure is listed under the app's name, and
      // keeping the file name entry would show it twice. Otherwise the new reason replaces the old
      // one.
      if (notes.reached) {
        h.refused.erase(std::string(name));
        return precondition_failed(detail);
      }
      h.refused.insert_or_assign(std::string(name), RefusedPackage{refused->path, detail});
      return precondition_failed(detail);
    }
    h.refused.erase(std::string(name));
    h.shared->audit.record("host", "app.tvk.load", *installed,
                           fmt::format("已验签安装并加载 {}", refused->path.filename().string()));
    return {};
  }
  // A folder the author created under dev/ after the framework started.
  if (h.options.dev_mode) {
    if (auto dir = dev_app_dir(name)) {
      TRY(ensure_dev_manifest(*dir, name));
      return h.load_app(*dir);
    }
  }
  return precondition_failed(fmt::format("应用 {} 不存在", name));
}

Result<std::string> AppHost::install_tvk(const fs::path& tvk_file) {
  return impl_->install_tvk(tvk_file);
}

Status AppHost::unload_app(std::string_view name) { return impl_->unload_app(name); }

// Enabled is the default, so enabling deletes the key rather than storing a value. This changes
// the stored choice alone, and mark_disabled sets the state on the record. Without a store nothing
// is kept and the call still succeeds.
Status AppHost::set_disabled(std::string_view name, bool disabled) {
  auto& store = impl_->shared->links.store;
  if (!store) return {};
  std::string key = fmt::format("app.disabled.{}", name);
  return disabled ? store->config_set(key, "1") : store->config_delete(key);
}

void AppHost::mark_disabled(std::string_view name) {
  if (auto entry = impl_->find(name)) entry->set_state(AppState::kDisabled);
}

// The store is written first, and TRY returns on failure, so a binding that could not be saved
// does not take effect in memory either. The bots a and b are stored as the array ["a","b"], the
// form that create reads back; an empty list removes the row.
Status AppHost::set_binding(std::string_view name, std::vector<std::string> bot_ids) {
  auto& store = impl_->shared->links.store;
  std::string key = fmt::format("app.bind.{}", name);
  if (store) {
    if (bot_ids.empty()) {
      TRY(store->config_delete(key));
    } else {
      json::array arr;
      for (const auto& b : bot_ids) arr.emplace_back(json::string_view(b));
      TRY(store->config_set(key, json::serialize(arr)));
    }
  }
  impl_->shared->bindings.set(name, std::move(bot_ids));
  return {};
}

// An app without a binding and one bound to an empty list look the same to the caller: both give
// an empty list.
std::vector<std::string> AppHost::binding(std::string_view name) const {
  auto b = impl_->shared->bindings.get(name);
  return b ? *b : std::vector<std::string>{};
}

void AppHost::remove_record(std::string_view name) { impl_->erase(name); }

namespace {

// Waits for a call the host answers on one of its threads.
template <class T>
struct Waiter {
  // Shared with the callback, because the waiting thread can wake and destroy the Waiter while
  // set_value is still finishing on the other thread. It also makes the callback copyable, which
  // std::function requires and a bare promise is not.
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  std::function<void(T)> callback() {
    return [p = promise](T value) { p->set_value(std::move(value)); };
  }
  // May be called once per Waiter, since a promise gives out its future a single time. The wait
  // has no limit of its own and ends when the callback delivers a value, so the thread that would
  // deliver it must not wait here.
  T get() { return promise->get_future().get(); }
};

}  // namespace

// Also works when the answer comes before the asynchronous call returns, as for an unknown app:
// the value is already in the promise when get looks.
Result<std::string> AppHost::call_ui_action(std::string_view name, std::string_view request) {
  Waiter<Result<std::string>> w;
  impl_->call_ui_action_async(name, std::string(request), impl_->options.ui_call_timeout,
                              w.callback());
  return w.get();
}

void AppHost::call_ui_action_async(std::string_view name, std::string request,
                                   std::function<void(Result<std::string>)> done) {
  impl_->call_ui_action_async(name, std::move(request), impl_->options.ui_call_timeout,
                              std::move(done));
}

std::expected<std::string, FfiFailure> AppHost::call_tool(std::string_view caller,
                                                          std::string_view tool,
                                                          std::string_view arguments) {
  Waiter<std::expected<std::string, FfiFailure>> w;
  impl_->call_tool_async(caller, tool, arguments, w.callback());
  return w.get();
}

std::expected<std::string, FfiFailure> AppHost::call_capability(std::string_view caller,
                                                                std::string_view app,
                                                                std::string_view action,
                                                                std::string_view payload) {
  Waiter<std::expected<std::string, FfiFailure>> w;
  impl_->call_capability_async(caller, app, action, payload, w.callback());
  return w.get();
}

std::vector<AppInfo> AppHost::list_apps() const {
  std::vector<AppInfo> out;
  for (const auto& e : *impl_->records()) {
    AppInfo info;
    info.name = e->name;
    {
      // State and detail are read under one lock, so that the reason shown belongs to the state it
      // is shown with. A reason left over from an earlier failure is hidden once the state is no
      // longer failed.
      std::lock_guard lock(e->state_mu);
      info.state = e->state_;
      info.detail = e->state_ == AppState::kFailed ? e->detail_ : std::string();
    }
    info.dir = e->dir;
    info.manifest = e->manifest;
    info.is_dev = e->dev;
    info.bots = binding(e->name);
    info.warnings = e->warnings;
    // The local loaded holds the load while the worker's status is read, even if the app is
    // unloaded meanwhile.
    if (auto loaded = e->loaded(); loaded && loaded->worker) {
      info.isolation = Isolation::kProcess;
      info.worker = worker_info(loaded->worker->status());
    }
    info.dropped_events = static_cast<std::uint64_t>(e->series.dropped.value());
    out.push_back(std::move(info));
  }
  // Refused packages follow the apps, each under its file name and marked refused, since they have
  // no app record to be listed from.
  std::lock_guard lock(impl_->refused_mu);
  for (const auto& [file, r] : impl_->refused) {
    AppInfo info;
    info.name = file;
    info.state = AppState::kFailed;
    info.detail = r.detail;
    info.dir = r.path;
    info.refused = true;
    out.push_back(std::move(info));
  }
  return out;
}

// Searches the finished list rather than the app table, so a refused package can be found by its
// file name too. If an app and a package share a name, the app comes first and wins. It builds the
// whole list for one lookup.
std::optional<AppInfo> AppHost::find_app(std::string_view name) const {
  for (auto& info : list_apps()) {
    if (info.name == name) return std::move(info);
  }
  return std::nullopt;
}

// Reads the disk anew on each call, so folders that were never loaded appear as well. A folder
// whose manifest is missing or does not parse is still listed, without the manifest's details and
// with the library looked up by the app's name.
std::vector<DevAppInfo> AppHost::list_dev_apps() const {
  std::vector<DevAppInfo> out;
  for (const auto& dir : sorted_subdirs(impl_->options.apps_dir / "dev")) {
    DevAppInfo info;
    info.name = dir.filename().string();
    info.path = dir;
    std::vector<std::string> entry;
    if (auto bytes = platform::read_file(dir / "manifest.json")) {
      if (auto m = parse_manifest(*bytes)) {
        info.has_manifest = true;
        info.version = m->version;
        info.author = m->author;
        info.description = m->description;
        info.icon = m->icon;
        entry = m->entry;
      }
    }
    // A folder the host has no record of keeps the default state, which tells it apart from an app
    // that was loaded and stopped.
    if (auto e = impl_->find(info.name)) info.state = std::string(app_state_text(e->state()));
    // The library the load takes (the manifest's entry, else what the folder holds), so that a
    // running app is never listed as missing its library.
    info.library = dev_library_name(info.name);
    std::error_code ec;
    if (auto found = discover_library(dir, info.name, entry)) {
      info.library = found->filename().string();
      info.has_library = fs::is_regular_file(*found, ec);
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<fs::path> AppHost::dev_app_dir(std::string_view name) const {
  fs::path dir = impl_->options.apps_dir / "dev" / std::string(name);
  std::error_code ec;
  // The name is checked first, and the short circuit keeps an invalid one from reaching the disk
  // at all. Both cases give the same not found error.
  if (!is_valid_app_name(name) || !fs::is_directory(dir, ec)) {
    return make_error(ErrorCode::kNotFound, fmt::format("开发中应用不存在: {}", name));
  }
  return dir;
}

// An unknown app, a manifest that names no page and a page file that is not there all give
// nullopt, so the caller cannot tell them apart.
std::optional<fs::path> AppHost::settings_page(std::string_view name) const {
  auto entry = impl_->find(name);
  if (!entry || entry->manifest.settings_ui.empty()) return std::nullopt;
  fs::path page = entry->dir / entry->manifest.settings_ui;
  std::error_code ec;
  if (!fs::is_regular_file(page, ec)) return std::nullopt;
  return page;
}

AppLog& AppHost::app_log() noexcept { return impl_->shared->app_log; }
const std::shared_ptr<log::LogHub>& AppHost::log_hub() const noexcept {
  return impl_->options.log_hub;
}
AuditTrail& AppHost::audit() noexcept { return impl_->shared->audit; }
const ToolRegistry& AppHost::tools() const noexcept { return impl_->shared->tools; }
std::uint64_t AppHost::usage(std::string_view app) const { return impl_->shared->usage.get(app); }
bool AppHost::dev_mode() const noexcept { return impl_->options.dev_mode; }
const fs::path& AppHost::apps_dir() const noexcept { return impl_->options.apps_dir; }

std::size_t AppHost::dispatch(const v2::Event& event) { return impl_->dispatch(event); }

bool AppHost::every_app_full(std::string_view bot, int event_type) const {
  return impl_->every_app_full(bot, event_type);
}

// The exchange lets one caller do the work. A second call returns at once, possibly before the
// first has finished, so its return does not prove that the apps are released. The flag also turns
// away watcher restarts that have not begun yet.
void AppHost::shutdown() {
  Impl& h = *impl_;
  if (h.shut_down.exchange(true)) return;
  // Stopped before the lock below: a restart it is running takes that lock too.
  std::unique_ptr<DevWatcher> watcher;
  {
    std::lock_guard lock(h.watch_mu);
    // Moved to a local so that the watcher is destroyed after watch_mu is released, and the lock
    // is not held while it stops.
    watcher = std::move(h.watcher);
  }
  watcher.reset();
  core::MutexLock ops(h.ops_mu);
  for (const auto& e : *h.records()) {
    // An app that is loaded is released whatever its state, such as one marked failed after a
    // crash. Records that are neither running nor loaded keep their state, so failed and disabled
    // apps are not turned into stopped ones.
    if (e->state() == AppState::kRunning || e->loaded()) {
      e->set_state(AppState::kStopped);
      h.release(*e);
    }
  }
}

}  // namespace talvik::host
