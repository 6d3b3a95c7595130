#pragma once
// Text encodings used on the wire: Base64 encoding (standard alphabet, with padding),
// percent-encoding, query strings and application/x-www-form-urlencoded bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace talvik::net {

// Standard Base64 with '=' padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Decoding is core::base64_decode (with Base64Padding::kOptional for what browsers send).

// Percent-decodes; with `plus_as_space`, '+' becomes ' ' (form and query
// values). A '%' not followed by two hex digits is kept as it is rather than
// refused, as browsers do.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// Encodes everything except ALPHA / DIGIT / "-._~" (RFC 3986 unreserved) as
// %XX.
std::string percent_encode(std::string_view text);

using Params = std::vector<std::pair<std::string, std::string>>;

// Parses "a=1&b=x+y&c" (query strings and form bodies alike): names and values
// are decoded with '+' as space; a pair without '=' has an empty value; empty
// pairs are skipped.
Params parse_form(std::string_view text);
// The application/x-www-form-urlencoded form of the pairs, in order:
// "a=1&b=x+y&c=%2F".
std::string form_encode(const Params& params);
// The first value of `name`, or nullptr.
const std::string* find_param(const Params& params, std::string_view name) noexcept;

}  // namespace talvik::net
