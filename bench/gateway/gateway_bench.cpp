// Many bots on one fake gateway: connection set-up time, dispatches per second through the
// event channel, and resident memory per connected session.
//
// The fake gateway and the fake QQ API run in this process too, so the memory figure is an
// upper bound: it includes the server side of every connection.

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "fake_gateway.h"
#include "gateway/manager.h"
#include "net/io_runner.h"
#include "qq/fake_qq.h"
#include "qqapi/qq_api_client.h"

using namespace talvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

void raise_fd_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void run(int bots, int rounds) {
  net::IoRunner io(2);
  fakes::FakeGateway gateway(io.executor());
  auto qq = fakes::FakeQq::start(io.executor()).value();
  qq->on("GET", "/gateway",
         fakes::Answer::json(200, boost::json::serialize(boost::json::object{{"url", gateway.url()}})));
  auto http = net::HttpClient::create(io.executor()).value();
  auto api = qqapi::QqApiClient::create(http, {qq->base_url(), qq->base_url(), qq->token_url()});
  auto [manager, channel] = gateway::BotManager::create(io.executor(), api);

  std::atomic<std::uint64_t> received{0};
  auto drain = [](std::shared_ptr<gateway::EventChannel> ch,
                  std::atomic<std::uint64_t>* n) -> boost::asio::awaitable<void> {
    for (;;) {
      auto [ec, ev] = co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      n->fetch_add(1, std::memory_order_relaxed);
    }
  };
  boost::asio::co_spawn(io.executor(), drain(channel, &received), boost::asio::detached);

  long rss_before = rss_kib();
  auto t0 = Clock::now();
  for (int i = 0; i < bots; ++i) {
    core::BotConfig bot{std::to_string(100000 + i), "secret", false, {"group_and_c2c"}};
    (void)manager->start_bot(bot);
  }
  // Every session sends one Ready event once it runs.
  while (received.load() < static_cast<std::uint64_t>(bots) && Clock::now() - t0 < 120s) {
    std::this_thread::sleep_for(5ms);
  }
  double connect_s = std::chrono::duration<double>(Clock::now() - t0).count();
  long rss_after = rss_kib();

  std::string frame = boost::json::serialize(boost::json::object{
      {"op", 0}, {"s", 2}, {"t", "GROUP_AT_MESSAGE_CREATE"}, {"id", "ev"},
      {"d", boost::json::object{{"id", "msg"}, {"content", " hello"}, {"group_openid", "G"},
                                {"author", boost::json::object{{"member_openid", "M"}}}}}});
  std::uint64_t start = received.load();
  std::uint64_t want = start + static_cast<std::uint64_t>(bots) * rounds;
  auto t1 = Clock::now();
  for (int r = 0; r < rounds; ++r) gateway.send(frame);
  while (received.load() < want && Clock::now() - t1 < 120s) std::this_thread::sleep_for(1ms);
  double dispatch_s = std::chrono::duration<double>(Clock::now() - t1).count();
  std::uint64_t got = received.load() - start;

  fmt::print("bots={:5}  connected in {:.2f} s  dispatches {:8} in {:.2f} s = {:9.0f}/s  "
             "RSS per session {:.1f} KiB (client + fake server)\n",
             bots, connect_s, got, dispatch_s, static_cast<double>(got) / dispatch_s,
             static_cast<double>(rss_after - rss_before) / bots);

  io.run(manager->stop_all());
  channel->close();
}

}  // namespace

int main(int argc, char** argv) {
  raise_fd_limit();
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  talvik::log::install(talvik::log::Filter::parse("error"), {});
  run(100, rounds);
  run(1000, rounds);
}
