#pragma once
// The names of the events apps subscribe to, numbered as the app interface numbers its event
// types (1..20). Manifests, the protobuf event type and the statistics all go by this one list.

#include <optional>
#include <string_view>

namespace talvik::core {

inline constexpr int kEventTypeCount = 20;

// "C2C_MESSAGE_CREATE" for 1 ... "GROUP_JOIN_REQUEST" for 20; "" outside 1..20.
std::string_view event_type_name(int number) noexcept;

// The number of one of the twenty names (case-sensitive); nullopt for anything else, including
// EVENT_TYPE_UNSPECIFIED and "".
std::optional<int> event_type_number(std::string_view name) noexcept;

}  // namespace talvik::core
