/*
 * Implements the key-value, configuration and message-log operations over one main SQLite
 * connection. Direct operations take the connection's lock, fetch a cached statement, bind it and
 * step it, while log entries go through a queue that the writer thread drains in batches under the
 * same lock. Log queries, statistics and prunes therefore flush the queue first and lock
 * afterwards: flushing with the lock held would wait for a writer that is itself waiting for the
 * lock.
 */
#include "store/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "core/json.h"
#include "core/metrics_series.h"
#include "store/internal/log_batch.h"
#include "store/internal/log_writer.h"
#include "store/internal/schema.h"
#include "store/internal/sqlite.h"
#include "store/internal/stats.h"

// The store's parts, under internal/: sqlite.h, statements, connections and their lock;
// schema.cpp, the tables and their migrations; log_writer.cpp, the message log's queue and its
// thread; log_batch.cpp, how that thread writes a batch; stats.cpp, the statistics folds. Here:
// the statements of the operations and the operations themselves.

namespace talvik::store {
namespace {

using internal::LogOp;
using internal::RangeSplit;
using internal::Stmt;
using internal::schema::kHourMs;

constexpr std::int64_t kDayMs = 86400000;

// The statements of the operations, on the main connection.
enum Q : std::size_t {
  // These values index kSql, so both lists must keep the same order. A value added without its
  // text would still compile and leave a null pointer at the end of the table.
  kKvGet,
  kKvDeleteIfExpired,
  kKvSet,
  kKvDelete,
  // The cursor is exclusive: `key > ?4` resumes right after the last key of the previous page.
  kKvList,
  kKvPurge,
  kConfigGet,
  kConfigSet,
  kConfigDelete,
  kConfigList,
  kLogStats,
  kLogSeries,
  kHourlyStats,
  kHourlySeries,
  // The hourly reads skip counters with n <= 0 anyway, so this only removes dead rows and changes
  // no figure.
  kHourlyDropEmpty,
  kPruneByAge,
  // Ranks the rows of each app from the newest down and deletes those past the cap: with a cap of
  // 2 and three rows, the oldest has rank 3 and goes. Rows without an app are not ranked and stay.
  kPruneByAppCap,
  // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit: the newest ?1 rows are
  // skipped and the rest deleted.
  kPruneByTotalCap,
  kPruneOldest,
  // Returns pages in use, pages in the file and the page size. Free pages are subtracted from the
  // first, so deleting rows can lower it while the file keeps its size.
  kUsedBytes,
  kQueryCount,
};

// Prefix listings pair an escaped LIKE (served by the primary key) with an exact comparison of
// the leading characters: SQLite's LIKE ignores ASCII letter case, and a listing of "a" must
// not return "Apple".
constexpr std::array<const char*, kQueryCount> kSql = {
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

std::int64_t system_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before 1970 reads as 0, so this never returns a negative time.
  return ms < 0 ? 0 : ms;
}

// now + seconds * 1000, held at the largest time instead of wrapping into the past.
std::int64_t add_seconds_saturating(std::int64_t now, std::int64_t seconds) {
  std::int64_t ms;
  std::int64_t out;
  // Either step can overflow, the product or the sum, and the second is tried only when the first
  // held.
  if (__builtin_mul_overflow(seconds, 1000, &ms) || __builtin_add_overflow(now, ms, &out)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// now - days, held at the earliest time instead of wrapping into the future.
std::int64_t sub_days_saturating(std::int64_t now, std::int64_t days) {
  std::int64_t ms;
  std::int64_t out;
  // As the cutoff of `ts < ?1` the minimum matches no row, so an enormous retention deletes
  // nothing.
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
    // Without the escape, an underscore in the prefix would match any one character: a_b becomes
    // a\_b%.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace

// Owns the connection, its statements and the log writer. An operation holds `mu` for as long as
// it uses db(), cached(), run(), read_range() or query_stmt(), since none of these lock; writer()
// is used without it.
class Store::Impl {
 public:
  Impl(sqlite3* db, OpenOptions options)
      : db_(db),
        clock_(std::move(options.clock)),
        cache_(db_, kSql),
        batches_(db_, mu),
        writer_(
            options.log_queue_capacity, options.log_linger, [this] { return now(); },
            std::move(options.before_checkpoint)) {}
  ~Impl() {
    // Comes first because the writer's batches use the main connection under `mu`, while the
    // statements below are finalized without taking it.
    writer_.stop();
    // These are raw statements that nothing else releases; cache_ finalizes its own.
    for (auto& [mask, s] : query_cache_) sqlite3_finalize(s);
  }

  // Brings the database to the current schema, then opens the log writer's connections and
  // starts its thread.
  Status open(const std::filesystem::path& path) {
    TRY(internal::schema::refuse_newer(db_));
    TRY(internal::schema::use_wal(db_));
    TRY(internal::schema::migrate(db_));
    // Opened only after the migration, so the writer's connection starts on the finished schema.
    // The thread itself starts last, once both of its connections are there.
    TRY(batches_.open_own_connection(path));
    TRY(writer_.open_checkpoints(path, {db_.get(), batches_.own_connection()}));
    writer_.start([this](std::vector<LogOp>& batch) { return batches_.write(batch); });
    return {};
  }

  std::int64_t now() const { return clock_ ? clock_() : system_now_ms(); }

  internal::Connection& db() { return db_; }
  internal::LogWriter& writer() { return writer_; }
  Error error(int rc) const { return db_.error(rc); }
  std::unexpected<Error> fail(int rc) const { return db_.fail(rc); }
  Result<sqlite3_stmt*> cached(Q q) { return cache_.get(q); }
  Result<std::int64_t> run(Stmt& st) { return db_.run(st); }

  // Reads the statistics of [from, to] (`to` inclusive, INT64_MAX: no bound) under `mu`: the
  // hourly counters of [split.lo, split.hi) by `counters_q`, the rows of the rest at either end
  // by `rows_q`; each statement takes its range as ?1 and ?2 and hands every row it returns to
  // its callback.
  template <class OnRow, class OnCounter>
  Status read_range(RangeSplit split, std::int64_t from, std::int64_t to, Q rows_q, OnRow on_row,
                    Q counters_q, OnCounter on_counter) {
    auto rows = [&](std::int64_t a, std::int64_t b) -> Status {
      // An empty end is normal: a range that starts exactly at 3600000 leaves 3600000 to 3599999
      // in front of its first whole hour.
      if (a > b) return {};
      return each_row(rows_q, a, b, on_row);
    };
    if (!split.counters()) return rows(from, to);
    // For 1 to 7500000 the split is 3600000 to 7200000: rows are read from 1 to 3599999, one
    // counter hour at 3600000, and rows again from 7200000 to 7500000. No time is read twice.
    TRY(rows(from, split.lo - 1));
    TRY(each_row(counters_q, split.lo, split.hi, on_counter));
    // With no upper bound the counters already cover the last hour there is, and reading the rows
    // at INT64_MAX as well would count those twice.
    if (split.hi != std::numeric_limits<std::int64_t>::max()) TRY(rows(split.hi, to));
    return {};
  }

  // Steps one range statement to its end. The callback sees the live statement, so text it reads
  // as a view is valid only until the next step and has to be copied if kept.
  template <class OnRow>
  Status each_row(Q q, std::int64_t a, std::int64_t b, OnRow& on_row) {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, cached(q));
    Stmt st(s);
    st.i64(1, a).i64(2, b);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) on_row(st);
    if (rc != SQLITE_DONE) return fail(rc);
    return {};
  }

  // Returns the log_query statement for a set of conditions, where bit i of `mask` selects
  // kConditions[i]. A mask of 5 has bits 0 and 2 and gives WHERE ts > ? AND bot_id = ?. The
  // placeholders carry no numbers, so the caller must bind its values in table order and the limit
  // last.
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
    // Equal timestamps fall back to the rowid, so the limit cuts at a definite row.
    sql += " ORDER BY ts DESC, rowid DESC LIMIT ?";
    ASSIGN_OR_RETURN(sqlite3_stmt * s, db_.prepare(sql));
    // Stored only once it has been prepared; a failed attempt leaves no entry, and the next call
    // tries again.
    query_cache_.emplace(mask, s);
    return s;
  }

  // The connection: held by every operation, and by the log writer for each batch.
  internal::ConnectionMutex mu;
  // What the last prune to the budget saw (Store::budget_seen).
  std::atomic<std::int64_t> budget_seen{0};
  std::atomic<std::int64_t> used_seen{0};

 private:
  // Destroyed from the last up, which closes the connections in this order: the checkpoints'
  // (the writer's), the writer's own (the batch writer's), the main one.
  internal::Connection db_;
  std::function<std::int64_t()> clock_;
  // Must stay declared after db_: members are destroyed in reverse order, and the statements have
  // to be finalized while the connection is open.
  internal::StatementCache<kQueryCount> cache_;
  // log_query statements, by the set of conditions present.
  std::map<unsigned, sqlite3_stmt*> query_cache_;
  internal::BatchWriter batches_;
  internal::LogWriter writer_;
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
    // SQLite usually hands back a handle even when opening fails, and that handle has the better
    // message. It is null only when it could not be allocated; closing null does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(Error(ErrorCode::kInternal, fmt::format("存储错误: {}", msg)));
  }
  auto impl = std::make_unique<Impl>(db, std::move(options));
  // Set before the schema work below, which may have to wait for another process that holds the
  // database.
  sqlite3_busy_timeout(db, 5000);
  // On an error `impl` goes out of scope and closes the connection with it.
  TRY(impl->open(path));
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

// Returns the value unless its time has come, and deletes an expired one on the way, so it reads
// as absent. A value whose expires_at equals `now` is already expired, the same boundary that the
// listing and the purge use.
Result<std::optional<std::string>> Store::kv_get(std::string_view ns, std::string_view key) {
  std::lock_guard lock(impl_->mu);
  const std::int64_t now = impl_->now();
  {
    // The inner scope ends this read before the DELETE below runs; a SELECT left standing on its
    // row would keep its read transaction open.
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kKvGet));
    Stmt st(s);
    st.text(1, ns).text(2, key);
    int rc = st.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return impl_->fail(rc);
    if (st.is_null(1) || st.col_i64(1) > now) return st.col_blob(0);
  }
  // The DELETE checks the expiry again with the same `now`, so it can only remove a value that is
  // expired at that time.
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kKvDeleteIfExpired));
  Stmt st(s);
  st.text(1, ns).text(2, key).i64(3, now);
  TRY(impl_->run(st));
  return std::nullopt;
}

Status Store::kv_set(std::string_view ns, std::string_view key, std::string_view value,
                     std::int64_t ttl_seconds) {
  // Checked before the lock is taken, so an oversized value never holds up other callers. A value
  // of exactly the limit is accepted.
  if (value.size() > kKvMaxValueBytes) {
    return make_error(ErrorCode::kResourceExhausted,
                      fmt::format("KV 值超限: {} 字节 > 1MB", value.size()));
  }
  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kKvSet));
  Stmt st(s);
  st.text(1, ns).text(2, key).blob(3, value);
  // A lifetime of zero or less means the value does not expire. Writing a key again replaces its
  // old expiry too: a value set for 60 seconds and then set with 0 stays.
  if (ttl_seconds >= 1) {
    st.i64(4, add_seconds_saturating(impl_->now(), ttl_seconds));
  } else {
    st.null(4);
  }
  TRY(impl_->run(st));
  return {};
}

// Returns 1 if the key was there and 0 if not. An expired value that has not been removed yet
// still counts as there.
Result<std::int64_t> Store::kv_delete(std::string_view ns, std::string_view key) {
  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kKvDelete));
  Stmt st(s);
  st.text(1, ns).text(2, key);
  return impl_->run(st);
}

Result<KvPage> Store::kv_list(std::string_view ns, std::string_view prefix, std::string_view after,
                              std::int64_t limit) {
  // Zero or a negative limit means the default of 100, and 5000 is cut to 1000.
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

// Removes every expired value in all namespaces and returns how many there were. kv_get removes
// only the key it is asked for, so values nobody reads again stay until this runs.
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
  // A missing key gives nullopt, while a key stored with an empty text gives an empty string.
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

// Applies all the changes or none. They run in order, so for a key named twice the last change
// wins.
Status Store::config_apply(const std::vector<ConfigChange>& changes) {
  std::lock_guard lock(impl_->mu);
  // Declared after the lock, so a rollback on an early return still runs with the lock held.
  internal::Tx tx(impl_->db());
  // Takes the write lock at the start, so waiting for another writer happens here and not halfway
  // through the changes.
  TRY(tx.begin(true));
  for (const auto& c : changes) {
    // A change without a value deletes its key, and deleting a key that is not there is no error.
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(c.value ? kConfigSet : kConfigDelete));
    // Lives for one change only: the next one may need the same cached statement, and the last
    // must be reset before the commit.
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

// Copies the entry, because the queue takes ownership of what it is given.
Status Store::log_record(const LogEntry& entry) { return log_record(LogEntry(entry)); }

Status Store::log_record(LogEntry&& entry) {
  // Returns once the entry is queued, not once it is written, so the status covers only the
  // queueing.
  TRY(impl_->writer().enqueue(LogOp{.entry = std::move(entry)}));
  return {};
}

// Queues the audit result and waits until the writer has dealt with it. The writer fills in
// `answer` through the pointer in the operation, so this function must not return between a
// successful enqueue and the end of wait_done, or the pointer would refer to a dead local.
Result<std::int64_t> Store::log_audit_result(const LogEntry& entry, bool passed) {
  Result<std::int64_t> answer = 0;
  LogOp op{.entry = entry,
           .kind = passed ? LogOp::Kind::kAuditPass : LogOp::Kind::kAuditReject,
           .answer = &answer};
  ASSIGN_OR_RETURN(std::uint64_t seq, impl_->writer().enqueue(std::move(op)));
  impl_->writer().wait_done(seq);
  return answer;
}

// The same operation without an answer pointer and without waiting: the caller learns that it was
// queued, but not what the write came to.
Status Store::post_audit_result(LogEntry entry, bool passed) {
  TRY(impl_->writer().enqueue(
      LogOp{.entry = std::move(entry),
            .kind = passed ? LogOp::Kind::kAuditPass : LogOp::Kind::kAuditReject}));
  return {};
}

void Store::flush() { impl_->writer().flush(); }

LogWriterStats Store::log_writer_stats() const { return impl_->writer().stats(); }

Result<std::vector<LogEntry>> Store::log_query(const LogFilter& f) {
  // Entries queued before this call are written first, so the query can see them.
  impl_->writer().flush();
  const std::optional<std::string>* texts[] = {
      &f.bot_id, &f.app, &f.direction, &f.scene, &f.correlation_id, &f.audit_id};
  // Builds the mask query_stmt expects: bit 0 for since, bit 1 for until, bits 2 to 7 for the
  // texts in the order above and bit 8 for the list of bots. A filter on the app alone is index 1,
  // so bit 3 and a mask of 8.
  unsigned mask = (f.since ? 1u : 0u) | (f.until ? 2u : 0u);
  for (unsigned i = 0; i < std::size(texts); ++i) {
    if (*texts[i]) mask |= 1u << (i + 2);
  }
  // The bots as one JSON array: one statement whatever their number.
  std::string bots;
  // A list that is given but empty becomes an empty array and matches no row; only a missing list
  // leaves the bots unfiltered.
  if (f.bot_ids) {
    mask |= 1u << (std::size(texts) + 2);
    boost::json::array ids;
    for (const auto& id : *f.bot_ids) ids.emplace_back(id);
    bots = core::write_json(ids);
  }
  // Zero or less gives one row here, not a default as in kv_list.
  const std::int64_t limit = std::clamp<std::int64_t>(f.limit, 1, 200);

  std::lock_guard lock(impl_->mu);
  ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->query_stmt(mask));
  Stmt st(s);
  int idx = 1;
  // Bound in the order of kConditions, skipping absent filters just as the mask does. The lower
  // bound is exclusive and the upper one inclusive.
  if (f.since) st.i64(idx++, *f.since);
  if (f.until) st.i64(idx++, *f.until);
  for (const auto* t : texts) {
    if (*t) st.text(idx++, **t);
  }
  // Bound without a copy; `bots` is declared before the statement and so outlives it.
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

Result<LogStats> Store::log_stats(std::int64_t from, std::int64_t to) {
  impl_->writer().flush();
  // Zero or a negative `to` means no upper bound.
  if (to <= 0) to = std::numeric_limits<std::int64_t>::max();
  internal::StatsFold fold;
  std::lock_guard lock(impl_->mu);
  // Both readers feed one fold: a row counts as 1, an hourly counter as its n.
  TRY(impl_->read_range(
      internal::split_range(from, to), from, to, kLogStats,
      [&](const Stmt& st) {
        const std::string_view app = st.col_text(1);
        // A null pointer marks a row without an app, which is not the same as an app with an empty
        // name; the counters keep that difference in has_app.
        fold.add(st.col_text(0), st.is_null(1) ? nullptr : &app, st.col_text(2), st.col_text(3), 1);
      },
      kHourlyStats,
      [&](const Stmt& st) {
        const std::string_view app = st.col_text(2);
        fold.add(st.col_text(0), st.col_i64(1) != 0 ? &app : nullptr, st.col_text(3),
                 st.col_text(4), st.col_i64(5));
      }));
  return fold.take();
}

Result<std::vector<SeriesBucket>> Store::log_series(std::int64_t bucket_ms, std::int64_t from,
                                                    std::int64_t to) {
  impl_->writer().flush();
  // Buckets are at least a minute long, which also keeps the fold from dividing by zero.
  bucket_ms = std::max<std::int64_t>(bucket_ms, 60000);
  if (to <= 0) to = std::numeric_limits<std::int64_t>::max();
  internal::SeriesFold fold{bucket_ms};
  std::lock_guard lock(impl_->mu);
  // Whole hours fall into one bucket each only when buckets are whole hours.
  const RangeSplit split =
      bucket_ms % kHourMs == 0 ? internal::split_range(from, to) : RangeSplit{};
  // Buckets of 90 minutes, say, have a boundary in the middle of the hour that starts at minute
  // 60, so its counter could not be divided between them and the rows are read instead.
  TRY(impl_->read_range(
      split, from, to, kLogSeries,
      [&](const Stmt& st) { fold.add(st.col_i64(0), st.col_text(1), st.col_text(2), 1); },
      kHourlySeries,
      [&](const Stmt& st) {
        fold.add(st.col_i64(0), st.col_text(1), st.col_text(2), st.col_i64(3));
      }));
  return fold.take();
}

// Prunes by age, then by the cap per app, then by the total cap, so each count covers only what
// the earlier steps left. There is no transaction around the steps: if a later one fails, the
// earlier deletions stay.
Result<PruneCounts> Store::log_prune(std::int64_t retention_days, std::int64_t max_rows,
                                     std::int64_t per_app_max_rows) {
  impl_->writer().flush();
  std::lock_guard lock(impl_->mu);
  PruneCounts counts;
  // A negative retention turns pruning by age off, and 0 stands for 30 days.
  if (retention_days >= 0) {
    const std::int64_t days = retention_days == 0 ? 30 : retention_days;
    ASSIGN_OR_RETURN(sqlite3_stmt * s, impl_->cached(kPruneByAge));
    Stmt st(s);
    st.i64(1, sub_days_saturating(impl_->now(), days));
    // SQLite leaves out changes made by triggers, so this counts message_log rows and not the
    // counters adjusted along with them.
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
  // Only deleted rows can have emptied a counter here, so the sweep is skipped when nothing went.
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
  // With 100 pages of 4096 bytes, 20 of them free, the use is 327680 bytes and the file 409600.
  const std::int64_t page = st.col_i64(2);
  return DbUsage{.used_bytes = st.col_i64(0) * page, .file_bytes = st.col_i64(1) * page};
}

// Takes no lock, so it answers even while a slow query holds the connection. The two values are
// loaded separately and may come from different moments.
Store::BudgetSeen Store::budget_seen() const noexcept {
  return {.budget_bytes = impl_->budget_seen.load(std::memory_order_relaxed),
          .used_bytes = impl_->used_seen.load(std::memory_order_relaxed)};
}

// Measures the database and deletes the oldest rows batch by batch until it fits the budget or no
// row is left. Without a positive budget it only measures once and returns.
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
  // A budget of zero or less is recorded as 0, while the gauge above keeps its last positive
  // value.
  impl_->budget_seen.store(std::max<std::int64_t>(budget_bytes, 0), std::memory_order_relaxed);
  // A batch of 0 would delete nothing and look like an empty log, and a negative LIMIT means no
  // limit in SQLite, which would delete the whole log at once.
  batch = std::max<std::int64_t>(batch, 1);
  impl_->writer().flush();
  for (;;) {
    // db_usage takes the lock itself and the mutex is not recursive, so this call has to stay
    // outside the locked block below.
    ASSIGN_OR_RETURN(DbUsage usage, db_usage());
    out.used_bytes = usage.used_bytes;
    used_gauge.set(static_cast<double>(usage.used_bytes));
    impl_->used_seen.store(usage.used_bytes, std::memory_order_relaxed);
    // Pages emptied by a batch go to the free list, which used_bytes leaves out, so the next round
    // sees progress without the file having to shrink.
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
