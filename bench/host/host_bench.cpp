// The app host's hot paths with real app libraries:
//   BM_FanOut/N     events per second delivered to N subscribed apps (encode once, enqueue to
//                   every app, each app's thread calls its handler)
//   BM_CallKvGet    `call` round trips per second from inside an app for a key-value read
//   BM_CallSend     `call` round trips per second for a passive send through the real QQ API
//                   client to the fake QQ platform on loopback
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>
#include <thread>

#include "core/log.h"
#include "host/host.h"
#include "framework/qq_ops.h"
#include "host/testing/host_fixture.h"
#include "net/http_client.h"
#include "net/io_runner.h"
#include "qq/fake_qq.h"
#include "qqapi/qq_api_client.h"

namespace {

using talvik::host::testing::group_event;
using talvik::host::testing::HostFixture;
using talvik::host::testing::manifest;
namespace json = boost::json;
namespace v2 = talvik::proto::v2;

void BM_FanOut(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  HostFixture f;
  auto& host = f.host();
  for (int i = 0; i < apps; ++i) {
    json::object m = manifest(fmt::format("p{}", i), "probe.so");
    m["subscribe"] = json::array{"GROUP_AT_MESSAGE_CREATE"};
    if (!host.load_app(f.add_app(fmt::format("p{}", i), "probe", m))) {
      state.SkipWithError("load failed");
      return;
    }
  }
  const v2::Event event = group_event("1001");
  // Batches stay below the queue bound of 256, and each batch is waited for, so every event
  // counted was handled by every app.
  constexpr int kBatch = 200;
  long delivered = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) host.dispatch(event);
    delivered += kBatch;
    const std::string want = std::to_string(delivered);
    for (int i = 0; i < apps; ++i) {
      const std::string name = fmt::format("p{}", i);
      while (f.probe(name, "events") != want) std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["deliveries/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatch * apps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CallKvGet(benchmark::State& state) {
  HostFixture f;
  json::object m = manifest("kv", "probe.so");
  m["capabilities"] = json::array{"kv"};
  if (!f.host().load_app(f.add_app("kv", "probe", m))) {
    state.SkipWithError("load failed");
    return;
  }
  (void)f.store().kv_set("kv", "key", std::string(256, 'v'), 0);
  v2::FfiRequest req;
  req.mutable_kv_get()->set_key("key");
  constexpr int kCalls = 500;
  const std::string command = fmt::format("loop:{}:{}", kCalls, req.SerializeAsString());
  for (auto _ : state) benchmark::DoNotOptimize(f.probe("kv", command));
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_CallKvGet)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CallSend(benchmark::State& state) {
  talvik::net::IoRunner io(2);
  auto qq = talvik::fakes::FakeQq::start(io.executor()).value();
  qq->on("POST", "/v2/groups/G/messages",
         talvik::fakes::Answer::json(200, R"({"id":"r","timestamp":1})"));
  auto http = talvik::net::HttpClient::create(io.executor()).value();
  auto client = talvik::qqapi::QqApiClient::create(
      http, talvik::qqapi::Endpoints{qq->base_url(), qq->base_url(), qq->token_url()});
  client->register_bot("1001", "secret", false);

  HostFixture f;
  auto& host = f.host([&](talvik::host::AppHost::Options& o) {
    o.links.qq = talvik::framework::make_qq_ops(client);
    // Every reply finds a credential, so the figure is the send itself, not the limiter.
    o.links.consume_reply = [](std::string_view, std::string_view, std::int64_t) {
      return std::optional<std::uint64_t>(1);
    };
  });
  json::object m = manifest("sender", "probe.so");
  m["capabilities"] = json::array{"send"};
  if (!host.load_app(f.add_app("sender", "probe", m))) {
    state.SkipWithError("load failed");
    return;
  }
  v2::FfiRequest req;
  auto* send = req.mutable_send_message();
  send->set_bot_id("1001");
  send->mutable_target()->set_group("G");
  send->set_text("x");
  send->set_msg_id("m1");
  constexpr int kCalls = 50;
  const std::string command = fmt::format("loop:{}:{}", kCalls, req.SerializeAsString());
  for (auto _ : state) benchmark::DoNotOptimize(f.probe("sender", command));
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_CallSend)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Logging would dominate what is measured.
  talvik::log::install(std::make_unique<talvik::log::Filter>(talvik::log::Level::kError), {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
