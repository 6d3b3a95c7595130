// One text frame from the QQ gateway, read as a session reads it and, for a dispatch, turned
// into the event apps receive and the panel's event line.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "gateway/frames.h"
#include "pipeline/convert.h"
#include "targets.h"

namespace talvik::fuzz {

int gateway_frames(const std::uint8_t* data, std::size_t size) {
  auto frame = gateway::parse_frame(as_text(data, size));
  if (!frame) return 0;
  (void)gateway::heartbeat_period(frame->d);
  if (frame->op != gateway::kOpDispatch || !frame->t) return 0;

  const std::string event_id = frame->id.value_or("");
  auto converted =
      pipeline::convert_event("1001", *frame->t, event_id, frame->d, 1'700'000'000'000);
  if (!converted) return 0;
  if (!converted->event) fail("convert_event gave a null event");

  // Apps decode what they are given with a standard protobuf reader, which refuses text that
  // is not UTF-8: an event that does not survive its own wire form never reaches them.
  std::string bytes;
  if (!converted->event->SerializeToString(&bytes)) fail("event does not serialise");
  pipeline::v2::Event back;
  if (!back.ParseFromString(bytes)) fail("event does not decode from its own bytes");

  std::string line = pipeline::event_line_json(*frame->t, "1001", event_id, *converted, frame->d);
  boost::json::error_code ec;
  auto parsed = boost::json::parse(line, ec);
  if (ec || !parsed.is_object()) fail("event line is not a JSON object");

  if (const auto* d = frame->d.if_object()) {
    if (const auto* content = d->if_contains("content"); content && content->is_string()) {
      (void)pipeline::clean_content(content->get_string(), d->if_contains("mentions"));
    }
  }
  return 0;
}

}  // namespace talvik::fuzz
