/*
 * Fills the bounded in-memory rings behind the app log, the audit trail and the live events. Each
 * writer stamps its record, charges it an approximate byte weight and hands both to a
 * core::Broadcast ring; no lock is taken here. Log and audit readers get bare items, while live
 * events keep their sequence number, which to_json puts out as the id.
 */
#include "host/app_log.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "host/utf8.h"

namespace talvik::host {
namespace {

using log::kAuditTarget;

// A system clock set before 1970 gives a negative count, which becomes 0.
std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

template <class T>
std::vector<T> items_of(const std::vector<typename core::Broadcast<T>::Entry>& entries) {
  std::vector<T> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.item);
  return out;
}

// What a record holds beyond its strings' characters.
constexpr std::size_t kRecordOverhead = 96;
}  // namespace

void AppLog::append(std::string_view app, std::string_view level, std::string_view message) {
  AppLogRecord r{now_ms(), std::string(app), std::string(level), cut_log_message(message)};
  // Taken before the push, because r is given up there. An app name of 7 bytes, a level of 4 and a
  // message of 100 weigh 96 + 7 + 4 + 100 = 207.
  const std::size_t weight = kRecordOverhead + r.app.size() + r.level.size() + r.message.size();
  ring_.push(std::move(r), weight);
}

void AppLog::append(std::string_view app, std::string_view level, std::string&& message) {
  // A message of up to and including kLogMessageLimit bytes keeps its own buffer.
  if (message.size() > kLogMessageLimit) message = cut_log_message(message);
  AppLogRecord r{now_ms(), std::string(app), std::string(level), std::move(message)};
  const std::size_t weight = kRecordOverhead + r.app.size() + r.level.size() + r.message.size();
  ring_.push(std::move(r), weight);
}

std::vector<AppLogRecord> AppLog::recent() const { return items_of<AppLogRecord>(ring_.recent()); }

void AuditTrail::record(std::string_view actor, std::string_view action, std::string_view target,
                        std::string_view message) {
  // The log line gets target and message as passed; the cut applies to the kept record.
  log::info(kAuditTarget, fmt::format("审计：{}", message),
            {{"actor", actor}, {"action", action}, {"target", target}});
  AuditRecord r{now_ms(), std::string(actor), std::string(action), cut_log_message(target),
                cut_log_message(message)};
  const std::size_t weight =
      kRecordOverhead + r.actor.size() + r.action.size() + r.target.size() + r.message.size();
  ring_.push(std::move(r), weight);
}

std::vector<AuditRecord> AuditTrail::recent() const {
  return items_of<AuditRecord>(ring_.recent());
}

void EventHub::push(std::string_view bot, std::string json) {
  const std::size_t weight = kRecordOverhead + bot.size() + json.size();
  ring_.push(LiveEvent{now_ms(), std::string(bot), std::move(json)}, weight);
}

// The event's json goes in unescaped and unchecked, so push must be given one complete JSON value.
// Entry 7 at 1000 ms from b1 with {"a":1} gives {"id":7,"ts":1000,"bot":"b1","event":{"a":1}}.
std::string EventHub::to_json(const core::Broadcast<LiveEvent>::Entry& entry) {
  std::string out;
  out.reserve(64 + entry.item.bot.size() + entry.item.json.size());
  fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"ts\":{},\"bot\":", entry.seq,
                 entry.item.ts_ms);
  log::append_json_string(out, entry.item.bot);
  out.append(",\"event\":");
  out.append(entry.item.json);
  out.push_back('}');
  return out;
}

}  // namespace talvik::host
