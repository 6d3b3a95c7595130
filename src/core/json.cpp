/*
 * Turns Boost.JSON values into text in a chosen style, and turns text and object members back into
 * values, with failures returned as errors. Writing starts in append_json, which hands the root to
 * a Writer; value() picks the form by kind and recurses through array() and object(), carrying the
 * nesting level for indentation. Output is appended to one string owned by the caller, and strings
 * and doubles go through functions that can also be called on their own. The member readers share
 * one lookup, so a missing key reads the same whatever type was wanted.
 */
#include "core/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/utf8.h"

namespace talvik::core {
namespace json = boost::json;
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u00(std::string& out, unsigned char c) {
  out.append("\\u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// The escape of an ASCII byte, or an empty view when it is written as it is.
std::string_view short_escape(unsigned char c, JsonEscape escape) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return escape == JsonEscape::kStandard ? "\\b" : "";
    case '\f': return escape == JsonEscape::kStandard ? "\\f" : "";
    default: return "";
  }
}

bool needs_escape(unsigned char c, JsonEscape escape) {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  if (escape != JsonEscape::kGo) return false;
  // For bytes from 0x80 up, true means that append_go_non_ascii must look at them; a valid
  // sequence is still copied unchanged there.
  return c == '<' || c == '>' || c == '&' || c >= 0x80;
}

// Go's handling of the bytes from `s[i]` on, where `s[i]` is at least 0x80. Returns how many
// bytes it took.
std::size_t append_go_non_ascii(std::string& out, std::string_view s, std::size_t i) {
  std::size_t n = utf8_sequence_length(s, i);
  if (n == 0) {
    out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
    // Taking one byte lets the next be judged afresh, so the three bytes ED A0 80 give three
    // replacements.
    return 1;
  }
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) {
    // Line and paragraph separators end JavaScript string literals.
    out.append(b(2) == 0xA8 ? "\\u2028" : "\\u2029");
  } else {
    out.append(s.substr(i, n));
  }
  return n;
}

template <class Int>
void append_int(std::string& out, Int i) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room. It writes no terminator; res.ptr marks the end.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

// Holds references to the output and the style, so both must outlive it. Recursion goes as deep as
// the value is nested.
class Writer {
 public:
  Writer(std::string& out, const JsonStyle& style) : out_(out), style_(style) {}

  void value(const json::value& v, int level) {
    switch (v.kind()) {
      case json::kind::null: out_.append("null"); return;
      case json::kind::bool_: out_.append(v.get_bool() ? "true" : "false"); return;
      case json::kind::int64: append_int(out_, v.get_int64()); return;
      case json::kind::uint64: append_int(out_, v.get_uint64()); return;
      case json::kind::double_: append_json_double(out_, v.get_double(), style_.doubles); return;
      case json::kind::string: append_json_string(out_, v.get_string(), style_.escape); return;
      case json::kind::array: array(v.get_array(), level); return;
      case json::kind::object: object(v.get_object(), level); return;
    }
  }

 private:
  void array(const json::array& a, int level) {
    if (a.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out_.push_back(',');
      first = false;
      newline(level + 1);
      value(e, level + 1);
    }
    newline(level);
    out_.push_back(']');
  }

  void object(const json::object& o, int level) {
    if (o.empty()) {
      out_.append("{}");
      return;
    }
    // Sorting pointers leaves the caller's object untouched and copies no members.
    std::vector<const json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    if (style_.keys == JsonKeys::kSorted) {
      std::ranges::sort(members, [](const auto* a, const auto* b) { return a->key() < b->key(); });
    }
    out_.push_back('{');
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out_.push_back(',');
      first = false;
      newline(level + 1);
      append_json_string(out_, kv->key(), style_.escape);
      out_.append(style_.indent > 0 ? ": " : ":");
      value(kv->value(), level + 1);
    }
    // The closing brace goes back to the object's own level, one less than its members.
    newline(level);
    out_.push_back('}');
  }

  void newline(int level) {
    // In compact styles this writes nothing, so array() and object() can call it unconditionally.
    // With indent 2, level 2 starts a line with four spaces.
    if (style_.indent <= 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(style_.indent), ' ');
  }

  std::string& out_;
  const JsonStyle& style_;
};

}  // namespace

// Copies unescaped stretches in one go. For a"b the quote at index 1 flushes "a", its escape is
// appended, run moves to 2, and the final append copies "b". The text must not view into `out`,
// since growing it may move those bytes.
void append_json_string(std::string& out, std::string_view text, JsonEscape escape) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c, escape)) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (c >= 0x80) {
      i += append_go_non_ascii(out, text, i);
    } else {
      std::string_view e = short_escape(c, escape);
      if (e.empty()) {
        append_u00(out, c);
      } else {
        out.append(e);
      }
      ++i;
    }
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Each format deals with non-finite values before any digits are written, since neither fmt nor
// to_chars would give JSON for them.
void append_json_double(std::string& out, double d, JsonDoubles format) {
  if (format == JsonDoubles::kBoost) {
    // Boost.JSON 1.81 writes "Infinity", which no JSON reader takes back. A number too large for
    // a double ("1e400", from any peer) reads as infinity, so it is written as a number that
    // reads as infinity again; NaN has no such form.
    if (std::isnan(d)) {
      out.append("null");
    } else if (std::isinf(d)) {
      out.append(d > 0 ? "1e99999" : "-1e99999");
    } else {
      out.append(json::serialize(json::value(d)));
    }
    return;
  }
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (format == JsonDoubles::kShortest) {
    fmt::format_to(std::back_inserter(out), "{}", d);
    return;
  }
  // Fixed notation of a double is at most 309 digits before the point or 324 after it.
  char buf[400];
  // Without a precision, to_chars picks the fewest digits that read back to the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, res.ptr);
  // A whole number still reads as a number with decimals.
  if (std::find(buf, res.ptr, '.') == res.ptr) out.append(".0");
}

void append_json(std::string& out, const json::value& v, const JsonStyle& style) {
  Writer(out, style).value(v, 0);
}

std::string write_json(const json::value& v, const JsonStyle& style) {
  std::string out;
  out.reserve(256);
  append_json(out, v, style);
  return out;
}

// The error_code overload reports malformed text through `ec` rather than by throwing. Empty input
// and text after the document are errors too.
Result<json::value> parse_json(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return make_error(ErrorCode::kInvalidArgument, ec.message());
  return v;
}

std::string describe_json_value(const boost::json::value& v) {
  namespace json = boost::json;
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
    case json::kind::string: {
      std::string out = "string ";
      append_json_string(out, v.get_string());
      return out;
    }
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  // Reached by none of the kinds listed above; it gives the function a return value on every path.
  return "value";
}

namespace {

// The member, or the "missing field" error.
Result<const boost::json::value*> member(const boost::json::object& obj, std::string_view key) {
  // The returned pointer refers into `obj` and is good only while that member stays in place. A
  // member that holds null counts as present, so callers report it as a wrong type, not as
  // missing.
  const boost::json::value* v = obj.if_contains(boost::json::string_view(key.data(), key.size()));
  if (v == nullptr)
    return make_error(ErrorCode::kInvalidArgument, fmt::format("missing field `{}`", key));
  return v;
}

}  // namespace

Result<std::string> string_member(const boost::json::object& obj, std::string_view key) {
  ASSIGN_OR_RETURN(const boost::json::value* v, member(obj, key));
  const boost::json::string* s = v->if_string();
  if (s == nullptr) {
    return make_error(ErrorCode::kInvalidArgument,
                      fmt::format("invalid type for `{}`, expected a string", key));
  }
  // Builds the copy from pointer and length, so embedded zero bytes survive and the result does
  // not depend on `obj`.
  return std::string(s->data(), s->size());
}

Result<std::int64_t> int_member(const boost::json::object& obj, std::string_view key) {
  ASSIGN_OR_RETURN(const boost::json::value* v, member(obj, key));
  // Tests the stored kind and converts nothing: 1.0 is held as a double and 9223372036854775808 as
  // unsigned, so both are refused.
  if (!v->is_int64()) {
    return make_error(ErrorCode::kInvalidArgument,
                      fmt::format("invalid type for `{}`, expected an integer", key));
  }
  return v->get_int64();
}

}  // namespace talvik::core
