#pragma once
// The JSON text of the panel's answers.
//
// Boost.JSON 1.81 prints doubles in exponent form ("0E0" for zero, "1.25E1" for 12.5) and has
// no option to change that; it also writes "NaN" and "Infinity", which no JSON reader accepts.
// Panel figures are read by people and by scripts, so doubles come out in plain decimal form
// with a fractional part ("0.0", "12.5", "-3.0"), the shortest text that reads back to the same
// double; a value that is not finite becomes null, as in browsers' JSON.stringify. Everything
// else is byte for byte what boost::json::serialize writes.

#include <boost/json/value.hpp>
#include <string>

namespace talvik::admin {

// Compact JSON text of `v`.
std::string to_json_text(const boost::json::value& v);

// Appends the plain decimal text of `d` (or "null") to `out`.
void append_json_double(std::string& out, double d);

}  // namespace talvik::admin
