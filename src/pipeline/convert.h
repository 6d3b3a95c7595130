#pragma once
// Turning one QQ gateway dispatch into the `Event` message that apps receive.
//
// Conversion reads the dispatch data `d` in place and copies only the fields it keeps. Missing
// or mistyped members never fail a conversion: they give "", false, 0 or an empty list.
//
// Thread safety: every function here is pure and may be called from any thread.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/app.h"

namespace talvik::pipeline {

namespace v2 = proto::v2;

// Which passive-reply credential an event opens (window and number of replies in
// `reply_window_ms` / `reply_limit`).
enum class ReplyKind : std::int8_t {
  kGroupMessage = 0,    // 5 minutes, 5 replies
  kC2cMessage = 1,      // 60 minutes, 4 replies
  kChannelMessage = 2,  // channel and direct messages: 5 minutes, 100 replies
  kOther = 3,           // any other event with an event id: 5 minutes, 5 replies
};

std::int64_t reply_window_ms(ReplyKind kind) noexcept;
std::int32_t reply_limit(ReplyKind kind) noexcept;

// The text members are views into the dispatch's `d` and event id given to `convert_event`,
// valid while those are: the pipeline reads them at once, and each reaches its owners (the
// credential table, the message-log entry) with the one copy that owner keeps.
struct ConvertedEvent {
  // Never null. Shared because the same message is published to every bus subscriber.
  std::shared_ptr<v2::Event> event;
  // "group", "c2c", "channel", "direct", "interaction" or "audit" (static text).
  std::string_view scene;
  // The group, user or channel id the event came from; empty for audit results.
  std::string_view target;
  // The message or event id a passive reply may refer to; empty: no credential.
  std::string_view reply_id;
  ReplyKind reply_kind = ReplyKind::kOther;
  // The message id that ties this event to other message-log rows; empty: none.
  std::string_view correlation_id;
  // The QQ audit id of an audit result; empty: none.
  std::string_view audit_id;
};

// The EventType for a dispatch type `t` as QQ sends it ("AT_MESSAGE_CREATE" is
// CHANNEL_AT_MESSAGE_CREATE, "MESSAGE_CREATE" is CHANNEL_MESSAGE_CREATE, the other eighteen
// keep their names), or EVENT_TYPE_UNSPECIFIED for anything else.
v2::EventType event_type_for_dispatch(std::string_view t) noexcept;

// Converts one dispatch. `event_id` is the dispatch's event id (may be empty), `now_ms` the
// handling instant in milliseconds since the Unix epoch. Returns nullopt only for a `t` outside
// the twenty known types.
std::optional<ConvertedEvent> convert_event(std::string_view bot_id, std::string_view t,
                                            std::string_view event_id, const boost::json::value& d,
                                            std::int64_t now_ms);

// The content of a group or channel message as apps see it: every mention markup of the bot
// (mentions with `is_you` or `bot` true, by `id` and `member_openid`) replaced by a space,
// then leading mention tags of anyone stripped, then trimmed. `mentions` is d.mentions (may be
// null or of any type). Linear in the size of the content and the mention list.
std::string clean_content(std::string_view content, const boost::json::value* mentions);

// QQ's integers that may come as a number or as decimal text (`audit_time`, `apply_at`):
// a JSON integer below 2^63; or "[+-]digits" within 64 bits signed. Anything else gives 0.
// Negative values come back as their two's complement.
std::uint64_t qq_integer(const boost::json::value* v) noexcept;

// `text` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode(std::string_view text) noexcept;

// The JSON object of the "EVENT {json}" log line that the panel shows as its event table.
// `raw` is `d` itself when its compact text is at most 4096 bytes, else that text cut at a
// character boundary and marked "…（载荷截断，原 {n} 字节）". Serialising `d` streams through
// a fixed buffer, so a payload of megabytes costs no more than one pass. The text starts after
// `prefix` spaces, room for the caller to put a line's lead-in without copying the rest.
// `d_text` is the text `d` was parsed from, when there is one: where it is already the compact
// text (no white space between tokens, the serialiser's escapes, integers only), it is copied
// instead of serialising `d`, with the same result.
std::string event_line_json(std::string_view t, std::string_view bot_id, std::string_view event_id,
                            const ConvertedEvent& converted, const boost::json::value& d,
                            std::size_t prefix = 0, std::string_view d_text = {});

// Whether `text`, the JSON text that `d` was parsed from, is exactly what serialising `d`
// compactly gives: no white space between tokens, strings escaped as the serialiser escapes
// them (\" \\ \b \f \n \r \t, \u00xx for other control characters, nothing else),
// integers only, and no repeated member name. One pass over the text and the tree, no
// allocation.
bool is_compact_text_of(std::string_view text, const boost::json::value& d);

inline constexpr std::size_t kEventLineRawLimit = 4096;
inline constexpr std::size_t kSummaryChars = 120;

}  // namespace talvik::pipeline
