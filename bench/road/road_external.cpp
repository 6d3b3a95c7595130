// The road of a group message through the real `talvik` program, measured from outside: this
// process plays QQ (token endpoint, bot API, WebSocket gateway) on loopback, `talvik` runs as a
// child with a signed echo app, one bot and INFO logging, and the figure that counts is the CPU
// time the child spends per message (its user + system time from /proc, idle time subtracted).
//
// As in road_bench, at most `window` messages wait for their reply at a time. A message counts
// once its reply has reached the fake bot API; the child's CPU is read after its log writer has
// had a moment to commit the last rows.
//
// `--qq-latency-ms` holds each reply's answer that long, as QQ across the internet does (the
// latency figure is frame to request); `--bots` and `--groups` spread the messages over that
// many bots (each with its own session) and groups. `--qq-tls` serves the bot API and the token
// endpoint over TLS, as QQ does, with a throwaway CA the child trusts through SSL_CERT_FILE.
//
// Usage: road_bench_external [messages] [window] [talvik binary] [paced rate] [paced seconds]
//                            [--qq-latency-ms ms] [--bots n] [--groups n]
//                            [--isolation inprocess|process] [--qq-tls]
//        (defaults 20000, 128, the talvik of this build, 1000, 5, 0 ms, 1, 1; a paced rate of 0
//        skips the paced phase)

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_gateway.h"
#include "net/io_runner.h"
#include "net/testing/test_pki.h"
#include "platform/process.h"
#include "qq/fake_qq.h"
#include "tvk/crypto.h"
#include "tvk/package.h"
#include "pin.h"
#include "flags.h"
#include "replies.h"
#include "proc_stat.h"
#include "core/testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace talvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFirstBot = 102000001;
constexpr const char* kSecret = "secret-road";

std::string bot_id(std::uint64_t b) { return std::to_string(kFirstBot + b); }
using road::group_id;

// `std::exit` skips the destructors of `main`'s locals, so callers stop a running child before
// they come here.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "road_bench_external: {}\n", what);
  std::exit(1);
}

// The first three fields are the load over 1, 5 and 15 minutes.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

// User + system CPU seconds of a process (all its threads), from /proc/<pid>/stat.
double own_cpu(pid_t pid) {
  auto stat = bench::read_proc_stat(fmt::format("/proc/{}/stat", pid));
  return stat ? stat->cpu_s : 0;
}

// The same with its children that still run (an app's worker process: its CPU is the
// framework's cost as much as the framework's own threads are).
double process_cpu(pid_t pid) {
  double cpu = own_cpu(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
    // ") S <ppid> ..."
    if (std::strtol(stat.c_str() + paren + 4, nullptr, 10) != pid) continue;
    cpu += own_cpu(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  return cpu;
}

long resident_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // "VmRSS:" is six characters long; `strtol` then skips the blanks and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // Reached when the process is gone or its status has no VmRSS line.
  return 0;
}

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

using core::testing::TempDir;

}  // namespace

int main(int argc, char** argv) {
  bool qq_tls = false;
  const road::Flags flags =
      road::parse_flags("road_bench_external", argc, argv, [&](std::string_view arg, auto) {
        if (arg != "--qq-tls") return false;
        qq_tls = true;
        return true;
      });
  const long latency_ms = flags.latency_ms;
  const std::uint64_t bots = flags.bots, groups = flags.groups;
  const std::string& isolation = flags.isolation;
  auto positional = [&](std::size_t i) { return flags.at(i); };
  const std::uint64_t n = positional(0) ? std::strtoull(positional(0), nullptr, 10) : 20000;
  const std::uint64_t window = positional(1) ? std::strtoull(positional(1), nullptr, 10) : 128;
  const fs::path binary = positional(2) ? fs::path(positional(2)) : fs::path(TALVIK_ROAD_FRAMEWORK);
  const double paced_rate = positional(3) ? std::strtod(positional(3), nullptr) : 1000.0;
  const double paced_seconds = positional(4) ? std::strtod(positional(4), nullptr) : 5.0;

  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path apps = data / "apps";
  fs::create_directories(apps);

  // The echo app, packed and signed with a key the child trusts as the platform's.
  auto key = tvk::SigningKey::generate();
  if (!key) die("signing key: " + key.error().message());
  {
    const fs::path src = dir.path() / "src-echo";
    fs::create_directories(src);
    fs::copy_file(fs::path(TALVIK_ROAD_APPS_DIR) / "echo" / "echo.so", src / "echo.so");
    json::object manifest{{"name", "echo"},
                          {"version", "1.0.0"},
                          {"entry", "echo.so"},
                          {"subscribe", json::array{"GROUP_AT_MESSAGE_CREATE"}},
                          {"capabilities", json::array{"send"}}};
    std::ofstream(src / "manifest.json", std::ios::binary) << json::serialize(manifest);
    auto packed = tvk::pack_dir(src, apps / "echo.tvk", *key);
    if (!packed) die("pack: " + packed.error().message());
  }

  road::FakesRunner fakes_io;
  fakes::FakeGateway gateway(fakes_io.executor());
  if (bots > 1) {
    fakes::FakeGateway::Options go;
    go.replay = true;
    gateway.set_options(go);
  }
  fakes::FakeQq::StartOptions qq_options;
  const fs::path qq_ca = dir.path() / "qq-ca.pem";
  if (qq_tls) {
    const auto pki = net::testing::make_test_pki({"127.0.0.1"});
    qq_options.tls_cert_pem = pki.cert_pem;
    qq_options.tls_key_pem = pki.key_pem;
    std::ofstream(qq_ca, std::ios::binary) << pki.ca_pem;
  }
  auto qq = fakes::FakeQq::start(fakes_io.executor(), qq_options).value();
  for (std::uint64_t b = 0; b < bots; ++b) qq->set_secret(bot_id(b), kSecret);
  qq->on("GET", "/gateway", fakes::Answer::from_json(200, json::object{{"url", gateway.url()}}));
  qq->on("GET", "/users/@me",
         fakes::Answer::json(200, R"({"id":"u-bot","username":"road","avatar":""})"));

  const auto paced_n = static_cast<std::uint64_t>(std::max(0.0, paced_rate * paced_seconds));
  auto timing = std::make_shared<road::Timing>(paced_n);
  auto paced_base = std::make_shared<std::atomic<std::uint64_t>>(UINT64_MAX);
  auto answered = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto start = Clock::now();
  auto since_start = [start] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  };
  road::answer_group_replies(*qq, groups, answered, timing, paced_base, since_start,
                             std::chrono::milliseconds(latency_ms));

  const fs::path config = dir.path() / "config.yaml";
  {
    std::ofstream y(config, std::ios::binary);
    y << "framework:\n"
      << "  data_dir: \"" << data.string() << "\"\n"
      << "  log:\n    level: \"info\"\n    format: \"text\"\n"
      << "bots:\n";
    for (std::uint64_t b = 0; b < bots; ++b) {
      y << "  - id: \"" << bot_id(b) << "\"\n    secret: \"" << kSecret << "\"\n"
        << "    intents: [\"group_and_c2c\"]\n";
    }
    y << "apps:\n  dir: \"" << apps.string() << "\"\n  isolation: \"" << isolation << "\"\n";
  }
  std::vector<std::string> env;
  for (auto& e : platform::current_environment()) {
    // The framework's own settings stay out, but for the I/O thread count, which a run may set
    // to measure how the road scales with it.
    if (qq_tls && e.starts_with("SSL_CERT_FILE=")) continue;
    if (!e.starts_with("TALVIK_") || e.starts_with("TALVIK_IO_THREADS="))
      env.push_back(std::move(e));
  }
  env.push_back("TALVIK_QQ_API_BASE=" + qq->base_url());
  env.push_back("TALVIK_QQ_SANDBOX_API_BASE=" + qq->base_url());
  env.push_back("TALVIK_QQ_TOKEN_URL=" + qq->token_url());
  env.push_back("TALVIK_PLATFORM_PUBKEY=" + tvk::base64_encode(key->public_key()));
  env.push_back("NO_COLOR=1");
  if (qq_tls) env.push_back("SSL_CERT_FILE=" + qq_ca.string());
  platform::SpawnOptions opt;
  opt.args = {"-c", config.string()};
  opt.env = env;
  opt.out = platform::Stdio::kFile;
  opt.err = platform::Stdio::kFile;
  opt.out_file = dir.path() / "talvik.out";
  opt.err_file = dir.path() / "talvik.out";
  opt.cwd = dir.path();
  auto child = platform::spawn(binary, opt);
  if (!child) die("spawn: " + child.error().message());
  const pid_t pid = child->pid();
  // The child keeps the cores this process started on; the sender moves to the fakes' core.
  road::pin_this_thread(road::fakes_cpu());
  auto stop_child = [&] {
    ::kill(pid, SIGTERM);
    (void)child->wait();
  };

  bool identified = false;
  if (bots == 1) {
    identified = gateway.wait_for_frame(
        [](const fakes::FakeGateway::Frame& f) {
          return f.text.find("\"op\":2") != std::string::npos;
        },
        30s);
  } else {
    for (auto until = Clock::now() + 180s; Clock::now() < until && !identified;) {
      identified = gateway.identified() >= static_cast<int>(bots);
      std::this_thread::sleep_for(10ms);
    }
  }
  if (!identified) {
    stop_child();
    std::ifstream out(dir.path() / "talvik.out");
    std::stringstream ss;
    ss << out.rdbuf();
    die("the bot session never identified; talvik said:\n" + ss.str());
  }

  auto send_message = [&](std::uint64_t i) {
    const std::string id = fmt::format("GROUP_AT_MESSAGE_CREATE:{:016x}", i);
    if (bots == 1) {
      gateway.dispatch("GROUP_AT_MESSAGE_CREATE", group_message(i, i % groups), id);
    } else {
      gateway.emit(bot_id(i % bots), "GROUP_AT_MESSAGE_CREATE", group_message(i, i % groups), id);
    }
  };
  std::uint64_t next_id = 0;
  auto replies = [&] { return answered->load(std::memory_order_relaxed); };
  auto drive = [&](std::uint64_t count) {
    const std::uint64_t base = replies();
    std::uint64_t sent = 0, done = 0;
    auto last_progress = Clock::now();
    while (done < count) {
      // As in road_bench: a window past the app's queue (256) goes out 2 messages a step.
      const std::uint64_t step_limit = window > 256 ? 2 : window;
      for (std::uint64_t burst = 0; burst < step_limit && sent < count && sent - done < window;
           ++burst) {
        send_message(next_id++);
        ++sent;
      }
      std::this_thread::sleep_for(200us);
      const std::uint64_t now_done = replies() - base;
      if (now_done != done) {
        done = now_done;
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress > 20s) {
        return false;
      }
    }
    return true;
  };

  // The app may still be loading when the session identifies: the warm-up waits for replies.
  if (!drive(std::max<std::uint64_t>(500, bots))) {
    stop_child();
    die("warm-up stalled");
  }
  std::this_thread::sleep_for(1s);
  // What the child spends doing nothing, to subtract.
  const double idle0 = process_cpu(pid);
  std::this_thread::sleep_for(1s);
  const double idle_per_s = process_cpu(pid) - idle0;

  fmt::print(
      "road_bench_external: {} ({}), {} group @-messages, at most {} in flight, INFO logging; "
      "QQ answers after {} ms{}; {} bots, {} groups; fakes {}; load average {}\n",
      binary.filename().string(), binary.parent_path().string(), n, window, latency_ms,
      qq_tls ? " over TLS" : "", bots, groups,
      road::fakes_cpu() < 0 ? std::string("on talvik's cores")
                            : fmt::format("on core {}{}", road::fakes_cpu(),
                                          fakes_io.polling() ? ", polling" : ", sleeping"),
      load_average());
  const double cpu0 = process_cpu(pid);
  const auto t0 = Clock::now();
  const bool finished = drive(n);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // The log writer commits its last batch within a moment.
  std::this_thread::sleep_for(500ms);
  const double cpu = process_cpu(pid) - cpu0 - idle_per_s * (wall + 0.5);
  fmt::print(
      "talvik cpu           {:>8.1f} us/message ({:.0f}% of one core while running; idle "
      "{:.2f}% subtracted)\n",
      cpu * 1e6 / static_cast<double>(n), 100.0 * cpu / wall, 100.0 * idle_per_s);
  fmt::print("end to end           {:>8.0f} messages/s wall{}\n", static_cast<double>(n) / wall,
             finished ? "" : "  (stalled)");
  fmt::print("talvik resident      {:>8} KiB\n", resident_kib(pid));
  fmt::print("load average after   {}\n", load_average());

  bool paced_ok = true;
  if (paced_n > 0) {
    paced_base->store(next_id, std::memory_order_release);
    const std::uint64_t at_start = replies();
    const auto p0 = Clock::now();
    const double pcpu0 = process_cpu(pid);
    const auto step = std::chrono::duration<double>(1.0 / paced_rate);
    for (std::uint64_t k = 0; k < paced_n; ++k) {
      std::this_thread::sleep_until(p0 + std::chrono::duration_cast<Clock::duration>(step * k));
      timing->sent[k].store(since_start(), std::memory_order_relaxed);
      send_message(next_id++);
    }
    auto last = Clock::now();
    std::uint64_t seen = replies();
    while (replies() - at_start < paced_n) {
      std::this_thread::sleep_for(1ms);
      if (replies() != seen) {
        seen = replies();
        last = Clock::now();
      } else if (Clock::now() - last > 20s) {
        paced_ok = false;
        break;
      }
    }
    const double pwall = std::chrono::duration<double>(Clock::now() - p0).count();
    std::this_thread::sleep_for(500ms);
    const double pcpu = process_cpu(pid) - pcpu0 - idle_per_s * (pwall + 0.5);
    std::vector<double> ms;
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
        "paced {:.0f} msg/s     {} messages: frame -> reply p50 {:.2f} ms, p99 {:.2f} ms, "
        "max {:.2f} ms; talvik cpu {:.1f} us/message; load average {}\n",
        paced_rate, paced_n, pct(0.5), pct(0.99), ms.empty() ? 0.0 : ms.back(),
        pcpu * 1e6 / static_cast<double>(paced_n), load_average());
    paced_ok = paced_ok && ms.size() == paced_n;
  }

  stop_child();
  return finished && paced_ok ? 0 : 1;
}
