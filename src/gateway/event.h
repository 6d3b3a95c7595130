#pragma once
// What a gateway session hands to the event pipeline through the bot manager's channel.

#include <boost/json/value.hpp>

#include <string>
#include <variant>

namespace talvik::gateway {

// The session is usable again: `data` is the READY frame's `d`, or null after RESUMED.
struct ReadyEvent {
  boost::json::value data;
};

// Every other dispatch: the frame's `t`, its event id (frame `id`, else `d.id`, else empty)
// and its `d`.
struct DispatchEvent {
  std::string event_type;
  std::string event_id;
  boost::json::value data;
};

// The session is about to wait and reconnect.
struct ReconnectingEvent {};

struct GatewayEvent {
  using Kind = std::variant<ReadyEvent, DispatchEvent, ReconnectingEvent>;
  std::string bot_id;
  Kind kind;
};

}  // namespace talvik::gateway
