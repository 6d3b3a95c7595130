#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/testing/eventually.h"
#include "core/testing/matchers.h"
#include "gateway/gateway_api.h"
#include "gateway_rig.h"

namespace talvik::gateway {
namespace {

using core::testing::HasError;

using namespace testing;
using Kind = BotState::Kind;

TEST(ManagerTest, StartStopAndStateRules) {
  Rig rig;
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  auto again = rig.manager->start_bot(Rig::bot());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "机器人 102005 已在运行");

  auto unknown = rig.io.run(rig.manager->stop_bot("999"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "机器人 999 不存在");

  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
  EXPECT_EQ(rig.manager->bot_state("102005")->name(), "running");
  ASSERT_TRUE(rig.io.run(rig.manager->stop_bot("102005")));
  EXPECT_FALSE(rig.manager->bot_state("102005"));
  // The session really ended: its connection is gone.
  EXPECT_TRUE(core::testing::eventually([&] { return rig.gateway.live_connections() == 0; }));
  // And may start again at once.
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
}

TEST(ManagerTest, ConcurrentStartsGiveOneSession) {
  Rig rig;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ok += rig.manager->start_bot(Rig::bot()).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
}

TEST(ManagerTest, InjectNeverWaitsAndReportsAFullChannel) {
  Rig rig(Rig::fast_options(), /*drain=*/false);
  for (std::size_t i = 0; i < kEventChannelCapacity; ++i) {
    ASSERT_TRUE(rig.manager->inject_event("1", DispatchEvent{"C2C_MESSAGE_CREATE", "e", nullptr}));
  }
  auto full = rig.manager->inject_event("1", ReconnectingEvent{});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "事件出口繁忙或已关闭: no available capacity");
  rig.channel->close();
  EXPECT_EQ(rig.manager->inject_event("1", ReconnectingEvent{}).error().message(),
            "事件出口繁忙或已关闭: channel closed");
}

TEST(ManagerTest, AFullChannelHoldsTheSessionBackWithoutLosingEvents) {
  Rig rig(Rig::fast_options(), /*drain=*/false);
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
  for (int i = 0; i < 600; ++i) {
    rig.gateway.dispatch("C2C_MESSAGE_CREATE", boost::json::object{{"id", std::to_string(i)}});
  }
  // Until the channel is seen full: an offer that does not wait is refused. Offers taken
  // before that are marked and left out of the order check below.
  std::size_t probes = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (
      rig.manager->inject_event("probe", DispatchEvent{"C2C_MESSAGE_CREATE", "probe", nullptr})) {
    ++probes;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the channel never filled";
    // Paces the probes so that the real session's events keep up with them.
    std::this_thread::sleep_for(5ms);
  }
  rig.start_draining();
  ASSERT_TRUE(rig.sink->wait_for([&](auto& e) { return e.size() >= 601 + probes; }, 10s));
  std::vector<std::string> ids;
  for (const auto& ev : rig.sink->events()) {
    const auto* d = std::get_if<DispatchEvent>(&ev.kind);
    if (d != nullptr && d->event_type == "C2C_MESSAGE_CREATE" && d->event_id != "probe") {
      ids.push_back(d->event_id);
    }
  }
  ASSERT_EQ(ids.size(), 600u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(ids[i], std::to_string(i));
}

TEST(ManagerTest, AStuckSessionIsAbortedAfterTheStopBound) {
  BotManager::Options o = Rig::fast_options();
  o.stop_timeout = 200ms;
  Rig rig(o);
  // The gateway address request hangs far longer than the stop bound.
  fakes::Answer slow = fakes::Answer::json(200, R"({"url":"ws://127.0.0.1:1/"})");
  slow.delay = 3s;
  rig.qq->on("GET", "/gateway", slow);
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  // Stopped while the session waits on that request, not before it was made.
  ASSERT_TRUE(
      core::testing::eventually([&] { return !rig.qq->requests("GET", "/gateway").empty(); }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.io.run(rig.manager->stop_bot("102005")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(rig.capture->grep("会话 5s 内未退出|bot=102005").size(), 1u);
}

TEST(ManagerTest, AWebhookBotRunsWithoutASessionAndHoldsItsCallbackKey) {
  Rig rig;
  core::BotConfig hook = Rig::bot("102006");
  hook.transport = core::BotTransport::kWebhook;

  // Not listening for callbacks: the bot cannot run, and has no key to check them with.
  ASSERT_TRUE(rig.manager->start_bot(hook));
  EXPECT_EQ(rig.manager->bot_state("102006")->kind, Kind::kFatal);
  EXPECT_FALSE(rig.manager->callback_key("102006"));
  ASSERT_TRUE(rig.io.run(rig.manager->stop_bot("102006")));

  rig.manager->set_callback_listener(true);
  ASSERT_TRUE(rig.manager->start_bot(hook));
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  EXPECT_EQ(rig.manager->bot_state("102006")->kind, Kind::kRunning);
  EXPECT_EQ(rig.manager->start_bot(hook).error().message(), "机器人 102006 已在运行");
  auto key = rig.manager->callback_key("102006");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), core::signing_key_from_secret("secret")->public_key());
  // A gateway bot has no callback key; only the gateway bot connects.
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
  EXPECT_FALSE(rig.manager->callback_key("102005"));
  EXPECT_EQ(rig.gateway.connections(), 1);

  ASSERT_TRUE(rig.io.run(rig.manager->stop_bot("102006")));
  EXPECT_FALSE(rig.manager->bot_state("102006"));
  EXPECT_FALSE(rig.manager->callback_key("102006"));

  hook.secret.clear();
  EXPECT_EQ(rig.manager->start_bot(hook).error().message(), "webhook 机器人 102006 缺少 AppSecret");
}

TEST(ManagerTest, IntentMask) {
  EXPECT_EQ(intent_mask({"interaction", "group_and_c2c"}), 100663296);
  EXPECT_EQ(intent_mask({"interaction", "interaction"}), 67108864);
  EXPECT_EQ(intent_mask({"group_and_c2c", "interaction", "public_guild_messages"}), 1174405120);
  EXPECT_EQ(intent_mask({"interaction", "nope"}), 0);
}

// A mass start runs at most `start_concurrency` sessions through their REST calls at once,
// over no more kept-alive connections than that, and still brings every bot up.
TEST(ManagerTest, StartUpConcurrencyBoundHolds) {
  auto options = Rig::fast_options();
  options.start_concurrency = 3;
  Rig rig(options);
  struct Count {
    std::mutex mu;
    int now = 0;
    int peak = 0;
  };
  auto count = std::make_shared<Count>();
  rig.qq->clear_standing("GET", "/gateway");
  rig.qq->route("GET", "/gateway",
                [count, url = rig.gateway.url()](
                    net::ServerRequest&) -> boost::asio::awaitable<net::ServerResponse> {
                  {
                    std::lock_guard lock(count->mu);
                    count->peak = std::max(count->peak, ++count->now);
                  }
                  // Long enough that unbounded starts would overlap here.
                  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 20ms);
                  co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                  {
                    std::lock_guard lock(count->mu);
                    --count->now;
                  }
                  co_return net::ServerResponse::json(
                      200, boost::json::serialize(boost::json::object{{"url", url}}));
                });
  constexpr int kBots = 24;
  for (int i = 0; i < kBots; ++i)
    ASSERT_TRUE(rig.manager->start_bot(Rig::bot(std::to_string(200000 + i))));
  for (int i = 0; i < kBots; ++i) {
    ASSERT_TRUE(rig.wait_state(std::to_string(200000 + i), Kind::kRunning, 20s)) << i;
  }
  EXPECT_EQ(rig.qq->requests("GET", "/gateway").size(), static_cast<std::size_t>(kBots));
  std::lock_guard lock(count->mu);
  EXPECT_LE(count->peak, 3);
  EXPECT_GE(count->peak, 1);
  // Token and address requests shared the pooled connections.
  EXPECT_LE(rig.qq->connections(), 3u);
}

}  // namespace
}  // namespace talvik::gateway

namespace talvik::gateway::testing {
namespace {

// The address a session dials, and the refusal of an answer without one.
TEST(GatewayApiTest, UrlOrTheMissingUrlError) {
  Rig rig;
  rig.api->register_bot("1001", "secret", false);
  auto info = rig.io.run(fetch_gateway_url(*rig.api, "1001"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->url, rig.gateway.url());
  EXPECT_FALSE(info->start_limit);

  rig.qq->enqueue("GET", "/gateway", fakes::Answer::json(200, R"({"shards":1})"));
  auto missing = rig.io.run(fetch_gateway_url(*rig.api, "1001"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, HasError(ErrorCode::kUnavailable, "网关地址响应缺少 url"));
}

}  // namespace
}  // namespace talvik::gateway::testing
