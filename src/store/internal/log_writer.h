#pragma once
// The message log's writer: a bounded queue of operations and the thread (`talvik-logw`) that
// takes them off in batches and hands each batch to the store to write, and the WAL
// checkpoints that thread runs on a connection of its own.
//
//   LogWriter writer(capacity, linger, now, before_checkpoint);
//   TRY(writer.open_checkpoints(path, {main, own}));
//   writer.start([&](std::vector<LogOp>& batch) { return write(batch); });
//   ASSIGN_OR_RETURN(std::uint64_t seq, writer.enqueue(std::move(op)));
//   writer.wait_done(seq);
//
// Thread safety: every member function may be called from any thread. The queue's state is
// under `qmu_`, which is never held while the database is touched; the batch callback runs on
// the writer thread without it and takes the connection lock itself.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/metrics_series.h"
#include "core/thread_annotations.h"
#include "store/internal/sqlite.h"
#include "store/store.h"

namespace talvik::store::internal {

// One queued message-log operation.
struct LogOp {
  enum class Kind : std::uint8_t { kRecord, kAuditPass, kAuditReject };
  LogEntry entry;  // entry.ts: when the operation was handed over
  Kind kind = Kind::kRecord;
  // Where a waiting `log_audit_result` finds its answer; written before the operation counts
  // as done.
  Result<std::int64_t>* answer = nullptr;
};

class LogWriter {
 public:
  // Writes a batch, in order; the number of operations that could not be written.
  using WriteBatch = std::function<std::size_t(std::vector<LogOp>&)>;

  // `now` stamps each operation as it is queued; `before_checkpoint` (may be empty) runs on the
  // writer thread right before each checkpoint.
  LogWriter(std::size_t capacity, std::chrono::milliseconds linger,
            std::function<std::int64_t()> now, std::function<void()> before_checkpoint);
  // Stops the thread, writing out everything queued.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Opens the checkpoints' connection on `path` and takes over the WAL hook of each of
  // `committers`, which switches their automatic checkpoints off.
  Status open_checkpoints(const std::filesystem::path& path,
                          std::initializer_list<sqlite3*> committers);
  void start(WriteBatch write);
  // Writes out everything queued and joins the thread; nothing when it never started.
  void stop();

  // Queues `op`, stamped with `now`; its sequence number (done once `done_` reaches it). A
  // full queue refuses it: "消息日志队列已满: {n} 条待写" (kResourceExhausted).
  Result<std::uint64_t> enqueue(LogOp&& op);
  // Waits until the operation numbered `seq` and every one before it is done.
  void wait_done(std::uint64_t seq);
  // Waits until every operation queued before the call is done.
  void flush();
  LogWriterStats stats();

 private:
  static int on_wal_commit(void* self, sqlite3*, const char*, int pages);
  void checkpoint();
  void loop(const WriteBatch& write);

  std::function<std::int64_t()> now_;

  // The queue, under qmu_ (never held while the database is touched).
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
  Connection checkpoints_db_;  // used by the writer thread alone
  std::thread thread_;
};

}  // namespace talvik::store::internal
