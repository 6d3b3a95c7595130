// Calls into an app's code that a caller waits for: the panel's UI actions, and the capability
// and tool calls other apps make, all on the call pool with a time limit per call.
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/json.h"
#include "host/crash_guard.h"
#include "host/host.h"
#include "host/internal/host_impl.h"

namespace talvik::host {
namespace json = boost::json;

namespace {

// Turns a request to an app into work on the call pool and hands the answer to a callback. A UI
// action finds the app's current load, then either asks its worker process or runs the library's
// handler under the crash guard. A capability call wraps its payload as an action with the prefix
// cap:, takes that same UI path and unpacks the JSON that comes back, counting usage on success. A
// tool call resolves the tool to its app and goes on as a capability call. Refusals found before
// the pool is reached call done at once, on the caller's own thread.
constexpr std::size_t kUiBufferSize = 1048576;

// One UI action on a call thread.
Result<std::string> run_ui_action(Shared& shared, const std::shared_ptr<AppEntry>& entry,
                                  const std::shared_ptr<LoadedApp>& loaded,
                                  const std::string& request) {
  const std::string& name = entry->name;
  // A plain function pointer, which call_ui_action_async has checked for null before it queued the
  // job.
  auto ui = loaded->library->on_ui_action;
  // One fixed, zeroed buffer per call: the app writes into it and says how much.
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[kUiBufferSize]());
  std::int32_t n = 0;
  // After a crash n may never have been written, so the crash is dealt with before n is looked at.
  auto crash = guarded_info([&] {
    n = ui(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), out.get(),
           kUiBufferSize);
  });
  if (crash) {
    entry->series.crashes.inc();
    std::string what = crash_text(*crash, loaded->library.get());
    // The app may have been reloaded while this call ran. Comparing the loads keeps a crash in an
    // old one from marking the new one failed or closing its event queue; the crash is counted and
    // audited either way.
    if (entry->loaded() == loaded) {
      entry->set_state(AppState::kFailed, fmt::format("面板动作处理崩溃 {}", what));
      if (auto q = entry->queue()) q->close();
    }
    shared.audit.record("host", "app.crashed", name,
                        fmt::format("事件派发异常码 0x{}，已标记 failed", hex8(crash->code)));
    return precondition_failed(fmt::format("应用 {} 面板动作处理崩溃 {}", name, what));
  }
  // A negative count is answered as a failure with its 32-bit pattern in hex: -1 is shown as
  // ffffffff. Unlike a caught crash, it leaves the app's state alone.
  if (n < 0) {
    return precondition_failed(fmt::format("应用 {} 面板动作处理崩溃 code=0x{}", name,
                                           hex8(static_cast<std::uint32_t>(n))));
  }
  // The count comes from the app, so it is checked before the copy below: 1048577 would read one
  // byte past the buffer, while 1048576 fills it exactly and is accepted.
  if (static_cast<std::size_t>(n) > kUiBufferSize) {
    return precondition_failed(fmt::format("应用 {} 面板响应过大（{} 字节 > 1MB 上限）", name, n));
  }
  return std::string(reinterpret_cast<const char*>(out.get()), static_cast<std::size_t>(n));
}

}  // namespace

void AppHost::Impl::call_ui_action_async(std::string_view name, std::string request,
                                         std::chrono::milliseconds limit, UiDone done) {
  auto entry = find(name);
  if (!entry) return done(precondition_failed(fmt::format("应用 {} 不存在", name)));
  auto loaded = entry->loaded();
  if (!loaded) return done(precondition_failed(fmt::format("应用 {} 未加载", name)));
  if (loaded->worker) {
    // The job owns copies of what it needs, since name is a view that the caller may let go before
    // the pool runs this.
    auto work = [worker = loaded->worker, name = std::string(name), limit,
                 request = std::move(request)]() -> Result<std::string> {
      // The same answers as an app inside the framework gives.
      auto answer = worker->ui_action(request, limit);
      if (answer) return answer;
      switch (answer.error().code()) {
        case ErrorCode::kUnimplemented:
          return precondition_failed(
              fmt::format("应用 {} 未处理设置面板动作（缺少 talvik_app_on_ui_action 导出）", name));
        case ErrorCode::kInternal:
          return precondition_failed(
              fmt::format("应用 {} 面板动作处理崩溃 {}", name, answer.error().message()));
        case ErrorCode::kResourceExhausted:
          return precondition_failed(fmt::format("应用 {} 面板响应过大（{} 字节 > 1MB 上限）", name,
                                                 answer.error().message()));
        // The worker's own wait ends with the pool's, and either may come first.
        case ErrorCode::kDeadlineExceeded: return std::unexpected(call_timeout(name, limit));
        default: return answer;
      }
    };
    calls->submit(std::string(name), limit, std::move(work), std::move(done));
    return;
  }
  if (loaded->library->on_ui_action == nullptr) {
    return done(precondition_failed(
        fmt::format("应用 {} 未处理设置面板动作（缺少 talvik_app_on_ui_action 导出）", name)));
  }
  std::shared_ptr<Shared> sh = shared;
  // Mutable because the body resets its own captured loaded. The request is moved into the job, so
  // the reference run_ui_action takes stays valid while the job runs.
  auto work = [sh, entry, loaded, request = std::move(request)]() mutable {
    auto result = run_ui_action(*sh, entry, loaded, request);
    // The library reference goes with the call, on the call thread.
    loaded.reset();
    return result;
  };
  calls->submit(std::string(name), limit, std::move(work), std::move(done));
}

void AppHost::Impl::call_capability_async(std::string_view caller, std::string_view app,
                                          std::string_view action, std::string_view payload,
                                          FfiDone done) {
  (void)caller;
  json::object request;
  request["action"] = fmt::format("cap:{}", action);
  // An empty payload is sent as JSON null without parsing, because empty text is not valid JSON.
  if (payload.empty()) {
    request["data"] = nullptr;
  } else {
    auto data = core::parse_json(payload);
    if (!data) {
      return done(std::unexpected(
          FfiFailure::host(TALVIK_ERR_INVALID_REQUEST,
                           fmt::format("payload 非合法 JSON: {}", data.error().message()))));
    }
    request["data"] = std::move(*data);
  }
  std::shared_ptr<Shared> sh = shared;
  auto answered = [sh, app = std::string(app), done = std::move(done)](Result<std::string> answer) {
    if (!answer) return done(std::unexpected(FfiFailure::host(1301, answer.error().message())));
    auto reply = core::parse_json(*answer);
    if (!reply || !reply->is_object()) {
      std::string why = reply ? "不是 JSON 对象" : reply.error().message();
      return done(std::unexpected(
          FfiFailure::host(1301, fmt::format("应用 {} 回包非 JSON: {}", app, why))));
    }
    json::object& obj = reply->get_object();
    const json::value* ok = obj.if_contains("ok");
    // Success needs ok to be present, a boolean and true; a 1 or the string "true" counts as a
    // failure.
    if (ok == nullptr || !ok->is_bool() || !ok->get_bool()) {
      std::string error = "被调方处理失败";
      if (const json::value* e = obj.if_contains("error"); e != nullptr && e->is_string()) {
        error = std::string(e->get_string());
      }
      return done(std::unexpected(FfiFailure::host(1301, fmt::format("{}: {}", app, error))));
    }
    json::value data = nullptr;
    // A reply without data still succeeds, and the caller then gets the text null.
    if (json::value* d = obj.if_contains("data")) data = std::move(*d);
    // The app may say how many units a call counts for: 5 adds 5, 250000 is capped at 100000
    // below, and a missing, negative or fractional value leaves 1.
    std::uint64_t qty = 1;
    if (data.is_object()) {
      json::object& d = data.get_object();
      if (const json::value* m = d.if_contains("meter_qty")) {
        if (m->is_uint64()) qty = m->get_uint64();
        if (m->is_int64() && m->get_int64() >= 0) {
          qty = static_cast<std::uint64_t>(m->get_int64());
        }
        // Taken out so that the calling app does not see the metering field in its answer.
        d.erase("meter_qty");
      }
    }
    sh->usage.add(app, std::min<std::uint64_t>(qty, 100000));
    done(core::write_json(data));
  };
  // The app that called waits `call_timeout` for its answer and is told so itself (a retryable
  // 1003); the pool's own limit only has to come later, to free that caller's place for sure.
  call_ui_action_async(app, core::write_json(request),
                       shared->links.call_timeout + std::chrono::seconds(1), std::move(answered));
}

void AppHost::Impl::call_tool_async(std::string_view caller, std::string_view tool,
                                    std::string_view arguments, FfiDone done) {
  auto entry = shared->tools.find(tool);
  if (!entry) {
    return done(std::unexpected(
        FfiFailure::host(1303, fmt::format("工具未注册: {}（不存在或提供方已卸载）", tool))));
  }
  if (entry->app == caller) {
    return done(std::unexpected(FfiFailure::host(
        1301, fmt::format("不允许自调用（应用不能调用自己注册的工具 {}）", tool))));
  }
  // A tool named roll becomes the capability t_roll, which reaches the app as the action
  // cap:t_roll.
  call_capability_async(caller, entry->app, fmt::format("t_{}", tool), arguments, std::move(done));
}

}  // namespace talvik::host
