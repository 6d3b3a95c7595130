// What monitoring and service managers ask of a running framework: /metrics in the Prometheus
// text format, /healthz (the process answers and its store takes a write) and /readyz (every
// configured bot has run, and none has been reconnecting for long).

#include "admin/ops_routes.h"

#include <fmt/format.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <filesystem>

#include "admin/env.h"
#include "admin/internal/routes.h"
#include "admin/internal/webhook_route.h"
#include "admin/sysinfo.h"
#include "core/metrics.h"
#include "core/metrics_series.h"
#include "core/version.h"
#include "gateway/manager.h"
#include "platform/system.h"
#include "store/store.h"

namespace talvik::admin {

namespace asio = boost::asio;

namespace {

namespace fs = std::filesystem;
using metrics::Sample;

std::size_t count_entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

void process_samples(const Services& s, std::vector<Sample>& out) {
  if (s.sysinfo) {
    SystemSnapshot snap = s.sysinfo->refresh();
    out.push_back({"process_resident_memory_bytes",
                   "Resident memory of this process",
                   Sample::Type::kGauge,
                   {},
                   static_cast<double>(snap.proc_mem)});
  }
#ifdef _WIN32
  // Windows has handles, not a descriptor table with a limit.
  out.push_back({"process_threads",
                 "Threads of this process",
                 Sample::Type::kGauge,
                 {},
                 static_cast<double>(platform::process_usage().threads)});
#else
  out.push_back({"process_open_fds",
                 "Open file descriptors",
                 Sample::Type::kGauge,
                 {},
                 static_cast<double>(count_entries("/proc/self/fd"))});
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back({"process_max_fds",
                   "Soft limit of open file descriptors",
                   Sample::Type::kGauge,
                   {},
                   static_cast<double>(lim.rlim_cur)});
  }
  out.push_back({"process_threads",
                 "Threads of this process",
                 Sample::Type::kGauge,
                 {},
                 static_cast<double>(count_entries("/proc/self/task"))});
  rusage use{};
  if (::getrusage(RUSAGE_SELF, &use) == 0) {
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    out.push_back({"process_cpu_seconds_total",
                   "User and system CPU time of this process",
                   Sample::Type::kCounter,
                   {},
                   secs(use.ru_utime) + secs(use.ru_stime)});
  }
#endif
  // The wall-clock start, from the steady start instant: a clock set later does not move it
  // by more than the setting.
  const auto since_start = std::chrono::steady_clock::now() - s.started;
  const auto wall_start =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_start);
  out.push_back({"process_start_time_seconds",
                 "Start of this process, seconds since the Unix epoch",
                 Sample::Type::kGauge,
                 {},
                 std::chrono::duration<double>(wall_start.time_since_epoch()).count()});
  out.push_back({"talvik_build_info",
                 "The framework's version (always 1)",
                 Sample::Type::kGauge,
                 {{"version", std::string(core::kVersion)}},
                 1.0});
  auto up = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started);
  out.push_back({"talvik_uptime_seconds",
                 "Seconds since the framework started",
                 Sample::Type::kGauge,
                 {},
                 up.count()});
  if (auto disk = platform::disk_space(s.data_dir)) {
    out.push_back({"talvik_data_disk_free_bytes",
                   "Bytes free for this user on the file system of the data folder",
                   Sample::Type::kGauge,
                   {},
                   static_cast<double>(disk->available)});
    out.push_back({"talvik_data_disk_size_bytes",
                   "Size of the file system of the data folder",
                   Sample::Type::kGauge,
                   {},
                   static_cast<double>(disk->total)});
  }
}

void bot_samples(const Services& s, std::vector<Sample>& out) {
  if (!s.bots || !s.manager) return;
  static constexpr std::string_view kStates[] = {"starting", "running", "reconnecting", "stopped",
                                                 "fatal"};
  for (const auto& id : s.bots->ids()) {
    // A bot's counters are there from its first scrape on, at 0: rate() sees the first failure.
    metrics::bot_series_at_zero(id);
    auto state = s.manager->bot_state(id);
    std::string_view name = state ? state->name() : std::string_view("stopped");
    out.push_back({"talvik_bot_up",
                   "1 while the bot's session is running",
                   Sample::Type::kGauge,
                   {{"bot", id}},
                   name == "running" ? 1.0 : 0.0});
    // Every state, 1 for the current one: a state that ends shows as 0, not as a series gone.
    for (std::string_view st : kStates) {
      out.push_back({"talvik_bot_state",
                     "The bot's session state (1 for the current one, 0 for the others)",
                     Sample::Type::kGauge,
                     {{"bot", id}, {"state", std::string(st)}},
                     st == name ? 1.0 : 0.0});
    }
  }
}

void store_samples(const Services& s, std::vector<Sample>& out) {
  if (!s.store) return;
  store::LogWriterStats st = s.store->log_writer_stats();
  out.push_back({"talvik_log_queue_depth",
                 "Message-log rows waiting for the writer",
                 Sample::Type::kGauge,
                 {},
                 static_cast<double>(st.queued)});
  out.push_back({"talvik_log_queue_capacity",
                 "Rows the message-log queue holds before refusing",
                 Sample::Type::kGauge,
                 {},
                 static_cast<double>(store::kLogQueueDefaultCapacity)});
  out.push_back({"talvik_log_rows_written_total",
                 "Message-log rows committed",
                 Sample::Type::kCounter,
                 {},
                 static_cast<double>(st.written)});
  out.push_back({"talvik_log_rows_failed_total",
                 "Message-log rows whose write failed",
                 Sample::Type::kCounter,
                 {},
                 static_cast<double>(st.failed)});
  out.push_back({"talvik_log_rows_refused_total",
                 "Message-log rows refused by a full queue",
                 Sample::Type::kCounter,
                 {},
                 static_cast<double>(st.refused)});
}

}  // namespace

net::ServerResponse metrics_answer(const Services& s) {
  // The node-wide histograms are there from the first scrape, at zero, so that a rate over
  // them has a start and an alert on them is not silent until the first send.
  (void)metrics::reply_send_seconds();
  (void)metrics::log_batch_commit_seconds();
  internal::webhook_series_at_zero();
  // The process-wide series first, then what is read from the running objects now. Passed to
  // this call alone: two scrapes at once must not see each other's samples.
  auto now = [&s](std::vector<Sample>& out) {
    process_samples(s, out);
    bot_samples(s, out);
    store_samples(s, out);
  };
  return net::ServerResponse::text(200, metrics::render(now), metrics::kContentType);
}

asio::awaitable<net::ServerResponse> health_answer(std::shared_ptr<Services> s) {
  if (!s->store) co_return net::ServerResponse::text(503, "store: not open\n");
  // A write, not a read: a full disk or a read-only file system must show here.
  auto probe = [store = s->store] {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return store->config_set("health.last_probe", std::to_string(now));
  };
  Status wrote = co_await net::on_store_call(*s->blocking, std::move(probe));
  if (!wrote) {
    co_return net::ServerResponse::text(503, fmt::format("store: {}\n", wrote.error().message()));
  }
  co_return net::ServerResponse::text(200, "ok\n");
}

net::ServerResponse ready_answer(const Services& s) {
  using Kind = gateway::BotState::Kind;
  const auto limit = std::chrono::seconds(ready_reconnect_seconds());
  const auto now = std::chrono::steady_clock::now();
  std::size_t never_ran = 0;
  std::size_t reconnecting_long = 0;
  std::size_t failed = 0;
  if (s.bots && s.manager) {
    for (const auto& id : s.bots->ids()) {
      auto h = s.manager->bot_history(id);
      // Stopped is the operator's choice; running is ready.
      if (h && (h->kind == Kind::kRunning || h->kind == Kind::kStopped)) continue;
      if (!h || h->kind == Kind::kFatal) {
        ++failed;
      } else if (!h->ever_running) {
        // Starting, or retrying without ever having connected: a wrong secret retries for
        // good and must not look like a node that works.
        ++never_ran;
      } else if (h->kind == Kind::kReconnecting && now - h->since >= limit) {
        ++reconnecting_long;
      }
    }
  }
  // Counts only: the answer is given without a token, so it names no bot.
  if (never_ran + reconnecting_long + failed > 0) {
    std::string body = "not ready:";
    if (never_ran > 0) body += fmt::format(" {} bot(s) not yet connected;", never_ran);
    if (reconnecting_long > 0) {
      body += fmt::format(" {} bot(s) reconnecting for {} s or more;", reconnecting_long,
                          limit.count());
    }
    if (failed > 0) body += fmt::format(" {} bot(s) failed or not started;", failed);
    body.back() = '\n';
    return net::ServerResponse::text(503, std::move(body));
  }
  return net::ServerResponse::text(200, "ok\n");
}

}  // namespace talvik::admin
