/*
 * Converts the tunnel's two records to and from JSON text. One pair of functions turns incoming
 * text into a Call and a Result into outgoing text; the other pair does the reverse. The encoders
 * append piece by piece to a string, so the key order is simply the order of the appends. The
 * decoders parse the whole text first, then copy fields out by key and stop at the first error. No
 * state is kept between calls.
 */
#include "agent/nodetunnel.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "agent/json_body.h"
#include "core/base64.h"
#include "core/json.h"
#include "net/encoding.h"

namespace talvik::nodetunnel {
namespace {

namespace json = boost::json;

// Strings as the platform's encoder writes them.
void append_json_string(std::string& out, std::string_view text) {
  core::append_json_string(out, text, core::kGoJson.escape);
}

// Writes out only after a successful decode, so a failed read leaves the caller's value as it was.
talvik::Status read_bytes(const json::object& obj, std::string_view key, std::string& out) {
  std::string b64;
  TRY(agent::read_field(obj, key, b64));
  // b64 starts empty, so a field accepted without a value ends here too and the body stays empty.
  if (b64.empty()) return {};
  auto bytes = core::base64_decode(b64, core::Base64Padding::kOptional);
  if (!bytes) {
    return make_error(ErrorCode::kInvalidArgument, fmt::format("\"{}\": invalid base64", key));
  }
  out = std::move(*bytes);
  return {};
}

}  // namespace

talvik::Result<Call> decode_call(std::string_view text) {
  ASSIGN_OR_RETURN(json::value v, core::parse_json(text));
  Call call;
  // JSON null gives a default Call, not an error. Its ID is empty, and tunnelLoop drops such a
  // call.
  if (v.is_null()) return call;
  if (!v.is_object()) return make_error(ErrorCode::kInvalidArgument, "call: not a JSON object");
  const json::object& obj = v.get_object();
  TRY(agent::read_field(obj, "id", call.ID));
  TRY(agent::read_field(obj, "method", call.Method));
  TRY(agent::read_field(obj, "path", call.Path));
  // A missing key and an explicit null both mean no headers; another wrong type fails the whole
  // call.
  if (const json::value* h = obj.if_contains("headers"); h != nullptr && !h->is_null()) {
    if (!h->is_object())
      return make_error(ErrorCode::kInvalidArgument, "\"headers\": not an object");
    for (const auto& kv : h->get_object()) {
      if (kv.value().is_null()) {
        // The bare subscript creates the entry, so a null value keeps the header name with an
        // empty string.
        call.Headers[std::string(kv.key())];
        continue;
      }
      if (!kv.value().is_string()) {
        return make_error(ErrorCode::kInvalidArgument, "\"headers\": value not a string");
      }
      call.Headers[std::string(kv.key())] = kv.value().get_string();
    }
  }
  TRY(read_bytes(obj, "body", call.Body));
  return call;
}

std::string encode_result(const Result& result) {
  std::string out;
  // Base64 writes 4 characters for 3 bytes: a 3000-byte body reserves 64 + 4000 + 4 = 4068. This
  // only saves regrowth; long headers may still exceed it.
  out.reserve(64 + result.Body.size() / 3 * 4 + 4);
  out.append("{\"status\":");
  out.append(std::to_string(result.Status));
  if (!result.Headers.empty()) {
    out.append(",\"headers\":{");
    bool first = true;
    for (const auto& [name, values] : result.Headers) {
      if (!first) out.push_back(',');
      // Cleared before the empty-list branch, so the continue there does not cost the next header
      // its comma.
      first = false;
      append_json_string(out, name);
      out.push_back(':');
      if (values.empty()) {
        out.append("null");  // a nil list, as the platform's encoder writes it
        continue;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, values[i]);
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  if (!result.Body.empty()) {
    out.append(",\"body\":\"");
    // The Base64 alphabet has no quote or backslash, so the body needs no JSON escaping.
    out.append(net::base64_encode(result.Body));
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// The first three keys are written even when empty, as in {"id":"7","method":"","path":"/x"}.
std::string encode_call(const Call& call) {
  std::string out = "{\"id\":";
  append_json_string(out, call.ID);
  out.append(",\"method\":");
  append_json_string(out, call.Method);
  out.append(",\"path\":");
  append_json_string(out, call.Path);
  if (!call.Headers.empty()) {
    out.append(",\"headers\":{");
    bool first = true;
    for (const auto& [name, value] : call.Headers) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, name);
      out.push_back(':');
      append_json_string(out, value);
    }
    out.push_back('}');
  }
  if (!call.Body.empty()) {
    out.append(",\"body\":\"");
    out.append(net::base64_encode(call.Body));
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// More lenient about headers than decode_call: a value of the wrong type is passed over instead of
// failing the result.
talvik::Result<Result> decode_result(std::string_view text) {
  ASSIGN_OR_RETURN(json::value v, core::parse_json(text));
  if (!v.is_object()) return make_error(ErrorCode::kInvalidArgument, "result: not a JSON object");
  const json::object& obj = v.get_object();
  Result r;
  std::int64_t status = 0;
  TRY(agent::read_field(obj, "status", status));
  r.Status = static_cast<int>(status);
  if (const json::value* h = obj.if_contains("headers"); h != nullptr && h->is_object()) {
    for (const auto& kv : h->get_object()) {
      // The entry is made before the type check, so the null that encode_result writes for an
      // empty list comes back as a name with an empty list.
      auto& list = r.Headers[std::string(kv.key())];
      if (!kv.value().is_array()) continue;
      for (const auto& item : kv.value().get_array()) {
        if (item.is_string()) list.emplace_back(item.get_string());
      }
    }
  }
  TRY(read_bytes(obj, "body", r.Body));
  return r;
}

}  // namespace talvik::nodetunnel
