#pragma once
// The store's SQLite plumbing: one use of a prepared statement (Stmt), a connection with its
// errors and transaction verbs (Connection, Tx), statements prepared on first use and kept for
// the connection's life (StatementCache), and the lock every connection is used under
// (ConnectionMutex). Private to src/store: SQLite types never reach the public header.
//
// Thread safety: none of these lock anything themselves. Every connection is used by one
// thread at a time under the store's ConnectionMutex (the checkpoints' connection by the log
// writer thread alone).

#include <sqlite3.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/thread_role.h"

namespace talvik::store::internal {

// Target of the store's own log lines.
inline constexpr std::string_view kLogTarget = "talvik_store";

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

// One SQLite connection: its errors as the store reports them, prepared statements, and the
// transaction verbs (prepared on first use, finalized before the connection closes).
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens an existing database file read-write, without SQLite's own mutex (the store's lock
  // serialises every use) and with the store's 5-second busy timeout. The handle SQLite hands
  // back on a failure is kept and closed with the connection.
  Status open_existing(const std::filesystem::path& path);

  sqlite3* get() const noexcept { return db_; }

  // "存储错误: {SQLite's text}", kUnavailable when the database stayed locked, else kInternal.
  Error error(int rc) const;
  std::unexpected<Error> fail(int rc) const { return std::unexpected(error(rc)); }

  // A statement the caller finalizes.
  Result<sqlite3_stmt*> prepare(std::string_view sql) const;
  // Runs a statement that returns no rows; the number of rows it changed.
  Result<std::int64_t> run(Stmt& st) const;
  // Runs every statement of `sql` (sqlite3_exec).
  Status exec(const char* sql) const;

  // Immediate: takes the write lock first (waiting out another writer through the busy
  // timeout), where a deferred transaction that has read could only fail on a later write.
  Status begin(bool immediate = false);
  Status commit();
  Status rollback();

 private:
  enum Verb : std::size_t { kBegin, kBeginImmediate, kCommit, kRollback, kVerbCount };
  Status run_verb(Verb v);

  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, kVerbCount> verbs_{};
};

// A transaction that rolls back unless committed.
class Tx {
 public:
  explicit Tx(Connection& db) : db_(db) {}
  ~Tx() {
    if (open_) (void)db_.rollback();
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Status begin(bool immediate = false) {
    TRY(db_.begin(immediate));
    open_ = true;
    return {};
  }
  Status commit() {
    TRY(db_.commit());
    open_ = false;
    return {};
  }

 private:
  Connection& db_;
  bool open_ = false;
};

// The statements of a fixed table of SQL texts on one connection, each prepared on first use
// and kept until the cache goes (before its connection closes).
template <std::size_t N>
class StatementCache {
 public:
  StatementCache(const Connection& db, const std::array<const char*, N>& sql)
      : db_(db), sql_(sql) {}
  ~StatementCache() {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  Result<sqlite3_stmt*> get(std::size_t q) {
    if (stmts_[q] == nullptr) {
      ASSIGN_OR_RETURN(stmts_[q], db_.prepare(sql_[q]));
    }
    return stmts_[q];
  }

 private:
  const Connection& db_;
  const std::array<const char*, N>& sql_;
  std::array<sqlite3_stmt*, N> stmts_{};
};

// The connections' lock. Taking it on a thread that serves sockets is a bug: one slow query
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

}  // namespace talvik::store::internal
