#pragma once
// The QQ side of the panel and control tests: the fake token endpoint and bot API, the fake
// WebSocket gateway behind GET /gateway, and the real QQ API client and bot manager on them.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <stdexcept>

#include "fake_gateway.h"
#include "gateway/event_channel.h"
#include "gateway/manager.h"
#include "net/http_client.h"
#include "panel_fixture.h"
#include "qq/fake_qq.h"
#include "qqapi/qq_api_client.h"

namespace talvik::admin::testing {

struct PanelFixture::Qq {
  explicit Qq(boost::asio::any_io_executor executor) {
    rest = fakes::FakeQq::start(executor).value();
    ws = std::make_unique<fakes::FakeGateway>(executor);
    rest->on("GET", "/gateway", fakes::Answer::json(200, R"({"url":")" + ws->url() + R"("})"));
    http = net::HttpClient::create(executor).value();
    api = qqapi::QqApiClient::create(http, {rest->base_url(), rest->base_url(), rest->token_url()});
    gateway::BotManager::Options options;
    options.backoff = {std::chrono::milliseconds(50)};
    options.stop_timeout = std::chrono::milliseconds(2000);
    auto [m, channel] = gateway::BotManager::create(executor, api, options);
    manager = m;
    events = channel;
  }

  std::unique_ptr<fakes::FakeQq> rest;
  std::unique_ptr<fakes::FakeGateway> ws;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<qqapi::QqApiClient> api;
  std::shared_ptr<gateway::BotManager> manager;
  // The pipeline's end of the manager's channel; tests read injected events from it.
  std::shared_ptr<gateway::EventChannel> events;
};

}  // namespace talvik::admin::testing
