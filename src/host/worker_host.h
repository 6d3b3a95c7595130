#pragma once
// The framework's side of an app worker: one app running in a process of its own
// (talvik-app-worker), its channel, and its supervision.
//
//   WorkerOptions o{.program = bin, .app_name = "echo", .library = lib, .config = bytes, ...};
//   auto worker = AppWorker::create(o, hooks);      // hooks.call answers the app's calls
//   TRY(worker->start());                            // spawn, sandbox, load, init
//   worker->post_event(bytes);                       // never blocks; false: dropped
//   worker->stop();
//
// The framework decides everything: each `call` and `call_async` of the app arrives as bytes
// and is answered by `hooks.call` (the same code that answers an app inside the framework:
// binding, capabilities, passive-reply credentials, key-value namespace, the message log and
// the audit trail), on a bounded pool of this worker's call threads, never on the channel's
// reader.
//
// Faults are the worker's. When the process ends on its own (a signal, a trapped system call,
// the memory limit, a protocol violation) or is killed for running a handler past
// `handler_limit`, the reason is logged and kept, the worker is started again after 1, 2, 4 …
// 60 s, and after `max_crashes` within `crash_window` it stays failed (`hooks.failed` tells the
// host). Events posted while no worker runs are dropped and counted.
//
// The channel is read by one thread per worker process, which treats the worker as an
// adversary: any frame that is malformed, oversized or out of order (an answer nobody asked
// for, an event finished out of turn, a second init result, a call id reused, more calls open
// than allowed) kills the process. What the framework holds for a worker is bounded: at most
// `queue_capacity` events and `max_queued_bytes` of them unanswered, at most
// `max_open_calls` calls of the app open at once, and at most one frame being read.
//
// Thread safety: every member may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvik::host {

struct WorkerOptions {
  std::filesystem::path program;  // talvik-app-worker
  std::string app_name;
  std::filesystem::path library;         // the file the worker loads
  std::string library_name;              // how faults name it (empty: the file's name)
  std::filesystem::path library_source;  // the author's file, for messages (empty: `library`)
  std::string config;                    // the encoded InitConfig
  std::filesystem::path data_dir;        // the app's private folder: the only writable one
  // Folders the namespace fallback hides: the framework's data and apps folders.
  std::vector<std::filesystem::path> hidden;
  std::uint64_t memory_bytes = 512ull << 20;
  std::uint64_t open_files = 64;
  // The CPU the worker may use, in percent of one core: a cgroup's cpu.max where the framework
  // may manage its cgroup (see platform::limit_worker_cpu), else the worker runs at `nice` (a
  // spinning app then yields to the framework and other apps, and a handler that never returns
  // meets `handler_limit`). 0: no limit.
  std::uint32_t cpu_percent = 100;
  int nice = 10;
  std::uint64_t calls_in_flight = 4096;  // call_async calls the app may have in flight
  // Event threads in the worker (the manifest's `concurrency`): events of one conversation key
  // go to one of them, in order; completions run on the thread that started the call.
  std::size_t lanes = 1;
  bool seccomp = true;
  bool landlock = true;
  bool namespaces = true;
  bool inherit_stderr = false;  // debugging: the worker's standard error on ours

  std::chrono::milliseconds handler_limit{30000};
  std::chrono::milliseconds init_limit{30000};
  std::chrono::milliseconds stop_wait{5000};
  // Backoff: unit × 1, 2, 4 … up to `backoff_max`.
  std::chrono::milliseconds backoff_unit{1000};
  std::chrono::milliseconds backoff_max{60000};
  int max_crashes = 5;
  std::chrono::milliseconds crash_window{std::chrono::minutes(10)};

  std::size_t queue_capacity = 1024;
  std::size_t max_queued_bytes = 64u << 20;
  std::size_t max_open_calls = 4096 + 64;
  std::size_t call_threads = 8;
};

struct WorkerHooks {
  // Answers one request of the app (an encoded FfiRequest) with an encoded FfiResponse. May
  // block (up to the host's call bound); runs on one of the worker's call threads.
  std::function<std::string(std::string_view request)> call;
  // Starts one request of the app's `call_async` without a thread waiting for it; `done` gets
  // the encoded FfiResponse, exactly once, on any thread. Empty: such calls go to `call`.
  std::function<void(std::string request, std::function<void(std::string)> done)> call_async;
  // The encoded FfiResponse an asynchronous call still open at unloading is answered with.
  std::function<std::string()> unloading;
  std::function<void(int level, std::string message)> log;
  // The worker is failed for good (`reason`), or was restarted (`reason` of the fault).
  std::function<void(const std::string& reason)> failed;
  std::function<void(const std::string& reason)> restarting;
};

enum class WorkerState : std::uint8_t { kStarting, kRunning, kRestarting, kFailed, kStopped };
std::string_view worker_state_text(WorkerState s) noexcept;

struct WorkerStatus {
  WorkerState state = WorkerState::kStopped;
  pid_t pid = -1;  // -1 while none runs
  std::uint64_t resident_bytes = 0;
  std::uint64_t restarts = 0;
  std::uint64_t dropped = 0;  // events dropped while no worker ran (or its queue was full)
  std::string last_fault;
  std::string sandbox;  // what the kernel allowed, as the worker reported it, and the CPU limit
  std::string files;    // "landlock", "namespaces" or "none"
};

class AppWorker : public std::enable_shared_from_this<AppWorker> {
 public:
  static std::shared_ptr<AppWorker> create(WorkerOptions options, WorkerHooks hooks);
  ~AppWorker();
  AppWorker(const AppWorker&) = delete;
  AppWorker& operator=(const AppWorker&) = delete;

  // Starts the first worker and waits for its init (at most `init_limit`). Fails with the
  // reason the app did not load ("应用初始化失败 rc=…", a load or ABI error, or the fault);
  // the worker is then gone and nothing restarts it.
  Status start();
  // Queues one encoded Event of conversation `key`. Never blocks. False when it was dropped (no
  // worker running, or too much unanswered), and then it is counted.
  bool post_event(std::shared_ptr<const std::string> bytes, std::uint64_t key = 0);
  // Calls the app's UI handler; fails with kDeadlineExceeded after `timeout` (the worker is
  // killed once the handler passes `handler_limit`), kUnavailable when no worker runs or it
  // died meanwhile, kInternal when the handler returned a negative value.
  Result<std::string> ui_action(std::string_view request, std::chrono::milliseconds timeout);
  // No room for another event now (no worker running, or its queue is full).
  bool full() const;
  // Asks the app to shut down (after its owed completions), waits at most `stop_wait`, then
  // kills the process. No restart follows. Idempotent.
  void stop();

  WorkerStatus status() const;
  const WorkerOptions& options() const noexcept;

  struct Impl;

 private:
  explicit AppWorker(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The worker program installed beside the running executable, or given by
// TALVIK_APP_WORKER.
std::filesystem::path default_worker_program();

}  // namespace talvik::host
