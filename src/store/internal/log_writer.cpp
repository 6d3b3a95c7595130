#include "store/internal/log_writer.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/log.h"

namespace talvik::store::internal {

LogWriter::LogWriter(std::size_t capacity, std::chrono::milliseconds linger,
                     std::function<std::int64_t()> now, std::function<void()> before_checkpoint)
    : now_(std::move(now)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      linger_(std::max(linger, std::chrono::milliseconds{0})),
      before_checkpoint_(std::move(before_checkpoint)) {}

LogWriter::~LogWriter() { stop(); }

// ---- checkpoints, on a connection of their own and outside the connection lock ----
//
// SQLite's automatic checkpoint runs inside the commit that crosses its threshold, on the
// committing connection: here the log writer's, under the store's connection lock `mu`.
// Copying the WAL back and the fsync of the database that follows took a hundred milliseconds
// and more on a busy disk, and for all that time every other store user (an app's key-value
// call on its event thread, the panel) waited for `mu`; an app's event queue filled meanwhile
// and events were dropped. The commits now only note the WAL's size; the writer thread
// checkpoints on a third connection without `mu` (a passive checkpoint takes no lock the
// others wait for).

Status LogWriter::open_checkpoints(const std::filesystem::path& path,
                                   std::initializer_list<sqlite3*> committers) {
  TRY(checkpoints_db_.open_existing(path));
  // A connection learns that the database is in WAL mode from its first read; until then a
  // checkpoint on it does nothing at all.
  TRY(checkpoints_db_.exec("PRAGMA journal_mode"));
  // Replacing the WAL hook switches the automatic checkpoint off on that connection.
  for (sqlite3* db : committers) sqlite3_wal_hook(db, &LogWriter::on_wal_commit, this);
  sqlite3_wal_hook(checkpoints_db_.get(), nullptr, nullptr);
  return {};
}

int LogWriter::on_wal_commit(void* self, sqlite3*, const char*, int pages) {
  auto* writer = static_cast<LogWriter*>(self);
  if (pages < kCheckpointPages) return SQLITE_OK;
  bool wake = false;
  {
    core::MutexLock lock(writer->qmu_);
    wake = !writer->checkpoint_due_ && writer->writer_idle_;
    writer->checkpoint_due_ = true;
  }
  if (wake) writer->work_cv_.notify_one();
  return SQLITE_OK;
}

// On the writer thread, never under `mu`.
void LogWriter::checkpoint() {
  if (before_checkpoint_) before_checkpoint_();
  metrics::ScopedTimer timed(checkpoint_seconds_);
  int wal = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(checkpoints_db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                     &wal, &copied);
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

// ---- the queue and the thread that writes it ----

void LogWriter::start(WriteBatch write) {
  thread_ = std::thread([this, write = std::move(write)] { loop(write); });
  pthread_setname_np(thread_.native_handle(), "talvik-logw");
}

void LogWriter::stop() {
  if (!thread_.joinable()) return;
  {
    core::MutexLock lock(qmu_);
    stopping_ = true;
  }
  work_cv_.notify_one();
  thread_.join();
}

void LogWriter::loop(const WriteBatch& write) {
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
    const std::size_t failed = write(batch);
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

Result<std::uint64_t> LogWriter::enqueue(LogOp&& op) {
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
      op.entry.ts = now_();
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

void LogWriter::wait_done(std::uint64_t seq) {
  core::MutexLock lock(qmu_);
  if (done_ >= seq) return;
  ++waiters_;
  if (lingering_) work_cv_.notify_one();
  while (done_ < seq) done_cv_.wait(lock);
  --waiters_;
}

void LogWriter::flush() {
  std::uint64_t seq;
  {
    core::MutexLock lock(qmu_);
    seq = accepted_;
  }
  wait_done(seq);
}

LogWriterStats LogWriter::stats() {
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

}  // namespace talvik::store::internal
