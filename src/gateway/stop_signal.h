#pragma once
// A one-shot stop signal for a session: fired from any thread, awaited by the session.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace talvik::gateway {

namespace asio = boost::asio;

// Always held by shared_ptr (create with std::make_shared): fire() posts work that must
// outlive the caller's reference.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  // `executor` must be the (strand) executor the session runs on: waits complete there.
  explicit StopSignal(asio::any_io_executor executor);

  // Idempotent; safe from any thread.
  void fire();
  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

  // Completes when fired (or at once when already fired).
  asio::awaitable<void> wait();
  // Waits for `d` or the signal, whichever comes first; true when the signal won.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration d);

 private:
  asio::any_io_executor executor_;
  std::atomic<bool> fired_{false};
  asio::steady_timer timer_;  // never expires; cancelled by fire()
};

}  // namespace talvik::gateway
