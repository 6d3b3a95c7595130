#pragma once
// The one rule for a bot id (a QQ AppID) wherever one enters the node: the panel, the control
// API and the configuration file. An id is 1 to 20 decimal digits; anything else (NUL, path
// separators, a 200 KB string) is refused at the entry, before it reaches a log line, a
// setting's key or a file name.
//
// Thread safety: pure functions.

#include <string_view>

#include "core/error.h"

namespace talvik::core {

inline constexpr std::size_t kMaxBotIdDigits = 20;
inline constexpr std::string_view kBadBotId = "机器人 ID 须为 1 到 20 位十进制数字";

constexpr bool valid_bot_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxBotIdDigits) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// kInvalidArgument with kBadBotId for an id that breaks the rule.
inline Status check_bot_id(std::string_view id) {
  if (valid_bot_id(id)) return {};
  return make_error(ErrorCode::kInvalidArgument, std::string(kBadBotId));
}

}  // namespace talvik::core
