/*
 * Stands up a bot manager against loopback servers and lets tests watch both ends. The constructor
 * starts the servers, points the HTTP and API clients at their URLs, and creates the manager with
 * its event channel last. Events then pass from the channel through a draining coroutine into
 * `sink`, while helpers poll bot states and pick through the frames the gateway received. All of
 * it shares the executor of `io`, so teardown stops the manager before the members go.
 */
#pragma once
// A bot manager wired to a fake QQ platform and a fake gateway on loopback, for the gateway's
// tests: real HTTP, real WebSocket, real channel.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "core/testing/eventually.h"
#include "fake_gateway.h"
#include "gateway/manager.h"
#include "gateway/testing/gateway_testing.h"
#include "net/io_runner.h"
#include "net/testing/test_pki.h"
#include "qq/fake_qq.h"
#include "qqapi/qq_api_client.h"

namespace talvik::gateway::testing {

using namespace std::chrono_literals;

// With `tls`, the fake API and gateway speak TLS with a throwaway CA that the clients trust.
struct Rig {
  explicit Rig(BotManager::Options options = fast_options(), bool drain = true, bool tls = false)
      : io(2),
        pki(tls ? net::testing::make_test_pki({"127.0.0.1"}) : net::testing::TestPki{}),
        gateway(io.executor(), gateway_options(pki)) {
    capture = std::make_shared<LogCapture>();
    log::add_layer(capture);
    qq = fakes::FakeQq::start(io.executor(), {pki.cert_pem, pki.key_pem}).value();
    qq->on("GET", "/gateway",
           fakes::Answer::json(
               200, boost::json::serialize(boost::json::object{{"url", gateway.url()}})));
    net::ClientOptions http_options;
    http_options.extra_ca_pem = pki.ca_pem;
    // The manager takes its own copy of the CA besides the HTTP client's; it must be set before
    // `options` is moved into `create`.
    options.extra_ca_pem = pki.ca_pem;
    http = net::HttpClient::create(io.executor(), http_options).value();
    api = qqapi::QqApiClient::create(http, {qq->base_url(), qq->base_url(), qq->token_url()});
    std::tie(manager, channel) = BotManager::create(io.executor(), api, std::move(options));
    if (drain) start_draining();
  }
  ~Rig() {
    // Stopping comes first, while the channel is still open; closing it then ends the drain loop
    // through its error code.
    io.run(manager->stop_all());
    channel->close();
    log::remove_layer(capture.get());
  }

  static fakes::FakeGateway::Options gateway_options(const net::testing::TestPki& pki) {
    fakes::FakeGateway::Options o;
    o.tls_cert_pem = pki.cert_pem;
    o.tls_key_pem = pki.key_pem;
    return o;
  }

  static BotManager::Options fast_options() {
    BotManager::Options o;
    // Covers three failed attempts in a row; the much longer pause after the list would outlast
    // the default timeout of `wait_state`.
    o.backoff = {20ms, 20ms, 20ms};
    o.stop_timeout = 5000ms;
    return o;
  }

  void start_draining() {
    // Captures nothing: the coroutine keeps its parameters in its own frame, whereas captures
    // would die with this local lambda.
    auto drain = [](std::shared_ptr<EventChannel> ch,
                    std::shared_ptr<EventSink> sink) -> boost::asio::awaitable<void> {
      for (;;) {
        auto [ec, ev] =
            co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        sink->push(std::move(ev));
      }
    };
    boost::asio::co_spawn(io.executor(), drain(channel, sink), boost::asio::detached);
  }

  static core::BotConfig bot(std::string id = "102005") {
    return core::BotConfig{std::move(id), "secret", false, {"group_and_c2c", "interaction"}};
  }

  bool wait_state(const std::string& id, BotState::Kind kind,
                  std::chrono::milliseconds timeout = 5s) {
    return core::testing::eventually(
        [&] {
          // An unknown bot counts as not there yet, and a state that passes between two polls can
          // be missed.
          auto s = manager->bot_state(id);
          return s && s->kind == kind;
        },
        timeout);
  }

  // Frames of one connection that have the given op.
  std::vector<boost::json::value> frames_with_op(int connection, int op) {
    std::vector<boost::json::value> out;
    for (auto& f : gateway.frames()) {
      if (f.connection != connection) continue;
      // Throws if a frame of this connection is not JSON or lacks `op`. For example, (2, 1)
      // returns the second connection's heartbeats.
      auto v = boost::json::parse(f.text);
      if (v.at("op").to_number<int>() == op) out.push_back(v);
    }
    return out;
  }

  // Declared first, so it is built before the gateway that needs its executor and destroyed after
  // every other member.
  net::IoRunner io;
  net::testing::TestPki pki;
  fakes::FakeGateway gateway;
  std::shared_ptr<LogCapture> capture;
  std::unique_ptr<fakes::FakeQq> qq;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<qqapi::QqApiClient> api;
  std::shared_ptr<BotManager> manager;
  std::shared_ptr<EventChannel> channel;
  std::shared_ptr<EventSink> sink = std::make_shared<EventSink>();
};

}  // namespace talvik::gateway::testing
