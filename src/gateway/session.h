#pragma once
// One bot's connection to the QQ gateway: fetch the address, connect, identify or resume,
// keep the heartbeat, pass every dispatch on, and reconnect with back-off until stopped or a
// fatal close code arrives.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/metrics_series.h"
#include "gateway/bot_state.h"
#include "gateway/event_channel.h"
#include "gateway/stop_signal.h"

namespace talvik::qqapi {
class QqApiClient;
}
namespace talvik::net {
class AsyncMutex;
}

namespace talvik::gateway {

// 1, 2, 4, 8, 15, 30 seconds; 30 seconds for every further attempt.
std::vector<std::chrono::milliseconds> default_backoff();

struct SessionConfig {
  std::string bot_id;
  std::string app_secret;  // may be empty for bots whose tokens are installed from outside
  std::vector<std::chrono::milliseconds> backoff = default_backoff();
  std::shared_ptr<qqapi::QqApiClient> api;
  std::int64_t intents = 0;
  std::shared_ptr<BotStateCell> state;
  std::shared_ptr<EventChannel> events;
  // Its executor must be the strand the session is spawned on.
  std::shared_ptr<StopSignal> stop;
  // Longest wait for the server's Hello after connecting; a server that never greets is
  // reconnected rather than waited for forever.
  std::chrono::milliseconds hello_timeout{30'000};
  // Shared by the manager's sessions: bounds how many fetch a token and the gateway address
  // and connect at the same time, so a start of thousands of bots reuses a few pooled REST
  // connections instead of opening thousands. Null: no bound.
  std::shared_ptr<net::AsyncMutex> start_gate;
  // A gateway frame above this closes the connection (logged) and the session resumes on a
  // new one; nothing larger is ever buffered.
  std::size_t max_frame_bytes = 4 * 1024 * 1024;
  // PEM of further CAs the gateway's certificate may chain to (a private or test CA); one
  // copy shared by every session.
  std::shared_ptr<const std::string> extra_ca_pem;
  // Made by `run_session` for `bot_id`.
  metrics::BotSessionSeries series;
};

// The task body the bot manager spawns (on the strand of `config.stop`). Returns when the
// state has become stopped or fatal.
boost::asio::awaitable<void> run_session(SessionConfig config);

}  // namespace talvik::gateway
