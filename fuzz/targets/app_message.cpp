// An app's request as it crosses the C ABI: protobuf bytes decoded by the host's reader.
#include "proto/app.h"
#include "targets.h"

namespace talvik::fuzz {

int app_message(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = as_text(data, size);
  proto::v2::FfiRequest request;
  auto decoded = proto::decode(bytes, request);
  if (!decoded) {
    if (request.ByteSizeLong() != 0) fail("a failed decode left a partial message");
    if (decoded.error().message().empty()) fail("a failed decode without a reason");
    return 0;
  }
  // What the host accepted, written out again, must read back the same.
  std::string again;
  if (!request.SerializeToString(&again)) fail("a decoded request does not serialise");
  proto::v2::FfiRequest second;
  if (!proto::decode(again, second)) fail("a re-encoded request does not decode");
  std::string third;
  second.SerializeToString(&third);
  if (third != again) fail("decode/encode is not stable");

  // The same bytes as the host's answer and as an event: the two other messages that cross.
  proto::v2::FfiResponse response;
  (void)proto::decode(bytes, response);
  proto::v2::Event event;
  (void)proto::decode(bytes, event);
  return 0;
}

}  // namespace talvik::fuzz
