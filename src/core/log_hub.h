#pragma once
// The log stream's memory: the framework's newest log records as the web panel's log stream
// shows them, kept by a log layer.
//
//   auto hub = std::make_shared<log::LogHub>();
//   log::add_layer(hub);  // or pass it to core::init_logging
//   for (const auto& e : hub->since(last_id)) send(log::LogHub::to_json(e));
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/broadcast.h"
#include "core/log.h"

namespace talvik::log {

// The log target of lines that apps write through the host table; the hub shows their app as
// the source.
inline constexpr std::string_view kAppLogTarget = "talvik_host::app";
// The log target of the audit trail; a bot action's record names the bot as its target.
inline constexpr std::string_view kAuditTarget = "talvik_host::audit";

// The cut of a log line that carries megabytes from outside: texts longer than 8192 bytes are
// cut at the last character boundary at or before byte 8192 and "…[truncated]" is appended.
inline constexpr std::size_t kLogMessageLimit = 8192;
std::string cut_log_message(std::string_view s);

// One framework log record as the panel's log stream shows it.
struct HubRecord {
  std::int64_t ts_ms = 0;
  std::string level;   // "DEBUG", "INFO", ...
  std::string source;  // the emitting module, or the app for lines an app logged
  std::string line;    // the formatted text line, cut like an app's line (cut_log_message)
  // The bot the record concerns (its "bot" or "bot_id" field, the target of a bot's audit
  // record, the bot of an event line); empty when it concerns none. The panel shows a record
  // with a bot only to whoever may see that bot.
  std::string bot;
};

// The bot a record concerns, by the rules of HubRecord::bot.
std::string record_bot(const Record& record);

// A log layer that keeps the newest records for the panel's log stream (buffer 2000 records and
// 4 MiB; followers that fall 1024 behind lose the oldest). Install it with `log::add_layer` or
// pass it to `init_logging`.
class LogHub final : public Layer {
 public:
  static constexpr std::size_t kKeep = 2000;
  static constexpr std::size_t kFollowerCapacity = 1024;
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  LogHub() : ring_(kKeep, kFollowerCapacity, kMaxBytes) {}

  void on_record(const Record& record) override;

  // Buffered records with a sequence number above `last_id` (0: all), oldest first.
  std::vector<core::Broadcast<HubRecord>::Entry> since(std::uint64_t last_id) const {
    return ring_.since(last_id);
  }
  // Follows new records; combine with `since` by subscribing first, then replaying.
  core::Broadcast<HubRecord>::Receiver subscribe_after(std::uint64_t last_id) const {
    return ring_.subscribe_after(last_id);
  }
  std::uint64_t newest() const { return ring_.newest(); }

  // The record as the stream's JSON object: {"id","line","ts","level","source"}.
  static std::string to_json(const core::Broadcast<HubRecord>::Entry& entry);
  std::size_t bytes() const { return ring_.bytes(); }

 private:
  core::Broadcast<HubRecord> ring_;
};

}  // namespace talvik::log
