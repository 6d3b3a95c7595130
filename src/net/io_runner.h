#pragma once
// An io_context with its own worker threads, for programs and tests that are
// not coroutines themselves:
//
//   net::IoRunner io(2);
//   Result<Response> r = io.run(http->send(req));   // blocks this thread until
//   done
//
// The destructor stops the context and joins the threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace talvik::net {

namespace asio = boost::asio;

class IoRunner {
 public:
  explicit IoRunner(int threads = 1, std::string thread_name = "talvik-io");
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Runs the coroutine on this runner and blocks the calling thread until it
  // finishes. Must not be called from one of the runner's own threads. An
  // exception escaping the coroutine is rethrown here.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(ctx_, std::move(task), [&promise](std::exception_ptr e, auto... value) {
      if (e) {
        promise.set_exception(e);
      } else if constexpr (sizeof...(value) == 0) {
        promise.set_value();
      } else {
        promise.set_value(std::move(value)...);
      }
    });
    return future.get();
  }

  void stop();

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace talvik::net
