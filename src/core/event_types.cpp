/*
 * Translates between event numbers and names through one constant table, by index in one direction
 * and by a linear scan in the other.
 */
#include "core/event_types.h"

#include <array>

namespace talvik::core {
namespace {

// Index = number. Literals rather than the protobuf descriptor pool, so that a lookup takes no
// lock and allocates nothing.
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

std::string_view event_type_name(int number) noexcept {
  // The check has to precede the cast, which would turn -1 into a huge index. It also turns away
  // 0, though the table has an entry there.
  if (number < 1 || number > kEventTypeCount) return {};
  return kNames[static_cast<std::size_t>(number)];
}

std::optional<int> event_type_number(std::string_view name) noexcept {
  // An entry left out of the table's initializer would be an empty view, which an empty name would
  // match.
  if (name.empty()) return std::nullopt;
  for (int n = 1; n <= kEventTypeCount; ++n) {
    if (kNames[static_cast<std::size_t>(n)] == name) return n;
  }
  return std::nullopt;
}

}  // namespace talvik::core
