#include "core/log_hub.h"

#include <fmt/format.h>

#include <optional>

#include "core/utf8.h"

namespace talvik::log {
namespace {

// What a record holds beyond its strings' characters (the host's rings weigh theirs alike).
constexpr std::size_t kRecordOverhead = 96;

// The JSON string at the start of `s` (which must begin with '"'), without escapes other than
// \" and \\; nullopt otherwise. Bot ids and event types never need more.
std::optional<std::string> leading_json_string(std::string_view& s) {
  if (!s.starts_with('"')) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      if (++i >= s.size() || (s[i] != '"' && s[i] != '\\')) return std::nullopt;
      c = s[i];
    }
    out.push_back(c);
  }
  return std::nullopt;
}

// Steps over the JSON string at the start of `s` as leading_json_string reads it, without
// keeping it; false where that would give nullopt.
bool skip_json_string(std::string_view& s) {
  if (!s.starts_with('"')) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (s[i] == '\\' && (++i >= s.size() || (s[i] != '"' && s[i] != '\\'))) return false;
  }
  return false;
}

// The pipeline's event line, "EVENT {"t":"...","bot":"...",...}": its first two members are
// written by the framework before any text that came with the event, so nothing a sender
// writes can change what they say.
std::string event_line_bot(std::string_view message) {
  constexpr std::string_view kHead = "EVENT {\"t\":";
  if (!message.starts_with(kHead)) return {};
  message.remove_prefix(kHead.size());
  if (!skip_json_string(message)) return {};
  constexpr std::string_view kBot = ",\"bot\":";
  if (!message.starts_with(kBot)) return {};
  message.remove_prefix(kBot.size());
  return leading_json_string(message).value_or("");
}

}  // namespace

std::string cut_log_message(std::string_view s) {
  if (s.size() <= kLogMessageLimit) return std::string(s);
  std::string out(core::utf8_prefix(s, kLogMessageLimit));
  out.append("…[truncated]");
  return out;
}

std::string record_bot(const Record& record) {
  std::string action;
  std::string target;
  for (const auto& f : record.fields) {
    if (f.key == "bot" || f.key == "bot_id") return f.value.to_string();
    if (f.key == "action") action = f.value.to_string();
    if (f.key == "target") target = f.value.to_string();
  }
  // The audit trail names the bot of a bot action as its target.
  if (record.target == kAuditTarget &&
      (action.starts_with("bot.") || action.starts_with("debug."))) {
    return target;
  }
  return event_line_bot(record.message);
}

void LogHub::on_record(const Record& record) {
  HubRecord r;
  r.ts_ms = record.ts_ms;
  r.level = std::string(level_name(record.level));
  r.source = std::string(record.target);
  if (record.target == kAppLogTarget) {
    for (const auto& f : record.fields) {
      if (f.key == "app") r.source = f.value.to_string();
    }
  }
  // The console and the file layer may have formatted the same line already; it is taken over.
  r.line = take_text_line(record);
  // A line that carries megabytes from outside is kept as its head, like an app's line.
  if (r.line.size() > kLogMessageLimit) r.line = cut_log_message(r.line);
  r.bot = record_bot(record);
  const std::size_t weight = kRecordOverhead + r.source.size() + r.line.size() + r.bot.size();
  ring_.push(std::move(r), weight);
}

std::string LogHub::to_json(const core::Broadcast<HubRecord>::Entry& entry) {
  std::string out;
  out.reserve(64 + entry.item.line.size());
  fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"line\":", entry.seq);
  append_json_string(out, entry.item.line);
  fmt::format_to(std::back_inserter(out), ",\"ts\":{},\"level\":", entry.item.ts_ms);
  append_json_string(out, entry.item.level);
  out.append(",\"source\":");
  append_json_string(out, entry.item.source);
  out.push_back('}');
  return out;
}

}  // namespace talvik::log
