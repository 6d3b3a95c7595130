#include "host/dev_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/log.h"

namespace talvik::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "talvik_host";
// Every way a file in the folder can come to hold new bytes, or stop being there.
constexpr std::uint32_t kMask =
    IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;

}  // namespace

struct DevWatcher::State {
  std::chrono::milliseconds quiet{};
  Restart restart;
  int inotify = -1;
  int wake = -1;  // eventfd: tells the thread to stop

  struct Watched {
    fs::path dir;
    std::string file;  // name inside `dir`
    int wd = -1;
    std::optional<Clock::time_point> due;  // restart once this passes without further change
  };
  std::mutex mu;
  std::map<std::string, Watched, std::less<>> apps;
  std::jthread thread;

  ~State() {
    // Either descriptor may still be -1 when `start` gave up half-way.
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  // Marks every app whose library is `name` in the folder of `wd` as changed now.
  void changed(int wd, std::string_view name) {
    std::lock_guard lock(mu);
    for (auto& [app, w] : apps) {
      // Each event moves the time forward: with a quiet period of 500 ms, changes at 0 and 300 ms
      // give one restart at 800 ms. Apps that share a library are all marked.
      if (w.wd == wd && w.file == name) w.due = Clock::now() + quiet;
    }
  }

  // The apps whose quiet period is over, and how long until the next one is.
  std::vector<std::string> take_due(int& wait_ms) {
    std::vector<std::string> out;
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    std::optional<Clock::duration> next;
    for (auto& [app, w] : apps) {
      if (!w.due) continue;
      if (*w.due <= now) {
        out.push_back(app);
        // Cleared before the restart runs, so a change during the restart sets a new time and is
        // not lost.
        w.due.reset();
      } else if (!next || *w.due - now < *next) {
        next = *w.due - now;
      }
    }
    // Rounded up: with 0.4 ms left, truncating would give a timeout of 0 and the loop would spin
    // until the time came. -1 makes poll wait without limit.
    wait_ms =
        next ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next).count()) : -1;
    return out;
  }

  void run() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      int wait_ms = -1;
      for (const auto& app : take_due(wait_ms)) {
        log::info(kTarget, "开发中应用的库已更新，自动重启", {{"app", app}});
        // `mu` is not held here, so the callback may call `watch` without a deadlock.
        restart(app);
      }
      pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, 2, wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::error(kTarget, fmt::format("库文件监视停止: poll: {}", std::strerror(errno)));
        return;
      }
      // Checked before the file events, so a stop is not held up by a backlog of them.
      if (fds[1].revents != 0) return;
      // A timeout also ends up here, and the next pass collects what has become due.
      if ((fds[0].revents & POLLIN) == 0) continue;
      ssize_t len = ::read(inotify, buf, sizeof buf);
      if (len <= 0) continue;
      for (ssize_t at = 0; at < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Events about the folder itself carry no name. `len` may count padding NULs, so the name
        // is read up to its first NUL.
        if (ev->len > 0) changed(ev->wd, std::string_view(ev->name));
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

Result<std::unique_ptr<DevWatcher>> DevWatcher::start(std::chrono::milliseconds quiet,
                                                      Restart restart) {
  auto state = std::make_unique<State>();
  state->quiet = quiet;
  state->restart = std::move(restart);
  // Non-blocking, so a read with nothing to deliver returns to the loop, where a stop can be seen.
  state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify < 0) {
    return make_error(ErrorCode::kUnavailable,
                      fmt::format("inotify 不可用: {}", std::strerror(errno)));
  }
  state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake < 0) {
    return make_error(ErrorCode::kUnavailable,
                      fmt::format("eventfd 不可用: {}", std::strerror(errno)));
  }
  // The State stays at this address when its unique_ptr is moved into the watcher.
  State* raw = state.get();
  state->thread = std::jthread([raw] { raw->run(); });
  return std::unique_ptr<DevWatcher>(new DevWatcher(std::move(state)));
}

DevWatcher::DevWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The loop ignores the jthread's stop token; the eventfd write is what ends it. Must not run
// inside the restart callback, where the thread would join itself.
DevWatcher::~DevWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

Status DevWatcher::watch(const std::string& app, const fs::path& library) {
  std::error_code ec;
  // Made absolute so that a bare "libx.so" still has a parent folder to watch.
  fs::path file = fs::absolute(library, ec).lexically_normal();
  if (ec) file = library;
  const fs::path dir = file.parent_path();
  // A watch per folder: adding one for a folder already watched returns the same descriptor,
  // and IN_MASK_ADD keeps what it watches for.
  int wd = ::inotify_add_watch(state_->inotify, dir.c_str(), kMask | IN_MASK_ADD);
  if (wd < 0) {
    return make_error(ErrorCode::kUnavailable,
                      fmt::format("无法监视 {}: {}", dir.string(), std::strerror(errno)));
  }
  std::lock_guard lock(state_->mu);
  // Replacing the entry also drops a restart still pending for the app. Events from its former
  // folder then match nothing of this app.
  state_->apps.insert_or_assign(app, State::Watched{dir, file.filename().string(), wd, {}});
  return {};
}

}  // namespace talvik::host
