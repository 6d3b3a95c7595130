// The developer-mode watcher on Windows: the watched libraries' size and write time are looked
// at every quarter second (a folder change notification would need a handle per folder and an
// overlapped read each; a handful of developer apps cost nothing this way). The quiet period
// works as with inotify: each change starts it again.
#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "host/dev_watch.h"

namespace talvik::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "talvik_host";
constexpr std::chrono::milliseconds kPoll{250};

struct Stamp {
  bool exists = false;
  std::uintmax_t size = 0;
  fs::file_time_type written{};
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const fs::path& file) {
  std::error_code ec;
  Stamp s;
  s.size = fs::file_size(file, ec);
  if (ec) return {};
  s.written = fs::last_write_time(file, ec);
  if (ec) return {};
  s.exists = true;
  return s;
}

}  // namespace

struct DevWatcher::State {
  std::chrono::milliseconds quiet{};
  Restart restart;

  struct Watched {
    fs::path file;
    Stamp last;
    std::optional<Clock::time_point> due;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // under mu
  std::map<std::string, Watched, std::less<>> apps;
  std::thread thread;

  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      cv.wait_for(lock, kPoll, [&] { return stopping; });
      if (stopping) return;
      const auto now = Clock::now();
      std::vector<std::string> due;
      for (auto& [app, w] : apps) {
        Stamp s = stamp_of(w.file);
        if (!(s == w.last)) {
          w.last = s;
          w.due = now + quiet;
        } else if (w.due && *w.due <= now) {
          w.due.reset();
          due.push_back(app);
        }
      }
      lock.unlock();
      for (const auto& app : due) {
        log::info(kTarget, "开发中应用的库已更新，自动重启", {{"app", app}});
        restart(app);
      }
      lock.lock();
    }
  }
};

Result<std::unique_ptr<DevWatcher>> DevWatcher::start(std::chrono::milliseconds quiet,
                                                      Restart restart) {
  auto state = std::make_unique<State>();
  state->quiet = quiet;
  state->restart = std::move(restart);
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<DevWatcher>(new DevWatcher(std::move(state)));
}

DevWatcher::DevWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

DevWatcher::~DevWatcher() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

Status DevWatcher::watch(const std::string& app, const fs::path& library) {
  std::error_code ec;
  fs::path file = fs::absolute(library, ec).lexically_normal();
  if (ec) file = library;
  std::lock_guard lock(state_->mu);
  state_->apps.insert_or_assign(app, State::Watched{file, stamp_of(file), {}});
  return {};
}

}  // namespace talvik::host
