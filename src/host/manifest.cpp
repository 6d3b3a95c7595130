/*
 * Creates or repairs the manifest.json of a developer's app folder. With no file,
 * ensure_dev_manifest builds a default object; otherwise it reads and parses the file and changes
 * at most one member. Both paths save through write_manifest_object.
 */
#include "host/manifest.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "host/library.h"
#include "platform/files.h"

namespace talvik::host {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace {

// Gives each failure of ensure_dev_manifest one code; only the message prefix tells which step
// failed.
std::unexpected<Error> invalid(std::string message) {
  return make_error(ErrorCode::kInvalidArgument, std::move(message));
}

}  // namespace

std::string dev_library_name(std::string_view name) {
  return fmt::format("app.{}.talvik.{}", name, kLibraryExtension);
}

// Members are sorted while writing, so callers may set them in any order.
Status write_manifest_object(const fs::path& file, const json::object& obj) {
  return platform::write_file_atomic(file,
                                     core::write_json(json::value(obj), core::kPrettySortedJson));
}

Status ensure_dev_manifest(const fs::path& dir, std::string_view name) {
  fs::path file = dir / "manifest.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    json::object obj;
    obj["name"] = json::string_view(name.data(), name.size());
    obj["version"] = "0.1.0-dev";
    // An array, although it holds one path; discover_library joins its first element to the app
    // folder.
    obj["entry"] = json::array{json::value(fmt::format("./{}", dev_library_name(name)))};
    obj["subscribe"] = json::array{};
    obj["capabilities"] = json::array{};
    obj["author"] = "";
    obj["description"] = "";
    obj["icon"] = "";
    auto written = write_manifest_object(file, obj);
    if (!written) return invalid(fmt::format("清单写回失败: {}", written.error().message()));
    return {};
  }
  auto bytes = platform::read_file(file);
  if (!bytes) return invalid(fmt::format("读取清单失败: {}", bytes.error().message()));
  auto parsed = core::parse_json(*bytes);
  if (!parsed) return invalid(fmt::format("清单解析失败: {}", parsed.error().message()));
  if (!parsed->is_object()) return invalid("清单解析失败: manifest.json 不是 JSON 对象");
  // A reference into the parsed tree: editing it in place keeps members this code does not know.
  json::object& obj = parsed->get_object();
  // A missing or non-string name counts as a mismatch and is replaced below.
  const json::value* current = obj.if_contains("name");
  if (current != nullptr && current->is_string() && current->get_string() == name) return {};
  obj["name"] = json::string_view(name.data(), name.size());
  auto written = write_manifest_object(file, obj);
  if (!written) return invalid(fmt::format("清单写回失败: {}", written.error().message()));
  return {};
}

}  // namespace talvik::host
