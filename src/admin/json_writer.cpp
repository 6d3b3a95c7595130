/*
 * Serializes a JSON value to compact text by walking it recursively and appending to one string
 * that the whole walk shares. Strings and object keys go through the same escaping, and doubles
 * take their own path, which callers can also use alone. Since the helpers only append, none may
 * assume that the output starts empty.
 */
#include "admin/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace talvik::admin {
namespace json = boost::json;
namespace {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unescaped bytes are copied in runs: for a"b the quote at index 1 flushes "a", writes the
  // escape and sets `run` to 2, and the append after the loop copies "b".
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because with a signed char UTF-8 bytes from 0x80 up would be negative and count as
    // control characters.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <class Int>
void append_int(std::string& out, Int i) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

void append_value(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out.append("null");
      return;
    case json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case json::kind::int64:
      append_int(out, v.get_int64());
      return;
    case json::kind::uint64:
      append_int(out, v.get_uint64());
      return;
    case json::kind::double_:
      append_json_double(out, v.get_double());
      return;
    case json::kind::string:
      append_string(out, v.get_string());
      return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, kv.key());
        out.push_back(':');
        append_value(out, kv.value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_json_double(std::string& out, double d) {
  // Must come first: to_chars would write "inf" or "nan".
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Fixed notation of a double is at most 309 digits before the point or 324 after it.
  char buf[400];
  // With no precision given, to_chars picks the shortest digits that read back to the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, res.ptr);
  // A whole number still reads as a number with decimals, as the field is documented.
  if (std::find(buf, res.ptr, '.') == res.ptr) out.append(".0");
}

std::string to_json_text(const json::value& v) {
  std::string out;
  out.reserve(256);
  append_value(out, v);
  return out;
}

}  // namespace talvik::admin
