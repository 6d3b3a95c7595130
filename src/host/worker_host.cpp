#include "host/worker_host.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "host/crash_guard.h"
#include "host/internal/ffi_handlers.h"
#include "host/worker/channel.h"
#include "platform/files.h"
#include "platform/sandbox.h"

namespace talvik::host {

namespace fs = std::filesystem;
namespace wk = worker;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "host.worker";
#ifdef _WIN32
constexpr std::string_view kFilesUnheld = "应用工作进程的文件访问未受限（系统未给低完整性令牌）";
#else
constexpr std::string_view kFilesUnheld =
    "应用工作进程的文件访问未受限（内核不支持 Landlock，也不允许命名空间）";
#endif

// Spreads conversation keys over the lanes (a key may be any number).
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return make_error(code, std::move(message));
}

std::string fault_text(const wk::FaultReport& f, std::string_view library,
                       std::uint64_t memory_bytes, const fs::path& source) {
  // A Windows worker reports the exception code itself (kException: `signal` holds the code,
  // `si_code` the signal of the same fault).
  const bool exception = f.kind == wk::FaultKind::kException;
  const int sig = exception ? f.si_code : f.signal;
  if (f.loading && (f.kind == wk::FaultKind::kSignal || exception)) {
    return fmt::format("动态库初始化代码崩溃（{}），未加载: {}", signal_name(sig),
                       platform::path_to_utf8(source));
  }
  switch (f.kind) {
    case wk::FaultKind::kSyscall:
      return fmt::format("沙箱拦截系统调用 {}，已结束工作进程", platform::syscall_name(f.syscall));
    case wk::FaultKind::kMemory:
      return fmt::format("达到内存上限 {} MiB（{}）", memory_bytes >> 20,
                         platform::signal_text(f.signal));
    default: break;
  }
  // The same words as a fault caught inside the framework.
  CrashInfo info;
  info.code =
      exception ? static_cast<std::uint32_t>(f.signal) : crash_code_for_signal(f.signal, f.si_code);
  info.signal = sig;
  info.fault_address = f.address;
  if (f.in_app) {
    info.module = std::string(library);
    info.offset = f.offset;
  } else {
    info.pc = f.offset;
  }
  return describe_crash(info, library);
}

}  // namespace

fs::path default_worker_program() {
  if (const char* env = std::getenv("TALVIK_APP_WORKER"); env != nullptr && *env != '\0') {
    return env;
  }
#ifdef _WIN32
  return platform::worker_program_beside_self();
#else
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "talvik-app-worker";
  return self.parent_path() / "talvik-app-worker";
#endif
}

// ---- One worker process ------------------------------------------------------------------------

namespace {

struct UiPending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::string> result = std::string();
};

struct Instance {
  platform::WorkerProcess proc;
  pid_t pid = -1;

  std::mutex mu;
  // Changes of state (init, the end, owed completions while stopping), and the writer thread
  // apart: a lone event must wake no thread that has nothing to do with it.
  std::condition_variable cv;
  std::condition_variable writer_cv;
  bool draining = false;  // stop() waits for the owed completions

  // Frames appended by anyone and written as one burst: by the thread that queued them while the
  // socket takes them at once (`flush`), else by the writer thread. One of them at a time
  // (`sending`) touches the socket.
  std::string out;
  std::size_t out_limit = 0;
  std::size_t writing = 0;  // bytes of the burst being sent, which count against out_limit too
  bool sending = false;
  bool closed = false;  // no more writes (the process ended or is being killed)

  // What the worker owes, in the order it owes it.
  bool hello = false;
  std::optional<wk::InitResult> init;
  bool shutdown_sent = false, shutdown_done = false;
  std::uint64_t next_event = 1;
  // Per lane (the worker's event threads), the events sent and not finished, in order, and when
  // the one in front started: the one before it finished, or it was sent to an idle lane.
  struct Lane {
    std::deque<std::pair<std::uint64_t, std::size_t>> events;
    Clock::time_point front_started{};
  };
  std::vector<Lane> lanes;
  std::size_t events = 0;  // over every lane
  std::size_t queued_bytes = 0;
  std::uint64_t next_ui = 1;
  std::map<std::uint64_t, std::pair<std::shared_ptr<UiPending>, Clock::time_point>> ui;
  struct OpenCall {
    bool async = false;
    std::size_t bytes = 0;
  };
  std::map<std::uint64_t, OpenCall> open_calls;  // asked by the worker, not yet answered
  std::size_t call_bytes = 0;                    // their requests

  // Answers an open call once; a second answer (a late one after unloading answered it) is
  // dropped. Under mu.
  void answer(std::uint64_t id, std::string_view response) {
    auto it = open_calls.find(id);
    if (it == open_calls.end()) return;
    const wk::MsgType type = it->second.async ? wk::MsgType::kCompletion : wk::MsgType::kCallReply;
    call_bytes -= it->second.bytes;
    open_calls.erase(it);
    push_frame(type, id, response);
    if (draining) cv.notify_all();
  }
  bool reaping = false;  // the reader owns the pid from here on

  // Why it ended.
  std::optional<wk::FaultReport> fault;
  std::string killed_for;  // set by the framework before it kills
  bool ended = false;
  platform::WorkerExit exit;

  std::thread reader, writer;

  // Under mu; the caller then calls `flush` once it has let go of mu. A worker that stops
  // reading while its answers pile up is killed before they hold more than `out_limit`.
  void push_frame(wk::MsgType type, std::uint64_t id, std::string_view payload) {
    if (closed) return;
    if (writing + out.size() + wk::kHeaderSize + payload.size() > out_limit) {
      kill_for("工作进程不再读取通道，待发送的数据超过上限");
      return;
    }
    wk::append_frame(out, type, id, payload);
  }
  // Writes what is queued without waiting: a burst queued while another is being sent goes
  // with the next round; what the socket does not take now is the writer thread's. Not under
  // mu, and never blocks, so an I/O thread may call it.
  void flush() {
    std::string burst;
    std::unique_lock lock(mu);
    if (closed || sending || out.empty()) return;
    sending = true;
    for (;;) {
      burst.swap(out);
      writing = burst.size();
      lock.unlock();
      std::size_t sent = 0;
      bool stuck = false;
      while (sent < burst.size()) {
        const long n =
            platform::channel_send_nowait(proc.channel(), burst.data() + sent, burst.size() - sent);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          stuck = true;  // full, or an error the writer thread will meet and report
          break;
        }
      }
      lock.lock();
      writing = 0;
      if (stuck) {
        out.insert(0, burst, sent, std::string::npos);
        sending = false;
        writer_cv.notify_one();
        return;
      }
      burst.clear();
      if (out.empty() || closed) {
        sending = false;
        return;
      }
    }
  }
  void kill_process() {
    // Under mu. Once the reader reaps it, the pid may name another process.
    if (!reaping) platform::kill_worker(pid);
  }
  void kill_for(std::string reason) {
    // Under mu.
    if (killed_for.empty() && !ended) killed_for = std::move(reason);
    closed = true;
    cv.notify_all();
    writer_cv.notify_all();
    kill_process();
  }
};

// What `flush` could not write now: a worker that reads slowly blocks this thread, never the
// one that queued the frames.
void writer_loop(const std::shared_ptr<Instance>& in) {
  std::string burst;
  for (;;) {
    {
      std::unique_lock lock(in->mu);
      in->writer_cv.wait(lock, [&] { return in->closed || (!in->out.empty() && !in->sending); });
      if (in->closed) return;
      in->sending = true;
      burst.clear();
      burst.swap(in->out);
      in->writing = burst.size();
    }
    const bool ok = wk::write_all(in->proc.channel(), burst).has_value();
    std::lock_guard lock(in->mu);
    in->sending = false;
    in->writing = 0;
    if (!ok) {
      in->closed = true;
      in->out.clear();
      in->cv.notify_all();
      in->writer_cv.notify_all();
      return;
    }
  }
}

}  // namespace

// ---- The supervisor ----------------------------------------------------------------------------

struct AppWorker::Impl : std::enable_shared_from_this<AppWorker::Impl> {
  WorkerOptions options;
  WorkerHooks hooks;

  mutable std::mutex mu;
  std::condition_variable cv;        // the supervisor
  std::condition_variable tasks_cv;  // the call threads
  std::shared_ptr<Instance> current;
  std::shared_ptr<Instance> launching;  // a worker starting up: stopping kills it
  WorkerState state = WorkerState::kStopped;
  bool stopping = false;
  std::uint64_t restarts = 0;
  std::string last_fault, sandbox, files;
  std::deque<Clock::time_point> crashes;
  int consecutive = 0;             // crashes since the last worker that ran a while
  Clock::time_point started_at{};  // of the current worker
  Clock::time_point restart_at{};
  std::atomic<std::uint64_t> dropped{0};

  struct Task {
    std::weak_ptr<Instance> instance;
    wk::MsgType reply;
    std::uint64_t id;
    std::string request;
  };
  std::deque<Task> tasks;
  std::vector<std::thread> call_threads;
  std::thread supervisor;

  std::string library_name() const {
    return options.library_name.empty() ? options.library.filename().string()
                                        : options.library_name;
  }

  std::vector<std::string> environment() const {
#ifdef _WIN32
    return platform::worker_environment();
#endif
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build watches the memory limit in the sanitizer's allocator (see the worker);
    // the worker's own fault handler reports faults, and no leak scan runs under seccomp.
    env.push_back(
        "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_abort=0:handle_sigbus=0:"
        "handle_sigfpe=0:handle_sigill=0:allocator_may_return_null=1");
#endif
    return env;
  }

  wk::InitRequest init_request(bool lower_priority) const {
    wk::InitRequest r;
    r.nice = lower_priority ? static_cast<std::uint64_t>(std::clamp(options.nice, 0, 19)) : 0;
    r.library = platform::path_to_utf8(options.library);
    r.config = options.config;
    r.memory_bytes = options.memory_bytes;
    r.open_files = options.open_files;
    r.calls_in_flight = options.calls_in_flight;
    r.lanes = std::clamp<std::size_t>(options.lanes, 1, 256);
    r.read_only = {platform::path_to_utf8(options.library)};
    r.read_write = {platform::path_to_utf8(options.data_dir)};
    for (const auto& h : options.hidden) r.hidden.push_back(platform::path_to_utf8(h));
    r.seccomp = options.seccomp;
    r.landlock = options.landlock;
    r.namespaces = options.namespaces;
    return r;
  }

  // ---- The reader: every frame of the worker, checked against what it owes.

  void reader_loop(const std::shared_ptr<Instance>& in) {
    wk::FrameReader reader(wk::Side::kWorker);
    std::vector<wk::Frame> frames;
    std::vector<char> buf(256 * 1024);
    std::string violation;
    for (;;) {
      auto n = wk::read_some(in->proc.channel(), buf.data(), buf.size());
      if (!n || *n == 0) break;
      frames.clear();
      if (auto st = reader.feed(std::string_view(buf.data(), *n), frames); !st) {
        violation = st.error().message();
      }
      for (auto& f : frames) {
        if (!violation.empty()) break;
        violation = handle(in, f);
      }
      if (!violation.empty()) break;
    }
    std::vector<std::shared_ptr<UiPending>> orphans;
    {
      std::lock_guard lock(in->mu);
      if (!violation.empty()) in->kill_for(fmt::format("工作进程违反通道协议: {}", violation));
      in->closed = true;
      in->cv.notify_all();
      in->writer_cv.notify_all();
      in->kill_process();
      in->reaping = true;
    }
    // The process is gone or going: reap it (the channel's end means it closed its end or
    // died; a worker that closed the channel but lives on was just killed).
    platform::WorkerExit exit = in->proc.wait();
    {
      std::lock_guard lock(in->mu);
      in->exit = exit;
      in->ended = true;
      for (auto& [id, p] : in->ui) orphans.push_back(p.first);
      in->ui.clear();
      in->cv.notify_all();
    }
    const std::string why = orphans.empty() ? std::string() : death_reason(*in);
    for (auto& p : orphans) {
      std::lock_guard plock(p->mu);
      // A handler that took the process down answers as a crash of that handler.
      p->result = fail(ErrorCode::kInternal, why);
      p->done = true;
      p->cv.notify_all();
    }
    std::lock_guard lock(mu);
    cv.notify_all();
  }

  // Empty when the frame is acceptable now.
  std::string handle(const std::shared_ptr<Instance>& in, wk::Frame& f) {
    std::unique_lock lock(in->mu);
    if (!in->hello && f.type != wk::MsgType::kHello) return "握手前的消息";
    switch (f.type) {
      case wk::MsgType::kHello:
        if (in->hello) return "重复的握手";
        if (f.id != wk::kProtocolVersion) return fmt::format("协议版本 {}", f.id);
        in->hello = true;
        return {};
      case wk::MsgType::kInitDone: {
        if (in->init) return "重复的初始化结果";
        auto r = wk::InitResult::decode(f.payload);
        if (!r) return "初始化结果格式错误";
        in->init = std::move(*r);
        in->cv.notify_all();
        return {};
      }
      case wk::MsgType::kEventDone: {
        const std::uint64_t lane_no = f.id >> wk::kLaneShift;
        auto* lane = lane_no < in->lanes.size() ? &in->lanes[lane_no] : nullptr;
        if (!in->init || !lane || lane->events.empty() || lane->events.front().first != f.id) {
          return fmt::format("未派发或乱序的事件完成 {}", f.id);
        }
        in->queued_bytes -= lane->events.front().second;
        lane->events.pop_front();
        --in->events;
        lane->front_started = Clock::now();
        return {};
      }
      case wk::MsgType::kUiReply: {
        auto it = in->ui.find(f.id);
        if (it == in->ui.end()) return fmt::format("无人等待的界面应答 {}", f.id);
        // Read whole before the waiter leaves the map: a malformed reply ends the reader, and
        // the waiters still in the map are the ones answered with the worker's end.
        if (f.payload.size() < 4) return "界面应答格式错误";
        std::uint32_t status = 0;
        for (int i = 0; i < 4; ++i) {
          status |= std::uint32_t{static_cast<unsigned char>(f.payload[i])} << (8 * i);
        }
        std::string rest = f.payload.substr(4);
        std::int64_t n = 0;
        auto number = [&] {
          auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
          return ec == std::errc() && p == rest.data() + rest.size();
        };
        Result<std::string> result;
        switch (static_cast<wk::UiStatus>(status)) {
          case wk::UiStatus::kOk: result = std::move(rest); break;
          case wk::UiStatus::kNoExport:
            result = fail(ErrorCode::kUnimplemented, "缺少 talvik_app_on_ui_action 导出");
            break;
          case wk::UiStatus::kNegative:
            if (!number() || n >= 0) return "界面应答格式错误";
            result = fail(ErrorCode::kInternal,
                          fmt::format("code=0x{:08x}", static_cast<std::uint32_t>(n)));
            break;
          case wk::UiStatus::kTooLarge:
            if (!number() || n < 0) return "界面应答格式错误";
            result = fail(ErrorCode::kResourceExhausted, fmt::format("{}", n));
            break;
          default: return "界面应答格式错误";
        }
        auto pending = it->second.first;
        in->ui.erase(it);
        lock.unlock();
        std::lock_guard plock(pending->mu);
        pending->result = std::move(result);
        pending->done = true;
        pending->cv.notify_all();
        return {};
      }
      case wk::MsgType::kCall:
      case wk::MsgType::kCallAsync: {
        if (in->open_calls.size() >= options.max_open_calls) return "同时进行的调用过多";
        if (in->call_bytes + f.payload.size() > options.max_queued_bytes) {
          return "未完成调用的请求总量过大";
        }
        const bool async = f.type == wk::MsgType::kCallAsync;
        if (!in->open_calls.emplace(f.id, Instance::OpenCall{async, f.payload.size()}).second) {
          return fmt::format("重复的调用编号 {}", f.id);
        }
        in->call_bytes += f.payload.size();
        lock.unlock();
        if (async && hooks.call_async) {
          // Started here and answered whenever QQ answers: no thread waits for it.
          std::weak_ptr<Instance> weak = in;
          const std::uint64_t id = f.id;
          hooks.call_async(std::move(f.payload), [weak, id](std::string response) {
            if (auto live = weak.lock()) {
              {
                std::lock_guard alock(live->mu);
                live->answer(id, response);
              }
              live->flush();
            }
          });
          return {};
        }
        std::lock_guard plock(mu);
        tasks.push_back(Task{
            in, f.type == wk::MsgType::kCall ? wk::MsgType::kCallReply : wk::MsgType::kCompletion,
            f.id, std::move(f.payload)});
        tasks_cv.notify_one();
        return {};
      }
      case wk::MsgType::kLog: {
        lock.unlock();
        if (hooks.log) hooks.log(static_cast<int>(std::min<std::uint64_t>(f.id, 3)), f.payload);
        return {};
      }
      case wk::MsgType::kFault: {
        auto r = wk::FaultReport::decode(f.payload);
        if (!r) return "故障报告格式错误";
        if (!in->fault) in->fault = *r;
        return {};
      }
      case wk::MsgType::kShutdownDone:
        if (!in->shutdown_sent || in->shutdown_done) return "未请求的关闭完成";
        in->shutdown_done = true;
        return {};
      default:
        return fmt::format("不应由工作进程发送的消息 {}",
                           wk::type_name(static_cast<std::uint16_t>(f.type)));
    }
  }

  // ---- Calls of the app, answered off the reader.

  void call_loop() {
    // What the calls made here kept (this thread's own I/O context and connections) ends as
    // the loop does, while the host it served is still there, not among the thread's locals.
    struct EndThreadIo {
      ~EndThreadIo() { ffi::end_thread_io(); }
    } end_thread_io;
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mu);
        tasks_cv.wait(lock, [&] { return !tasks.empty() || (stopping && !current); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      auto in = task.instance.lock();
      if (!in) continue;
      std::string response = hooks.call ? hooks.call(task.request) : std::string();
      {
        std::lock_guard lock(in->mu);
        in->answer(task.id, response);
      }
      in->flush();
    }
  }

  // ---- Starting, watching, restarting.

  // Spawns a worker and waits for its init. On success `current` is it.
  Status launch() {
    auto proc = platform::spawn_worker(
        options.program, {"--app", options.app_name}, environment(), options.inherit_stderr,
        platform::WorkerJob{options.memory_bytes, {options.data_dir}});
    if (!proc)
      return fail(ErrorCode::kInternal,
                  fmt::format("无法启动应用工作进程: {}", proc.error().message()));
    auto in = std::make_shared<Instance>();
    in->lanes.resize(std::clamp<std::size_t>(options.lanes, 1, 256));
    // Events are bounded by max_queued_bytes, answers by the open calls' answers: twice the
    // bound and the largest single answer leaves room for both and nothing more.
    in->out_limit = 2 * options.max_queued_bytes + wk::kHeaderSize + (32u << 20);
    in->pid = proc->pid();
    in->proc = std::move(*proc);
    // Before the worker has read its init, so before any code of the app's runs.
    const platform::CpuLimit cpu =
        platform::limit_worker_cpu(in->pid, options.app_name, options.cpu_percent);
    in->push_frame(
        wk::MsgType::kInit, 0,
        init_request(options.cpu_percent > 0 && !cpu.cgroup && cpu.lower_priority).encode());
    {
      std::lock_guard lock(mu);
      if (stopping) return fail(ErrorCode::kCancelled, "应用正在停止");
      launching = in;
    }
    auto self = shared_from_this();
    in->writer = std::thread([in] { writer_loop(in); });
    in->reader = std::thread([self, in] { self->reader_loop(in); });
    std::optional<wk::InitResult> init;
    {
      std::unique_lock lock(in->mu);
      if (!in->cv.wait_for(lock, options.init_limit, [&] { return in->init || in->ended; })) {
        in->kill_for(fmt::format("应用初始化超过 {} 秒未返回", options.init_limit.count() / 1000));
      }
      in->cv.wait(lock, [&] { return in->init || in->ended; });
      init = in->init;
    }
    {
      std::lock_guard lock(mu);
      launching.reset();
    }
    std::string why;
    if (init && init->error.empty() && init->rc == 0) {
      std::lock_guard lock(mu);
      current = in;
      started_at = Clock::now();
      sandbox = init->sandbox;
      if (options.cpu_percent == 0) {
        sandbox += "; CPU 不限";
      } else if (cpu.cgroup) {
        sandbox += "; CPU " + cpu.text;
      } else {
        sandbox += fmt::format("; CPU 上限未生效：{}{}", cpu.text,
                               cpu.lower_priority ? "，改为降低优先级" : "");
        log::warn(kTarget, "应用工作进程的 CPU 未受 cgroup 限制",
                  {{"app", options.app_name}, {"reason", cpu.text}});
      }
      files = init->files;
      if (files == "none") {
        log::warn(kTarget, kFilesUnheld, {{"app", options.app_name}, {"sandbox", sandbox}});
      }
      return {};
    }
    if (init && !init->error.empty()) {
      why = init->error;
    } else if (init) {
      why = fmt::format("应用初始化失败 rc={}", init->rc);
    }
    retire(in);
    if (why.empty()) {
      bool faulted;
      {
        std::lock_guard lock(in->mu);
        faulted = in->killed_for.empty() && (in->fault || in->exit.signalled) &&
                  !(in->fault && in->fault->loading);
      }
      why = death_reason(*in);
      if (faulted) why = "应用初始化崩溃 " + why;
    }
    return fail(ErrorCode::kFailedPrecondition, why);
  }

  // Ends an instance for good and joins its threads.
  void retire(const std::shared_ptr<Instance>& in) {
    {
      std::lock_guard lock(in->mu);
      in->closed = true;
      in->cv.notify_all();
      in->writer_cv.notify_all();
      in->kill_process();
    }
    if (in->reader.joinable()) in->reader.join();
    if (in->writer.joinable()) in->writer.join();
  }

  std::string death_reason(Instance& in) {
    std::lock_guard lock(in.mu);
    if (!in.killed_for.empty()) return in.killed_for;
    if (in.fault) {
      return fault_text(*in.fault, library_name(), options.memory_bytes,
                        options.library_source.empty() ? options.library : options.library_source);
    }
    if (in.exit.signalled) {
      return fmt::format("工作进程被信号 {} 结束", platform::signal_text(in.exit.signal));
    }
    return fmt::format("工作进程意外退出 code={}", in.exit.exit_code);
  }

  std::chrono::milliseconds backoff() const {
    auto d = options.backoff_unit;
    for (int i = 1; i < consecutive && d < options.backoff_max; ++i) d *= 2;
    return std::min(d, options.backoff_max);
  }

  // A handler past its limit gets its process killed.
  void check_deadlines(const std::shared_ptr<Instance>& in) {
    const auto now = Clock::now();
    std::lock_guard lock(in->mu);
    if (in->ended || !in->killed_for.empty()) return;
    for (const auto& lane : in->lanes) {
      if (!lane.events.empty() && now - lane.front_started > options.handler_limit) {
        in->kill_for(fmt::format("事件处理超过 {} 秒未返回，已结束工作进程",
                                 options.handler_limit.count() / 1000));
        return;
      }
    }
    for (const auto& [id, p] : in->ui) {
      if (now - p.second > options.handler_limit) {
        in->kill_for(fmt::format("界面处理超过 {} 秒未返回，已结束工作进程",
                                 options.handler_limit.count() / 1000));
        return;
      }
    }
  }

  void supervise() {
    for (;;) {
      std::shared_ptr<Instance> in;
      {
        std::unique_lock lock(mu);
        if (stopping) return;
        if (state == WorkerState::kRestarting) {
          if (cv.wait_until(lock, restart_at, [&] { return stopping; })) return;
          lock.unlock();
          auto st = launch();
          lock.lock();
          if (stopping) return;
          if (!st) {
            lock.unlock();
            on_death(st.error().message());
            continue;
          }
          state = WorkerState::kRunning;
          ++restarts;
          log::info(kTarget, "应用工作进程已重启",
                    {{"app", options.app_name}, {"pid", std::to_string(current->pid)}});
          continue;
        }
        if (state != WorkerState::kRunning || !current) {
          cv.wait(lock, [&] { return stopping || state == WorkerState::kRestarting; });
          continue;
        }
        in = current;
      }
      {
        std::unique_lock ilock(in->mu);
        in->cv.wait_for(ilock, std::chrono::milliseconds(100), [&] { return in->ended; });
      }
      check_deadlines(in);
      bool ended;
      {
        std::lock_guard ilock(in->mu);
        ended = in->ended;
      }
      if (!ended) continue;
      {
        std::lock_guard ilock(in->mu);
        dropped.fetch_add(in->events, std::memory_order_relaxed);
      }
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        if (current == in) current.reset();
      }
      std::string why = death_reason(*in);
      retire(in);
      on_death(why);
    }
  }

  void on_death(const std::string& why) {
    const auto now = Clock::now();
    bool failed = false;
    {
      std::lock_guard lock(mu);
      last_fault = why;
      crashes.push_back(now);
      while (!crashes.empty() && now - crashes.front() > options.crash_window) crashes.pop_front();
      // A worker that ran longer than the longest wait was well: the backoff starts over.
      if (now - started_at > options.backoff_max) consecutive = 0;
      ++consecutive;
      failed = static_cast<int>(crashes.size()) >= options.max_crashes;
    }
    log::error(kTarget,
               failed ? "应用工作进程反复崩溃，已标记 failed" : "应用工作进程结束，稍后重启",
               {{"app", options.app_name}, {"reason", why}});
    // The host hears of it before anyone can see the new state.
    if (failed && hooks.failed) {
      hooks.failed(fmt::format("{} 分钟内崩溃 {} 次，已停止重启：{}",
                               options.crash_window.count() / 60000, options.max_crashes, why));
    }
    if (!failed && hooks.restarting) hooks.restarting(why);
    std::lock_guard lock(mu);
    if (failed) {
      state = WorkerState::kFailed;
    } else {
      state = WorkerState::kRestarting;
      restart_at = now + backoff();
    }
    cv.notify_all();
  }
};

// ---- AppWorker ---------------------------------------------------------------------------------

AppWorker::AppWorker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppWorker::~AppWorker() { stop(); }

std::shared_ptr<AppWorker> AppWorker::create(WorkerOptions options, WorkerHooks hooks) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->hooks = std::move(hooks);
  return std::shared_ptr<AppWorker>(new AppWorker(std::move(impl)));
}

const WorkerOptions& AppWorker::options() const noexcept { return impl_->options; }

Status AppWorker::start() {
  auto& h = *impl_;
  {
    std::lock_guard lock(h.mu);
    if (h.state != WorkerState::kStopped || h.stopping) {
      return fail(ErrorCode::kFailedPrecondition, "工作进程已启动");
    }
    h.state = WorkerState::kStarting;
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(h.options.call_threads, 1); ++i) {
    h.call_threads.emplace_back([impl = impl_] { impl->call_loop(); });
  }
  auto st = h.launch();
  std::lock_guard lock(h.mu);
  if (!st) {
    h.state = WorkerState::kFailed;
    h.last_fault = st.error().message();
    return st;
  }
  h.state = WorkerState::kRunning;
  h.supervisor = std::thread([impl = impl_] { impl->supervise(); });
  return {};
}

bool AppWorker::post_event(std::shared_ptr<const std::string> bytes, std::uint64_t key) {
  auto& h = *impl_;
  std::shared_ptr<Instance> in;
  {
    std::lock_guard lock(h.mu);
    if (h.state == WorkerState::kRunning) in = h.current;
  }
  if (in) {
    std::unique_lock lock(in->mu);
    if (!in->closed && in->events < h.options.queue_capacity &&
        in->queued_bytes + bytes->size() <= h.options.max_queued_bytes) {
      // One conversation, one lane: its events reach the app in order.
      const std::size_t lane_no = in->lanes.size() == 1 ? 0 : mix(key) % in->lanes.size();
      auto& lane = in->lanes[lane_no];
      const std::uint64_t seq =
          (std::uint64_t{lane_no} << wk::kLaneShift) | (in->next_event++ & wk::kSeqMask);
      if (lane.events.empty()) lane.front_started = Clock::now();
      lane.events.emplace_back(seq, bytes->size());
      ++in->events;
      in->queued_bytes += bytes->size();
      in->push_frame(wk::MsgType::kEvent, seq, *bytes);
      lock.unlock();
      in->flush();
      return true;
    }
  }
  h.dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool AppWorker::full() const {
  auto& h = *impl_;
  std::shared_ptr<Instance> in;
  {
    std::lock_guard lock(h.mu);
    if (h.state == WorkerState::kRunning) in = h.current;
  }
  if (!in) return true;
  std::lock_guard lock(in->mu);
  return in->closed || in->events >= h.options.queue_capacity;
}

Result<std::string> AppWorker::ui_action(std::string_view request,
                                         std::chrono::milliseconds timeout) {
  auto& h = *impl_;
  std::shared_ptr<Instance> in;
  {
    std::lock_guard lock(h.mu);
    if (h.state == WorkerState::kRunning) in = h.current;
  }
  if (!in) return fail(ErrorCode::kUnavailable, "应用工作进程未运行");
  auto pending = std::make_shared<UiPending>();
  {
    std::lock_guard lock(in->mu);
    if (in->closed) return fail(ErrorCode::kUnavailable, "应用工作进程未运行");
    const std::uint64_t id = in->next_ui++;
    in->ui.emplace(id, std::make_pair(pending, Clock::now()));
    in->push_frame(wk::MsgType::kUiAction, id, request);
  }
  in->flush();
  std::unique_lock plock(pending->mu);
  if (!pending->cv.wait_for(plock, timeout, [&] { return pending->done; })) {
    return fail(ErrorCode::kDeadlineExceeded, "应用界面处理超时");
  }
  return pending->result;
}

void AppWorker::stop() {
  auto& h = *impl_;
  std::shared_ptr<Instance> in;
  {
    std::lock_guard lock(h.mu);
    if (h.stopping) return;
    h.stopping = true;
    in = h.current;
    h.cv.notify_all();
    h.tasks_cv.notify_all();
    // A restart in progress would hold the supervisor for up to the init limit.
    if (h.launching) {
      std::lock_guard ilock(h.launching->mu);
      h.launching->kill_for("应用正在停止");
    }
  }
  if (h.supervisor.joinable()) h.supervisor.join();
  if (in) {
    std::unique_lock lock(in->mu);
    // Completions the app is owed come before its shutdown: the answers that come in time, and
    // for the rest the answer an app inside the framework gets when it is unloaded.
    auto no_async = [&] {
      return in->ended || std::none_of(in->open_calls.begin(), in->open_calls.end(),
                                       [](const auto& c) { return c.second.async; });
    };
    in->draining = true;
    in->cv.wait_for(lock, h.options.stop_wait, no_async);
    if (!no_async()) {
      const std::string gone = h.hooks.unloading ? h.hooks.unloading() : std::string();
      std::vector<std::uint64_t> owed;
      for (const auto& [id, c] : in->open_calls) {
        if (c.async) owed.push_back(id);
      }
      for (auto id : owed) in->answer(id, gone);
    }
    in->shutdown_sent = true;
    in->push_frame(wk::MsgType::kShutdown, 0, {});
    lock.unlock();
    in->flush();
    lock.lock();
    in->cv.wait_for(lock, h.options.stop_wait, [&] { return in->ended; });
    lock.unlock();
    h.retire(in);
  }
  {
    std::lock_guard lock(h.mu);
    h.current.reset();
    if (h.state != WorkerState::kFailed) h.state = WorkerState::kStopped;
    h.cv.notify_all();
    h.tasks_cv.notify_all();
  }
  for (auto& t : h.call_threads) {
    if (t.joinable()) t.join();
  }
}

WorkerStatus AppWorker::status() const {
  auto& h = *impl_;
  WorkerStatus s;
  std::shared_ptr<Instance> in;
  {
    std::lock_guard lock(h.mu);
    s.state = h.state;
    s.restarts = h.restarts;
    s.last_fault = h.last_fault;
    s.sandbox = h.sandbox;
    s.files = h.files;
    in = h.current;
  }
  s.dropped = h.dropped.load(std::memory_order_relaxed);
  if (in) {
    {
      std::lock_guard lock(in->mu);
      if (!in->ended) s.pid = in->pid;
    }
    // Read from /proc outside the lock every event and frame takes. The worker is reaped
    // outside that lock anyway, so holding it never made the figure surer.
    if (s.pid > 0) s.resident_bytes = platform::resident_bytes(s.pid);
  }
  return s;
}

}  // namespace talvik::host
