/*
 * Builds one web panel in this process on first use and runs requests made from fuzz input through
 * its handler. panel_request turns raw text into a request and needs no panel; panel_call hands it
 * to the handler on the runner's threads and blocks until the answer is collected. The panel lives
 * as long as the process, so what one input leaves in the store, host or log hub is there for the
 * next. Only missing developer app manifests are put back before a call, and the event channel is
 * emptied after it.
 */
#include "panel_env.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "admin/panel_server.h"
#include "admin/services.h"
#include "admin/sysinfo.h"
#include "core/log.h"
#include "gateway/manager.h"
#include "host/app_log.h"
#include "host/host.h"
#include "net/blocking.h"
#include "net/encoding.h"
#include "net/http_client.h"
#include "net/io_runner.h"
#include "qqapi/qq_api_client.h"
#include "store/store.h"
#include "targets.h"

namespace talvik::fuzz {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Nothing listens on the discard port of loopback: every outbound call fails at once, and
// nothing a fuzz input names can send traffic anywhere else.
constexpr std::string_view kDeadEnd = "http://127.0.0.1:9";

// Holds a reference to the caller's vector, which must therefore outlive the writer and stay where
// it is.
class HangUpWriter final : public net::StreamWriter {
 public:
  explicit HangUpWriter(std::vector<std::string>& chunks) : chunks_(chunks) {}
  asio::awaitable<bool> write(std::string_view data) override {
    if (!open_) co_return false;
    chunks_.emplace_back(data);
    // The fourth chunk is still stored, but its write already returns false; later writes store
    // nothing. Without this limit a stream with no end of its own would keep panel_call waiting
    // forever.
    if (chunks_.size() >= 4) open_ = false;
    co_return open_;
  }
  bool is_open() const noexcept override { return open_; }

 private:
  std::vector<std::string>& chunks_;
  bool open_ = true;
};

struct Panel {
  // The environment is set before any component exists, so whatever reads it while being built
  // sees the dead end.
  Panel() {
    ::setenv("TALVIK_PLATFORM_ENDPOINT", std::string(kDeadEnd).c_str(), 1);
    ::unsetenv("TALVIK_CLOUD_HOST");
    const fs::path root = scratch() / "panel";
    fs::create_directories(root / "apps");
    fs::create_directories(root / "data");
    auto store = store::Store::open(root / "data" / "talvik.db").value();

    io = std::make_unique<net::IoRunner>(2, "fuzz-io");
    auto http = net::HttpClient::create(io->executor()).value();
    auto qq = qqapi::QqApiClient::create(
        http, {std::string(kDeadEnd), std::string(kDeadEnd), std::string(kDeadEnd) + "/token"});
    gateway::BotManager::Options mopts;
    // An hour between attempts keeps bots that cannot connect from retrying in the background
    // while inputs run.
    mopts.backoff = {std::chrono::hours(1)};
    mopts.stop_timeout = std::chrono::milliseconds(200);
    auto [manager, channel] = gateway::BotManager::create(io->executor(), qq, mopts);
    // Kept so that panel_call can drain it; the manager itself is held through the services.
    events = channel;

    host::AppHost::Options hopts;
    hopts.apps_dir = root / "apps";
    hopts.data_dir = root / "data";
    hopts.links.store = store;
    hopts.dev_mode = true;
    dev_apps = root / "apps" / "dev";
    // Has to come after dev_apps is set and before load_all, which would otherwise find no
    // manifests here.
    restore_dev_apps();
    host = host::AppHost::create(std::move(hopts));
    host->load_all();

    services = std::make_shared<admin::Services>();
    services->blocking = std::make_shared<net::BlockingWork>();
    services->store = store;
    services->host = host;
    services->manager = manager;
    services->qq = qq;
    services->http = http;
    services->log_hub = std::make_shared<log::LogHub>();
    services->bots = std::make_shared<admin::BotList>(
        std::vector<core::BotConfig>{{.id = "1001", .secret = "s1", .intents = {"group_and_c2c"}},
                                     {.id = "1002", .secret = "", .sandbox = true}});
    services->dev_mode = true;
    services->apps_dir = root / "apps";
    services->data_dir = root / "data";
    services->web_token->set(std::string(kPanelToken));
    services->sysinfo = std::make_shared<admin::SystemInfo>();
    // A fixed time keeps answers that depend on this clock the same from run to run. The log
    // records below start at the same millisecond and end 39 ms later.
    services->clock = [] { return std::int64_t{1'700'000'000'000}; };

    // Something for the log stream to replay from any Last-Event-ID.
    for (int i = 0; i < 40; ++i) {
      std::array<log::Field, 1> fields{{{"n", i}}};
      services->log_hub->on_record(log::Record{log::Level::kInfo, 1'700'000'000'000 + i,
                                               "talvik_fuzz", "记录 \"quoted\" \\ line", fields});
    }
    admin::PanelOptions popts;
    // An idle stream soon has something to write, so HangUpWriter reaches its fourth chunk
    // quickly.
    popts.stream_ping = std::chrono::milliseconds(1);
    // No file is ever found, so results do not depend on whether the front end was built in.
    popts.find_file = [](std::string_view) -> const frontend::EmbeddedFile* { return nullptr; };
    handler = admin::make_panel_handler(services, popts);
  }

  // Developer apps whose libraries were never built: listed (failed), so that the app routes
  // get past the name check, their folders open to the developer routes. An input may remove
  // one; it is back for the next.
  void restore_dev_apps() const {
    for (const char* name : {"dev1", "dev2"}) {
      const fs::path dir = dev_apps / name;
      // Only a missing manifest triggers a rewrite; a folder that still has one keeps whatever
      // earlier inputs left in it. For dev1 the entry written is "app.dev1.talvik.so".
      if (fs::exists(dir / "manifest.json")) continue;
      fs::create_directories(dir);
      std::ofstream(dir / "manifest.json")
          << R"({"name":")" << name << R"(","version":"0.1.0","entry":"app.)" << name
          << R"(.talvik.so","subscribe":["GROUP_AT_MESSAGE_CREATE"],"capabilities":["send","kv"]})";
    }
  }

  fs::path dev_apps;
  std::unique_ptr<net::IoRunner> io;
  std::shared_ptr<gateway::EventChannel> events;
  std::shared_ptr<host::AppHost> host;
  std::shared_ptr<admin::Services> services;
  net::Handler handler;
};

Panel& panel() {
  // Never destroyed: the runner's threads may still hold the services at exit.
  static Panel* p = new Panel();
  return *p;
}

// Looks only for presence, not for the right value: a request with a wrong token or any cookie at
// all goes out as the input wrote it.
bool has_token(const net::ServerRequest& r) {
  for (const auto& h : r.headers) {
    if (net::iequals(h.name, "authorization") || net::iequals(h.name, "x-panel-token") ||
        net::iequals(h.name, "cookie")) {
      return true;
    }
  }
  return r.query.find("token=") != std::string::npos;
}

}  // namespace

net::ServerRequest panel_request(std::string_view input) {
  net::ServerRequest r;
  r.method = "GET";
  std::string_view target = "/";
  auto line_end = input.find('\n');
  std::string_view first = input.substr(0, line_end);
  input = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  // Splits at the first space only, so "POST /a b" gives method "POST" and target "/a b". A line
  // without a space is all target, and the method stays GET.
  if (auto sp = first.find(' '); sp != std::string_view::npos) {
    r.method = std::string(first.substr(0, sp));
    target = first.substr(sp + 1);
  } else if (!first.empty()) {
    target = first;
  }
  while (!input.empty()) {
    line_end = input.find('\n');
    std::string_view line = input.substr(0, line_end);
    input = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    // A blank line ends the headers and leaves the rest as the body. A carriage return is not
    // stripped, so a line holding just that does not count as blank.
    if (line.empty()) break;
    auto colon = line.find(':');
    // Without a colon the count is npos, so the whole line becomes the name and the value stays
    // empty.
    std::string_view name = line.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.add(std::string(name), std::string(value));
  }
  r.body = std::string(input);
  r.target = std::string(target);
  auto q = target.find('?');
  // The query is cut off before decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?c=1" gives path "/a?b" and query "c=1". The query is kept undecoded.
  r.path = net::percent_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  if (!has_token(r)) r.headers.add("Authorization", "Bearer " + std::string(kPanelToken));
  return r;
}

// The first call builds the panel, so the forty starting records are already in the hub.
std::uint64_t panel_log_newest() { return panel().services->log_hub->newest(); }

PanelAnswer panel_call(net::ServerRequest request) {
  Panel& p = panel();
  p.restore_dev_apps();
  // The coroutine reaches its captures through the lambda object, so `task` must stay alive until
  // the coroutine ends; the blocking get() below ensures that.
  auto task = [&p, req = std::move(request)]() mutable -> asio::awaitable<PanelAnswer> {
    net::ServerResponse resp = co_await p.handler(req);
    PanelAnswer a;
    a.status = resp.status;
    a.content_type = std::string(resp.headers.get("Content-Type"));
    if (resp.stream) {
      a.streamed = true;
      HangUpWriter w(a.chunks);
      // The writer fills a.chunks while this runs, so the body can be joined only afterwards.
      co_await resp.stream(w);
      for (const auto& c : a.chunks) a.body += c;
    } else {
      a.body = std::move(resp.body);
    }
    co_return a;
  };
  // An exception thrown in the handler or the stream is rethrown here, in the caller's thread, and
  // the draining below is then skipped.
  PanelAnswer a = asio::co_spawn(p.io->executor(), task(), asio::use_future).get();
  // Injected events would fill the pipeline's channel; nobody else reads it here.
  while (p.events->try_receive([](boost::system::error_code, gateway::GatewayEvent) {})) {
  }
  return a;
}

}  // namespace talvik::fuzz
