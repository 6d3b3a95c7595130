#pragma once
// Restarts developer apps when their library is rebuilt (developer mode, off unless asked for).
//
// The folder holding each watched library is watched with inotify, not the file: build tools
// and editors replace a file as often as they write into it. A change starts a quiet period
// that every further change of the same file starts again, so a library that is still being
// written is not loaded half-way; only when the file has been left alone that long is the app
// restarted, on the watcher's own thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace talvik::host {

class DevWatcher {
 public:
  using Restart = std::function<void(const std::string& app)>;

  // Fails when the kernel gives no inotify instance (the limit of instances per user).
  static Result<std::unique_ptr<DevWatcher>> start(std::chrono::milliseconds quiet,
                                                   Restart restart);
  // Stops the thread; a restart in progress finishes first.
  ~DevWatcher();
  DevWatcher(const DevWatcher&) = delete;
  DevWatcher& operator=(const DevWatcher&) = delete;

  // Watches `library` for `app`, replacing what was watched for it before.
  Status watch(const std::string& app, const std::filesystem::path& library);

 private:
  struct State;
  explicit DevWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace talvik::host
