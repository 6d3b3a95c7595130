// What monitoring and service managers ask of a running framework: /metrics in the Prometheus
// text format, /healthz (the process answers and its store takes a write) and /readyz (every
// configured bot is running or retrying).

#include "admin/ops_routes.h"

#include <fmt/format.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <filesystem>

#include "admin/internal/routes.h"
#include "admin/sysinfo.h"
#include "core/metrics.h"
#include "core/metrics_series.h"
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
#endif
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
  for (const auto& id : s.bots->ids()) {
    auto state = s.manager->bot_state(id);
    std::string_view name = state ? state->name() : std::string_view("stopped");
    out.push_back({"talvik_bot_up",
                   "1 while the bot's session is running",
                   Sample::Type::kGauge,
                   {{"bot", id}},
                   name == "running" ? 1.0 : 0.0});
    out.push_back({"talvik_bot_state",
                   "The bot's session state (1 for the current one)",
                   Sample::Type::kGauge,
                   {{"bot", id}, {"state", std::string(name)}},
                   1.0});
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
  Status wrote = co_await internal::on_store_call(std::move(probe));
  if (!wrote) {
    co_return net::ServerResponse::text(503, fmt::format("store: {}\n", wrote.error().message()));
  }
  co_return net::ServerResponse::text(200, "ok\n");
}

net::ServerResponse ready_answer(const Services& s) {
  std::size_t waiting = 0;
  if (s.bots && s.manager) {
    for (const auto& id : s.bots->ids()) {
      auto state = s.manager->bot_state(id);
      // Reconnecting is a session retrying within its back-off; stopped is the operator's
      // choice. Starting and fatal are not ready.
      if (state && (state->kind == gateway::BotState::Kind::kRunning ||
                    state->kind == gateway::BotState::Kind::kReconnecting ||
                    state->kind == gateway::BotState::Kind::kStopped)) {
        continue;
      }
      ++waiting;
    }
  }
  // Counts only: the answer is given without a token, so it names no bot.
  if (waiting > 0) {
    return net::ServerResponse::text(
        503, fmt::format("not ready: {} bot(s) starting or failed\n", waiting));
  }
  return net::ServerResponse::text(200, "ok\n");
}

}  // namespace talvik::admin
