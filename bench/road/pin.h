#pragma once
// Keeping the fakes off the framework's cores. The benchmark process is started on the
// framework's cores (`taskset -c 0,1`), so every framework thread inherits them; the fakes'
// thread and the sender move themselves to the core named by ROAD_FAKES_CPU (e.g. 2), so that
// what the fakes spend is not taken from the two cores under test. Unset: nothing moves.

#include <sched.h>

#include <cstdlib>
#include <future>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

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

// Moves the one thread that runs `ex` to `cpu`, waiting until it has moved.
inline void pin_runner(boost::asio::any_io_executor ex, int cpu) {
  if (cpu < 0) return;
  std::promise<void> moved;
  boost::asio::post(ex, [&moved, cpu] {
    pin_this_thread(cpu);
    moved.set_value();
  });
  moved.get_future().wait();
}

}  // namespace talvik::road
