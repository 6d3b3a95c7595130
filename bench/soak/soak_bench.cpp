// The real `talvik` program under a long, mixed load, measured from outside: this process
// plays QQ (token endpoint, bot API, gateway) for many bots on loopback, polls the web panel
// as open panel tabs do, feeds a trickle of group messages, and meanwhile sends what a hostile
// client would — ids of megabytes through the debug injection, bodies and heads over the
// limits, idle and trickling sockets, a thousand connections from one address.
//
// It runs the program twice with the same load, once with the hostile input and once quiet
// (polling and messages only, for as long), and prints the child's peak resident memory, the
// panel's latency in each phase, what each kind of hostile input got back, and the verdict: the 60
// injections and the hostile soak must leave the program's resident memory within --slack-mib of
// what the quiet run shows (its own caches fill over the first minutes whatever comes in), and the
// panel must never fail a poll. Exit status 1 when a check fails.
//
// Phases of a run: start and wait until every bot has identified; a baseline of 10 s (polling
// and messages); 60 injections with 3 MB ids, resident memory before and after; the soak
// (everything at once, for --seconds); the hostile input stops, and after a settling moment the
// memory is read again.
//
// Usage: soak_bench [--seconds 60] [--bots 1000] [--pollers 8] [--rate 20]
//                   [--framework-cpus 12,13] [--binary path/to/talvik] [--slack-mib 6]
//                   [--output file prefix for what talvik wrote] [--no-quiet-run]
// Run it on other processors than the framework's: taskset -c 6-11 soak_bench --framework-cpus
// 12,13

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework_child.h"
#include "latency.h"
#include "net/http_client.h"
#include "platform/limits.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace talvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLongId = 3 * 1024 * 1024;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "soak_bench: {}\n", what);
  std::exit(1);
}

struct Args {
  int seconds = 60;
  int bots = 1000;
  int pollers = 8;
  double rate = 20;  // group messages per second over all bots
  std::string cpus;
  std::string binary = TALVIK_SOAK_FRAMEWORK;
  double slack_mib = 6;
  std::string output;     // where to copy what talvik wrote
  bool quiet_run = true;  // --no-quiet-run: the hostile run alone
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(fmt::format("{} needs a value", k));
      return argv[++i];
    };
    if (k == "--seconds")
      a.seconds = std::atoi(value().c_str());
    else if (k == "--bots")
      a.bots = std::atoi(value().c_str());
    else if (k == "--pollers")
      a.pollers = std::atoi(value().c_str());
    else if (k == "--rate")
      a.rate = std::atof(value().c_str());
    else if (k == "--framework-cpus")
      a.cpus = value();
    else if (k == "--binary")
      a.binary = value();
    else if (k == "--slack-mib")
      a.slack_mib = std::atof(value().c_str());
    else if (k == "--output")
      a.output = value();
    else if (k == "--no-quiet-run")
      a.quiet_run = false;
    else
      die(fmt::format("unknown argument {}", k));
  }
  return a;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

std::string bot_id(int i) { return fmt::format("1020{:06d}", i); }

json::object group_message(std::string id, std::string group, std::string member) {
  return json::object{{"id", std::move(id)},
                      {"group_openid", std::move(group)},
                      {"content", " 天气 深圳"},
                      {"timestamp", "2024-01-03T21:04:25+08:00"},
                      {"author", json::object{{"member_openid", std::move(member)}}}};
}

// What hostile inputs got back, by kind and outcome.
class Tally {
 public:
  void add(const std::string& kind, const std::string& outcome) {
    std::lock_guard lk(mu_);
    ++counts_[kind][outcome];
  }
  void print() const {
    std::lock_guard lk(mu_);
    for (const auto& [kind, outcomes] : counts_) {
      std::string line;
      for (const auto& [o, n] : outcomes) line += fmt::format("  {} x{}", o, n);
      fmt::print("  {:<34}{}\n", kind, line);
    }
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, int>> counts_;
};

// ---- raw sockets, for what a well-behaved client never sends

asio::awaitable<std::optional<tcp::socket>> open_from(std::string source, std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.bind({asio::ip::make_address(source), 0}, ec);
  if (ec) co_return std::nullopt;
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (cec) co_return std::nullopt;
  co_return std::move(s);
}

// Reads until the peer closes, the answer's head is complete (with `head_only`) or `limit`
// passes. The hostile runner has one thread, so the timer and the read never race.
asio::awaitable<std::string> read_answer(tcp::socket& s, std::chrono::milliseconds limit,
                                         bool head_only) {
  asio::steady_timer t(s.get_executor(), limit);
  t.async_wait([&s](boost::system::error_code ec) {
    if (!ec) s.close(ec);
  });
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    got.append(buf, n);
    if (head_only && got.find("\r\n\r\n") != std::string::npos) break;
  }
  t.cancel();
  co_return got;
}

std::string status_of(const std::string& answer) {
  if (answer.empty()) return "closed";
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return "garbled";
  return answer.substr(9, 3);
}

// One request over a fresh connection; the answer's status ("413"), or "closed".
asio::awaitable<std::string> raw_request(std::string source, std::uint16_t port, std::string bytes,
                                         bool want_body = false) {
  auto s = co_await open_from(source, port);
  if (!s) co_return "no connection";
  auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(bytes), kTuple);
  std::string got = co_await read_answer(*s, 15s, !want_body);
  if (want_body && got.find("\"ok\":false") != std::string::npos) co_return "refused (ok false)";
  if (want_body && got.find("\"ok\":true") != std::string::npos) co_return "accepted (ok true)";
  if (wec && got.empty()) co_return "write failed";
  co_return status_of(got);
}

std::string json_post(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, body.size(), body);
}

// The debug injection with one identifier of megabytes; `kind` picks which.
std::string long_id_injection(int kind, const std::string& bot) {
  const std::string big(kLongId, 'x');
  json::object data = group_message("m-ok", "G-ok", "U-ok");
  json::object body{{"bot_id", bot}, {"event_type", "GROUP_AT_MESSAGE_CREATE"}};
  switch (kind % 4) {
    case 0: body["id"] = big; break;
    case 1: data["id"] = big; break;
    case 2: data["group_openid"] = big; break;
    default: data["author"] = json::object{{"member_openid", big}}; break;
  }
  body["data"] = std::move(data);
  return json_post("/api/debug/inject", json::serialize(body));
}

const char* kLongIdKinds[] = {"inject: event id 3 MB", "inject: message id 3 MB",
                              "inject: group openid 3 MB", "inject: member openid 3 MB"};

// ---- the hostile input

struct Hostile {
  std::uint16_t port;
  std::string bot;
  Tally* tally;
  std::atomic<bool>* stop;
};

// Sockets that never say anything, from a few addresses under the per-address cap; each one
// is opened again as soon as the server drops it.
asio::awaitable<void> idle_socket(Hostile h, std::string source) {
  while (!h.stop->load()) {
    auto s = co_await open_from(source, h.port);
    if (!s) {
      h.tally->add("idle socket", "no connection");
      asio::steady_timer t(co_await asio::this_coro::executor, 1s);
      co_await t.async_wait(kTuple);
      continue;
    }
    const auto t0 = Clock::now();
    std::string got = co_await read_answer(*s, 20s, false);
    const auto held = Clock::now() - t0;
    if (h.stop->load()) break;
    h.tally->add("idle socket", held >= 8s  ? "dropped after the head limit"
                                : held < 1s ? "refused at once"
                                            : "dropped early");
  }
}

// A head trickled a byte at a time, never finished.
asio::awaitable<void> slow_head(Hostile h) {
  auto s = co_await open_from("127.0.0.9", h.port);
  if (!s) co_return h.tally->add("trickled head", "no connection");
  const auto t0 = Clock::now();
  std::string head = "GET /api/overview HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  auto [ec0, n0] = co_await asio::async_write(*s, asio::buffer(head), kTuple);
  asio::steady_timer t(co_await asio::this_coro::executor);
  bool closed = static_cast<bool>(ec0);
  while (!closed && Clock::now() - t0 < 30s) {
    t.expires_after(500ms);
    co_await t.async_wait(kTuple);
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer("a", 1), kTuple);
    closed = static_cast<bool>(ec);
    if (!closed) {
      // A closed connection shows as readable with nothing to read.
      char b;
      const ssize_t r = ::recv(s->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      closed = r == 0;
    }
  }
  const auto held = Clock::now() - t0;
  h.tally->add("trickled head", !closed      ? "still open after 30 s"
                                : held >= 8s ? "dropped after the head limit"
                                             : "dropped early");
}

// A thousand connections at once from one address, held until the round ends.
asio::awaitable<void> one_peer_flood(Hostile h, int count, std::chrono::milliseconds hold) {
  auto one = [h, hold]() -> asio::awaitable<void> {
    auto s = co_await open_from("127.0.0.2", h.port);
    if (!s) co_return h.tally->add("1000 sockets from one address", "no connection");
    const auto t0 = Clock::now();
    (void)co_await read_answer(*s, hold, false);
    const auto held = Clock::now() - t0;
    h.tally->add("1000 sockets from one address",
                 held < 1s ? "closed at once" : "held until the round ended or the head limit");
  };
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) asio::co_spawn(ex, one(), asio::detached);
  asio::steady_timer t(ex, hold + 1s);
  co_await t.async_wait(kTuple);
}

asio::awaitable<void> oversized(Hostile h, int round) {
  // A body over the panel's 4 MiB, announced by its length: refused from the head.
  std::string announced = fmt::format(
      "POST /api/bots/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      5 * 1024 * 1024);
  h.tally->add("body 5 MiB by length", co_await raw_request("127.0.0.5", h.port, announced));
  // A QQ callback over its own 1 MiB.
  std::string hook =
      fmt::format("POST /webhook/qq HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                  2 * 1024 * 1024);
  h.tally->add("webhook body 2 MiB by length", co_await raw_request("127.0.0.5", h.port, hook));
  // A head over 64 KiB.
  std::string fat =
      fmt::format("GET /api/overview HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fat: {}\r\n\r\n",
                  std::string(100 * 1024, 'f'));
  h.tally->add("head 100 KiB", co_await raw_request("127.0.0.5", h.port, fat));
  // A chunked body that passes 4 MiB, once every other round (it is 4 MiB of traffic).
  if (round % 2 == 0) {
    std::string chunked =
        "POST /api/bots/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const std::string piece = fmt::format("10000\r\n{}\r\n", std::string(0x10000, ' '));
    for (int i = 0; i < 80; ++i) chunked += piece;
    h.tally->add("chunked body past 4 MiB", co_await raw_request("127.0.0.5", h.port, chunked));
  }
}

asio::awaitable<void> long_ids(Hostile h, int count, int first_kind) {
  for (int i = 0; i < count; ++i) {
    const int kind = (first_kind + i) % 4;
    h.tally->add(kLongIdKinds[kind],
                 co_await raw_request("127.0.0.1", h.port, long_id_injection(kind, h.bot), true));
  }
}

// ---- the panel, polled

struct Poller {
  std::vector<std::vector<std::int64_t>> us;  // by phase
  std::vector<std::int64_t> errors;
  std::vector<std::string> first_error;
};

enum Phase { kBaseline, kInjection, kSoak, kAfter, kPhases };
const char* kPhaseNames[] = {"baseline", "60 long-id injections", "soak", "after"};

asio::awaitable<void> poll_loop(std::shared_ptr<net::HttpClient> http, std::string base,
                                std::vector<std::string> paths, std::atomic<int>* phase,
                                std::atomic<bool>* stop, Poller* out, std::size_t offset) {
  asio::steady_timer gap(co_await asio::this_coro::executor);
  for (std::size_t k = offset; !stop->load(); ++k) {
    const int ph = phase->load();
    net::Request req;
    req.url = base + paths[k % paths.size()];
    req.timeout = 30s;
    const auto t0 = Clock::now();
    auto r = co_await http->send(std::move(req));
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    if (!r || (r->status != 200 && r->status != 404)) {
      ++out->errors[ph];
      if (out->first_error[ph].empty()) {
        out->first_error[ph] = fmt::format("{}: {}", paths[k % paths.size()],
                                           r ? std::to_string(r->status) : r.error().message());
      }
    } else {
      out->us[ph].push_back(us);
    }
    gap.expires_after(100ms);
    co_await gap.async_wait(kTuple);
  }
}

// An open panel tab's live views: the log and event streams, read and dropped.
asio::awaitable<void> stream_reader(std::uint16_t port, std::string path, std::atomic<bool>* stop,
                                    std::atomic<std::int64_t>* bytes) {
  while (!stop->load()) {
    auto s = co_await open_from("127.0.0.1", port);
    if (!s) co_return;
    std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
    co_await asio::async_write(*s, asio::buffer(head), kTuple);
    char buf[8192];
    while (!stop->load()) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      *bytes += static_cast<std::int64_t>(n);
    }
  }
}

// What one run of the program leaves for the verdict.
struct RunFigures {
  long idle_kib = 0, injected_kib = 0, after_kib = 0, peak_kib = 0;
  std::int64_t poll_errors = 0;
  int exit_status = 0;
  double soak_s = 0;
};

// `quiet_s`: the length of a quiet soak (that of the hostile one, whose rounds overrun
// --seconds a little).
RunFigures run(const Args& args, bool hostile, double quiet_s = 0) {
  bench::ScratchDir dir("soak");
  fakes::FakeGateway::Options gw;
  gw.replay = true;  // messages go to the bot they are meant for
  bench::QqFakes fakes(2, gw);
  std::vector<std::string> bots;
  for (int i = 0; i < args.bots; ++i) {
    bots.push_back(bot_id(i));
    fakes.qq().set_secret(bots.back(), "secret-" + bots.back());
  }
  const std::uint16_t port = bench::free_loopback_port();
  bench::FrameworkChild fw(args.binary, dir.path(),
                           {.bots = bots, .web_port = port, .log_level = "info", .cpus = args.cpus},
                           fakes.env());
  fmt::print("\n{} run: {}, {} bots, {} pollers every 100 ms, {} messages/s, soak {} s{}\n",
             hostile ? "hostile" : "quiet", args.binary, args.bots, args.pollers, args.rate,
             args.seconds,
             args.cpus.empty() ? "" : fmt::format(", talvik on processors {}", args.cpus));
  const auto started = Clock::now();
  fw.start();
  const pid_t pid = fw.pid();
  while (fakes.gateway().identified() < args.bots) {
    if (Clock::now() - started > 300s) {
      fw.stop();
      die(fmt::format("only {} of {} bots identified in 300 s; talvik said:\n{}",
                      fakes.gateway().identified(), args.bots, fw.output().substr(0, 4000)));
    }
    std::this_thread::sleep_for(100ms);
  }
  fmt::print("all {} bots identified after {:.1f} s; resident {:.1f} MiB\n", args.bots,
             std::chrono::duration<double>(Clock::now() - started).count(),
             mib(bench::read_figures(pid).rss_kib));

  // Clients and messages run from here to the end.
  std::atomic<int> phase{kBaseline};
  std::atomic<bool> stop_clients{false};
  net::IoRunner client_io(2, "soak-panel");
  net::ClientOptions copts;
  copts.max_idle_per_host = static_cast<std::size_t>(args.pollers);
  auto http = net::HttpClient::create(client_io.executor(), copts).value();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::vector<std::string> paths = {
      "/api/overview",
      "/api/stats",
      fmt::format("/api/stats/series?bucket_ms=3600000&from_ms={}", now_ms - 86400000),
      "/api/events/recent",
      "/api/events/recent?limit=200",
      "/healthz",
      "/metrics",
      "/",
  };
  std::vector<Poller> pollers(static_cast<std::size_t>(args.pollers));
  std::vector<std::future<void>> polling;
  for (std::size_t i = 0; i < pollers.size(); ++i) {
    pollers[i].us.resize(kPhases);
    pollers[i].errors.resize(kPhases);
    pollers[i].first_error.resize(kPhases);
    polling.push_back(asio::co_spawn(
        client_io.executor(), poll_loop(http, base, paths, &phase, &stop_clients, &pollers[i], i),
        asio::use_future));
  }
  std::atomic<std::int64_t> streamed{0};
  for (const char* p : {"/api/logs/stream", "/api/events/stream"}) {
    asio::co_spawn(client_io.executor(), stream_reader(port, p, &stop_clients, &streamed),
                   asio::detached);
  }
  std::atomic<std::uint64_t> messages{0};
  std::thread traffic([&] {
    std::mt19937 rng(7);
    const auto step = std::chrono::duration<double>(1.0 / std::max(args.rate, 0.001));
    const auto t0 = Clock::now();
    for (std::uint64_t k = 0; !stop_clients.load(); ++k) {
      std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(step * k));
      const std::string& bot = bots[rng() % bots.size()];
      fakes.gateway().emit(bot, "GROUP_AT_MESSAGE_CREATE",
                           group_message(fmt::format("ROBOT1.0_soak{:012d}", k),
                                         fmt::format("G{:08d}", rng() % 5000),
                                         fmt::format("U{:08d}", rng() % 50000)),
                           fmt::format("GROUP_AT_MESSAGE_CREATE:soak{:012d}", k));
      ++messages;
    }
  });

  auto sleep_s = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  sleep_s(10);
  const bench::ProcessFigures idle = bench::read_figures(pid);
  fmt::print("baseline: resident {:.1f} MiB after 10 s of polling and messages\n",
             mib(idle.rss_kib));

  // 60 injections with 3 MB ids, one after another (each is refused or dropped).
  Tally tally;
  std::atomic<bool> stop_hostile{false};
  net::IoRunner hostile_io(1, "soak-hostile");
  const Hostile h{port, bots[0], &tally, &stop_hostile};
  phase = kInjection;
  const auto inj0 = Clock::now();
  if (hostile) hostile_io.run(long_ids(h, 60, 0));
  const double inj_s = std::chrono::duration<double>(Clock::now() - inj0).count();
  sleep_s(3);
  const bench::ProcessFigures injected = bench::read_figures(pid);
  fmt::print(
      "60 injections of 3 MB ids in {:.1f} s: resident {:.1f} MiB before, {:.1f} MiB after "
      "({:+.1f} MiB), peak {:.1f} MiB\n",
      inj_s, mib(idle.rss_kib), mib(injected.rss_kib), mib(injected.rss_kib - idle.rss_kib),
      mib(injected.peak_rss_kib));

  // The soak: everything at once.
  phase = kSoak;
  const auto soak0 = Clock::now();
  const double soak_cpu0 = bench::read_figures(pid).cpu_s;
  std::vector<std::future<void>> idle_done;
  for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.6", "127.0.0.7"}) {
    for (int i = 0; hostile && i < 50; ++i) {
      idle_done.push_back(
          asio::co_spawn(hostile_io.executor(), idle_socket(h, source), asio::use_future));
    }
  }
  int round = 0;
  if (!hostile) sleep_s(quiet_s);
  while (hostile && Clock::now() - soak0 < std::chrono::seconds(args.seconds)) {
    const auto left = std::chrono::seconds(args.seconds) - (Clock::now() - soak0);
    const auto hold = std::min<std::chrono::milliseconds>(
        12s, std::max<std::chrono::milliseconds>(
                 1s, std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    std::vector<std::future<void>> done;
    auto spawn = [&](asio::awaitable<void> task) {
      done.push_back(asio::co_spawn(hostile_io.executor(), std::move(task), asio::use_future));
    };
    spawn(one_peer_flood(h, 1000, hold));
    for (int i = 0; i < 10; ++i) spawn(slow_head(h));
    spawn(oversized(h, round));
    spawn(long_ids(h, 4, round));
    for (auto& d : done) d.get();
    ++round;
  }
  stop_hostile = true;
  // The idle sockets end with their next drop (their read is bounded).
  for (auto& d : idle_done) d.get();
  const double soak_s = std::chrono::duration<double>(Clock::now() - soak0).count();
  const double soak_cpu = bench::read_figures(pid).cpu_s - soak_cpu0;

  phase = kAfter;
  sleep_s(5);
  const bench::ProcessFigures after = bench::read_figures(pid);
  stop_clients = true;
  traffic.join();
  for (auto& p : polling) p.get();

  fmt::print(
      "soak: {:.0f} s, {} rounds of hostile input; talvik CPU {:.0f}% of one core; {} "
      "messages sent, {} KiB streamed to the panel's live views\n",
      soak_s, round, 100.0 * soak_cpu / soak_s, messages.load(), streamed.load() / 1024);
  fmt::print("hostile input and what it got:\n");
  tally.print();
  fmt::print("panel polls ({} routes in turn):\n", paths.size());
  std::int64_t errors = 0;
  for (int ph = 0; ph < kPhases; ++ph) {
    std::vector<std::int64_t> all;
    std::int64_t e = 0;
    std::string first;
    for (auto& p : pollers) {
      all.insert(all.end(), p.us[ph].begin(), p.us[ph].end());
      e += p.errors[ph];
      if (first.empty()) first = p.first_error[ph];
    }
    errors += e;
    const auto l = bench::summarize_us(all);
    fmt::print("  {:<24} {:>6} polls   p50 {:>7.2f} ms   p99 {:>7.2f} ms   max {:>8.2f} ms{}\n",
               kPhaseNames[ph], l.count, l.p50_ms, l.p99_ms, l.max_ms,
               e ? fmt::format("   ({} errors, first: {})", e, first) : std::string());
  }
  fmt::print(
      "talvik resident: idle {:.1f} MiB, after the soak {:.1f} MiB ({:+.1f} MiB), peak "
      "{:.1f} MiB\n",
      mib(idle.rss_kib), mib(after.rss_kib), mib(after.rss_kib - idle.rss_kib),
      mib(after.peak_rss_kib));
  RunFigures out;
  out.idle_kib = idle.rss_kib;
  out.injected_kib = injected.rss_kib;
  out.after_kib = after.rss_kib;
  out.peak_kib = after.peak_rss_kib;
  out.poll_errors = errors;
  out.soak_s = soak_s;
  out.exit_status = fw.stop();
  if (!args.output.empty()) {
    std::ofstream(args.output + (hostile ? ".hostile" : ".quiet"), std::ios::binary) << fw.output();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  platform::raise_open_file_limit();
  // The program's own caches (log and event rings, the message log's pages, the duplicate
  // window) fill over the first minutes whatever comes in; a quiet run of the same length
  // shows how much, so that what the hostile input leaves behind can be told apart.
  const RunFigures h = run(args, true);
  std::optional<RunFigures> quiet;
  if (args.quiet_run) quiet = run(args, false, h.soak_s);

  const double injected = mib(h.injected_kib - h.idle_kib);
  const double grew = mib(h.after_kib - h.idle_kib);
  const double quiet_grew = quiet ? mib(quiet->after_kib - quiet->idle_kib) : 0.0;
  fmt::print(
      "\nverdict: peak resident {:.1f} MiB; 60 injections of 3 MB ids {:+.1f} MiB; after the "
      "soak {:+.1f} MiB with hostile input{}\n",
      mib(h.peak_kib), injected, grew,
      quiet ? fmt::format(", {:+.1f} MiB without (so {:+.1f} MiB left by the hostile input)",
                          quiet_grew, grew - quiet_grew)
            : std::string());
  bool ok = true;
  if (injected > args.slack_mib) {
    fmt::print("FAIL: the injections left {:.1f} MiB, more than {:.1f} MiB\n", injected,
               args.slack_mib);
    ok = false;
  }
  if (grew - quiet_grew > args.slack_mib) {
    fmt::print("FAIL: the hostile input left {:.1f} MiB, more than {:.1f} MiB\n", grew - quiet_grew,
               args.slack_mib);
    ok = false;
  }
  const RunFigures* runs[] = {quiet ? &*quiet : nullptr, &h};
  for (const RunFigures* r : runs) {
    if (!r) continue;
    if (r->poll_errors > 0) {
      fmt::print("FAIL: {} panel polls failed\n", r->poll_errors);
      ok = false;
    }
    if (r->exit_status != 0) {
      fmt::print("FAIL: talvik exited with {}\n", r->exit_status);
      ok = false;
    }
  }
  fmt::print("{}\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
