#pragma once
// Private structures shared by the host's .cpp files. Not part of the module's interface.

#include <atomic>
#include <condition_variable>
#include <deque>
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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/metrics.h"
#include "core/metrics_series.h"
#include "core/thread_annotations.h"
#include "host/app_log.h"
#include "host/call_pool.h"
#include "host/crash_guard.h"
#include "host/dev_watch.h"
#include "host/host.h"
#include "host/library.h"
#include "host/limiter.h"
#include "host/manifest.h"
#include "host/services.h"
#include "host/tools.h"
#include "host/worker_host.h"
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

// One of an app's places for a call in flight, held from the moment a non-blocking call is
// accepted until its answer has been handed over (for the host table: until the app's
// completion has run). Dropping it frees the place.
class InFlightSlot {
 public:
  InFlightSlot() = default;
  explicit InFlightSlot(std::shared_ptr<std::atomic<std::size_t>> count)
      : count_(std::move(count)) {}
  InFlightSlot(InFlightSlot&&) noexcept = default;
  InFlightSlot& operator=(InFlightSlot&& other) noexcept {
    if (this != &other) {
      release();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  ~InFlightSlot() { release(); }
  void release() {
    if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
    count_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

class EventQueue;

// The host table's non-blocking calls of one app instance, from `call_async` until the app's
// completion has run: the answers wait here, and only their ids travel through the app's event
// queue, so that unloading can still hand every answer owed to the app before its shutdown.
// Thread safety: every member may be called from any thread.
class Completions {
 public:
  // Registers a call whose completion is `fn(user, ...)`, for the event lane the calling thread
  // serves (the first lane from any other thread); 0 once closed.
  std::uint64_t add(talvik_completion_fn fn, void* user);
  // Forgets a call that was refused after all.
  void remove(std::uint64_t id);
  // The answer of call `id`: queued for its lane (kept until a queue is attached); dropped once
  // closed or when the call is unknown.
  void answer(std::uint64_t id, std::string response, InFlightSlot slot);
  // Where completions go from now on; answers that came before are queued now.
  void attach(std::shared_ptr<EventQueue> queue);
  // Runs the completion of call `id` on the calling thread (an event thread) if its answer is
  // there; the crash when the app's code crashed in it (the caller marks the app failed).
  std::optional<CrashInfo> run(std::uint64_t id);
  // Unloading, before the app's shutdown: refuses further calls and runs every completion still
  // owed on the calling thread, with its answer or with error 1003. Returns the crash of one
  // that crashed (the rest are then dropped: the app's code is not run again).
  std::optional<CrashInfo> drain();
  bool closed() const;
  std::size_t owed() const;

 private:
  struct Pending {
    talvik_completion_fn fn = nullptr;
    void* user = nullptr;
    std::size_t lane = 0;
    std::optional<std::string> response;
    InFlightSlot slot;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::vector<std::uint64_t> unqueued_;  // answered before a queue was attached
  std::shared_ptr<EventQueue> queue_;
  std::uint64_t next_ = 1;
  bool closed_ = false;
};

// The context behind an app's `ctx` pointer.
class AppContext : public std::enable_shared_from_this<AppContext> {
 public:
  AppContext(std::string name, std::uint32_t caps, std::shared_ptr<Shared> shared,
             std::weak_ptr<AppHost::Impl> host, std::size_t in_flight_limit = 4096);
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

  // Starts one encoded FfiRequest without waiting: the one entry of non-blocking calls, for the
  // host table's `call_async` and for any other channel an app's requests arrive by. The checks,
  // limits, message log and audit trail are those of `handle_call`, and so is the time bound
  // (`links.call_timeout`, then error 1003; a late answer is dropped).
  //
  // Fails, and `done` never runs, with kResourceExhausted "应用 {name} 在途调用已达上限（{n}），
  // 请待已有调用完成后重试" when `in_flight_limit` calls hold their slots, or kUnavailable
  // "应用 {name} 已关闭，不再接受调用" after `close_calls`. Otherwise `done` runs exactly once with
  // the response, on a host thread (possibly before start_call returns, for a request refused
  // outright); the slot it is given counts against the limit until it is dropped.
  using CallDone = std::function<void(proto::v2::FfiResponse, InFlightSlot)>;
  Status start_call(std::string_view request, CallDone done);
  // No further non-blocking calls (unloading). Calls already started run to their end.
  void close_calls() noexcept { calls_closed_.store(true, std::memory_order_release); }
  // Calls holding their slots now.
  std::size_t in_flight() const noexcept { return in_flight_->load(std::memory_order_acquire); }
  Completions& completions() noexcept { return completions_; }
  // Logs a refused call, at most once a second.
  void warn_refused(const std::string& message);
  const metrics::AppSeries& series() const noexcept { return series_; }

  const std::string& name() const noexcept { return name_; }
  std::uint32_t caps() const noexcept { return caps_; }
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }
  std::shared_ptr<AppHost::Impl> host() const { return host_.lock(); }

 private:
  std::string name_;
  std::uint32_t caps_;
  std::shared_ptr<Shared> shared_;
  std::weak_ptr<AppHost::Impl> host_;
  std::size_t in_flight_limit_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<bool> calls_closed_{false};
  std::atomic<std::int64_t> refused_logged_{INT64_MIN / 2};
  Completions completions_;
  metrics::AppSeries series_ = metrics::app_series(name_);
};

// A bounded queue of encoded events between the dispatcher and one app's event threads (its
// lanes: one, or the manifest's `concurrency`), and the ids of the completions owed to each lane.
// With one lane events come out in order. With more, each event carries the key of its
// conversation: events of one key come out in order and one at a time (the next only after
// `done` for the one before), while events of other keys go past them.
class EventQueue {
 public:
  using Item = std::shared_ptr<const std::string>;
  explicit EventQueue(std::size_t capacity, std::size_t lanes = 1);

  struct Work {
    Item event;                    // null: a completion
    std::uint64_t key = 0;         // the event's conversation (lanes > 1)
    std::uint64_t completion = 0;  // the id of a completion (Completions::run)
  };

  // Never blocks. False when the queue is full or closed.
  bool try_push(Item item, std::uint64_t key = 0);
  // A completion for `lane`; not bounded by the capacity (the in-flight limit bounds it). False
  // once closed.
  bool push_completion(std::size_t lane, std::uint64_t id);
  // Blocks for the next work of `lane`: its completions first, then the oldest event it may
  // take. Empty once the queue is closed (pending events are dropped: the app is going away).
  std::optional<Work> pop(std::size_t lane);
  // The event of `key` that a lane took is handled (lanes > 1; a no-op otherwise).
  void done(std::uint64_t key);
  void close();
  bool closed() const;
  // No room for another event now (a closed queue is not full: it takes nothing at all).
  bool full() const;
  std::size_t lanes() const noexcept { return lanes_.size(); }

  // The event threads report their end, and unloading waits for it (bounded).
  void mark_finished();
  bool wait_finished(std::chrono::milliseconds timeout);
  bool finished() const;
  // Unloading gives up on a handler that does not return: true when the threads have not
  // finished, and then the last of them calls the app's shutdown itself once the handler
  // returns.
  bool abandon();
  // An event thread at its end: false for every thread but the last. The last: true when the
  // queue was abandoned (and the thread must shut the app down and then `mark_finished`);
  // otherwise the queue is marked finished now and `*adopted` is false.
  bool last_out(bool* adopted);

  // The event threads, so that unloading from inside a handler does not wait for itself.
  void add_consumer(std::thread::id id);
  bool is_consumer(std::thread::id id) const;

 private:
  struct Lane {
    std::condition_variable ready;
    bool sleeping = false;
    std::deque<std::uint64_t> completions;
  };
  void wake_one_locked(std::vector<Lane*>& wake);
  mutable std::mutex mu_;
  // Each event thread waits on its own lane's `ready`, so a push wakes exactly one, and only
  // when it sleeps: a busy thread takes the next event without a wake-up. Unloading waits on
  // `done_`.
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::condition_variable done_;
  std::size_t capacity_;
  // One lane: a ring.
  std::vector<Item> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  // More lanes: events in arrival order with their keys, and the keys being handled.
  std::deque<std::pair<std::uint64_t, Item>> keyed_;
  std::unordered_set<std::uint64_t> busy_;
  std::vector<std::thread::id> consumers_;
  std::size_t running_ = 0;  // event threads not yet out
  bool closed_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
};

// The lane of an app's event queue the current thread serves; empty on other threads.
struct EventLane {
  const EventQueue* queue = nullptr;
  std::size_t lane = 0;
};
EventLane& current_event_lane() noexcept;

// A loaded app: its library and the context the library was given. The context outlives the
// library's code (members are destroyed in reverse order).
struct LoadedApp {
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<AppLibrary> library;  // in-process mode
  std::shared_ptr<AppWorker> worker;    // process mode (then `library` is null)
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
  // Events dropped for a full queue and not yet logged, and when the last line was written
  // (steady milliseconds): at most one line a second says how many.
  std::atomic<std::uint64_t> drops_unlogged{0};
  std::atomic<std::int64_t> drop_logged_ms{INT64_MIN / 2};
  mutable std::mutex state_mu;
  AppState state_ = AppState::kStarting;
  std::string detail_;

  mutable std::mutex lib_mu;
  std::shared_ptr<LoadedApp> lib;

  mutable std::mutex ev_mu;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<EventQueue> stuck;
};

// What an app is told at init (an encoded InitConfig).
std::string init_config_bytes(const Shared& shared, const std::string& name,
                              const std::filesystem::path& data_dir);
WorkerInfo worker_info(const WorkerStatus& status);
// The app's bound on non-blocking calls in flight (`app.in_flight.<name>`, else the default).
std::size_t in_flight_limit(const AppHost::Impl& h, const std::string& name);
// talvik_app_worker_restarts_total{app} and talvik_app_worker_resident_bytes{app}: one series
// of each per app in process mode, so the label sets stay as bounded as the app table.
metrics::CollectorHandle collect_worker_metrics(std::weak_ptr<AppHost::Impl> host);
// Runs the completions still owed to a loaded app and then its shutdown, both guarded.
void shut_app_down(const std::string& name, const LoadedApp& loaded);

// A package of the apps folder refused at start-up.
struct RefusedPackage {
  std::filesystem::path path;
  std::string detail;  // the reason and the fix
};

// The process-wide runtime of host calls: two threads named "talvik-ffi".
class FfiRuntime;
FfiRuntime& ffi_runtime();

// Shared by the app host's files (app_host.cpp, app_load.cpp, app_events.cpp, app_unload.cpp,
// app_packages.cpp, app_calls.cpp).

// A refusal or failure whose message the caller shows as it is (kFailedPrecondition).
std::unexpected<Error> precondition_failed(std::string message);
// A crash code as the logs and the audit trail write it: eight hex digits.
std::string hex8(std::uint32_t code);
// A caught fault as the panel shows it, naming the author's library rather than the private
// copy the host mapped.
std::string crash_text(const CrashInfo& crash, const AppLibrary* lib);
// The manifest of an app folder as the host loads it: read, parsed and checked.
Result<ManifestFile> read_manifest(const std::filesystem::path& file);
// A developer folder is a child of `<apps>/dev`, also when it is a symbolic link to the author's
// project elsewhere: the path is taken as the host found it, not where a link leads.
bool in_dev_folder(const std::filesystem::path& dir, const std::filesystem::path& apps_dir);
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b);
// Keeps a resident library's code and context for the life of the process: the app may still
// hold the pointer.
void keep_resident(std::shared_ptr<LoadedApp> loaded);
// A name stays bound to its signer while a package in the apps folder claims it with that key;
// once the operator has removed every such package, the name is free for another key.
void release_signer_bindings(AppHost::Impl& h, const std::vector<std::filesystem::path>& packages);

struct AppHost::Impl : std::enable_shared_from_this<AppHost::Impl> {
  Options options;
  std::shared_ptr<Shared> shared;

  // Loading, installing and unloading run one at a time. The public operations take it; the
  // `_locked` ones are for code that already holds it (an install swaps apps out and in).
  core::Mutex ops_mu;
  std::atomic<bool> shut_down{false};
  // The workers' restarts and memory on /metrics, read at scrape time.
  metrics::CollectorHandle worker_metrics;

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
  // The tail of `load_app` in process mode (app_workers.cpp): start the worker and init the
  // app in it, then publish the record.
  Status load_in_worker(const std::shared_ptr<AppEntry>& entry,
                        const std::filesystem::path& library,
                        const std::filesystem::path& data_dir);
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
  bool every_app_full(std::string_view bot, int type) const;

  using UiDone = std::function<void(Result<std::string>)>;
  using FfiDone = std::function<void(std::expected<std::string, FfiFailure>)>;
  void call_ui_action_async(std::string_view name, std::string request,
                            std::chrono::milliseconds limit, UiDone done);
  void call_capability_async(std::string_view caller, std::string_view app, std::string_view action,
                             std::string_view payload, FfiDone done);
  void call_tool_async(std::string_view caller, std::string_view tool, std::string_view arguments,
                       FfiDone done);

  Isolation isolation_for(std::string_view name) const;

  std::filesystem::path trust_dir() const { return options.data_dir / "trust"; }
  // Where the private copies of app libraries live (a name no package stem can take).
  std::filesystem::path library_dir() const;
};

}  // namespace talvik::host
