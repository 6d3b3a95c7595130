#pragma once
// The talvik.app.v2 messages (generated from sdk/proto/talvik/app/v2/app.proto) and the few
// helpers the framework needs around them.
//
// Thread safety: the functions here are pure and may be called from any thread. A generated
// message is like any value: concurrent reads of one message are safe, writes are not.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "talvik/app/v2/app.pb.h"  // IWYU pragma: export

namespace talvik::proto {

namespace v2 = ::talvik::app::v2;

// Decodes `bytes` into `out` (cleared first) by the standard proto3 rules: unknown fields are
// skipped, a scalar repeated on the wire keeps its last value, a repeated message is merged.
// Fails with kInvalidArgument and one of these texts, which apps see inside the host's
// "FfiRequest 解码失败: {}" answer:
//   "invalid varint", "invalid key value: {n}", "invalid wire type value: {n}",
//   "invalid wire type: {found} (expected {expected})", "invalid tag value: 0",
//   "buffer underflow", "delimited length exceeded", "unexpected end group tag",
//   "recursion limit reached" (nesting deeper than 100 levels),
//   "invalid string value: data is not UTF-8 encoded".
// On failure `out` is left cleared.
Status decode(std::string_view bytes, google::protobuf::Message& out);

// The largest nesting of messages and groups that `decode` accepts below the top level.
inline constexpr int kRecursionLimit = 100;

// EventType <-> the names manifests subscribe with ("C2C_MESSAGE_CREATE" ... "GROUP_JOIN_REQUEST").
// `event_type_name` gives "" for values outside 1..20; `event_type_from_name` accepts only the
// twenty subscribable names (not EVENT_TYPE_UNSPECIFIED) and is case-sensitive.
std::string_view event_type_name(v2::EventType type) noexcept;
std::optional<v2::EventType> event_type_from_name(std::string_view name) noexcept;

inline constexpr int kEventTypeCount = 20;

// The longest id the framework takes from outside (QQ event ids, message ids, openids) or from
// an app naming one. QQ's own are well under 100 bytes; anything longer is refused.
inline constexpr std::size_t kMaxIdBytes = 128;

}  // namespace talvik::proto
