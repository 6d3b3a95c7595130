#pragma once
// What a gateway session hands to the event pipeline through the bot manager's channel.

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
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
  // The frame's text as received and where the text of `d` lies in it, so that `d` can be
  // shown as it came without being written out again. Empty for an event that was not read
  // from a gateway (injected or made up), and when the frame's text could not be used.
  std::string frame;
  std::size_t data_offset = 0;
  std::size_t data_size = 0;

  std::string_view data_text() const {
    return std::string_view(frame).substr(data_offset, data_size);
  }
};

// The session is about to wait and reconnect.
struct ReconnectingEvent {};

struct GatewayEvent {
  using Kind = std::variant<ReadyEvent, DispatchEvent, ReconnectingEvent>;
  std::string bot_id;
  Kind kind;
};

}  // namespace talvik::gateway
