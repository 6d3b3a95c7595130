#pragma once
// QQ gateway frames: reading one incoming frame and writing the frames a session sends.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvik::gateway {

enum Opcode : std::int64_t {
  kOpDispatch = 0,
  kOpHeartbeat = 1,
  kOpIdentify = 2,
  kOpResume = 6,
  kOpReconnect = 7,
  kOpInvalidSession = 9,
  kOpHello = 10,
  kOpHeartbeatAck = 11,
};

// One incoming frame. Members of the wrong type make the frame unreadable, as a strict
// reader would; a missing `d` is null.
struct RawPayload {
  std::int64_t op = 0;
  // Its nodes live in blocks of memory of their own, freed with the last copy.
  boost::json::value d;
  std::optional<std::uint64_t> s;
  std::optional<std::string> t;
  std::optional<std::string> id;
  // The text of `d` as received: a view into the text that was parsed (empty when `d` is
  // missing or when a member name at the frame's top is written with an escape, which this
  // reader does not decode).
  std::string_view d_text;
};

// nullopt when the text is not JSON or not a frame.
std::optional<RawPayload> parse_frame(std::string_view text);

// Where the value of the member `key` of the JSON object `text` lies in it (the last one when
// the key repeats, as the parser keeps the last), or nullopt when there is none or a member
// name is written with an escape. `text` must be valid JSON (already parsed).
std::optional<std::pair<std::size_t, std::size_t>> find_member_text(std::string_view text,
                                                                    std::string_view key);

// The heartbeat period announced by a Hello's `d`: a non-negative integer or a string of
// decimal digits with an optional leading '+', in milliseconds. Anything else, and 0 (which
// would make a timer without a period), gives the default of 41250 ms.
std::chrono::milliseconds heartbeat_period(const boost::json::value& hello_d);

std::string identify_frame(std::string_view access_token, std::int64_t intents);
std::string resume_frame(std::string_view access_token, std::string_view session_id,
                         std::optional<std::uint64_t> seq);
// {"op":1,"d":<seq>}, exactly {"op":1,"d":null} before any sequence number.
std::string heartbeat_frame(std::optional<std::uint64_t> seq);

// The close codes after which reconnecting cannot help (bad token, intents or sharding).
bool is_fatal_close(std::uint16_t code) noexcept;
// Close codes after which the old session cannot be resumed.
bool clears_resume(std::uint16_t code) noexcept;

}  // namespace talvik::gateway
