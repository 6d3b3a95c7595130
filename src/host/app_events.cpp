// Event delivery: each app's event threads, and the dispatcher that queues an event for every
// app that takes it.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <pthread.h>

#include "core/log.h"
#include "host/crash_guard.h"
#include "host/host.h"
#include "host/internal/host_impl.h"

namespace talvik::host {
namespace v2 = proto::v2;

namespace {

constexpr std::string_view kTarget = "talvik_host";
constexpr std::size_t kEventQueueCapacity = 256;

void set_thread_name(std::string_view full) {
  // Linux keeps 15 bytes of a thread name; the logs carry the full one.
  std::string shortened(full.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

thread_local EventLane t_event_lane;

// What the event thread of a crashed app does: marks the app failed (unless a newer load of
// the same name took its place), audits and logs the crash, and stops delivery.
void event_crashed(const std::shared_ptr<AppEntry>& entry, const std::shared_ptr<LoadedApp>& loaded,
                   Shared& sh, EventQueue& queue, const CrashInfo& crash, std::string_view where,
                   const std::string& thread_name) {
  entry->series.crashes.inc();
  std::string what = crash_text(crash, loaded->library.get());
  if (entry->loaded() == loaded) {
    entry->set_state(AppState::kFailed, fmt::format("{}崩溃 {}", where, what));
  }
  sh.audit.record("host", "app.crashed", entry->name,
                  fmt::format("事件派发异常码 0x{}，已标记 failed", hex8(crash.code)));
  log::error(kTarget, "应用事件处理崩溃（已停用派发）",
             {{"app", entry->name},
              {"code", fmt::format("0x{}", hex8(crash.code))},
              {"crash", what},
              {"thread", thread_name}});
  queue.close();
}

}  // namespace

// ---- The event threads ---------------------------------------------------------------------

EventLane& current_event_lane() noexcept { return t_event_lane; }

void AppHost::Impl::start_event_thread(const std::shared_ptr<AppEntry>& entry,
                                       const std::shared_ptr<LoadedApp>& loaded) {
  const auto lanes = static_cast<std::size_t>(
      std::clamp<std::int64_t>(entry->manifest.concurrency, 1, tvk::kMaxConcurrency));
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity, lanes);
  {
    std::lock_guard lock(entry->ev_mu);
    entry->events = queue;
  }
  loaded->ctx->completions().attach(queue);
  std::shared_ptr<Shared> sh = shared;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    std::thread t([entry, loaded = std::shared_ptr<LoadedApp>(loaded), queue, sh, lane,
                   lanes]() mutable {
      std::string thread_name = lanes == 1 ? fmt::format("talvik-app-ev-{}", entry->name)
                                           : fmt::format("talvik-app-ev-{}-{}", entry->name, lane);
      set_thread_name(thread_name);
      t_event_lane = EventLane{queue.get(), lane};
      auto on_event = loaded->library->on_event;
      Completions& completions = loaded->ctx->completions();
      while (auto work = queue->pop(lane)) {
        if (!work->event) {
          if (auto crash = completions.run(work->completion)) {
            event_crashed(entry, loaded, *sh, *queue, *crash, "调用完成回调", thread_name);
            break;
          }
          continue;
        }
        const std::string& bytes = *work->event;
        auto crash = guarded_info(
            [&] { on_event(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); });
        work->event.reset();
        queue->done(work->key);
        if (!crash) continue;
        event_crashed(entry, loaded, *sh, *queue, *crash, "事件处理", thread_name);
        break;
      }
      on_event = nullptr;
      t_event_lane = EventLane{};
      // Unloading gave up waiting for the handler that just returned: shutting the app down is
      // left to the last event thread, before the library may go.
      bool adopted = false;
      if (!queue->last_out(&adopted)) return;
      if (adopted) {
        shut_app_down(entry->name, *loaded);
        sh->audit.record("host", "app.unload.late", entry->name,
                         "迟迟未返回的事件处理已返回；已调用 shutdown 并释放库");
        log::info(kTarget, "迟迟未返回的事件处理已返回，已补做卸载", {{"app", entry->name}});
      }
      loaded.reset();
      if (adopted) {
        if (!entry->loaded() && entry->state() == AppState::kFailed) {
          entry->set_state(AppState::kStopped);
        }
        queue->mark_finished();
      }
    });
    queue->add_consumer(t.get_id());
    t.detach();
  }
}

// ---- The dispatcher ----------------------------------------------------------------------

namespace {

std::string_view event_bot_id(const v2::Event& e) {
  switch (e.payload_case()) {
    case v2::Event::kGroupMessage: return e.group_message().bot_id();
    case v2::Event::kC2CMessage: return e.c2c_message().bot_id();
    case v2::Event::kChannelMessage: return e.channel_message().bot_id();
    case v2::Event::kInteraction: return e.interaction().bot_id();
    case v2::Event::kUser: return e.user().bot_id();
    case v2::Event::kGroup: return e.group().bot_id();
    case v2::Event::kAudit: return e.audit().bot_id();
    case v2::Event::kJoinRequest: return e.join_request().bot_id();
    default: return {};
  }
}

// The conversation an event belongs to: the group, user or channel (the guild for a direct
// message) of one bot. Events of one conversation reach an app in order even when it handles
// several at once. An audit result belongs to no conversation QQ names; it goes with the bot.
std::uint64_t conversation_key(const v2::Event& e) {
  std::string_view scene;
  char kind = 'b';
  switch (e.payload_case()) {
    case v2::Event::kGroupMessage:
      scene = e.group_message().group_openid();
      kind = 'g';
      break;
    case v2::Event::kC2CMessage:
      scene = e.c2c_message().user_openid();
      kind = 'u';
      break;
    case v2::Event::kChannelMessage:
      if (e.channel_message().direct()) {
        scene = e.channel_message().guild_id();
        kind = 'd';
      } else {
        scene = e.channel_message().channel_id();
        kind = 'c';
      }
      break;
    case v2::Event::kInteraction: {
      const auto& i = e.interaction();
      switch (i.origin_case()) {
        case v2::InteractionEvent::kUserOpenid:
          scene = i.user_openid();
          kind = 'u';
          break;
        case v2::InteractionEvent::kGroupOpenid:
          scene = i.group_openid();
          kind = 'g';
          break;
        case v2::InteractionEvent::kChannelId:
          scene = i.channel_id();
          kind = 'c';
          break;
        default: break;
      }
      break;
    }
    case v2::Event::kUser:
      scene = e.user().user_openid();
      kind = 'u';
      break;
    case v2::Event::kGroup:
      scene = e.group().group_openid();
      kind = 'g';
      break;
    case v2::Event::kJoinRequest:
      scene = e.join_request().group_openid();
      kind = 'g';
      break;
    default: break;
  }
  std::string key;
  std::string_view bot = event_bot_id(e);
  key.reserve(bot.size() + scene.size() + 2);
  key.append(bot).push_back('\0');
  key.push_back(kind);
  key.append(scene);
  return std::hash<std::string>{}(key);
}

// A full queue drops events as fast as they come: one line a second says how many.
void note_drop(AppEntry& entry) {
  entry.drops_unlogged.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = entry.drop_logged_ms.load(std::memory_order_relaxed);
  if (now - last < 1000 || !entry.drop_logged_ms.compare_exchange_strong(last, now)) return;
  const std::uint64_t count = entry.drops_unlogged.exchange(0, std::memory_order_relaxed);
  log::warn(kTarget, "事件派发通道已满，丢弃事件",
            {{"app", entry.name},
             {"count", count},
             {"total", static_cast<std::uint64_t>(entry.series.dropped.value())}});
}

}  // namespace

std::size_t AppHost::Impl::dispatch(const v2::Event& event) {
  int type = static_cast<int>(event.type());
  if (type <= 0 || type > 20) return 0;
  const std::uint32_t bit = std::uint32_t{1} << type;
  auto apps = records();
  std::string_view bot = event_bot_id(event);
  std::shared_ptr<const std::string> bytes;  // encoded on first need, once for every app
  std::optional<std::uint64_t> key;          // the same
  std::size_t queued = 0;
  for (const auto& entry : *apps) {
    if ((entry->subscriptions & bit) == 0) continue;
    if (!entry->running.load(std::memory_order_acquire)) continue;
    if (!shared->bindings.allows(entry->name, bot)) continue;
    if (auto loaded = entry->loaded(); loaded && loaded->worker) {
      if (!bytes) bytes = std::make_shared<const std::string>(event.SerializeAsString());
      if (loaded->worker->options().lanes > 1 && !key) key = conversation_key(event);
      // Appended to the worker's next burst; dropped (and counted) while it restarts.
      if (loaded->worker->post_event(bytes, key.value_or(0))) {
        ++queued;
        entry->series.delivered.inc();
      } else {
        entry->series.dropped.inc();
      }
      continue;
    }
    auto queue = entry->queue();
    if (!queue) continue;
    if (!bytes) bytes = std::make_shared<const std::string>(event.SerializeAsString());
    if (queue->lanes() > 1 && !key) key = conversation_key(event);
    if (queue->try_push(bytes, key.value_or(0))) {
      ++queued;
      entry->series.delivered.inc();
    } else if (!queue->closed()) {
      entry->series.dropped.inc();
      note_drop(*entry);
    }
  }
  return queued;
}

bool AppHost::Impl::every_app_full(std::string_view bot, int type) const {
  if (type <= 0 || type > 20) return false;
  const std::uint32_t bit = std::uint32_t{1} << type;
  std::size_t takers = 0;
  for (const auto& entry : *records()) {
    if ((entry->subscriptions & bit) == 0) continue;
    if (!entry->running.load(std::memory_order_acquire)) continue;
    if (!shared->bindings.allows(entry->name, bot)) continue;
    if (auto loaded = entry->loaded(); loaded && loaded->worker) {
      if (!loaded->worker->full()) return false;
      ++takers;
      continue;
    }
    auto queue = entry->queue();
    if (!queue) continue;
    if (!queue->full()) return false;
    ++takers;
  }
  return takers != 0;
}

}  // namespace talvik::host
