#pragma once
// The threads that run calls into app code on behalf of someone who is waiting: the panel's UI
// actions and the capability and tool calls between apps.
//
// App code may never return, and nothing can take a thread back from it. So every call has a
// time limit after which its caller is answered with a timeout error and goes on; the thread
// that runs it stays with the app until the app lets go, and counts against that app's cap of
// calls running at once. An app that hangs all of its calls holds at most `per_app` threads;
// its further calls wait in its own queue (and time out there), while other apps' calls go on
// undisturbed. Threads are started on demand up to `max_threads` and end after a while idle.
//
//   CallPool pool({.per_app = 4});
//   pool.submit("weather", 30s, [] { return run_app_code(); },
//               [](Result<std::string> r) { /* exactly once: the result or a timeout */ });
//
// Thread safety: every member may be called from any thread. `done` runs on a pool thread or
// on the pool's timer thread, never under a lock of the pool, and never inside `submit`
// except for an immediate refusal.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::host {

// What a caller gets when `app` did not answer within `limit`: the pool's answer, and the one an
// app in a worker gives when its own wait ends first, so that the two read the same.
Error call_timeout(std::string_view app, std::chrono::milliseconds limit);

class CallPool {
 public:
  struct Limits {
    std::size_t per_app = 4;         // calls of one app running at once
    std::size_t queue_per_app = 64;  // calls of one app waiting; more are refused at once
    std::size_t max_threads = 256;   // threads in all
    std::chrono::milliseconds idle_exit{60000};
  };
  using Work = std::function<Result<std::string>()>;
  using Done = std::function<void(Result<std::string>)>;

  explicit CallPool(Limits limits);
  // Answers calls still waiting with an error; threads stuck in app code are left to end on
  // their own.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Runs `work` for `app`. `done` is called exactly once: with what `work` returned, with
  // kDeadlineExceeded "应用 {app} 调用超时（{ms} 毫秒内未返回）" once `limit` has passed (the
  // work may still finish later; its result is dropped), or at once with kResourceExhausted
  // "应用 {app} 调用排队已满（{n} 个调用仍在运行或等待）".
  void submit(std::string app, std::chrono::milliseconds limit, Work work, Done done);
  // `submit` and wait for `done`.
  Result<std::string> call(std::string app, std::chrono::milliseconds limit, Work work);

  // Calls of `app` running now (timed-out ones included until they return).
  std::size_t running(std::string_view app) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvik::host
