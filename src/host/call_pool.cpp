#include "host/call_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "host/internal/ffi_handlers.h"

namespace talvik::host {

Error call_timeout(std::string_view app, std::chrono::milliseconds limit) {
  return Error(ErrorCode::kDeadlineExceeded,
               fmt::format("应用 {} 调用超时（{} 毫秒内未返回）", app, limit.count()));
}

namespace {

using Clock = std::chrono::steady_clock;

// timer and timer_set change only under State::mu, and timer may be used only while timer_set is
// true: otherwise its map entry is gone.
struct Job {
  std::string app;
  std::chrono::milliseconds limit{0};
  CallPool::Work work;
  CallPool::Done done;
  std::atomic<bool> answered{false};
  std::multimap<Clock::time_point, std::shared_ptr<Job>>::iterator timer;
  bool timer_set = false;

  // The first answer wins; the other is dropped.
  void answer(Result<std::string> r) {
    // exchange lets one thread through, and that one alone touches done. With a 50 ms limit and
    // work that takes 80 ms, the timer thread gets false and answers; the worker gets true and
    // drops its result.
    if (answered.exchange(true)) return;
    CallPool::Done d = std::move(done);
    done = nullptr;
    if (d) d(std::move(r));
  }
};

struct Lane {
  std::deque<std::shared_ptr<Job>> waiting;
  std::size_t running = 0;
};

}  // namespace

struct CallPool::State : std::enable_shared_from_this<CallPool::State> {
  Limits limits;
  mutable std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable timer_cv;
  std::map<std::string, Lane, std::less<>> lanes;
  std::deque<std::shared_ptr<Job>> ready;
  std::multimap<Clock::time_point, std::shared_ptr<Job>> timers;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::thread timer_thread;

  // Moves what `lane` may start now to the ready queue and makes sure a thread will take it.
  void schedule_locked(Lane& lane) {
    // A place is taken here, not when a thread picks the job up, so running also counts jobs in
    // the ready queue.
    while (lane.running < limits.per_app && !lane.waiting.empty()) {
      auto job = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      if (job->answered.load()) continue;  // timed out while waiting: never started
      ++lane.running;
      ready.push_back(std::move(job));
    }
    while (ready.size() > idle && threads < limits.max_threads) spawn_locked();
    work_cv.notify_all();
  }

  void spawn_locked() {
    ++threads;
    ++idle;  // counted as idle until it takes a job
    try {
      std::thread([self = shared_from_this()] { self->worker(); }).detach();
    } catch (const std::system_error&) {
      --threads;
      --idle;
    }
  }

  // Without this, a call done in 1 ms would keep its Job in timers until a 10 s limit ran out.
  void cancel_timer_locked(Job& job) {
    if (!job.timer_set) return;
    timers.erase(job.timer);
    job.timer_set = false;
  }

  void worker() {
    pthread_setname_np(pthread_self(), "talvik-appcall");
    std::unique_lock lock(mu);
    for (;;) {
      if (!work_cv.wait_for(lock, limits.idle_exit, [&] { return stopping || !ready.empty(); })) {
        break;  // idle for long enough
      }
      if (ready.empty()) break;  // stopping
      auto job = std::move(ready.front());
      ready.pop_front();
      --idle;
      lock.unlock();
      // App code and whatever the call captured (the app's library among it) are run and let
      // go outside the lock.
      if (!job->answered.load()) {
        Result<std::string> result = job->work();
        job->work = nullptr;
        job->answer(std::move(result));
      } else {
        job->work = nullptr;
      }
      lock.lock();
      cancel_timer_locked(*job);
      auto it = lanes.find(job->app);
      if (it != lanes.end()) {
        --it->second.running;
        schedule_locked(it->second);
        if (it->second.running == 0 && it->second.waiting.empty()) lanes.erase(it);
      }
      ++idle;
    }
    --idle;
    --threads;
    lock.unlock();
    // The thread's own I/O context of QQ requests goes now, while the thread is still whole,
    // rather than among its thread-locals at its exit (ffi::end_thread_io).
    ffi::end_thread_io();
  }

  void run_timers() {
    pthread_setname_np(pthread_self(), "talvik-calltime");
    std::unique_lock lock(mu);
    while (!stopping) {
      if (timers.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      auto when = timers.begin()->first;
      if (Clock::now() < when) {
        timer_cv.wait_until(lock, when);
        continue;
      }
      auto job = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      job->timer_set = false;
      // A call that never started leaves its app's queue now, so that it holds no place there.
      if (auto it = lanes.find(job->app); it != lanes.end()) {
        auto& waiting = it->second.waiting;
        if (auto w = std::find(waiting.begin(), waiting.end(), job); w != waiting.end()) {
          waiting.erase(w);
        }
        if (it->second.running == 0 && waiting.empty()) lanes.erase(it);
      }
      lock.unlock();
      job->answer(std::unexpected(call_timeout(job->app, job->limit)));
      job.reset();
      lock.lock();
    }
  }
};

CallPool::CallPool(Limits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  // With 0 no call would ever start. The limits are settled before the timer thread exists, so no
  // lock is needed.
  if (state_->limits.per_app == 0) state_->limits.per_app = 1;
  if (state_->limits.max_threads == 0) state_->limits.max_threads = 1;
  // Borrows State by raw pointer; the destructor joins this thread before state_ is released.
  state_->timer_thread = std::thread([s = state_.get()] { s->run_timers(); });
}

CallPool::~CallPool() {
  // Calls that no worker has taken yet, gathered under the lock and answered after it. A call
  // already on a worker is left to that worker.
  std::vector<std::shared_ptr<Job>> orphans;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& [_, lane] : state_->lanes) {
      for (auto& j : lane.waiting) orphans.push_back(std::move(j));
      lane.waiting.clear();
    }
    for (auto& j : state_->ready) orphans.push_back(std::move(j));
    state_->ready.clear();
    // Calls still running finish on their threads later and must find no timer of theirs.
    for (auto& [_, j] : state_->timers) j->timer_set = false;
    state_->timers.clear();
  }
  state_->work_cv.notify_all();
  state_->timer_cv.notify_all();
  if (state_->timer_thread.joinable()) state_->timer_thread.join();
  for (auto& j : orphans) {
    j->answer(
        make_error(ErrorCode::kCancelled, fmt::format("应用 {} 调用已取消（宿主关闭）", j->app)));
  }
}

void CallPool::submit(std::string app, std::chrono::milliseconds limit, Work work, Done done) {
  auto job = std::make_shared<Job>();
  job->app = std::move(app);
  job->limit = limit;
  job->work = std::move(work);
  job->done = std::move(done);
  State& s = *state_;
  Error refusal(ErrorCode::kCancelled, fmt::format("应用 {} 调用已取消（宿主关闭）", job->app));
  {
    std::lock_guard lock(s.mu);
    if (!s.stopping) {
      Lane& lane = s.lanes[job->app];
      // With per_app 2 and queue_per_app 1, two hanging calls hold the places, a third waits and a
      // fourth is refused with a load of 2 + 1 = 3.
      if (lane.waiting.size() < s.limits.queue_per_app) {
        job->timer = s.timers.emplace(Clock::now() + limit, job);
        job->timer_set = true;
        lane.waiting.push_back(job);
        s.schedule_locked(lane);
        // The new deadline may be earlier than the one the timer thread is sleeping towards.
        s.timer_cv.notify_all();
        return;
      }
      std::size_t load = lane.running + lane.waiting.size();
      refusal =
          Error(ErrorCode::kResourceExhausted,
                fmt::format("应用 {} 调用排队已满（{} 个调用仍在运行或等待）", job->app, load));
    }
  }
  job->answer(std::unexpected(std::move(refusal)));
}

Result<std::string> CallPool::call(std::string app, std::chrono::milliseconds limit, Work work) {
  // Shared because std::function needs a copyable target and std::promise can only be moved.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  submit(std::move(app), limit, std::move(work),
         [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  return future.get();
}

std::size_t CallPool::running(std::string_view app) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->lanes.find(app);
  // A lane is erased once it has no calls, so a missing one means 0.
  return it == state_->lanes.end() ? 0 : it->second.running;
}

}  // namespace talvik::host
