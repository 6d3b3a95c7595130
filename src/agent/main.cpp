// talvik-node-agent: connects this machine to the Talvik platform as a hosting node. Configured
// by environment variables only; runs until killed, or until start-up fails.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "agent/agent_log.h"
#include "agent/env.h"
#include "agent/framework.h"
#include "agent/node_api.h"
#include "agent/tunnel.h"
#include "agent/ui.h"
#include "net/http_client.h"
#include "net/io_runner.h"
#include "platform/limits.h"
#include "platform/process.h"
#include "platform/system.h"

namespace talvik::agent {
namespace {

// Ends the process at once: other threads keep running until the very end, so nothing may be
// torn down under them. A framework that was started keeps running on its own.
[[noreturn]] void die() {
  log::flush_all();
  std::fflush(nullptr);
  std::_Exit(1);
}

void log_escape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logf("隧道任务异常退出: {}", ex.what());
  }
}

// Set by the supervisor after each framework it started; the job loop then brings the bots
// back at once instead of at its next tick.
struct FrameworkStarts {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;

  void notify() {
    {
      std::lock_guard lock(mu);
      pending = true;
    }
    cv.notify_all();
  }
  // Waits until `until` or a framework start, whichever is first; true for a start.
  bool wait(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [&] { return pending; });
    return std::exchange(pending, false);
  }
};

int run() {
  install_line_log();
#ifdef _WIN32
  // Ctrl+C and the console's closing end the agent in order, as SIGINT and SIGTERM do here.
  platform::forward_console_stops();
#else
  // A closed standard error must not end the agent; children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  // The node token is in this process's environment: no other process of the account (the
  // framework and the apps it loads run as the same one) may read it from /proc or memory.
  if (auto st = platform::forbid_inspection(); !st) logf("{}", st.error().message());
#endif

  Config cfg = read_config();
  if (cfg.token.empty()) {
    logf("TALVIK_NODE_TOKEN 未设置：请向运营索取审核通过后的节点令牌");
    return 1;
  }
  Settings settings;
  settings.capacity = cfg.capacity;
  settings.price_fen = cfg.price_fen;
  settings.seat_limit = cfg.seat_limit;
  logf("talvik-node-agent 启动 cloud={} capacity={} endpoint={}", cfg.base, cfg.capacity,
       cfg.endpoint);

  net::IoRunner io(2, "talvik-agent");
  auto http = net::HttpClient::create(io.executor());
  if (!http) {
    logf("HTTP 客户端创建失败: {}", http.error().message());
    return 1;
  }

  FrameworkStarts starts;
  std::string jobs_file;
  if (!cfg.framework_bin.empty()) {
    std::string ctrl_tok = env("TALVIK_CONTROL_TOKEN");
    // Derived, not random: an agent started again (after a crash, an upgrade) has the same
    // token, so it can take over the framework its predecessor left running.
    if (ctrl_tok.empty()) ctrl_tok = control_token_for(cfg.token);
    set_env("TALVIK_CONTROL_TOKEN", ctrl_tok);
    std::string web_addr = env("TALVIK_WEB_ADDR", kDefaultWebAddr);
    // Everything that writes the agent's environment happens here, before other threads
    // start reading it; only the restart loop runs on its own thread.
    // A framework that cannot get its own account must not run under the agent's, where
    // its apps would reach the agent's token: the node does not start at all.
    auto account = framework_account(cfg.framework_bin);
    if (!account) {
      logf("框架账户不可用，代理不启动: {}", account.error().message());
      return 1;
    }
    // Capabilities granted for starting the framework under its account would pass to a
    // framework started under the agent's own (a unit edited to drop the account).
    if (!account->has_value()) (void)platform::clear_ambient_capabilities();
    if (auto prepared = prepare_framework(cfg.framework_bin, web_addr, ctrl_tok, *account)) {
      jobs_file = (std::filesystem::path(prepared->paths.root) / "node-jobs.json").string();
      SuperviseOptions options;
      options.adopt = [&io, client = *http, ctrl_tok](long) {
        return io.run(control_answers(client, ctrl_tok));
      };
      options.started = [&starts] { starts.notify(); };
      std::thread([p = std::move(*prepared), options = std::move(options)] {
        run_framework(std::stop_token(), p, options);
      }).detach();
    }
  }

  if (!io.run(login(*http, cfg.base, cfg.token))) die();

  if (panelMode() == kTunnelPanel) {
    std::string web_addr = env("TALVIK_WEB_ADDR", kDefaultWebAddr);
    for (int i = 0; i < kTunnelWorkers; ++i) {
      boost::asio::co_spawn(io.executor(), tunnelLoop(*http, cfg.base, cfg.token, web_addr),
                            log_escape);
    }
  }
  auto ui = startLocalUI(io.executor(), *http, cfg.base, cfg.token, settings);
  if (settings.price_fen.load() > 0 || settings.seat_limit.load() > 0) {
    io.run(pushCommercial(*http, cfg.base, cfg.token, settings.price_fen.load(),
                          settings.seat_limit.load()));
  }

  Ticker ticker(std::chrono::duration_cast<Ticker::Clock::duration>(cfg.interval),
                Ticker::Clock::now());
  // The first pass runs while the framework is still starting; jobs it could not hand over
  // are tried again by the passes after it.
  StartRetries retries;
  JobBook book(jobs_file);
  for (;;) {
    io.run(loop(*http, cfg.base, cfg.token, settings.capacity.load(), cfg.endpoint, retries, book));
    const auto next = ticker.next(Ticker::Clock::now());
    // A framework that (re)started has none of the bots: they come back now, not at the tick.
    while (starts.wait(next)) {
      io.run(restore_jobs(*http, cfg.base, cfg.token, book, retries, std::chrono::seconds(30)));
    }
  }
}

}  // namespace
}  // namespace talvik::agent

int main() {
  talvik::platform::raise_open_file_limit();
  return talvik::agent::run();
}
