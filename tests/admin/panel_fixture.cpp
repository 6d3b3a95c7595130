#include "panel_fixture.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "admin/internal/routes.h"
#include "admin/sysinfo.h"
#include "core/log.h"
#include "qq_fakes.h"

namespace talvik::admin::testing {

PanelFixture::PanelFixture()
    : io_(std::make_unique<net::IoRunner>(2)), blocking_(std::make_shared<net::BlockingWork>()) {
  client_ = net::HttpClient::create(io_->executor()).value();
}

void PanelFixture::freeze_clocks() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  apps_.set_store_now_ms(now);
  services_->clock = [now] { return now + 2; };
}

PanelFixture::~PanelFixture() {
  if (server_) server_->stop();
  if (services_ && services_->host) services_->host->shutdown();
  // Everything that holds a strand or a socket of the runner goes before the runner itself.
  server_.reset();
  services_.reset();
  qq_.reset();
  client_.reset();
  // Once the runner's threads are gone no coroutine starts store work any more; the work
  // already on the lanes then ends while the runner's strands still exist (a job that ends
  // by resuming a coroutine on a freed strand was seen under ASan).
  io_->stop();
  blocking_->join();
  io_.reset();
}

void PanelFixture::start() {
  auto& host = apps_.host([&](host::AppHost::Options& o) { o.dev_mode = config_.dev_mode; });
  host.load_all();
  if (!config_.dev_mode) {
    // Outside developer mode the host loads packages only; the test apps stand for installed
    // packages, so they are loaded the way an installed package is.
    for (const auto& e : std::filesystem::directory_iterator(apps_.apps_dir())) {
      std::string name = e.path().filename().string();
      if (!e.is_directory() || name == "dev" || name.starts_with('.')) continue;
      if (std::filesystem::exists(e.path() / "manifest.json")) (void)host.load_app(e.path());
    }
  }

  services_ = std::make_shared<Services>();
  services_->blocking = blocking_;
  services_->store = apps_.store_ptr();
  services_->host = apps_.host_ptr();
  services_->log_hub = std::make_shared<log::LogHub>();
  services_->event_hub = std::make_shared<host::EventHub>();
  services_->http = client_;
  services_->bots = std::make_shared<BotList>(config_.bots);
  services_->dev_mode = config_.dev_mode;
  services_->apps_dir = apps_.apps_dir();
  services_->data_dir = apps_.data_dir();
  services_->web_token->set(config_.web_token);
  services_->sysinfo = config_.sysinfo ? config_.sysinfo : std::make_shared<SystemInfo>();
  if (config_.with_qq) {
    qq_ = std::make_unique<Qq>(io_->executor());
    services_->qq = qq_->api;
    services_->manager = qq_->manager;
    // As the program's start-up does for the bots it lists.
    for (const auto& b : config_.bots) qq_->api->register_bot(b.id, b.secret, b.sandbox);
  }
  restart();
}

void PanelFixture::restart() {
  if (server_) server_->stop();
  auto server =
      net::HttpServer::create(io_->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0},
                              net::ServerOptions{.body_limit = config_.panel.body_limit},
                              make_panel_handler(services_, config_.panel));
  if (!server) throw std::runtime_error(server.error().message());
  server_ = *server;
  server_->start();
}

std::string PanelFixture::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

net::Response PanelFixture::request(std::string method, std::string target, std::string body,
                                    net::Headers headers) {
  net::Request req;
  req.method = std::move(method);
  req.url = base_url() + target;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(30);
  auto r = io_->run(client_->send(std::move(req)));
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

net::Response PanelFixture::get(std::string target, net::Headers headers) {
  return request("GET", std::move(target), {}, std::move(headers));
}

net::Response PanelFixture::post(std::string target, std::string body, net::Headers headers) {
  if (!headers.contains("content-type")) headers.set("Content-Type", "application/json");
  return request("POST", std::move(target), std::move(body), std::move(headers));
}

boost::json::value PanelFixture::json_of(const net::Response& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec) throw std::runtime_error(fmt::format("not JSON ({}): {}", r.status, r.body));
  return v;
}

class LogCapture::Layer : public log::Layer {
 public:
  void on_record(const log::Record& record) override {
    std::lock_guard lock(mu);
    messages.emplace_back(record.message);
  }
  mutable std::mutex mu;
  std::vector<std::string> messages;
};

LogCapture::LogCapture() : layer_(std::make_shared<Layer>()) {
  // INFO records are what the panel and the control task log on start.
  log::install(log::Filter::parse("info"), {});
  log::add_layer(layer_);
}
LogCapture::~LogCapture() { log::remove_layer(layer_.get()); }

bool LogCapture::contains(std::string_view message) const {
  std::lock_guard lock(layer_->mu);
  for (const auto& m : layer_->messages) {
    if (m == message) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(layer_->mu);
  return layer_->messages;
}

}  // namespace talvik::admin::testing
