#include "core/config.h"

#include "core/ascii.h"
#include "core/utf8.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace talvik::core {
namespace {

using core::trim;

Error config_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

// Errors of the YAML mapping read the way a user finds the spot: "bots[1]: missing field
// `secret` at line 7 column 5".
Error yaml_error(std::string_view path, std::string_view message, const YAML::Mark& mark) {
  std::string out;
  if (!path.empty()) {
    out.append(path);
    out.append(": ");
  }
  out.append(message);
  if (!mark.is_null())
    fmt::format_to(std::back_inserter(out), " at line {} column {}", mark.line + 1,
                   mark.column + 1);
  return config_error(std::move(out));
}

std::string join_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

// The known keys of one mapping, found once each. Unknown keys are skipped; a known key that
// appears twice is an error, since silently taking either copy would hide a mistake.
class Fields {
 public:
  static Result<Fields> read(const YAML::Node& node, std::string path,
                             std::initializer_list<std::string_view> known) {
    if (!node.IsMap()) {
      return std::unexpected(yaml_error(path, "invalid type: expected a mapping", node.Mark()));
    }
    Fields f;
    f.path_ = std::move(path);
    f.mark_ = node.Mark();
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      for (std::string_view k : known) {
        if (k != key) continue;
        for (const auto& [seen, value] : f.found_) {
          if (seen == k) {
            return std::unexpected(
                yaml_error(f.path_, fmt::format("duplicate field `{}`", k), it->first.Mark()));
          }
        }
        f.found_.emplace_back(k, it->second);
        break;
      }
    }
    return f;
  }

  // The value of a key, or nullopt when absent or null (null counts as "use the default").
  std::optional<YAML::Node> optional(std::string_view key) const {
    for (const auto& [k, v] : found_) {
      if (k == key) {
        if (v.IsNull()) return std::nullopt;
        return v;
      }
    }
    return std::nullopt;
  }

  Result<YAML::Node> required(std::string_view key) const {
    for (const auto& [k, v] : found_) {
      if (k == key) {
        if (v.IsNull()) {
          return std::unexpected(
              yaml_error(join_path(path_, key), "invalid type: null, expected a value", v.Mark()));
        }
        return v;
      }
    }
    return std::unexpected(yaml_error(path_, fmt::format("missing field `{}`", key), mark_));
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  YAML::Mark mark_;
  std::vector<std::pair<std::string_view, YAML::Node>> found_;
};

Result<std::string> as_text(const YAML::Node& node, const std::string& path) {
  if (!node.IsScalar()) {
    return std::unexpected(yaml_error(path, "invalid type: expected a string", node.Mark()));
  }
  return node.Scalar();
}

Result<std::int64_t> as_i64(const YAML::Node& node, const std::string& path) {
  // Quoted scalars are text, not numbers (tag "!" marks them).
  if (!node.IsScalar() || node.Tag() == "!") {
    return std::unexpected(yaml_error(path, "invalid type: expected an integer", node.Mark()));
  }
  std::string_view s = node.Scalar();
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(yaml_error(path, "invalid value: integer out of range", node.Mark()));
  }
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
    return std::unexpected(yaml_error(path, "invalid type: expected an integer", node.Mark()));
  }
  return v;
}

Result<bool> as_bool(const YAML::Node& node, const std::string& path) {
  if (node.IsScalar() && node.Tag() != "!") {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  return std::unexpected(yaml_error(path, "invalid type: expected a boolean", node.Mark()));
}

Status read_i64(const Fields& f, std::string_view key, std::int64_t& out) {
  if (auto n = f.optional(key)) {
    ASSIGN_OR_RETURN(out, as_i64(*n, join_path(f.path(), key)));
  }
  return {};
}

Status read_text(const Fields& f, std::string_view key, std::string& out) {
  if (auto n = f.optional(key)) {
    ASSIGN_OR_RETURN(out, as_text(*n, join_path(f.path(), key)));
  }
  return {};
}

Result<LogConfig> parse_log(const YAML::Node& node, std::string path) {
  ASSIGN_OR_RETURN(Fields f, Fields::read(node, std::move(path), {"level", "format", "file"}));
  LogConfig c;
  TRY(read_text(f, "level", c.level));
  TRY(read_text(f, "format", c.format));
  TRY(read_text(f, "file", c.file));
  return c;
}

Result<FrameworkConfig> parse_framework(const YAML::Node& node) {
  ASSIGN_OR_RETURN(
      Fields f, Fields::read(node, "framework",
                             {"data_dir", "message_log_retention_days", "message_log_max_rows",
                              "message_log_per_app_max_rows", "log_file_retention_days", "log"}));
  FrameworkConfig c;
  ASSIGN_OR_RETURN(YAML::Node dir, f.required("data_dir"));
  ASSIGN_OR_RETURN(c.data_dir, as_text(dir, "framework.data_dir"));
  TRY(read_i64(f, "message_log_retention_days", c.message_log_retention_days));
  TRY(read_i64(f, "message_log_max_rows", c.message_log_max_rows));
  TRY(read_i64(f, "message_log_per_app_max_rows", c.message_log_per_app_max_rows));
  TRY(read_i64(f, "log_file_retention_days", c.log_file_retention_days));
  if (auto n = f.optional("log")) {
    ASSIGN_OR_RETURN(c.log, parse_log(*n, "framework.log"));
  }
  return c;
}

Result<BotConfig> parse_bot(const YAML::Node& node, std::string path) {
  ASSIGN_OR_RETURN(Fields f, Fields::read(node, std::move(path),
                                          {"id", "secret", "sandbox", "intents", "transport"}));
  BotConfig b;
  ASSIGN_OR_RETURN(YAML::Node id, f.required("id"));
  ASSIGN_OR_RETURN(b.id, as_text(id, join_path(f.path(), "id")));
  ASSIGN_OR_RETURN(YAML::Node secret, f.required("secret"));
  ASSIGN_OR_RETURN(b.secret, as_text(secret, join_path(f.path(), "secret")));
  if (auto n = f.optional("sandbox")) {
    ASSIGN_OR_RETURN(b.sandbox, as_bool(*n, join_path(f.path(), "sandbox")));
  }
  if (auto n = f.optional("intents")) {
    std::string ipath = join_path(f.path(), "intents");
    if (!n->IsSequence()) {
      return std::unexpected(yaml_error(ipath, "invalid type: expected a sequence", n->Mark()));
    }
    for (std::size_t i = 0; i < n->size(); ++i) {
      ASSIGN_OR_RETURN(std::string name, as_text((*n)[i], fmt::format("{}[{}]", ipath, i)));
      b.intents.push_back(std::move(name));
    }
  }
  if (auto n = f.optional("transport")) {
    std::string tpath = join_path(f.path(), "transport");
    ASSIGN_OR_RETURN(std::string text, as_text(*n, tpath));
    auto transport = parse_transport(text);
    if (!transport) {
      return std::unexpected(yaml_error(
          tpath, fmt::format("unknown transport `{}`, expected websocket or webhook", text),
          n->Mark()));
    }
    b.transport = *transport;
  }
  return b;
}

Result<Config> parse_config(const YAML::Node& root) {
  if (root.IsNull()) {
    return std::unexpected(yaml_error("", "missing field `framework`", root.Mark()));
  }
  ASSIGN_OR_RETURN(Fields f, Fields::read(root, "", {"framework", "bots", "apps"}));
  Config c;
  ASSIGN_OR_RETURN(YAML::Node fw, f.required("framework"));
  ASSIGN_OR_RETURN(c.framework, parse_framework(fw));
  ASSIGN_OR_RETURN(YAML::Node bots, f.required("bots"));
  if (!bots.IsSequence()) {
    return std::unexpected(yaml_error("bots", "invalid type: expected a sequence", bots.Mark()));
  }
  c.bots.reserve(bots.size());
  for (std::size_t i = 0; i < bots.size(); ++i) {
    ASSIGN_OR_RETURN(BotConfig b, parse_bot(bots[i], fmt::format("bots[{}]", i)));
    c.bots.push_back(std::move(b));
  }
  ASSIGN_OR_RETURN(YAML::Node apps, f.required("apps"));
  ASSIGN_OR_RETURN(Fields af, Fields::read(apps, "apps", {"dir"}));
  ASSIGN_OR_RETURN(YAML::Node dir, af.required("dir"));
  ASSIGN_OR_RETURN(c.apps.dir, as_text(dir, "apps.dir"));
  return c;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(
        config_error(fmt::format("无法读取配置文件 {}: {}", path.string(), std::strerror(EISDIR))));
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno != 0 ? errno : ENOENT;
    return std::unexpected(
        config_error(fmt::format("无法读取配置文件 {}: {}", path.string(), std::strerror(err))));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(
        config_error(fmt::format("无法读取配置文件 {}: 读取中断", path.string())));
  }
  return text;
}

std::string unknown_intent_message(std::string_view name) {
  std::string valid;
  for (const auto& g : kIntentGroups) {
    if (!valid.empty()) valid.append(", ");
    valid.append(g.name);
  }
  return fmt::format("未知 intents 事件组 \"{}\"，合法值: {}", name, valid);
}

}  // namespace

Result<Config> load_config(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::string raw, read_file(path));
  if (!valid_utf8(raw)) {
    return std::unexpected(
        config_error(fmt::format("配置文件 {} 不是有效的 UTF-8 文本", path.string())));
  }
  std::string text = expand_env(raw);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(yaml_error("", fmt::format("YAML 语法错误: {}", e.msg), e.mark));
  }
  Result<Config> config;
  // yaml-cpp throws from accessors on malformed trees it accepted; keep that at this boundary.
  try {
    config = parse_config(root);
  } catch (const YAML::Exception& e) {
    return std::unexpected(yaml_error("", e.msg, e.mark));
  }
  if (!config) return config;
  TRY(validate_config(*config));
  return config;
}

std::string expand_env(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string name(text.substr(open + 2, close - open - 2));
    const char* value = nullptr;
    // A name with a NUL byte would look up a different variable than the one written.
    if (!name.empty() && name.find('\0') == std::string::npos) value = std::getenv(name.c_str());
    if (value != nullptr && valid_utf8(value)) {
      out.append(value);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  return out;
}

std::string_view transport_name(BotTransport transport) noexcept {
  return transport == BotTransport::kWebhook ? "webhook" : "websocket";
}

std::optional<BotTransport> parse_transport(std::string_view text) noexcept {
  if (text == "websocket") return BotTransport::kWebsocket;
  if (text == "webhook") return BotTransport::kWebhook;
  return std::nullopt;
}

Status validate_config(const Config& config) {
  std::unordered_set<std::string_view> seen;
  for (const auto& bot : config.bots) {
    if (trim(bot.id).empty()) return std::unexpected(config_error("存在 AppID 为空的机器人配置"));
    if (!seen.insert(bot.id).second) {
      return std::unexpected(config_error(fmt::format("机器人 AppID {} 重复", mask_id(bot.id, 3))));
    }
    if (trim(bot.secret).empty()) {
      return std::unexpected(
          config_error(fmt::format("机器人 {} 的 AppSecret 为空", mask_id(bot.id, 3))));
    }
    TRY(intents_bits(bot.intents));
  }
  if (config.apps.dir.empty()) return std::unexpected(config_error("apps.dir 不能为空"));
  return {};
}

std::string mask_id(std::string_view text, std::size_t keep) {
  if (text.size() <= 2 * keep) return "****";
  auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  // End of the first `keep` characters.
  std::size_t head = 0;
  for (std::size_t chars = 0; head < text.size(); ++head) {
    if (is_lead(text[head])) {
      if (chars == keep) break;
      ++chars;
    }
  }
  // Start of the last `keep` characters.
  std::size_t tail = text.size();
  for (std::size_t chars = 0; tail > 0 && chars < keep;) {
    --tail;
    if (is_lead(text[tail])) ++chars;
  }
  std::string out;
  out.reserve(head + 3 + (text.size() - tail));
  out.append(text.substr(0, head));
  out.append("***");
  out.append(text.substr(tail));
  return out;
}

Result<std::uint32_t> intents_bits(const std::vector<std::string>& names) {
  std::uint32_t bits = 0;
  for (const auto& name : names) {
    bool found = false;
    for (const auto& g : kIntentGroups) {
      if (g.name == name) {
        bits |= std::uint32_t{1} << g.bit;
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected(config_error(unknown_intent_message(name)));
  }
  return bits;
}

std::vector<std::string> intents_names(std::uint32_t bits) {
  std::vector<std::string> out;
  for (const auto& g : kIntentGroups) {
    if (bits & (std::uint32_t{1} << g.bit)) out.emplace_back(g.name);
  }
  return out;
}

std::filesystem::path db_path(const std::filesystem::path& data_dir) {
  return data_dir / "talvik.db";
}

std::filesystem::path secretbox_key_path(const std::filesystem::path& data_dir) {
  return data_dir / "secretbox.key";
}

}  // namespace talvik::core
