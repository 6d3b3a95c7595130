// talvik-app-worker: runs one app library in a process of its own. The framework starts it
// with the channel as descriptor 3 and nothing else (see host/worker/channel.h; on Windows two
// pipe handles, and worker_win32.inc in place of the signal handlers); the worker
// shuts itself in (platform/sandbox.h) before the library's first instruction runs, then gives
// the app the same host table it would get inside the framework, every call of which travels
// over the channel. A fault anywhere in the process is reported on the channel and ends it.
//
// Threads: the event threads (one per lane: the manifest's `concurrency`) run event handlers
// and completions of asynchronous calls in the order they arrived, the first of them also init
// and, once all are idle, shutdown; two UI threads serve UI actions and capability calls.
// Frames are written under one spin lock (a fault handler may need it, and a mutex is not safe
// there).
//
// Who reads the channel. With several lanes the main thread reads it and hands each frame to
// the thread it is for. With one lane (the usual case) the event thread reads the channel
// itself whenever it has nothing to run, so a lone event or completion wakes one thread of
// this process, not a reader that then wakes the event thread; and what the app sends while it
// handles the event (its calls, its log lines) goes out with the event's end as one write, one
// wake-up of the framework's reader. While the app's code runs nobody reads, for at most
// kHandOverMicros: code that runs longer (or blocks) is noticed by a timer the main thread waits
// on, and the main thread then sends what was held back and reads the channel until the event
// thread is idle again, when it hands the channel back with the next item it queues for it.
// A synchronous call on the event thread reads the channel itself while it waits.
#ifdef _WIN32
// Here, not in worker_win32.inc, which is included inside a namespace.
#include <windows.h>

#include <psapi.h>

#include <csignal>

#include "platform/library.h"
#else
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/worker/channel.h"
#include "platform/files.h"
#include "platform/sandbox.h"
#include "talvik/app.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*,
                                                                  std::size_t),
                                                         void (*)(const volatile void*));
#endif

namespace w = talvik::host::worker;
namespace platform = talvik::platform;

namespace {

constexpr int kFd = platform::kWorkerChannelFd;
constexpr std::size_t kUiBuffer = 1 << 20;

std::atomic_flag g_write_lock = ATOMIC_FLAG_INIT;
// Frames the one event thread holds back while it runs app code (under the write lock), and
// whether it may: only while it is the channel's reader, nobody else having taken over.
std::string g_held;
std::atomic<bool> g_holding{false};
constexpr std::size_t kHeldMax = 256 * 1024;
constexpr std::uint32_t kHandOverMicros = 1000;  // kHandOver
std::uintptr_t g_lib_begin = 0, g_lib_end = 0, g_lib_base = 0;
std::uint64_t g_memory_limit = 0;
std::uint64_t g_async_limit = 4096;  // the app's bound on calls in flight, as the framework set it
std::atomic<bool> g_loading{false};  // dlopen is running the library's constructors

void lock_writes() {
  while (g_write_lock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}
void unlock_writes() { g_write_lock.clear(std::memory_order_release); }

// The framework is gone or refused what we sent: nothing left to serve.
[[noreturn]] void lost() { _exit(0); }

thread_local bool t_holds = false;      // this thread is the event thread running app code
thread_local bool t_only_lane = false;  // this thread is the one event thread, serving

// Writes the frames held back and `frames`. Under the write lock.
bool write_held(std::string_view frames) {
  if (!g_held.empty()) {
    if (frames.size() <= 64 * 1024) {
      g_held.append(frames);
      frames = {};
    }
    auto st = w::write_all(kFd, g_held);
    g_held.clear();
    if (!st) return false;
  }
  return frames.empty() || w::write_all(kFd, frames).has_value();
}

// `urgent`: the frame must go now (a synchronous call waits for its answer).
void send_frame(w::MsgType type, std::uint64_t id, std::string_view payload, bool urgent = false) {
  std::string out;
  w::append_frame(out, type, id, payload);
  lock_writes();
  bool ok = true;
  if (t_holds && !urgent && g_holding.load(std::memory_order_relaxed) &&
      g_held.size() + out.size() <= kHeldMax) {
    g_held.append(out);
  } else {
    ok = write_held(out);
  }
  unlock_writes();
  if (!ok) lost();
}

// Sends what the event thread held back.
void flush_held() {
  lock_writes();
  const bool ok = write_held({});
  unlock_writes();
  if (!ok) lost();
}

// ---- Faults

#ifdef _WIN32
#include "host/worker/worker_win32.inc"
#else
bool near_memory_limit() {
#if defined(__SANITIZE_ADDRESS__)
  return g_memory_limit > 0 &&
         __sanitizer_get_current_allocated_bytes() + (8u << 20) >= g_memory_limit;
#else
  return g_memory_limit > 0 && platform::memory_exhausted(8u << 20);
#endif
}

void put_le(char* p, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void on_fatal(int sig, siginfo_t* info, void* uctx) {
  std::uintptr_t pc = 0;
#if defined(__x86_64__)
  pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.pc);
#endif
  w::FaultKind kind = w::FaultKind::kSignal;
  std::int64_t nr = -1;
  if (sig == SIGSYS && info->si_code == 1 /* SYS_SECCOMP */) {
    kind = w::FaultKind::kSyscall;
    nr = info->si_syscall;
  } else if (near_memory_limit()) {
    kind = w::FaultKind::kMemory;
  }
  const bool in_app = pc >= g_lib_begin && pc < g_lib_end;
  // The frame by hand: nothing here may allocate.
  char frame[w::kHeaderSize + 32] = {};
  put_le(frame, 32, 4);
  put_le(frame + 4, static_cast<std::uint16_t>(w::MsgType::kFault), 2);
  char* p = frame + w::kHeaderSize;
  p[0] = static_cast<char>(kind);
  p[1] = static_cast<char>((in_app ? 1 : 0) | (g_loading.load() ? 2 : 0));
  put_le(p + 2, static_cast<std::uint16_t>(info->si_code), 2);
  put_le(p + 4, static_cast<std::uint32_t>(sig), 4);
  put_le(p + 8, static_cast<std::uint64_t>(nr), 8);
  put_le(p + 16, reinterpret_cast<std::uintptr_t>(info->si_addr), 8);
  put_le(p + 24, in_app ? pc - g_lib_base : pc, 8);
  // Another thread may hold the lock mid-frame; wait for it a little, never forever.
  bool locked = false;
  for (int i = 0; i < 1000000 && !locked; ++i) {
    locked = !g_write_lock.test_and_set(std::memory_order_acquire);
  }
  if (locked) {
    // What the app sent before it died goes first (its last log lines).
    for (std::size_t off = 0; off < g_held.size();) {
      ssize_t n = ::write(kFd, g_held.data() + off, g_held.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    std::size_t off = 0;
    while (off < sizeof frame) {
      ssize_t n = ::write(kFd, frame + off, sizeof frame - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  // SA_RESETHAND put the default back: the signal raised again ends the process with it once
  // this handler returns (a seccomp trap would otherwise resume after the refused call).
  raise(sig);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory rules out an address-space limit, so its allocator is watched
// instead: past the limit the worker ends as it would at the limit, reported as such.
void on_malloc(const volatile void*, std::size_t) {
  if (g_memory_limit > 0 && __sanitizer_get_current_allocated_bytes() > g_memory_limit) {
    raise(SIGABRT);
  }
}
void on_free(const volatile void*) {}
#endif

void install_fault_handlers() {
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP}) {
    sigaction(sig, &sa, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
}

// An alternate stack for the threads the worker makes, so a stack overflow in a handler is
// reported too.
void give_alt_stack() {
  constexpr std::size_t kSize = 64 * 1024;
  void* mem = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kSize;
  sigaltstack(&ss, nullptr);
}

// The address range of the loaded app library, for naming the faulting instruction.
void find_library_range(void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0) return;
  g_lib_base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  dl_iterate_phdr(
      [](dl_phdr_info* i, std::size_t, void*) -> int {
        if (i->dlpi_addr != g_lib_base) return 0;
        for (int k = 0; k < i->dlpi_phnum; ++k) {
          const auto& ph = i->dlpi_phdr[k];
          if (ph.p_type != PT_LOAD) continue;
          std::uintptr_t b = i->dlpi_addr + ph.p_vaddr, e = b + ph.p_memsz;
          if (g_lib_begin == 0 || b < g_lib_begin) g_lib_begin = b;
          if (e > g_lib_end) g_lib_end = e;
        }
        return 1;
      },
      nullptr);
}
#endif  // _WIN32

// ---- The host table

struct PendingCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string response;
};

// Reads the channel while a synchronous call on the event thread waits for its answer, when
// that thread is the channel's reader; returns at once otherwise.
void read_until_answered(PendingCall& pending);

struct AsyncCall {
  talvik_completion_fn done;
  void* user;
  std::size_t lane;  // the event thread that completes it
};

// The event thread the calling thread is (0 for any other thread: its completions go to the
// first event thread, as inside the framework).
thread_local std::size_t t_lane = 0;

// Every buffer handed to the app, so that a wrong or repeated `free` is ignored as it is inside
// the framework, not a corruption of this process's heap.
std::mutex g_buffers_mu;
std::set<uint8_t*> g_buffers;

std::mutex g_calls_mu;
std::uint64_t g_next_call = 1;
std::map<std::uint64_t, PendingCall*> g_calls;
std::map<std::uint64_t, AsyncCall> g_async;
std::atomic<bool> g_shutting_down{false};
int g_ctx_tag;  // the address handed out as ctx

int32_t host_call(void* ctx, const uint8_t* req, size_t req_len, uint8_t** resp, size_t* resp_len) {
  if (ctx != &g_ctx_tag || resp == nullptr || resp_len == nullptr) return -1;
  if ((req == nullptr && req_len != 0) || req_len > w::kMaxCallRequest) return -1;
  PendingCall pending;
  std::uint64_t id;
  {
    std::lock_guard lock(g_calls_mu);
    id = g_next_call++;
    g_calls.emplace(id, &pending);
  }
  send_frame(w::MsgType::kCall, id, std::string_view(reinterpret_cast<const char*>(req), req_len),
             /*urgent=*/true);
  read_until_answered(pending);
  std::unique_lock lock(pending.mu);
  pending.cv.wait(lock, [&] { return pending.done; });
  auto* buf = static_cast<uint8_t*>(std::malloc(pending.response.size() + 1));
  if (buf == nullptr) std::abort();
  std::memcpy(buf, pending.response.data(), pending.response.size());
  {
    std::lock_guard buffers(g_buffers_mu);
    g_buffers.insert(buf);
  }
  *resp = buf;
  *resp_len = pending.response.size();
  return 0;
}

void host_free(void*, uint8_t* ptr, size_t len) {
  if (ptr == nullptr || len == 0) return;
  {
    std::lock_guard lock(g_buffers_mu);
    if (g_buffers.erase(ptr) == 0) return;
  }
  std::free(ptr);
}

void host_log(void* ctx, int32_t level, const uint8_t* msg, size_t len) {
  if (ctx != &g_ctx_tag) return;
  if (msg == nullptr) len = 0;
  if (len > 65536) len = 65536;
  if (level < 0 || level > 3) level = 1;
  send_frame(w::MsgType::kLog, static_cast<std::uint64_t>(level),
             std::string_view(reinterpret_cast<const char*>(msg), len));
}

int32_t host_call_async(void* ctx, const uint8_t* req, size_t req_len, talvik_completion_fn done,
                        void* user) {
  if (ctx != &g_ctx_tag || done == nullptr || (req == nullptr && req_len != 0)) return -1;
  // As for the blocking call: the framework refuses a larger frame by ending the worker.
  if (req_len > w::kMaxCallRequest) return -1;
  if (g_shutting_down.load()) return -1;
  std::uint64_t id;
  {
    std::lock_guard lock(g_calls_mu);
    if (g_async.size() >= g_async_limit) return TALVIK_ERR_TOO_MANY_IN_FLIGHT;
    id = g_next_call++;
    g_async.emplace(id, AsyncCall{done, user, t_lane});
  }
  send_frame(w::MsgType::kCallAsync, id,
             std::string_view(reinterpret_cast<const char*>(req), req_len));
  return 0;
}

// ---- Work queues

struct Item {
  w::MsgType type;
  std::uint64_t id;
  std::string payload;
};

struct Queue {
  void push(Item item) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(item));
    }
    cv.notify_one();
  }
  Item pop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !items.empty(); });
    Item item = std::move(items.front());
    items.pop_front();
    return item;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
};

// Who reads the channel when there is one lane (see the top of this file); under lane 0's
// queue mutex. The reader alone touches `g_frames_in`.
enum class Reader { kMain, kLane };
enum class LaneState { kRunning, kReading, kWaiting };
bool g_one_lane = false;  // set once, before the event thread starts
Reader g_reader = Reader::kMain;
LaneState g_lane_state = LaneState::kRunning;  // init runs first
platform::OneShotTimer* g_hand_over = nullptr;
w::FrameReader g_frames_in(w::Side::kFramework);
bool g_started = false;

struct App {
  void* handle = nullptr;
  uint32_t (*abi_version)() = nullptr;
  int32_t (*init)(const talvik_host_table*, const uint8_t*, size_t) = nullptr;
  void (*on_event)(const uint8_t*, size_t) = nullptr;
  void (*shutdown)() = nullptr;
  int32_t (*on_ui_action)(const uint8_t*, size_t, uint8_t*, size_t) = nullptr;
};

App g_app;
// One queue per event thread (the manifest's `concurrency`; the framework keeps each
// conversation on one of them).
std::vector<std::unique_ptr<Queue>> g_lanes;

// Shutdown waits until every event thread has stopped taking work.
std::mutex g_quiet_mu;
std::condition_variable g_quiet_cv;
std::size_t g_quiet = 0;
Queue g_ui;

// Loads the library under the sandbox already in force; empty when it is ready for init.
std::string load_library(const std::string& path) {
  g_loading.store(true);
  g_app.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  g_loading.store(false);
  if (g_app.handle == nullptr) {
    const char* e = dlerror();
    return std::string("动态库加载失败 ") + path + ": " + (e ? e : "?");
  }
  auto sym = [&](const char* name) { return dlsym(g_app.handle, name); };
  const char* names[4] = {"talvik_app_abi_version", "talvik_app_init", "talvik_app_on_event",
                          "talvik_app_shutdown"};
  void* f[4] = {};
  // In order, as inside the framework: the first one missing is named with the loader's words.
  for (int i = 0; i < 4; ++i) {
    dlerror();
    f[i] = sym(names[i]);
    if (f[i] == nullptr) {
      const char* e = dlerror();
      return std::string("缺少导出 ") + names[i] + ": " + (e ? e : "?");
    }
  }
  g_app.abi_version = reinterpret_cast<uint32_t (*)()>(f[0]);
  g_app.init =
      reinterpret_cast<int32_t (*)(const talvik_host_table*, const uint8_t*, size_t)>(f[1]);
  g_app.on_event = reinterpret_cast<void (*)(const uint8_t*, size_t)>(f[2]);
  g_app.shutdown = reinterpret_cast<void (*)()>(f[3]);
  g_app.on_ui_action = reinterpret_cast<int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t)>(
      sym("talvik_app_on_ui_action"));
  find_library_range(f[1]);
  return {};
}

void deliver_completion(std::uint64_t id, const std::string& response) {
  AsyncCall call{};
  {
    std::lock_guard lock(g_calls_mu);
    auto it = g_async.find(id);
    if (it == g_async.end()) return;
    call = it->second;
    g_async.erase(it);
  }
  call.done(call.user, reinterpret_cast<const uint8_t*>(response.data()), response.size());
}

// Runs one item of a lane; false for none it knows.
void run_item(std::size_t lane, Item& item) {
  switch (item.type) {
    case w::MsgType::kEvent:
      g_app.on_event(reinterpret_cast<const uint8_t*>(item.payload.data()), item.payload.size());
      send_frame(w::MsgType::kEventDone, item.id, {});
      break;
    case w::MsgType::kCompletion: deliver_completion(item.id, item.payload); break;
    case w::MsgType::kShutdown: {
      // The framework has answered every call it owed before it asked (those answers are
      // ahead of this in the queues); shutdown runs once no lane runs app code any more.
      t_holds = false;
      flush_held();
      std::unique_lock lock(g_quiet_mu);
      ++g_quiet;
      g_quiet_cv.notify_all();
      if (lane != 0) {
        g_quiet_cv.wait(lock, [] { return false; });
      }
      g_quiet_cv.wait(lock, [] { return g_quiet == g_lanes.size(); });
      g_shutting_down.store(true);
      g_app.shutdown();
      send_frame(w::MsgType::kShutdownDone, 0, {});
      _exit(0);
    }
    default: break;
  }
}

void read_once(bool by_main);

// The one lane: reads the channel itself while it has nothing to run. What the app sends while
// a run of items lasts is held back and goes in one write once the queue is empty (or the main
// thread takes over, or it grows past kHeldMax), so a burst of events is answered with one
// wake-up of the framework's reader; the hand-over timer runs from the run's first item.
[[noreturn]] void serve_only_lane() {
  t_only_lane = true;
  Queue& q = *g_lanes[0];
  bool in_run = false;
  auto end_run = [&] {
    t_holds = false;
    g_holding.store(false, std::memory_order_relaxed);
    flush_held();
    g_hand_over->disarm();
    in_run = false;
  };
  for (;;) {
    Item item;
    bool reader = false;
    {
      std::unique_lock lock(q.mu);
      for (;;) {
        if (!q.items.empty()) {
          item = std::move(q.items.front());
          q.items.pop_front();
          g_lane_state = LaneState::kRunning;
          reader = g_reader == Reader::kLane;
          break;
        }
        if (in_run) {
          lock.unlock();
          end_run();
          lock.lock();
          continue;
        }
        if (g_reader == Reader::kLane) {
          g_lane_state = LaneState::kReading;
          lock.unlock();
          read_once(false);
          lock.lock();
          continue;
        }
        g_lane_state = LaneState::kWaiting;
        q.cv.wait(lock);
      }
    }
    if (reader && !in_run) {
      g_hand_over->arm(kHandOverMicros);
      g_holding.store(true, std::memory_order_relaxed);
      t_holds = true;
      in_run = true;
    }
    run_item(0, item);
  }
}

// Events and completions of one lane, in arrival order; lane 0 also runs init first and
// shutdown last.
void serve_lane(std::size_t lane) {
  t_lane = lane;
  if (g_one_lane) serve_only_lane();
  Queue& q = *g_lanes[lane];
  for (;;) {
    Item item = q.pop();
    run_item(lane, item);
  }
}

void event_thread(w::InitResult result, std::string config) {
  give_alt_stack();
  if (result.error.empty()) {
    result.abi = g_app.abi_version();
    if (result.abi == 0 || result.abi > TALVIK_APP_ABI_VERSION) {
      result.error = "ABI 版本不符: 应用=" + std::to_string(result.abi) +
                     " 框架=" + std::to_string(TALVIK_APP_ABI_VERSION);
    }
  }
  if (result.error.empty()) {
    talvik_host_table table{&g_ctx_tag, host_call, host_free, host_log, host_call_async};
    result.rc = g_app.init(&table, reinterpret_cast<const uint8_t*>(config.data()), config.size());
  }
  if (result.error.empty() && result.rc == 0) {
    for (std::size_t lane = 1; lane < g_lanes.size(); ++lane) {
      std::thread([lane] {
        give_alt_stack();
        serve_lane(lane);
      }).detach();
    }
  }
  send_frame(w::MsgType::kInitDone, 0, result.encode());
  if (!result.error.empty() || result.rc != 0) {
    // Nothing more to run; the framework ends the process.
    for (;;) pause();
  }
  serve_lane(0);
}

void ui_thread() {
  give_alt_stack();
  std::vector<uint8_t> out(kUiBuffer);
  for (;;) {
    Item item = g_ui.pop();
    std::string reply(4, '\0');
    w::UiStatus status = w::UiStatus::kNoExport;
    if (g_app.on_ui_action != nullptr) {
      std::fill(out.begin(), out.end(), 0);
      std::int32_t rc = g_app.on_ui_action(reinterpret_cast<const uint8_t*>(item.payload.data()),
                                           item.payload.size(), out.data(), out.size());
      if (rc < 0) {
        status = w::UiStatus::kNegative;
        reply += std::to_string(rc);
      } else if (static_cast<std::size_t>(rc) > out.size()) {
        status = w::UiStatus::kTooLarge;
        reply += std::to_string(rc);
      } else {
        status = w::UiStatus::kOk;
        reply.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(rc));
      }
    }
    reply[0] = static_cast<char>(status);
    send_frame(w::MsgType::kUiReply, item.id, reply);
  }
}

void start(const w::InitRequest& req) {
  platform::SandboxPolicy policy;
  policy.memory_bytes = req.memory_bytes;
  policy.open_files = req.open_files;
  for (const auto& p : req.read_only) policy.read_only.emplace_back(p);
  for (const auto& p : req.read_write) policy.read_write.emplace_back(p);
  for (const auto& p : req.hidden) policy.hidden.emplace_back(p);
  policy.seccomp = req.seccomp;
  policy.landlock = req.landlock;
  policy.namespaces = req.namespaces;
  policy.nice = static_cast<int>(req.nice);
  g_memory_limit = req.memory_bytes;
  g_async_limit = req.calls_in_flight;
  for (std::uint64_t i = 0; i < req.lanes; ++i) g_lanes.push_back(std::make_unique<Queue>());
  static platform::OneShotTimer hand_over;
  g_hand_over = &hand_over;
  g_one_lane = req.lanes == 1 && hand_over.valid();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves terabytes of shadow memory, which no address-space limit admits;
  // its allocator is watched instead (the hook above).
  policy.memory_bytes = 0;
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);  // both or neither
#endif
  platform::SandboxReport report = platform::enter_sandbox(policy);
  w::InitResult result;
  result.sandbox = report.summary();
  result.files = std::string(report.files());
  result.error = load_library(req.library);
  std::thread(event_thread, std::move(result), req.config).detach();
  std::thread(ui_thread).detach();
  std::thread(ui_thread).detach();
}

// Queues an item for a lane. The one lane is never woken here: it reads itself, or it is
// running and looks at its queue next, or it waits and the main thread wakes it once the whole
// read is routed (handing it the channel: see read_once).
void queue_item(std::uint64_t lane, Item item) {
  if (g_one_lane) {
    std::lock_guard lock(g_lanes[0]->mu);
    g_lanes[0]->items.push_back(std::move(item));
    return;
  }
  g_lanes[lane]->push(std::move(item));
}

// Routes one frame of the framework's; anything it should not send ends the worker.
void route(w::Frame& f) {
  switch (f.type) {
    case w::MsgType::kInit: {
      if (g_started) lost();
      auto req = w::InitRequest::decode(f.payload);
      if (!req) lost();
      g_started = true;
      start(*req);
      break;
    }
    case w::MsgType::kEvent: {
      if (!g_started) lost();
      const std::uint64_t lane = f.id >> w::kLaneShift;
      if (lane >= g_lanes.size()) lost();
      queue_item(lane, {f.type, f.id, std::move(f.payload)});
      break;
    }
    case w::MsgType::kCompletion: {
      if (!g_started) lost();
      std::size_t lane = 0;
      {
        std::lock_guard lock(g_calls_mu);
        auto it = g_async.find(f.id);
        if (it == g_async.end()) break;  // answered already (at unloading)
        lane = it->second.lane;
      }
      queue_item(lane, {f.type, f.id, std::move(f.payload)});
      break;
    }
    case w::MsgType::kShutdown:
      if (!g_started) lost();
      for (std::size_t lane = 0; lane < g_lanes.size(); ++lane)
        queue_item(lane, {f.type, f.id, {}});
      break;
    case w::MsgType::kUiAction:
      if (!g_started) lost();
      g_ui.push({f.type, f.id, std::move(f.payload)});
      break;
    case w::MsgType::kCallReply: {
      std::lock_guard lock(g_calls_mu);
      auto it = g_calls.find(f.id);
      if (it == g_calls.end()) lost();
      PendingCall* pending = it->second;
      g_calls.erase(it);
      {
        std::lock_guard plock(pending->mu);
        pending->response = std::move(f.payload);
        pending->done = true;
      }
      pending->cv.notify_one();
      break;
    }
    default: lost();
  }
}

// One read of the channel, every complete frame routed. Only the reader calls it.
void read_once(bool by_main) {
  static std::vector<char> buf(256 * 1024);
  std::vector<w::Frame> frames;
  auto n = w::read_some(kFd, buf.data(), buf.size());
  if (!n || *n == 0) lost();
  if (!g_frames_in.feed(std::string_view(buf.data(), *n), frames)) lost();
  for (auto& f : frames) route(f);
  if (!by_main || !g_one_lane) return;
  // The whole read is routed: the idle lane may read from here on.
  Queue& q = *g_lanes[0];
  bool hand_back = false;
  {
    std::lock_guard lock(q.mu);
    if (g_lane_state == LaneState::kWaiting && !q.items.empty()) {
      g_reader = Reader::kLane;
      hand_back = true;
    }
  }
  if (hand_back) q.cv.notify_one();
}

void read_until_answered(PendingCall& pending) {
  // Also while the app shuts down, when nothing is held back any more.
  if (!g_one_lane || !t_only_lane) return;
  Queue& q = *g_lanes[0];
  {
    std::lock_guard lock(q.mu);
    if (g_reader != Reader::kLane) return;
    g_lane_state = LaneState::kReading;
  }
  for (;;) {
    {
      std::lock_guard plock(pending.mu);
      if (pending.done) break;
    }
    read_once(false);
  }
  {
    std::lock_guard lock(q.mu);
    g_lane_state = LaneState::kRunning;
  }
  // The wait may have used up the timer.
  g_hand_over->arm(kHandOverMicros);
}

// The main thread: reads the channel while it is the reader; with one lane, waits for that
// lane's code to run past the hand-over delay before it takes over.
[[noreturn]] void serve() {
  for (;;) {
    if (g_one_lane) {
      Queue& q = *g_lanes[0];
      std::unique_lock lock(q.mu);
      bool took_over = false;
      while (g_reader != Reader::kMain) {
        lock.unlock();
        if (!g_hand_over->wait()) lost();
        lock.lock();
        if (g_reader == Reader::kLane && g_lane_state == LaneState::kRunning) {
          g_reader = Reader::kMain;
          took_over = true;
        }
      }
      lock.unlock();
      if (took_over) {
        // What the app sent so far goes now; what it sends from here on goes at once.
        g_holding.store(false, std::memory_order_relaxed);
        flush_held();
      }
    }
    read_once(true);
  }
}

}  // namespace

int main() {
  install_fault_handlers();
  give_alt_stack();
  send_frame(w::MsgType::kHello, w::kProtocolVersion, {});
  serve();
}
