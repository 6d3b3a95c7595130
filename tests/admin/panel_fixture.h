#pragma once
// The web panel on 127.0.0.1 as the program mounts it: the real handler on a real HTTP server,
// a real SQLite store and app host in a temporary folder, and an HTTP client to call it.
//
//   PanelFixture f;                          // configure through f.config() and f.apps()
//   f.apps().add_app("toolbox", "toolbox", manifest);
//   f.start();
//   auto r = f.get("/api/overview");
//
// The QQ side (API client and bot manager) is the real one against the fake QQ servers when
// `with_qq` is set.

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "admin/panel_server.h"
#include "admin/services.h"
#include "host/app_log.h"
#include "host/testing/host_fixture.h"
#include "net/blocking.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/io_runner.h"

namespace talvik::admin::testing {

class PanelFixture {
 public:
  struct Config {
    bool dev_mode = false;
    std::string web_token;
    PanelOptions panel;
    // A real QQ API client and bot manager against the fake QQ servers.
    bool with_qq = false;
    std::vector<core::BotConfig> bots;
    // The system-information reader; the machine's own when null.
    std::shared_ptr<SystemInfo> sysinfo;
  };

  PanelFixture();
  ~PanelFixture();
  PanelFixture(const PanelFixture&) = delete;
  PanelFixture& operator=(const PanelFixture&) = delete;

  Config& config() { return config_; }
  host::testing::HostFixture& apps() { return apps_; }
  // Stands the store's clock still at the present and the panel's 2 ms after it (after
  // `start`): rows written from then on are already in the panel's past, where its lists
  // show them, without waiting for the clock to move.
  void freeze_clocks();

  // Creates the host (loading the apps added so far), the services and the server.
  void start();
  // A second server over the same folder and store, as after a restart (the old one stops).
  void restart();

  net::Response get(std::string target, net::Headers headers = {});
  net::Response post(std::string target, std::string body, net::Headers headers = {});
  net::Response request(std::string method, std::string target, std::string body,
                        net::Headers headers = {});
  // The JSON body of an answer (throws when it is not JSON).
  static boost::json::value json_of(const net::Response& r);

  Services& services() { return *services_; }
  std::shared_ptr<Services> services_ptr() { return services_; }
  store::Store& store() { return apps_.store(); }
  host::AppHost& host() { return *services_->host; }
  log::LogHub& log_hub() { return *services_->log_hub; }
  host::EventHub& event_hub() { return *services_->event_hub; }
  net::IoRunner& io() { return *io_; }
  std::uint16_t port() const { return server_->local_endpoint().port(); }
  std::string base_url() const;

  // The QQ fakes (with_qq only).
  struct Qq;
  Qq& qq() { return *qq_; }

 private:
  Config config_;
  host::testing::HostFixture apps_;
  std::unique_ptr<net::IoRunner> io_;
  std::shared_ptr<net::BlockingWork> blocking_;
  std::shared_ptr<net::HttpClient> client_;
  std::shared_ptr<Services> services_;
  std::shared_ptr<net::HttpServer> server_;
  std::unique_ptr<Qq> qq_;
};

// Collects the framework's log records while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(std::string_view message) const;
  std::vector<std::string> messages() const;

 private:
  class Layer;
  std::shared_ptr<Layer> layer_;
};

}  // namespace talvik::admin::testing
