/*
 * Gives each session state a fixed lowercase word; a value outside the enum falls past the switch
 * to "stopped".
 */
#include "gateway/bot_state.h"

namespace talvik::gateway {

std::string_view BotState::name() const noexcept {
  switch (kind) {
    case Kind::kStarting: return "starting";
    case Kind::kRunning: return "running";
    case Kind::kReconnecting: return "reconnecting";
    case Kind::kStopped: return "stopped";
    case Kind::kFatal: return "fatal";
  }
  return "stopped";
}

}  // namespace talvik::gateway
