#pragma once
// Writes one batch of the log writer's operations to the database: a batch of plain records by
// the writer's own connection (triggers off, the hourly counters counted in memory), any other
// batch in one transaction of the main connection; a batch that rolls back is retried one
// operation at a time.
//
// Thread safety: `write` runs on the log writer thread and takes the store's connection lock
// for the whole batch; the writer's own connection is used by it alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/internal/log_writer.h"
#include "store/internal/sqlite.h"

namespace talvik::store::internal {

class BatchWriter {
 public:
  // `main` and `mu` outlive the writer.
  BatchWriter(Connection& main, ConnectionMutex& mu);

  // Opened after the migration, on the same file.
  Status open_own_connection(const std::filesystem::path& path);
  sqlite3* own_connection() const noexcept { return own_.get(); }

  // Writes a batch in one transaction, answering each operation that waits; the number of
  // operations that could not be written (each failure is logged).
  std::size_t write(std::vector<LogOp>& batch);

  // Sizes of the multi-row inserts: up to 1, 2, 4, ... 512 rows (kLogBatchMaxRows).
  static constexpr std::size_t kInsertChunks = 10;

 private:
  // Multi-row INSERTs of one connection, by log2 of the most rows they carry: the VALUES list
  // of slot k holds 2^k rows and its last parameter, a LIMIT, says how many of them one use
  // binds; the rows after it are never read. Any count thus goes in by one statement, and ten
  // statements cover every count up to kLogBatchMaxRows.
  struct InsertChunks {
    InsertChunks(const Connection& db, const char* verb) : db(db), verb(verb) {}
    ~InsertChunks();
    InsertChunks(const InsertChunks&) = delete;
    InsertChunks& operator=(const InsertChunks&) = delete;

    const Connection& db;
    const char* verb;  // "INSERT" or "INSERT OR ROLLBACK"
    std::array<sqlite3_stmt*, kInsertChunks> stmts{};
  };

  enum MainQ : std::size_t { kLogInsert, kLogFindAuditResult, kLogSettlePending, kMainQueryCount };
  enum OwnQ : std::size_t { kOtherTriggers, kHourlyAdd, kHourlyNew, kOwnQueryCount };
  static const std::array<const char*, kMainQueryCount> kMainSql;
  static const std::array<const char*, kOwnQueryCount> kOwnSql;

  Status insert_log(const LogEntry& e, std::string_view status,
                    const std::optional<std::string>& detail);
  Result<sqlite3_stmt*> insert_chunk(InsertChunks& chunks, std::size_t k);
  std::size_t max_statement_rows() const;
  Status insert_rows(std::span<const LogOp> ops, InsertChunks& chunks);
  Result<bool> write_records(std::span<const LogOp> ops);
  Result<bool> write_records_in_open_transaction(std::span<const LogOp> ops);
  Result<std::int64_t> apply(const LogOp& op);
  Status write_in_transaction(std::vector<LogOp>& batch);
  Result<std::int64_t> apply_alone(const LogOp& op);

  Connection& main_;
  ConnectionMutex& mu_;
  // Bound parameters one statement may have (SQLite's limit of the main connection).
  const int max_variables_;
  Connection own_;
  StatementCache<kMainQueryCount> main_cache_;
  StatementCache<kOwnQueryCount> own_cache_;
  // Multi-row inserts of the main connection (the triggers count their rows) and of the
  // writer's own (write_records counts them).
  InsertChunks logged_;
  InsertChunks records_;
};

}  // namespace talvik::store::internal
