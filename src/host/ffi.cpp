// The app interface: the host table, the apps' contexts, and the request kinds that need no QQ
// (storage, metering, tools, AI, and the checks of capability and tool calls). What carries a
// request to its handler and its answer back is in ffi_io.cpp.
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/json.h"
#include "core/log.h"
#include "host/crash_guard.h"
#include "host/internal/ffi_handlers.h"
#include "host/internal/host_impl.h"
#include "host/utf8.h"
#include "platform/system.h"
#include "store/store.h"

namespace talvik::host {
namespace asio = boost::asio;
namespace v2 = proto::v2;

namespace {

constexpr std::string_view kTarget = "talvik_host::ffi";
constexpr std::size_t kLogReadLimit = 65536;
constexpr std::size_t kMaxPayload = 262144;
// No request is larger than this; a larger length is a wrong length, not a request.
constexpr std::size_t kMaxRequest = 64u * 1024 * 1024;
// A thread keeps the buffer its requests are copied into up to this size.
constexpr std::size_t kKeptRequestBytes = 64 * 1024;

using ffi::top_error;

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
  struct CallBuffer;
  std::string& t_request = platform::per_thread<std::string, CallBuffer>();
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
  struct AsyncCallBuffer;
  std::string& t_request = platform::per_thread<std::string, AsyncCallBuffer>();
  if (!copy_app_request(req, req_len, t_request)) return -1;
  HostCodeScope host_code;
  auto self = AppContext::from_handle(ctx);
  if (!self) return -1;
  std::int32_t rc = start_for_app(*self, t_request, done, user);
  if (t_request.capacity() > kKeptRequestBytes) std::string().swap(t_request);
  return rc;
}

// ---- Request kinds that need no QQ -------------------------------------------------------------

template <class Result>
void set_result_error(Result& result, const FfiFailure& f) {
  ffi::set_error(*result.mutable_error(), f);
}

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

}  // namespace

// ---- Dispatch -----------------------------------------------------------------------------------

namespace ffi {

v2::FfiResponse top_error(const FfiFailure& f) {
  v2::FfiResponse r;
  ffi::set_error(*r.mutable_error(), f);
  return r;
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

}  // namespace ffi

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
