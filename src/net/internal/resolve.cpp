/*
 * Looks up a URL's host and port in a coroutine, reporting lookup failures as error results.
 * Without a deadline it awaits the resolver directly. With one, the coroutine sleeps on a timer
 * that the lookup's callback cancels, and a shared flag tells an answer from a timeout.
 */
#include "net/internal/resolve.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace talvik::net::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// `u` is held by reference across suspensions, so the caller must keep it alive until the result
// arrives.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(
    asio::any_io_executor strand, const ParsedUrl& u,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
  auto resolver = std::make_shared<tcp::resolver>(strand);
  // An IP literal is parsed as it stands, with no name lookup.
  auto flags = u.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags();
  std::string port = std::to_string(u.port);
  auto fail = [&](const boost::system::error_code& ec) {
    return make_error(ErrorCode::kUnavailable, fmt::format("resolve {}: {}", u.host, ec.message()));
  };
  if (!deadline) {
    auto [ec, results] = co_await resolver->async_resolve(u.host, port, flags, kUseTuple);
    if (ec) co_return fail(ec);
    co_return results;
  }
  struct State {
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
  };
  // Shared with the callback, which may run after this coroutine has returned on timeout.
  auto state = std::make_shared<State>();
  auto timer = std::make_shared<asio::steady_timer>(strand, *deadline);
  // Both completions run on the strand, and the callback cannot run before the
  // wait below has started, so a cancel() from it always finds the wait.
  resolver->async_resolve(
      u.host, port, flags,
      [state, timer](boost::system::error_code ec, tcp::resolver::results_type r) {
        state->done = true;
        state->ec = ec;
        state->results = std::move(r);
        timer->cancel();
      });
  // The wait's own result is ignored: an answer handled before the coroutine resumes counts even
  // if the timer expired.
  co_await timer->async_wait(kUseTuple);
  if (!state->done) {
    resolver->cancel();
    co_return make_error(ErrorCode::kDeadlineExceeded,
                         fmt::format("resolve {}: timed out", u.host));
  }
  if (state->ec) co_return fail(state->ec);
  co_return std::move(state->results);
}

}  // namespace talvik::net::internal
