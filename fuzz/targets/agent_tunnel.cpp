// What the platform sends the node agent: tunnelled panel calls and the answers of the node
// API (heartbeat, job list, job credential). The first byte picks the reader.
#include "agent/json_body.h"
#include "core/json.h"
#include "agent/node_api.h"
#include "agent/nodetunnel.h"
#include "agent/tunnel.h"
#include "targets.h"

namespace talvik::fuzz {

int agent_tunnel(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto call = nodetunnel::decode_call(text);
      if (!call) return 0;
      // What the agent decoded, encoded again, reads back the same.
      auto again = nodetunnel::decode_call(nodetunnel::encode_call(*call));
      if (!again) fail("an encoded call does not decode: " + again.error().message());
      if (again->ID != call->ID || again->Method != call->Method || again->Path != call->Path ||
          again->Headers != call->Headers || again->Body != call->Body) {
        fail("a call changed across encode and decode");
      }
      for (const auto& [name, value] : call->Headers) (void)agent::canonical_header_name(name);
      break;
    }
    case 1: {
      auto result = nodetunnel::decode_result(text);
      if (!result) return 0;
      auto again = nodetunnel::decode_result(nodetunnel::encode_result(*result));
      if (!again) fail("an encoded result does not decode: " + again.error().message());
      if (again->Status != result->Status || again->Body != result->Body) {
        fail("a result changed across encode and decode");
      }
      break;
    }
    case 2: (void)agent::decode_heartbeat(text); break;
    case 3: (void)agent::decode_jobs(text); break;
    case 4: (void)agent::decode_credential(text); break;
    case 5: {
      (void)agent::local_base_url(text);
      (void)agent::canonical_header_name(text);
      if (auto v = core::parse_json(text)) (void)core::write_json(*v, core::kGoJson);
      break;
    }
  }
  return 0;
}

}  // namespace talvik::fuzz
