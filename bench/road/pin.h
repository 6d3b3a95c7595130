#pragma once
// Keeping the fakes off the framework's cores. The benchmark process is started on the
// framework's cores (`taskset -c 0,1`), so every framework thread inherits them; the fakes'
// thread and the sender move themselves to the core named by ROAD_FAKES_CPU (e.g. 2), so that
// what the fakes spend is not taken from the two cores under test. Unset: nothing moves.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace talvik::road {

// The core from ROAD_FAKES_CPU, or -1.
inline int fakes_cpu() {
  const char* v = std::getenv("ROAD_FAKES_CPU");
  if (v == nullptr || *v == '\0') return -1;
  return std::atoi(v);
}

// The I/O threads the talvik program would run with this process's affinity.
inline int io_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 1 ? CPU_COUNT(&set) - 1 : 1;
}

// Moves the calling thread to `cpu` (no-op for -1).
inline void pin_this_thread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

// The fakes' one thread, on the core named by ROAD_FAKES_CPU. When it has that core to itself it
// polls its context instead of sleeping in epoll: a fake that sleeps is woken by every request,
// and over loopback the framework pays for that wake-up (an interprocessor interrupt, costly in a
// VM) inside its own sendmsg, which a QQ server across the network would never charge it. Without
// a core of its own, or with ROAD_FAKES_POLL=0, it sleeps as any server does.
class FakesRunner {
 public:
  FakesRunner() : work_(boost::asio::make_work_guard(ctx_)) {
    const char* v = std::getenv("ROAD_FAKES_POLL");
    polling_ = fakes_cpu() >= 0 && !(v != nullptr && *v == '0');
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "fake-io");
      pin_this_thread(fakes_cpu());
      if (!polling_) {
        ctx_.run();
        return;
      }
      // Yielding when idle lets the sender, which shares the core, run the moment it wakes.
      while (!stop_.load(std::memory_order_relaxed)) {
        if (ctx_.poll() == 0) sched_yield();
      }
    });
  }
  ~FakesRunner() { stop(); }
  FakesRunner(const FakesRunner&) = delete;
  FakesRunner& operator=(const FakesRunner&) = delete;

  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  bool polling() const { return polling_; }

  void stop() {
    stop_.store(true);
    work_.reset();
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<bool> stop_{false};
  bool polling_ = false;
  std::thread thread_;
};

}  // namespace talvik::road
