#pragma once
// An app's manifest.json as the app host reads and checks it. The rules live here, below both
// the host that loads apps and the packer that signs them, so that a package the packer accepts
// is one the host will load and the two can never drift apart.
//
// Thread safety: the functions share no state. Ownership: values in, values out.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/event_types.h"

namespace talvik::tvk {

// A tool that an app offers to other apps.
struct ToolDecl {
  std::string name;
  std::string description;
  boost::json::value parameters;  // a JSON Schema object, or null
};

// The members of manifest.json that the host reads. Unknown members are ignored here and kept
// when the host rewrites the file.
struct ManifestFile {
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::string icon;
  std::vector<std::string> entry;  // only the first element is used
  std::vector<std::string> subscribe;
  std::vector<std::string> capabilities;
  bool persist = false;
  // How many of the app's events may be in its handler at once, each on a thread of its own:
  // 1 to kMaxConcurrency (validated), 1 when absent. Events of one conversation still come one
  // at a time and in order.
  std::int64_t concurrency = 1;
  std::string settings_ui;
  std::vector<ToolDecl> tools;
};

inline constexpr std::int64_t kMaxConcurrency = 256;

// Parses manifest bytes. Fails with kInvalidArgument and "duplicate field `{key}`",
// "missing field `name`", "invalid type: {found}, expected {what}" (for a member of the wrong
// JSON type) or the JSON parser's text. Does not validate values; see `validate_manifest`.
Result<ManifestFile> parse_manifest(std::string_view bytes);

// Like `parse_manifest`, for the manifest of a package before installation: there `entry` may
// also be a platform map ({"linux": ..., "windows": ...}), which installation turns into a
// list. A map leaves `entry` empty here; `read_package_info` reads and checks it.
Result<ManifestFile> parse_package_manifest(std::string_view bytes);

// The checks that run after parsing, in their fixed order; the first failure is the error
// (kInvalidArgument, user-facing text).
Status validate_manifest(const ManifestFile& m);

// The name rules shared by the manifest, the data folder and the key-value namespace:
// non-empty, not "." or "..", neither '/' nor '\'.
bool is_valid_app_name(std::string_view name) noexcept;

// Event type numbers 1..20 by the names manifests subscribe with.
using core::event_type_name;
using core::event_type_number;

// Bit n set for each subscribed event type number n (names are assumed validated).
std::uint32_t subscription_mask(const std::vector<std::string>& subscribe) noexcept;

// The capability groups a manifest may declare.
bool is_capability_group(std::string_view group) noexcept;

// The entry points an app library exports: the four the host requires, in the order it looks
// them up, and the optional one.
inline constexpr std::string_view kRequiredExports[] = {
    "talvik_app_abi_version", "talvik_app_init", "talvik_app_on_event", "talvik_app_shutdown"};
inline constexpr std::string_view kOptionalExport = "talvik_app_on_ui_action";

}  // namespace talvik::tvk
