#include <array>

#include "proto/app.h"

namespace talvik::proto {
namespace {

// Index = EventType number. Kept as literals rather than going through the descriptor pool so
// that lookups cost no locking and no allocation.
constexpr std::array<std::string_view, kEventTypeCount + 1> kNames = {
    "",
    "C2C_MESSAGE_CREATE",
    "GROUP_AT_MESSAGE_CREATE",
    "GROUP_MESSAGE_CREATE",
    "CHANNEL_AT_MESSAGE_CREATE",
    "CHANNEL_MESSAGE_CREATE",
    "DIRECT_MESSAGE_CREATE",
    "INTERACTION_CREATE",
    "FRIEND_ADD",
    "FRIEND_DEL",
    "C2C_MSG_RECEIVE",
    "C2C_MSG_REJECT",
    "GROUP_ADD_ROBOT",
    "GROUP_DEL_ROBOT",
    "GROUP_MSG_RECEIVE",
    "GROUP_MSG_REJECT",
    "GROUP_MEMBER_ADD",
    "GROUP_MEMBER_REMOVE",
    "MESSAGE_AUDIT_PASS",
    "MESSAGE_AUDIT_REJECT",
    "GROUP_JOIN_REQUEST",
};

}  // namespace

std::string_view event_type_name(v2::EventType type) noexcept {
  const int n = static_cast<int>(type);
  if (n < 1 || n > kEventTypeCount) return {};
  return kNames[static_cast<std::size_t>(n)];
}

std::optional<v2::EventType> event_type_from_name(std::string_view name) noexcept {
  if (name.empty()) return std::nullopt;
  for (int n = 1; n <= kEventTypeCount; ++n) {
    if (kNames[static_cast<std::size_t>(n)] == name) return static_cast<v2::EventType>(n);
  }
  return std::nullopt;
}

}  // namespace talvik::proto
