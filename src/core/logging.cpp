#include "core/logging.h"

#include <fmt/format.h>
#ifdef _WIN32
#include <fmt/xchar.h>
#endif
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/daily_file_sink.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace talvik::core {
namespace {

namespace fs = std::filesystem;

// Queued file records before the oldest are dropped. A burst this large means the disk is far
// behind; callers must never wait for it.
constexpr std::size_t kFileQueueRecords = 8192;

// One log file per day: "<folder>/<name>.YYYY-MM-DD". Built here rather than through a
// strftime pattern so that '%', '{' or '}' in a folder name cannot change the file name.
struct DatedFileName {
  static spdlog::filename_t calc_filename(const spdlog::filename_t& base, const std::tm& t) {
#ifdef SPDLOG_WCHAR_FILENAMES
    return fmt::format(L"{}.{:04}-{:02}-{:02}", base, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
#else
    return fmt::format("{}.{:04}-{:02}-{:02}", base, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
#endif
  }
};
#if defined(_WIN32) && !defined(SPDLOG_WCHAR_FILENAMES)
// Narrow file names are read in the ANSI code page there: a log folder named outside it (a
// user name in Chinese) would not be found.
#error "the Windows build needs spdlog built with SPDLOG_WCHAR_FILENAMES"
#endif
using DailyFileSink = spdlog::sinks::daily_file_sink<std::mutex, DatedFileName>;

bool is_json(std::string_view format) {
  return format.size() == 4 && std::equal(format.begin(), format.end(), "json", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool stdout_is_terminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) == 1;
#endif
}

// Colour codes are for a person at a terminal: a pipe, a file or the journal would keep them
// as bytes in every line. NO_COLOR switches them off on a terminal too.
bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return stdout_is_terminal();
}

// The log file holds what the node does with its bots and users: it is created readable by
// its owner alone, whatever the umask (a file that exists keeps the mode it has).
void create_private(const spdlog::filename_t& name) {
#ifdef _WIN32
  (void)name;  // Windows keeps access rules, not modes: the data folder's rules apply
#else
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
#endif
}

// Set while a guard of `init_logging` is alive.
std::atomic<bool> g_initialised{false};

}  // namespace

// Standard output, written by a thread of its own. A message's road logs a few lines, and one
// write of the output file for each cost more than everything else the logging did; lines
// gathered for a few milliseconds go out in one write. Lines keep their order across threads.
class ConsoleLayer final : public log::Layer {
 public:
  ConsoleLayer(log::Format format, bool colour) : format_(format), colour_(colour) {
    writer_ = std::thread([this] { run(); });
    pthread_setname_np(writer_.native_handle(), "talvik-console");
  }
  ~ConsoleLayer() override { close(); }

  void on_record(const log::Record& r) override {
    std::string own;
    std::string_view text;
    if (format_ == log::Format::kText && !colour_) {
      text = log::text_line(r, own);  // the line the log hub takes over
    } else {
      log::append_record(own, r, format_, colour_);
      text = own;
    }
    bool wake = false;
    bool spill = false;
    bool direct = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        direct = true;
      } else {
        held_.append(text);
        held_.push_back('\n');
        wake = idle_ && !woken_;
        woken_ = woken_ || wake;
        spill = held_.size() >= kConsoleMaxHeldBytes;
      }
    }
    if (wake) cv_.notify_one();
    if (spill) flush();
    if (direct) {
      // The writer is stopping or gone (after the guard): the line is written at once, after
      // whatever is still held.
      std::string line(text);
      line.push_back('\n');
      std::lock_guard out(out_mu_);
      write_held();
      write(line);
    }
  }

  // Writes what is held now, on the caller's thread.
  void flush() override {
    std::lock_guard out(out_mu_);
    write_held();
  }

  // Writes what is held and stops the writer thread; later lines are written one by one.
  void close() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_one();
    if (writer_.joinable()) writer_.join();
    flush();
  }

 private:
  // How long lines gather before they are written: at full traffic a few dozen per write;
  // short enough that a person watching, or a test waiting for a line, sees no delay.
  static constexpr std::chrono::milliseconds kConsoleLinger{10};
  // Held text past which the caller writes it out itself: standard output that stopped being
  // read makes callers wait, as a write of their own line did, rather than fill memory.
  static constexpr std::size_t kConsoleMaxHeldBytes = 1 << 20;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_ = true;
      cv_.wait(lock, [&] { return !held_.empty() || stopping_; });
      idle_ = false;
      woken_ = false;
      if (stopping_) return;  // close() writes the rest
      cv_.wait_for(lock, kConsoleLinger, [&] { return stopping_; });
      lock.unlock();
      {
        std::lock_guard out(out_mu_);
        write_held();
      }
      lock.lock();
    }
  }

  // Takes what is held and writes it; the caller holds out_mu_, which keeps writes in order.
  void write_held() {
    {
      std::lock_guard lock(mu_);
      if (held_.empty()) return;
      writing_.swap(held_);
    }
    write(writing_);
    writing_.clear();
  }

  // One system call for the lot, after whatever others left in stdout's buffer.
  static void write(std::string_view text) {
    std::fflush(stdout);
    const int fd = ::fileno(stdout);
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed or broken output loses its lines, as stdio's did
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const log::Format format_;
  const bool colour_;
  std::mutex mu_;  // held_, idle_, woken_, stopping_
  std::condition_variable cv_;
  std::string held_;
  bool idle_ = false;   // the writer waits for lines
  bool woken_ = false;  // a caller has woken it already
  bool stopping_ = false;
  std::mutex out_mu_;    // standard output and writing_
  std::string writing_;  // the text being written, kept for its capacity
  std::thread writer_;
};

namespace {

// The console layer of the guard alive now, written out when the process exits without the
// guard (std::exit, or a return from main that skips it).
std::mutex g_console_mu;
std::weak_ptr<ConsoleLayer> g_console;

void flush_console_at_exit() {
  std::shared_ptr<ConsoleLayer> console;
  {
    std::lock_guard lock(g_console_mu);
    console = g_console.lock();
  }
  if (console) console->flush();
}

}  // namespace

// The daily file, written by one background thread. Records formatted on the caller's thread
// are queued; when the queue is full the oldest queued record is dropped instead of blocking.
class FileLayer final : public log::Layer {
 public:
  FileLayer(std::shared_ptr<spdlog::details::thread_pool> pool,
            std::shared_ptr<spdlog::async_logger> logger, log::Format format)
      : pool_(std::move(pool)), logger_(std::move(logger)), format_(format) {}

  void on_record(const log::Record& r) override {
    std::string own;
    std::string_view line;
    if (format_ == log::Format::kText) {
      line = log::text_line(r, own);
    } else {
      log::append_record(own, r, format_, false);
      line = own;
    }
    std::shared_lock lock(mu_);
    if (!logger_) return;
    logger_->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  }

  void flush() override {
    std::shared_lock lock(mu_);
    if (logger_) logger_->flush();
  }

  // Writes out everything queued and closes the file. Records that arrive later are dropped.
  void close() {
    std::unique_lock lock(mu_);
    if (!logger_) return;
    logger_->flush();
    logger_.reset();
    // The worker finishes the queue before it sees the stop message; joining it here is the
    // drain. The queued messages hold the logger, so the file closes when the last one is done.
    pool_.reset();
  }

 private:
  std::shared_mutex mu_;
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<spdlog::async_logger> logger_;
  log::Format format_;
};

LogGuard::LogGuard(std::shared_ptr<ConsoleLayer> console, std::shared_ptr<FileLayer> file)
    : active_(true), console_(std::move(console)), file_(std::move(file)) {}

LogGuard::LogGuard(LogGuard&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      console_(std::move(other.console_)),
      file_(std::move(other.file_)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    active_ = std::exchange(other.active_, false);
    console_ = std::move(other.console_);
    file_ = std::move(other.file_);
  }
  return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::release() noexcept {
  if (!active_) return;
  active_ = false;
  log::flush_all();
  if (file_) {
    log::remove_layer(file_.get());
    file_->close();
    file_.reset();
  }
  if (console_) {
    console_->close();
    console_.reset();
  }
  g_initialised.store(false);
}

Result<LogGuard> init_logging(const LogConfig& config,
                              std::vector<std::shared_ptr<log::Layer>> extra) {
  std::unique_ptr<log::Filter> filter = log::Filter::parse(config.level);
  if (!filter) filter = std::make_unique<log::Filter>(log::Level::kInfo);
  const log::Format format = is_json(config.format) ? log::Format::kJson : log::Format::kText;

  std::vector<std::shared_ptr<log::Layer>> layers;
  auto console = std::make_shared<ConsoleLayer>(format, colour_wanted());
  layers.push_back(console);

  std::shared_ptr<FileLayer> file;
  if (!config.file.empty()) {
    // The configuration's text is UTF-8; a plain std::string path would be read in the ANSI
    // code page on Windows.
    const fs::path path(
        std::u8string(reinterpret_cast<const char8_t*>(config.file.data()), config.file.size()));
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    fs::path name = path.filename();
    if (name.empty()) name = "talvik.log";
    std::error_code ignored;  // the sink reports a folder it cannot use
    fs::create_directories(folder, ignored);
    try {
      spdlog::file_event_handlers handlers;
      handlers.before_open = create_private;
      auto sink =
          std::make_shared<DailyFileSink>((folder / name).native(), 0, 0, false, 0, handlers);
      sink->set_pattern("%v");
      auto pool = std::make_shared<spdlog::details::thread_pool>(kFileQueueRecords, 1);
      auto logger = std::make_shared<spdlog::async_logger>(
          "talvik-file", std::move(sink), pool, spdlog::async_overflow_policy::overrun_oldest);
      logger->set_level(spdlog::level::trace);
      file = std::make_shared<FileLayer>(std::move(pool), std::move(logger), format);
    } catch (const std::exception& e) {
      return std::unexpected(Error(ErrorCode::kInternal,
                                   "initializing rolling file appender failed",
                                   Error(ErrorCode::kInternal, e.what())));
    }
    layers.push_back(file);
  }

  for (auto& layer : extra) {
    if (layer) layers.push_back(std::move(layer));
  }

  bool expected = false;
  if (!g_initialised.compare_exchange_strong(expected, true)) {
    if (file) file->close();
    console->close();
    return std::unexpected(
        Error(ErrorCode::kFailedPrecondition, "failed to set global default subscriber"));
  }
  {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(flush_console_at_exit); });
    std::lock_guard lock(g_console_mu);
    g_console = console;
  }
  log::install(std::move(filter), std::move(layers));
  return LogGuard(std::move(console), std::move(file));
}

std::size_t cleanup_log_files(const fs::path& log_file, std::int64_t retention_days) {
  if (log_file.empty() || retention_days < 0) return 0;
  fs::path folder = log_file.parent_path();
  if (folder.empty()) folder = ".";
  const fs::path name = log_file.filename();
  if (name.empty()) return 0;
  // Past a century nothing on disk is old enough, and the clock arithmetic would overflow.
  if (retention_days > 36500) return 0;
  const std::int64_t seconds = retention_days == 0 ? 14 * 86400 : retention_days * 86400;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
  const auto& prefix = name.native();

  std::size_t deleted = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!p.filename().native().starts_with(prefix)) continue;
    std::error_code e;
    fs::file_status own = fs::symlink_status(p, e);
    if (e || fs::is_directory(own)) continue;
    if (fs::is_symlink(own) && fs::is_directory(fs::status(p, e))) continue;
    auto mtime = fs::last_write_time(p, e);
    if (e || mtime >= cutoff) continue;
    if (fs::remove(p, e) && !e) ++deleted;
  }
  return deleted;
}

void write_to_terminal(std::string_view text) {
  if (!stdout_is_terminal()) return;
  log::flush_all();
#ifdef _WIN32
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
#else
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
#endif
}

}  // namespace talvik::core
