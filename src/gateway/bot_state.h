#pragma once
// The state of one bot's gateway session, as the panel and the control API show it.

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace talvik::gateway {

struct BotState {
  enum class Kind { kStarting, kRunning, kReconnecting, kStopped, kFatal };
  Kind kind = Kind::kStarting;
  std::string reason;  // set for kFatal only

  // "starting", "running", "reconnecting", "stopped" or "fatal".
  std::string_view name() const noexcept;
  // starting, running or reconnecting: the session is alive and a second start is refused.
  bool is_live() const noexcept {
    return kind == Kind::kStarting || kind == Kind::kRunning || kind == Kind::kReconnecting;
  }
  bool operator==(const BotState&) const = default;
};

// The published state of one session. Written only by that session; read by anyone. The lock
// is held for a copy, never across a wait.
class BotStateCell {
 public:
  BotState get() const {
    std::shared_lock lock(mu_);
    return state_;
  }
  BotState::Kind kind() const {
    std::shared_lock lock(mu_);
    return state_.kind;
  }
  void set(BotState::Kind kind, std::string reason = {}) {
    std::unique_lock lock(mu_);
    if (kind != state_.kind) since_ = std::chrono::steady_clock::now();
    if (kind == BotState::Kind::kRunning) ever_running_ = true;
    state_.kind = kind;
    state_.reason = std::move(reason);
  }

  // What readiness is judged by: the state, since when, and whether it ever ran.
  struct History {
    BotState::Kind kind = BotState::Kind::kStarting;
    bool ever_running = false;
    std::chrono::steady_clock::time_point since;
  };
  History history() const {
    std::shared_lock lock(mu_);
    return {state_.kind, ever_running_, since_};
  }

 private:
  mutable std::shared_mutex mu_;
  BotState state_;
  bool ever_running_ = false;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace talvik::gateway
