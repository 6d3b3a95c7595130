// API calls per second through QqApiClient::call_json against the fake QQ platform on
// loopback, next to the plain HTTP client and a bare keep-alive Beast loop on the same server,
// so that each layer's own cost shows as a ratio to the bare loop.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "net/http_client.h"
#include "net/io_runner.h"
#include "qq/fake_qq.h"
#include "qqapi/qq_api_client.h"

namespace {

using namespace talvik;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto kRun = std::chrono::milliseconds(2000);
constexpr const char* kPath = "/v2/groups/G/bot_state";
constexpr const char* kAnswer = R"({"group_openid":"G","bot_state":1,"mute":false})";

// Holds one run's raw count and measured time; the rate is derived on demand and is 0 when no time
// was recorded, so an empty Figure divides by nothing.
struct Figure {
  std::uint64_t calls = 0;
  double seconds = 0;
  double per_second() const { return seconds > 0 ? calls / seconds : 0; }
};

// One connection, one request after the other, nothing but Beast.
Figure bare_loop(unsigned short port, const std::string& token) {
  asio::io_context ctx;
  beast::tcp_stream stream(ctx);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Lives outside the loop because a read may take in bytes beyond the current response, and the
  // next read has to start from them.
  beast::flat_buffer buffer;
  // Version 11 is HTTP/1.1, where connections persist by default, so the same request object can
  // be written again and again on one socket.
  http::request<http::empty_body> req{http::verb::get, kPath, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "QQBot " + token);
  Figure f;
  auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    http::write(stream, req);
    // A fresh response each pass, so no headers or body carry over from the previous one.
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    if (res.result_int() != 200) std::abort();
    ++f.calls;
  }
  // The deadline is checked only between calls, so the last one may end after kRun; dividing by
  // the real elapsed time keeps the rate right.
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// `lanes` coroutines each calling `one` back to back until the time is up.
template <class Call>
Figure coroutine_loop(net::IoRunner& io, int lanes, Call one) {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<int> running{lanes};
  std::promise<void> done;
  auto start = Clock::now();
  // The coroutines reach the locals through this closure, so it must outlive them; the wait below
  // keeps this frame alive until the last lane has signalled.
  auto lane = [&]() -> asio::awaitable<void> {
    while (Clock::now() - start < kRun) {
      if (!co_await one()) std::abort();
      ++calls;
    }
    // The decrement yields the new value, so just one lane sees 0: with 8 lanes, the eighth to
    // finish. A second set_value would throw.
    if (--running == 0) done.set_value();
  };
  for (int i = 0; i < lanes; ++i) asio::co_spawn(io.executor(), lane(), asio::detached);
  done.get_future().wait();
  return Figure{calls.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

// The time per call is wall time over the calls of all lanes together, not latency: 80000 calls in
// 2 s print 25 us, though with 8 lanes each call took about 200 us. A last column of 2.00 means
// the bare loop was twice as fast.
void print(const char* name, int lanes, const Figure& f, const Figure& bare) {
  std::printf("%-28s lanes=%d  %9.0f calls/s  %7.1f us/call  bare/this=%.2f\n", name, lanes,
              f.per_second(), 1e6 * f.seconds / static_cast<double>(f.calls ? f.calls : 1),
              f.per_second() > 0 ? bare.per_second() / f.per_second() : 0.0);
}

}  // namespace

int main() {
  net::IoRunner server_io(1, "fake-qq");
  net::IoRunner io(std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 2,
                   "bench-io");
  auto qq = fakes::FakeQq::start(server_io.executor()).value();
  qq->on("GET", kPath, fakes::Answer::json(200, kAnswer));

  auto http_client = net::HttpClient::create(io.executor()).value();
  auto client = qqapi::QqApiClient::create(
      http_client, qqapi::Endpoints{qq->base_url(), qq->base_url(), qq->token_url()});
  client->register_bot("1001", "secret", false);
  // Has to come before the token is read below, and it keeps the token fetch out of the timed
  // runs.
  if (!io.run(client->call_json("1001", "GET", kPath))) return 1;  // fetches the token
  const std::string token = qq->last_issued_token();
  const std::string url = qq->base_url() + kPath;

  Figure bare = bare_loop(qq->port(), token);
  std::printf("%-28s lanes=1  %9.0f calls/s  %7.1f us/call\n", "bare Beast keep-alive",
              bare.per_second(), 1e6 * bare.seconds / static_cast<double>(bare.calls));

  // One lane compares directly with the bare loop, which also has one request in flight; eight
  // show what concurrency adds.
  for (int lanes : {1, 8}) {
    auto plain = [&]() -> asio::awaitable<bool> {
      net::Request req{.url = url};
      req.headers.add("Authorization", "QQBot " + token);
      auto r = co_await http_client->send(std::move(req));
      co_return r.has_value() && r->status == 200;
    };
    print("net::HttpClient::send", lanes, coroutine_loop(io, lanes, plain), bare);
    auto api = [&]() -> asio::awaitable<bool> {
      auto r = co_await client->call_json("1001", "GET", kPath);
      co_return r.has_value();
    };
    print("QqApiClient::call_json", lanes, coroutine_loop(io, lanes, api), bare);
  }
  return 0;
}
