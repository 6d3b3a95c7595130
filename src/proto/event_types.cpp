/*
 * Converts between the generated event enum and the core name table by plain number, so both must
 * number the events alike.
 */
#include "core/event_types.h"
#include "proto/app.h"

namespace talvik::proto {

static_assert(kEventTypeCount == core::kEventTypeCount);

std::string_view event_type_name(v2::EventType type) noexcept {
  return core::event_type_name(static_cast<int>(type));
}

std::optional<v2::EventType> event_type_from_name(std::string_view name) noexcept {
  const auto n = core::event_type_number(name);
  if (!n) return std::nullopt;
  return static_cast<v2::EventType>(*n);
}

}  // namespace talvik::proto
