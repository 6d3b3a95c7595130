#include "admin/event_stream.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "admin/env.h"
#include "admin/internal/routes.h"
#include "admin/panel_api.h"
#include "admin/services.h"
#include "host/app_log.h"

namespace talvik::admin {

namespace asio = boost::asio;

namespace {

// Events are written in batches of about this size.
constexpr std::size_t kBatchBytes = 64 * 1024;

std::uint64_t last_event_id(const net::ServerRequest& req) {
  std::string_view v = req.header("last-event-id");
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  return ec == std::errc() && end == v.data() + v.size() ? id : 0;
}

// An owner answer is trusted this long before it is read again (as the log stream does), so a
// bot that changes hands stops showing within seconds.
constexpr auto kOwnerRecheck = std::chrono::seconds(5);

// Which bots a cloud-host caller may see (the log stream's rule for records of a bot: only the
// cloud user that owns it), read off the I/O threads. Outside cloud-host mode every bot.
class BotGate {
 public:
  BotGate(std::shared_ptr<Services> services, std::optional<std::string> user)
      : services_(std::move(services)), user_(std::move(user)) {}

  asio::awaitable<bool> allows(std::string bot) {
    if (!cloud_host_mode()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    auto it = known_.find(bot);
    if (it != known_.end() && now - it->second.second < kOwnerRecheck) co_return it->second.first;
    if (!user_) co_return false;
    // A named function object: GCC 12 frees a capturing lambda written inside co_await twice.
    auto lookup = [s = services_, u = user_, bot] { return can_access_bot(*s, bot, u); };
    auto answer = co_await internal::on_worker(std::move(lookup));
    const bool ok = answer && *answer;
    known_.insert_or_assign(bot, std::make_pair(ok, now));
    co_return ok;
  }

 private:
  std::shared_ptr<Services> services_;
  std::optional<std::string> user_;
  std::unordered_map<std::string, std::pair<bool, std::chrono::steady_clock::time_point>> known_;
};

}  // namespace

net::ServerResponse event_stream(std::shared_ptr<Services> services, const net::ServerRequest& req,
                                 std::optional<std::string> cloud_user,
                                 std::chrono::milliseconds ping) {
  auto hub = services->event_hub;
  // Nothing to follow: an empty stream that only keeps the connection alive.
  if (!hub) hub = std::make_shared<host::EventHub>();
  net::ServerResponse r;
  r.status = 200;
  r.headers.set("Content-Type", "text/event-stream");
  r.headers.set("Cache-Control", "no-cache");
  r.headers.set("X-Accel-Buffering", "no");
  // Subscribed before the head goes out: what is buffered is replayed and nothing that
  // arrives meanwhile is missed.
  auto rx = std::make_shared<core::Broadcast<host::LiveEvent>::Receiver>(
      hub->subscribe_after(last_event_id(req)));
  auto gate = std::make_shared<BotGate>(std::move(services), std::move(cloud_user));
  r.stream = [hub, rx, gate, ping](net::StreamWriter& w) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    auto pending = std::make_shared<std::atomic<bool>>(false);
    // Runs on the pushing thread (the pipeline's): flag first, then wake the wait on our own
    // executor, so an event that lands between the drain and the wait is never slept through.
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
        if (!co_await gate->allows(next.entry->item.bot)) continue;
        fmt::format_to(std::back_inserter(batch), "id: {}\ndata: ", next.entry->seq);
        batch.append(host::EventHub::to_json(*next.entry));
        batch.append("\n\n");
        if (batch.size() >= kBatchBytes) {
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

}  // namespace talvik::admin
