// Windows has no app worker yet (the plan is in docs/apps.md: a job object and a restricted
// token). An app set to process isolation there fails to start with that reason, and the
// framework's default keeps apps in its own process.

#include "host/worker_host.h"

namespace talvik::host {

struct AppWorker::Impl {
  WorkerOptions options;
  WorkerHooks hooks;
};

std::shared_ptr<AppWorker> AppWorker::create(WorkerOptions options, WorkerHooks hooks) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->hooks = std::move(hooks);
  return std::shared_ptr<AppWorker>(new AppWorker(std::move(impl)));
}

AppWorker::AppWorker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppWorker::~AppWorker() = default;

Status AppWorker::start() {
  return make_error(ErrorCode::kUnimplemented,
                    "Windows 上尚无应用工作进程：请把 apps.isolation 设为 inprocess");
}

bool AppWorker::post_event(std::shared_ptr<const std::string>, std::uint64_t) { return false; }

Result<std::string> AppWorker::ui_action(std::string_view, std::chrono::milliseconds) {
  return make_error(ErrorCode::kUnavailable, "应用工作进程未运行");
}

bool AppWorker::full() const { return true; }
void AppWorker::stop() {}

WorkerStatus AppWorker::status() const {
  WorkerStatus s;
  s.state = WorkerState::kFailed;
  s.last_fault = "Windows 上尚无应用工作进程";
  s.files = "none";
  return s;
}

const WorkerOptions& AppWorker::options() const noexcept { return impl_->options; }

std::filesystem::path default_worker_program() { return {}; }

}  // namespace talvik::host
