#include "core/config.h"

#include "core/bot_id.h"

#include "core/ascii.h"
#include "core/utf8.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <algorithm>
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

// Every failure raised here gets the same code, so callers can tell them apart only by the
// message.
Error config_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

// "第 7 行第 5 列 bots[1]: 缺少字段 `secret`": where a user finds the spot, then what is wrong.
// load_config puts the file name in front.
Error yaml_error(std::string_view path, std::string_view message, const YAML::Mark& mark) {
  std::string out;
  if (!mark.is_null() && mark.line >= 0) {
    fmt::format_to(std::back_inserter(out), "第 {} 行第 {} 列 ", mark.line + 1, mark.column + 1);
  }
  if (!path.empty()) {
    out.append(path);
    out.append(": ");
  }
  out.append(message);
  return config_error(std::move(out));
}

// The root mapping has an empty path, so its keys get no leading dot: "" and "bots" give "bots",
// while "framework" and "log" give "framework.log".
std::string join_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

// Edits (insert, delete, substitute, swap two neighbours) from `a` to `b`, to name the known
// key an unknown one was probably meant to be.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

bool looks_like(std::string_view typed, std::string_view known) {
  return edit_distance(typed, known) <= (known.size() <= 4 ? 1u : 2u);
}

// Warnings with the line they are about, to be given in the order of the file.
using Warnings = std::vector<std::pair<std::size_t, std::string>>;

struct UnknownKey {
  std::string key;
  YAML::Mark mark;
};

// The known keys of one mapping, found once each. Unknown keys are skipped and reported as
// warnings; a known key that appears twice is an error, since silently taking either copy
// would hide a mistake.
class Fields {
 public:
  static Result<Fields> read(const YAML::Node& node, std::string path,
                             std::initializer_list<std::string_view> known, Warnings& warnings) {
    if (!node.IsMap()) {
      return std::unexpected(yaml_error(path, "类型错误：应为映射（键: 值）", node.Mark()));
    }
    Fields f;
    f.path_ = std::move(path);
    f.mark_ = node.Mark();
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      bool is_known = false;
      for (std::string_view k : known) {
        if (k != key) continue;
        is_known = true;
        for (const auto& [seen, value] : f.found_) {
          if (seen == k) {
            return std::unexpected(
                yaml_error(f.path_, fmt::format("字段 `{}` 重复", k), it->first.Mark()));
          }
        }
        f.found_.emplace_back(k, it->second);
        break;
      }
      if (!is_known) {
        const YAML::Mark mark = it->first.Mark();
        std::string line = fmt::format("未知字段 {}，已忽略", join_path(f.path_, key));
        for (std::string_view k : known) {
          if (looks_like(key, k)) {
            fmt::format_to(std::back_inserter(line), "（是否应为 `{}`？）", k);
            break;
          }
        }
        if (!mark.is_null()) line = fmt::format("第 {} 行: {}", mark.line + 1, line);
        warnings.emplace_back(mark.is_null() ? 0 : mark.line + 1, std::move(line));
        f.unknown_.push_back({key, mark});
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
        if (v.IsNull())
          return std::unexpected(yaml_error(join_path(path_, key), "值为空", v.Mark()));
        return v;
      }
    }
    // A key typed nearly right is most likely the missing one: point at it.
    for (const auto& u : unknown_) {
      if (looks_like(u.key, key)) {
        return std::unexpected(yaml_error(
            path_, fmt::format("缺少字段 `{}`（此处的 `{}` 是否应为 `{}`？）", key, u.key, key),
            u.mark));
      }
    }
    // The top level starts at the top of the file, which points at nothing.
    YAML::Mark mark = path_.empty() ? YAML::Mark::null_mark() : mark_;
    return std::unexpected(yaml_error(path_, fmt::format("缺少字段 `{}`", key), mark));
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  YAML::Mark mark_;
  std::vector<std::pair<std::string_view, YAML::Node>> found_;
  std::vector<UnknownKey> unknown_;
};

Result<std::string> as_text(const YAML::Node& node, const std::string& path) {
  if (!node.IsScalar()) {
    return std::unexpected(yaml_error(path, "类型错误：应为字符串", node.Mark()));
  }
  return node.Scalar();
}

Result<std::int64_t> as_i64(const YAML::Node& node, const std::string& path) {
  // Quoted scalars are text, not numbers (tag "!" marks them).
  if (!node.IsScalar() || node.Tag() == "!") {
    return std::unexpected(yaml_error(path, "类型错误：应为整数", node.Mark()));
  }
  std::string_view s = node.Scalar();
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(yaml_error(path, "整数超出范围", node.Mark()));
  }
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
    return std::unexpected(yaml_error(path, "类型错误：应为整数", node.Mark()));
  }
  return v;
}

Result<bool> as_bool(const YAML::Node& node, const std::string& path) {
  if (node.IsScalar() && node.Tag() != "!") {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  return std::unexpected(yaml_error(path, "类型错误：应为布尔值（true 或 false）", node.Mark()));
}

// When the key is absent or null, out keeps the value it came with, so the defaults of the config
// structs apply. read_text works the same way.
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

Result<LogConfig> parse_log(const YAML::Node& node, std::string path, Warnings& warn) {
  ASSIGN_OR_RETURN(Fields f,
                   Fields::read(node, std::move(path), {"level", "format", "file"}, warn));
  LogConfig c;
  TRY(read_text(f, "level", c.level));
  TRY(read_text(f, "format", c.format));
  TRY(read_text(f, "file", c.file));
  return c;
}

Result<FrameworkConfig> parse_framework(const YAML::Node& node, Warnings& warn) {
  ASSIGN_OR_RETURN(Fields f, Fields::read(node, "framework",
                                          {"data_dir", "message_log_retention_days",
                                           "message_log_max_rows", "message_log_per_app_max_rows",
                                           "log_file_retention_days", "db_budget_mb", "log"},
                                          warn));
  FrameworkConfig c;
  ASSIGN_OR_RETURN(YAML::Node dir, f.required("data_dir"));
  ASSIGN_OR_RETURN(c.data_dir, as_text(dir, "framework.data_dir"));
  TRY(read_i64(f, "message_log_retention_days", c.message_log_retention_days));
  TRY(read_i64(f, "message_log_max_rows", c.message_log_max_rows));
  TRY(read_i64(f, "message_log_per_app_max_rows", c.message_log_per_app_max_rows));
  TRY(read_i64(f, "log_file_retention_days", c.log_file_retention_days));
  TRY(read_i64(f, "db_budget_mb", c.db_budget_mb));
  if (auto n = f.optional("log")) {
    ASSIGN_OR_RETURN(c.log, parse_log(*n, "framework.log", warn));
  }
  return c;
}

Result<BotConfig> parse_bot(const YAML::Node& node, std::string path, Warnings& warn) {
  ASSIGN_OR_RETURN(Fields f,
                   Fields::read(node, std::move(path),
                                {"id", "secret", "sandbox", "intents", "transport"}, warn));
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
      return std::unexpected(yaml_error(ipath, "类型错误：应为列表", n->Mark()));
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
          tpath, fmt::format("未知的 transport `{}`，应为 websocket 或 webhook", text), n->Mark()));
    }
    b.transport = *transport;
  }
  return b;
}

Result<Config> parse_config(const YAML::Node& root, Warnings& warnings) {
  if (root.IsNull()) {
    return std::unexpected(
        yaml_error("", "缺少字段 `framework`（文件为空）", YAML::Mark::null_mark()));
  }
  Config c;
  ASSIGN_OR_RETURN(Fields f, Fields::read(root, "", {"framework", "bots", "apps"}, warnings));
  ASSIGN_OR_RETURN(YAML::Node fw, f.required("framework"));
  ASSIGN_OR_RETURN(c.framework, parse_framework(fw, warnings));
  ASSIGN_OR_RETURN(YAML::Node bots, f.required("bots"));
  if (!bots.IsSequence()) {
    return std::unexpected(yaml_error("bots", "类型错误：应为列表", bots.Mark()));
  }
  c.bots.reserve(bots.size());
  for (std::size_t i = 0; i < bots.size(); ++i) {
    ASSIGN_OR_RETURN(BotConfig b, parse_bot(bots[i], fmt::format("bots[{}]", i), warnings));
    c.bots.push_back(std::move(b));
  }
  ASSIGN_OR_RETURN(YAML::Node apps, f.required("apps"));
  ASSIGN_OR_RETURN(Fields af, Fields::read(apps, "apps", {"dir", "isolation"}, warnings));
  ASSIGN_OR_RETURN(YAML::Node dir, af.required("dir"));
  ASSIGN_OR_RETURN(c.apps.dir, as_text(dir, "apps.dir"));
  if (auto n = af.optional("isolation")) {
    ASSIGN_OR_RETURN(c.apps.isolation, as_text(*n, "apps.isolation"));
    if (c.apps.isolation != "process" && c.apps.isolation != "inprocess") {
      return std::unexpected(yaml_error(
          "apps.isolation",
          fmt::format("未知的 isolation `{}`，应为 process 或 inprocess", c.apps.isolation),
          n->Mark()));
    }
  }
  return c;
}

// yaml-cpp's own messages (its ErrorMsg texts) in the words of the rest of the file's errors;
// one it has and this table lacks stays in English after the Chinese lead.
std::string yaml_syntax_message(const std::string& msg) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"end of map not found", "映射未正确结束（缩进不一致或缺少 `}`）"},
      {"end of map flow not found", "映射未正确结束（缺少 `}`）"},
      {"end of sequence not found", "列表未正确结束（缩进不一致或缺少 `]`）"},
      {"end of sequence flow not found", "列表未正确结束（缺少 `]`）"},
      {"illegal map value", "此处不能有映射值（检查冒号与缩进）"},
      {"illegal EOF in scalar", "字符串未结束就到了文件末尾"},
      {"illegal character in scalar", "字符串中有非法字符"},
      {"illegal tab when looking for indentation", "缩进中有制表符（YAML 只能用空格缩进）"},
      {"unknown escape character", "未知的转义字符"},
      {"invalid leading tabs in block scalar", "块字符串以制表符缩进"},
      {"end of scalar not found", "字符串未结束（缺少引号）"},
      {"block sequence entries are not allowed in this context", "此处不能写列表项（检查缩进）"},
      {"key not found", "缺少键"},
      {"cannot assign multiple anchors to the same node", "同一节点有多个锚点"},
      {"the content exceeds the maximum length", "内容超出长度上限"},
  };
  for (const auto& [en, zh] : kWords) {
    if (msg.starts_with(en)) return std::string(zh);
  }
  if (msg.starts_with("the alias was not found") || msg.starts_with("unknown anchor"))
    return "引用了未定义的锚点";
  return msg;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // On Linux a directory can be opened as a stream and fails only on reading, so it is caught
  // first and reported with the proper reason.
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(
        config_error(fmt::format("无法读取配置文件 {}: {}", path.string(), std::strerror(EISDIR))));
  }
  // Cleared so that an old errno is not blamed for this failure. If opening fails without setting
  // it, the file is reported as not found.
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
  // One line, the file first: "配置文件 config.yaml 第 3 行第 1 列 bots: ...".
  auto in_file = [&path](Error e) {
    return std::unexpected(config_error(fmt::format("配置文件 {} {}", path.string(), e.message())));
  };
  std::vector<UnsetReference> unset;
  std::string text = expand_env(raw, unset);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return in_file(
        yaml_error("", fmt::format("YAML 语法错误: {}", yaml_syntax_message(e.msg)), e.mark));
  }
  Result<Config> config;
  Warnings warnings;
  // yaml-cpp throws from accessors on malformed trees it accepted; keep that at this boundary.
  try {
    config = parse_config(root, warnings);
  } catch (const YAML::Exception& e) {
    return in_file(yaml_error("", yaml_syntax_message(e.msg), e.mark));
  }
  if (!config) return in_file(config.error());
  if (auto ok = validate_config(*config); !ok) {
    return std::unexpected(
        config_error(fmt::format("配置文件 {}: {}", path.string(), ok.error().message())));
  }
  for (const auto& u : unset) {
    warnings.emplace_back(u.line, fmt::format("第 {} 行: 环境变量 {} 未设置，${{{}}} 按原文保留",
                                              u.line, u.name, u.name));
  }
  std::stable_sort(warnings.begin(), warnings.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [line, w] : warnings) {
    config->warnings.push_back(fmt::format("配置文件 {} {}", path.string(), w));
  }
  return config;
}

std::string expand_env(std::string_view text) {
  std::vector<UnsetReference> unset;
  return expand_env(text, unset);
}

std::string expand_env(std::string_view text, std::vector<UnsetReference>& unset) {
  // A comment's reference is not a setting: it is not worth a warning.
  auto in_comment = [text](std::size_t at) {
    std::size_t line_start = text.rfind('\n', at);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::string_view head = trim(text.substr(line_start, at - line_start));
    return head.starts_with('#');
  };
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
      if (!name.empty() && name.find('\0') == std::string::npos && valid_utf8(name) &&
          !in_comment(open)) {
        std::size_t line =
            1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + open, '\n'));
        unset.push_back({name, line});
      }
    }
    pos = close + 1;
  }
  return out;
}

// The inverse of parse_transport, which accepts exactly these two lower-case names.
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
    // Shown by its length only: what breaks the rule may be anything (NUL, a path, 200 KB).
    if (!valid_bot_id(bot.id)) {
      return std::unexpected(config_error(
          fmt::format("机器人 AppID 不合法（{} 字节）：{}", bot.id.size(), kBadBotId)));
    }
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

// Keeps the first and last keep characters, so "1234567890" with keep 3 becomes "123***890". Text
// of at most 2 * keep bytes is replaced entirely, since both ends together would show all of it.
std::string mask_id(std::string_view text, std::size_t keep) {
  if (text.size() <= 2 * keep) return "****";
  // UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character. Cutting
  // only in front of such a byte keeps the output valid UTF-8.
  auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  // End of the first `keep` characters.
  std::size_t head = 0;
  for (std::size_t chars = 0; head < text.size(); ++head) {
    if (is_lead(text[head])) {
      // Stops at the start of the next character, not right after the last lead byte, so the
      // continuation bytes of the last kept character are included.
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

// Combines the named groups into one mask. A repeated name changes nothing, an empty list gives 0,
// and the first unknown name fails with a message that lists the valid ones.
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

// Names come out in table order, not in the order they were configured, and a bit without a group
// is left out.
std::vector<std::string> intents_names(std::uint32_t bits) {
  std::vector<std::string> out;
  for (const auto& g : kIntentGroups) {
    if (bits & (std::uint32_t{1} << g.bit)) out.emplace_back(g.name);
  }
  return out;
}

// An empty data_dir gives a relative path, which resolves against the working directory.
std::filesystem::path db_path(const std::filesystem::path& data_dir) {
  return data_dir / "talvik.db";
}

std::filesystem::path secretbox_key_path(const std::filesystem::path& data_dir) {
  return data_dir / "secretbox.key";
}

}  // namespace talvik::core
