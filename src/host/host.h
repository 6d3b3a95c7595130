#pragma once
// The app host: finds apps on disk, checks their manifests, loads their libraries, feeds them
// the events they subscribe to (one thread and one bounded queue per app), keeps the tool
// registry, unloads apps, and keeps the app log and the audit trail for the panel.
//
//   AppHost::Options options{.apps_dir = cfg.apps.dir, .data_dir = data, .dev_mode = dev};
//   options.links.store = store;  // and the rest of what the app interface reaches
//   auto host = AppHost::create(std::move(options));
//   host->load_all();
//   pipeline->set_sink([host](const proto::v2::Event& e) { host->dispatch(e); });
//   ...
//   host->shutdown();
//
// Calls into app code that someone waits for (UI actions, capability and tool calls) run on a
// bounded pool with a time limit per call and a cap per app (see call_pool.h). An app whose
// load killed the process is skipped at the next start until the panel enables it again.
//
// A crash inside an app (in init, an event handler, a UI action or shutdown) is caught: the app
// is marked failed and the framework keeps running. Apps call back into the framework through
// the host table (see sdk/include/talvik/app.h). The blocking `call` holds the app's thread for
// at most the call timeout: a request that only talks to QQ runs on the calling thread itself
// (an io_context of its own with its own keep-alive connections), the rest on a separate
// two-thread runtime ("talvik-ffi"). The non-blocking `call_async` runs its QQ requests on two
// threads of their own ("talvik-ffi-io"; each with its own keep-alive connections, at most 640
// requests to QQ at once, the apps' waiting calls taken in turn) and hands the answer to the
// app's event queue, whose thread runs the app's completion between events. Both counts are
// fixed, so the CPU a message costs does not grow with the machine's cores.
//
// Thread safety: every operation may be called from any thread. Loading, installing and
// unloading are serialised by the host; UI actions, tool calls and event delivery run
// concurrently with them and with each other.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/version.h"
#include "host/app_log.h"
#include "host/manifest.h"
#include "host/services.h"
#include "host/tools.h"
#include "tvk/package.h"
#include "tvk/trust.h"

namespace talvik::host {

inline constexpr std::string_view kFrameworkVersion = core::kVersion;

enum class AppState : std::uint8_t { kStarting, kRunning, kFailed, kDisabled, kStopped };

// Where an app's code runs: inside the framework, or in a sandboxed worker process of its own
// (see worker_host.h). "inprocess" / "process".
enum class Isolation : std::uint8_t { kInProcess, kProcess };
std::string_view isolation_text(Isolation mode) noexcept;
std::optional<Isolation> parse_isolation(std::string_view text) noexcept;

// The worker of an app that runs in process mode, as the panel shows it.
struct WorkerInfo {
  int pid = -1;  // -1 while none runs
  std::uint64_t resident_bytes = 0;
  std::uint64_t restarts = 0;
  std::uint64_t dropped = 0;  // events dropped while it restarted
  std::string state;          // "running", "restarting", "failed", ...
  std::string last_fault;
  std::string sandbox;  // what the kernel allowed
  std::string files;    // "landlock", "namespaces" or "none"
};
// "starting", "running", "failed", "disabled", "stopped".
std::string_view app_state_text(AppState state) noexcept;

// One record of `list_apps`.
struct AppInfo {
  std::string name;
  AppState state = AppState::kStopped;
  std::string detail;  // the message of a failed state
  std::filesystem::path dir;
  ManifestFile manifest;
  bool is_dev = false;
  std::vector<std::string> bots;  // binding; empty: every bot
  // Things the author should know that do not stop the app (a developer app that subscribes to
  // nothing, or one that hides an installed package of the same name).
  std::vector<std::string> warnings;
  Isolation isolation = Isolation::kInProcess;  // of the running instance
  std::optional<WorkerInfo> worker;             // process mode, once loaded
  // A package in the apps folder that was refused at start-up: `name` is its file name, `dir`
  // its path, `detail` the reason and how to fix it. Reloading it tries the install again.
  bool refused = false;
  // Events this app lost to a full queue since the framework started.
  std::uint64_t dropped_events = 0;
};

// One directory of `<apps dir>/dev` (`list_dev_apps`).
struct DevAppInfo {
  std::string name;
  std::filesystem::path path;
  bool has_manifest = false;  // manifest.json reads as a manifest
  std::string version, author, description, icon;
  std::optional<std::string> state;  // state text of a loaded record of that name
  std::string library;               // "app.<name>.talvik.so"
  bool has_library = false;
};

// `set_dev_meta`: absent members are left alone; an empty text removes the member.
struct DevMeta {
  std::optional<std::string> nickname;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::optional<std::string> icon_data;  // raw bytes of an icon, written as icon.<icon_ext>
  std::string icon_ext = "png";
  std::optional<std::filesystem::path> icon_path;  // an existing file (relative to the app dir)
};

struct PackedApp {
  std::filesystem::path tvk_path;
  tvk::PackSummary summary;
  std::string key_id;  // the developer key that signed it
};

// The platform signing keys to trust at start-up: `builtin_pubkey` as "platform" when the
// deployment configured one, and TALVIK_PLATFORM_PUBKEY as "env-platform" when it is set and
// not empty.
std::vector<tvk::PlatformKey> platform_keys_from_env(std::string_view builtin_pubkey);

class AppHost {
 public:
  struct Options {
    std::filesystem::path apps_dir;
    std::filesystem::path data_dir;  // trust store in <data dir>/trust, app data in <data>/<name>
    bool dev_mode = false;
    // Platform signing keys to trust, imported into the trust store by `load_all`.
    std::vector<tvk::PlatformKey> platform_keys;
    // Everything the app interface reaches (storage, QQ, pipeline credentials, bot list, AI).
    ServiceLinks links;
    // The framework's log records for the panel's log stream, created before logging is set up
    // and handed over here so that the panel finds it with the host. Null: one is created (and
    // receives nothing until it is installed as a log layer).
    std::shared_ptr<log::LogHub> log_hub;
    // How long a UI action may run before its caller is answered with a timeout (capability
    // and tool calls get `links.call_timeout`), and how many calls into one app run at once.
    std::chrono::milliseconds ui_call_timeout{30000};
    std::size_t calls_per_app = 4;
    // How many non-blocking calls (`call_async`) one app may have in flight, from the call
    // until its completion has run; past it `call_async` answers TALVIK_ERR_TOO_MANY_IN_FLIGHT.
    // The store's `app.in_flight.<name>` (1 to 1,000,000), read when the app loads, sets it
    // for one app.
    std::size_t calls_in_flight_per_app = 4096;
    // How long unloading waits for an event handler that is still running. Past it the app is
    // marked failed and its library stays loaded until the handler returns.
    std::chrono::milliseconds unload_wait{5000};
    // Developer mode only: restart a developer app once its library has changed and then been
    // left alone for `watch_quiet` (also switched on by TALVIK_DEV_WATCH=1).
    bool watch_dev_libraries = false;
    std::chrono::milliseconds watch_quiet{500};
    // The node-wide isolation mode (config.yaml `apps.isolation`). The operator's setting
    // `app.isolation.<name>` ("process" or "inprocess") overrides it per app, and
    // `app.worker_memory_mb.<name>` and `app.handler_timeout_s.<name>` the limits below.
    Isolation isolation = Isolation::kInProcess;
    std::filesystem::path worker_program;  // empty: talvik-app-worker beside this program
    std::uint64_t worker_memory_bytes = 512ull << 20;
    std::chrono::milliseconds handler_timeout{30000};
    std::chrono::milliseconds worker_backoff_unit{1000};
  };

  static std::shared_ptr<AppHost> create(Options options);
  ~AppHost();
  AppHost(const AppHost&) = delete;
  AppHost& operator=(const AppHost&) = delete;

  // Start-up: installs every .tvk in the apps directory, then loads hand-placed and developer
  // apps in developer mode.
  void load_all();

  // Loads the app in `dir`, or registers it as disabled. The error text is the one the record
  // shows.
  Status load_app(const std::filesystem::path& dir);
  // Loads a known app again from its directory; in developer mode also a folder under
  // `<apps dir>/dev` the host has not seen yet; for a refused package, installs it again
  // ("应用 {name} 不存在").
  Status reload_app(std::string_view name);
  // Installs a package into `<apps dir>/.tvk-cache/<stem>` and loads it. Returns the app name.
  Result<std::string> install_tvk(const std::filesystem::path& tvk_file);
  Status unload_app(std::string_view name);
  // Writes or removes `app.disabled.<name>`; does not load or unload.
  Status set_disabled(std::string_view name, bool disabled);
  // Marks a known record disabled (after the panel unloaded it).
  void mark_disabled(std::string_view name);
  // Writes `app.isolation.<name>` (nullopt removes it: the node-wide default); takes effect at
  // the app's next load. The operator's alone: no tenant route reaches it.
  Status set_isolation(std::string_view name, std::optional<Isolation> mode);
  // The mode the app's next load uses.
  Isolation isolation_for(std::string_view name) const;
  // Writes `app.bind.<name>` (an empty list removes it) and updates the live binding.
  Status set_binding(std::string_view name, std::vector<std::string> bot_ids);
  std::vector<std::string> binding(std::string_view name) const;
  // Removes a record from the table (after unloading it).
  void remove_record(std::string_view name);

  // Calls the app's talvik_app_on_ui_action with `request` on one of the host's call threads
  // and waits for at most `ui_call_timeout` (then kDeadlineExceeded; the app's call goes on
  // and counts against its cap of calls until it returns).
  Result<std::string> call_ui_action(std::string_view name, std::string_view request);
  // The same without waiting: `done` runs exactly once, on a host thread.
  void call_ui_action_async(std::string_view name, std::string request,
                            std::function<void(Result<std::string>)> done);
  // A tool call from `caller`: the provider's JSON `data` as text, or an app-interface error.
  std::expected<std::string, FfiFailure> call_tool(std::string_view caller, std::string_view tool,
                                                   std::string_view arguments);
  // A capability call from `caller` to `app` with `action` (without "cap:") and a JSON payload
  // (empty: null).
  std::expected<std::string, FfiFailure> call_capability(std::string_view caller,
                                                         std::string_view app,
                                                         std::string_view action,
                                                         std::string_view payload);

  Result<PackedApp> pack_dev_app(const std::filesystem::path& dev_dir,
                                 const std::filesystem::path& out_dir);
  Status set_dev_meta(std::string_view name, const DevMeta& meta);
  // `<apps dir>/dev/<name>` when it is a directory.
  Result<std::filesystem::path> dev_app_dir(std::string_view name) const;
  // The settings page file of a known app, when its manifest names one that exists.
  std::optional<std::filesystem::path> settings_page(std::string_view name) const;

  std::vector<AppInfo> list_apps() const;
  std::vector<DevAppInfo> list_dev_apps() const;
  std::optional<AppInfo> find_app(std::string_view name) const;

  AppLog& app_log() noexcept;
  const std::shared_ptr<log::LogHub>& log_hub() const noexcept;
  AuditTrail& audit() noexcept;
  const ToolRegistry& tools() const noexcept;
  std::uint64_t usage(std::string_view app) const;
  bool dev_mode() const noexcept;
  const std::filesystem::path& apps_dir() const noexcept;

  // The one entry of events: encode the event once and enqueue it for every running,
  // subscribed and bound app (in call order per app). Never blocks: an app whose queue is full
  // loses this event; it is counted (talvik_app_events_dropped_total, AppInfo::dropped_events)
  // and logged at most once a second per app with the count. Returns the number of apps it was
  // queued for. The pipeline's sink calls it on the pipeline's thread.
  std::size_t dispatch(const proto::v2::Event& event);
  // True when at least one running app subscribes to events of `event_type` (an EventType
  // number) and is bound to `bot`, and the queue of every such app is full: an event of that
  // kind would be lost for all of them now. A webhook callback then answers 503, so that QQ
  // delivers the event again later; when only some are full, the event is taken and lost for
  // those.
  bool every_app_full(std::string_view bot, int event_type) const;

  // Unloads every app. Further loads fail; the host table answers
  // capability calls with 1301.
  void shutdown();

  struct Impl;

 private:
  explicit AppHost(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvik::host
