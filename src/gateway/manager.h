#pragma once
// The owner of every bot's gateway session and of the one event channel into the pipeline.
//
// Thread safety: every member may be called from any thread and any coroutine. The session
// table's lock is held only to decide and to swap entries, never across a wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/ed25519.h"
#include "core/error.h"
#include "gateway/bot_state.h"
#include "gateway/event_channel.h"

namespace talvik::qqapi {
class QqApiClient;
}

namespace talvik::gateway {

// The bits of the intent group names; a list with an unknown name gives 0.
std::int64_t intent_mask(const std::vector<std::string>& names);

class BotManager {
 public:
  struct Options {
    std::vector<std::chrono::milliseconds> backoff;  // empty: the production schedule
    std::chrono::milliseconds stop_timeout{5000};
    std::chrono::milliseconds hello_timeout{30'000};
    // Sessions that may be fetching their token and gateway address and connecting at the
    // same time (0: no bound). Matches the HTTP client's idle connections per host, so a mass
    // start runs over a few kept-alive REST connections.
    std::size_t start_concurrency = 16;
    std::size_t max_frame_bytes = 4 * 1024 * 1024;
    std::string extra_ca_pem;  // further CAs for the gateway's certificate
  };

  // The manager and the receiving side of its event channel (capacity 512), which belongs to
  // the event pipeline.
  static std::pair<std::shared_ptr<BotManager>, std::shared_ptr<EventChannel>> create(
      boost::asio::any_io_executor executor, std::shared_ptr<qqapi::QqApiClient> api,
      Options options);
  static std::pair<std::shared_ptr<BotManager>, std::shared_ptr<EventChannel>> create(
      boost::asio::any_io_executor executor, std::shared_ptr<qqapi::QqApiClient> api) {
    return create(std::move(executor), std::move(api), Options{});
  }
  ~BotManager();

  // Starts a session for the bot. Refused with "机器人 {} 已在运行" while its session is
  // starting, running or reconnecting; a stopped or fatal session is replaced.
  //
  // A webhook bot gets no gateway session: its entry holds the key that QQ's callbacks are
  // checked with, and its state is running while callbacks can reach this process (see
  // `set_callback_listener`), fatal otherwise. Its secret must not be empty
  // ("webhook 机器人 {} 缺少 AppSecret").
  Status start_bot(const core::BotConfig& bot);

  // Whether the process listens for QQ's HTTP callbacks (the panel listener is up). Read by
  // the webhook bots started after the call.
  void set_callback_listener(bool listening);
  // The callback key of a started webhook bot whose state is running; nullopt for any other
  // id. Cheap enough to call for every callback.
  std::optional<core::SigningKey> callback_key(std::string_view bot_id) const;

  // Fires the stop signal and waits up to five seconds for the session to end; a session that
  // does not end is aborted after the error "会话 5s 内未退出". Fails only with
  // "机器人 {} 不存在" when the bot has no session.
  boost::asio::awaitable<Status> stop_bot(std::string bot_id);
  // Stops every session, one after another.
  boost::asio::awaitable<void> stop_all();

  // A copy of the bot's state, or nullopt when it has no session.
  std::optional<BotState> bot_state(const std::string& bot_id) const;
  // The state with since when it holds and whether the session ever ran (for /readyz).
  std::optional<BotStateCell::History> bot_history(const std::string& bot_id) const;
  // Ids of the bots that have a session, in no particular order.
  std::vector<std::string> bot_ids() const;

  // Offers an event without waiting: "事件出口繁忙或已关闭: {}" when the channel is full
  // ("no available capacity") or closed ("channel closed").
  Status inject_event(std::string bot_id, GatewayEvent::Kind event);

  struct Impl;

 private:
  explicit BotManager(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvik::gateway
