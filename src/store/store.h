#pragma once
// The framework's SQLite database: per-app key-value entries, the message log with its
// statistics, the framework settings, and the pruning that keeps the log bounded.
//
//   ASSIGN_OR_RETURN(auto store, store::Store::open(core::db_path(data_dir)));
//   TRY(store->kv_set("weather", "city", "Shenzhen", 0));
//
// Thread safety: a Store is one lock over its connections - the main one, and the log
// writer's own; every operation holds the lock for its whole duration, so operations never
// interleave. Share it through the shared_ptr.
//
// Message-log writes are queued: `log_record` hands the row to the store's log writer thread
// and returns at once; the writer lets rows gather for a moment (OpenOptions::log_linger) and
// commits whatever is waiting in one transaction (at most kLogBatchMaxRows rows), in the order
// the rows were handed over. Every message-log read
// (`log_query`, `log_stats`, `log_series`) and `log_prune` first waits for the rows queued
// before it, so a caller always reads what it recorded. Destroying the store writes every
// queued row before the connection closes.
//
// Errors: every SQLite failure is an Error whose message is "存储错误: {SQLite's text}"
// (code kInternal, or kUnavailable when the database stayed locked). A value too large for
// the key-value store is "KV 值超限: {n} 字节 > 1MB" (kResourceExhausted). An operation that
// fails leaves the database as it was before the call.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace talvik::store {

// Most message-log rows written in one transaction.
inline constexpr std::size_t kLogBatchMaxRows = 512;
// WAL pages after which a commit asks for a checkpoint (SQLite's own default threshold).
inline constexpr int kCheckpointPages = 1000;
// Default bound of the message-log queue (rows accepted but not yet written).
inline constexpr std::size_t kLogQueueDefaultCapacity = 65536;
// How long the log writer lets rows gather after the first one of a quiet spell, by default.
inline constexpr std::chrono::milliseconds kLogDefaultLinger{20};
// Largest key-value value in bytes.
inline constexpr std::size_t kKvMaxValueBytes = 1048576;
// Detail of an outgoing row whose content QQ refused in review.
inline constexpr std::string_view kAuditRejectedDetail = "QQ 内容审核未通过";

// One message-log row. `ts` is set by the store when it records a row (what a caller puts
// there is ignored) and filled in by `log_query`.
struct LogEntry {
  std::int64_t ts = 0;
  std::string bot_id;
  std::optional<std::string> app;  // app of an outgoing message; none for incoming ones
  std::string direction;           // "in" or "out"
  std::string scene;               // "c2c", "group", "channel", "direct", "interaction", "audit"
  std::string target;
  std::string status;  // "received", "sent", "pending" or "error"
  std::optional<std::string> detail;
  std::optional<std::string> correlation_id;
  std::optional<std::string> audit_id;

  bool operator==(const LogEntry&) const = default;
};

// Conditions of `log_query`; absent fields do not filter.
struct LogFilter {
  std::optional<std::int64_t> since;  // ts > since
  std::optional<std::int64_t> until;  // ts <= until
  std::optional<std::string> bot_id;
  std::optional<std::string> app;
  std::optional<std::string> direction;
  std::optional<std::string> scene;
  std::optional<std::string> correlation_id;
  std::optional<std::string> audit_id;
  // Set: only rows of these bots (none when empty). Applied before the limit, so a caller
  // that may see some bots only gets a full page of theirs.
  std::optional<std::vector<std::string>> bot_ids;
  std::int64_t limit = 30;  // raised to 1, capped at 200
};

struct BotStats {
  std::string bot_id;
  std::int64_t events_in = 0;    // incoming rows, any status
  std::int64_t replies_out = 0;  // outgoing rows "sent" or "pending"
  std::int64_t errors = 0;       // outgoing rows "error"
  bool operator==(const BotStats&) const = default;
};

struct AppStats {
  std::string app;
  std::int64_t replies_out = 0;
  std::int64_t errors = 0;
  bool operator==(const AppStats&) const = default;
};

struct LogStats {
  std::vector<BotStats> bots;  // by bot id
  std::vector<AppStats> apps;  // by app name
};

struct SeriesBucket {
  std::int64_t ts = 0;  // bucket start, milliseconds
  std::int64_t events_in = 0;
  std::int64_t replies_out = 0;
  std::int64_t errors = 0;
  bool operator==(const SeriesBucket&) const = default;
};

struct KvPage {
  std::vector<std::string> keys;
  std::string next_cursor;  // empty when the listing is complete
};

// What the database file holds: the pages in use and the whole file (free pages included,
// which SQLite fills again before it grows the file), in bytes. The WAL is not counted.
struct DbUsage {
  std::int64_t used_bytes = 0;
  std::int64_t file_bytes = 0;
};

struct BudgetPrune {
  std::int64_t deleted = 0;     // message-log rows deleted
  std::int64_t used_bytes = 0;  // the use after the prune
};

struct PruneCounts {
  std::int64_t by_age = 0;
  std::int64_t by_app_cap = 0;
  std::int64_t by_total_cap = 0;
  bool operator==(const PruneCounts&) const = default;
};

// Counters of the message-log writer since the store was opened.
struct LogWriterStats {
  std::uint64_t accepted = 0;     // operations taken into the queue
  std::uint64_t written = 0;      // operations committed
  std::uint64_t failed = 0;       // operations whose write failed (each failure is logged)
  std::uint64_t refused = 0;      // operations refused because the queue was full
  std::uint64_t batches = 0;      // transactions the writer committed (or tried to)
  std::size_t queued = 0;         // operations waiting now, the batch being written included
  std::uint64_t checkpoints = 0;  // WAL checkpoints that copied frames back
  std::uint64_t checkpointed_frames = 0;  // the frames they copied
  bool operator==(const LogWriterStats&) const = default;
};

struct OpenOptions {
  // Milliseconds since the Unix epoch; the system clock when empty. Tests move time with it.
  std::function<std::int64_t()> clock;
  // Most message-log operations waiting for the writer. A full queue refuses the next one
  // (counted, see LogWriterStats) rather than make the caller - often the event loop - wait
  // for the disk; it only fills when the disk stalls for seconds at full traffic.
  std::size_t log_queue_capacity = kLogQueueDefaultCapacity;
  // How long the log writer waits for more rows before it commits what it has. A flush, a full
  // batch (kLogBatchMaxRows) and destroying the store cut the wait short.
  std::chrono::milliseconds log_linger = kLogDefaultLinger;
  // Called on the log writer's thread right before each WAL checkpoint (tests hold one there).
  std::function<void()> before_checkpoint;
};

class Store {
 public:
  // Opens or creates the database file, switches it to WAL with a 5-second busy timeout and
  // migrates it to the current schema. A failed migration step is rolled back; the next open
  // resumes from the last completed step.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path,
                                             OpenOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Key-value entries of one namespace (an app's name).
  // The value, or nullopt when there is none or it has expired (an expired entry is removed).
  Result<std::optional<std::string>> kv_get(std::string_view ns, std::string_view key);
  // ttl_seconds >= 1 sets an expiry; otherwise the entry never expires.
  Status kv_set(std::string_view ns, std::string_view key, std::string_view value,
                std::int64_t ttl_seconds);
  Result<std::int64_t> kv_delete(std::string_view ns, std::string_view key);
  // Keys beginning with `prefix` that sort after `after`, in key order. limit <= 0 gives 100;
  // at most 1000. `next_cursor` is the `after` of the next page.
  Result<KvPage> kv_list(std::string_view ns, std::string_view prefix, std::string_view after,
                         std::int64_t limit);
  Result<std::int64_t> kv_purge_expired();

  // Framework settings.
  Result<std::optional<std::string>> config_get(std::string_view key);
  Status config_set(std::string_view key, std::string_view value);
  Status config_delete(std::string_view key);
  // Several settings changed in one transaction: all of them or, on a failure, none. A change
  // without a value deletes its key.
  struct ConfigChange {
    std::string key;
    std::optional<std::string> value;
  };
  Status config_apply(const std::vector<ConfigChange>& changes);
  // Every setting whose key begins with `prefix`, in key order.
  Result<std::vector<std::pair<std::string, std::string>>> config_list(std::string_view prefix);

  // Message log.
  // Queues the entry, stamped with the current time, for the log writer and returns without
  // waiting for the disk. An outgoing "pending" entry with an audit id whose audit result was
  // recorded earlier is stored already settled ("sent", or "error" with the rejection detail).
  // Fails only when the queue is full: "消息日志队列已满: {n} 条待写" (kResourceExhausted). A
  // row that then fails to be written is logged and counted in `log_writer_stats().failed`.
  Status log_record(const LogEntry& entry);
  Status log_record(LogEntry&& entry);
  // Records an incoming audit result and settles the pending outgoing rows with its audit id,
  // after every row queued before it. Waits for the write; returns the number of rows settled.
  Result<std::int64_t> log_audit_result(const LogEntry& entry, bool passed);
  // The same without waiting: queued like `log_record`, for callers on the event loop.
  Status post_audit_result(LogEntry entry, bool passed);
  // Waits until every message-log operation queued before the call is written (or has failed
  // and been logged).
  void flush();
  LogWriterStats log_writer_stats() const;
  // Rows matching the filter, newest first.
  Result<std::vector<LogEntry>> log_query(const LogFilter& filter);
  // Counters of rows with from <= ts <= to (to <= 0: no upper bound).
  Result<LogStats> log_stats(std::int64_t from, std::int64_t to);
  // Counters per time bucket (bucket_ms raised to at least 60000), oldest first.
  Result<std::vector<SeriesBucket>> log_series(std::int64_t bucket_ms, std::int64_t from,
                                               std::int64_t to);
  // Deletes rows older than retention_days (0: 30 days; negative: no age limit), then all but
  // the newest per_app_max_rows of each app and all but the newest max_rows overall (caps of
  // 0 or less are off).
  Result<PruneCounts> log_prune(std::int64_t retention_days, std::int64_t max_rows,
                                std::int64_t per_app_max_rows);

  Result<DbUsage> db_usage();
  // The budget and the use as the last log_prune_to_budget found them (0 and 0 before the
  // first; a budget of 0 also when pruning to a budget is off). Cheap: for the panel's
  // overview, which must not touch SQLite on every poll.
  struct BudgetSeen {
    std::int64_t budget_bytes = 0;
    std::int64_t used_bytes = 0;
  };
  BudgetSeen budget_seen() const noexcept;
  // Deletes the oldest message-log rows, `batch` of them per transaction with the store free for
  // other callers between transactions, until the database uses at most `budget_bytes` (see
  // DbUsage) or the log is empty. A budget of 0 or less deletes nothing. Updates the
  // talvik_store_budget_bytes / talvik_store_used_bytes gauges. Slow on a large log: call it
  // off the threads that serve sockets.
  Result<BudgetPrune> log_prune_to_budget(std::int64_t budget_bytes, std::int64_t batch = 2000);

  class Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvik::store
