// The call machinery of the app interface: the host-call runtime, blocking calls run on the
// app's own thread, the `talvik-ffi-io` threads of non-blocking calls with their connections,
// their bound of requests to QQ and the apps' turns past it, the in-flight bound per app, the
// time limits, and the delivery of completions. The handlers of each request kind are in
// ffi.cpp and ffi_qq.cpp.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <pthread.h>

#include "core/log.h"
#include "host/crash_guard.h"
#include "host/internal/ffi_handlers.h"
#include "host/internal/host_impl.h"
#include "net/http_client.h"
#include "platform/system.h"

namespace talvik::host {
namespace asio = boost::asio;
namespace v2 = proto::v2;

namespace {

constexpr std::string_view kTarget = "talvik_host::ffi";
// The first block of a request's arena: a send's request fits it.
constexpr std::size_t kRequestArenaBlock = 2048;

using ffi::run_request;
using ffi::start_bus_call;
using ffi::top_error;
using ffi::validate_blocking;

}  // namespace

// ---- The host-call runtime ------------------------------------------------------------------

class FfiRuntime {
 public:
  FfiRuntime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "talvik-ffi");
        io_.run();
      });
    }
  }
  asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

FfiRuntime& ffi_runtime() {
  // Built on first use and kept until the process ends; apps may call in until the very end,
  // so it is never torn down.
  static FfiRuntime* runtime = [] {
    try {
      return new FfiRuntime();
    } catch (const std::exception& e) {
      log::error(kTarget, "FFI 专用 runtime 构建失败", {{"error", e.what()}});
      std::abort();
    }
  }();
  return *runtime;
}

namespace {

// ---- Waiting for a request ---------------------------------------------------------------------

struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;  // one waiter: the app's thread
  std::optional<v2::FfiResponse> value;

  void fill(v2::FfiResponse r) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value = std::move(r);
    }
    cv.notify_one();
  }
  bool filled() {
    std::lock_guard lock(mu);
    return value.has_value();
  }
};

// A decoded request and the arena its parts live in: one block for the whole request instead of
// one per string and message. A thread keeps one for its calls and takes a new one only while
// a call it gave up on (over its time limit) still holds the last.
class RequestArena {
 public:
  RequestArena() : arena_(options(block_)) {}
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  // An empty request; the one before, and everything of it, is gone.
  v2::FfiRequest& fresh() {
    req_ = nullptr;
    arena_.Reset();
    req_ = google::protobuf::Arena::CreateMessage<v2::FfiRequest>(&arena_);
    return *req_;
  }
  v2::FfiRequest& request() { return *req_; }

 private:
  static google::protobuf::ArenaOptions options(char* block) {
    google::protobuf::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = kRequestArenaBlock;
    return o;
  }
  alignas(std::max_align_t) char block_[kRequestArenaBlock];
  google::protobuf::Arena arena_;
  v2::FfiRequest* req_ = nullptr;
};

// This thread's arena when no call holds it any more, else a new one.
std::shared_ptr<RequestArena> request_arena() {
  std::shared_ptr<RequestArena>& kept = platform::per_thread<std::shared_ptr<RequestArena>>();
  if (!kept || kept.use_count() != 1) kept = std::make_shared<RequestArena>();
  return kept;
}

// `req` lives in `arena`, which the task holds until it is done. `lender`: what `qq` borrows
// from, kept alive until the request is done.
asio::awaitable<void> run_into_slot(
    std::shared_ptr<AppContext> ctx, std::shared_ptr<RequestArena> arena, std::shared_ptr<QqOps> qq,
    std::shared_ptr<ReplySlot> slot,
    [[maybe_unused]] std::shared_ptr<const QqOps> lender = nullptr) {
  v2::FfiResponse response;
  try {
    response = co_await run_request(std::move(ctx), arena->request(), std::move(qq));
  } catch (const std::exception& e) {
    response.Clear();
    ffi::set_error(*response.mutable_error(), ffi::host_error(TALVIK_ERR_RETRYABLE, e.what()));
  }
  slot->fill(std::move(response));
}

// The completion of a request task: an exception that escaped it still answers the app.
auto fill_on_escape(std::shared_ptr<ReplySlot> slot) {
  return [slot = std::move(slot)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(kTarget, "宿主调用任务异常", {{"error", ex.what()}});
      slot->fill(top_error(ffi::host_error(TALVIK_ERR_RETRYABLE, ex.what())));
    } catch (...) {
      slot->fill(top_error(ffi::host_error(TALVIK_ERR_RETRYABLE, "宿主调用任务异常")));
    }
  };
}

v2::FfiResponse call_timed_out() {
  return top_error(ffi::host_error(TALVIK_ERR_RETRYABLE, "宿主调用超时（60s）"));
}

// ---- QQ requests on the app's own thread -------------------------------------------------------

// The QQ operations of one single-threaded io_context: for each QqOps, the same operations
// sending through a client of that context (its own keep-alive connections), made on first
// use and kept for the context's later requests. Used only on the context's thread.
class LocalClients {
 public:
  LocalClients() = default;
  LocalClients(const LocalClients&) = delete;
  LocalClients& operator=(const LocalClients&) = delete;

  // `qq` sending through this context's own client for it (it borrows from `qq`, which the
  // caller keeps alive while it is used); `qq` itself when it has no such form. `idle`: how many
  // idle connections per origin that client keeps (0: its default).
  std::shared_ptr<QqOps> ops_for(const std::shared_ptr<QqOps>& qq,
                                 const asio::any_io_executor& executor, std::size_t idle = 0) {
    // A host that is gone takes its client's connections with it.
    std::erase_if(clients_, [](const Client& c) { return c.origin.expired(); });
    const Client* found = nullptr;
    for (const Client& c : clients_) {
      if (!c.origin.owner_before(qq) && !qq.owner_before(c.origin)) found = &c;
    }
    if (found == nullptr) {
      Client c{qq, qq->local_http(executor), nullptr};
      if (c.http) {
        if (idle != 0) c.http->keep_idle_per_host(idle);
        c.local = qq->through(c.http);
      }
      clients_.push_back(std::move(c));
      found = &clients_.back();
    }
    return found->local ? found->local : qq;
  }
  void clear() { clients_.clear(); }

 private:
  struct Client {
    std::weak_ptr<QqOps> origin;
    std::shared_ptr<net::HttpClient> http;  // null: `origin` has no thread-local form
    std::shared_ptr<QqOps> local;           // `origin` through `http`; null as `http` is
  };
  std::vector<Client> clients_;
};

// The io_context of one thread that calls into the host: a request that only talks to QQ runs
// on it while the thread waits for the answer anyway, with keep-alive connections of its own,
// so neither the request nor its reply wakes another thread (the hand-offs to the I/O thread
// and back cost more CPU than the request). Only the owning thread runs it; a token refresh
// may still run on the QQ client's own executor, and its completion is posted back here.
//
// Its lifetime rule: a ThreadIo is freed only once no other thread holds work on it. A token
// fetch goes through the QQ client's own connections on that client's executor; its answer is
// posted back here, and the other thread keeps a share of this context's work until its
// coroutine has ended there, a moment after this thread already went on with the answer. So
// the end of a ThreadIo runs the context until it has no work left before freeing it. And it
// ends on purpose, not at thread exit, on the host's threads (`ffi::end_thread_io`): before
// the thread tells anyone it is done, so nothing of it outlives the host it served.
class ThreadIo {
 public:
  ThreadIo() : io_(1), work_(asio::make_work_guard(io_)) {}
  ThreadIo(const ThreadIo&) = delete;
  ThreadIo& operator=(const ThreadIo&) = delete;
  ~ThreadIo() {
    // The connections go before the io_context they belong to.
    clients_.clear();
    work_.reset();
    // What is left: completions posted back by other threads, the aborted waits of the
    // connections just closed, a late request's last steps. Each has time limits of its own.
    for (;;) {
      try {
        io_.restart();
        io_.run();
        return;
      } catch (const std::exception& e) {
        log::error(kTarget, "宿主调用任务异常", {{"error", e.what()}});
      }
    }
  }

  std::shared_ptr<QqOps> ops_for(const std::shared_ptr<QqOps>& qq) {
    return clients_.ops_for(qq, io_.get_executor());
  }

  void start(asio::awaitable<void> task, std::shared_ptr<ReplySlot> slot) {
    asio::co_spawn(io_, std::move(task), fill_on_escape(std::move(slot)));
  }

  // Runs this context until `slot` is filled (true) or `limit` has passed (false).
  bool run_until_filled(ReplySlot& slot, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!slot.filled()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      try {
        io_.run_one_until(deadline);
      } catch (const std::exception& e) {
        log::error(kTarget, "宿主调用任务异常", {{"error", e.what()}});
      }
    }
    return true;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  LocalClients clients_;
};

// This thread's ThreadIo, if it has made one. Held through the platform, not as a thread_local
// object: with mingw-w64 such an object's destructor may run on storage already freed.
std::unique_ptr<ThreadIo>& this_thread_io() {
  return platform::per_thread<std::unique_ptr<ThreadIo>>();
}

// The app's answer is the timeout, and a late answer is dropped; the request itself still
// runs to its end, as it would on a shared runtime (a send QQ accepts late is still logged).
// A thread of its own finishes it, and the app's thread starts afresh with its next call.
void retire(std::unique_ptr<ThreadIo> io, std::shared_ptr<ReplySlot> slot) {
  try {
    std::thread finisher([io = std::move(io), slot = std::move(slot)]() mutable {
      pthread_setname_np(pthread_self(), "talvik-ffi-late");
      // Every QQ request has time limits of its own, far inside this bound.
      io->run_until_filled(*slot, std::chrono::minutes(5));
      io.reset();
    });
    finisher.detach();
  } catch (const std::system_error& e) {
    // No thread to finish it: the context, let go with the thread that could not start, has
    // finished the request here (the end of a ThreadIo runs what is left on it).
    log::warn(kTarget, "超时的宿主调用无法在后台完成，已在本线程完成", {{"error", e.what()}});
  }
}

v2::FfiResponse run_on_this_thread(std::shared_ptr<AppContext> ctx,
                                   std::shared_ptr<RequestArena> arena,
                                   const std::shared_ptr<QqOps>& qq,
                                   std::chrono::milliseconds limit) {
  std::unique_ptr<ThreadIo>& t_thread_io = this_thread_io();
  if (!t_thread_io) t_thread_io = std::make_unique<ThreadIo>();
  ThreadIo& io = *t_thread_io;
  auto slot = std::make_shared<ReplySlot>();
  io.start(run_into_slot(std::move(ctx), std::move(arena), io.ops_for(qq), slot, qq), slot);
  if (!io.run_until_filled(*slot, limit)) {
    retire(std::move(t_thread_io), std::move(slot));
    return call_timed_out();
  }
  std::lock_guard lock(slot->mu);
  return std::move(*slot->value);
}

bool reaches_qq_only(const v2::FfiRequest& req) {
  switch (req.kind_case()) {
    case v2::FfiRequest::kSendMessage:
    case v2::FfiRequest::kStreamSend:
    case v2::FfiRequest::kUploadMedia:
    case v2::FfiRequest::kRecallMessage:
    case v2::FfiRequest::kGuildCall:
    case v2::FfiRequest::kGroupCall: return true;
    default: return false;
  }
}

// ---- Non-blocking calls ----------------------------------------------------------------------

// Threads of the runtime of non-blocking calls, and how many requests to QQ each runs at once:
// each thread keeps its own keep-alive connections, so QQ sees at most kAsyncThreads times
// kRunningPerThread connections per origin from this process. One thread, like the I/O pool:
// with two, each slept and was woken about as often as the one thread is, so a message cost
// more wake-ups, and on a machine with cores to spare each of them crosses cores, which costs
// more CPU than the thread's share of the work saves.
constexpr std::size_t kAsyncThreads = 1;
constexpr std::size_t kRunningPerThread = 1280;
// The bound in force (kRunningPerThread, unless a test set another).
std::atomic<std::size_t> g_running_per_thread{kRunningPerThread};

std::size_t running_per_thread() { return g_running_per_thread.load(std::memory_order_relaxed); }

// A decoded request in an arena of its own that grows from a small first block: a call that
// waits holds only what its request needs.
struct AsyncRequest {
  google::protobuf::Arena arena;
  v2::FfiRequest* req = google::protobuf::Arena::CreateMessage<v2::FfiRequest>(&arena);
};

class AsyncThread;

// One non-blocking call. Every member is used on its runtime thread only, once the call has
// been handed to it.
struct AsyncCall {
  std::shared_ptr<AppContext> ctx;
  AsyncRequest request;
  AppContext::CallDone done;
  InFlightSlot slot;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<asio::steady_timer> timer;
  bool answered = false;

  // The first answer wins: the response, or the timeout; a later one is dropped.
  void answer(v2::FfiResponse response) {
    if (answered) return;
    answered = true;
    // The timer goes here, on its own thread: the last share of the call may be dropped on
    // another (the thread of a capability call, say), where it must not be touched.
    timer.reset();
    ctx->series().call_seconds.observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    AppContext::CallDone d = std::move(done);
    d(std::move(response), std::move(slot));
  }
};

// One thread of the runtime: an io_context of its own, its own QQ clients, and the requests to
// QQ it runs at once, bounded. Calls past the bound wait, each app's in a queue of its own,
// and the apps take turns: one app's flood does not hold another's calls behind it.
class AsyncThread {
 public:
  AsyncThread() : io_(1), work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "talvik-ffi-io");
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::error(kTarget, "宿主调用任务异常", {{"error", e.what()}});
        }
      }
    });
  }

  // From any thread.
  void submit(std::shared_ptr<AsyncCall> call) {
    asio::post(io_, [this, call = std::move(call)]() mutable { accept(std::move(call)); });
  }

 private:
  // Gives the answer to `call` on this thread; the answer may come from any thread.
  auto answer_here(std::shared_ptr<AsyncCall> call) {
    return [this, call = std::move(call)](v2::FfiResponse r) mutable {
      asio::post(io_, [call = std::move(call), r = std::move(r)]() mutable {
        call->answer(std::move(r));
      });
    };
  }

  void accept(std::shared_ptr<AsyncCall> call) {
    const auto& links = call->ctx->shared()->links;
    call->timer.emplace(io_);
    call->timer->expires_after(links.call_timeout);
    call->timer->async_wait([call](boost::system::error_code ec) {
      if (!ec) call->answer(call_timed_out());
    });
    v2::FfiRequest& req = *call->request.req;
    if (reaches_qq_only(req) && links.qq) {
      if (running_ < running_per_thread()) {
        launch(std::move(call));
      } else {
        const AppContext* app = call->ctx.get();
        auto& queue = waiting_[app];
        if (queue.empty()) turns_.push_back(app);
        queue.push_back(std::move(call));
      }
      return;
    }
    if (req.kind_case() == v2::FfiRequest::kCapCall ||
        req.kind_case() == v2::FfiRequest::kToolCall) {
      if (auto refused = validate_blocking(*call->ctx, req)) {
        call->answer(std::move(*refused));
        return;
      }
      start_bus_call(call->ctx->host(), call->ctx->name(), req, answer_here(call));
      return;
    }
    // Storage, AI and the rest run on the host-call runtime, as the blocking call's do.
    auto deliver = answer_here(call);
    asio::co_spawn(ffi_runtime().executor(), run_request(call->ctx, req, links.qq),
                   [deliver = std::move(deliver)](std::exception_ptr e, v2::FfiResponse r) mutable {
                     if (e) r = escaped(e);
                     deliver(std::move(r));
                   });
  }

  static v2::FfiResponse escaped(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(kTarget, "宿主调用任务异常", {{"error", ex.what()}});
      return top_error(ffi::host_error(TALVIK_ERR_RETRYABLE, ex.what()));
    } catch (...) {
      return top_error(ffi::host_error(TALVIK_ERR_RETRYABLE, "宿主调用任务异常"));
    }
  }

  static asio::awaitable<void> run_qq(std::shared_ptr<AsyncCall> call, std::shared_ptr<QqOps> qq) {
    v2::FfiResponse response;
    try {
      response = co_await run_request(call->ctx, *call->request.req, std::move(qq));
    } catch (const std::exception& e) {
      response.Clear();
      ffi::set_error(*response.mutable_error(), ffi::host_error(TALVIK_ERR_RETRYABLE, e.what()));
    }
    call->answer(std::move(response));
  }

  void launch(std::shared_ptr<AsyncCall> call) {
    ++running_;
    // Borrowed from the host's QQ operations, which the call's context keeps alive.
    auto qq =
        clients_.ops_for(call->ctx->shared()->links.qq, io_.get_executor(), kRunningPerThread);
    auto task = run_qq(call, std::move(qq));
    asio::co_spawn(io_, std::move(task), [this, call](std::exception_ptr e) {
      if (e) call->answer(escaped(e));
      --running_;
      pump();
    });
  }

  void pump() {
    while (running_ < running_per_thread() && !turns_.empty()) {
      const AppContext* app = turns_.front();
      turns_.pop_front();
      auto it = waiting_.find(app);
      std::shared_ptr<AsyncCall> call = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) {
        waiting_.erase(it);
      } else {
        turns_.push_back(app);
      }
      // A call the app was already answered for (its time ran out while it waited) is not
      // sent any more.
      if (!call->answered) launch(std::move(call));
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  LocalClients clients_;
  std::size_t running_ = 0;
  std::unordered_map<const AppContext*, std::deque<std::shared_ptr<AsyncCall>>> waiting_;
  std::deque<const AppContext*> turns_;
  std::thread thread_;
};

class AsyncRuntime {
 public:
  AsyncRuntime() {
    for (auto& t : threads_) t = std::make_unique<AsyncThread>();
  }
  void submit(std::shared_ptr<AsyncCall> call) {
    threads_[next_.fetch_add(1, std::memory_order_relaxed) % kAsyncThreads]->submit(
        std::move(call));
  }

 private:
  std::array<std::unique_ptr<AsyncThread>, kAsyncThreads> threads_;
  std::atomic<std::size_t> next_{0};
};

AsyncRuntime& async_runtime() {
  // Like the host-call runtime: built on first use and kept until the process ends.
  static AsyncRuntime* runtime = new AsyncRuntime();
  return *runtime;
}
}  // namespace

namespace ffi {

void end_thread_io() { this_thread_io().reset(); }

v2::FfiResponse unload_answer() {
  return top_error(host_error(TALVIK_ERR_RETRYABLE, "应用正在卸载，调用结果不再送达"));
}

std::size_t set_qq_requests_at_once_for_testing(std::size_t n) {
  return g_running_per_thread.exchange(n == 0 ? kRunningPerThread : n);
}

}  // namespace ffi

// ---- AppContext's calls -----------------------------------------------------------------------

v2::FfiResponse AppContext::handle_call(std::string_view request) {
  metrics::ScopedTimer timed(series_.call_seconds);
  std::shared_ptr<RequestArena> arena = request_arena();
  v2::FfiRequest& req = arena->fresh();
  if (auto decoded = proto::decode(request, req); !decoded) {
    return top_error(
        ffi::host_error(TALVIK_ERR_INVALID_REQUEST,
                        fmt::format("FfiRequest 解码失败: {}", decoded.error().message())));
  }
  if (req.kind_case() == v2::FfiRequest::KIND_NOT_SET) {
    return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "空 FfiRequest"));
  }

  auto self = shared_from_this();
  if (reaches_qq_only(req) && shared_->links.qq) {
    // The app's thread waits for the answer anyway; it runs the request itself.
    return run_on_this_thread(self, std::move(arena), shared_->links.qq,
                              shared_->links.call_timeout);
  }
  auto slot = std::make_shared<ReplySlot>();
  const bool blocking =
      req.kind_case() == v2::FfiRequest::kCapCall || req.kind_case() == v2::FfiRequest::kToolCall;
  if (blocking) {
    if (auto refused = validate_blocking(*this, req)) return std::move(*refused);
    start_bus_call(host(), name_, req, [slot](v2::FfiResponse r) { slot->fill(std::move(r)); });
  } else {
    // The rest (storage, AI, QQ requests without a QQ client, which are refused) run on the
    // host-call runtime, away from the threads that serve sockets.
    asio::co_spawn(ffi_runtime().executor(),
                   run_into_slot(self, std::move(arena), shared_->links.qq, slot),
                   fill_on_escape(slot));
  }

  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, shared_->links.call_timeout,
                         [&] { return slot->value.has_value(); })) {
    // The late answer still lands in the slot, which nobody reads any more.
    slot->value = call_timed_out();
  }
  return std::move(*slot->value);
}

Status AppContext::start_call(std::string_view request, CallDone done) {
  if (calls_closed_.load(std::memory_order_acquire)) {
    return make_error(ErrorCode::kUnavailable, fmt::format("应用 {} 已关闭，不再接受调用", name_));
  }
  if (in_flight_->fetch_add(1, std::memory_order_acq_rel) >= in_flight_limit_) {
    in_flight_->fetch_sub(1, std::memory_order_acq_rel);
    return make_error(ErrorCode::kResourceExhausted,
                      fmt::format("应用 {} 在途调用已达上限（{}），请待已有调用完成后重试", name_,
                                  in_flight_limit_));
  }
  auto call = std::make_shared<AsyncCall>();
  call->slot = InFlightSlot(in_flight_);
  call->ctx = shared_from_this();
  call->done = std::move(done);
  v2::FfiRequest& req = *call->request.req;
  if (auto decoded = proto::decode(request, req); !decoded) {
    call->answer(top_error(
        ffi::host_error(TALVIK_ERR_INVALID_REQUEST,
                        fmt::format("FfiRequest 解码失败: {}", decoded.error().message()))));
    return {};
  }
  if (req.kind_case() == v2::FfiRequest::KIND_NOT_SET) {
    call->answer(top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "空 FfiRequest")));
    return {};
  }
  async_runtime().submit(std::move(call));
  return {};
}

void AppContext::warn_refused(const std::string& message) {
  // At most one line a second for an app that keeps pushing past its limit.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = refused_logged_.load(std::memory_order_relaxed);
  const auto second =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1))
          .count();
  if (now - last < second) return;
  if (!refused_logged_.compare_exchange_strong(last, now)) return;
  log::warn(kTarget, message, {{"app", name_}});
}

// ---- Completions -------------------------------------------------------------------------------

std::uint64_t Completions::add(talvik_completion_fn fn, void* user) {
  const EventLane& here = current_event_lane();
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  const std::uint64_t id = next_++;
  Pending& p = pending_[id];
  p.fn = fn;
  p.user = user;
  p.lane = (queue_ && here.queue == queue_.get()) ? here.lane : 0;
  return id;
}

void Completions::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

void Completions::answer(std::uint64_t id, std::string response, InFlightSlot slot) {
  std::shared_ptr<EventQueue> queue;
  std::size_t lane = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    it->second.response = std::move(response);
    it->second.slot = std::move(slot);
    if (!queue_) {
      unqueued_.push_back(id);
      return;
    }
    queue = queue_;
    lane = it->second.lane;
  }
  // A closed queue (the app crashed) leaves the answer here for unloading to hand over.
  (void)queue->push_completion(lane, id);
}

void Completions::attach(std::shared_ptr<EventQueue> queue) {
  std::vector<std::uint64_t> early;
  {
    std::lock_guard lock(mu_);
    queue_ = queue;
    early.swap(unqueued_);
  }
  for (std::uint64_t id : early) (void)queue->push_completion(0, id);
}

std::optional<CrashInfo> Completions::run(std::uint64_t id) {
  decltype(pending_)::node_type node;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || !it->second.response) return std::nullopt;
    node = pending_.extract(it);
  }
  const Pending& p = node.mapped();
  const std::string& bytes = *p.response;
  auto fn = p.fn;
  void* user = p.user;
  return guarded_info(
      [&] { fn(user, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); });
}

std::optional<CrashInfo> Completions::drain() {
  std::vector<std::pair<std::uint64_t, Pending>> owed;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    owed.reserve(pending_.size());
    for (auto& [id, p] : pending_) owed.emplace_back(id, std::move(p));
    pending_.clear();
    unqueued_.clear();
    queue_.reset();
  }
  // In the order the app made the calls.
  std::sort(owed.begin(), owed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string unloading;
  for (auto& [id, p] : owed) {
    if (!p.response) {
      if (unloading.empty()) unloading = ffi::unload_answer().SerializeAsString();
      p.response = unloading;
    }
    const std::string& bytes = *p.response;
    auto fn = p.fn;
    void* user = p.user;
    if (auto crash = guarded_info(
            [&] { fn(user, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); })) {
      return crash;
    }
  }
  return std::nullopt;
}

bool Completions::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Completions::owed() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace talvik::host
