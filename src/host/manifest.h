#pragma once
// An app's manifest.json: reading, checking, and the developer manifest.

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvik::host {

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
  std::string settings_ui;
  std::vector<ToolDecl> tools;
};

// Parses manifest bytes. Fails with kInvalidArgument and "duplicate field `{key}`",
// "missing field `name`", "invalid type: {found}, expected {what}" (for a member of the wrong
// JSON type) or the JSON parser's text. Does not validate values; see `validate_manifest`.
Result<ManifestFile> parse_manifest(std::string_view bytes);

// The checks that run after parsing, in their fixed order; the first failure is the error
// (kInvalidArgument, user-facing text).
Status validate_manifest(const ManifestFile& m);

// The name rules shared by the manifest, the data folder and the key-value namespace:
// non-empty, not "." or "..", neither '/' nor '\'.
bool is_valid_app_name(std::string_view name) noexcept;

// Event type numbers 1..20 by the names manifests subscribe with; nullopt for anything else
// (including EVENT_TYPE_UNSPECIFIED).
std::optional<int> event_type_number(std::string_view name) noexcept;
std::string_view event_type_name(int number) noexcept;

// Bit n set for each subscribed event type number n (names are assumed validated).
std::uint32_t subscription_mask(const std::vector<std::string>& subscribe) noexcept;

// The capability groups a manifest may declare.
bool is_capability_group(std::string_view group) noexcept;

// Writes a developer manifest when `dir` has none, or fixes its `name` to `name` when it
// differs; otherwise leaves the file untouched. Errors: "读取清单失败: {e}",
// "清单解析失败: {e}", "清单序列化失败: {e}", "清单写回失败: {e}".
Status ensure_dev_manifest(const std::filesystem::path& dir, std::string_view name);

// The conventional library name of a developer app: "app.<name>.talvik.so".
std::string dev_library_name(std::string_view name);

// Writes a manifest object the way the host always does: whole, pretty with a two-space
// indent, members in ascending key order, replacing the file in one rename. The error is the
// system's text; each caller wraps it in the message of its own step.
Status write_manifest_object(const std::filesystem::path& file, const boost::json::object& obj);

}  // namespace talvik::host
