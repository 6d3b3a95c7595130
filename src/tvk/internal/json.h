#pragma once
// JSON helpers shared by the package layer's readers and writers.

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace talvik::tvk::internal {

// Parses one JSON document; the error is the parser's description.
std::expected<boost::json::value, std::string> parse_json(std::string_view text);

// Pretty form with a two-space indent, keys in insertion order, no trailing newline:
//   {
//     "key": "value",
//     "list": []
//   }
std::string to_pretty_json(const boost::json::value& value);

}  // namespace talvik::tvk::internal
