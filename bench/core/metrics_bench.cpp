// What counting costs on the message road, per operation:
//   BM_CounterInc            one counter increment (a handle fetched once)
//   BM_HistogramObserve      one observation into our histogram (relaxed atomics)
//   BM_PrometheusObserve     the same into prometheus-cpp's histogram (a mutex per call), for
//                            comparison: why node-wide histograms are our own
//   BM_SessionEvent          a gateway session counting a dispatch by type (3 types seen)
//   BM_CountReply/N          one finished send counted for one of N bots (shared-lock lookup
//                            of the bot's handles, counter, latency histogram)
//   BM_PerMessage            what one answered message counts in all: event by type,
//                            delivery, host call timer, reply with latency, a 64th of a batch
//                            commit timer
// Threads: each benchmark also runs with 2 threads on one series, the contended case.
#include <benchmark/benchmark.h>

#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <string>
#include <vector>

#include "core/metrics_series.h"

namespace talvik::metrics {
namespace {

void BM_CounterInc(benchmark::State& state) {
  static const Counter c = counter("bench_counter_total", "Bench");
  for (auto _ : state) c.inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2);

void BM_HistogramObserve(benchmark::State& state) {
  static const Histogram h = histogram("bench_seconds", "Bench", latency_buckets());
  double v = 0.0003;
  for (auto _ : state) {
    h.observe(v);
    v = v < 1 ? v * 1.7 : 0.0003;  // walk the buckets
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2);

void BM_PrometheusObserve(benchmark::State& state) {
  static prometheus::Registry registry;
  static prometheus::Histogram& h =
      prometheus::BuildHistogram()
          .Name("bench_prom_seconds")
          .Register(registry)
          .Add({}, prometheus::Histogram::BucketBoundaries(latency_buckets().begin(),
                                                           latency_buckets().end()));
  double v = 0.0003;
  for (auto _ : state) {
    h.Observe(v);
    v = v < 1 ? v * 1.7 : 0.0003;
  }
}
BENCHMARK(BM_PrometheusObserve)->Threads(1)->Threads(2);

void BM_SessionEvent(benchmark::State& state) {
  BotSessionSeries s("bench-bot-" + std::to_string(state.thread_index()));
  const std::string types[] = {"READY_LIKE_X", "C2C_MESSAGE_CREATE", "GROUP_AT_MESSAGE_CREATE"};
  for (const auto& t : types) s.event(t);
  for (auto _ : state) s.event(types[2]);
}
BENCHMARK(BM_SessionEvent)->Threads(1)->Threads(2);

void BM_CountReply(benchmark::State& state) {
  const auto bots = static_cast<int>(state.range(0));
  std::vector<std::string> ids;
  for (int i = 0; i < bots; ++i) ids.push_back("102" + std::to_string(100000 + i));
  for (const auto& id : ids) count_reply(id, 0, 0.001);
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    count_reply(ids[i % ids.size()], 0, 0.004);
    i += 7;
  }
}
BENCHMARK(BM_CountReply)->Arg(1)->Arg(10000)->Threads(1)->Threads(2);

void BM_PerMessage(benchmark::State& state) {
  BotSessionSeries s("bench-msg-" + std::to_string(state.thread_index()));
  const AppSeries app = app_series("bench-app");
  const Histogram commit = log_batch_commit_seconds();
  const std::string bot = "bench-msg-" + std::to_string(state.thread_index());
  int n = 0;
  for (auto _ : state) {
    s.event("GROUP_AT_MESSAGE_CREATE");
    app.delivered.inc();
    { ScopedTimer t(app.call_seconds); }
    count_reply(bot, 0, 0.004);
    if (++n % 64 == 0) ScopedTimer t(commit);
  }
}
BENCHMARK(BM_PerMessage)->Threads(1)->Threads(2);

}  // namespace
}  // namespace talvik::metrics

BENCHMARK_MAIN();
