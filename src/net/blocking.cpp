#include "net/blocking.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/thread_role.h"

namespace talvik::net {

// One lane: a context and its threads. The threads hold the lane too, so that one left
// behind at exit still finds its context when its call returns.
struct BlockingWork::Lane {
  Lane(const char* n, int count) : name(n), ctx(count), guard(asio::make_work_guard(ctx)) {}

  const char* name;
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable ended_cv;
  int running = 0;  // guarded by mu
};

namespace {

std::shared_ptr<BlockingWork::Lane> start_lane(const char* name, int count, core::ThreadRole role);

}  // namespace

BlockingWork::BlockingWork(Threads threads)
    : store_(start_lane("talvik-store", threads.store, core::ThreadRole::kStore)),
      worker_(start_lane("talvik-work", threads.worker, core::ThreadRole::kWorker)),
      maintenance_(
          start_lane("talvik-maint", threads.maintenance, core::ThreadRole::kMaintenance)) {}

namespace {

std::shared_ptr<BlockingWork::Lane> start_lane(const char* name, int count, core::ThreadRole role) {
  if (count < 1) count = 1;
  auto lane = std::make_shared<BlockingWork::Lane>(name, count);
  lane->running = count;
  for (int i = 0; i < count; ++i) {
    lane->threads.emplace_back([lane, role] {
      pthread_setname_np(pthread_self(), lane->name);
      core::mark_this_thread(role);
      lane->ctx.run();
      std::lock_guard lock(lane->mu);
      --lane->running;
      lane->ended_cv.notify_all();
    });
  }
  return lane;
}

void join_lane(BlockingWork::Lane& lane, std::chrono::steady_clock::time_point deadline) {
  lane.guard.reset();
  bool all_ended = false;
  {
    std::unique_lock lock(lane.mu);
    all_ended = lane.ended_cv.wait_until(lock, deadline, [&] { return lane.running == 0; });
  }
  if (all_ended) {
    for (auto& t : lane.threads) t.join();
  } else {
    log::warn("talvik", fmt::format("{} 线程仍在执行调用，退出时不再等待", lane.name));
    for (auto& t : lane.threads) t.detach();
  }
  lane.threads.clear();
}

}  // namespace

BlockingWork::~BlockingWork() {
  if (!joined_) join();
}

void BlockingWork::join(std::chrono::milliseconds grace) {
  if (joined_) return;
  joined_ = true;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  join_lane(*maintenance_, deadline);
  join_lane(*store_, deadline);
  join_lane(*worker_, deadline);
}

asio::any_io_executor BlockingWork::store() const { return store_->ctx.get_executor(); }
asio::any_io_executor BlockingWork::worker() const { return worker_->ctx.get_executor(); }
asio::any_io_executor BlockingWork::maintenance() const { return maintenance_->ctx.get_executor(); }

}  // namespace talvik::net
