// Numbered events stream to two bots while the fake gateway misbehaves in every way QQ's may:
// connections dropped at random points, op 7, op 9 true and false, heartbeat ACKs withheld,
// GET /gateway answered 5xx, the token endpoint answering 401 once. Every event must reach the
// pipeline's channel exactly once and in order per bot, both sessions must end running, and no
// thread or descriptor may be left behind.
//
// Randomness is seeded; the seed is in every failure message. TALVIK_CHAOS_SEED replays one,
// TALVIK_CHAOS_ROUNDS (default 1) and TALVIK_CHAOS_EVENTS (per bot, default 1500) make a
// longer run.
#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/eventually.h"
#include "fake_gateway.h"
#include "gateway/event_channel.h"
#include "gateway/manager.h"
#include "net/http_client.h"
#include "net/io_runner.h"
#include "qq/fake_qq.h"
#include "qqapi/qq_api_client.h"

namespace talvik::gateway {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}
int open_descriptors() { return count_entries("/proc/self/fd"); }
int threads() { return count_entries("/proc/self/task"); }

// The names of the process's threads, for a failure message.
std::string thread_names() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      out += (out.empty() ? "" : ", ") + name;
    }
    ::closedir(d);
  }
  return out;
}

// The chaos run is long under sanitizers; the limit only keeps a broken build from hanging.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 60s) {
  return core::testing::eventually(pred, limit);
}

// What the pipeline would receive, per bot: the numbers of the dispatches, in arrival order.
struct Received {
  std::mutex mu;
  std::map<std::string, std::vector<std::uint64_t>> numbers;
  std::size_t total() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& [bot, v] : numbers) n += v.size();
    return n;
  }
};

asio::awaitable<void> consume(std::shared_ptr<EventChannel> channel,
                              std::shared_ptr<Received> out) {
  for (;;) {
    auto [ec, ev] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (auto* d = std::get_if<DispatchEvent>(&ev.kind)) {
      std::uint64_t n = 0;
      if (d->data.is_object()) {
        if (auto* c = d->data.get_object().if_contains("content"); c && c->is_string()) {
          n = std::strtoull(c->get_string().c_str(), nullptr, 10);
        }
      }
      std::lock_guard lock(out->mu);
      out->numbers[ev.bot_id].push_back(n);
    }
  }
}

enum class Chaos {
  kDrop,
  kReconnect,
  kInvalidResumable,
  kInvalid,
  kWithholdAcks,
  kGateway5xx,
  kPause
};
constexpr Chaos kAllChaos[] = {Chaos::kDrop,    Chaos::kReconnect,    Chaos::kInvalidResumable,
                               Chaos::kInvalid, Chaos::kWithholdAcks, Chaos::kGateway5xx,
                               Chaos::kPause};

void run_round(std::uint64_t seed, std::uint64_t events_per_bot) {
  SCOPED_TRACE("chaos seed " + std::to_string(seed) +
               " (TALVIK_CHAOS_SEED=" + std::to_string(seed) + ")");
  const int fds_before = open_descriptors();
  const int threads_before = threads();
  const std::string names_before = thread_names();
  const std::vector<std::string> bots = {"2001", "2002"};
  auto received = std::make_shared<Received>();
  {
    net::IoRunner io(2);
    auto qq = fakes::FakeQq::start(io.executor()).value();
    fakes::FakeGateway::Options gopts;
    gopts.replay = true;
    // A short heartbeat, so that a withheld ACK is noticed within a second; long enough that a
    // busy machine does not miss ordinary ACKs.
    gopts.heartbeat_interval = json::value(700);
    fakes::FakeGateway gw(io.executor(), gopts);
    qq->on("GET", "/gateway", fakes::Answer::from_json(200, json::object{{"url", gw.url()}}));
    qq->enqueue_token(
        fakes::Answer::json(401, R"({"code":11241,"message":"token endpoint says no"})"));

    auto http = net::HttpClient::create(io.executor()).value();
    auto api = qqapi::QqApiClient::create(http, {qq->base_url(), qq->base_url(), qq->token_url()});
    BotManager::Options mopts;
    // Short pauses, and enough of them that a run of failed attempts never reaches the
    // 30-second pause that follows the list.
    mopts.backoff = std::vector<std::chrono::milliseconds>(32, 5ms);
    mopts.hello_timeout = 2s;
    auto [manager, channel] = BotManager::create(io.executor(), api, mopts);
    asio::co_spawn(io.executor(), consume(channel, received), asio::detached);

    for (const auto& b : bots) {
      api->register_bot(b, "secret-" + b, false);
      ASSERT_TRUE(manager->start_bot(core::BotConfig{b, "secret-" + b, false, {"group_and_c2c"}}));
    }

    std::mt19937_64 rng(seed);
    // Every kind of trouble once, in a random order, then at random.
    std::vector<Chaos> plan(std::begin(kAllChaos), std::end(kAllChaos));
    std::shuffle(plan.begin(), plan.end(), rng);
    std::size_t planned = 0;
    std::uint64_t acks_back_at = 0;
    int withheld = 0;
    bool invalidated = false;
    for (std::uint64_t n = 1; n <= events_per_bot; ++n) {
      for (const auto& b : bots) {
        json::object d{{"id", "m-" + b + "-" + std::to_string(n)},
                       {"content", std::to_string(n)},
                       {"group_openid", "G" + b},
                       {"author", json::object{{"member_openid", "A1"}}},
                       {"timestamp", "2026-01-01T00:00:00+08:00"}};
        gw.emit(b, "GROUP_AT_MESSAGE_CREATE", std::move(d),
                "GROUP_AT_MESSAGE_CREATE:" + std::to_string(n));
      }
      if (acks_back_at == n) {
        gopts.ack_heartbeats = true;
        gw.set_options(gopts);
      }
      if (rng() % 40 != 0) continue;
      Chaos what =
          planned < plan.size() ? plan[planned++] : kAllChaos[rng() % std::size(kAllChaos)];
      // Each withheld ACK costs a heartbeat or two of waiting: twice per round is enough.
      if (what == Chaos::kWithholdAcks && (withheld >= 2 || acks_back_at > n)) what = Chaos::kDrop;
      const std::string& bot = bots[rng() % bots.size()];
      switch (what) {
        case Chaos::kDrop: gw.drop(bot); break;
        case Chaos::kReconnect: gw.request_reconnect(bot); break;
        case Chaos::kInvalidResumable: gw.invalidate_session(bot, true); break;
        case Chaos::kInvalid: invalidated |= gw.invalidate_session(bot, false); break;
        case Chaos::kWithholdAcks:
          ++withheld;
          gopts.ack_heartbeats = false;
          gw.set_options(gopts);
          acks_back_at = n + 20 + rng() % 40;
          // Long enough for a withheld ACK to be noticed: the heartbeat here is 700 ms.
          std::this_thread::sleep_for(std::chrono::milliseconds(1500 + rng() % 400));
          break;
        case Chaos::kGateway5xx:
          for (std::uint64_t i = 0, k = 1 + rng() % 3; i < k; ++i) {
            qq->enqueue("GET", "/gateway",
                        fakes::Answer::json(500 + static_cast<int>(rng() % 4), "{}"));
          }
          gw.drop(bot);
          break;
        case Chaos::kPause:
          // The chaos itself: a random quiet spell between faults.
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
          break;
      }
    }
    gopts.ack_heartbeats = true;
    gw.set_options(gopts);

    const std::size_t expected = events_per_bot * bots.size();
    bool all = eventually([&] { return received->total() >= expected; });
    {
      std::lock_guard lock(received->mu);
      for (const auto& b : bots) {
        const auto& got = received->numbers[b];
        std::size_t first_bad = 0;
        while (first_bad < got.size() && got[first_bad] == first_bad + 1) ++first_bad;
        EXPECT_TRUE(first_bad == got.size() && got.size() == events_per_bot)
            << "bot " << b << ": " << got.size() << " events, in order up to #" << first_bad
            << (first_bad < got.size() ? ", then #" + std::to_string(got[first_bad])
                                       : std::string())
            << " (expected 1.." << events_per_bot << ")";
      }
    }
    EXPECT_TRUE(all) << "events still missing";
    for (const auto& b : bots) {
      EXPECT_TRUE(eventually([&] {
        auto st = manager->bot_state(b);
        return st && st->kind == BotState::Kind::kRunning;
      })) << "bot "
          << b << " is " << manager->bot_state(b).value_or(BotState{}).name();
    }
    // The storm really happened: sessions were resumed, and an invalidated one started again.
    EXPECT_GT(gw.resumed(), 0);
    if (invalidated) {
      EXPECT_GT(gw.identified(), static_cast<int>(bots.size()));
    }
    EXPECT_GE(qq->token_requests(), 2u);

    io.run(manager->stop_all());
    channel->close();
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() == fds_before; }, 5s))
      << open_descriptors() << " descriptors open, " << fds_before << " before";
  EXPECT_TRUE(eventually([&] { return threads() == threads_before; }, 5s))
      << threads() << " threads (" << thread_names() << "), " << threads_before << " before ("
      << names_before << ")";
}

TEST(GatewayChaosTest, EveryEventOnceAndInOrderThroughDropsResumesAndInvalidSessions) {
  // ThreadSanitizer starts a helper thread of its own at the first thread the process makes;
  // it must be there before the first count.
  std::thread([] {}).join();
  const std::uint64_t rounds = env_number("TALVIK_CHAOS_ROUNDS", 1);
  const std::uint64_t events = env_number("TALVIK_CHAOS_EVENTS", 1500);
  std::uint64_t seed = env_number("TALVIK_CHAOS_SEED", 0);
  if (seed == 0) seed = std::random_device{}() | 1;
  for (std::uint64_t r = 0; r < rounds && !HasFailure(); ++r) {
    std::printf("chaos round %llu, seed %llu\n", static_cast<unsigned long long>(r + 1),
                static_cast<unsigned long long>(seed + r));
    std::fflush(stdout);
    run_round(seed + r, events);
  }
}

}  // namespace
}  // namespace talvik::gateway
