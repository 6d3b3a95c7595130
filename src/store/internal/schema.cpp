/*
 * Brings a SQLite database to the current schema through three entry points that share only the
 * connection and the version number SQLite keeps in the file as `user_version`. `refuse_newer`
 * only reads, so it belongs before the other two, which change the file. `use_wal` switches the
 * journal mode, and `migrate` climbs from the stored version one committed step at a time, asking
 * `Reader` what already exists wherever a step depends on it. Each run of `migrate` ends in
 * `ensure_hourly`, which rebuilds the hourly counters if their table or a trigger is gone.
 */
#include "store/internal/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace talvik::store::internal::schema {
namespace {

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

// Both indexes are partial: rows without the id take no space in them, and SQLite uses one only
// for a query whose WHERE implies the index's own. A lookup of pending audits therefore has to
// state `direction = 'out'` too.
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

// The triggers hang on message_log, so dropping the counter table alone would leave them behind,
// and every later insert into the log would fail on the missing table. IF EXISTS lets this clear a
// partial set as well.
constexpr const char* kHourlyDrop = R"sql(
DROP TRIGGER IF EXISTS msglog_hourly_insert;
DROP TRIGGER IF EXISTS msglog_hourly_delete;
DROP TRIGGER IF EXISTS msglog_hourly_update;
DROP TABLE IF EXISTS message_log_hourly;
)sql";

// The statements the migration reads the database with.
enum Q : std::size_t { kUserVersion, kTableCount, kTableColumns, kQueryCount };
// Indexed by `Q`, so the order here must follow the enum.
constexpr std::array<const char*, kQueryCount> kSql = {
    "PRAGMA user_version",
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
    "SELECT name FROM pragma_table_info('message_log')",
};

// The database as the migration sees it.
class Reader {
 public:
  explicit Reader(Connection& db) : db_(db), cache_(db, kSql) {}

  // A database that never had its version set answers 0, so a missing row is always an error.
  Result<std::int64_t> user_version() {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, cache_.get(kUserVersion));
    Stmt st(s);
    int rc = st.step();
    if (rc != SQLITE_ROW) return db_.fail(rc);
    return st.col_i64(0);
  }

  // count(*) yields a row even when nothing matches: a missing table is `false`, not a failure.
  Result<bool> table_exists(std::string_view name) {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, cache_.get(kTableCount));
    Stmt st(s);
    st.text(1, name);
    int rc = st.step();
    if (rc != SQLITE_ROW) return db_.fail(rc);
    return st.col_i64(0) > 0;
  }

  // An error midway discards the names read so far; a cut-off list would make an existing column
  // look absent, and the caller would try to add it again.
  Result<std::vector<std::string>> log_columns() {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, cache_.get(kTableColumns));
    Stmt st(s);
    std::vector<std::string> cols;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) cols.emplace_back(st.col_text(0));
    if (rc != SQLITE_DONE) return db_.fail(rc);
    return cols;
  }

 private:
  Connection& db_;
  StatementCache<kQueryCount> cache_;
};

// One migration step in a deferred transaction of its own, which the step's failure rolls
// back.
template <class Step>
Status in_transaction(Connection& db, Step step) {
  // `user_version` lives in the database header and rolls back with everything else. A step that
  // sets it inside this transaction is either wholly done and numbered, or runs again from the old
  // version at the next start.
  Tx tx(db);
  TRY(tx.begin());
  TRY(step());
  return tx.commit();
}

Status ensure_hourly(Connection& db) {
  {
    // Finalized before the rebuild starts, since SQLite refuses to drop a table while a SELECT is
    // still pending on the connection.
    ASSIGN_OR_RETURN(sqlite3_stmt * s, db.prepare(kHourlyPresent));
    int rc = sqlite3_step(s);
    const std::int64_t present = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return db.fail(rc);
    // One table plus three triggers. With one trigger lost the count is 3 and everything is
    // rebuilt; whether the counts themselves are right is not checked.
    if (present == 4) return {};
  }
  log::warn(kLogTarget, "消息日志小时统计缺失，正在从日志重建");
  Tx tx(db);
  TRY(tx.begin(true));
  TRY(db.exec(kHourlyDrop));
  // Also refills the counters from the log. The hour is rounded down even for negative times: ts =
  // -1 gives -1 - 3599999 = -3600000, where a plain remainder would put it in hour 0.
  TRY(db.exec(kHourlyTable));
  TRY(tx.commit());
  return {};
}

}  // namespace

Status refuse_newer(Connection& db) {
  ASSIGN_OR_RETURN(std::int64_t version, Reader(db).user_version());
  if (version > kVersion) {
    return make_error(ErrorCode::kFailedPrecondition,
                      fmt::format("存储错误: 数据库版本 {} 高于本程序支持的版本 {}，"
                                  "请使用更新的程序打开；数据库未作任何改动",
                                  version, kVersion));
  }
  return {};
}

Status use_wal(Connection& db) {
  {
    // SQLite reports a refused switch not as an error but by returning the mode still in force,
    // hence the comparison below.
    ASSIGN_OR_RETURN(sqlite3_stmt * s, db.prepare("PRAGMA journal_mode = WAL"));
    std::string mode;
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      mode = p ? p : "";
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return db.fail(rc);
    if (mode != "wal") {
      return std::unexpected(Error(
          ErrorCode::kInternal, fmt::format("存储错误: 无法切换到 WAL 日志模式（当前 {}）", mode)));
    }
  }
  // Unlike WAL mode, this setting is not stored in the file and holds for this connection alone.
  return db.exec("PRAGMA synchronous = NORMAL");
}

// The tests run in sequence, not as alternatives: a file at version 2 takes the last two steps, a
// new one all four. A further step must also set `version` after the 3 -> 4 step, which leaves it
// at 3, and raise `kVersion`, or `refuse_newer` would reject the result.
Status migrate(Connection& db) {
  Reader reader(db);
  ASSIGN_OR_RETURN(std::int64_t version, reader.user_version());
  if (version <= 0) {
    auto create = [&] { return db.exec(kSchemaV1); };
    TRY(in_transaction(db, create));
    version = 1;
  }
  if (version == 1) {
    auto plugins_to_apps = [&]() -> Status {
      // Tables just created by `kSchemaV1` already carry the new names, so for them this step only
      // raises the version.
      ASSIGN_OR_RETURN(bool old_kv, reader.table_exists("plugin_kv"));
      if (old_kv) TRY(db.exec("ALTER TABLE plugin_kv RENAME TO app_kv"));
      ASSIGN_OR_RETURN(bool old_manifest, reader.table_exists("plugin_manifest"));
      if (old_manifest) TRY(db.exec("ALTER TABLE plugin_manifest RENAME TO app_manifest"));
      ASSIGN_OR_RETURN(auto cols, reader.log_columns());
      if (std::ranges::find(cols, "plugin") != cols.end()) {
        TRY(db.exec("ALTER TABLE message_log RENAME COLUMN plugin TO app"));
      }
      return db.exec("PRAGMA user_version = 2");
    };
    TRY(in_transaction(db, plugins_to_apps));
    version = 2;
  }
  if (version == 2) {
    auto correlation_and_audit_ids = [&]() -> Status {
      ASSIGN_OR_RETURN(auto cols, reader.log_columns());
      // SQLite's ADD COLUMN has no IF NOT EXISTS. The columns come before `kIndexesV3`, which
      // names both; older rows get NULL and stay out of its indexes.
      if (std::ranges::find(cols, "correlation_id") == cols.end()) {
        TRY(db.exec("ALTER TABLE message_log ADD COLUMN correlation_id TEXT"));
      }
      if (std::ranges::find(cols, "audit_id") == cols.end()) {
        TRY(db.exec("ALTER TABLE message_log ADD COLUMN audit_id TEXT"));
      }
      return db.exec(kIndexesV3);
    };
    TRY(in_transaction(db, correlation_and_audit_ids));
    version = 3;
  }
  if (version == 3) {
    auto hourly_counters = [&]() -> Status {
      // `kHourlyTable` uses plain CREATE statements, which would fail on leftovers of the same
      // name.
      TRY(db.exec(kHourlyDrop));
      TRY(db.exec(kHourlyTable));
      return db.exec("PRAGMA user_version = 4");
    };
    TRY(in_transaction(db, hourly_counters));
  }
  return ensure_hourly(db);
}

}  // namespace talvik::store::internal::schema
