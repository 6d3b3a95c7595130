// Event pipeline throughput on this machine:
//   convert_event alone, handle_dispatch without storage, handle_dispatch with the message log
//   on a real database file (the production path), and the same with the "EVENT" line on.
// For each: dispatches per second (wall and CPU) and heap allocations per event on the
// pipeline's thread (every malloc, C++ and SQLite alike). The store's log writer commits the
// rows on a thread of its own: the wall figure waits until they are all written, the CPU and
// allocation figures are the pipeline thread's only. The sink encodes each event once, the way
// the app host's dispatch does before queueing it for its apps.
// Usage: pipeline_bench [events]   (default 50000)

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "pipeline/pipeline.h"
#include "store/store.h"

// ---- allocation counting --------------------------------------------------------------------
// The benchmark replaces malloc and friends with counting forwards to glibc; only the thread
// that turns counting on is counted.

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {
thread_local bool t_counting = false;
thread_local std::uint64_t t_allocs = 0;
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  if (t_counting) ++t_allocs;
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  if (t_counting) ++t_allocs;
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  if (t_counting) ++t_allocs;
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using talvik::pipeline::EventPipeline;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Sample {
  std::string t;
  std::string id;
  json::value d;
  std::string text;  // d as QQ sends it (compact), as a gateway frame carries it
};

// Group @-messages and C2C messages shaped like QQ's, with ids of QQ's length.
std::vector<Sample> make_samples(std::size_t n) {
  std::vector<Sample> out;
  out.reserve(n);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string msg_id = fmt::format("ROBOT1.0_{:016x}{:016x}{:08x}", rng(), rng(), i);
    if (i % 4 == 3) {
      out.push_back({"C2C_MESSAGE_CREATE",
                     fmt::format("C2C_MESSAGE_CREATE:{:016x}{:08x}", rng(), i),
                     json::parse(fmt::format(
                         R"({{"author":{{"user_openid":"E4F4AEA33253A2797FB897C50B81D7ED"}},)"
                         R"("content":"查询 深圳 天气","id":"{}",)"
                         R"("timestamp":"2024-01-03T21:04:25+08:00"}})",
                         msg_id))});
    } else {
      out.push_back({"GROUP_AT_MESSAGE_CREATE",
                     fmt::format("GROUP_AT_MESSAGE_CREATE:{:016x}{:08x}", rng(), i),
                     json::parse(fmt::format(
                         R"({{"author":{{"id":"E4F4AEA33253A2797FB897C50B81D7ED",)"
                         R"("member_openid":"E4F4AEA33253A2797FB897C50B81D7ED",)"
                         R"("union_openid":"D3A0C1D2E5F6A7B8C9D0E1F2A3B4C5D6"}},)"
                         R"("content":" <@!102000001> 天气 深圳","group_id":"C9F778FE6ADF9D1D",)"
                         R"("group_openid":"C9F778FE6ADF9D1D1DBE395BF744A33A","id":"{}",)"
                         R"("timestamp":"2024-01-03T21:04:25+08:00"}})",
                         msg_id))});
    }
    out.back().text = json::serialize(out.back().d);
  }
  return out;
}

class NullLayer final : public talvik::log::Layer {
 public:
  void on_record(const talvik::log::Record& r) override { bytes += r.message.size(); }
  std::atomic<std::uint64_t> bytes{0};
};

void report(const char* name, std::size_t n, double wall, double cpu, std::uint64_t allocs) {
  fmt::print(
      "{:<44} {:>9.0f} events/s wall  {:>9.0f} events/s cpu  {:>6.2f} us/event  "
      "{:>6.1f} allocs/event\n",
      name, static_cast<double>(n) / wall, static_cast<double>(n) / cpu,
      cpu * 1e6 / static_cast<double>(n), static_cast<double>(allocs) / static_cast<double>(n));
}

template <class F>
void measure(const char* name, std::size_t n, F&& body) {
  const auto wall0 = Clock::now();
  const double cpu0 = cpu_seconds();
  t_allocs = 0;
  t_counting = true;
  body();
  t_counting = false;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  report(name, n, wall, cpu_seconds() - cpu0, t_allocs);
}

// Runs `samples` through a pipeline whose sink encodes every event, as the app host does.
void through_pipeline(const char* name, const std::vector<Sample>& samples,
                      std::shared_ptr<talvik::store::Store> store, bool live = false,
                      bool with_text = false) {
  boost::asio::io_context io;
  auto pipeline = EventPipeline::create(io.get_executor(), store, nullptr);
  std::uint64_t received = 0;
  std::string encoded;
  pipeline->set_sink([&](const talvik::proto::v2::Event& e) {
    e.SerializeToString(&encoded);
    ++received;
  });
  std::uint64_t live_bytes = 0;
  if (live) {
    pipeline->set_live([&](std::string_view, std::string json) { live_bytes += json.size(); });
  }
  measure(name, samples.size(), [&] {
    for (const Sample& s : samples) {
      (void)pipeline->handle_dispatch("102000001", s.t, s.id, s.d,
                                      with_text ? std::string_view(s.text) : std::string_view());
    }
    // The wall figure ends when every log row is in the database.
    if (store) store->flush();
  });
  if (received != samples.size()) fmt::print("  (the sink saw {} events)\n", received);
  if (store) {
    const auto ws = store->log_writer_stats();
    if (ws.refused + ws.failed > 0) {
      fmt::print("  (log writer: {} rows refused, {} failed)\n", ws.refused, ws.failed);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
  const auto samples = make_samples(n);
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("talvik-pipeline-bench-{}", ::getpid());
  fs::create_directories(dir);

  talvik::log::install(talvik::log::Filter::parse("warn"), {});
  fmt::print("pipeline_bench: {} events (3 group @-messages : 1 C2C message)\n", n);

  measure("convert_event", n, [&] {
    for (const Sample& s : samples) {
      auto conv = talvik::pipeline::convert_event("102000001", s.t, s.id, s.d, 1700000000000);
      if (!conv) std::abort();
    }
  });

  {
    // The EVENT line alone, both ways its raw member is made.
    std::vector<talvik::pipeline::ConvertedEvent> converted;
    converted.reserve(n);
    for (const Sample& s : samples) {
      converted.push_back(
          *talvik::pipeline::convert_event("102000001", s.t, s.id, s.d, 1700000000000));
    }
    std::size_t bytes = 0;
    for (int round = 0; round < 2; ++round) {
      measure("EVENT line, d serialised", n, [&] {
        for (std::size_t i = 0; i < n; ++i) {
          const Sample& s = samples[i];
          bytes += talvik::pipeline::event_line_json(s.t, "102000001", s.id, converted[i], s.d, 6)
                       .size();
        }
      });
      measure("EVENT line, d's text from the frame", n, [&] {
        for (std::size_t i = 0; i < n; ++i) {
          const Sample& s = samples[i];
          bytes += talvik::pipeline::event_line_json(s.t, "102000001", s.id, converted[i], s.d, 6,
                                                     s.text)
                       .size();
        }
      });
    }
    if (bytes == 0) std::abort();
  }

  {
    // No sink: what dedupe, credentials and conversion cost without encoding for the apps.
    boost::asio::io_context io;
    auto pipeline = EventPipeline::create(io.get_executor(), nullptr, nullptr);
    measure("handle_dispatch, no storage, no sink", n, [&] {
      for (const Sample& s : samples) (void)pipeline->handle_dispatch("102000001", s.t, s.id, s.d);
    });
  }
  through_pipeline("handle_dispatch, no storage", samples, nullptr);

  {
    auto store = talvik::store::Store::open(dir / "talvik.db");
    if (!store) {
      fmt::print(stderr, "open: {}\n", store.error().message());
      return 1;
    }
    through_pipeline("handle_dispatch + message log (production)", samples, *store);
  }
  {
    auto layer = std::make_shared<NullLayer>();
    talvik::log::install(talvik::log::Filter::parse("info"), {layer});
    auto store = talvik::store::Store::open(dir / "talvik-info.db");
    if (!store) return 1;
    through_pipeline("handle_dispatch + message log + EVENT line + live feed", samples, *store,
                     true);
    talvik::log::install(talvik::log::Filter::parse("warn"), {});
  }
  {
    // What a gateway dispatch costs: the line's raw member copied from the frame's text.
    auto layer = std::make_shared<NullLayer>();
    talvik::log::install(talvik::log::Filter::parse("info"), {layer});
    auto store = talvik::store::Store::open(dir / "talvik-text.db");
    if (!store) return 1;
    through_pipeline("  the same, d's text from the frame", samples, *store, true, true);
    talvik::log::install(talvik::log::Filter::parse("warn"), {});
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
