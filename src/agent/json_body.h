#pragma once
// JSON as the agent writes it on the platform's wire: compact, object keys in byte order,
// strings escaped the way the platform's own encoder escapes them (so that bodies compare
// byte for byte): <, > and & as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, and invalid
// UTF-8 replaced by U+FFFD.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::agent {

// Compact encoding of `v` with every object's keys sorted.
std::string encode_sorted(const boost::json::value& v);

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Reading answers leniently: a missing key or null leaves the target unchanged; a value of
// another type is an error (kInvalidArgument) naming the key.
Result<boost::json::value> parse_json(std::string_view text);
Status read_field(const boost::json::object& obj, std::string_view key, std::string& out);
// Integers only: 1.5, 1e3 and numbers past the 64-bit range are refused.
Status read_field(const boost::json::object& obj, std::string_view key, std::int64_t& out);

}  // namespace talvik::agent
