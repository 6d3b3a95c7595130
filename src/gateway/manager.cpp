#include "gateway/manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "gateway/session.h"
#include "gateway/stop_signal.h"
#include "net/async_mutex.h"
#include "net/strand.h"
#include "qqapi/qq_api_client.h"

namespace talvik::gateway {

namespace asio = boost::asio;
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {
constexpr std::string_view kTarget = "talvik_gateway::manager";

// What the manager keeps of one spawned session.
struct SessionHandle {
  std::shared_ptr<BotStateCell> state;
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<std::atomic<bool>> finished;
  // Closed when the task ends: a closed channel completes every receive at once, which makes
  // it an event that any number of waiters on any thread can await.
  std::shared_ptr<DoneChannel> done;
  // Emitted on the session's strand to abort a task that ignores its stop signal.
  std::shared_ptr<asio::cancellation_signal> abort;
  // Made by net::make_io_strand: the session's connection runs on it too.
  asio::any_io_executor strand;
  // Set for a webhook bot, which has no session task.
  std::optional<core::SigningKey> callback_key;
};
}  // namespace

std::int64_t intent_mask(const std::vector<std::string>& names) {
  auto bits = core::intents_bits(names);
  return bits ? static_cast<std::int64_t>(*bits) : 0;
}

struct BotManager::Impl {
  asio::any_io_executor executor;
  std::shared_ptr<qqapi::QqApiClient> api;
  Options options;
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<net::AsyncMutex> start_gate;  // null: no bound
  std::shared_ptr<const std::string> extra_ca_pem;

  std::atomic<bool> callback_listener{false};

  mutable std::mutex mu;
  std::unordered_map<std::string, SessionHandle> sessions;

  // A bot's handle before anything runs for it, on a strand of its own.
  SessionHandle new_handle() {
    auto strand = net::make_io_strand(executor);
    return SessionHandle{std::make_shared<BotStateCell>(),
                         std::make_shared<StopSignal>(strand),
                         std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<DoneChannel>(executor, 1),
                         std::make_shared<asio::cancellation_signal>(),
                         strand,
                         std::nullopt};
  }

  // A webhook bot's entry: the same handle with nothing spawned, so that stop, state and the
  // id list treat both kinds alike.
  Result<SessionHandle> webhook_entry(const core::BotConfig& bot) {
    auto key = core::signing_key_from_secret(bot.secret);
    if (!key) {
      return make_error(ErrorCode::kInvalidArgument,
                        fmt::format("webhook 机器人 {} 缺少 AppSecret", bot.id));
    }
    SessionHandle h = new_handle();
    h.callback_key = std::move(*key);
    if (callback_listener.load(std::memory_order_acquire)) {
      h.state->set(BotState::Kind::kRunning);
      log::info(kTarget, "webhook 机器人等待 QQ 回调",
                {{"bot", bot.id}, {"path", fmt::format("/webhook/qq/{}", bot.id)}});
    } else {
      h.state->set(BotState::Kind::kFatal, "未开启 Web 监听（--web），收不到 QQ 回调");
      log::warn(kTarget, "webhook 机器人收不到回调：未开启 Web 监听（--web）", {{"bot", bot.id}});
    }
    return h;
  }

  Result<SessionHandle> make_entry(const core::BotConfig& bot) {
    if (bot.transport == core::BotTransport::kWebhook) return webhook_entry(bot);
    return spawn(bot);
  }

  SessionHandle spawn(const core::BotConfig& bot) {
    SessionHandle h = new_handle();
    SessionConfig cfg;
    cfg.bot_id = bot.id;
    cfg.app_secret = bot.secret;
    if (!options.backoff.empty()) cfg.backoff = options.backoff;
    cfg.api = api;
    cfg.intents = intent_mask(bot.intents);
    cfg.state = h.state;
    cfg.events = events;
    cfg.stop = h.stop;
    cfg.hello_timeout = options.hello_timeout;
    cfg.start_gate = start_gate;
    cfg.max_frame_bytes = options.max_frame_bytes;
    cfg.extra_ca_pem = extra_ca_pem;

    auto finished = h.finished;
    auto done = h.done;
    auto state = h.state;
    std::string bot_id = bot.id;
    // The handler keeps the abort signal alive: operations of the session hold slots of it
    // until they complete, which may be after its handle was dropped.
    auto on_exit = [finished, done, state, bot_id, keep_abort = h.abort](std::exception_ptr e) {
      if (e) {
        // An abort surfaces as an exception at the session's next await; anything else is a bug
        // worth a line in the log.
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          if (err.code() != asio::error::operation_aborted) {
            log::error(kTarget, fmt::format("会话任务异常: {}", err.what()), {{"bot", bot_id}});
          }
        } catch (const std::exception& err) {
          log::error(kTarget, fmt::format("会话任务异常: {}", err.what()), {{"bot", bot_id}});
        } catch (...) {
        }
        if (state->get().is_live()) state->set(BotState::Kind::kStopped);
      }
      finished->store(true, std::memory_order_release);
      done->close();
    };
    asio::co_spawn(h.strand, run_session(std::move(cfg)),
                   asio::bind_cancellation_slot(h.abort->slot(), std::move(on_exit)));
    return h;
  }
};

BotManager::BotManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BotManager::~BotManager() {
  std::lock_guard lock(impl_->mu);
  for (auto& [id, h] : impl_->sessions) h.stop->fire();
}

std::pair<std::shared_ptr<BotManager>, std::shared_ptr<EventChannel>> BotManager::create(
    asio::any_io_executor executor, std::shared_ptr<qqapi::QqApiClient> api, Options options) {
  auto impl = std::make_shared<Impl>();
  impl->executor = executor;
  impl->api = std::move(api);
  impl->options = std::move(options);
  if (!impl->options.extra_ca_pem.empty()) {
    impl->extra_ca_pem = std::make_shared<const std::string>(impl->options.extra_ca_pem);
  }
  if (impl->options.start_concurrency > 0) {
    impl->start_gate = std::make_shared<net::AsyncMutex>(impl->options.start_concurrency);
  }
  impl->events = std::make_shared<EventChannel>(executor, kEventChannelCapacity);
  auto events = impl->events;
  return {std::shared_ptr<BotManager>(new BotManager(std::move(impl))), std::move(events)};
}

Status BotManager::start_bot(const core::BotConfig& bot) {
  Status started = [&]() -> Status {
    std::lock_guard lock(impl_->mu);
    // The session's API calls find the bot in the client's registry; a start with new
    // credentials (a panel edit) replaces the old ones.
    auto refuse_live = [&](const SessionHandle& h) {
      return !h.finished->load(std::memory_order_acquire) && h.state->get().is_live();
    };
    if (auto live = impl_->sessions.find(bot.id);
        live != impl_->sessions.end() && refuse_live(live->second)) {
      return make_error(ErrorCode::kAlreadyExists, fmt::format("机器人 {} 已在运行", bot.id));
    }
    if (bot.transport == core::BotTransport::kWebhook && bot.secret.empty()) {
      return make_error(ErrorCode::kInvalidArgument,
                        fmt::format("webhook 机器人 {} 缺少 AppSecret", bot.id));
    }
    if (impl_->api) impl_->api->register_bot(bot.id, bot.secret, bot.sandbox);
    auto it = impl_->sessions.find(bot.id);
    if (it == impl_->sessions.end()) {
      ASSIGN_OR_RETURN(SessionHandle h, impl_->make_entry(bot));
      impl_->sessions.emplace(bot.id, std::move(h));
      return {};
    }
    SessionHandle& old = it->second;
    bool ended = old.finished->load(std::memory_order_acquire) || !old.state->get().is_live();
    if (!ended) {
      return make_error(ErrorCode::kAlreadyExists, fmt::format("机器人 {} 已在运行", bot.id));
    }
    // The old task is not waited for: it has ended or is ending on its own.
    ASSIGN_OR_RETURN(SessionHandle fresh, impl_->make_entry(bot));
    old.stop->fire();
    old = std::move(fresh);
    return {};
  }();
  if (started && bot.transport == core::BotTransport::kWebhook &&
      impl_->callback_listener.load(std::memory_order_acquire)) {
    // What a gateway READY brings about (the profile refresh) happens for this bot too;
    // without room in the channel it is skipped, as it is only for display.
    (void)inject_event(bot.id, ReadyEvent{nullptr});
  }
  return started;
}

asio::awaitable<Status> BotManager::stop_bot(std::string bot_id) {
  std::optional<SessionHandle> taken;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->sessions.find(bot_id);
    if (it == impl_->sessions.end()) {
      co_return make_error(ErrorCode::kNotFound, fmt::format("机器人 {} 不存在", bot_id));
    }
    taken.emplace(std::move(it->second));
    impl_->sessions.erase(it);
  }
  SessionHandle& h = *taken;
  h.stop->fire();
  if (h.callback_key) {
    // Nothing runs for a webhook bot: its callbacks are refused from now on.
    h.state->set(BotState::Kind::kStopped);
    h.finished->store(true, std::memory_order_release);
    h.done->close();
  }

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, impl_->options.stop_timeout);
  auto first = co_await (h.done->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1 && !h.finished->load(std::memory_order_acquire)) {
    log::error(kTarget, "会话 5s 内未退出", {{"bot", bot_id}});
    asio::post(h.strand, [abort = h.abort] { abort->emit(asio::cancellation_type::terminal); });
  }
  co_return Status{};
}

asio::awaitable<void> BotManager::stop_all() {
  for (const auto& id : bot_ids()) (void)co_await stop_bot(id);
}

std::optional<BotState> BotManager::bot_state(const std::string& bot_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(bot_id);
  if (it == impl_->sessions.end()) return std::nullopt;
  return it->second.state->get();
}

std::optional<BotStateCell::History> BotManager::bot_history(const std::string& bot_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(bot_id);
  if (it == impl_->sessions.end()) return std::nullopt;
  return it->second.state->history();
}

void BotManager::set_callback_listener(bool listening) {
  impl_->callback_listener.store(listening, std::memory_order_release);
}

std::optional<core::SigningKey> BotManager::callback_key(std::string_view bot_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(std::string(bot_id));
  if (it == impl_->sessions.end() || !it->second.callback_key) return std::nullopt;
  if (it->second.state->kind() != BotState::Kind::kRunning) return std::nullopt;
  return it->second.callback_key;
}

std::vector<std::string> BotManager::bot_ids() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> ids;
  ids.reserve(impl_->sessions.size());
  for (const auto& [id, h] : impl_->sessions) ids.push_back(id);
  return ids;
}

Status BotManager::inject_event(std::string bot_id, GatewayEvent::Kind event) {
  if (impl_->events->try_send(boost::system::error_code{},
                              GatewayEvent{std::move(bot_id), std::move(event)})) {
    return {};
  }
  const char* reason = impl_->events->is_open() ? "no available capacity" : "channel closed";
  return make_error(ErrorCode::kUnavailable, fmt::format("事件出口繁忙或已关闭: {}", reason));
}

}  // namespace talvik::gateway
