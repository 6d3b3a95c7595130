#pragma once
// Private structures shared by the host's .cpp files. Not part of the module's interface.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/metrics_series.h"
#include "core/thread_annotations.h"
#include "host/app_log.h"
#include "host/call_pool.h"
#include "host/dev_watch.h"
#include "host/host.h"
#include "host/library.h"
#include "host/limiter.h"
#include "host/manifest.h"
#include "host/services.h"
#include "host/tools.h"
#include "proto/app.h"
#include "talvik/app.h"

namespace talvik::host {

// Capability groups as bits.
enum CapabilityBit : std::uint32_t {
  kCapSend = 1u << 0,
  kCapMedia = 1u << 1,
  kCapRecall = 1u << 2,
  kCapKv = 1u << 3,
  kCapGuild = 1u << 4,
  kCapAdmin = 1u << 5,
};
std::uint32_t capability_mask(const std::vector<std::string>& groups) noexcept;

// app name -> bound bot ids (absent or empty: every bot).
class Bindings {
 public:
  void set(std::string_view app, std::vector<std::string> bots);
  std::shared_ptr<const std::vector<std::string>> get(std::string_view app) const;
  // True when `app` may act for `bot`.
  bool allows(std::string_view app, std::string_view bot) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>, std::less<>> map_;
};

// Everything the host and the apps' contexts share. Lives as long as any context does, so an
// app that calls in during or after unloading still finds valid services.
struct Shared {
  explicit Shared(ServiceLinks l) : links(std::move(l)) {}
  std::int64_t now_ms() const;

  ServiceLinks links;
  ToolRegistry tools;
  AppLog app_log;
  AuditTrail audit;
  ActiveLimiter limiter;
  StreamTable streams;
  UsageCounters usage;
  Bindings bindings;
};

// The context behind an app's `ctx` pointer.
class AppContext : public std::enable_shared_from_this<AppContext> {
 public:
  AppContext(std::string name, std::uint32_t caps, std::shared_ptr<Shared> shared,
             std::weak_ptr<AppHost::Impl> host);
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // The live context behind a `ctx` pointer an app passed in, or null when the pointer names
  // no context (never handed out, or already gone).
  static std::shared_ptr<AppContext> from_handle(void* ctx);

  // The host table handed to talvik_app_init.
  talvik_host_table table();

  // One `call`: decodes the request and runs it within the time bound. The caller encodes the
  // response (straight into the buffer handed to the app).
  proto::v2::FfiResponse handle_call(std::string_view request);
  // One `log`, with the bytes the app handed over.
  void handle_log(std::int32_t level, std::string message);

  const std::string& name() const noexcept { return name_; }
  std::uint32_t caps() const noexcept { return caps_; }
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }
  std::shared_ptr<AppHost::Impl> host() const { return host_.lock(); }

 private:
  std::string name_;
  std::uint32_t caps_;
  std::shared_ptr<Shared> shared_;
  std::weak_ptr<AppHost::Impl> host_;
  metrics::AppSeries series_ = metrics::app_series(name_);
};

// A bounded queue of encoded events between the dispatcher and one app's event thread.
class EventQueue {
 public:
  using Item = std::shared_ptr<const std::string>;
  explicit EventQueue(std::size_t capacity) : ring_(capacity) {}

  // Never blocks. False when the queue is full or closed.
  bool try_push(Item item);
  // Blocks for the next event; null once the queue is closed (pending events are dropped:
  // the app is going away).
  Item pop();
  void close();
  bool closed() const;

  // The event thread reports its end, and unloading waits for it (bounded).
  void mark_finished();
  bool wait_finished(std::chrono::milliseconds timeout);
  bool finished() const;
  // Unloading gives up on a handler that does not return: true when the thread has not
  // finished, and then the thread calls the app's shutdown itself once the handler returns.
  bool abandon();
  // The event thread at its end: true when it was abandoned (and must shut the app down and
  // then `mark_finished`); otherwise the queue is marked finished now.
  bool finish_unless_abandoned();

  // The event thread, so that unloading from inside a handler does not wait for itself.
  std::atomic<std::thread::id> consumer{};

 private:
  mutable std::mutex mu_;
  // The event thread waits on `ready_` alone, so a push wakes exactly it, and only when it
  // sleeps (`sleeping_`): a busy thread takes the next event without a wake-up. Unloading
  // waits on `done_`.
  std::condition_variable ready_;
  std::condition_variable done_;
  bool sleeping_ = false;
  std::vector<Item> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
};

// A loaded app: its library and the context the library was given. The context outlives the
// library's code (members are destroyed in reverse order).
struct LoadedApp {
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<AppLibrary> library;
};

// One record of the app table.
struct AppEntry {
  std::string name;
  ManifestFile manifest;
  std::filesystem::path dir;
  bool dev = false;
  bool persist = false;
  std::uint32_t subscriptions = 0;  // bit n: event type n

  // State and its failure message.
  AppState state() const {
    std::lock_guard lock(state_mu);
    return state_;
  }
  std::string detail() const {
    std::lock_guard lock(state_mu);
    return detail_;
  }
  void set_state(AppState s, std::string detail = {}) {
    std::lock_guard lock(state_mu);
    state_ = s;
    detail_ = std::move(detail);
    running.store(s == AppState::kRunning, std::memory_order_release);
  }

  std::shared_ptr<LoadedApp> loaded() const {
    std::lock_guard lock(lib_mu);
    return lib;
  }
  std::shared_ptr<EventQueue> queue() const {
    std::lock_guard lock(ev_mu);
    return events;
  }
  // The queue of an earlier instance whose handler had not returned when it was unloaded.
  std::shared_ptr<EventQueue> stuck_queue() const {
    std::lock_guard lock(ev_mu);
    return stuck;
  }

  std::vector<std::string> warnings;  // set before the record is published
  metrics::AppSeries series;          // set with the name

  std::atomic<bool> running{false};  // read by the dispatcher without the state lock
  mutable std::mutex state_mu;
  AppState state_ = AppState::kStarting;
  std::string detail_;

  mutable std::mutex lib_mu;
  std::shared_ptr<LoadedApp> lib;

  mutable std::mutex ev_mu;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<EventQueue> stuck;
};

// A package of the apps folder refused at start-up.
struct RefusedPackage {
  std::filesystem::path path;
  std::string detail;  // the reason and the fix
};

// The process-wide runtime of host calls: two threads named "talvik-ffi".
class FfiRuntime;
FfiRuntime& ffi_runtime();

struct AppHost::Impl : std::enable_shared_from_this<AppHost::Impl> {
  Options options;
  std::shared_ptr<Shared> shared;

  // Loading, installing and unloading run one at a time. The public operations take it; the
  // `_locked` ones are for code that already holds it (an install swaps apps out and in).
  core::Mutex ops_mu;
  std::atomic<bool> shut_down{false};

  mutable std::shared_mutex table_mu;
  std::map<std::string, std::shared_ptr<AppEntry>, std::less<>> table;
  // The records as the dispatcher walks them, replaced whenever the table changes.
  std::shared_ptr<const std::vector<std::shared_ptr<AppEntry>>> snapshot;

  // UI actions, capability and tool calls.
  std::unique_ptr<CallPool> calls;

  // Restarts developer apps whose library changed; set up by `load_all` when asked for.
  std::mutex watch_mu;
  std::unique_ptr<DevWatcher> watcher;

  // Set while `load_all` runs: an app whose load marker is still there is skipped.
  std::atomic<bool> starting{false};

  mutable std::mutex refused_mu;
  std::map<std::string, RefusedPackage, std::less<>> refused;  // by file name

  std::shared_ptr<AppEntry> find(std::string_view name) const;
  void put(std::shared_ptr<AppEntry> entry);
  void erase(std::string_view name);
  std::shared_ptr<const std::vector<std::shared_ptr<AppEntry>>> records() const;

  Status load_app(const std::filesystem::path& dir) EXCLUDES(ops_mu);
  Status load_app_locked(const std::filesystem::path& dir) REQUIRES(ops_mu);
  // What a failed install tells the operator beyond its error.
  struct InstallNotes {
    std::string fix;       // how to fix a refusal the operator can fix
    bool reached = false;  // the package passed its checks and its app has a record now
  };
  Result<std::string> install_tvk(const std::filesystem::path& tvk_file,
                                  InstallNotes* notes = nullptr) EXCLUDES(ops_mu);
  Status unload_app(std::string_view name) EXCLUDES(ops_mu);
  Status unload_app_locked(std::string_view name) REQUIRES(ops_mu);
  void release(AppEntry& entry);
  void start_event_thread(const std::shared_ptr<AppEntry>& entry,
                          const std::shared_ptr<LoadedApp>& loaded);
  std::size_t dispatch(const proto::v2::Event& event);

  using UiDone = std::function<void(Result<std::string>)>;
  using FfiDone = std::function<void(std::expected<std::string, FfiFailure>)>;
  void call_ui_action_async(std::string_view name, std::string request,
                            std::chrono::milliseconds limit, UiDone done);
  void call_capability_async(std::string_view caller, std::string_view app, std::string_view action,
                             std::string_view payload, FfiDone done);
  void call_tool_async(std::string_view caller, std::string_view tool, std::string_view arguments,
                       FfiDone done);

  std::filesystem::path trust_dir() const { return options.data_dir / "trust"; }
  // Where the private copies of app libraries live (a name no package stem can take).
  std::filesystem::path library_dir() const;
};

}  // namespace talvik::host
