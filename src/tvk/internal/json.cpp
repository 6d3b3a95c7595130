/*
 * Turns JSON text into a Boost.JSON value and a value back into indented text. Parsing reports the
 * library's error code as its message, without throwing for bad input. Writing walks the value
 * recursively and lays out objects and arrays itself, while strings, numbers and other scalars go
 * to the library's serializer.
 */
#include "tvk/internal/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace talvik::tvk::internal {
namespace {

void newline(std::string& out, int depth) {
  out.push_back('\n');
  // Two spaces per level: depth 2 gives a newline and four spaces.
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_pretty(const boost::json::value& v, std::string& out, int depth) {
  if (const auto* obj = v.if_object()) {
    if (obj->empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : *obj) {
      if (!first) out.push_back(',');
      first = false;
      newline(out, depth + 1);
      // The key goes through the serializer as well, so that quotes and control characters in it
      // come out escaped.
      out += boost::json::serialize(boost::json::string_view(kv.key()));
      out += ": ";
      write_pretty(kv.value(), out, depth + 1);
    }
    newline(out, depth);
    out.push_back('}');
  } else if (const auto* arr = v.if_array()) {
    if (arr->empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : *arr) {
      if (!first) out.push_back(',');
      first = false;
      newline(out, depth + 1);
      write_pretty(item, out, depth + 1);
    }
    newline(out, depth);
    out.push_back(']');
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::expected<boost::json::value, std::string> parse_json(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return std::unexpected(ec.message());
  return v;
}

std::string to_pretty_json(const boost::json::value& value) {
  std::string out;
  write_pretty(value, out, 0);
  return out;
}

}  // namespace talvik::tvk::internal
