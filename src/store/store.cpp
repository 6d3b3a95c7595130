#include "store/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <tuple>
#include <span>
#include <mutex>
#include <thread>
#include <pthread.h>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "core/metrics_series.h"
#include "core/thread_annotations.h"
#include "core/thread_role.h"

namespace talvik::store {
namespace {

constexpr std::string_view kLogTarget = "talvik_store";
constexpr int kSchemaVersion = 4;
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kHourMs = 3600000;
// Sizes of the multi-row inserts: up to 1, 2, 4, ... 512 rows (kLogBatchMaxRows).
constexpr std::size_t kInsertChunks = 10;
// Columns a message-log INSERT binds per row.
constexpr int kLogColumns = 10;
static_assert((std::size_t{1} << (kInsertChunks - 1)) == kLogBatchMaxRows);

// Every statement the store runs, prepared on first use and kept for the connection's life.
enum Q : std::size_t {
  kBegin,
  kBeginImmediate,
  kCommit,
  kRollback,
  kUserVersion,
  kTableCount,
  kTableColumns,
  kKvGet,
  kKvDeleteIfExpired,
  kKvSet,
  kKvDelete,
  kKvList,
  kKvPurge,
  kConfigGet,
  kConfigSet,
  kConfigDelete,
  kConfigList,
  kLogInsert,
  kLogFindAuditResult,
  kLogSettlePending,
  kLogStats,
  kLogSeries,
  kHourlyStats,
  kHourlySeries,
  kHourlyDropEmpty,
  kPruneByAge,
  kPruneByAppCap,
  kPruneByTotalCap,
  kPruneOldest,
  kUsedBytes,
  kQueryCount,
};

// Prefix listings pair an escaped LIKE (served by the primary key) with an exact comparison of
// the leading characters: SQLite's LIKE ignores ASCII letter case, and a listing of "a" must
// not return "Apple".
constexpr std::array<const char*, kQueryCount> kSql = {
    "BEGIN DEFERRED",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "PRAGMA user_version",
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
    "SELECT name FROM pragma_table_info('message_log')",
    "SELECT value, expires_at FROM app_kv WHERE namespace = ?1 AND key = ?2",
    "DELETE FROM app_kv WHERE namespace = ?1 AND key = ?2 AND expires_at IS NOT NULL "
    "AND expires_at <= ?3",
    "INSERT INTO app_kv (namespace, key, value, expires_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (namespace, key) DO UPDATE SET value = excluded.value, "
    "expires_at = excluded.expires_at",
    "DELETE FROM app_kv WHERE namespace = ?1 AND key = ?2",
    "SELECT key, expires_at FROM app_kv WHERE namespace = ?1 AND key LIKE ?2 ESCAPE '\\' "
    "AND substr(key, 1, length(?3)) = ?3 AND key > ?4 ORDER BY key LIMIT ?5",
    "DELETE FROM app_kv WHERE expires_at IS NOT NULL AND expires_at <= ?1",
    "SELECT value FROM framework_config WHERE key = ?1",
    "INSERT INTO framework_config (key, value, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
    "DELETE FROM framework_config WHERE key = ?1",
    "SELECT key, value FROM framework_config WHERE key LIKE ?1 ESCAPE '\\' "
    "AND substr(key, 1, length(?2)) = ?2 ORDER BY key",
    "INSERT INTO message_log (ts, bot_id, app, direction, scene, target, status, detail, "
    "correlation_id, audit_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
    "SELECT detail FROM message_log WHERE bot_id = ?1 AND audit_id = ?2 AND direction = 'in' "
    "AND detail IN ('MESSAGE_AUDIT_PASS', 'MESSAGE_AUDIT_REJECT') ORDER BY id DESC LIMIT 1",
    "UPDATE message_log SET status = ?1, detail = ?2 WHERE bot_id = ?3 AND audit_id = ?4 "
    "AND direction = 'out' AND status = 'pending'",
    // Statistics read the rows once and count in memory: SQLite groups by sorting every row,
    // which on a million rows costs several times the scan itself.
    "SELECT bot_id, app, direction, status FROM message_log WHERE ts >= ?1 AND ts <= ?2",
    "SELECT ts, direction, status FROM message_log WHERE ts >= ?1 AND ts <= ?2",
    "SELECT bot_id, has_app, app, direction, status, n FROM message_log_hourly "
    "WHERE hour >= ?1 AND hour < ?2 AND n > 0",
    "SELECT hour, direction, status, n FROM message_log_hourly "
    "WHERE hour >= ?1 AND hour < ?2 AND n > 0",
    "DELETE FROM message_log_hourly WHERE n <= 0",
    "DELETE FROM message_log WHERE ts < ?1",
    "DELETE FROM message_log WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER "
    "(PARTITION BY app ORDER BY ts DESC, id DESC) AS rn FROM message_log WHERE app IS NOT NULL) "
    "WHERE rn > ?1)",
    "DELETE FROM message_log WHERE id IN (SELECT id FROM message_log "
    "ORDER BY ts DESC, id DESC LIMIT -1 OFFSET ?1)",
    "DELETE FROM message_log WHERE id IN (SELECT id FROM message_log "
    "ORDER BY ts, id LIMIT ?1)",
    "SELECT (SELECT page_count FROM pragma_page_count()) - "
    "(SELECT freelist_count FROM pragma_freelist_count()), "
    "(SELECT page_count FROM pragma_page_count()), (SELECT page_size FROM pragma_page_size())",
};

// Version 0 -> 1: the first schema. Every statement may run again after a failed attempt.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS app_kv (
  namespace TEXT NOT NULL,
  key TEXT NOT NULL,
  value BLOB NOT NULL,
  expires_at INTEGER,
  PRIMARY KEY (namespace, key)
);
CREATE TABLE IF NOT EXISTS message_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  bot_id TEXT NOT NULL,
  app TEXT,
  direction TEXT NOT NULL,
  scene TEXT NOT NULL,
  target TEXT NOT NULL,
  status TEXT NOT NULL,
  detail TEXT
);
CREATE TABLE IF NOT EXISTS framework_config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS app_manifest (
  name TEXT PRIMARY KEY,
  snapshot TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_msglog_ts ON message_log (ts);
PRAGMA user_version = 1;
)sql";

constexpr const char* kIndexesV3 = R"sql(
CREATE INDEX IF NOT EXISTS idx_msglog_bot_correlation ON message_log (bot_id, correlation_id)
  WHERE correlation_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_msglog_pending_audit ON message_log (bot_id, audit_id, status)
  WHERE direction = 'out' AND audit_id IS NOT NULL;
PRAGMA user_version = 3;
)sql";

// Version 3 -> 4: row counts per hour, kept by triggers in the same transaction as the rows
// themselves, so statistics read a few thousand counters instead of every row. The key holds
// everything the statistics fold by; `has_app` keeps an empty app name apart from none.
// Counters that fall to zero stay until a prune sweeps them.
constexpr const char* kHourlyTable = R"sql(
CREATE TABLE message_log_hourly (
  hour INTEGER NOT NULL,
  bot_id TEXT NOT NULL,
  has_app INTEGER NOT NULL,
  app TEXT NOT NULL,
  direction TEXT NOT NULL,
  status TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (hour, bot_id, has_app, app, direction, status)
) WITHOUT ROWID;
CREATE TRIGGER msglog_hourly_insert AFTER INSERT ON message_log BEGIN
  INSERT INTO message_log_hourly (hour, bot_id, has_app, app, direction, status, n)
  VALUES (NEW.ts - ((NEW.ts % 3600000) + 3600000) % 3600000, NEW.bot_id, NEW.app IS NOT NULL,
          ifnull(NEW.app, ''), NEW.direction, NEW.status, 1)
  ON CONFLICT DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER msglog_hourly_delete AFTER DELETE ON message_log BEGIN
  UPDATE message_log_hourly SET n = n - 1
  WHERE hour = OLD.ts - ((OLD.ts % 3600000) + 3600000) % 3600000 AND bot_id = OLD.bot_id
    AND has_app = (OLD.app IS NOT NULL) AND app = ifnull(OLD.app, '')
    AND direction = OLD.direction AND status = OLD.status;
END;
CREATE TRIGGER msglog_hourly_update AFTER UPDATE OF ts, bot_id, app, direction, status
ON message_log BEGIN
  UPDATE message_log_hourly SET n = n - 1
  WHERE hour = OLD.ts - ((OLD.ts % 3600000) + 3600000) % 3600000 AND bot_id = OLD.bot_id
    AND has_app = (OLD.app IS NOT NULL) AND app = ifnull(OLD.app, '')
    AND direction = OLD.direction AND status = OLD.status;
  INSERT INTO message_log_hourly (hour, bot_id, has_app, app, direction, status, n)
  VALUES (NEW.ts - ((NEW.ts % 3600000) + 3600000) % 3600000, NEW.bot_id, NEW.app IS NOT NULL,
          ifnull(NEW.app, ''), NEW.direction, NEW.status, 1)
  ON CONFLICT DO UPDATE SET n = n + 1;
END;
INSERT INTO message_log_hourly (hour, bot_id, has_app, app, direction, status, n)
SELECT ts - ((ts % 3600000) + 3600000) % 3600000, bot_id, app IS NOT NULL, ifnull(app, ''),
       direction, status, count(*)
FROM message_log GROUP BY 1, 2, 3, 4, 5, 6;
)sql";

// The counters and the triggers that keep them; all four must be there.
constexpr const char* kHourlyPresent =
    "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name = 'message_log_hourly') "
    "OR (type = 'trigger' AND name IN ('msglog_hourly_insert', 'msglog_hourly_delete', "
    "'msglog_hourly_update'))";

constexpr const char* kHourlyDrop = R"sql(
DROP TRIGGER IF EXISTS msglog_hourly_insert;
DROP TRIGGER IF EXISTS msglog_hourly_delete;
DROP TRIGGER IF EXISTS msglog_hourly_update;
DROP TABLE IF EXISTS message_log_hourly;
)sql";

// Start of the hour holding `ts` (rounding down, also before the epoch).
std::int64_t hour_floor(std::int64_t ts) { return ts - ((ts % kHourMs) + kHourMs) % kHourMs; }

std::int64_t system_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

// now + seconds * 1000, held at the largest time instead of wrapping into the past.
std::int64_t add_seconds_saturating(std::int64_t now, std::int64_t seconds) {
  std::int64_t ms;
  std::int64_t out;
  if (__builtin_mul_overflow(seconds, 1000, &ms) || __builtin_add_overflow(now, ms, &out)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// now - days, held at the earliest time instead of wrapping into the future.
std::int64_t sub_days_saturating(std::int64_t now, std::int64_t days) {
  std::int64_t ms;
  std::int64_t out;
  if (__builtin_mul_overflow(days, kDayMs, &ms) || __builtin_sub_overflow(now, ms, &out)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// LIKE pattern matching every text that begins with `prefix`, escape character backslash.
std::string like_prefix(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

void fold_counts(std::string_view direction, std::string_view status, std::int64_t n,
                 std::int64_t& events_in, std::int64_t& replies_out, std::int64_t& errors) {
  if (direction == "in") {
    events_in += n;
  } else if (direction == "out") {
    if (status == "sent" || status == "pending") {
      replies_out += n;
    } else if (status == "error") {
      errors += n;
    }
  }
}

// One queued message-log operation.
struct LogOp {
  enum class Kind : std::uint8_t { kRecord, kAuditPass, kAuditReject };
  LogEntry entry;  // entry.ts: when the operation was handed over
  Kind kind = Kind::kRecord;
  // Where a waiting `log_audit_result` finds its answer; written before the operation counts
  // as done.
  Result<std::int64_t>* answer = nullptr;
};

// One use of a cached statement: binds, steps, reads columns, and resets the statement and
// clears its bindings when it goes out of scope. Values bound as views must outlive it.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& text(int i, std::string_view v) {
    // A null pointer would bind SQL NULL; an empty text must stay an empty text.
    keep(
        sqlite3_bind_text64(s_, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
  }
  Stmt& blob(int i, std::string_view v) {
    if (v.empty()) {
      keep(sqlite3_bind_zeroblob(s_, i, 0));
    } else {
      keep(sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_STATIC));
    }
    return *this;
  }
  Stmt& opt_text(int i, const std::optional<std::string>& v) { return v ? text(i, *v) : null(i); }
  Stmt& i64(int i, std::int64_t v) {
    keep(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  Stmt& null(int i) {
    keep(sqlite3_bind_null(s_, i));
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return bind_rc_ != SQLITE_OK ? bind_rc_ : sqlite3_step(s_); }

  bool is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::int64_t col_i64(int i) const { return sqlite3_column_int64(s_, i); }
  std::string_view col_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  }
  std::optional<std::string> col_opt_text(int i) const {
    if (is_null(i)) return std::nullopt;
    return std::string(col_text(i));
  }
  std::string col_blob(int i) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  void keep(int rc) {
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }
  sqlite3_stmt* s_;
  int bind_rc_ = SQLITE_OK;
};

// The connection's lock. Taking it on a thread that serves sockets is a bug: one slow query
// there stalls every connection and gateway session. The program marks its I/O threads
// (core/thread_role.h) and a build with assertions stops at the first such call.
class ConnectionMutex {
 public:
  void lock() {
    assert(!core::on_io_thread() && "the store was called on an I/O thread");
    mu_.lock();
  }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace

class Store::Impl {
 public:
  Impl(sqlite3* db, OpenOptions options)
      : db_(db),
        clock_(std::move(options.clock)),
        capacity_(std::max<std::size_t>(options.log_queue_capacity, 1)),
        linger_(std::max(options.log_linger, std::chrono::milliseconds{0})),
        before_checkpoint_(std::move(options.before_checkpoint)) {}
  ~Impl() {
    stop_writer();
    for (sqlite3_stmt* s : cache_) sqlite3_finalize(s);
    for (sqlite3_stmt* s : logged_.stmts) sqlite3_finalize(s);
    for (sqlite3_stmt* s : records_.stmts) sqlite3_finalize(s);
    for (sqlite3_stmt* s : writer_cache_) sqlite3_finalize(s);
    for (auto& [mask, s] : query_cache_) sqlite3_finalize(s);
    sqlite3_close(cdb_);
    sqlite3_close(wdb_);
    sqlite3_close(db_);
  }

  std::int64_t now() const { return clock_ ? clock_() : system_now_ms(); }

  Error error(int rc) const { return error(rc, db_); }
  Error error(int rc, sqlite3* db) const {
    // The connection's message is the most specific; fall back to the code's text when the
    // failure did not come from this connection (a bind, say).
    const char* msg = sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int primary = rc & 0xff;
    ErrorCode code = (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ? ErrorCode::kUnavailable
                                                                          : ErrorCode::kInternal;
    return Error(code, fmt::format("存储错误: {}", msg));
  }
  std::unexpected<Error> fail(int rc) const { return std::unexpected(error(rc)); }
  std::unexpected<Error> fail(int rc, sqlite3* db) const { return std::unexpected(error(rc, db)); }

  Result<sqlite3_stmt*> prepare(std::string_view sql) { return prepare(sql, db_); }
  Result<sqlite3_stmt*> prepare(std::string_view sql, sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) return fail(rc, db);
    return s;
  }

  Result<sqlite3_stmt*> cached(Q q) {
    if (cache_[q] == nullptr) {
      ASSIGN_OR_RETURN(cache_[q], prepare(kSql[q]));
    }
    return cache_[q];
  }

  // Runs a statement that returns no rows; the number of rows it changed.
  Result<std::int64_t> run(Stmt& st) { return run(st, db_); }
  Result<std::int64_t> run(Stmt& st, sqlite3* db) {
    int rc = st.step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(rc, db);
    return sqlite3_changes64(db);
  }

  Status exec_batch(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    return {};
  }

  Status run_simple(Q q) {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, cached(q));
    Stmt st(s);
    TRY(run(st));
    return {};
  }

  // A transaction that rolls back unless committed.
  class Tx {
   public:
    explicit Tx(Impl& impl) : impl_(impl) {}
    ~Tx() {
      if (open_) (void)impl_.run_simple(kRollback);
    }
    // Immediate: takes the write lock first (waiting out another writer through the busy
    // timeout), where a deferred transaction that has read could only fail on a later write.
    Status begin(bool immediate = false) {
      TRY(impl_.run_simple(immediate ? kBeginImmediate : kBegin));
      open_ = true;
      return {};
    }
    Status commit() {
      TRY(impl_.run_simple(kCommit));
      open_ = false;
      return {};
    }

   private:
    Impl& impl_;
    bool open_ = false;
  };

  Status configure() {
    sqlite3_busy_timeout(db_, 5000);
    {
      ASSIGN_OR_RETURN(sqlite3_stmt * s, prepare("PRAGMA journal_mode = WAL"));
      std::string mode;
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        mode = p ? p : "";
      }
      sqlite3_finalize(s);
      if (rc != SQLITE_ROW) return fail(rc);
      if (mode != "wal") {
        return std::unexpected(
            Error(ErrorCode::kInternal,
                  fmt::format("存储错误: 无法切换到 WAL 日志模式（当前 {}）", mode)));
      }
    }
    return exec_batch("PRAGMA synchronous = NORMAL");
  }

  Result<std::int64_t> user_version() {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, cached(kUserVersion));
    Stmt st(s);
    int rc = st.step();
    if (rc != SQLITE_ROW) return fail(rc);
    return st.col_i64(0);
  }

  Result<bool> table_exists(std::string_view name) {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, cached(kTableCount));
    Stmt st(s);
    st.text(1, name);
    int rc = st.step();
    if (rc != SQLITE_ROW) return fail(rc);
    return st.col_i64(0) > 0;
  }

  Result<std::vector<std::string>> log_columns() {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, cached(kTableColumns));
    Stmt st(s);
    std::vector<std::string> cols;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) cols.emplace_back(st.col_text(0));
    if (rc != SQLITE_DONE) return fail(rc);
    return cols;
  }

  // Each step runs in its own transaction together with its user_version, so a failure
  // leaves the database at the previous version and the next open repeats the step.
  Status migrate() {
    ASSIGN_OR_RETURN(std::int64_t version, user_version());
    if (version <= 0) {
      Tx tx(*this);
      TRY(tx.begin());
      TRY(exec_batch(kSchemaV1));
      TRY(tx.commit());
      version = 1;
    }
    if (version == 1) {
      Tx tx(*this);
      TRY(tx.begin());
      ASSIGN_OR_RETURN(bool old_kv, table_exists("plugin_kv"));
      if (old_kv) TRY(exec_batch("ALTER TABLE plugin_kv RENAME TO app_kv"));
      ASSIGN_OR_RETURN(bool old_manifest, table_exists("plugin_manifest"));
      if (old_manifest) TRY(exec_batch("ALTER TABLE plugin_manifest RENAME TO app_manifest"));
      ASSIGN_OR_RETURN(auto cols, log_columns());
      if (std::ranges::find(cols, "plugin") != cols.end()) {
        TRY(exec_batch("ALTER TABLE message_log RENAME COLUMN plugin TO app"));
      }
      TRY(exec_batch("PRAGMA user_version = 2"));
      TRY(tx.commit());
      version = 2;
    }
    if (version == 2) {
      Tx tx(*this);
      TRY(tx.begin());
      ASSIGN_OR_RETURN(auto cols, log_columns());
      if (std::ranges::find(cols, "correlation_id") == cols.end()) {
        TRY(exec_batch("ALTER TABLE message_log ADD COLUMN correlation_id TEXT"));
      }
      if (std::ranges::find(cols, "audit_id") == cols.end()) {
        TRY(exec_batch("ALTER TABLE message_log ADD COLUMN audit_id TEXT"));
      }
      TRY(exec_batch(kIndexesV3));
      TRY(tx.commit());
      version = 3;
    }
    if (version == 3) {
      Tx tx(*this);
      TRY(tx.begin());
      TRY(exec_batch(kHourlyDrop));
      TRY(exec_batch(kHourlyTable));
      TRY(exec_batch("PRAGMA user_version = 4"));
      TRY(tx.commit());
      version = kSchemaVersion;
    }
    return ensure_hourly();
  }

  // Rebuilds the hourly counters from the log when the table or one of its triggers is
  // missing (dropped by hand, or a copy restored without them).
  Status ensure_hourly() {
    {
      ASSIGN_OR_RETURN(sqlite3_stmt * s, prepare(kHourlyPresent));
      int rc = sqlite3_step(s);
      const std::int64_t present = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
      sqlite3_finalize(s);
      if (rc != SQLITE_ROW) return fail(rc);
      if (present == 4) return {};
    }
    log::warn(kLogTarget, "消息日志小时统计缺失，正在从日志重建");
    Tx tx(*this);
    TRY(tx.begin(true));
    TRY(exec_batch(kHourlyDrop));
    TRY(exec_batch(kHourlyTable));
    TRY(tx.commit());
    return {};
  }

  // A database written by a newer build may hold anything; it is left untouched, before the
  // journal mode (a write) is even set.
  Status refuse_newer() {
    ASSIGN_OR_RETURN(std::int64_t version, user_version());
    if (version > kSchemaVersion) {
      return make_error(ErrorCode::kFailedPrecondition,
                        fmt::format("存储错误: 数据库版本 {} 高于本程序支持的版本 {}，"
                                    "请使用更新的程序打开；数据库未作任何改动",
                                    version, kSchemaVersion));
    }
    return {};
  }

  Status insert_log(const LogEntry& e, std::string_view status,
                    const std::optional<std::string>& detail) {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, cached(kLogInsert));
    Stmt st(s);
    st.i64(1, e.ts)
        .text(2, e.bot_id)
        .opt_text(3, e.app)
        .text(4, e.direction)
        .text(5, e.scene)
        .text(6, e.target)
        .text(7, status)
        .opt_text(8, detail)
        .opt_text(9, e.correlation_id)
        .opt_text(10, e.audit_id);
    TRY(run(st));
    return {};
  }

  // A record that is inserted as given, whatever the rows before it say. Such runs go in by
  // multi-row statements (insert_rows); the others look at or change earlier rows.
  static bool is_plain(const LogOp& op) {
    if (op.kind != LogOp::Kind::kRecord) return false;
    const LogEntry& e = op.entry;
    return e.direction != "out" || e.status != "pending" || !e.audit_id || e.audit_id->empty();
  }

  // Multi-row INSERTs of one connection, by log2 of the most rows they carry: the VALUES list
  // of slot k holds 2^k rows and its last parameter, a LIMIT, says how many of them one use
  // binds; the rows after it are never read. Any count thus goes in by one statement, and ten
  // statements cover every count up to kLogBatchMaxRows.
  struct InsertChunks {
    sqlite3* db;
    const char* verb;  // "INSERT" or "INSERT OR ROLLBACK"
    std::array<sqlite3_stmt*, kInsertChunks> stmts{};
  };

  Result<sqlite3_stmt*> insert_chunk(InsertChunks& chunks, std::size_t k) {
    if (chunks.stmts[k] == nullptr) {
      constexpr std::string_view kRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
      std::string sql = fmt::format(
          "{} INTO message_log (ts, bot_id, app, direction, scene, target, status, detail, "
          "correlation_id, audit_id) SELECT * FROM (VALUES ",
          chunks.verb);
      sql.reserve(sql.size() + ((kRow.size() + 2) << k) + 16);
      for (std::size_t i = 0; i < (std::size_t{1} << k); ++i) {
        if (i > 0) sql.append(", ");
        sql.append(kRow);
      }
      sql.append(") LIMIT ?");
      ASSIGN_OR_RETURN(chunks.stmts[k], prepare(sql, chunks.db));
    }
    return chunks.stmts[k];
  }

  // Most rows one INSERT carries: kLogBatchMaxRows, or fewer when SQLite allows fewer
  // parameters.
  std::size_t max_statement_rows() const {
    std::size_t k = kInsertChunks - 1;
    while (k > 0 && (kLogColumns << k) + 1 > max_variables_) --k;
    return std::size_t{1} << k;
  }

  // Inserts a run of plain records in order inside the caller's open transaction, with one
  // statement for every max_statement_rows() of them. SQLite keeps a statement journal (a copy
  // of each page the statement touches, spilled to a temporary file past 64 KiB) for every
  // INSERT that may fail halfway inside a transaction - every one that fires the hourly
  // trigger, whose upsert may; one statement for many rows pays that once. The writer's own
  // connection (no triggers, ROLLBACK on a broken constraint) keeps none.
  Status insert_rows(std::span<const LogOp> ops, InsertChunks& chunks) {
    const std::size_t most = max_statement_rows();
    while (!ops.empty()) {
      const std::size_t n = std::min(ops.size(), most);
      std::size_t k = 0;
      while ((std::size_t{1} << k) < n) ++k;
      ASSIGN_OR_RETURN(sqlite3_stmt * s, insert_chunk(chunks, k));
      Stmt st(s);
      for (std::size_t r = 0; r < n; ++r) {
        const LogEntry& e = ops[r].entry;
        const int b = static_cast<int>(r) * kLogColumns;
        st.i64(b + 1, e.ts)
            .text(b + 2, e.bot_id)
            .opt_text(b + 3, e.app)
            .text(b + 4, e.direction)
            .text(b + 5, e.scene)
            .text(b + 6, e.target)
            .text(b + 7, e.status)
            .opt_text(b + 8, e.detail)
            .opt_text(b + 9, e.correlation_id)
            .opt_text(b + 10, e.audit_id);
      }
      st.i64((kLogColumns << k) + 1, static_cast<std::int64_t>(n));
      TRY(run(st, chunks.db));
      ops = ops.subspan(n);
    }
    return {};
  }

  // ---- the writer's own connection, for batches of records alone ----

  // Opened after the migration, on the same file, with triggers off: the hourly trigger costs
  // each row a sub-program and an upsert of its counter (a fifth of the writer's time), where
  // write_records counts a whole batch in memory and moves each counter once. Every other
  // change of the log - settling, pruning, other connections' rows - still goes through the
  // triggers. Only the writer thread uses it, under `mu` like the main connection, so the two
  // never wait for each other's locks.
  Status open_writer_connection(const std::filesystem::path& path) {
    const auto utf8 = path.u8string();
    int rc = sqlite3_open_v2(reinterpret_cast<const char*>(utf8.c_str()), &wdb_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return fail(rc, wdb_);
    sqlite3_busy_timeout(wdb_, 5000);
    rc = sqlite3_exec(wdb_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc, wdb_);
    int triggers = 1;
    rc = sqlite3_db_config(wdb_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &triggers);
    if (rc != SQLITE_OK) return fail(rc, wdb_);
    if (triggers != 0) {
      return make_error(ErrorCode::kInternal, "存储错误: 无法为消息日志写入连接关闭触发器");
    }
    records_.db = wdb_;
    return {};
  }

  enum WriterQ : std::size_t {
    kWBegin,
    kWCommit,
    kWRollback,
    kWOtherTriggers,
    kWHourlyAdd,
    kWHourlyNew,
    kWriterQueryCount,
  };
  // Without a statement journal: a single-row change, and ROLLBACK as the answer to a broken
  // constraint, need none - a failure rolls back the whole batch, which write_batch then
  // retries row by row through the triggers.
  static constexpr std::array<const char*, kWriterQueryCount> kWriterSql = {
      "BEGIN IMMEDIATE",
      "COMMIT",
      "ROLLBACK",
      "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'message_log' "
      "AND name NOT IN ('msglog_hourly_insert', 'msglog_hourly_delete', "
      "'msglog_hourly_update')",
      "UPDATE OR ROLLBACK message_log_hourly SET n = n + ?7 WHERE hour = ?1 AND bot_id = ?2 "
      "AND has_app = ?3 AND app = ?4 AND direction = ?5 AND status = ?6",
      "INSERT OR ROLLBACK INTO message_log_hourly (hour, bot_id, has_app, app, direction, "
      "status, n) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
  };

  Result<sqlite3_stmt*> writer_stmt(WriterQ q) {
    if (writer_cache_[q] == nullptr) {
      ASSIGN_OR_RETURN(writer_cache_[q], prepare(kWriterSql[q], wdb_));
    }
    return writer_cache_[q];
  }

  Status writer_simple(WriterQ q) {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, writer_stmt(q));
    Stmt st(s);
    TRY(run(st, wdb_));
    return {};
  }

  // The rows and their hourly counters in one transaction of the writer's connection. The
  // counters are keyed and computed exactly as the hourly trigger does it. False, with nothing
  // written, when message_log has triggers of someone else's, which only the main connection
  // fires.
  Result<bool> write_records(std::span<const LogOp> ops) {
    TRY(writer_simple(kWBegin));
    Result<bool> written = write_records_in_open_transaction(ops);
    if (written && *written) {
      if (Status st = writer_simple(kWCommit); !st) written = std::unexpected(st.error());
    }
    // ROLLBACK OR-clauses end the transaction themselves; anything else leaves it open.
    if (!(written && *written) && sqlite3_get_autocommit(wdb_) == 0) {
      (void)writer_simple(kWRollback);
    }
    return written;
  }

  Result<bool> write_records_in_open_transaction(std::span<const LogOp> ops) {
    {
      ASSIGN_OR_RETURN(sqlite3_stmt * s, writer_stmt(kWOtherTriggers));
      Stmt st(s);
      int rc = st.step();
      if (rc != SQLITE_ROW) return fail(rc, wdb_);
      if (st.col_i64(0) != 0) return false;
    }
    TRY(insert_rows(ops, records_));
    using Key = std::tuple<std::int64_t, std::string_view, bool, std::string_view, std::string_view,
                           std::string_view>;
    std::map<Key, std::int64_t> counts;
    for (const LogOp& op : ops) {
      const LogEntry& e = op.entry;
      ++counts[Key{hour_floor(e.ts), e.bot_id, e.app.has_value(),
                   e.app ? std::string_view(*e.app) : std::string_view(), e.direction, e.status}];
    }
    for (const auto& [key, n] : counts) {
      const auto& [hour, bot_id, has_app, app, direction, status] = key;
      std::int64_t changed = 0;
      for (WriterQ q : {kWHourlyAdd, kWHourlyNew}) {
        ASSIGN_OR_RETURN(sqlite3_stmt * s, writer_stmt(q));
        Stmt st(s);
        st.i64(1, hour)
            .text(2, bot_id)
            .i64(3, has_app ? 1 : 0)
            .text(4, app)
            .text(5, direction)
            .text(6, status)
            .i64(7, n);
        ASSIGN_OR_RETURN(changed, run(st, wdb_));
        if (changed > 0) break;
      }
    }
    return true;
  }

  // Writes one operation inside the caller's open transaction; the number of rows an audit
  // result settled (0 for a plain record).
  Result<std::int64_t> apply(const LogOp& op) {
    const LogEntry& e = op.entry;
    const bool has_audit_id = e.audit_id && !e.audit_id->empty();
    if (op.kind != LogOp::Kind::kRecord) {
      // An empty audit id names no message; matching it would settle unrelated rows.
      std::int64_t settled = 0;
      if (has_audit_id) {
        const bool passed = op.kind == LogOp::Kind::kAuditPass;
        ASSIGN_OR_RETURN(sqlite3_stmt * s, cached(kLogSettlePending));
        Stmt st(s);
        st.text(1, passed ? "sent" : "error");
        if (passed) {
          st.null(2);
        } else {
          st.text(2, kAuditRejectedDetail);
        }
        st.text(3, e.bot_id).text(4, *e.audit_id);
        ASSIGN_OR_RETURN(settled, run(st));
      }
      TRY(insert_log(e, e.status, e.detail));
      return settled;
    }
    if (e.direction != "out" || e.status != "pending" || !has_audit_id) {
      TRY(insert_log(e, e.status, e.detail));
      return 0;
    }
    std::optional<std::string> result;
    {
      ASSIGN_OR_RETURN(sqlite3_stmt * s, cached(kLogFindAuditResult));
      Stmt st(s);
      st.text(1, e.bot_id).text(2, *e.audit_id);
      int rc = st.step();
      if (rc == SQLITE_ROW) {
        result = st.col_opt_text(0);
      } else if (rc != SQLITE_DONE) {
        return fail(rc);
      }
    }
    if (result == "MESSAGE_AUDIT_PASS") {
      TRY(insert_log(e, "sent", std::nullopt));
    } else if (result == "MESSAGE_AUDIT_REJECT") {
      TRY(insert_log(e, "error", std::string(kAuditRejectedDetail)));
    } else {
      TRY(insert_log(e, e.status, e.detail));
    }
    return 0;
  }

  // A batch with operations that read or change earlier rows, in one explicit transaction.
  Status write_in_transaction(std::vector<LogOp>& batch) {
    Tx tx(*this);
    Status st = tx.begin(true);
    for (std::size_t i = 0; st && i < batch.size();) {
      std::size_t run_end = i;
      while (run_end < batch.size() && is_plain(batch[run_end])) ++run_end;
      if (run_end > i) {
        st = insert_rows(std::span(batch).subspan(i, run_end - i), logged_);
        for (; st && i < run_end; ++i) {
          if (batch[i].answer != nullptr) *batch[i].answer = 0;
        }
        i = run_end;
        continue;
      }
      auto r = apply(batch[i]);
      if (!r) {
        st = std::unexpected(r.error());
      } else if (batch[i].answer != nullptr) {
        *batch[i].answer = *r;
      }
      ++i;
    }
    if (st) st = tx.commit();
    return st;
  }

  // One operation in a transaction of its own.
  Result<std::int64_t> apply_alone(const LogOp& op) {
    Tx tx(*this);
    TRY(tx.begin(true));
    ASSIGN_OR_RETURN(std::int64_t settled, apply(op));
    TRY(tx.commit());
    return settled;
  }

  // Writes a batch in one transaction; the number of operations that could not be written.
  std::size_t write_batch(std::vector<LogOp>& batch) {
    std::unique_lock lock(mu);
    Status st;
    {
      metrics::ScopedTimer timed(metrics::log_batch_commit_seconds());
      // The common batch, records only, goes by the writer's own connection where it can.
      Result<bool> alone = false;
      if (std::ranges::all_of(batch, is_plain)) alone = write_records(batch);
      if (!alone) {
        st = std::unexpected(alone.error());
      } else if (*alone) {
        for (LogOp& op : batch) {
          if (op.answer != nullptr) *op.answer = 0;
        }
      } else {
        st = write_in_transaction(batch);
      }
    }
    if (st) return 0;

    // The transaction rolled back whole. Unless the database is held by someone else (then
    // every row would wait out the busy timeout again), each operation is tried on its own so
    // that one bad row costs only itself.
    const Error batch_error = st.error();
    const bool retry = batch_error.code() != ErrorCode::kUnavailable;
    std::size_t failed = 0;
    std::optional<Error> row_error;
    for (LogOp& op : batch) {
      Result<std::int64_t> r = retry ? apply_alone(op) : std::unexpected(batch_error);
      if (!r) {
        ++failed;
        if (!row_error) row_error = r.error();
      }
      if (op.answer != nullptr) *op.answer = std::move(r);
    }
    lock.unlock();  // a log layer may well use the store itself
    if (failed > 0) {
      log::warn(kLogTarget, "消息日志写入失败",
                {{"rows", failed},
                 {"batch", batch.size()},
                 {"error", row_error ? row_error->message() : batch_error.message()}});
    }
    return failed;
  }

  // ---- checkpoints, on a connection of their own and outside `mu` ----
  //
  // SQLite's automatic checkpoint runs inside the commit that crosses its threshold, on the
  // committing connection: here the log writer's, under `mu`. Copying the WAL back and the
  // fsync of the database that follows took a hundred milliseconds and more on a busy disk,
  // and for all that time every other store user (an app's key-value call on its event
  // thread, the panel) waited for `mu`; an app's event queue filled meanwhile and events were
  // dropped. The commits now only note the WAL's size; the writer thread checkpoints on a
  // third connection without `mu` (a passive checkpoint takes no lock the others wait for).

  Status open_checkpoint_connection(const std::filesystem::path& path) {
    const auto utf8 = path.u8string();
    int rc = sqlite3_open_v2(reinterpret_cast<const char*>(utf8.c_str()), &cdb_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return fail(rc, cdb_);
    sqlite3_busy_timeout(cdb_, 5000);
    // A connection learns that the database is in WAL mode from its first read; until then a
    // checkpoint on it does nothing at all.
    rc = sqlite3_exec(cdb_, "PRAGMA journal_mode", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc, cdb_);
    // Replacing the WAL hook switches the automatic checkpoint off on that connection.
    sqlite3_wal_hook(db_, &Impl::on_wal_commit, this);
    sqlite3_wal_hook(wdb_, &Impl::on_wal_commit, this);
    sqlite3_wal_hook(cdb_, nullptr, nullptr);
    return {};
  }

  static int on_wal_commit(void* self, sqlite3*, const char*, int pages) {
    auto* impl = static_cast<Impl*>(self);
    if (pages < kCheckpointPages) return SQLITE_OK;
    bool wake = false;
    {
      core::MutexLock lock(impl->qmu_);
      wake = !impl->checkpoint_due_ && impl->writer_idle_;
      impl->checkpoint_due_ = true;
    }
    if (wake) impl->work_cv_.notify_one();
    return SQLITE_OK;
  }

  // On the writer thread, never under `mu`.
  void checkpoint() {
    if (before_checkpoint_) before_checkpoint_();
    metrics::ScopedTimer timed(checkpoint_seconds_);
    int wal = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(cdb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &wal, &copied);
    core::MutexLock lock(qmu_);
    if (rc == SQLITE_OK && copied > 0) {
      ++checkpoints_;
      checkpointed_frames_ += static_cast<std::uint64_t>(copied);
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && !checkpoint_failed_) {
      checkpoint_failed_ = true;
      log::warn(kLogTarget, "WAL 检查点失败", {{"error", sqlite3_errstr(rc)}});
    } else if (rc == SQLITE_OK) {
      checkpoint_failed_ = false;
    }
  }

  // ---- the log writer: a queue of operations and the thread that writes them ----

  void start_writer() {
    writer_ = std::thread([this] { writer_loop(); });
    pthread_setname_np(writer_.native_handle(), "talvik-logw");
  }

  void stop_writer() {
    if (!writer_.joinable()) return;
    {
      core::MutexLock lock(qmu_);
      stopping_ = true;
    }
    work_cv_.notify_one();
    writer_.join();
  }

  void writer_loop() {
    std::vector<LogOp> batch;
    batch.reserve(kLogBatchMaxRows);
    for (;;) {
      bool checkpoint_now = false;
      {
        core::MutexLock lock(qmu_);
        writer_idle_ = true;
        while (queue_.empty() && !stopping_ && !checkpoint_due_) work_cv_.wait(lock);
        writer_idle_ = false;
        checkpoint_now = std::exchange(checkpoint_due_, false);
        // Stopping still writes out everything queued.
        if (!checkpoint_now && queue_.empty()) return;
      }
      if (checkpoint_now) {
        checkpoint();
        continue;
      }
      {
        core::MutexLock lock(qmu_);
        lingering_ = true;
        const auto linger_end = std::chrono::steady_clock::now() + linger_;
        while (queue_.size() < kLogBatchMaxRows && !stopping_ && waiters_ == 0) {
          if (!work_cv_.wait_until(lock, linger_end)) break;
        }
        lingering_ = false;
        const std::size_t n = std::min(queue_.size(), kLogBatchMaxRows);
        std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n),
                  std::back_inserter(batch));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      const std::size_t failed = write_batch(batch);
      {
        core::MutexLock lock(qmu_);
        done_ += batch.size();
        ++batches_;
        written_ += batch.size() - failed;
        failed_ += failed;
        if (waiters_ > 0) done_cv_.notify_all();
      }
      batch.clear();
    }
  }
  // (The batch's commit may have set checkpoint_due_; the next turn of the loop takes it.)

  // Queues `op`; its sequence number (done once `done_` reaches it).
  Result<std::uint64_t> enqueue(LogOp&& op) {
    bool wake = false;
    std::uint64_t seq = 0;
    std::uint64_t refused_in_streak = 0;
    bool first_refusal = false;
    {
      core::MutexLock lock(qmu_);
      if (accepted_ - done_ >= capacity_) {
        ++refused_;
        first_refusal = streak_refused_++ == 0;
      } else {
        // Stamped under the queue lock, so that times never go backwards along the queue.
        op.entry.ts = now();
        queue_.push_back(std::move(op));
        seq = ++accepted_;
        wake = writer_idle_ || (lingering_ && queue_.size() >= kLogBatchMaxRows);
        refused_in_streak = std::exchange(streak_refused_, 0);
      }
    }
    if (seq == 0) {
      if (first_refusal) {
        log::warn(kLogTarget, "消息日志队列已满，新记录被拒绝", {{"capacity", capacity_}});
      }
      return std::unexpected(Error(ErrorCode::kResourceExhausted,
                                   fmt::format("消息日志队列已满: {} 条待写", capacity_)));
    }
    if (refused_in_streak > 0) {
      log::warn(kLogTarget, "消息日志队列恢复", {{"refused", refused_in_streak}});
    }
    if (wake) work_cv_.notify_one();
    return seq;
  }

  void wait_done(std::uint64_t seq) {
    core::MutexLock lock(qmu_);
    if (done_ >= seq) return;
    ++waiters_;
    if (lingering_) work_cv_.notify_one();
    while (done_ < seq) done_cv_.wait(lock);
    --waiters_;
  }

  void flush() {
    std::uint64_t seq;
    {
      core::MutexLock lock(qmu_);
      seq = accepted_;
    }
    wait_done(seq);
  }

  LogWriterStats writer_stats() {
    core::MutexLock lock(qmu_);
    return LogWriterStats{.accepted = accepted_,
                          .written = written_,
                          .failed = failed_,
                          .refused = refused_,
                          .batches = batches_,
                          .queued = static_cast<std::size_t>(accepted_ - done_),
                          .checkpoints = checkpoints_,
                          .checkpointed_frames = checkpointed_frames_};
  }

  Result<sqlite3_stmt*> query_stmt(unsigned mask) {
    auto it = query_cache_.find(mask);
    if (it != query_cache_.end()) return it->second;
    static constexpr const char* kConditions[] = {"ts > ?",
                                                  "ts <= ?",
                                                  "bot_id = ?",
                                                  "app = ?",
                                                  "direction = ?",
                                                  "scene = ?",
                                                  "correlation_id = ?",
                                                  "audit_id = ?",
                                                  "bot_id IN (SELECT value FROM json_each(?))"};
    std::string sql =
        "SELECT ts, bot_id, app, direction, scene, target, status, detail, correlation_id, "
        "audit_id FROM message_log";
    bool first = true;
    for (unsigned i = 0; i < std::size(kConditions); ++i) {
      if (!(mask & (1u << i))) continue;
      sql += first ? " WHERE " : " AND ";
      sql += kConditions[i];
      first = false;
    }
    sql += " ORDER BY ts DESC, rowid DESC LIMIT ?";
    ASSIGN_OR_RETURN(sqlite3_stmt * s, prepare(sql));
    query_cache_.emplace(mask, s);
    return s;
  }

  // The connection: held by every operation, and by the log writer for each batch.
  ConnectionMutex mu;

 private:
  sqlite3* db_;
  std::function<std::int64_t()> clock_;

  // The log writer's queue, under qmu_ (never held while the database is touched).
  core::Mutex qmu_;
  core::CondVar work_cv_;  // the writer waits for operations
  core::CondVar done_cv_;  // flushes wait for the writer
  std::deque<LogOp> queue_ GUARDED_BY(qmu_);
  const std::size_t capacity_;
  // The rows gather for this long after the first one of a quiet spell. A commit costs about as
  // much as 30 rows (the WAL frames of the pages every commit touches: the database header,
  // sqlite_sequence, the hourly counters, the right edge of each tree, and the locks); at the
  // road's 10,000 rows a second 5 ms gave 60 rows a commit and 20 ms gives 200, a quarter less
  // CPU per row. Reads flush and a full batch goes at once, so neither what readers see nor the
  // rows a crash may lose (one batch) grow with it.
  const std::chrono::milliseconds linger_;
  std::uint64_t accepted_ GUARDED_BY(qmu_) = 0;  // sequence number of the last operation queued
  std::uint64_t done_ GUARDED_BY(qmu_) = 0;      // operations written or failed, in queue order
  std::uint64_t written_ GUARDED_BY(qmu_) = 0;
  std::uint64_t failed_ GUARDED_BY(qmu_) = 0;
  std::uint64_t refused_ GUARDED_BY(qmu_) = 0;
  std::uint64_t batches_ GUARDED_BY(qmu_) = 0;
  // Refusals since the queue last took an operation.
  std::uint64_t streak_refused_ GUARDED_BY(qmu_) = 0;
  std::size_t waiters_ GUARDED_BY(qmu_) = 0;
  bool writer_idle_ GUARDED_BY(qmu_) = false;
  bool lingering_ GUARDED_BY(qmu_) = false;  // the writer waits for a batch to gather
  bool stopping_ GUARDED_BY(qmu_) = false;
  bool checkpoint_due_ GUARDED_BY(qmu_) = false;     // a commit left the WAL over kCheckpointPages
  bool checkpoint_failed_ GUARDED_BY(qmu_) = false;  // logged once until one succeeds again
  std::uint64_t checkpoints_ GUARDED_BY(qmu_) = 0;
  std::uint64_t checkpointed_frames_ GUARDED_BY(qmu_) = 0;
  std::function<void()> before_checkpoint_;
  metrics::Histogram checkpoint_seconds_ = metrics::histogram(
      "talvik_store_checkpoint_seconds", "WAL checkpoints of the store, off the store's lock",
      metrics::latency_buckets());
  sqlite3* cdb_ = nullptr;  // the checkpoints' connection, used by the writer thread alone

 public:
  // What the last prune to the budget saw (Store::budget_seen).
  std::atomic<std::int64_t> budget_seen{0};
  std::atomic<std::int64_t> used_seen{0};

 private:
  std::thread writer_;
  std::array<sqlite3_stmt*, kQueryCount> cache_{};
  // Multi-row inserts of the main connection (the triggers count their rows) and of the
  // writer's own (write_records counts them).
  InsertChunks logged_{db_, "INSERT"};
  InsertChunks records_{nullptr, "INSERT OR ROLLBACK"};
  sqlite3* wdb_ = nullptr;
  std::array<sqlite3_stmt*, kWriterQueryCount> writer_cache_{};
  // Bound parameters one statement may have (SQLite's limit of this connection).
  const int max_variables_ = sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  // log_query statements, by the set of conditions present.
  std::map<unsigned, sqlite3_stmt*> query_cache_;
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& path, OpenOptions options) {
  // SQLite's memory statistics take a global mutex around every allocation it makes; nothing
  // here reads them. The setting only takes before SQLite initialises, that is before the
  // process's first connection; where something opened one earlier it is refused and harmless.
  static const bool no_memory_statistics = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)no_memory_statistics;
  sqlite3* db = nullptr;
  const auto utf8 = path.u8string();
  int rc =
      sqlite3_open_v2(reinterpret_cast<const char*>(utf8.c_str()), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(Error(ErrorCode::kInternal, fmt::format("存储错误: {}", msg)));
  }
  auto impl = std::make_unique<Impl>(db, std::move(options));
  sqlite3_busy_timeout(db, 5000);
  TRY(impl->refuse_newer());
  TRY(impl->configure());
  TRY(impl->migrate());
  TRY(impl->open_writer_connection(path));
  TRY(impl->open_checkpoint_connection(path));
  impl->start_writer();
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

Result<std::optional<std::string>> Store::kv_get(std::string_view ns, std::string_view key) {
  std::lock_guard lock(impl_->mu);
  const std::int64_t now = impl_->now();
  {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kKvGet));
    Stmt st(s);
    st.text(1, ns).text(2, key);
    int rc = st.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return impl_->fail(rc);
    if (st.is_null(1) || st.col_i64(1) > now) return st.col_blob(0);
  }
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kKvDeleteIfExpired));
  Stmt st(s);
  st.text(1, ns).text(2, key).i64(3, now);
  TRY(impl_->run(st));
  return std::nullopt;
}

Status Store::kv_set(std::string_view ns, std::string_view key, std::string_view value,
                     std::int64_t ttl_seconds) {
  if (value.size() > kKvMaxValueBytes) {
    return make_error(ErrorCode::kResourceExhausted,
                      fmt::format("KV 值超限: {} 字节 > 1MB", value.size()));
  }
  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kKvSet));
  Stmt st(s);
  st.text(1, ns).text(2, key).blob(3, value);
  if (ttl_seconds >= 1) {
    st.i64(4, add_seconds_saturating(impl_->now(), ttl_seconds));
  } else {
    st.null(4);
  }
  TRY(impl_->run(st));
  return {};
}

Result<std::int64_t> Store::kv_delete(std::string_view ns, std::string_view key) {
  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kKvDelete));
  Stmt st(s);
  st.text(1, ns).text(2, key);
  return impl_->run(st);
}

Result<KvPage> Store::kv_list(std::string_view ns, std::string_view prefix, std::string_view after,
                              std::int64_t limit) {
  limit = limit <= 0 ? 100 : std::min<std::int64_t>(limit, 1000);
  const std::string pattern = like_prefix(prefix);
  std::lock_guard lock(impl_->mu);
  const std::int64_t now = impl_->now();
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kKvList));
  KvPage page;
  {
    Stmt st(s);
    st.text(1, ns).text(2, pattern).text(3, prefix).text(4, after).i64(5, limit + 1);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      if (!st.is_null(1) && st.col_i64(1) <= now) continue;
      page.keys.emplace_back(st.col_text(0));
    }
    if (rc != SQLITE_DONE) return impl_->fail(rc);
  }
  if (page.keys.size() > static_cast<std::size_t>(limit)) {
    page.keys.resize(static_cast<std::size_t>(limit));
    page.next_cursor = page.keys.back();
  }
  return page;
}

Result<std::int64_t> Store::kv_purge_expired() {
  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kKvPurge));
  Stmt st(s);
  st.i64(1, impl_->now());
  return impl_->run(st);
}

Result<std::optional<std::string>> Store::config_get(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kConfigGet));
  Stmt st(s);
  st.text(1, key);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return impl_->fail(rc);
  return std::string(st.col_text(0));
}

Status Store::config_set(std::string_view key, std::string_view value) {
  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kConfigSet));
  Stmt st(s);
  st.text(1, key).text(2, value).i64(3, impl_->now());
  TRY(impl_->run(st));
  return {};
}

Status Store::config_delete(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kConfigDelete));
  Stmt st(s);
  st.text(1, key);
  TRY(impl_->run(st));
  return {};
}

Status Store::config_apply(const std::vector<ConfigChange>& changes) {
  std::lock_guard lock(impl_->mu);
  Impl::Tx tx(*impl_);
  TRY(tx.begin(true));
  for (const auto& c : changes) {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(c.value ? kConfigSet : kConfigDelete));
    Stmt st(s);
    st.text(1, c.key);
    if (c.value) st.text(2, *c.value).i64(3, impl_->now());
    TRY(impl_->run(st));
  }
  return tx.commit();
}

Result<std::vector<std::pair<std::string, std::string>>> Store::config_list(
    std::string_view prefix) {
  const std::string pattern = like_prefix(prefix);
  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kConfigList));
  Stmt st(s);
  st.text(1, pattern).text(2, prefix);
  std::vector<std::pair<std::string, std::string>> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.emplace_back(st.col_text(0), st.col_text(1));
  if (rc != SQLITE_DONE) return impl_->fail(rc);
  return out;
}

Status Store::log_record(const LogEntry& entry) { return log_record(LogEntry(entry)); }

Status Store::log_record(LogEntry&& entry) {
  TRY(impl_->enqueue(LogOp{.entry = std::move(entry)}));
  return {};
}

Result<std::int64_t> Store::log_audit_result(const LogEntry& entry, bool passed) {
  Result<std::int64_t> answer = 0;
  LogOp op{.entry = entry,
           .kind = passed ? LogOp::Kind::kAuditPass : LogOp::Kind::kAuditReject,
           .answer = &answer};
  ASSIGN_OR_RETURN(std::uint64_t seq, impl_->enqueue(std::move(op)));
  impl_->wait_done(seq);
  return answer;
}

Status Store::post_audit_result(LogEntry entry, bool passed) {
  TRY(impl_->enqueue(LogOp{.entry = std::move(entry),
                           .kind = passed ? LogOp::Kind::kAuditPass : LogOp::Kind::kAuditReject}));
  return {};
}

void Store::flush() { impl_->flush(); }

LogWriterStats Store::log_writer_stats() const { return impl_->writer_stats(); }

Result<std::vector<LogEntry>> Store::log_query(const LogFilter& f) {
  impl_->flush();
  const std::optional<std::string>* texts[] = {
      &f.bot_id, &f.app, &f.direction, &f.scene, &f.correlation_id, &f.audit_id};
  unsigned mask = (f.since ? 1u : 0u) | (f.until ? 2u : 0u);
  for (unsigned i = 0; i < std::size(texts); ++i) {
    if (*texts[i]) mask |= 1u << (i + 2);
  }
  // The bots as one JSON array: one statement whatever their number.
  std::string bots;
  if (f.bot_ids) {
    mask |= 1u << (std::size(texts) + 2);
    boost::json::array ids;
    for (const auto& id : *f.bot_ids) ids.emplace_back(id);
    bots = core::write_json(ids);
  }
  const std::int64_t limit = std::clamp<std::int64_t>(f.limit, 1, 200);

  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->query_stmt(mask));
  Stmt st(s);
  int idx = 1;
  if (f.since) st.i64(idx++, *f.since);
  if (f.until) st.i64(idx++, *f.until);
  for (const auto* t : texts) {
    if (*t) st.text(idx++, **t);
  }
  if (f.bot_ids) st.text(idx++, bots);
  st.i64(idx, limit);
  std::vector<LogEntry> rows;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    LogEntry& e = rows.emplace_back();
    e.ts = st.col_i64(0);
    e.bot_id = st.col_text(1);
    e.app = st.col_opt_text(2);
    e.direction = st.col_text(3);
    e.scene = st.col_text(4);
    e.target = st.col_text(5);
    e.status = st.col_text(6);
    e.detail = st.col_opt_text(7);
    e.correlation_id = st.col_opt_text(8);
    e.audit_id = st.col_opt_text(9);
  }
  if (rc != SQLITE_DONE) return impl_->fail(rc);
  return rows;
}

namespace {

// Where a range of times is read from: whole hours from the hourly counters, the partial hours
// at either end from the rows themselves. Times before the epoch are always read from rows.
struct RangeSplit {
  std::int64_t lo = 0;  // counters cover [lo, hi); none when lo >= hi
  std::int64_t hi = 0;
  bool counters() const { return lo < hi; }
};

// `to` is inclusive; INT64_MAX means no upper bound.
RangeSplit split_range(std::int64_t from, std::int64_t to) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  RangeSplit r;
  const std::int64_t start = std::max<std::int64_t>(from, 0);
  if (start > kMax - kHourMs) return r;
  r.lo = hour_floor(start + kHourMs - 1);
  r.hi = to == kMax ? kMax : (to < 0 ? 0 : hour_floor(to + 1));
  return r;
}

// Folds row counts into per-bot and per-app statistics; ordered maps give the records in bot
// and app order, std::less<> finds without copying.
struct StatsFold {
  std::map<std::string, BotStats, std::less<>> bots;
  std::map<std::string, AppStats, std::less<>> apps;
  BotStats* bot = nullptr;
  AppStats* app = nullptr;

  void add(std::string_view bot_id, const std::string_view* app_name, std::string_view direction,
           std::string_view status, std::int64_t n) {
    if (bot == nullptr || bot->bot_id != bot_id) {
      auto it = bots.find(bot_id);
      if (it == bots.end()) {
        it = bots.emplace(std::string(bot_id), BotStats{std::string(bot_id)}).first;
      }
      bot = &it->second;
    }
    fold_counts(direction, status, n, bot->events_in, bot->replies_out, bot->errors);
    if (direction != "out" || app_name == nullptr) return;
    if (app == nullptr || app->app != *app_name) {
      auto it = apps.find(*app_name);
      if (it == apps.end()) {
        it = apps.emplace(std::string(*app_name), AppStats{std::string(*app_name)}).first;
      }
      app = &it->second;
    }
    std::int64_t events_in = 0;
    fold_counts(direction, status, n, events_in, app->replies_out, app->errors);
  }

  LogStats take() {
    LogStats stats;
    stats.bots.reserve(bots.size());
    for (auto& [id, b] : bots) stats.bots.push_back(std::move(b));
    stats.apps.reserve(apps.size());
    for (auto& [name, a] : apps) stats.apps.push_back(std::move(a));
    return stats;
  }
};

struct SeriesFold {
  std::int64_t bucket_ms;
  std::map<std::int64_t, SeriesBucket> buckets;
  SeriesBucket* b = nullptr;

  void add(std::int64_t ts, std::string_view direction, std::string_view status, std::int64_t n) {
    // Truncating division, as SQL's integer division does.
    const std::int64_t start = (ts / bucket_ms) * bucket_ms;
    if (b == nullptr || b->ts != start) {
      b = &buckets.try_emplace(start, SeriesBucket{start}).first->second;
    }
    fold_counts(direction, status, n, b->events_in, b->replies_out, b->errors);
  }

  std::vector<SeriesBucket> take() const {
    std::vector<SeriesBucket> out;
    out.reserve(buckets.size());
    for (const auto& [start, bucket] : buckets) out.push_back(bucket);
    return out;
  }
};

}  // namespace

Result<LogStats> Store::log_stats(std::int64_t from, std::int64_t to) {
  impl_->flush();
  if (to <= 0) to = std::numeric_limits<std::int64_t>::max();
  StatsFold fold;
  std::lock_guard lock(impl_->mu);
  auto rows = [&](std::int64_t a, std::int64_t b) -> Status {
    if (a > b) return {};
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kLogStats));
    Stmt st(s);
    st.i64(1, a).i64(2, b);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      const std::string_view app = st.col_text(1);
      fold.add(st.col_text(0), st.is_null(1) ? nullptr : &app, st.col_text(2), st.col_text(3), 1);
    }
    if (rc != SQLITE_DONE) return impl_->fail(rc);
    return {};
  };
  const RangeSplit split = split_range(from, to);
  if (!split.counters()) {
    TRY(rows(from, to));
    return fold.take();
  }
  TRY(rows(from, split.lo - 1));
  {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kHourlyStats));
    Stmt st(s);
    st.i64(1, split.lo).i64(2, split.hi);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      const std::string_view app = st.col_text(2);
      fold.add(st.col_text(0), st.col_i64(1) != 0 ? &app : nullptr, st.col_text(3), st.col_text(4),
               st.col_i64(5));
    }
    if (rc != SQLITE_DONE) return impl_->fail(rc);
  }
  if (split.hi != std::numeric_limits<std::int64_t>::max()) TRY(rows(split.hi, to));
  return fold.take();
}

Result<std::vector<SeriesBucket>> Store::log_series(std::int64_t bucket_ms, std::int64_t from,
                                                    std::int64_t to) {
  impl_->flush();
  bucket_ms = std::max<std::int64_t>(bucket_ms, 60000);
  if (to <= 0) to = std::numeric_limits<std::int64_t>::max();
  SeriesFold fold{bucket_ms};
  std::lock_guard lock(impl_->mu);
  auto rows = [&](std::int64_t a, std::int64_t b) -> Status {
    if (a > b) return {};
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kLogSeries));
    Stmt st(s);
    st.i64(1, a).i64(2, b);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      fold.add(st.col_i64(0), st.col_text(1), st.col_text(2), 1);
    }
    if (rc != SQLITE_DONE) return impl_->fail(rc);
    return {};
  };
  // Whole hours fall into one bucket each only when buckets are whole hours.
  const RangeSplit split = bucket_ms % kHourMs == 0 ? split_range(from, to) : RangeSplit{};
  if (!split.counters()) {
    TRY(rows(from, to));
    return fold.take();
  }
  TRY(rows(from, split.lo - 1));
  {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kHourlySeries));
    Stmt st(s);
    st.i64(1, split.lo).i64(2, split.hi);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      fold.add(st.col_i64(0), st.col_text(1), st.col_text(2), st.col_i64(3));
    }
    if (rc != SQLITE_DONE) return impl_->fail(rc);
  }
  if (split.hi != std::numeric_limits<std::int64_t>::max()) TRY(rows(split.hi, to));
  return fold.take();
}

Result<PruneCounts> Store::log_prune(std::int64_t retention_days, std::int64_t max_rows,
                                     std::int64_t per_app_max_rows) {
  impl_->flush();
  std::lock_guard lock(impl_->mu);
  PruneCounts counts;
  if (retention_days >= 0) {
    const std::int64_t days = retention_days == 0 ? 30 : retention_days;
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kPruneByAge));
    Stmt st(s);
    st.i64(1, sub_days_saturating(impl_->now(), days));
    ASSIGN_OR_RETURN(counts.by_age, impl_->run(st));
  }
  if (per_app_max_rows > 0) {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kPruneByAppCap));
    Stmt st(s);
    st.i64(1, per_app_max_rows);
    ASSIGN_OR_RETURN(counts.by_app_cap, impl_->run(st));
  }
  if (max_rows > 0) {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kPruneByTotalCap));
    Stmt st(s);
    st.i64(1, max_rows);
    ASSIGN_OR_RETURN(counts.by_total_cap, impl_->run(st));
  }
  if (counts.by_age + counts.by_app_cap + counts.by_total_cap > 0) {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kHourlyDropEmpty));
    Stmt st(s);
    TRY(impl_->run(st));
  }
  return counts;
}

Result<DbUsage> Store::db_usage() {
  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kUsedBytes));
  Stmt st(s);
  int rc = st.step();
  if (rc != SQLITE_ROW) return std::unexpected(impl_->error(rc));
  const std::int64_t page = st.col_i64(2);
  return DbUsage{.used_bytes = st.col_i64(0) * page, .file_bytes = st.col_i64(1) * page};
}

Store::BudgetSeen Store::budget_seen() const noexcept {
  return {.budget_bytes = impl_->budget_seen.load(std::memory_order_relaxed),
          .used_bytes = impl_->used_seen.load(std::memory_order_relaxed)};
}

Result<BudgetPrune> Store::log_prune_to_budget(std::int64_t budget_bytes, std::int64_t batch) {
  static metrics::Gauge budget_gauge =
      metrics::gauge("talvik_store_budget_bytes",
                     "The size the database is kept under by pruning the message log");
  static metrics::Gauge used_gauge = metrics::gauge(
      "talvik_store_used_bytes", "Bytes the database uses (pages in use times the page size)");
  static metrics::Counter pruned_counter = metrics::counter(
      "talvik_store_budget_pruned_rows_total", "Message-log rows deleted to keep the size budget");
  BudgetPrune out;
  if (budget_bytes > 0) budget_gauge.set(static_cast<double>(budget_bytes));
  impl_->budget_seen.store(std::max<std::int64_t>(budget_bytes, 0), std::memory_order_relaxed);
  batch = std::max<std::int64_t>(batch, 1);
  impl_->flush();
  for (;;) {
    ASSIGN_OR_RETURN(DbUsage usage, db_usage());
    out.used_bytes = usage.used_bytes;
    used_gauge.set(static_cast<double>(usage.used_bytes));
    impl_->used_seen.store(usage.used_bytes, std::memory_order_relaxed);
    if (budget_bytes <= 0 || usage.used_bytes <= budget_bytes) return out;
    std::int64_t deleted = 0;
    {
      // One batch a transaction, and the store free for everyone else between batches.
      std::lock_guard lock(impl_->mu);
      ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kPruneOldest));
      Stmt st(s);
      st.i64(1, batch);
      ASSIGN_OR_RETURN(deleted, impl_->run(st));
      if (deleted > 0) {
        ASSIGN_OR_RETURN(sqlite3_stmt * h, impl_->cached(kHourlyDropEmpty));
        Stmt hs(h);
        TRY(impl_->run(hs));
      }
    }
    out.deleted += deleted;
    pruned_counter.inc(static_cast<double>(deleted));
    // The log is empty and the rest of the database is over the budget on its own.
    if (deleted == 0) return out;
  }
}

}  // namespace talvik::store
