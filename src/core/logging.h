#pragma once
// The framework's log set-up: console records (text or JSON lines), an optional daily log file
// written off the caller's thread, and extra layers such as the app host's log hub; plus the
// start-up cleanup of old log files.
//
//   auto guard = core::init_logging(config.framework.log, {hub});
//   if (!guard) { print guard.error().message(); exit 1; }
//   ... keep *guard alive until the process exits ...

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/log.h"

namespace talvik::core {

class ConsoleLayer;
class FileLayer;
class LogGuard;
Result<LogGuard> init_logging(const LogConfig& config,
                              std::vector<std::shared_ptr<log::Layer>> extra);

// Keeps the log file writer and the console writer alive. Destroying it flushes every layer,
// drains the file writer and writes out the console lines still held, so that the last records
// before exit reach the file and the console; after that, logging is no longer set up (console
// lines are then written one by one) and `init_logging` may be called again. Move-only.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&& other) noexcept;
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

 private:
  friend Result<LogGuard> init_logging(const LogConfig&, std::vector<std::shared_ptr<log::Layer>>);
  LogGuard(std::shared_ptr<ConsoleLayer> console, std::shared_ptr<FileLayer> file);
  void release() noexcept;
  bool active_ = false;
  std::shared_ptr<ConsoleLayer> console_;
  std::shared_ptr<FileLayer> file_;
};

// Installs the process-wide log filter and layers:
// - the filter parsed from `config.level` ("info", "info,talvik_pipeline=debug"), or "info"
//   when it does not parse;
// - a console layer on standard output, JSON lines when `config.format` is "json" in any
//   letter case, else plain text, coloured only when standard output is a terminal and
//   NO_COLOR is not set to a non-empty value. Its
//   lines are gathered for up to 10 ms and written together by a thread of its own; the guard,
//   a normal exit (std::exit or the end of main) and log::flush_all write out what is held;
//   a process killed outright loses at most those last milliseconds of lines;
// - when `config.file` is set, a daily file "<folder>/<name>.YYYY-MM-DD" (local date), same
//   format without colours, created with mode 0600, written by a background thread that drops the
//   oldest queued records rather than block a caller;
// - the caller's extra layers.
// Errors: "initializing rolling file appender failed" when the log file cannot be opened;
// "failed to set global default subscriber" while an earlier guard is still alive.
Result<LogGuard> init_logging(const LogConfig& config,
                              std::vector<std::shared_ptr<log::Layer>> extra);

// Deletes the rolled files of `log_file` older than `retention_days` days (0 means 14 days):
// every regular file in its folder whose name begins with its file name. Folders and
// unreadable entries are skipped. An empty path or a negative retention deletes nothing.
// Returns the number of files deleted.
std::size_t cleanup_log_files(const std::filesystem::path& log_file, std::int64_t retention_days);

// Writes `text` to standard output when it is a terminal, after the console lines still held,
// and to no other layer: for what a person who started the program should see and no log may
// keep (the panel token). Nothing happens when standard output is not a terminal.
void write_to_terminal(std::string_view text);

}  // namespace talvik::core
