/*
 * Turns manifest.json bytes into a ManifestFile and judges its values, in two separate steps:
 * parsing reports wrong shapes, validation reports wrong contents. The text is read twice, first
 * by a streaming pass that builds nothing and stops at a repeated member name, then by
 * Boost.JSON's ordinary parser, which builds the value tree. One loop over the root object's
 * members then hands each known member to a small typed reader; both public parsers share that
 * loop and differ in a single flag about `entry`. A parsed manifest still has to go through
 * `validate_manifest` before use: a concurrency of 0, for example, parses without complaint.
 */
#include "tvk/manifest.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <set>

#include "core/ascii.h"
#include "core/json.h"

namespace talvik::tvk {
namespace json = boost::json;
namespace {

// The error text in `validate_manifest` spells these names out by hand, so a group added here has
// to be added there too, and the array length adjusted.
constexpr std::array<std::string_view, 6> kCapabilityGroups = {"send", "media", "recall",
                                                               "kv",   "guild", "admin"};

// Returns `std::unexpected` rather than a Result, so one helper serves functions with different
// value types.
std::unexpected<Error> invalid(std::string message) {
  return make_error(ErrorCode::kInvalidArgument, std::move(message));
}

// A parse handler that builds nothing and only watches member names of the objects the
// manifest reads as records. Boost.JSON keeps one of two equal keys silently, so the check has
// to happen while the text is read.
class DuplicateKeyHandler {
 public:
  // Boost.JSON's basic_parser requires these four limits of its handler; the largest size_t means
  // that the checking pass sets no limit of its own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::string duplicate;  // set when a repeated key stopped the parse

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    // Computed before the push, while `frames_` still describes the surroundings. In
    // `{"tools":[{"name":"a","parameters":{}}]}` the root opens with no frames and the tool with
    // two (root object at key `tools`, then an array), so both are checked; the `parameters`
    // object opens with three and may hold whatever it likes.
    bool check = frames_.empty() || (frames_.size() == 2 && frames_[0].is_object &&
                                     frames_[0].key == "tools" && !frames_[1].is_object);
    frames_.push_back({true, check, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    frames_.push_back({false, false, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    return true;
  }
  // The parser may deliver one key in several pieces; they collect here until `on_key` brings the
  // last one.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    partial_.append(s.data(), s.size());
    // The innermost open container is the object this key belongs to. The key stays in its frame
    // while the value is read, which is how `on_object_begin` recognises the `tools` array.
    Frame& f = frames_.back();
    f.key = std::move(partial_);
    // A moved-from string has unspecified contents, so it is cleared before the next key is
    // appended to it.
    partial_.clear();
    if (f.check && !f.seen.insert(f.key).second) {
      duplicate = f.key;
      ec = json::error::extra_data;  // any error stops the parser; `duplicate` says why
      return false;
    }
    return true;
  }
  // Values do not matter to this pass; returning true lets the parser go on.
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // One open object or array. `seen` is filled just for objects with `check` set, and `key` is the
  // member name read last.
  struct Frame {
    bool is_object;
    bool check;
    std::set<std::string, std::less<>> seen;
    std::string key;
  };
  // From the root at index 0 to the innermost open container at the back.
  std::vector<Frame> frames_;
  std::string partial_;
};

// Parses the manifest text, refusing a member name that repeats in a record.
Result<json::value> parse_manifest_json(std::string_view text) {
  // Default options mean strict JSON, the same grammar that `json::parse` applies below, so the
  // two passes agree on what is well formed.
  json::basic_parser<DuplicateKeyHandler> checker(json::parse_options{});
  json::error_code ec;
  // `false` says that no more input follows, so a text that breaks off is an error. Characters
  // after the document are merely left unconsumed here; `json::parse` refuses them.
  checker.write_some(false, text.data(), text.size(), ec);
  // Looked at before `ec`, whose message would speak of extra data instead of the repeated name.
  if (!checker.handler().duplicate.empty()) {
    return invalid(fmt::format("duplicate field `{}`", checker.handler().duplicate));
  }
  if (ec) return invalid(ec.message());
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return invalid(ec.message());
  return v;
}

// For `"entry":7` the text is "invalid type: integer `7`, expected a sequence (`entry`)".
std::unexpected<Error> wrong_type(const json::value& v, std::string_view expected,
                                  std::string_view key) {
  return invalid(fmt::format("invalid type: {}, expected {} (`{}`)", core::describe_json_value(v),
                             expected, key));
}

// Converts nothing: `"version": null` is an error, while leaving `version` out is not.
Result<std::string> read_string(const json::value& v, std::string_view key) {
  if (!v.is_string()) return wrong_type(v, "a string", key);
  return std::string(v.get_string());
}

// With `accept_single` a lone string becomes a list of one and null an empty list; without it both
// are type errors.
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
  // The flags tell an absent member from an empty one. An empty name passes here and is refused by
  // `validate_manifest`; an empty description is accepted by both.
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
      // Taken over as it is; `validate_manifest` checks that it is an object or null.
      t.parameters = kv.value();
    }
  }
  if (!have_name) return invalid("missing field `name`");
  if (!have_description) return invalid("missing field `description`");
  return t;
}

bool has_dotdot_segment(std::string_view path) {
  std::size_t start = 0;
  // The bound includes `path.size()`, so a path ending in a separator yields a last empty segment,
  // and `substr` is not called beyond the end. "a/../b" splits into "a", ".." and "b" and matches;
  // "a..b" is one segment and does not.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool ends_with_html(std::string_view s) {
  // Keeps `s.size() - 5` from wrapping around for shorter strings.
  if (s.size() < 5) return false;
  return core::iequals(s.substr(s.size() - 5), ".html");
}

bool valid_tool_name(std::string_view name) {
  // Bytes and characters are the same count here, since the check below lets through ASCII alone.
  if (name.empty() || name.size() > 64) return false;
  return std::ranges::all_of(name, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Characters of a parsed JSON string: the parser has already refused invalid UTF-8, so every
// byte that is not a continuation byte starts one character.
std::size_t char_count(std::string_view s) noexcept {
  // "é" is the bytes C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, which gives one
  // character.
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

Result<ManifestFile> parse(std::string_view bytes, bool entry_map_allowed) {
  ASSIGN_OR_RETURN(json::value root, parse_manifest_json(bytes));
  if (!root.is_object()) return wrong_type(root, "struct ManifestFile", "manifest.json");
  ManifestFile m;
  // A missing name is reported after the loop, so a type error in another member comes first.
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
      if (entry_map_allowed && v.is_object()) continue;
      ASSIGN_OR_RETURN(m.entry, read_string_list(v, key, true));
    } else if (key == "subscribe") {
      ASSIGN_OR_RETURN(m.subscribe, read_string_list(v, key, false));
    } else if (key == "capabilities") {
      ASSIGN_OR_RETURN(m.capabilities, read_string_list(v, key, false));
    } else if (key == "persist") {
      if (!v.is_bool()) return wrong_type(v, "a boolean", key);
      m.persist = v.get_bool();
    } else if (key == "concurrency") {
      // A whole number in any JSON spelling (8, 8.0); the range is checked by validation.
      if (v.is_int64()) {
        m.concurrency = v.get_int64();
      } else if (v.is_uint64()) {
        // A number above INT64_MAX is clamped, not cast, so it stays a large positive value and
        // fails the range check in `validate_manifest`.
        m.concurrency = v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)
                            ? INT64_MAX
                            : static_cast<std::int64_t>(v.get_uint64());
      } else if (v.is_double() && v.get_double() == std::floor(v.get_double()) &&
                 std::abs(v.get_double()) < 1e18) {
        // 8.0 arrives here and becomes 8, while 8.5 fails the floor test. The 1e18 bound keeps the
        // cast within int64_t, whose maximum is about 9.2e18; a cast beyond that range is
        // undefined behaviour.
        m.concurrency = static_cast<std::int64_t>(v.get_double());
      } else {
        return wrong_type(v, "an integer", key);
      }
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

}  // namespace

Result<ManifestFile> parse_manifest(std::string_view bytes) { return parse(bytes, false); }

Result<ManifestFile> parse_package_manifest(std::string_view bytes) { return parse(bytes, true); }

Status validate_manifest(const ManifestFile& m) {
  if (m.name.empty()) return invalid("应用名为空");
  // The name becomes a folder under the data directory and a storage namespace; a name that
  // walks out of the data directory must never get that far.
  if (!is_valid_app_name(m.name)) return invalid(fmt::format("非法应用名: {}", m.name));
  for (const auto& s : m.subscribe) {
    // `subscription_mask` drops a name without a number silently, so an unknown name has to be
    // refused here.
    if (!event_type_number(s)) {
      // The author sees what to write instead, as the capabilities' error shows.
      std::string valid;
      for (int n = 1; n <= core::kEventTypeCount; ++n) {
        if (!valid.empty()) valid.append(", ");
        valid.append(core::event_type_name(n));
      }
      return invalid(fmt::format("未知订阅事件: {}（合法值: {}）", s, valid));
    }
  }
  for (const auto& c : m.capabilities) {
    if (!is_capability_group(c)) {
      return invalid(
          fmt::format("未知能力组: {}（合法值: send, media, recall, kv, guild, admin）", c));
    }
  }
  if (m.concurrency < 1 || m.concurrency > kMaxConcurrency) {
    return invalid(fmt::format("concurrency 须为 1-{} 的整数: {}", kMaxConcurrency, m.concurrency));
  }
  // An absent and an empty `settings_ui` are the same and skip these checks.
  if (!m.settings_ui.empty()) {
    const std::string& ui = m.settings_ui;
    // A colon is refused wherever it stands, which covers a URL scheme as well as a drive letter.
    // "ui/../x.html" fails on its middle segment; "ui/a..b.html" passes.
    if (ui.starts_with('/') || ui.find(':') != std::string::npos || has_dotdot_segment(ui)) {
      return invalid(fmt::format("settings_ui 必须是应用目录内的相对路径: {}", ui));
    }
    if (!ends_with_html(ui)) {
      return invalid(fmt::format("settings_ui 必须是单文件 .html（JS/CSS 内联）: {}", ui));
    }
  }
  // Holds views into the names of `m.tools`, which outlive it unchanged.
  std::set<std::string_view> seen;
  for (const auto& t : m.tools) {
    if (!valid_tool_name(t.name)) {
      return invalid(fmt::format("工具名非法: \"{}\"（≤64 字符，仅字母数字 _-）", t.name));
    }
    if (!seen.insert(t.name).second) return invalid(fmt::format("工具名清单内重复: {}", t.name));
    // Counted in characters: 500 Chinese characters are 1500 bytes and still pass.
    if (char_count(t.description) > 500) {
      return invalid(fmt::format("工具 {} 描述 ≤500 字符", t.name));
    }
    // Null stands for an absent member as well as for a written null. Whether an object is a
    // meaningful schema is not looked at.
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

std::uint32_t subscription_mask(const std::vector<std::string>& subscribe) noexcept {
  std::uint32_t mask = 0;
  for (const auto& s : subscribe) {
    // Types 1 and 2 give 0b110; bit 0 stays clear because numbering starts at 1, and the highest
    // number, 20, fits in 32 bits. A repeated name sets the same bit again.
    if (auto n = event_type_number(s)) mask |= std::uint32_t{1} << *n;
  }
  return mask;
}

bool is_capability_group(std::string_view group) noexcept {
  return std::ranges::find(kCapabilityGroups, group) != kCapabilityGroups.end();
}

}  // namespace talvik::tvk
