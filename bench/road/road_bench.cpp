// The whole road of a group message on this machine, every piece real but QQ:
//   fake QQ gateway --WebSocket--> bot session (BotManager) --> event pipeline (incoming log
//   row) --> app host --> echo.so --> passive reply through the QQ API client --HTTP--> fake QQ
//   (outgoing log row)
// Both log rows land in a real SQLite file. The figure is messages per second, wall clock,
// from the first dispatch until the last reply has reached the fake QQ and every log row of the
// run is in the database.
//
// The sender keeps at most `window` messages in flight (sent but not yet answered): an app's
// event queue is bounded, and a sender that outruns it measures dropped events, not the road.
// The fakes run in this process on a thread of their own, so they share the two cores with the
// framework: the figure is a floor. CPU time is given for all threads and for the framework's
// threads alone (everything but the fakes' thread and the sender).
//
// A second phase paces the sender at a fixed rate (default 1,000 messages/s for 5 s) and gives
// the latency from the frame leaving the fake gateway to the reply reaching the fake QQ.
//
// QQ across the internet answers a send in 100-700 ms: `--qq-latency-ms` holds every reply's
// answer that long (the request is timed when it arrives, so the latency figure is frame to
// request). `--bots` and `--groups` spread the messages over that many bots (each with its own
// gateway session) and groups; `--app echo_blocking --concurrency n` measures the blocking app
// instead of the non-blocking echo. `--isolation process` runs the app in its worker process
// (the framework's CPU figures then add the worker's, read from /proc).
//
// Usage: road_bench [messages] [window] [log filter] [nolog] [paced rate] [paced seconds]
//                   [--qq-latency-ms ms] [--bots n] [--groups n] [--app echo|echo_blocking]
//                   [--concurrency n] [--isolation inprocess|process]
//        (defaults 20000, 128, warn, log, 1000, 5, 0 ms, 1 bot, 1 group, echo, 1, inprocess).
//        "nolog" runs the same road without the message log, to show what the log rows cost; a
//        paced rate of 0 skips that phase.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <malloc.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/metrics_series.h"
#include "fake_gateway.h"
#include "gateway/manager.h"
#include "host/host.h"
#include "framework/qq_ops.h"
#include "proc_stat.h"
#include "host/testing/host_fixture.h"
#include "net/http_client.h"
#include "net/io_runner.h"
#include "pipeline/pipeline.h"
#include "framework/qq_calls.h"
#include "pin.h"
#include "flags.h"
#include "replies.h"
#include "qq/fake_qq.h"
#include "qqapi/qq_api_client.h"
#include "store/store.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace talvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFirstBot = 102000001;

std::string bot_id(std::uint64_t b) { return std::to_string(kFirstBot + b); }
// Group openids of QQ's length (32 hex digits).
using road::group_id;

// Bytes the allocator has handed out and not had back (all threads).
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Resident memory of this process, in KiB.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system time of another process (the app's worker), from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int k = 0; k < 11; ++k) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's threads, split into the framework's and the rest (the fakes'
// thread "fake-io" and the sending main thread), from /proc.
struct ThreadCpu {
  double framework = 0;
  double other = 0;
};

ThreadCpu thread_cpu() {
  namespace fs = std::filesystem;
  ThreadCpu out;
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    auto stat = bench::read_proc_stat(task.path() / "stat");
    if (!stat) continue;
    const std::string& name = stat->name;
    const double sec = stat->cpu_s;
    const bool main_thread = task.path().filename() == self;
    (name == "fake-io" || main_thread ? out.other : out.framework) += sec;
  }
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

// A group @-message shaped like QQ's, with ids of QQ's length.
json::value group_message(std::uint64_t i, std::uint64_t group) {
  return json::object{
      {"id", fmt::format("ROBOT1.0_kx8Pz4Qe3Gq1.Hb{:016x}{:08x}", i * 2654435761u, i)},
      {"group_id", "C9F778FE6ADF9D1D"},
      {"group_openid", group_id(group)},
      {"content", fmt::format(" 天气 深圳 {}", i)},
      {"timestamp", "2024-01-03T21:04:25+08:00"},
      {"author", json::object{{"id", "E4F4AEA33253A2797FB897C50B81D7ED"},
                              {"member_openid", "E4F4AEA33253A2797FB897C50B81D7ED"},
                              {"union_openid", "D3A0C1D2E5F6A7B8C9D0E1F2A3B4C5D6"}}}};
}

// Takes every record and drops it: what a log layer costs beyond formatting stays out.
class NullLayer final : public log::Layer {
 public:
  void on_record(const log::Record& r) override {
    bytes.fetch_add(r.message.size(), std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> bytes{0};
};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "road_bench: {}\n", what);
  std::exit(1);
}

struct Counts {
  std::int64_t in = 0;
  std::int64_t out = 0;
};

Counts log_rows(store::Store& store) {
  auto stats = store.log_stats(0, 0);
  if (!stats) die(stats.error().message());
  Counts c;
  for (const auto& b : stats->bots) {
    c.in += b.events_in;
    c.out += b.replies_out;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Flags (with a value each) apart, the arguments keep their places.
  std::string app = "echo";
  long concurrency = 1;
  const road::Flags flags =
      road::parse_flags("road_bench", argc, argv, [&](std::string_view arg, auto value) {
        if (arg == "--app") {
          app = value();
        } else if (arg == "--concurrency") {
          concurrency = std::strtol(value(), nullptr, 10);
        } else {
          return false;
        }
        return true;
      });
  const long latency_ms = flags.latency_ms;
  const std::uint64_t bots = flags.bots, groups = flags.groups;
  const auto parsed_isolation = host::parse_isolation(flags.isolation);
  if (!parsed_isolation) die(fmt::format("unknown isolation {}", flags.isolation));
  const host::Isolation isolation = *parsed_isolation;
  auto positional = [&](std::size_t i) { return flags.at(i); };
  const std::uint64_t n = positional(0) ? std::strtoull(positional(0), nullptr, 10) : 20000;
  const std::uint64_t window = positional(1) ? std::strtoull(positional(1), nullptr, 10) : 128;
  // "info" adds the pipeline's EVENT line and the app's log lines, as a default deployment
  // writes them (to a layer that drops them here).
  const std::string filter = positional(2) ? positional(2) : "warn";
  log::install(log::Filter::parse(filter), {std::make_shared<NullLayer>()});
  const bool message_log = !(positional(3) && std::string_view(positional(3)) == "nolog");

  // The runners go last: everything below holds sockets and timers on them.
  road::FakesRunner fakes_io;
  // The framework's pool as the talvik program sizes it: one core left to the app and the log.
  net::IoRunner io(road::io_threads(), "talvik-io");

  fakes::FakeGateway gateway(fakes_io.executor());
  if (bots > 1) {
    // Sessions per bot: each message goes to its own bot's session.
    fakes::FakeGateway::Options go;
    go.replay = true;
    gateway.set_options(go);
  }
  auto qq = fakes::FakeQq::start(fakes_io.executor()).value();
  qq->on("GET", "/gateway", fakes::Answer::from_json(200, json::object{{"url", gateway.url()}}));
  // Counted as they arrive: the fake's request record is for tests, and scanning it while it
  // grows would cost more than the road.
  auto answered_total = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Latency of the paced phase: when message i left the fake gateway and when its reply came.
  const double paced_rate = positional(4) ? std::strtod(positional(4), nullptr) : 1000.0;
  const double paced_seconds = positional(5) ? std::strtod(positional(5), nullptr) : 5.0;
  const auto paced_n = static_cast<std::uint64_t>(std::max(0.0, paced_rate * paced_seconds));
  auto timing = std::make_shared<road::Timing>(paced_n);
  auto paced_base = std::make_shared<std::atomic<std::uint64_t>>(UINT64_MAX);
  auto since_start = [start = Clock::now()] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  };
  const auto latency = std::chrono::milliseconds(latency_ms);
  road::answer_group_replies(*qq, groups, answered_total, timing, paced_base, since_start, latency);

  auto http = net::HttpClient::create(io.executor()).value();
  auto api = qqapi::QqApiClient::create(
      http, qqapi::Endpoints{qq->base_url(), qq->base_url(), qq->token_url()});
  auto [manager, channel] = gateway::BotManager::create(io.executor(), api);

  host::testing::HostFixture f;
  auto pipeline = pipeline::EventPipeline::create(
      io.executor(), message_log ? f.store_ptr() : nullptr, framework::make_qq_calls(api));
  auto stop_pipeline = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(io.executor(), pipeline->run(*channel),
                 asio::bind_cancellation_slot(stop_pipeline->slot(),
                                              [keep = stop_pipeline](std::exception_ptr) {}));

  auto& host = f.host([&](host::AppHost::Options& o) {
    o.links.qq = framework::make_qq_ops(api);
    o.isolation = isolation;
    o.worker_program = TALVIK_ROAD_WORKER;
    if (!message_log) o.links.store = nullptr;
    o.links.consume_reply = [pipeline](std::string_view bot, std::string_view id,
                                       std::int64_t now) {
      return pipeline->consume_reply(bot, id, now);
    };
  });
  json::object m = host::testing::manifest("echo", app + ".so");
  m["subscribe"] = json::array{"GROUP_AT_MESSAGE_CREATE", "C2C_MESSAGE_CREATE"};
  m["capabilities"] = json::array{"send"};
  if (concurrency > 1) m["concurrency"] = concurrency;
  f.add_app("echo", app, m);
  if (auto loaded = host.load_app(f.apps_dir() / "echo"); !loaded) {
    die(loaded.error().message());
  }
  host.load_all();
  pipeline->set_sink([&host](const proto::v2::Event& e) { host.dispatch(e); });

  for (std::uint64_t b = 0; b < bots; ++b) {
    if (auto st =
            manager->start_bot(core::BotConfig{bot_id(b), "secret", false, {"group_and_c2c"}});
        !st) {
      die(st.error().message());
    }
  }
  bool identified = false;
  if (bots == 1) {
    identified = gateway.wait_for_frame(
        [](const fakes::FakeGateway::Frame& fr) {
          return fr.text.find("\"op\":2") != std::string::npos;
        },
        10s);
  } else {
    for (auto until = Clock::now() + 120s; Clock::now() < until && !identified;) {
      identified = gateway.identified() >= static_cast<int>(bots);
      std::this_thread::sleep_for(10ms);
    }
  }
  if (!identified) die("the bot sessions never identified");
  // Message i comes from bot i mod bots, in group i mod groups.
  auto send_message = [&](std::uint64_t i) {
    const std::string id = fmt::format("GROUP_AT_MESSAGE_CREATE:{:016x}", i);
    if (bots == 1) {
      gateway.dispatch("GROUP_AT_MESSAGE_CREATE", group_message(i, i % groups), id);
    } else {
      gateway.emit(bot_id(i % bots), "GROUP_AT_MESSAGE_CREATE", group_message(i, i % groups), id);
    }
  };
  const metrics::AppSeries app_counts = metrics::app_series("echo");
  // The app's worker in process mode: its CPU counts with the framework's.
  pid_t worker_pid = -1;
  if (auto info = host.find_app("echo"); info && info->worker) worker_pid = info->worker->pid;
  auto worker_cpu = [worker_pid] { return worker_pid > 0 ? process_cpu_seconds(worker_pid) : 0.0; };

  // Every framework thread exists now; the sender joins the fakes on their core.
  road::pin_this_thread(road::fakes_cpu());
  std::uint64_t next_id = 0;
  long peak_rss = 0;
  std::size_t peak_heap = 0;
  auto next_sample = Clock::now();
  auto replies = [&] { return answered_total->load(std::memory_order_relaxed); };
  // Sends `count` messages keeping at most `window` unanswered; false when the replies stall.
  auto drive = [&](std::uint64_t count) {
    const std::uint64_t base = replies();
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    auto last_progress = Clock::now();
    while (answered < count) {
      // A window larger than the app's queue (256) is let out at most 2 messages a step (10,000
      // a second): thousands sent in one burst would overrun the queue before the app's thread
      // had looked at the first, which measures the burst, not the road.
      const std::uint64_t step_limit = window > 256 ? 2 : window;
      for (std::uint64_t burst = 0; burst < step_limit && sent < count && sent - answered < window;
           ++burst) {
        send_message(next_id++);
        ++sent;
      }
      std::this_thread::sleep_for(200us);
      if (Clock::now() >= next_sample) {
        peak_rss = std::max(peak_rss, rss_kib());
        peak_heap = std::max(peak_heap, heap_in_use());
        next_sample = Clock::now() + 10ms;
      }
      const std::uint64_t now_answered = replies() - base;
      if (now_answered != answered) {
        answered = now_answered;
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress > 20s) {
        return false;
      }
    }
    return true;
  };

  // Warm-up: the token, the keep-alive connection, the session's first frames, the profile
  // refresh after Ready (answered 404 here), SQLite's first pages.
  if (!drive(std::max<std::uint64_t>(500, bots))) {
    die(fmt::format("warm-up stalled: {} replies, {} events dropped", replies(),
                    app_counts.dropped.value()));
  }
  // The fake counts a reply before the app has logged it: wait until every warm-up row is in.
  auto settled_rows = [&](std::int64_t in_wanted, std::int64_t out_wanted) {
    Counts c;
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
      f.store().flush();
      c = log_rows(f.store());
      if (!message_log || (c.in >= in_wanted && c.out >= out_wanted)) break;
      std::this_thread::sleep_for(1ms);
    }
    return c;
  };
  const auto warm = static_cast<std::int64_t>(std::max<std::uint64_t>(500, bots));
  const Counts before = settled_rows(warm, warm);
  const double dropped_before = app_counts.dropped.value();
  const long rss_before = rss_kib();
  peak_rss = 0;
  peak_heap = 0;
  const std::size_t replies_before = replies();

  fmt::print(
      "road_bench: {} group @-messages, at most {} in flight, log filter {}{}; app {}{}{}; QQ "
      "answers after {} ms; {} bots, {} groups; fakes {}; load average {}\n",
      n, window, filter, message_log ? "" : ", no message log", app,
      isolation == host::Isolation::kProcess ? " in its worker process" : "",
      concurrency > 1 ? fmt::format(" (concurrency {})", concurrency) : std::string(), latency_ms,
      bots, groups,
      road::fakes_cpu() < 0 ? std::string("on the framework's cores")
                            : fmt::format("on core {}{}", road::fakes_cpu(),
                                          fakes_io.polling() ? ", polling" : ", sleeping"),
      load_average());
  const auto t0 = Clock::now();
  const double cpu0 = cpu_seconds();
  const double worker0 = worker_cpu();
  const ThreadCpu threads0 = thread_cpu();
  const bool finished = drive(n);
  const auto t_replied = Clock::now();
  const Counts after = settled_rows(before.in + static_cast<std::int64_t>(n),
                                    before.out + static_cast<std::int64_t>(n));
  const auto t_logged = Clock::now();
  const double worker_used = worker_cpu() - worker0;
  const double cpu = cpu_seconds() - cpu0 + worker_used;
  const ThreadCpu threads1 = thread_cpu();

  // Every send has had its answer (QQ holds each for the latency) and the road is idle again:
  // what the heap holds beyond this at the peak is what the messages in flight held.
  std::this_thread::sleep_for(latency + 500ms);
  const std::size_t heap_after = heap_in_use();
  const std::size_t got = replies() - replies_before;
  const double wall = std::chrono::duration<double>(t_logged - t0).count();
  const double replied_s = std::chrono::duration<double>(t_replied - t0).count();
  const store::LogWriterStats ws = f.store().log_writer_stats();
  fmt::print("replies at fake QQ   {:>8} of {}{}\n", got, n, finished ? "" : "  (stalled)");
  fmt::print("log rows in / out    {:>8} / {}\n", after.in - before.in, after.out - before.out);
  fmt::print("log writer           refused {}  failed {}\n", ws.refused, ws.failed);
  fmt::print("road, all rows in    {:>8.0f} messages/s wall  ({:.2f} s; last reply at {:.2f} s)\n",
             static_cast<double>(got) / wall, wall, replied_s);
  fmt::print(
      "cpu                  {:>8.1f} us/message, all threads (fakes included), {:.0f}% of "
      "one core\n",
      cpu * 1e6 / static_cast<double>(got), 100.0 * cpu / wall);
  fmt::print(
      "cpu, framework only   {:>8.1f} us/message (threads other than the fakes' and the "
      "sender's; {:.1f} us/message for those)\n",
      (threads1.framework - threads0.framework + worker_used) * 1e6 / static_cast<double>(got),
      (threads1.other - threads0.other) * 1e6 / static_cast<double>(got));
  if (worker_pid > 0) {
    fmt::print("cpu, app's worker    {:>8.1f} us/message (pid {}; counted in both lines above)\n",
               worker_used * 1e6 / static_cast<double>(got), worker_pid);
  }
  fmt::print("events dropped       {:>8.0f}\n", app_counts.dropped.value() - dropped_before);
  fmt::print(
      "memory               {:>8.2f} KiB heap per message in flight (peak {:.1f} MiB over "
      "{:.1f} MiB once idle, over {} in flight: the event, the call, the request on both sides "
      "of the loopback, the fakes' share included; kept-alive connections not); peak RSS {} KiB, "
      "{} KiB before\n",
      static_cast<double>(peak_heap > heap_after ? peak_heap - heap_after : 0) / 1024.0 /
          static_cast<double>(window),
      static_cast<double>(peak_heap) / 1048576.0, static_cast<double>(heap_after) / 1048576.0,
      window, peak_rss, rss_before);
  fmt::print("load average after   {}\n", load_average());

  // Paced: one message every 1/rate seconds, each timed from its frame to its reply.
  bool paced_ok = true;
  if (paced_n > 0) {
    const std::uint64_t base = next_id;
    paced_base->store(base, std::memory_order_release);
    const std::uint64_t replies_at_start = replies();
    const double paced_cpu0 = cpu_seconds() + worker_cpu();
    const double paced_worker0 = worker_cpu();
    const ThreadCpu paced_threads0 = thread_cpu();
    const auto start = Clock::now();
    const auto step = std::chrono::duration<double>(1.0 / paced_rate);
    for (std::uint64_t k = 0; k < paced_n; ++k) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(step * k));
      timing->sent[k].store(since_start(), std::memory_order_relaxed);
      send_message(next_id++);
    }
    auto last_progress = Clock::now();
    std::uint64_t seen = replies();
    while (replies() - replies_at_start < paced_n) {
      std::this_thread::sleep_for(1ms);
      if (replies() != seen) {
        seen = replies();
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress > 20s) {
        paced_ok = false;
        break;
      }
    }
    // Each message alone on the road: what it costs when nothing shares its wake-ups.
    const double paced_worker = worker_cpu() - paced_worker0;
    const double paced_cpu = cpu_seconds() + worker_cpu() - paced_cpu0;
    const ThreadCpu paced_threads1 = thread_cpu();
    const double paced_got =
        static_cast<double>(std::max<std::uint64_t>(1, replies() - replies_at_start));
    fmt::print(
        "paced cpu            {:>8.1f} us/message, all threads; framework {:.1f} us/message{}\n",
        paced_cpu * 1e6 / paced_got,
        (paced_threads1.framework - paced_threads0.framework + paced_worker) * 1e6 / paced_got,
        paced_worker > 0 ? fmt::format(" (its worker {:.1f})", paced_worker * 1e6 / paced_got)
                         : std::string());
    std::vector<double> ms;
    ms.reserve(paced_n);
    for (std::uint64_t k = 0; k < paced_n; ++k) {
      const std::int64_t r = timing->replied[k].load(std::memory_order_relaxed);
      if (r > 0) ms.push_back(static_cast<double>(r - timing->sent[k].load()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) {
      if (ms.empty()) return 0.0;
      return ms[std::min(ms.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    };
    fmt::print(
        "paced {:.0f} msg/s, {} messages: latency frame -> reply p50 {:.2f} ms, p99 {:.2f} "
        "ms, max {:.2f} ms ({} timed); load average {}\n",
        paced_rate, paced_n, pct(0.50), pct(0.99), ms.empty() ? 0.0 : ms.back(), ms.size(),
        load_average());
    paced_ok = paced_ok && ms.size() == paced_n;
  }

  host.shutdown();
  io.run(manager->stop_all());
  asio::post(io.executor(),
             [stop_pipeline] { stop_pipeline->emit(asio::cancellation_type::terminal); });
  channel->close();
  const std::int64_t rows_wanted = message_log ? static_cast<std::int64_t>(n) : 0;
  const bool complete = finished && paced_ok && got == n && after.in - before.in == rows_wanted &&
                        after.out - before.out == rows_wanted;
  return complete ? 0 : 1;
}
