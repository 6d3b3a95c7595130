/*
 * Starts a program as a child process, points it at fake services on loopback through environment
 * variables, and reads its memory and CPU use from /proc. A launch writes the configuration,
 * assembles arguments and environment, then spawns the child with both output streams going to one
 * file, which output() rereads from the beginning on every call. running_ ties start and stop
 * together: it is set once a spawn has succeeded, and without it stop() returns at once.
 */
#include "framework_child.h"

#include "proc_stat.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>

namespace talvik::bench {

ScratchDir::ScratchDir(std::string_view label) {
  // The process id and a random number keep the folders of parallel runs with the same label
  // apart.
  std::random_device rd;
  path_ = fs::temp_directory_path() / fmt::format("talvik-{}-{}-{}", label, ::getpid(), rd());
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports a failed removal instead of throwing, since an exception
  // leaving a destructor would terminate the process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Figures that cannot be read stay zero: for a process that is gone the status stream does not
// open and the loop never runs.
ProcessFigures read_figures(pid_t pid) {
  ProcessFigures f;
  {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
      // Both labels are six characters long; strtol skips the blanks after them and stops at the
      // unit.
      if (line.starts_with("VmRSS:")) f.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
      if (line.starts_with("VmHWM:")) f.peak_rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  if (auto stat = read_proc_stat(fmt::format("/proc/{}/stat", pid))) f.cpu_s = stat->cpu_s;
  return f;
}

std::uint16_t free_loopback_port() {
  boost::asio::io_context ctx;
  // Port 0 lets the kernel choose; the acceptor closes on return, which frees the port for the
  // caller to bind.
  boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

QqFakes::QqFakes(int threads, fakes::FakeGateway::Options gateway) : io_(threads, "bench-fakes") {
  qq_ = fakes::FakeQq::start(io_.executor()).value();
  gateway_ = std::make_unique<fakes::FakeGateway>(io_.executor(), std::move(gateway));
  // The answer embeds the gateway's URL, so the gateway has to be constructed before this route is
  // registered.
  qq_->on("GET", "/gateway",
          fakes::Answer::from_json(200, boost::json::object{{"url", gateway_->url()}}));
  qq_->on("GET", "/users/@me",
          fakes::Answer::json(200, R"({"id":"u-bot","username":"bench","avatar":""})"));
}

std::vector<std::string> QqFakes::env() const {
  return {"TALVIK_QQ_API_BASE=" + qq_->base_url(), "TALVIK_QQ_SANDBOX_API_BASE=" + qq_->base_url(),
          "TALVIK_QQ_TOKEN_URL=" + qq_->token_url()};
}

FrameworkChild::FrameworkChild(fs::path binary, fs::path dir, FrameworkOptions options,
                               std::vector<std::string> env)
    : binary_(std::move(binary)),
      dir_(std::move(dir)),
      options_(std::move(options)),
      env_(std::move(env)) {}

// After an explicit stop() this call finds running_ false and does nothing.
FrameworkChild::~FrameworkChild() { (void)stop(std::chrono::seconds(5)); }

namespace {

// "12,13" or "4-11,14"; an empty set for anything unreadable.
cpu_set_t parse_cpus(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    int lo = 0, hi = -1;
    const auto dash = part.find('-');
    // from_chars stops at the dash, so "4-11" first yields lo 4, and the text after the dash then
    // yields hi 11. A part without a dash is a range of one.
    std::from_chars(part.data(), part.data() + part.size(), lo);
    hi = lo;
    if (dash != std::string_view::npos) {
      std::from_chars(part.data() + dash + 1, part.data() + part.size(), hi);
    }
    // The CPU_SETSIZE bound keeps a large number from being set outside the fixed-size mask.
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return set;
}

}  // namespace

void FrameworkChild::start() {
  const fs::path data = dir_ / "data";
  const fs::path apps = data / "apps";
  fs::create_directories(apps);
  const fs::path config = dir_ / "config.yaml";
  {
    // The inner scope closes the stream, so the whole configuration is flushed before the child
    // opens it.
    std::ofstream y(config, std::ios::binary);
    y << "framework:\n"
      << "  data_dir: \"" << data.string() << "\"\n"
      << "  log:\n    level: \"" << options_.log_level << "\"\n    format: \"text\"\n";
    // With no bots the list is written as an explicit [], because a bare key would be null in
    // YAML.
    y << (options_.bots.empty() ? "bots: []\n" : "bots:\n");
    for (const auto& id : options_.bots) {
      y << "  - id: \"" << id << "\"\n    secret: \"secret-" << id << "\"\n"
        << "    intents: [\"group_and_c2c\"]\n";
    }
    y << "apps:\n  dir: \"" << apps.string() << "\"\n";
  }
  std::vector<std::string> env;
  // Filtering comes before env_ is appended: settings from the caller's shell are dropped, while
  // the TALVIK_ entries passed to the constructor survive.
  for (auto& e : platform::current_environment()) {
    if (!e.starts_with("TALVIK_")) env.push_back(std::move(e));
  }
  env.insert(env.end(), env_.begin(), env_.end());
  env.push_back("NO_COLOR=1");
  platform::SpawnOptions opt;
  opt.args = {"-c", config.string()};
  if (options_.web_port != 0)
    opt.args.push_back(fmt::format("--web=127.0.0.1:{}", options_.web_port));
  opt.env = std::move(env);
  opt.out = platform::Stdio::kFile;
  opt.err = platform::Stdio::kFile;
  opt.out_file = dir_ / "talvik.out";
  opt.err_file = dir_ / "talvik.out";
  opt.cwd = dir_;
  // The child inherits the processors of the thread that starts it: this thread takes the
  // child's set for the moment of the spawn, so the caller's own threads keep theirs.
  cpu_set_t mine;
  const bool pin = !options_.cpus.empty();
  if (pin) {
    pthread_getaffinity_np(pthread_self(), sizeof mine, &mine);
    cpu_set_t theirs = parse_cpus(options_.cpus);
    if (CPU_COUNT(&theirs) == 0 ||
        pthread_setaffinity_np(pthread_self(), sizeof theirs, &theirs) != 0) {
      throw std::runtime_error("cannot use processors " + options_.cpus);
    }
  }
  auto child = platform::spawn(binary_, opt);
  // Restored before the spawn result is checked, so a failed spawn also leaves the calling thread
  // on its own processors.
  if (pin) pthread_setaffinity_np(pthread_self(), sizeof mine, &mine);
  if (!child) throw std::runtime_error("spawn talvik: " + child.error().message());
  child_ = std::move(*child);
  running_ = true;
}

std::string FrameworkChild::output() const {
  std::ifstream in(dir_ / "talvik.out", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FrameworkChild::stop(std::chrono::milliseconds grace) {
  if (!running_) return -1;
  // Cleared before the wait, so a later call, including the destructor's, does not signal a
  // process id that has already been reaped.
  running_ = false;
  ::kill(child_.pid(), SIGTERM);
  // wait() blocks, so it runs on another thread while this one measures the grace period. After a
  // kill the same pending wait collects the exit status, which is why get() follows in both cases.
  auto waited = std::async(std::launch::async, [this] { return child_.wait(); });
  if (waited.wait_for(grace) != std::future_status::ready) (void)child_.kill();
  auto status = waited.get();
  return status ? *status : -1;
}

}  // namespace talvik::bench
