#pragma once
// One server-sent-events answer over a hub's ring, shared by the log stream and the live
// events: what the ring still holds after the client's Last-Event-ID is replayed, then every
// new entry the caller's gate admits goes out as "id: {seq}\ndata: {json}\n\n", written in
// batches, with a ": ping" comment when nothing happened for a while.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace talvik::admin::internal {

// Entries are written in batches of about this size, so that a replay of the whole ring is a
// few large writes rather than thousands of small ones.
inline constexpr std::size_t kSseBatchBytes = 64 * 1024;

// The Last-Event-ID a reconnecting browser sends: 0 (replay what the ring holds) when it is
// missing or not a whole decimal number.
inline std::uint64_t last_event_id(const net::ServerRequest& req) {
  std::string_view v = req.header("last-event-id");
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  return ec == std::errc() && end == v.data() + v.size() ? id : 0;
}

// Hub: `subscribe_after(id)` giving a core::Broadcast receiver, and a static `to_json(entry)`.
// Gate: `awaitable<bool> admits(const item&)`, asked for each entry on the stream's own
// executor, one at a time (so it may keep a cache without a lock).
template <class Hub, class Gate>
net::ServerResponse sse_stream(std::shared_ptr<Hub> hub, std::uint64_t after,
                               std::shared_ptr<Gate> gate, std::chrono::milliseconds ping) {
  namespace asio = boost::asio;
  net::ServerResponse r;
  r.status = 200;
  r.headers.set("Content-Type", "text/event-stream");
  r.headers.set("Cache-Control", "no-cache");
  r.headers.set("X-Accel-Buffering", "no");
  // Subscribed here, before the head goes out: what is buffered is replayed and nothing that
  // arrives meanwhile is missed.
  using Receiver = decltype(hub->subscribe_after(after));
  auto rx = std::make_shared<Receiver>(hub->subscribe_after(after));
  r.stream = [hub, rx, gate, ping](net::StreamWriter& w) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    auto pending = std::make_shared<std::atomic<bool>>(false);
    // Runs on the pushing thread: flag first, then wake the wait on our own executor, so an
    // entry that lands between the drain and the wait is never slept through. One wake-up is
    // in flight at most: a busy log would otherwise post one per line.
    rx->set_notify([pending, timer, ex] {
      if (pending->exchange(true, std::memory_order_acq_rel)) return;
      asio::post(ex, [timer] { timer->cancel(); });
    });
    std::string batch;
    for (;;) {
      pending->store(false, std::memory_order_release);
      batch.clear();
      for (;;) {
        auto next = rx->try_next();
        if (!next.entry) {
          if (next.lagged > 0) continue;
          break;
        }
        if (!co_await gate->admits(next.entry->item)) continue;
        fmt::format_to(std::back_inserter(batch), "id: {}\ndata: ", next.entry->seq);
        batch.append(Hub::to_json(*next.entry));
        batch.append("\n\n");
        if (batch.size() >= kSseBatchBytes) {
          if (!co_await w.write(batch)) co_return;
          batch.clear();
        }
      }
      if (!batch.empty()) {
        if (!co_await w.write(batch)) co_return;
        continue;
      }
      if (pending->load(std::memory_order_acquire)) continue;
      timer->expires_after(ping);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (!w.is_open()) co_return;
      if (!ec) {
        if (!co_await w.write(": ping\n\n")) co_return;
      }
    }
  };
  return r;
}

}  // namespace talvik::admin::internal
