#pragma once
// What the host keeps in memory for the web panel: the app log, the audit trail and the live
// events. The framework's own log records are core's (core/log_hub.h).
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/broadcast.h"
#include "core/log_hub.h"

namespace talvik::host {

// One line an app logged.
struct AppLogRecord {
  std::int64_t ts_ms = 0;
  std::string app;
  std::string level;  // "DEBUG", "INFO", "WARN" or "ERROR"
  std::string message;
};

// Every ring here is bounded twice: by a number of records and by a byte budget, so that what
// outsiders send (long messages, ids, payloads) cannot grow memory past a few megabytes.

// The newest 2000 app log records (at most 4 MiB), with live followers (capacity 512 each).
class AppLog {
 public:
  static constexpr std::size_t kKeep = 2000;
  static constexpr std::size_t kFollowerCapacity = 512;
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  AppLog() : ring_(kKeep, kFollowerCapacity, kMaxBytes) {}

  // Stores a record; messages over 8192 bytes are cut (see cut_log_message).
  void append(std::string_view app, std::string_view level, std::string_view message);
  // As above, taking over `message`.
  void append(std::string_view app, std::string_view level, std::string&& message);
  // Oldest first.
  std::vector<AppLogRecord> recent() const;
  core::Broadcast<AppLogRecord>::Receiver subscribe() const { return ring_.subscribe(); }

 private:
  core::Broadcast<AppLogRecord> ring_;
};

struct AuditRecord {
  std::int64_t ts_ms = 0;
  std::string actor;
  std::string action;
  std::string target;
  std::string message;
};

// The newest 500 audit records (at most 1 MiB; target and message cut like an app's log line).
// Each record is also logged as "审计：{message}".
class AuditTrail {
 public:
  static constexpr std::size_t kKeep = 500;
  static constexpr std::size_t kMaxBytes = 1024 * 1024;

  AuditTrail() : ring_(kKeep, kKeep, kMaxBytes) {}

  void record(std::string_view actor, std::string_view action, std::string_view target,
              std::string_view message);
  // Oldest first.
  std::vector<AuditRecord> recent() const;

 private:
  core::Broadcast<AuditRecord> ring_;
};

// One incoming event as the panel's live events view shows it: the bot and the event's JSON
// object, the same text as the pipeline's "EVENT {json}" log line.
struct LiveEvent {
  std::int64_t ts_ms = 0;
  std::string bot;
  std::string json;
};

// The newest incoming events for the panel's live event stream (buffer 1000 events and 4 MiB;
// followers that fall 1024 behind lose the oldest). The pipeline feeds it whatever the log
// level.
class EventHub {
 public:
  static constexpr std::size_t kKeep = 1000;
  static constexpr std::size_t kFollowerCapacity = 1024;
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  EventHub() : ring_(kKeep, kFollowerCapacity, kMaxBytes) {}

  void push(std::string_view bot, std::string json);
  std::vector<core::Broadcast<LiveEvent>::Entry> since(std::uint64_t last_id) const {
    return ring_.since(last_id);
  }
  core::Broadcast<LiveEvent>::Receiver subscribe_after(std::uint64_t last_id) const {
    return ring_.subscribe_after(last_id);
  }
  std::uint64_t newest() const { return ring_.newest(); }
  std::size_t bytes() const { return ring_.bytes(); }

  // The stream's JSON object: {"id": seq, "ts": ms, "bot": bot, "event": {...}}.
  static std::string to_json(const core::Broadcast<LiveEvent>::Entry& entry);

 private:
  core::Broadcast<LiveEvent> ring_;
};

using log::kAppLogTarget;

}  // namespace talvik::host
