#pragma once
// QQ's side of the road in both road benchmarks: the groups the events come from, and the fake
// QQ's answer to each reply sent into one of them (counted, the reply time of a paced message
// stamped, and held for the QQ latency the run plays).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "qq/fake_qq.h"

namespace talvik::road {

inline std::string group_id(std::uint64_t g) { return fmt::format("C9F778FE6ADF9D1D{:016X}", g); }

// When each paced message was sent and answered, in nanoseconds since the run's start.
struct Timing {
  std::vector<std::atomic<std::int64_t>> sent, replied;
  explicit Timing(std::size_t n) : sent(n), replied(n) {}
};

// Answers every group's sends on `qq`. `paced_base` is the number of the first paced message
// (UINT64_MAX until the paced part begins); a message's number is the last 8 hex digits of the
// msg_id its reply carries.
template <class SinceStart>
void answer_group_replies(fakes::FakeQq& qq, std::uint64_t groups,
                          std::shared_ptr<std::atomic<std::uint64_t>> answered,
                          std::shared_ptr<Timing> timing,
                          std::shared_ptr<std::atomic<std::uint64_t>> paced_base,
                          SinceStart since_start, std::chrono::milliseconds latency) {
  namespace asio = boost::asio;
  auto answer = [answered, timing, paced_base, since_start,
                 latency](net::ServerRequest& req) -> asio::awaitable<net::ServerResponse> {
    answered->fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t base = paced_base->load(std::memory_order_acquire);
    if (base != UINT64_MAX) {
      const auto at = req.body.find("\"msg_id\":\"");
      const auto end = at == std::string::npos ? at : req.body.find('"', at + 10);
      if (end != std::string::npos && end >= at + 10 + 8) {
        std::uint64_t i = 0;
        const char* p = req.body.data() + end - 8;
        std::from_chars(p, p + 8, i, 16);
        if (i >= base && i - base < timing->replied.size()) {
          timing->replied[i - base].store(since_start(), std::memory_order_relaxed);
        }
      }
    }
    if (latency.count() > 0) {
      asio::steady_timer hold(co_await asio::this_coro::executor, latency);
      co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return net::ServerResponse::json(200, R"({"id":"ROBOT1.0_reply","timestamp":"1700000000"})");
  };
  for (std::uint64_t g = 0; g < groups; ++g) {
    qq.route("POST", fmt::format("/v2/groups/{}/messages", group_id(g)), answer);
  }
}

}  // namespace talvik::road
