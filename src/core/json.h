#pragma once
// The one JSON writer of the tree, and its one string escaper.
//
// Each peer reads our JSON its own way, so the writer has a few options rather than one form;
// the styles below name the combinations that are in use, and their bytes are pinned by tests.
//
// Boost.JSON 1.81 prints doubles in exponent form ("0E0", "1.25E1") and writes non-finite ones
// as text no JSON reader accepts ("Infinity"); `JsonDoubles` chooses plain forms instead, and
// every form here writes only JSON. A number too large for a double parses as infinity, so a
// tree read from outside and handed on (to an app, into a log line) is written by this writer.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::core {

enum class JsonKeys {
  kInserted,  // members in the order the object holds them
  kSorted,    // members in ascending byte order of their keys, at every level
};

// Which characters of a string are escaped. All sets escape '"', '\\' and every byte below
// 0x20; a control byte without a short form becomes \u00xx (lowercase hex).
enum class JsonEscape {
  // As Boost.JSON writes: short forms \b \f \n \r \t; other bytes as they are.
  kStandard,
  // The log lines' form: short forms \n \r \t only (so \b is \u0008).
  kLog,
  // As Go's encoding/json writes, for bodies the platform compares byte for byte: short forms
  // \n \r \t; '<', '>' and '&' as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and
  // \u2029; each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
  kGo,
};

enum class JsonDoubles {
  // What Boost.JSON writes ("1.25E1", "0E0"); kept where stored bytes were written so. Not
  // finite: "1e99999" / "-1e99999" (they read back as infinity), NaN as null.
  kBoost,
  // Fixed notation with a fractional part ("0.0", "12.5", "1000000000000000000000.0"), the
  // shortest text that reads back to the same double; not finite: null.
  kPlainDecimal,
  // The shortest round-trip form ("1.5", "0", "1e+21"); not finite: null.
  kShortest,
};

struct JsonStyle {
  JsonKeys keys = JsonKeys::kInserted;
  // 0: compact. Otherwise members and elements one per line, indented this many spaces a level,
  // ": " after keys, "{}" and "[]" when empty, no trailing newline.
  int indent = 0;
  JsonEscape escape = JsonEscape::kStandard;
  JsonDoubles doubles = JsonDoubles::kBoost;
};

// The panel's answers: compact, as inserted, Boost's escapes, plain decimals.
inline constexpr JsonStyle kPanelJson{JsonKeys::kInserted, 0, JsonEscape::kStandard,
                                      JsonDoubles::kPlainDecimal};
// The agent's bodies on the platform's wire: compact, sorted, Go's escapes and numbers.
inline constexpr JsonStyle kGoJson{JsonKeys::kSorted, 0, JsonEscape::kGo, JsonDoubles::kShortest};
// Files people read and diff (manifests, trust lists): two-space indent.
inline constexpr JsonStyle kPrettyJson{JsonKeys::kInserted, 2, JsonEscape::kStandard,
                                       JsonDoubles::kBoost};
inline constexpr JsonStyle kPrettySortedJson{JsonKeys::kSorted, 2, JsonEscape::kStandard,
                                             JsonDoubles::kBoost};
// One value always gives the same bytes (tool schemas).
inline constexpr JsonStyle kCompactSortedJson{JsonKeys::kSorted, 0, JsonEscape::kStandard,
                                              JsonDoubles::kBoost};

// The text of `v` in `style`.
std::string write_json(const boost::json::value& v, const JsonStyle& style = {});
void append_json(std::string& out, const boost::json::value& v, const JsonStyle& style = {});

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text,
                        JsonEscape escape = JsonEscape::kStandard);

// Appends the text of `d` (or "null" where the format has no form for it).
void append_json_double(std::string& out, double d, JsonDoubles format);

// How a serde-style reader names a value of the wrong type in its message: "null",
// "boolean `true`", "integer `7`", "floating point `0.5`", "string \"x\"" (escaped as JSON),
// "sequence", "map".
std::string describe_json_value(const boost::json::value& v);

// Parses one JSON document (duplicate keys are not checked); the error (kInvalidArgument)
// carries the parser's text.
Result<boost::json::value> parse_json(std::string_view text);

// The member `key` of `obj` as a string or as a signed 64-bit integer. The errors
// (kInvalidArgument) read as a serde reader's: "missing field `key`", "invalid type for `key`,
// expected a string" (or "an integer").
Result<std::string> string_member(const boost::json::object& obj, std::string_view key);
Result<std::int64_t> int_member(const boost::json::object& obj, std::string_view key);

}  // namespace talvik::core
