// Many bots in one process against a fake QQ (token endpoint, /gateway and the WebSocket
// gateway), over plain ws:// and over TLS (https:// and wss:// with a throwaway CA): time until
// every bot is `running`, CPU spent getting there (handshakes, token and address requests),
// resident memory per bot, and dispatches per second through the event channel.
//
// The fakes run in a child process, and every configuration's bots in a fresh one of their
// own (all forked while no thread exists), so the memory and CPU figures of the bots are
// theirs alone and start from a clean heap; the fake side's are printed beside them.
//
//   gateway_bench                 plain and TLS, 1,000 and 10,000 bots
//   gateway_bench 1000 5000       plain and TLS with these counts
//   gateway_bench --tls 10000     TLS only (--plain: plain only)
//   gateway_bench --bot-cores 3,4 --fake-cores 5 ...
//                                 the bots' processes and the fakes' process each on cores of
//                                 their own (a target machine has two cores for the bots)
//   gateway_bench --rounds 50 ... frames sent to every bot when dispatches are timed (default:
//                                 100,000 frames in all)
//   gateway_bench --io-threads 1 ...
//                                 the bots' I/O threads (default 2); the talvik program runs one
//                                 per core it may use less one (TALVIK_IO_THREADS overrides), so
//                                 1 mirrors it on two bot cores

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "fake_gateway.h"
#include "gateway/manager.h"
#include "net/http_client.h"
#include "net/internal/tls.h"
#include "net/io_runner.h"
#include "net/testing/test_pki.h"
#include "platform/limits.h"
#include "qq/fake_qq.h"
#include "qqapi/qq_api_client.h"

using namespace talvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- OpenSSL's own heap, counted: the part of a session that TLS costs.

std::atomic<long long> g_openssl_bytes{0};

void* counted_malloc(size_t n, const char*, int) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (p == nullptr) return nullptr;
  *p = n;
  g_openssl_bytes.fetch_add(static_cast<long long>(n), std::memory_order_relaxed);
  return reinterpret_cast<char*>(p) + 16;
}
void counted_free(void* ptr, const char*, int) {
  if (ptr == nullptr) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - 16);
  g_openssl_bytes.fetch_sub(static_cast<long long>(*p), std::memory_order_relaxed);
  std::free(p);
}
void* counted_realloc(void* ptr, size_t n, const char* f, int l) {
  if (ptr == nullptr) return counted_malloc(n, f, l);
  if (n == 0) {
    counted_free(ptr, f, l);
    return nullptr;
  }
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - 16);
  std::size_t old = *p;
  auto* q = static_cast<std::size_t*>(std::realloc(p, n + 16));
  if (q == nullptr) return nullptr;
  *q = n;
  g_openssl_bytes.fetch_add(static_cast<long long>(n) - static_cast<long long>(old),
                            std::memory_order_relaxed);
  return reinterpret_cast<char*>(q) + 16;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long long heap_bytes() { return static_cast<long long>(mallinfo2().uordblks); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

// "3,4" or "3-5,7": pins the calling process (no thread may exist yet) to these cores.
void pin_to(const std::string& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < cores.size()) {
    std::size_t end = cores.find(',', at);
    if (end == std::string::npos) end = cores.size();
    std::string part = cores.substr(at, end - at);
    int lo = std::atoi(part.c_str()), hi = lo;
    if (auto dash = part.find('-'); dash != std::string::npos) {
      hi = std::atoi(part.c_str() + dash + 1);
    }
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    at = end + 1;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(2);
  }
}

std::string g_bot_cores, g_fake_cores;
int g_rounds = 0;      // frames sent to every bot in the dispatch phase; 0: 100,000 in all
int g_io_threads = 2;  // the bots' I/O threads

// ---- The child: fake gateway and API, plain and TLS, driven by lines on a pipe.

struct Pipe {
  FILE* in;
  FILE* out;
  std::string ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
    char buf[65536];
    if (std::fgets(buf, sizeof buf, in) == nullptr) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
};

[[noreturn]] void serve_fakes(FILE* in, FILE* out, const net::testing::TestPki& pki) {
  talvik::log::install(talvik::log::Filter::parse("error"), {});
  net::IoRunner io(2, "fake-qq");
  fakes::FakeGateway::Options tls_gw;
  tls_gw.tls_cert_pem = pki.cert_pem;
  tls_gw.tls_key_pem = pki.key_pem;
  fakes::FakeGateway plain_gateway(io.executor());
  fakes::FakeGateway tls_gateway(io.executor(), tls_gw);
  auto plain_qq = fakes::FakeQq::start(io.executor()).value();
  auto tls_qq = fakes::FakeQq::start(io.executor(), {pki.cert_pem, pki.key_pem}).value();
  auto gateway_answer = [](const std::string& url) {
    return fakes::Answer::json(200, boost::json::serialize(boost::json::object{{"url", url}}));
  };
  plain_qq->on("GET", "/gateway", gateway_answer(plain_gateway.url()));
  tls_qq->on("GET", "/gateway", gateway_answer(tls_gateway.url()));

  const std::string frame = boost::json::serialize(boost::json::object{
      {"op", 0},
      {"s", 2},
      {"t", "GROUP_AT_MESSAGE_CREATE"},
      {"id", "ev"},
      {"d", boost::json::object{{"id", "msg"},
                                {"content", " hello"},
                                {"group_openid", "G"},
                                {"author", boost::json::object{{"member_openid", "M"}}}}}});
  char buf[256];
  while (std::fgets(buf, sizeof buf, in) != nullptr) {
    std::string cmd(buf);
    while (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    std::string reply = "ok";
    if (cmd == "plain") {
      reply = plain_qq->base_url();
    } else if (cmd == "tls") {
      reply = tls_qq->base_url();
    } else if (cmd.starts_with("send ")) {
      bool tls = cmd.substr(5, 3) == "tls";
      int rounds = std::atoi(cmd.c_str() + (tls ? 9 : 11));
      for (int r = 0; r < rounds; ++r) (tls ? tls_gateway : plain_gateway).send(frame);
    } else if (cmd == "stats") {
      reply = fmt::format("{} {:.3f}", rss_kib(), cpu_seconds());
    }
    std::fputs((reply + "\n").c_str(), out);
    std::fflush(out);
  }
  std::_Exit(0);
}

Pipe fork_fakes(const net::testing::TestPki& pki) {
  int to_child[2], to_parent[2];
  if (pipe(to_child) != 0 || pipe(to_parent) != 0) std::abort();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    pin_to(g_fake_cores);
    close(to_child[1]);
    close(to_parent[0]);
    serve_fakes(fdopen(to_child[0], "r"), fdopen(to_parent[1], "w"), pki);
  }
  close(to_child[0]);
  close(to_parent[1]);
  fcntl(to_child[1], F_SETFD, FD_CLOEXEC);
  fcntl(to_parent[0], F_SETFD, FD_CLOEXEC);
  return Pipe{fdopen(to_parent[0], "r"), fdopen(to_child[1], "w")};
}

// ---- The bots' side.

void run(Pipe& fakes, const net::testing::TestPki& pki, bool tls, int bots) {
  const std::string base = fakes.ask(tls ? "tls" : "plain");
  auto child_before = fakes.ask("stats");
  long child_rss0 = 0;
  double child_cpu0 = 0;
  std::sscanf(child_before.c_str(), "%ld %lf", &child_rss0, &child_cpu0);

  long rss0 = rss_kib();
  long long heap0 = heap_bytes();
  long long ssl0 = g_openssl_bytes.load();
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  std::atomic<std::uint64_t> received{0};
  {
    net::IoRunner io(g_io_threads);
    net::ClientOptions http_options;
    http_options.extra_ca_pem = pki.ca_pem;
    auto http = net::HttpClient::create(io.executor(), http_options).value();
    auto api = qqapi::QqApiClient::create(http, {base, base, base + "/app/getAppAccessToken"});
    gateway::BotManager::Options options;
    options.extra_ca_pem = pki.ca_pem;
    auto [manager, channel] = gateway::BotManager::create(io.executor(), api, options);

    auto drain = [](std::shared_ptr<gateway::EventChannel> ch,
                    std::atomic<std::uint64_t>* n) -> boost::asio::awaitable<void> {
      for (;;) {
        auto [ec, ev] =
            co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        n->fetch_add(1, std::memory_order_relaxed);
      }
    };
    boost::asio::co_spawn(io.executor(), drain(channel, &received), boost::asio::detached);

    for (int i = 0; i < bots; ++i) {
      core::BotConfig bot{std::to_string(100000 + i), "secret", false, {"group_and_c2c"}};
      (void)manager->start_bot(bot);
    }
    // Every session sends one Ready event once it runs.
    while (received.load() < static_cast<std::uint64_t>(bots) && Clock::now() - t0 < 180s) {
      std::this_thread::sleep_for(5ms);
    }
    double connect_s = std::chrono::duration<double>(Clock::now() - t0).count();
    double start_cpu = cpu_seconds() - cpu0;
    int running = 0;
    for (const auto& id : manager->bot_ids()) {
      auto st = manager->bot_state(id);
      running += st && st->kind == gateway::BotState::Kind::kRunning;
    }
    // Let finished handshakes hand their buffers back before measuring.
    std::this_thread::sleep_for(500ms);
    long rss1 = rss_kib();
    long long heap1 = heap_bytes();
    long long ssl1 = g_openssl_bytes.load();
    auto child_after = fakes.ask("stats");
    long child_rss1 = 0;
    double child_cpu1 = 0;
    std::sscanf(child_after.c_str(), "%ld %lf", &child_rss1, &child_cpu1);

    // Every client connection of this process (REST pool and gateway) shares one context;
    // its counters tell how many handshakes resumed a session instead of checking the
    // certificate again.
    long handshakes = 0, resumed = 0;
    if (tls) {
      auto ctx =
          net::internal::shared_client_tls_context(http_options.use_system_roots, "", pki.ca_pem);
      if (ctx) {
        handshakes = SSL_CTX_sess_connect_good((*ctx)->native_handle());
        resumed = SSL_CTX_sess_hits((*ctx)->native_handle());
      }
    }

    const int rounds = g_rounds > 0 ? g_rounds : std::max(1, 100'000 / bots);
    std::uint64_t start = received.load();
    std::uint64_t want = start + static_cast<std::uint64_t>(running) * rounds;
    double cpu1 = cpu_seconds();
    auto t1 = Clock::now();
    fakes.ask(fmt::format("send {} {}", tls ? "tls" : "plain", rounds));
    while (received.load() < want && Clock::now() - t1 < 120s) std::this_thread::sleep_for(1ms);
    double dispatch_s = std::chrono::duration<double>(Clock::now() - t1).count();
    double dispatch_cpu = cpu_seconds() - cpu1;
    std::uint64_t got = received.load() - start;
    auto child_end = fakes.ask("stats");
    long child_rss2 = 0;
    double child_cpu2 = 0;
    std::sscanf(child_end.c_str(), "%ld %lf", &child_rss2, &child_cpu2);

    const double n = bots;
    fmt::print(
        "{:5} {:6} bots: {:6} running in {:6.2f} s | start-up CPU {:6.2f} s = {:5.2f} ms/bot "
        "(fake side {:5.2f} ms/bot) | RSS {:5.1f} KiB/bot (heap {:5.1f}, of it OpenSSL {:5.1f}) "
        "| fake side RSS {:5.1f} KiB/bot | {:7} dispatches {:8.0f}/s, {:5.1f} us CPU each "
        "(fake side {:5.1f} us) | TLS handshakes {}, {} resumed | load {}\n",
        tls ? "TLS" : "plain", bots, running, connect_s, start_cpu, start_cpu * 1000 / n,
        (child_cpu1 - child_cpu0) * 1000 / n, static_cast<double>(rss1 - rss0) / n,
        static_cast<double>(heap1 - heap0) / 1024 / n, static_cast<double>(ssl1 - ssl0) / 1024 / n,
        static_cast<double>(child_rss1 - child_rss0) / n, got,
        static_cast<double>(got) / dispatch_s,
        got ? dispatch_cpu * 1e6 / static_cast<double>(got) : 0.0,
        got ? (child_cpu2 - child_cpu1) * 1e6 / static_cast<double>(got) : 0.0, handshakes, resumed,
        load_average());
    if (bots >= 10'000) {
      // The scale targets: 10,000 bots in one process on two cores, all running within 30 s,
      // at most 48 KiB per plain bot and 64 KiB per TLS bot.
      const double kib_limit = tls ? 64 : 48;
      const double kib = static_cast<double>(rss1 - rss0) / n;
      const bool met = running == bots && connect_s <= 30 && kib <= kib_limit;
      fmt::print("{:5} {:6} bots: target all running within 30 s at <= {:.0f} KiB/bot: {}\n",
                 tls ? "TLS" : "plain", bots, kib_limit, met ? "met" : "MISSED");
    }
    std::fflush(stdout);
    // This process exists for this one run: the kernel closes every connection faster than
    // ten thousand orderly stops would.
    std::_Exit(0);
  }
}

// Runs one configuration in a child process; waits for it.
void run_in_child(Pipe& fakes, const net::testing::TestPki& pki, bool tls, int bots) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    pin_to(g_bot_cores);
    talvik::log::install(talvik::log::Filter::parse("error"), {});
    run(fakes, pki, tls, bots);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print("{} {} bots: the run ended abnormally (status {:#x})\n", tls ? "TLS" : "plain", bots,
               status);
  }
  // Give the fake side time to see every connection close before the next run.
  std::this_thread::sleep_for(2s);
}

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything.
  CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free);
  std::uint64_t files = platform::raise_open_file_limit();
  bool plain = true, tls = true;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls")
      plain = false;
    else if (a == "--plain")
      tls = false;
    else if (a == "--bot-cores" && i + 1 < argc)
      g_bot_cores = argv[++i];
    else if (a == "--fake-cores" && i + 1 < argc)
      g_fake_cores = argv[++i];
    else if (a == "--rounds" && i + 1 < argc)
      g_rounds = std::atoi(argv[++i]);
    else if (a == "--io-threads" && i + 1 < argc)
      g_io_threads = std::max(1, std::atoi(argv[++i]));
    else
      counts.push_back(std::atoi(argv[i]));
  }
  if (counts.empty()) counts = {1000, 10000};
  fmt::print("open-file limit {}, {} cores; bots on cores {} ({} I/O threads), fakes on cores {}\n",
             files, std::thread::hardware_concurrency(), g_bot_cores.empty() ? "any" : g_bot_cores,
             g_io_threads, g_fake_cores.empty() ? "any" : g_fake_cores);

  auto pki = net::testing::make_test_pki({"127.0.0.1"});
  // This process never starts a thread: every child is forked from a single-threaded parent.
  Pipe fakes = fork_fakes(pki);
  for (int bots : counts) {
    if (plain) run_in_child(fakes, pki, false, bots);
    if (tls) run_in_child(fakes, pki, true, bots);
  }
  std::fclose(fakes.out);
  int status = 0;
  while (wait(&status) > 0) {
  }
}
