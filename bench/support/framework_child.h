#pragma once
// The real `talvik` program in a child process against QQ's open platform played on loopback,
// for benchmarks that measure the program from outside: a scratch folder, the fakes, the
// configuration, the child's start and stop, and its figures from /proc.
//
//   bench::QqFakes qq(2);                       // token endpoint, bot API, gateway
//   bench::FrameworkChild fw(binary, dir.path(), {.bots = ids, .web_port = port}, qq.env());
//   fw.start();  ... bench::read_figures(fw.pid()) ...  fw.stop();

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_gateway.h"
#include "net/io_runner.h"
#include "platform/process.h"
#include "qq/fake_qq.h"

namespace talvik::bench {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at destruction.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view label);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Resident memory (now and its peak) and CPU seconds (user + system, all threads) of a process.
struct ProcessFigures {
  long rss_kib = 0;
  long peak_rss_kib = 0;
  double cpu_s = 0;
};
ProcessFigures read_figures(pid_t pid);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

// FakeQq (tokens, bot API with GET /gateway and /users/@me answered) and a FakeGateway on their
// own threads.
class QqFakes {
 public:
  explicit QqFakes(int threads = 1, fakes::FakeGateway::Options gateway = {});
  fakes::FakeQq& qq() { return *qq_; }
  fakes::FakeGateway& gateway() { return *gateway_; }
  net::IoRunner& io() { return io_; }
  // The environment entries that point a framework at these fakes.
  std::vector<std::string> env() const;

 private:
  net::IoRunner io_;
  std::unique_ptr<fakes::FakeQq> qq_;
  std::unique_ptr<fakes::FakeGateway> gateway_;
};

struct FrameworkOptions {
  std::vector<std::string> bots;  // AppIDs; each bot's secret is "secret-<id>"
  std::uint16_t web_port = 0;     // 0: no panel
  std::string log_level = "info";
  // Processors the child may use ("12,13"); empty: those of the caller.
  std::string cpus;
};

class FrameworkChild {
 public:
  // `env` is added to a copy of this process's environment without its TALVIK_ variables.
  FrameworkChild(fs::path binary, fs::path dir, FrameworkOptions options,
                 std::vector<std::string> env);
  ~FrameworkChild();  // stops the child if it still runs

  // Writes the configuration under `dir` and starts the program; throws when it cannot.
  void start();
  pid_t pid() const { return child_.pid(); }
  // What the program wrote to standard output and error so far.
  std::string output() const;
  // SIGTERM, then the exit status (SIGKILL after `grace`); -1 when not running.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(20));

 private:
  fs::path binary_, dir_;
  FrameworkOptions options_;
  std::vector<std::string> env_;
  platform::Child child_;
  bool running_ = false;
};

}  // namespace talvik::bench
