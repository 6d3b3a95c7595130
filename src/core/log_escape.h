#pragma once
// The completion handler for a task nobody waits for:
//
//   asio::co_spawn(ex, heartbeat_loop(conn), core::log_escape(kTarget, "heartbeat"));
//
// An exception that escapes the task is logged under `target` with the task's name; `detached`
// would drop it without a trace. `target` and `task` must outlive the task (literals do).

#include <exception>
#include <string_view>

#include "core/log.h"

namespace talvik::core {

inline auto log_escape(std::string_view target, std::string_view task) {
  return [target, task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(target, "后台任务异常退出", {{"task", task}, {"error", ex.what()}});
    } catch (...) {
      log::error(target, "后台任务异常退出", {{"task", task}});
    }
  };
}

}  // namespace talvik::core
