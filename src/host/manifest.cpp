#include "host/manifest.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "host/json_text.h"
#include "host/utf8.h"

namespace talvik::host {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 20> kEventNames = {
    "C2C_MESSAGE_CREATE",     "GROUP_AT_MESSAGE_CREATE", "GROUP_MESSAGE_CREATE",
    "CHANNEL_AT_MESSAGE_CREATE", "CHANNEL_MESSAGE_CREATE", "DIRECT_MESSAGE_CREATE",
    "INTERACTION_CREATE",     "FRIEND_ADD",              "FRIEND_DEL",
    "C2C_MSG_RECEIVE",        "C2C_MSG_REJECT",          "GROUP_ADD_ROBOT",
    "GROUP_DEL_ROBOT",        "GROUP_MSG_RECEIVE",       "GROUP_MSG_REJECT",
    "GROUP_MEMBER_ADD",       "GROUP_MEMBER_REMOVE",     "MESSAGE_AUDIT_PASS",
    "MESSAGE_AUDIT_REJECT",   "GROUP_JOIN_REQUEST",
};

constexpr std::array<std::string_view, 6> kCapabilityGroups = {"send",  "media", "recall",
                                                               "kv",    "guild", "admin"};

std::unexpected<Error> invalid(std::string message) {
  return make_error(ErrorCode::kInvalidArgument, std::move(message));
}

// How serde-style readers name an unexpected JSON value.
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
    case json::kind::string:
      return fmt::format("string {}", json::serialize(v));
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

std::unexpected<Error> wrong_type(const json::value& v, std::string_view expected,
                                  std::string_view key) {
  return invalid(fmt::format("invalid type: {}, expected {} (`{}`)", describe(v), expected, key));
}

Result<std::string> read_string(const json::value& v, std::string_view key) {
  if (!v.is_string()) return wrong_type(v, "a string", key);
  return std::string(v.get_string());
}

Result<std::vector<std::string>> read_string_list(const json::value& v, std::string_view key,
                                                  bool accept_single) {
  std::vector<std::string> out;
  if (accept_single && v.is_string()) {
    out.emplace_back(v.get_string());
    return out;
  }
  // The package layer reads a null entry as "none"; the host agrees.
  if (accept_single && v.is_null()) return out;
  if (!v.is_array()) return wrong_type(v, "a sequence", key);
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return wrong_type(e, "a string", key);
    out.emplace_back(e.get_string());
  }
  return out;
}

Result<ToolDecl> read_tool(const json::value& v) {
  if (!v.is_object()) return wrong_type(v, "struct ToolDecl", "tools");
  ToolDecl t;
  bool have_name = false;
  bool have_description = false;
  for (const auto& kv : v.get_object()) {
    std::string_view key = kv.key();
    if (key == "name") {
      ASSIGN_OR_RETURN(t.name, read_string(kv.value(), key));
      have_name = true;
    } else if (key == "description") {
      ASSIGN_OR_RETURN(t.description, read_string(kv.value(), key));
      have_description = true;
    } else if (key == "parameters") {
      t.parameters = kv.value();
    }
  }
  if (!have_name) return invalid("missing field `name`");
  if (!have_description) return invalid("missing field `description`");
  return t;
}

bool has_dotdot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool ends_with_html(std::string_view s) {
  if (s.size() < 5) return false;
  std::string tail(s.substr(s.size() - 5));
  std::ranges::transform(tail, tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".html";
}

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::ranges::all_of(name, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

}  // namespace

Result<ManifestFile> parse_manifest(std::string_view bytes) {
  ASSIGN_OR_RETURN(json::value root, parse_manifest_json(bytes));
  if (!root.is_object()) return wrong_type(root, "struct ManifestFile", "manifest.json");
  ManifestFile m;
  bool have_name = false;
  for (const auto& kv : root.get_object()) {
    std::string_view key = kv.key();
    const json::value& v = kv.value();
    if (key == "name") {
      ASSIGN_OR_RETURN(m.name, read_string(v, key));
      have_name = true;
    } else if (key == "version") {
      ASSIGN_OR_RETURN(m.version, read_string(v, key));
    } else if (key == "author") {
      ASSIGN_OR_RETURN(m.author, read_string(v, key));
    } else if (key == "description") {
      ASSIGN_OR_RETURN(m.description, read_string(v, key));
    } else if (key == "icon") {
      ASSIGN_OR_RETURN(m.icon, read_string(v, key));
    } else if (key == "entry") {
      ASSIGN_OR_RETURN(m.entry, read_string_list(v, key, true));
    } else if (key == "subscribe") {
      ASSIGN_OR_RETURN(m.subscribe, read_string_list(v, key, false));
    } else if (key == "capabilities") {
      ASSIGN_OR_RETURN(m.capabilities, read_string_list(v, key, false));
    } else if (key == "persist") {
      if (!v.is_bool()) return wrong_type(v, "a boolean", key);
      m.persist = v.get_bool();
    } else if (key == "settings_ui") {
      ASSIGN_OR_RETURN(m.settings_ui, read_string(v, key));
    } else if (key == "tools") {
      if (!v.is_array()) return wrong_type(v, "a sequence", key);
      for (const auto& e : v.get_array()) {
        ASSIGN_OR_RETURN(ToolDecl t, read_tool(e));
        m.tools.push_back(std::move(t));
      }
    }
  }
  if (!have_name) return invalid("missing field `name`");
  return m;
}

Status validate_manifest(const ManifestFile& m) {
  if (m.name.empty()) return invalid("应用名为空");
  // The name becomes a folder under the data directory and a storage namespace; a name that
  // walks out of the data directory must never get that far.
  if (!is_valid_app_name(m.name)) return invalid(fmt::format("非法应用名: {}", m.name));
  for (const auto& s : m.subscribe) {
    if (!event_type_number(s)) return invalid(fmt::format("未知订阅事件: {}", s));
  }
  for (const auto& c : m.capabilities) {
    if (!is_capability_group(c)) {
      return invalid(
          fmt::format("未知能力组: {}（合法值: send, media, recall, kv, guild, admin）", c));
    }
  }
  if (!m.settings_ui.empty()) {
    const std::string& ui = m.settings_ui;
    if (ui.starts_with('/') || ui.find(':') != std::string::npos || has_dotdot_segment(ui)) {
      return invalid(fmt::format("settings_ui 必须是应用目录内的相对路径: {}", ui));
    }
    if (!ends_with_html(ui)) {
      return invalid(fmt::format("settings_ui 必须是单文件 .html（JS/CSS 内联）: {}", ui));
    }
  }
  std::set<std::string_view> seen;
  for (const auto& t : m.tools) {
    if (!valid_tool_name(t.name)) {
      return invalid(fmt::format("工具名非法: \"{}\"（≤64 字符，仅字母数字 _-）", t.name));
    }
    if (!seen.insert(t.name).second) return invalid(fmt::format("工具名清单内重复: {}", t.name));
    if (utf8_char_count(t.description) > 500) {
      return invalid(fmt::format("工具 {} 描述 ≤500 字符", t.name));
    }
    if (!t.parameters.is_null() && !t.parameters.is_object()) {
      return invalid(fmt::format("工具 {} parameters 须为 JSON Schema object", t.name));
    }
  }
  return {};
}

bool is_valid_app_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == name.npos;
}

std::optional<int> event_type_number(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kEventNames.size(); ++i) {
    if (kEventNames[i] == name) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

std::string_view event_type_name(int number) noexcept {
  if (number < 1 || number > static_cast<int>(kEventNames.size())) return {};
  return kEventNames[static_cast<std::size_t>(number) - 1];
}

std::uint32_t subscription_mask(const std::vector<std::string>& subscribe) noexcept {
  std::uint32_t mask = 0;
  for (const auto& s : subscribe) {
    if (auto n = event_type_number(s)) mask |= std::uint32_t{1} << *n;
  }
  return mask;
}

bool is_capability_group(std::string_view group) noexcept {
  return std::ranges::find(kCapabilityGroups, group) != kCapabilityGroups.end();
}

std::string dev_library_name(std::string_view name) {
  return fmt::format("app.{}.talvik.so", name);
}

Status write_manifest_object(const fs::path& file, const json::object& obj) {
  return write_file_atomic(file, to_pretty_sorted(json::value(obj)));
}

Status ensure_dev_manifest(const fs::path& dir, std::string_view name) {
  fs::path file = dir / "manifest.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    json::object obj;
    obj["name"] = json::string_view(name.data(), name.size());
    obj["version"] = "0.1.0-dev";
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
  auto bytes = read_file(file);
  if (!bytes) return invalid(fmt::format("读取清单失败: {}", bytes.error().message()));
  auto parsed = parse_json(*bytes);
  if (!parsed) return invalid(fmt::format("清单解析失败: {}", parsed.error().message()));
  if (!parsed->is_object()) return invalid("清单解析失败: manifest.json 不是 JSON 对象");
  json::object& obj = parsed->get_object();
  const json::value* current = obj.if_contains("name");
  if (current != nullptr && current->is_string() && current->get_string() == name) return {};
  obj["name"] = json::string_view(name.data(), name.size());
  auto written = write_manifest_object(file, obj);
  if (!written) return invalid(fmt::format("清单写回失败: {}", written.error().message()));
  return {};
}

}  // namespace talvik::host
