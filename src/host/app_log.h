#pragma once
// What the host keeps in memory for the web panel: the app log, the audit trail, and the log
// hub (the framework's own log records for the panel's log stream).
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "host/broadcast.h"

namespace talvik::host {

// One line an app logged.
struct AppLogRecord {
  std::int64_t ts_ms = 0;
  std::string app;
  std::string level;  // "DEBUG", "INFO", "WARN" or "ERROR"
  std::string message;
};

// The newest 2000 app log records, with live followers (capacity 512 each).
class AppLog {
 public:
  static constexpr std::size_t kKeep = 2000;
  static constexpr std::size_t kFollowerCapacity = 512;

  AppLog() : ring_(kKeep, kFollowerCapacity) {}

  // Stores a record; messages over 8192 bytes are cut (see cut_log_message).
  void append(std::string_view app, std::string_view level, std::string_view message);
  // Oldest first.
  std::vector<AppLogRecord> recent() const;
  Broadcast<AppLogRecord>::Receiver subscribe() const { return ring_.subscribe(); }

 private:
  Broadcast<AppLogRecord> ring_;
};

struct AuditRecord {
  std::int64_t ts_ms = 0;
  std::string actor;
  std::string action;
  std::string target;
  std::string message;
};

// The newest 500 audit records. Each record is also logged as "审计：{message}".
class AuditTrail {
 public:
  static constexpr std::size_t kKeep = 500;

  AuditTrail() : ring_(kKeep, kKeep) {}

  void record(std::string_view actor, std::string_view action, std::string_view target,
              std::string_view message);
  // Oldest first.
  std::vector<AuditRecord> recent() const;

 private:
  Broadcast<AuditRecord> ring_;
};

// One framework log record as the panel's log stream shows it.
struct HubRecord {
  std::int64_t ts_ms = 0;
  std::string level;   // "DEBUG", "INFO", ...
  std::string source;  // the emitting module, or the app for lines an app logged
  std::string line;    // the formatted text line
  // The bot the record concerns (its "bot" or "bot_id" field, the target of a bot's audit
  // record, the bot of an event line); empty when it concerns none. The panel shows a record
  // with a bot only to whoever may see that bot.
  std::string bot;
};

// The bot a record concerns, by the rules of HubRecord::bot.
std::string record_bot(const log::Record& record);

// A log layer that keeps the newest records for the panel's log stream (buffer 2000; followers
// that fall 1024 behind lose the oldest). Install it with `log::add_layer` or pass it to
// `init_logging`.
class LogHub final : public log::Layer {
 public:
  static constexpr std::size_t kKeep = 2000;
  static constexpr std::size_t kFollowerCapacity = 1024;

  LogHub() : ring_(kKeep, kFollowerCapacity) {}

  void on_record(const log::Record& record) override;

  // Buffered records with a sequence number above `last_id` (0: all), oldest first.
  std::vector<Broadcast<HubRecord>::Entry> since(std::uint64_t last_id) const {
    return ring_.since(last_id);
  }
  // Follows new records; combine with `since` by subscribing first, then replaying.
  Broadcast<HubRecord>::Receiver subscribe_after(std::uint64_t last_id) const {
    return ring_.subscribe_after(last_id);
  }
  std::uint64_t newest() const { return ring_.newest(); }

  // The record as the stream's JSON object: {"id","line","ts","level","source"}.
  static std::string to_json(const Broadcast<HubRecord>::Entry& entry);

 private:
  Broadcast<HubRecord> ring_;
};

// The log target of lines that apps write through the host table.
inline constexpr std::string_view kAppLogTarget = "talvik_host::app";

}  // namespace talvik::host
