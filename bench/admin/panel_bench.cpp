// Requests per second and latency of the panel's polled routes, /api/overview,
// /api/events/recent and the statistics, over a message log of 1,000,000 rows, with concurrent
// keep-alive clients; and the latency of a static GET / while four clients loop on /api/stats
// (the statistics run on the store's pool, never on the threads that serve sockets).
//
// Usage: panel_bench [rows] [clients] [seconds per case]   (defaults 1000000 32 5)
//        panel_bench --serve [rows]   fills the log, serves the panel and prints its address, for
//                                     an outside load generator such as wrk
//
// The server runs on two threads (TALVIK_IO_THREADS sets another count, as it does for the
// talvik program's I/O pool) and the clients on two more; on a 2-core machine they share the
// processors, so the figures are a floor for the server alone.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin/panel_server.h"
#include "admin/services.h"
#include "admin/sysinfo.h"
#include "core/config.h"
#include "host/app_log.h"
#include "host/host.h"
#include "net/blocking.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "latency.h"
#include "message_log_fill.h"
#include "store/store.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace talvik;
using Clock = std::chrono::steady_clock;

namespace {

// Messages go to stderr, so the figures on stdout stay free of them. std::exit ends the process
// from here with status 1, and control does not come back to the caller.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "panel_bench: {}\n", what);
  std::exit(1);
}

// Wall-clock time, because the results go into from_ms and after_ms queries as Unix milliseconds.
// Durations in this bench are taken from the steady Clock instead, which a clock adjustment can't
// bend.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* kBots[] = {"102005001", "102005002", "102005003", "102005004"};

// One per client coroutine, which alone writes to it while the case runs. The totals are read only
// after that coroutine's future is done, so no lock is needed. A failed request adds to errors and
// leaves no latency.
struct Outcome {
  std::vector<std::int64_t> latencies_us;
  std::int64_t errors = 0;
};

// With `any_status`, every answer counts (a build without the front end answers GET / 404).
asio::awaitable<void> client_loop(std::shared_ptr<net::HttpClient> http, std::string url,
                                  Clock::time_point deadline, Outcome* out,
                                  bool any_status = false) {
  // The deadline is checked only before a send. A request in flight when it passes is still
  // awaited and counted, so a client can end late, by up to about the 30 s timeout.
  while (Clock::now() < deadline) {
    // Built afresh each turn, because the send below moves the request away.
    net::Request req;
    req.url = url;
    req.timeout = std::chrono::seconds(30);
    // The clock starts after the request is built and stops when the coroutine resumes, so a
    // latency also holds any wait for a free client thread.
    auto begun = Clock::now();
    auto r = co_await http->send(std::move(req));
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun).count();
    // The failure test comes first, since r has no status to read when the send itself failed. The
    // loop goes on after an error without a pause.
    if (!r || (r->status != 200 && !any_status)) {
      ++out->errors;
    } else {
      out->latencies_us.push_back(us);
    }
  }
}

// Pools the samples of every client before taking percentiles, so a slow client weighs in with its
// own requests and no per-client percentiles are averaged. Errors are left out of the rate: 50,000
// good answers over a wall time of 5 s print as 10000 req/s, however many failed.
void print_line(const std::string& name, std::vector<Outcome>& outcomes, double wall) {
  std::vector<std::int64_t> all;
  std::int64_t errors = 0;
  for (auto& o : outcomes) {
    all.insert(all.end(), o.latencies_us.begin(), o.latencies_us.end());
    errors += o.errors;
  }
  const bench::LatencySummary l = bench::summarize_us(all);
  fmt::print(
      "{:<44} {:>8.0f} req/s   p50 {:>7.2f} ms   p90 {:>7.2f} ms   p99 {:>7.2f} ms   max {:>8.2f} "
      "ms{}\n",
      name, static_cast<double>(l.count) / wall, l.p50_ms, l.p90_ms, l.p99_ms, l.max_ms,
      errors ? fmt::format("   ({} errors)", errors) : std::string());
}

// A closed loop: each client sends its next request only after the last answer, so at most
// `clients` requests are open at once and the rate follows from the latency. With 32 clients and a
// mean of 4 ms, that is about 8,000 req/s.
void run_case(const std::string& name, const std::string& url, int clients, int seconds) {
  net::IoRunner io(2, "bench-client");
  net::ClientOptions opts;
  // Room for one idle connection per client, so connections can be reused between requests and the
  // case doesn't measure reconnecting.
  opts.max_idle_per_host = static_cast<std::size_t>(clients);
  auto http = net::HttpClient::create(io.executor(), opts).value();
  // Warm the connections and the caches first.
  for (int i = 0; i < 10; ++i) (void)io.run(http->send(net::Request{.url = url}));

  // Sized before the first coroutine starts and not resized afterwards: each coroutine keeps a
  // pointer to its element, which a reallocation would leave dangling.
  std::vector<Outcome> outcomes(static_cast<std::size_t>(clients));
  std::vector<std::future<void>> done;
  auto begun = Clock::now();
  auto deadline = begun + std::chrono::seconds(seconds);
  for (auto& o : outcomes) {
    done.push_back(
        asio::co_spawn(io.executor(), client_loop(http, url, deadline, &o), asio::use_future));
  }
  // Waits for every client, and rethrows an exception that ended one. The outcomes may be read
  // only after this.
  for (auto& d : done) d.get();
  // Divides by the time really taken, not by `seconds`: if the last answer of a 5 s case comes 0.2
  // s late, the rate is taken over 5.2 s.
  print_line(name, outcomes, std::chrono::duration<double>(Clock::now() - begun).count());
}

// One client on `probe` while `loaders` clients loop on `load`, each on its own threads.
void run_under_load(const std::string& probe_name, const std::string& probe,
                    const std::string& load_name, const std::string& load, int loaders,
                    int seconds) {
  // Separate runners keep the probe's coroutine from queueing behind the loaders' on a client
  // thread, which would show up as server latency.
  net::IoRunner load_io(1, "bench-load");
  net::IoRunner probe_io(1, "bench-probe");
  net::ClientOptions opts;
  opts.max_idle_per_host = static_cast<std::size_t>(loaders);
  auto load_http = net::HttpClient::create(load_io.executor(), opts).value();
  auto probe_http = net::HttpClient::create(probe_io.executor()).value();
  (void)probe_io.run(probe_http->send(net::Request{.url = probe}));

  auto begun = Clock::now();
  auto deadline = begun + std::chrono::seconds(seconds);
  std::vector<Outcome> loads(static_cast<std::size_t>(loaders));
  std::vector<std::future<void>> done;
  for (auto& o : loads) {
    done.push_back(asio::co_spawn(load_io.executor(), client_loop(load_http, load, deadline, &o),
                                  asio::use_future));
  }
  // A vector of one, because print_line takes the outcomes of a group of clients.
  std::vector<Outcome> probes(1);
  done.push_back(asio::co_spawn(probe_io.executor(),
                                client_loop(probe_http, probe, deadline, &probes[0], true),
                                asio::use_future));
  for (auto& d : done) d.get();
  // One wall time serves both groups. If a slow load request ends 1 s after a 5 s deadline, the
  // probe's rate is also divided by 6 s; its latencies are unaffected.
  const double wall = std::chrono::duration<double>(Clock::now() - begun).count();
  print_line(probe_name, probes, wall);
  print_line(load_name, loads, wall);
}

}  // namespace

int main(int argc, char** argv) {
  bool serve = argc > 1 && std::string_view(argv[1]) == "--serve";
  // Index of the rows argument: "panel_bench 50000 8 3" has it at 1, "panel_bench --serve 50000"
  // at 2. Serving ignores the client count and the duration.
  int a = serve ? 2 : 1;
  std::int64_t rows = argc > a ? std::atoll(argv[a]) : 1000000;
  int clients = !serve && argc > 2 ? std::atoi(argv[2]) : 32;
  int seconds = !serve && argc > 3 ? std::atoi(argv[3]) : 5;

  // The process id keeps runs at the same time apart; the removal below clears what an earlier
  // process with the same id may have left.
  fs::path root = fs::temp_directory_path() / fmt::format("talvik-panel-bench-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "apps");
  fs::create_directories(root / "data");
  fs::path db = core::db_path(root / "data");
  {
    // Creates the schema.
    auto st = store::Store::open(db);
    if (!st) die(st.error().message());
  }
  auto fill_begun = Clock::now();
  // An empty string means the fill succeeded; otherwise it holds the error text.
  if (auto failed = bench::fill_message_log(db, rows, now_ms() - 1000); !failed.empty())
    die(failed);
  fmt::print("message log: {} rows ({:.1f} s to fill)\n", rows,
             std::chrono::duration<double>(Clock::now() - fill_begun).count());

  const char* io_env = std::getenv("TALVIK_IO_THREADS");
  // Unset gives 2 threads. Text that isn't a number reads as 0 and is raised to 1, as are 0 and
  // negative values.
  int io_threads = io_env != nullptr ? std::max(1, std::atoi(io_env)) : 2;
  fmt::print("server: {} I/O threads\n", io_threads);
  // Declared before the services and the server, so it is destroyed after them and its executor
  // outlives the server that uses it.
  net::IoRunner server_io(io_threads, "bench-server");
  auto services = std::make_shared<admin::Services>();
  services->blocking = std::make_shared<net::BlockingWork>();
  services->store = store::Store::open(db).value();
  host::AppHost::Options ho;
  ho.apps_dir = root / "apps";
  ho.data_dir = root / "data";
  ho.links.store = services->store;
  services->host = host::AppHost::create(ho);
  // The apps directory was created empty above, so the figures include no app's work.
  services->host->load_all();
  services->log_hub = std::make_shared<log::LogHub>();
  services->apps_dir = root / "apps";
  services->data_dir = root / "data";
  services->sysinfo = std::make_shared<admin::SystemInfo>();
  std::vector<core::BotConfig> bots;
  for (const char* id : kBots) {
    bots.push_back({id, "secret", false, {"group_and_c2c"}});
    (void)services->store->config_set(fmt::format("bot.profile.{}", id),
                                      R"({"username":"Bench Bot","avatar":"https://a/b.png"})");
  }
  services->bots = std::make_shared<admin::BotList>(bots);

  auto server =
      net::HttpServer::create(server_io.executor(), {asio::ip::make_address("127.0.0.1"), 0}, {},
                              admin::make_panel_handler(services))
          .value();
  server->start();
  // The server was bound to port 0, which lets the system pick a free port, so the real one has to
  // be read back from it.
  std::string base = fmt::format("http://127.0.0.1:{}", server->local_endpoint().port());

  if (serve) {
    fmt::print("serving {} (Ctrl+C ends)\n  wrk -t2 -c32 -d10s {}/api/overview\n", base, base);
    // Stdout is fully buffered when it is a pipe or a file; without the flush, a script waiting
    // for the address would not see it while sigwait blocks.
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
  } else {
    fmt::print("{} clients, {} s per case\n", clients, seconds);
    // Taken once, so every request of the case that uses it asks with the same URL.
    std::int64_t minute_ago = now_ms() - 60000;
    run_case("GET /api/overview", base + "/api/overview", clients, seconds);
    run_case("GET /api/events/recent (30 newest)", base + "/api/events/recent", clients, seconds);
    run_case("GET /api/events/recent?limit=200", base + "/api/events/recent?limit=200", clients,
             seconds);
    run_case("GET /api/events/recent?after_ms=<1 min ago>",
             fmt::format("{}/api/events/recent?after_ms={}", base, minute_ago), clients, seconds);
    run_case("GET /api/events/recent?bot_id=…&limit=30",
             fmt::format("{}/api/events/recent?bot_id={}", base, kBots[2]), clients, seconds);
    // What the statistics page asks: today's counters, the last 24 hours by hour, and the
    // whole month of the log.
    const std::int64_t day_ago = now_ms() - 86400000;
    run_case("GET /api/stats?from_ms=<24 h ago>",
             fmt::format("{}/api/stats?from_ms={}", base, day_ago), clients, seconds);
    run_case("GET /api/stats (whole log)", base + "/api/stats", clients, seconds);
    // 3,600,000 ms is one hour, so the 24 hours span about 24 buckets. The next case uses
    // 21,600,000 ms, six hours, for about 28 buckets over seven days.
    run_case("GET /api/stats/series (24 h by hour)",
             fmt::format("{}/api/stats/series?bucket_ms=3600000&from_ms={}", base, day_ago),
             clients, seconds);
    run_case("GET /api/stats/series (7 d by 6 h)",
             fmt::format("{}/api/stats/series?bucket_ms=21600000&from_ms={}", base,
                         now_ms() - 7 * 86400000LL),
             clients, seconds);
    fmt::print("static page while 4 clients loop on /api/stats over the whole log:\n");
    run_under_load("  GET / (1 client)", base + "/", "  GET /api/stats (4 clients, meanwhile)",
                   base + "/api/stats", 4, seconds);
  }
  // The server stops before the host shuts down, so that requests don't reach a host that is going
  // away. The files go last.
  server->stop();
  services->host->shutdown();
  fs::remove_all(root);
  return 0;
}
