/*
 * Keeps a work guard on the context so that its threads stay in run() while idle, until stop()
 * ends them.
 */
#include "net/io_runner.h"

#include <pthread.h>

namespace talvik::net {

IoRunner::IoRunner(int threads, std::string thread_name)
    : ctx_(threads < 1 ? 1 : threads), work_(asio::make_work_guard(ctx_)) {
  if (threads < 1) threads = 1;
  thread_name.resize(std::min<std::size_t>(thread_name.size(), 15));  // the kernel's limit
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, thread_name] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      ctx_.run();
    });
  }
}

IoRunner::~IoRunner() { stop(); }

void IoRunner::stop() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // An emptied list makes a second stop(), such as the destructor's, find nothing to join.
  threads_.clear();
}

}  // namespace talvik::net
