/*
 * Opens a SQLite connection, turns its result codes into the store's errors and runs the
 * transaction verbs. The verb statements are prepared when first needed and stay with the
 * connection, so its destructor has to release them before it closes the handle.
 */
#include "store/internal/sqlite.h"

#include <fmt/format.h>

namespace talvik::store::internal {
namespace {

// Indexed by Connection::Verb, so the order here must match that enum.
constexpr std::array<const char*, 4> kVerbSql = {
    "BEGIN DEFERRED",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

}  // namespace

Connection::~Connection() {
  // sqlite3_close refuses to close while a statement is still alive. Finalizing a null pointer
  // does nothing, so verbs that were never used need no check.
  for (sqlite3_stmt* s : verbs_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

Status Connection::open_existing(const std::filesystem::path& path) {
  const auto utf8 = path.u8string();
  int rc = sqlite3_open_v2(reinterpret_cast<const char*>(utf8.c_str()), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_busy_timeout(db_, 5000);
  return {};
}

Error Connection::error(int rc) const {
  // The connection's message is the most specific; fall back to the code's text when the
  // failure did not come from this connection (a bind, say).
  const char* msg = sqlite3_errcode(db_) == rc ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // An extended code keeps its primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
  // SQLITE_BUSY.
  int primary = rc & 0xff;
  ErrorCode code = (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ? ErrorCode::kUnavailable
                                                                        : ErrorCode::kInternal;
  return Error(code, fmt::format("存储错误: {}", msg));
}

Result<sqlite3_stmt*> Connection::prepare(std::string_view sql) const {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  return s;
}

Result<std::int64_t> Connection::run(Stmt& st) const {
  int rc = st.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(rc);
  // SQLite reports the last INSERT, UPDATE or DELETE here, so the number means nothing after a
  // verb such as COMMIT.
  return sqlite3_changes64(db_);
}

Status Connection::exec(const char* sql) const {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  return {};
}

Status Connection::begin(bool immediate) { return run_verb(immediate ? kBeginImmediate : kBegin); }
Status Connection::commit() { return run_verb(kCommit); }
Status Connection::rollback() { return run_verb(kRollback); }

Status Connection::run_verb(Verb v) {
  if (verbs_[v] == nullptr) {
    ASSIGN_OR_RETURN(verbs_[v], prepare(kVerbSql[v]));
  }
  Stmt st(verbs_[v]);
  TRY(run(st));
  return {};
}

}  // namespace talvik::store::internal
