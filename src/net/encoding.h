#pragma once
// Text encodings used on the wire: percent-encoding, query strings and
// application/x-www-form-urlencoded bodies; Base64 is core's, named here too.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/error.h"

namespace talvik::net {

// Base64 is core's; decoding what browsers send takes Base64Padding::kOptional.
using core::base64_encode;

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
