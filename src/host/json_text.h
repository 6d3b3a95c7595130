#pragma once
// JSON text helpers of the host: a reader and the two writers.
//
// Manifests are written the way people read and diff them: members sorted by key at every
// level, two-space indent. Tool schemas travel as compact text with the same ordering, so one
// schema always gives the same bytes.

#include <boost/json/value.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::host {

// Parses any JSON text (duplicates are not checked). Errors carry the parser's text.
Result<boost::json::value> parse_json(std::string_view text);

// Pretty text: two-space indent, members in ascending key order, "[]" and "{}" when empty,
// no trailing newline.
std::string to_pretty_sorted(const boost::json::value& v);

// Compact text with members in ascending key order.
std::string to_compact_sorted(const boost::json::value& v);

// Writes `bytes` to `path` through a temporary file in the same folder and a rename, so that
// a reader never sees half a file. The error text is the system's.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file. The error text is the system's.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace talvik::host
