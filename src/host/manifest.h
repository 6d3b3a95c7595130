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
#include "tvk/manifest.h"

namespace talvik::host {

// The manifest's record and rules live in the package layer, shared with the packer
// (talvik-pack checks a package against the same rules before it signs it).
using tvk::event_type_name;
using tvk::event_type_number;
using tvk::is_capability_group;
using tvk::is_valid_app_name;
using tvk::ManifestFile;
using tvk::parse_manifest;
using tvk::subscription_mask;
using tvk::ToolDecl;
using tvk::validate_manifest;

// Writes a developer manifest when `dir` has none, or fixes its `name` to `name` when it
// differs; otherwise leaves the file untouched. Errors: "读取清单失败: {e}",
// "清单解析失败: {e}", "清单序列化失败: {e}", "清单写回失败: {e}".
Status ensure_dev_manifest(const std::filesystem::path& dir, std::string_view name);

// The conventional library name of a developer app: "app.<name>.talvik.so" (".dll" on
// Windows).
std::string dev_library_name(std::string_view name);

// Writes a manifest object the way the host always does: whole, pretty with a two-space
// indent, members in ascending key order, replacing the file in one rename. The error is the
// system's text; each caller wraps it in the message of its own step.
Status write_manifest_object(const std::filesystem::path& file, const boost::json::object& obj);

}  // namespace talvik::host
