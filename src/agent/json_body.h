#pragma once
// Reading the platform's JSON answers. Writing is core's: core::kGoJson is the form the
// platform's own encoder writes, so that bodies compare byte for byte.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::agent {

// Reading answers leniently: a missing key or null leaves the target unchanged; a value of
// another type is an error (kInvalidArgument) naming the key.
Status read_field(const boost::json::object& obj, std::string_view key, std::string& out);
// Integers only: 1.5, 1e3 and numbers past the 64-bit range are refused.
Status read_field(const boost::json::object& obj, std::string_view key, std::int64_t& out);

}  // namespace talvik::agent
