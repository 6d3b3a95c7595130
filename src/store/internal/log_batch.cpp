#include "store/internal/log_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "core/log.h"
#include "core/metrics_series.h"
#include "store/internal/schema.h"

namespace talvik::store::internal {
namespace {

// Columns a message-log INSERT binds per row.
constexpr int kLogColumns = 10;
static_assert((std::size_t{1} << (BatchWriter::kInsertChunks - 1)) == kLogBatchMaxRows);

// A record that is inserted as given, whatever the rows before it say. Such runs go in by
// multi-row statements (insert_rows); the others look at or change earlier rows.
bool is_plain(const LogOp& op) {
  if (op.kind != LogOp::Kind::kRecord) return false;
  const LogEntry& e = op.entry;
  return e.direction != "out" || e.status != "pending" || !e.audit_id || e.audit_id->empty();
}

}  // namespace

const std::array<const char*, BatchWriter::kMainQueryCount> BatchWriter::kMainSql = {
    "INSERT INTO message_log (ts, bot_id, app, direction, scene, target, status, detail, "
    "correlation_id, audit_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
    "SELECT detail FROM message_log WHERE bot_id = ?1 AND audit_id = ?2 AND direction = 'in' "
    "AND detail IN ('MESSAGE_AUDIT_PASS', 'MESSAGE_AUDIT_REJECT') ORDER BY id DESC LIMIT 1",
    "UPDATE message_log SET status = ?1, detail = ?2 WHERE bot_id = ?3 AND audit_id = ?4 "
    "AND direction = 'out' AND status = 'pending'",
};

// Without a statement journal: a single-row change, and ROLLBACK as the answer to a broken
// constraint, need none - a failure rolls back the whole batch, which write() then retries
// row by row through the triggers.
const std::array<const char*, BatchWriter::kOwnQueryCount> BatchWriter::kOwnSql = {
    "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'message_log' "
    "AND name NOT IN ('msglog_hourly_insert', 'msglog_hourly_delete', "
    "'msglog_hourly_update')",
    "UPDATE OR ROLLBACK message_log_hourly SET n = n + ?7 WHERE hour = ?1 AND bot_id = ?2 "
    "AND has_app = ?3 AND app = ?4 AND direction = ?5 AND status = ?6",
    "INSERT OR ROLLBACK INTO message_log_hourly (hour, bot_id, has_app, app, direction, "
    "status, n) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
};

BatchWriter::InsertChunks::~InsertChunks() {
  for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
}

BatchWriter::BatchWriter(Connection& main, ConnectionMutex& mu)
    : main_(main),
      mu_(mu),
      max_variables_(sqlite3_limit(main.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1)),
      main_cache_(main, kMainSql),
      own_cache_(own_, kOwnSql),
      logged_(main, "INSERT"),
      records_(own_, "INSERT OR ROLLBACK") {}

// The writer's own connection, for batches of records alone: triggers off, since the hourly
// trigger costs each row a sub-program and an upsert of its counter (a fifth of the writer's
// time), where write_records counts a whole batch in memory and moves each counter once. Every
// other change of the log - settling, pruning, other connections' rows - still goes through the
// triggers. Only the writer thread uses it, under `mu` like the main connection, so the two
// never wait for each other's locks.
Status BatchWriter::open_own_connection(const std::filesystem::path& path) {
  TRY(own_.open_existing(path));
  TRY(own_.exec("PRAGMA synchronous = NORMAL"));
  int triggers = 1;
  int rc = sqlite3_db_config(own_.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &triggers);
  if (rc != SQLITE_OK) return own_.fail(rc);
  if (triggers != 0) {
    return make_error(ErrorCode::kInternal, "存储错误: 无法为消息日志写入连接关闭触发器");
  }
  return {};
}

Status BatchWriter::insert_log(const LogEntry& e, std::string_view status,
                               const std::optional<std::string>& detail) {
  ASSIGN_OR_RETURN(sqlite3_stmt * s, main_cache_.get(kLogInsert));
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
  TRY(main_.run(st));
  return {};
}

Result<sqlite3_stmt*> BatchWriter::insert_chunk(InsertChunks& chunks, std::size_t k) {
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
    ASSIGN_OR_RETURN(chunks.stmts[k], chunks.db.prepare(sql));
  }
  return chunks.stmts[k];
}

// Most rows one INSERT carries: kLogBatchMaxRows, or fewer when SQLite allows fewer
// parameters.
std::size_t BatchWriter::max_statement_rows() const {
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
Status BatchWriter::insert_rows(std::span<const LogOp> ops, InsertChunks& chunks) {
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
    TRY(chunks.db.run(st));
    ops = ops.subspan(n);
  }
  return {};
}

// The rows and their hourly counters in one transaction of the writer's connection. The
// counters are keyed and computed exactly as the hourly trigger does it. False, with nothing
// written, when message_log has triggers of someone else's, which only the main connection
// fires.
Result<bool> BatchWriter::write_records(std::span<const LogOp> ops) {
  TRY(own_.begin(true));
  Result<bool> written = write_records_in_open_transaction(ops);
  if (written && *written) {
    if (Status st = own_.commit(); !st) written = std::unexpected(st.error());
  }
  // ROLLBACK OR-clauses end the transaction themselves; anything else leaves it open.
  if (!(written && *written) && sqlite3_get_autocommit(own_.get()) == 0) {
    (void)own_.rollback();
  }
  return written;
}

Result<bool> BatchWriter::write_records_in_open_transaction(std::span<const LogOp> ops) {
  {
    ASSIGN_OR_RETURN(sqlite3_stmt * s, own_cache_.get(kOtherTriggers));
    Stmt st(s);
    int rc = st.step();
    if (rc != SQLITE_ROW) return own_.fail(rc);
    if (st.col_i64(0) != 0) return false;
  }
  TRY(insert_rows(ops, records_));
  using Key = std::tuple<std::int64_t, std::string_view, bool, std::string_view, std::string_view,
                         std::string_view>;
  std::map<Key, std::int64_t> counts;
  for (const LogOp& op : ops) {
    const LogEntry& e = op.entry;
    ++counts[Key{schema::hour_floor(e.ts), e.bot_id, e.app.has_value(),
                 e.app ? std::string_view(*e.app) : std::string_view(), e.direction, e.status}];
  }
  for (const auto& [key, n] : counts) {
    const auto& [hour, bot_id, has_app, app, direction, status] = key;
    std::int64_t changed = 0;
    for (OwnQ q : {kHourlyAdd, kHourlyNew}) {
      ASSIGN_OR_RETURN(sqlite3_stmt * s, own_cache_.get(q));
      Stmt st(s);
      st.i64(1, hour)
          .text(2, bot_id)
          .i64(3, has_app ? 1 : 0)
          .text(4, app)
          .text(5, direction)
          .text(6, status)
          .i64(7, n);
      ASSIGN_OR_RETURN(changed, own_.run(st));
      if (changed > 0) break;
    }
  }
  return true;
}

// Writes one operation inside the caller's open transaction; the number of rows an audit
// result settled (0 for a plain record).
Result<std::int64_t> BatchWriter::apply(const LogOp& op) {
  const LogEntry& e = op.entry;
  const bool has_audit_id = e.audit_id && !e.audit_id->empty();
  if (op.kind != LogOp::Kind::kRecord) {
    // An empty audit id names no message; matching it would settle unrelated rows.
    std::int64_t settled = 0;
    if (has_audit_id) {
      const bool passed = op.kind == LogOp::Kind::kAuditPass;
      ASSIGN_OR_RETURN(sqlite3_stmt * s, main_cache_.get(kLogSettlePending));
      Stmt st(s);
      st.text(1, passed ? "sent" : "error");
      if (passed) {
        st.null(2);
      } else {
        st.text(2, kAuditRejectedDetail);
      }
      st.text(3, e.bot_id).text(4, *e.audit_id);
      ASSIGN_OR_RETURN(settled, main_.run(st));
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
    ASSIGN_OR_RETURN(sqlite3_stmt * s, main_cache_.get(kLogFindAuditResult));
    Stmt st(s);
    st.text(1, e.bot_id).text(2, *e.audit_id);
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      result = st.col_opt_text(0);
    } else if (rc != SQLITE_DONE) {
      return main_.fail(rc);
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
Status BatchWriter::write_in_transaction(std::vector<LogOp>& batch) {
  Tx tx(main_);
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
Result<std::int64_t> BatchWriter::apply_alone(const LogOp& op) {
  Tx tx(main_);
  TRY(tx.begin(true));
  ASSIGN_OR_RETURN(std::int64_t settled, apply(op));
  TRY(tx.commit());
  return settled;
}

std::size_t BatchWriter::write(std::vector<LogOp>& batch) {
  std::unique_lock lock(mu_);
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

}  // namespace talvik::store::internal
