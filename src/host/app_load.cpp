// Loading an app: its manifest, the checks made before any of its code runs, its library (or
// its worker), its init, and the record the dispatcher and the panel see.
#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "core/log.h"
#include "host/crash_guard.h"
#include "host/host.h"
#include "host/internal/host_impl.h"
#include "platform/files.h"
#include "store/store.h"

namespace talvik::host {
namespace fs = std::filesystem;
namespace v2 = proto::v2;

namespace {

constexpr std::string_view kTarget = "talvik_host";
constexpr std::string_view kCrashSkipped = "上次加载时进程崩溃，已跳过；请在面板重新启用";

using platform::path_within;

// The load marker of an app: present while its library is being loaded and initialised, so a
// process that dies there leaves it behind for the next start to find.
std::string load_marker_key(std::string_view name) { return fmt::format("app.loading.{}", name); }

}  // namespace

fs::path AppHost::Impl::library_dir() const {
  std::error_code ec;
  fs::path dir = options.apps_dir / ".tvk-cache" / ".libs";
  fs::path abs = fs::absolute(dir, ec);
  return ec ? dir : abs;
}

Result<ManifestFile> read_manifest(const fs::path& file) {
  auto bytes = platform::read_file(file);
  if (!bytes) return precondition_failed(fmt::format("清单读取失败: {}", bytes.error().message()));
  auto parsed = parse_manifest(*bytes);
  if (!parsed) {
    return precondition_failed(fmt::format("清单读取失败: {}", parsed.error().message()));
  }
  if (auto valid = validate_manifest(*parsed); !valid) {
    return precondition_failed(valid.error().message());
  }
  return std::move(*parsed);
}

// What an app is told at init: its name, its folder and the bots it serves (those it is bound
// to, else every bot of the node).
std::string init_config_bytes(const Shared& shared, const std::string& name,
                              const fs::path& data_dir) {
  v2::InitConfig config;
  config.set_app_name(name);
  config.set_data_dir(data_dir.string());
  config.set_framework_version(std::string(kFrameworkVersion));
  auto bound = shared.bindings.get(name);
  if (bound && !bound->empty()) {
    for (const auto& b : *bound) config.add_bot_ids(b);
  } else if (shared.links.bot_ids) {
    for (const auto& b : shared.links.bot_ids()) config.add_bot_ids(b);
  }
  return config.SerializeAsString();
}

// How many non-blocking calls the app may have in flight: `app.in_flight.<name>` in the store
// (a whole number from 1 to 1,000,000) when set, else the host's default. A value outside that
// is ignored with a warning, so a typing slip cannot stop an app.
std::size_t in_flight_limit(const AppHost::Impl& h, const std::string& name) {
  const std::size_t fallback = h.options.calls_in_flight_per_app;
  const auto& store = h.shared->links.store;
  if (!store) return fallback;
  auto set = store->config_get(fmt::format("app.in_flight.{}", name));
  if (!set || !set->has_value()) return fallback;
  const std::string& text = **set;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 1000000) {
    log::warn(kTarget, "app.in_flight 设置无效（须为 1-1000000 的整数），使用默认值",
              {{"app", name}, {"value", text}, {"default", fallback}});
    return fallback;
  }
  return value;
}

namespace {

// A record for an app of `dir`, before any of its code has run.
std::shared_ptr<AppEntry> new_record(const ManifestFile& manifest, const fs::path& dir, bool dev,
                                     AppState state, std::string detail = {}) {
  auto e = std::make_shared<AppEntry>();
  e->name = manifest.name;
  e->series = metrics::app_series(manifest.name);
  e->manifest = manifest;
  e->dir = dir;
  e->dev = dev;
  e->persist = manifest.persist;
  e->subscriptions = subscription_mask(manifest.subscribe);
  e->set_state(state, std::move(detail));
  return e;
}

// Written before any of the app's code runs, removed once its init has returned either way.
class LoadMarker {
 public:
  LoadMarker(store::Store* store, std::string_view name) : key_(load_marker_key(name)) {
    if (store == nullptr) return;
    if (auto set = store->config_set(key_, "1"); set) {
      store_ = store;
    } else {
      log::warn(kTarget, fmt::format("加载标记写入失败: {}", set.error().message()),
                {{"app", std::string(name)}});
    }
  }
  LoadMarker(const LoadMarker&) = delete;
  LoadMarker& operator=(const LoadMarker&) = delete;
  ~LoadMarker() {
    if (store_ != nullptr) (void)store_->config_delete(key_);
  }

 private:
  store::Store* store_ = nullptr;
  std::string key_;
};

// ---- The steps of a load, in their order --------------------------------------------------

// An earlier instance whose event handler never returned still owns its library and its
// state; a second instance beside it would share both.
Status check_no_stuck_instance(const AppHost::Impl& h, const std::string& name) {
  if (auto old = h.find(name)) {
    if (auto stuck = old->stuck_queue(); stuck && !stuck->finished()) {
      return precondition_failed(fmt::format(
          "应用 {} 上次卸载时事件处理仍未返回，库仍被占用，暂不能重新加载；待处理返回或重启框架",
          name));
    }
  }
  return {};
}

// The running instance of `name`, if there is one, goes.
void release_old_instance(AppHost::Impl& h, const std::string& name) REQUIRES(h.ops_mu) {
  if (auto old = h.find(name); old && old->loaded()) h.release(*old);
}

// An app the store says not to load gets its record without any of its code running: one the
// operator disabled, or one whose load killed the process last time (at start-up only; an
// operator's explicit load tries again). Empty when the app is to be loaded.
std::optional<Status> settle_unloaded(AppHost::Impl& h, const ManifestFile& manifest,
                                      const fs::path& dir, bool dev) REQUIRES(h.ops_mu) {
  const std::string& name = manifest.name;
  auto& store = h.shared->links.store;
  if (!store) return std::nullopt;
  auto disabled = store->config_get(fmt::format("app.disabled.{}", name));
  if (disabled && disabled->has_value() && **disabled == "1") {
    log::info(kTarget, "应用已停用（持久化标记），登记跳过", {{"app", name}});
    release_old_instance(h, name);
    h.put(new_record(manifest, dir, dev, AppState::kDisabled));
    return Status{};
  }
  // Loading it again at every start would make a crash in its load a crash loop.
  if (h.starting.load()) {
    auto marker = store->config_get(load_marker_key(name));
    if (marker && marker->has_value()) {
      log::error(kTarget, std::string(kCrashSkipped), {{"app", name}});
      h.shared->audit.record("host", "app.crash_skip", name, std::string(kCrashSkipped));
      release_old_instance(h, name);
      h.put(new_record(manifest, dir, dev, AppState::kFailed, std::string(kCrashSkipped)));
      return precondition_failed(std::string(kCrashSkipped));
    }
  }
  return std::nullopt;
}

// What a developer is told about an app from the dev folder, logged as well.
std::vector<std::string> dev_warnings(const AppHost::Impl& h, const ManifestFile& manifest) {
  const std::string& name = manifest.name;
  std::vector<std::string> warnings;
  if (manifest.subscribe.empty()) {
    warnings.push_back("未订阅任何事件（manifest.json 的 subscribe 为空），收不到任何消息");
  }
  if (auto old = h.find(name); old && !old->dev && !old->dir.empty() &&
                               path_within(old->dir, h.options.apps_dir / ".tvk-cache")) {
    warnings.push_back(
        fmt::format("同名开发中应用取代了已安装的包（{}）；删除 dev/{} 后重启框架才会加载该包",
                    old->dir.filename().string(), name));
  }
  for (const auto& w : warnings) log::warn(kTarget, w, {{"app", name}});
  return warnings;
}

// The library the app's folder holds. The panel shows why an app it knows did not come back.
Result<fs::path> find_library(AppHost::Impl& h, const fs::path& dir, const ManifestFile& manifest) {
  auto found = discover_library(dir, manifest.name, manifest.entry);
  if (!found) {
    if (auto old = h.find(manifest.name)) {
      old->set_state(AppState::kFailed, found.error().message());
    }
    return precondition_failed(found.error().message());
  }
  return found;
}

// A developer app is restarted when its library is rebuilt, when the watcher runs.
void watch_dev_library(AppHost::Impl& h, const std::string& name, const fs::path& library) {
  std::lock_guard watching(h.watch_mu);
  if (!h.watcher) return;
  if (auto w = h.watcher->watch(name, library); !w) {
    log::warn(kTarget, w.error().message(), {{"app", name}});
  }
}

// The record the panel shows while the app starts.
std::shared_ptr<AppEntry> put_starting_record(AppHost::Impl& h, const ManifestFile& manifest,
                                              const fs::path& dir, bool dev,
                                              std::vector<std::string> warnings) {
  auto entry = new_record(manifest, dir, dev, AppState::kStarting);
  entry->warnings = std::move(warnings);
  h.put(entry);
  return entry;
}

// What a load has made once its record is up, and how it ends when a later step fails: the
// record failed with the reason, a line in the log, and a resident library kept mapped even
// when its load failed half-way.
struct LoadAttempt {
  std::shared_ptr<AppEntry> entry;
  std::shared_ptr<AppLibrary> lib;
  std::shared_ptr<AppContext> ctx;

  Status fail(std::string message) {
    entry->set_state(AppState::kFailed, message);
    log::warn(kTarget, fmt::format("应用加载失败: {}", message), {{"app", entry->name}});
    if (lib && lib->resident()) keep_resident(std::make_shared<LoadedApp>(LoadedApp{ctx, lib}));
    return precondition_failed(std::move(message));
  }
};

// Why this platform cannot load the library, if it cannot.
std::optional<std::string> wrong_platform(const fs::path& library) {
  if (has_library_extension(library)) return std::nullopt;
  return fmt::format(
      "该应用未提供当前系统（{}）版本：需要 .{}，包内是 {}。请安装含 {} .{} 的商店分发包。",
      kPlatformName, kLibraryExtension, library.filename().string(),
      kPlatformName == "windows" ? "Windows" : "Linux", kLibraryExtension);
}

std::optional<std::string> create_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fmt::format("创建应用目录失败: {}", ec.message());
  return std::nullopt;
}

// Why a library cannot be run by this host, if it cannot.
std::optional<std::string> abi_mismatch(const AppLibrary& lib) {
  std::uint32_t abi = 0;
  auto abi_fn = lib.abi_version;
  if (auto crash = guarded_info([&] { abi = abi_fn(); })) {
    return fmt::format("ABI 版本不符: 应用=? 框架={}（调用崩溃 {}）", TALVIK_APP_ABI_VERSION,
                       crash_text(*crash, &lib));
  }
  // The host table only grows at its end: an app built for this version or an older one finds
  // every member it knows; one built for a newer host would read past the table.
  if (abi == 0 || abi > TALVIK_APP_ABI_VERSION) {
    return fmt::format("ABI 版本不符: 应用={} 框架={}", abi, TALVIK_APP_ABI_VERSION);
  }
  return std::nullopt;
}

// Maps the library (a private copy) and checks that it is an app this host can run; why not,
// if it is not.
std::optional<std::string> open_library(const AppHost::Impl& h, LoadAttempt& attempt,
                                        const fs::path& library) {
  auto opened =
      AppLibrary::open(library, attempt.entry->name, attempt.entry->persist, h.library_dir());
  if (!opened) return opened.error().message();
  attempt.lib = std::move(*opened);
  if (auto exports = attempt.lib->resolve_exports(); !exports) return exports.error().message();
  return abi_mismatch(*attempt.lib);
}

// Runs the app's init; why it failed, if it did. A crash is counted and audited here.
std::optional<std::string> run_init(Shared& shared, const std::string& name, const AppLibrary& lib,
                                    AppContext& ctx, const std::string& config_bytes) {
  talvik_host_table table = ctx.table();
  std::int32_t rc = 0;
  auto init_fn = lib.init;
  if (auto crash = guarded_info([&] {
        rc = init_fn(&table, reinterpret_cast<const std::uint8_t*>(config_bytes.data()),
                     config_bytes.size());
      })) {
    metrics::app_series(name).crashes.inc();
    shared.audit.record("host", "app.crashed", name,
                        fmt::format("初始化异常码 0x{}，已标记 failed", hex8(crash->code)));
    return fmt::format("应用初始化崩溃 {}", crash_text(*crash, &lib));
  }
  if (rc != 0) return fmt::format("应用初始化失败 rc={}", rc);
  return std::nullopt;
}

// Gives the app its context and runs its init; why it failed, if it did.
std::optional<std::string> init_app(AppHost::Impl& h, LoadAttempt& attempt,
                                    const fs::path& data_dir) {
  const std::string& name = attempt.entry->name;
  attempt.ctx =
      std::make_shared<AppContext>(name, capability_mask(attempt.entry->manifest.capabilities),
                                   h.shared, h.weak_from_this(), in_flight_limit(h, name));
  std::string config_bytes = init_config_bytes(*h.shared, name, data_dir);
  return run_init(*h.shared, name, *attempt.lib, *attempt.ctx, config_bytes);
}

// The app goes live: the dispatcher sees it running, its event threads start and its tools
// are offered to the other apps.
void start_running(AppHost::Impl& h, LoadAttempt& attempt) {
  const std::shared_ptr<AppEntry>& entry = attempt.entry;
  auto loaded =
      std::make_shared<LoadedApp>(LoadedApp{std::move(attempt.ctx), std::move(attempt.lib)});
  {
    std::lock_guard lock(entry->lib_mu);
    entry->lib = loaded;
  }
  entry->set_state(AppState::kRunning);
  h.start_event_thread(entry, loaded);
  h.shared->tools.register_tools(entry->name, entry->manifest.tools);
  if (entry->dev) {
    h.shared->audit.record("host", "app.dev.load", entry->name, "开发中应用已加载（未验签）");
  } else {
    h.shared->audit.record("host", "app.load", entry->name, std::string(kLibraryLoadedAudit));
  }
}

}  // namespace

Status AppHost::Impl::load_app(const fs::path& dir) {
  core::MutexLock ops(ops_mu);
  return load_app_locked(dir);
}

Status AppHost::Impl::load_app_locked(const fs::path& dir_in) {
  if (shut_down.load()) return precondition_failed("宿主已关闭");
  const fs::path dir = dir_in;
  ASSIGN_OR_RETURN(const ManifestFile manifest, read_manifest(dir / "manifest.json"));
  const std::string& name = manifest.name;
  const bool dev = in_dev_folder(dir, options.apps_dir);

  TRY(check_no_stuck_instance(*this, name));
  if (auto settled = settle_unloaded(*this, manifest, dir, dev)) return *settled;
  std::vector<std::string> warnings;
  if (dev) warnings = dev_warnings(*this, manifest);
  release_old_instance(*this, name);
  ASSIGN_OR_RETURN(const fs::path library, find_library(*this, dir, manifest));
  if (dev) watch_dev_library(*this, name, library);

  auto entry = put_starting_record(*this, manifest, dir, dev, std::move(warnings));
  LoadMarker marker(shared->links.store.get(), name);
  // After the marker: a library that failed is unmapped, which runs its destructors, before
  // the marker goes.
  LoadAttempt attempt{entry};
  if (auto why = wrong_platform(library)) return attempt.fail(std::move(*why));
  const fs::path data_dir = options.data_dir / name;
  if (isolation_for(name) == Isolation::kProcess) {
    // The app's code never runs in this process, not even its constructors.
    if (auto why = create_data_dir(data_dir)) return attempt.fail(std::move(*why));
    return load_in_worker(entry, library, data_dir);
  }
  if (auto why = open_library(*this, attempt, library)) return attempt.fail(std::move(*why));
  if (auto why = create_data_dir(data_dir)) return attempt.fail(std::move(*why));
  if (auto why = init_app(*this, attempt, data_dir)) return attempt.fail(std::move(*why));
  start_running(*this, attempt);
  return {};
}

}  // namespace talvik::host
