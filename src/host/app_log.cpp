#include "host/app_log.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "host/utf8.h"

namespace talvik::host {
namespace {

constexpr std::string_view kAuditTarget = "talvik_host::audit";

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

template <class T>
std::vector<T> items_of(const std::vector<typename Broadcast<T>::Entry>& entries) {
  std::vector<T> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.item);
  return out;
}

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

// The pipeline's event line, "EVENT {"t":"...","bot":"...",...}": its first two members are
// written by the framework before any text that came with the event, so nothing a sender
// writes can change what they say.
std::string event_line_bot(std::string_view message) {
  constexpr std::string_view kHead = "EVENT {\"t\":";
  if (!message.starts_with(kHead)) return {};
  message.remove_prefix(kHead.size());
  if (!leading_json_string(message)) return {};
  constexpr std::string_view kBot = ",\"bot\":";
  if (!message.starts_with(kBot)) return {};
  message.remove_prefix(kBot.size());
  return leading_json_string(message).value_or("");
}

}  // namespace

std::string record_bot(const log::Record& record) {
  std::string action;
  std::string target;
  for (const auto& f : record.fields) {
    if (f.key == "bot" || f.key == "bot_id") return f.value.to_string();
    if (f.key == "action") action = f.value.to_string();
    if (f.key == "target") target = f.value.to_string();
  }
  // The audit trail names the bot of a bot action as its target.
  if (record.target == kAuditTarget && (action.starts_with("bot.") || action.starts_with("debug."))) {
    return target;
  }
  return event_line_bot(record.message);
}

void AppLog::append(std::string_view app, std::string_view level, std::string_view message) {
  ring_.push(AppLogRecord{now_ms(), std::string(app), std::string(level), cut_log_message(message)});
}

std::vector<AppLogRecord> AppLog::recent() const { return items_of<AppLogRecord>(ring_.recent()); }

void AuditTrail::record(std::string_view actor, std::string_view action, std::string_view target,
                        std::string_view message) {
  log::info(kAuditTarget, fmt::format("审计：{}", message),
            {{"actor", actor}, {"action", action}, {"target", target}});
  ring_.push(AuditRecord{now_ms(), std::string(actor), std::string(action), std::string(target),
                         std::string(message)});
}

std::vector<AuditRecord> AuditTrail::recent() const {
  return items_of<AuditRecord>(ring_.recent());
}

void LogHub::on_record(const log::Record& record) {
  HubRecord r;
  r.ts_ms = record.ts_ms;
  r.level = std::string(log::level_name(record.level));
  r.source = std::string(record.target);
  if (record.target == kAppLogTarget) {
    for (const auto& f : record.fields) {
      if (f.key == "app") r.source = f.value.to_string();
    }
  }
  r.line = log::format_record(record, log::Format::kText, false);
  r.bot = record_bot(record);
  ring_.push(std::move(r));
}

std::string LogHub::to_json(const Broadcast<HubRecord>::Entry& entry) {
  std::string out;
  out.reserve(64 + entry.item.line.size());
  fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"line\":", entry.seq);
  log::append_json_string(out, entry.item.line);
  fmt::format_to(std::back_inserter(out), ",\"ts\":{},\"level\":", entry.item.ts_ms);
  log::append_json_string(out, entry.item.level);
  out.append(",\"source\":");
  log::append_json_string(out, entry.item.source);
  out.push_back('}');
  return out;
}

}  // namespace talvik::host
