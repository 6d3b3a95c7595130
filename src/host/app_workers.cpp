// Apps in process mode: choosing the mode, starting an app's worker and wiring its channel to
// the same host-table code that serves apps inside the framework.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "core/log.h"
#include "host/host.h"
#include "host/internal/ffi_handlers.h"
#include "host/internal/host_impl.h"
#include "host/worker_host.h"
#include "proto/app.h"
#include "store/store.h"

namespace talvik::host {
namespace fs = std::filesystem;
namespace v2 = proto::v2;

namespace {

constexpr std::string_view kTarget = "talvik_host";
// As many events wait for a worker as for an app inside the framework: its queue of 256 and
// the one its handler is running.
constexpr std::size_t kWorkerQueueCapacity = 256 + 1;
// A worker may use one core: a broken or hostile app never takes the node's CPU, and one event
// thread, the usual case, never needs more.
constexpr std::uint64_t kWorkerCpuPercent = 100;

std::string isolation_key(std::string_view name) { return fmt::format("app.isolation.{}", name); }

// A positive whole number from an operator's setting, or `fallback`.
std::uint64_t setting_number(store::Store* store, const std::string& key, std::uint64_t fallback) {
  if (store == nullptr) return fallback;
  auto v = store->config_get(key);
  if (!v || !v->has_value()) return fallback;
  std::uint64_t n = 0;
  const std::string& text = **v;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n == 0) return fallback;
  return n;
}

std::string unloading_response() { return ffi::unload_answer().SerializeAsString(); }

}  // namespace

// Here, not beside the worker's code: the Windows build shows the states without a worker.
std::string_view worker_state_text(WorkerState s) noexcept {
  switch (s) {
    case WorkerState::kStarting: return "starting";
    case WorkerState::kRunning: return "running";
    case WorkerState::kRestarting: return "restarting";
    case WorkerState::kFailed: return "failed";
    case WorkerState::kStopped: return "stopped";
  }
  return "stopped";
}

std::string_view isolation_text(Isolation mode) noexcept {
  return mode == Isolation::kProcess ? "process" : "inprocess";
}

std::optional<Isolation> parse_isolation(std::string_view text) noexcept {
  if (text == "process") return Isolation::kProcess;
  if (text == "inprocess") return Isolation::kInProcess;
  return std::nullopt;
}

WorkerInfo worker_info(const WorkerStatus& s) {
  WorkerInfo info;
  info.pid = s.pid;
  info.resident_bytes = s.resident_bytes;
  info.restarts = s.restarts;
  info.dropped = s.dropped;
  info.state = std::string(worker_state_text(s.state));
  info.last_fault = s.last_fault;
  info.sandbox = s.sandbox;
  info.files = s.files;
  return info;
}

metrics::CollectorHandle collect_worker_metrics(std::weak_ptr<AppHost::Impl> weak) {
  return metrics::add_collector([weak](std::vector<metrics::Sample>& out) {
    auto h = weak.lock();
    if (!h) return;
    for (const auto& e : *h->records()) {
      auto loaded = e->loaded();
      if (!loaded || !loaded->worker) continue;
      const WorkerStatus st = loaded->worker->status();
      out.push_back({"talvik_app_worker_restarts_total",
                     "Restarts of the app's worker process",
                     metrics::Sample::Type::kCounter,
                     {{"app", e->name}},
                     static_cast<double>(st.restarts)});
      out.push_back({"talvik_app_worker_resident_bytes",
                     "Resident memory of the app's worker",
                     metrics::Sample::Type::kGauge,
                     {{"app", e->name}},
                     static_cast<double>(st.resident_bytes)});
    }
  });
}

Isolation AppHost::Impl::isolation_for(std::string_view name) const {
  if (auto& store = shared->links.store) {
    auto v = store->config_get(isolation_key(name));
    if (v && v->has_value()) {
      if (auto mode = parse_isolation(**v)) return *mode;
    }
  }
  return options.isolation;
}

Status AppHost::Impl::load_in_worker(const std::shared_ptr<AppEntry>& entry,
                                     const fs::path& library, const fs::path& data_dir) {
  const std::string& name = entry->name;
  store::Store* store = shared->links.store.get();
  const std::size_t in_flight = in_flight_limit(*this, name);
  auto ctx = std::make_shared<AppContext>(name, capability_mask(entry->manifest.capabilities),
                                          shared, weak_from_this(), in_flight);

  WorkerOptions o;
  o.program = options.worker_program.empty() ? default_worker_program() : options.worker_program;
  o.app_name = name;
  std::error_code ec;
  auto copy = private_library_copy(fs::absolute(library, ec), name, library_dir());
  if (!copy) {
    entry->set_state(AppState::kFailed, copy.error().message());
    return std::unexpected(copy.error());
  }
  o.library = *copy;
  o.library_name = library.filename().string();
  o.library_source = library;
  o.queue_capacity = kWorkerQueueCapacity;
  o.calls_in_flight = in_flight;
  o.lanes = static_cast<std::size_t>(
      std::clamp<std::int64_t>(entry->manifest.concurrency, 1, tvk::kMaxConcurrency));
  o.config = init_config_bytes(*shared, name, data_dir);
  o.data_dir = fs::absolute(data_dir, ec);
  if (ec) o.data_dir = data_dir;
  for (const auto& dir : {options.data_dir, options.apps_dir}) {
    fs::path abs = fs::absolute(dir, ec);
    o.hidden.push_back(ec ? dir : abs);
  }
  o.memory_bytes = setting_number(store, fmt::format("app.worker_memory_mb.{}", name),
                                  options.worker_memory_bytes >> 20)
                   << 20;
  o.handler_limit = std::chrono::seconds(setting_number(
      store, fmt::format("app.handler_timeout_s.{}", name),
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(options.handler_timeout).count())));
  o.backoff_unit = options.worker_backoff_unit;
  // Percent of one core, beside the memory limit; at most every core of this machine.
  const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  o.cpu_percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      setting_number(store, fmt::format("app.worker_cpu_percent.{}", name), kWorkerCpuPercent),
      100 * cores));

  // The worker's own record: once a newer load replaced it, its news no longer mark the app.
  // Weak both ways: the record holds the worker, whose hooks must not hold the record.
  auto self = std::make_shared<std::weak_ptr<AppWorker>>();
  std::weak_ptr<AppEntry> weak_entry = entry;
  auto current_entry = [weak_entry, self]() -> std::shared_ptr<AppEntry> {
    auto e = weak_entry.lock();
    auto w = self->lock();
    if (!e || !w) return nullptr;
    auto loaded = e->loaded();
    return loaded && loaded->worker == w ? e : nullptr;
  };
  std::shared_ptr<Shared> sh = shared;
  std::weak_ptr<AppContext> weak_ctx = ctx;
  WorkerHooks hooks;
  hooks.call = [weak_ctx](std::string_view request) {
    auto c = weak_ctx.lock();
    if (!c) return unloading_response();
    return c->handle_call(request).SerializeAsString();
  };
  hooks.call_async = [weak_ctx](std::string request, std::function<void(std::string)> done) {
    auto c = weak_ctx.lock();
    if (!c) return done(unloading_response());
    auto started = c->start_call(request, [done](v2::FfiResponse response, InFlightSlot) {
      done(response.SerializeAsString());
    });
    if (!started) {
      // The framework's own bound on calls in flight (the worker keeps the app below its own).
      v2::FfiResponse refused;
      ffi::set_error(*refused.mutable_error(),
                     ffi::host_error(started.error().code() == ErrorCode::kResourceExhausted
                                         ? TALVIK_ERR_TOO_MANY_IN_FLIGHT
                                         : TALVIK_ERR_RETRYABLE,
                                     started.error().message()));
      done(refused.SerializeAsString());
    }
  };
  hooks.unloading = [] { return unloading_response(); };
  hooks.log = [weak_ctx](int level, std::string message) {
    if (auto c = weak_ctx.lock()) c->handle_log(level, std::move(message));
  };
  hooks.restarting = [sh, current_entry](const std::string& reason) {
    auto e = current_entry();
    if (!e) return;
    e->series.crashes.inc();
    sh->audit.record("host", "app.crashed", e->name, fmt::format("{}；工作进程将重启", reason));
  };
  hooks.failed = [sh, current_entry](const std::string& reason) {
    auto e = current_entry();
    if (!e) return;
    e->series.crashes.inc();
    e->set_state(AppState::kFailed, reason);
    sh->audit.record("host", "app.crashed", e->name, fmt::format("{}；已标记 failed", reason));
  };

  auto worker = AppWorker::create(std::move(o), std::move(hooks));
  *self = worker;
  if (auto st = worker->start(); !st) {
    // The author's file, never the private copy, is what the operator knows.
    std::string why = st.error().message();
    const std::string copy_path = worker->options().library.string();
    for (auto at = why.find(copy_path); at != std::string::npos; at = why.find(copy_path, at)) {
      why.replace(at, copy_path.size(), library.string());
      at += library.string().size();
    }
    fs::remove(worker->options().library, ec);
    entry->set_state(AppState::kFailed, why);
    log::warn(kTarget, fmt::format("应用加载失败: {}", why), {{"app", name}});
    return make_error(st.error().code(), why);
  }
  auto loaded = std::make_shared<LoadedApp>(LoadedApp{std::move(ctx), nullptr, worker});
  {
    std::lock_guard lock(entry->lib_mu);
    entry->lib = loaded;
  }
  entry->set_state(AppState::kRunning);
  shared->tools.register_tools(name, entry->manifest.tools);
  const WorkerStatus status = worker->status();
  shared->audit.record(
      "host", entry->dev ? "app.dev.load" : "app.load", name,
      entry->dev ? "开发中应用已加载（未验签）" : std::string(kLibraryLoadedAudit));
  log::info(kTarget, "应用已在工作进程中加载",
            {{"app", name}, {"pid", std::to_string(status.pid)}, {"sandbox", status.sandbox}});
  return {};
}

Status AppHost::set_isolation(std::string_view name, std::optional<Isolation> mode) {
  auto& store = impl_->shared->links.store;
  if (!store) return make_error(ErrorCode::kFailedPrecondition, "没有存储，无法保存隔离模式");
  if (mode) return store->config_set(isolation_key(name), std::string(isolation_text(*mode)));
  return store->config_delete(isolation_key(name));
}

Isolation AppHost::isolation_for(std::string_view name) const { return impl_->isolation_for(name); }

}  // namespace talvik::host
