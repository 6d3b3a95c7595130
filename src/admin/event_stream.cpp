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
#include "admin/internal/sse.h"
#include "admin/panel_api.h"
#include "admin/services.h"
#include "host/app_log.h"

namespace talvik::admin {

namespace asio = boost::asio;

namespace {

// An owner answer is trusted this long before it is read again (as the log stream does), so a
// bot that changes hands stops showing within seconds.
constexpr auto kOwnerRecheck = std::chrono::seconds(5);

// Which bots a cloud-host caller may see (the log stream's rule for records of a bot: only the
// cloud user that owns it), read off the I/O threads. Outside cloud-host mode every bot.
class BotGate {
 public:
  BotGate(std::shared_ptr<Services> services, std::optional<std::string> user)
      : services_(std::move(services)), user_(std::move(user)) {}

  asio::awaitable<bool> admits(const host::LiveEvent& event) {
    const std::string& bot = event.bot;
    if (!cloud_host_mode()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    auto it = known_.find(bot);
    if (it != known_.end() && now - it->second.second < kOwnerRecheck) co_return it->second.first;
    if (!user_) co_return false;
    // A named function object: GCC 12 frees a capturing lambda written inside co_await twice.
    auto lookup = [s = services_, u = user_, bot] { return can_access_bot(*s, bot, u); };
    const bool ok = co_await net::on_store_call(*services_->blocking, std::move(lookup));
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
  auto gate = std::make_shared<BotGate>(std::move(services), std::move(cloud_user));
  return internal::sse_stream(std::move(hub), internal::last_event_id(req), std::move(gate), ping);
}

}  // namespace talvik::admin
