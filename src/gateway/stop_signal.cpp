#include "gateway/stop_signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talvik::gateway {

StopSignal::StopSignal(asio::any_io_executor executor)
    : executor_(executor), timer_(executor, asio::steady_timer::time_point::max()) {}

void StopSignal::fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  // The timer belongs to the session's strand: cancel it there, never from this thread.
  asio::post(executor_, [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> StopSignal::wait() {
  // Checked on the strand; a fire() after this check posts its cancel behind our wait. A
  // cancellation of this wait itself (a lost race in `||`) ends it too.
  auto cs = co_await asio::this_coro::cancellation_state;
  while (!fired() && cs.cancelled() == asio::cancellation_type::none) {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> StopSignal::wait_for(std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (fired()) co_return true;
  asio::steady_timer delay(co_await asio::this_coro::executor, d);
  auto result = co_await (delay.async_wait(asio::as_tuple(asio::use_awaitable)) || wait());
  co_return result.index() == 1 || fired();
}

}  // namespace talvik::gateway
