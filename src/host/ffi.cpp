// The app interface: the host table, the host-call runtime, and the requests that need no QQ.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <pthread.h>

#include "core/log.h"
#include "host/crash_guard.h"
#include "host/internal/ffi_handlers.h"
#include "host/internal/host_impl.h"
#include "core/json.h"
#include "host/utf8.h"
#include "net/http_client.h"
#include "platform/system.h"
#include "store/store.h"

namespace talvik::host {
namespace asio = boost::asio;
namespace v2 = proto::v2;

namespace {

// This thread's `T` (one per `Tag`), made at its first use and destroyed as the thread ends,
// through the platform: with mingw-w64 a thread_local object's own destructor may run on
// storage already freed.
template <class T, class Tag = void>
T& per_thread() {
  thread_local T* held = nullptr;
  if (held == nullptr) {
    held = new T();
    platform::at_thread_exit([](void* p) { delete static_cast<T*>(p); }, held);
  }
  return *held;
}

constexpr std::string_view kTarget = "talvik_host::ffi";
constexpr std::size_t kLogReadLimit = 65536;
constexpr std::size_t kMaxPayload = 262144;
// No request is larger than this; a larger length is a wrong length, not a request.
constexpr std::size_t kMaxRequest = 64u * 1024 * 1024;
// A thread keeps the buffer its requests are copied into up to this size.
constexpr std::size_t kKeptRequestBytes = 64 * 1024;
// The first block of a request's arena: a send's request fits it.
constexpr std::size_t kRequestArenaBlock = 2048;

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

// ---- Response buffers -------------------------------------------------------------------------

// Every buffer handed to an app is remembered until it comes back, so that a wrong or repeated
// `free` from an app is ignored instead of corrupting the framework's heap.
class ResponseBuffers {
 public:
  // `message` encoded into a new buffer of `*size` bytes; null when memory ran out.
  std::uint8_t* allocate(const google::protobuf::MessageLite& message, std::size_t* size) {
    const std::size_t n = message.ByteSizeLong();
    auto* p = static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n));
    if (p == nullptr) return nullptr;
    message.SerializeWithCachedSizesToArray(p);
    *size = n;
    std::lock_guard lock(mu_);
    // A buffer comes back before the next is handed out, almost always: the map's node of the
    // last one returned is used again instead of a new one.
    if (!spare_.empty()) {
      auto node = std::move(spare_.back());
      spare_.pop_back();
      node.key() = p;
      node.mapped() = n;
      live_.insert(std::move(node));
    } else {
      live_.emplace(p, n);
    }
    return p;
  }
  bool release(std::uint8_t* p) {
    {
      std::lock_guard lock(mu_);
      auto it = live_.find(p);
      if (it == live_.end()) return false;
      auto node = live_.extract(it);
      if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
    }
    std::free(p);
    return true;
  }

 private:
  using Live = std::unordered_map<std::uint8_t*, std::size_t>;
  static constexpr std::size_t kSpareNodes = 8;
  std::mutex mu_;
  Live live_;
  std::vector<Live::node_type> spare_;
};

ResponseBuffers& buffers() {
  static ResponseBuffers* b = new ResponseBuffers;
  return *b;
}

// ---- The three functions of the host table -----------------------------------------------------

// What an app hands over is read, and what it is handed is written, while the thread still
// counts as running app code: a wild pointer or a length past its buffer then faults in the
// app's name (the app is marked failed) instead of in the framework's (the process dies). Only
// the work in between is host code.
// Copies an app's request into `into`, while the thread still counts as running app code: every
// page is touched first, so that a bad one faults before anything is allocated that the jump
// back to the app's guard would leave behind. False for bytes that cannot be a request.
bool copy_app_request(const std::uint8_t* req, std::size_t req_len, std::string& into) {
  if ((req == nullptr && req_len != 0) || req_len > kMaxRequest) return false;
  for (std::size_t i = 0; i < req_len; i += 4096) {
    (void)*static_cast<const volatile std::uint8_t*>(req + i);
  }
  if (req_len != 0) (void)*static_cast<const volatile std::uint8_t*>(req + req_len - 1);
  if (req_len != 0) {
    into.assign(reinterpret_cast<const char*>(req), req_len);
  } else {
    into.clear();
  }
  return true;
}

std::int32_t host_call(void* ctx, const std::uint8_t* req, std::size_t req_len, std::uint8_t** resp,
                       std::size_t* resp_len) {
  if (ctx == nullptr) return -1;
  // Nowhere to put an answer: nothing was done, which -1 says as well as it can.
  if (resp == nullptr || resp_len == nullptr) return -1;
  // Into a buffer the thread keeps, so a call of the usual size allocates none; it is decoded
  // before anything else runs on this thread.
  struct SyncRequest;
  std::string& t_request = per_thread<std::string, SyncRequest>();
  if (!copy_app_request(req, req_len, t_request)) return -1;
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  {
    HostCodeScope host_code;
    auto self = AppContext::from_handle(ctx);
    if (!self) return -1;
    v2::FfiResponse out = self->handle_call(t_request);
    if (t_request.capacity() > kKeptRequestBytes) std::string().swap(t_request);
    buf = buffers().allocate(out, &size);
    if (buf == nullptr) {
      v2::FfiResponse oom;
      ffi::set_error(*oom.mutable_error(), ffi::host_error(TALVIK_ERR_RETRYABLE, "宿主内存不足"));
      buf = buffers().allocate(oom, &size);
      if (buf == nullptr) return -1;
    }
  }
  *resp = buf;
  *resp_len = size;
  return 0;
}

void host_free(void* /*ctx*/, std::uint8_t* ptr, std::size_t len) {
  if (ptr == nullptr || len == 0) return;
  HostCodeScope host_code;
  if (!buffers().release(ptr)) {
    log::warn(kTarget, "应用释放了未知的响应缓冲区，已忽略");
  }
}

void host_log(void* ctx, std::int32_t level, const std::uint8_t* msg, std::size_t len) {
  if (ctx == nullptr) return;
  std::string text;
  if (msg != nullptr) text.assign(reinterpret_cast<const char*>(msg), std::min(len, kLogReadLimit));
  HostCodeScope host_code;
  if (auto self = AppContext::from_handle(ctx)) self->handle_log(level, std::move(text));
}

// ---- Waiting for a request ---------------------------------------------------------------------

template <class Result>
void set_result_error(Result& result, const FfiFailure& f) {
  ffi::set_error(*result.mutable_error(), f);
}

// A capability or tool call onto the apps' bus (`req` is one of the two). `done` gets the
// response it makes: the answer, the bus's failure, or its refusal once the host has shut down.
void start_bus_call(const std::shared_ptr<AppHost::Impl>& host, std::string_view caller,
                    const v2::FfiRequest& req, std::function<void(v2::FfiResponse)> done) {
  const bool cap = req.kind_case() == v2::FfiRequest::kCapCall;
  auto answered = [done = std::move(done),
                   cap](std::expected<std::string, FfiFailure> answer) mutable {
    v2::FfiResponse r;
    v2::DataResult* result = cap ? r.mutable_cap_call() : r.mutable_tool_call();
    if (!answer) {
      set_result_error(*result, answer.error());
    } else {
      result->set_ok(true);
      result->set_data(std::move(*answer));
    }
    done(std::move(r));
  };
  if (!host || host->shut_down.load()) {
    answered(std::unexpected(ffi::host_error(TALVIK_ERR_CAP_CALL, "能力总线不可用（宿主已关闭）")));
  } else if (cap) {
    host->call_capability_async(caller, req.cap_call().app(), req.cap_call().action(),
                                req.cap_call().payload(), std::move(answered));
  } else {
    host->call_tool_async(caller, req.tool_call().name(), req.tool_call().arguments(),
                          std::move(answered));
  }
}

v2::FfiResponse top_error(const FfiFailure& f) {
  v2::FfiResponse r;
  ffi::set_error(*r.mutable_error(), f);
  return r;
}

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
  std::shared_ptr<RequestArena>& kept = per_thread<std::shared_ptr<RequestArena>>();
  if (!kept || kept.use_count() != 1) kept = std::make_shared<RequestArena>();
  return kept;
}

asio::awaitable<v2::FfiResponse> run_request(std::shared_ptr<AppContext> ctx, v2::FfiRequest& req,
                                             std::shared_ptr<QqOps> qq);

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

// The io_context of one thread that calls into the host: a request that only talks to QQ runs
// on it while the thread waits for the answer anyway, with keep-alive connections of its own,
// so neither the request nor its reply wakes another thread (the hand-offs to the I/O thread
// and back cost more CPU than the request). Only the owning thread runs it; a token refresh
// may still run on the QQ client's own executor, and its completion is posted back here.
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
class ThreadIo {
 public:
  ThreadIo() : io_(1), work_(asio::make_work_guard(io_)) {}
  ThreadIo(const ThreadIo&) = delete;
  ThreadIo& operator=(const ThreadIo&) = delete;
  ~ThreadIo() {
    // The connections go before the io_context they belong to.
    clients_.clear();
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
    // No thread to finish it: the request is dropped with its context.
    log::warn(kTarget, "超时的宿主调用无法在后台完成，已放弃", {{"error", e.what()}});
  }
}

v2::FfiResponse run_on_this_thread(std::shared_ptr<AppContext> ctx,
                                   std::shared_ptr<RequestArena> arena,
                                   const std::shared_ptr<QqOps>& qq,
                                   std::chrono::milliseconds limit) {
  std::unique_ptr<ThreadIo>& t_thread_io = per_thread<std::unique_ptr<ThreadIo>>();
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

// ---- Request kinds that need no QQ -------------------------------------------------------------

v2::FfiResponse kv_get(AppContext& ctx, const v2::KvGetRequest& req) {
  v2::FfiResponse r;
  auto* result = r.mutable_kv_get();
  auto got = ctx.shared()->links.store->kv_get(ctx.name(), req.key());
  if (!got) {
    set_result_error(*result, ffi::host_error(TALVIK_ERR_RETRYABLE, got.error().message()));
  } else if (got->has_value()) {
    result->set_ok(true);
    result->set_data(std::move(**got));
  }
  return r;
}

v2::FfiResponse kv_set(AppContext& ctx, const v2::KvSetRequest& req) {
  if (req.value().size() > store::kKvMaxValueBytes) {
    return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST,
                                     fmt::format("KV 值超限: {} 字节 > 1MB", req.value().size())));
  }
  v2::FfiResponse r;
  auto* result = r.mutable_kv_set();
  auto done = ctx.shared()->links.store->kv_set(ctx.name(), req.key(), req.value(),
                                                req.ttl_seconds() > 0 ? req.ttl_seconds() : 0);
  if (!done)
    set_result_error(*result, ffi::host_error(TALVIK_ERR_RETRYABLE, done.error().message()));
  return r;
}

v2::FfiResponse kv_delete(AppContext& ctx, const v2::KvDeleteRequest& req) {
  v2::FfiResponse r;
  auto* result = r.mutable_kv_delete();
  auto done = ctx.shared()->links.store->kv_delete(ctx.name(), req.key());
  if (!done)
    set_result_error(*result, ffi::host_error(TALVIK_ERR_RETRYABLE, done.error().message()));
  return r;
}

v2::FfiResponse kv_list(AppContext& ctx, const v2::KvListRequest& req) {
  v2::FfiResponse r;
  auto* result = r.mutable_kv_list();
  auto page =
      ctx.shared()->links.store->kv_list(ctx.name(), req.prefix(), req.cursor(), req.limit());
  if (!page) {
    set_result_error(*result, ffi::host_error(TALVIK_ERR_RETRYABLE, page.error().message()));
    return r;
  }
  for (auto& k : page->keys) result->add_keys(std::move(k));
  result->set_next_cursor(std::move(page->next_cursor));
  return r;
}

v2::FfiResponse meter_report(AppContext& ctx, const v2::MeterReportRequest& req) {
  if (req.qty() < 1 || req.qty() > 100000)
    return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "qty 须为 1-100000"));
  ctx.shared()->usage.add(ctx.name(), static_cast<std::uint64_t>(req.qty()));
  v2::FfiResponse r;
  r.mutable_meter_report()->set_ok(true);
  return r;
}

v2::FfiResponse list_tools(AppContext& ctx) {
  v2::FfiResponse r;
  auto* result = r.mutable_list_tools();
  auto host = ctx.host();
  if (!host || host->shut_down.load()) {
    set_result_error(*result, ffi::host_error(TALVIK_ERR_CAP_CALL, "能力总线不可用（宿主已关闭）"));
    return r;
  }
  for (auto& t : ctx.shared()->tools.list()) {
    auto* info = result->add_tools();
    info->set_name(std::move(t.name));
    info->set_app(std::move(t.app));
    info->set_description(std::move(t.description));
    info->set_parameters(std::move(t.parameters));
  }
  return r;
}

std::optional<FfiFailure> check_ai_login(const AppContext& ctx, std::string_view what) {
  const auto& ai = ctx.shared()->links.ai;
  if (!ai || !ai->logged_in()) {
    return ffi::host_error(TALVIK_ERR_AI_UNAVAILABLE,
                           fmt::format("AI {}未启用（框架未登录平台）", what));
  }
  return std::nullopt;
}

asio::awaitable<v2::FfiResponse> ai_layout(std::shared_ptr<AppContext> ctx,
                                           v2::AiLayoutRequest req) {
  if (auto f = check_ai_login(*ctx, "排版")) co_return top_error(*f);
  if (req.content().empty())
    co_return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "待排版内容不能为空"));
  if (utf8_char_count(req.content()) > 4000) {
    co_return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "待排版内容 ≤4000 字符"));
  }
  if (utf8_char_count(req.style_hint()) > 200) {
    co_return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "风格提示 ≤200 字符"));
  }
  auto ai = ctx->shared()->links.ai;
  auto answer = co_await ai->layout(req.content(), req.style_hint());
  v2::FfiResponse r;
  auto* result = r.mutable_ai_layout();
  if (!answer) {
    set_result_error(*result, ffi::host_error(TALVIK_ERR_RETRYABLE, answer.error().message()));
  } else {
    result->set_ok(true);
    result->set_data(std::move(*answer));
  }
  co_return r;
}

asio::awaitable<v2::FfiResponse> ai_chat(std::shared_ptr<AppContext> ctx, v2::AiChatRequest req) {
  if (auto f = check_ai_login(*ctx, "问答")) co_return top_error(*f);
  if (req.messages().empty())
    co_return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "对话消息不能为空"));
  if (req.messages_size() > 20)
    co_return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "对话消息 ≤20 条"));
  std::vector<std::pair<std::string, std::string>> messages;
  for (int i = 0; i < req.messages_size(); ++i) {
    const auto& m = req.messages(i);
    if (m.role() != "user" && m.role() != "assistant" && m.role() != "system") {
      co_return top_error(
          ffi::host_error(TALVIK_ERR_INVALID_REQUEST,
                          fmt::format("第 {} 条 role 非法（\"{}\"）", i + 1, m.role())));
    }
    if (m.content().empty()) {
      co_return top_error(
          ffi::host_error(TALVIK_ERR_INVALID_REQUEST, fmt::format("第 {} 条内容不能为空", i + 1)));
    }
    if (utf8_char_count(m.content()) > 4000) {
      co_return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST,
                                          fmt::format("第 {} 条内容 ≤4000 字符", i + 1)));
    }
    messages.emplace_back(m.role(), m.content());
  }
  auto ai = ctx->shared()->links.ai;
  auto answer = co_await ai->chat(std::move(messages), req.max_tokens());
  v2::FfiResponse r;
  auto* result = r.mutable_ai_chat();
  if (!answer) {
    set_result_error(*result, ffi::host_error(TALVIK_ERR_RETRYABLE, answer.error().message()));
  } else {
    result->set_ok(true);
    result->set_content(std::move(*answer));
  }
  co_return r;
}

// `req` stays where it is (in its arena) until the request is done: the handlers read it there.
asio::awaitable<v2::FfiResponse> run_request(std::shared_ptr<AppContext> ctx, v2::FfiRequest& req,
                                             std::shared_ptr<QqOps> qq) {
  switch (req.kind_case()) {
    case v2::FfiRequest::kSendMessage:
      co_return co_await ffi::send_message(ctx, std::move(qq), req.send_message());
    case v2::FfiRequest::kStreamSend:
      co_return co_await ffi::stream_send(ctx, std::move(qq), req.stream_send());
    case v2::FfiRequest::kUploadMedia:
      co_return co_await ffi::upload_media(ctx, std::move(qq), req.upload_media());
    case v2::FfiRequest::kRecallMessage:
      co_return co_await ffi::recall_message(ctx, std::move(qq), req.recall_message());
    case v2::FfiRequest::kGuildCall:
      co_return co_await ffi::guild_call(ctx, std::move(qq), req.guild_call());
    case v2::FfiRequest::kGroupCall:
      co_return co_await ffi::group_call(ctx, std::move(qq), req.group_call());
    case v2::FfiRequest::kKvGet:
    case v2::FfiRequest::kKvSet:
    case v2::FfiRequest::kKvDelete:
    case v2::FfiRequest::kKvList: {
      if (auto f = ffi::check_capability(*ctx, kCapKv, "kv")) co_return top_error(*f);
      if (!ctx->shared()->links.store) {
        co_return top_error(ffi::host_error(TALVIK_ERR_RETRYABLE, "存储错误: 存储未就绪"));
      }
      switch (req.kind_case()) {
        case v2::FfiRequest::kKvGet: co_return kv_get(*ctx, req.kv_get());
        case v2::FfiRequest::kKvSet: co_return kv_set(*ctx, req.kv_set());
        case v2::FfiRequest::kKvDelete: co_return kv_delete(*ctx, req.kv_delete());
        default: co_return kv_list(*ctx, req.kv_list());
      }
    }
    case v2::FfiRequest::kMeterReport: co_return meter_report(*ctx, req.meter_report());
    case v2::FfiRequest::kListTools: co_return list_tools(*ctx);
    case v2::FfiRequest::kAiLayout:
      co_return co_await ai_layout(ctx, v2::AiLayoutRequest(req.ai_layout()));
    case v2::FfiRequest::kAiChat: co_return co_await ai_chat(ctx, v2::AiChatRequest(req.ai_chat()));
    default: co_return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "空 FfiRequest"));
  }
}

// Capability calls and tools run app code of another app, which may block for as long as it
// likes, so they run on the host's bounded call pool rather than on the two runtime threads.
std::optional<v2::FfiResponse> validate_blocking(const AppContext& ctx, const v2::FfiRequest& req) {
  if (req.kind_case() == v2::FfiRequest::kCapCall) {
    const auto& c = req.cap_call();
    if (c.app().empty() || c.action().empty()) {
      return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "缺少目标应用名或能力动作名"));
    }
    if (c.action().starts_with("cap:") || utf8_char_count(c.action()) > 64) {
      return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST,
                                       "能力动作名非法（勿含 cap: 前缀，≤64 字符）"));
    }
    if (c.payload().size() > kMaxPayload) {
      return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "payload 超限（≤256KB）"));
    }
    if (!c.payload().empty()) {
      if (auto parsed = core::parse_json(c.payload()); !parsed) {
        return top_error(
            ffi::host_error(TALVIK_ERR_INVALID_REQUEST,
                            fmt::format("payload 非合法 JSON: {}", parsed.error().message())));
      }
    }
    if (c.app() == ctx.name()) {
      return top_error(
          ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "不允许自调用（应用不能调用自己的能力）"));
    }
    return std::nullopt;
  }
  const auto& t = req.tool_call();
  if (t.name().empty() || utf8_char_count(t.name()) > 64) {
    return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "工具名非法（非空，≤64 字符）"));
  }
  if (t.arguments().size() > kMaxPayload) {
    return top_error(ffi::host_error(TALVIK_ERR_INVALID_REQUEST, "入参超限（≤256KB）"));
  }
  return std::nullopt;
}

// ---- Non-blocking calls ----------------------------------------------------------------------

// Threads of the runtime of non-blocking calls, and how many requests to QQ each runs at once:
// each thread keeps its own keep-alive connections, so QQ sees at most kAsyncThreads times
// kRunningPerThread connections per origin from this process. A fixed count, so that the
// CPU a message costs does not grow with the cores of the machine.
constexpr std::size_t kAsyncThreads = 2;
constexpr std::size_t kRunningPerThread = 640;

v2::FfiResponse unload_answer() {
  return top_error(ffi::host_error(TALVIK_ERR_RETRYABLE, "应用正在卸载，调用结果不再送达"));
}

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
      if (running_ < kRunningPerThread) {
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
    while (running_ < kRunningPerThread && !turns_.empty()) {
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

// The host table's `call_async` for one app: its completion goes through the app's event queue.
std::int32_t start_for_app(AppContext& self, std::string_view request, talvik_completion_fn fn,
                           void* user) {
  Completions& completions = self.completions();
  const std::uint64_t id = completions.add(fn, user);
  if (id == 0) return -1;
  auto ctx = self.shared_from_this();
  auto started = self.start_call(request, [ctx, id](v2::FfiResponse r, InFlightSlot slot) {
    ctx->completions().answer(id, r.SerializeAsString(), std::move(slot));
  });
  if (started) return 0;
  completions.remove(id);
  if (started.error().code() == ErrorCode::kResourceExhausted) {
    self.warn_refused(started.error().message());
    return TALVIK_ERR_TOO_MANY_IN_FLIGHT;
  }
  return -1;
}

std::int32_t host_call_async(void* ctx, const std::uint8_t* req, std::size_t req_len,
                             talvik_completion_fn done, void* user) {
  if (ctx == nullptr || done == nullptr) return -1;
  struct AsyncRequest;
  std::string& t_request = per_thread<std::string, AsyncRequest>();
  if (!copy_app_request(req, req_len, t_request)) return -1;
  HostCodeScope host_code;
  auto self = AppContext::from_handle(ctx);
  if (!self) return -1;
  std::int32_t rc = start_for_app(*self, t_request, done, user);
  if (t_request.capacity() > kKeptRequestBytes) std::string().swap(t_request);
  return rc;
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------------------------

namespace ffi {

FfiFailure host_error(std::int32_t code, std::string message) {
  return FfiFailure::host(code, std::move(message));
}

void set_error(v2::FfiError& error, const FfiFailure& f) {
  error.set_code(f.code);
  error.set_message(f.message);
  error.set_detail(f.detail);
  error.set_retryable(f.retryable);
  error.set_kind(f.kind);
}

std::optional<FfiFailure> check_binding(const AppContext& ctx, std::string_view bot) {
  if (ctx.shared()->bindings.allows(ctx.name(), bot)) return std::nullopt;
  return host_error(TALVIK_ERR_NOT_BOUND, fmt::format("机器人 {} 未装配到本应用", bot));
}

std::optional<FfiFailure> check_capability(const AppContext& ctx, std::uint32_t bit,
                                           std::string_view group) {
  if ((ctx.caps() & bit) != 0) return std::nullopt;
  return host_error(TALVIK_ERR_CAPABILITY,
                    fmt::format("未声明 {} 能力组（manifest.capabilities）", group));
}

}  // namespace ffi

// ---- AppContext --------------------------------------------------------------------------------

namespace {

// Every context handed to an app, so that a stale or made-up `ctx` is refused instead of being
// followed into freed memory.
std::shared_mutex g_contexts_mu;
std::unordered_set<const AppContext*>* g_contexts = new std::unordered_set<const AppContext*>;

}  // namespace

AppContext::AppContext(std::string name, std::uint32_t caps, std::shared_ptr<Shared> shared,
                       std::weak_ptr<AppHost::Impl> host, std::size_t in_flight_limit)
    : name_(std::move(name)),
      caps_(caps),
      shared_(std::move(shared)),
      host_(std::move(host)),
      in_flight_limit_(in_flight_limit) {
  std::unique_lock lock(g_contexts_mu);
  g_contexts->insert(this);
}

AppContext::~AppContext() {
  std::unique_lock lock(g_contexts_mu);
  g_contexts->erase(this);
}

std::shared_ptr<AppContext> AppContext::from_handle(void* ctx) {
  std::shared_lock lock(g_contexts_mu);
  auto* c = static_cast<const AppContext*>(ctx);
  if (!g_contexts->contains(c)) return nullptr;
  // A context whose last owner is going away is in the set until its destructor runs; the
  // weak reference tells it apart.
  return const_cast<AppContext*>(c)->weak_from_this().lock();
}

talvik_host_table AppContext::table() {
  return talvik_host_table{this, &host_call, &host_free, &host_log, &host_call_async};
}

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
      if (unloading.empty()) unloading = unload_answer().SerializeAsString();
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

void AppContext::handle_log(std::int32_t level, std::string message) {
  // Valid text within the limit, what apps log, is kept as it came.
  std::string text = core::valid_utf8(message) ? std::move(message) : utf8_lossy(message);
  if (text.size() > kLogMessageLimit) text = cut_log_message(text);
  log::Level lvl = log::Level::kInfo;
  std::string_view name = "INFO";
  switch (level) {
    case 0:
      lvl = log::Level::kDebug;
      name = "DEBUG";
      break;
    case 2:
      lvl = log::Level::kWarn;
      name = "WARN";
      break;
    case 3:
      lvl = log::Level::kError;
      name = "ERROR";
      break;
    default: break;
  }
  log::emit(lvl, kAppLogTarget, text, {{"app", name_}});
  shared_->app_log.append(name_, name, std::move(text));
}

}  // namespace talvik::host
