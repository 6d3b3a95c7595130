// Unloading an app: its event threads stop, its completions and its shutdown run, and its
// library goes (or, for a resident one, stays mapped for the life of the process).
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "core/log.h"
#include "host/crash_guard.h"
#include "host/host.h"
#include "host/internal/host_impl.h"

namespace talvik::host {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "talvik_host";

// Contexts of resident libraries are kept for the life of the process together with their
// code: the app may still hold the pointer.
std::mutex g_resident_mu;
std::vector<std::shared_ptr<LoadedApp>>* g_resident = new std::vector<std::shared_ptr<LoadedApp>>;

}  // namespace

void keep_resident(std::shared_ptr<LoadedApp> loaded) {
  std::lock_guard lock(g_resident_mu);
  g_resident->push_back(std::move(loaded));
}

void shut_app_down(const std::string& name, const LoadedApp& loaded) {
  // The completions still owed run first: an app may free what it gave each call in it.
  loaded.ctx->close_calls();
  if (auto crash = loaded.ctx->completions().drain()) {
    log::warn(kTarget, "应用卸载前的调用完成回调异常",
              {{"app", name}, {"crash", crash_text(*crash, loaded.library.get())}});
  }
  auto shutdown_fn = loaded.library->shutdown;
  if (auto crash = guarded_info([&] { shutdown_fn(); })) {
    log::warn(kTarget, "应用 shutdown 异常",
              {{"app", name},
               {"code", fmt::format("0x{}", hex8(crash->code))},
               {"crash", crash_text(*crash, loaded.library.get())}});
  }
}

void AppHost::Impl::release(AppEntry& entry) {
  std::shared_ptr<EventQueue> queue;
  {
    std::lock_guard lock(entry.ev_mu);
    queue = std::move(entry.events);
  }
  if (queue) queue->close();
  shared->tools.remove_app(entry.name);
  std::shared_ptr<LoadedApp> loaded;
  {
    std::lock_guard lock(entry.lib_mu);
    loaded = std::move(entry.lib);
  }
  if (!loaded) return;
  if (loaded->worker) {
    // Shutdown in the worker, bounded; past the bound the process is killed, which frees
    // everything the app held.
    loaded->worker->stop();
    std::error_code ec;
    fs::remove(loaded->worker->options().library, ec);  // its private copy
    return;
  }
  // An event handler that is still running would see its state torn down under it. Past the
  // wait it is left alone: no shutdown, the library stays loaded, and the event thread does
  // both once the handler returns. Until then the app cannot be loaded again.
  if (queue && !queue->is_consumer(std::this_thread::get_id()) &&
      !queue->wait_finished(options.unload_wait) && queue->abandon()) {
    std::string detail = fmt::format(
        "卸载时事件处理 {} 毫秒内未返回：已停止派发，库在处理返回前保持加载，暂不能重新加载",
        options.unload_wait.count());
    {
      std::lock_guard lock(entry.ev_mu);
      entry.stuck = queue;
    }
    entry.set_state(AppState::kFailed, detail);
    shared->audit.record("host", "app.unload.stuck", entry.name, detail);
    log::error(kTarget, detail, {{"app", entry.name}});
    if (loaded->library->resident()) keep_resident(std::move(loaded));
    return;
  }
  shut_app_down(entry.name, *loaded);
  if (loaded->library->resident()) {
    log::info(kTarget, "常驻应用已逻辑卸载（句柄保留，不 FreeLibrary）", {{"app", entry.name}});
    keep_resident(std::move(loaded));
  }
}

Status AppHost::Impl::unload_app(std::string_view name) {
  core::MutexLock ops(ops_mu);
  return unload_app_locked(name);
}

Status AppHost::Impl::unload_app_locked(std::string_view name) {
  auto entry = find(name);
  if (!entry) return precondition_failed(fmt::format("应用 {} 不存在", name));
  // An instance still stuck in a handler keeps saying so.
  if (auto stuck = entry->stuck_queue(); stuck && !stuck->finished() && !entry->loaded()) {
    return {};
  }
  entry->set_state(AppState::kStopped);
  release(*entry);
  return {};
}

}  // namespace talvik::host
