/*
 * Copies one key of a parsed JSON object into the caller's variable, which is written only on
 * success, so a default set beforehand survives a missing key, null or an error.
 */
#include "agent/json_body.h"

#include <fmt/format.h>

namespace talvik::agent {

Status read_field(const boost::json::object& obj, std::string_view key, std::string& out) {
  const auto* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return make_error(ErrorCode::kInvalidArgument, fmt::format("\"{}\": not a string", key));
  }
  out = v->get_string();
  return {};
}

Status read_field(const boost::json::object& obj, std::string_view key, std::int64_t& out) {
  const auto* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  // Boost.JSON parses 1.5 and 1e3 as doubles and 9223372036854775808 as unsigned, so this test
  // refuses them.
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  return make_error(ErrorCode::kInvalidArgument, fmt::format("\"{}\": not an integer", key));
}

}  // namespace talvik::agent
