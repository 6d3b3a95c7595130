#pragma once
// The state of one bot's gateway session, as the panel and the control API show it.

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
    state_.kind = kind;
    state_.reason = std::move(reason);
  }

 private:
  mutable std::shared_mutex mu_;
  BotState state_;
};

}  // namespace talvik::gateway
