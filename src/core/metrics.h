#pragma once
// The process's metrics, for monitoring that reads the Prometheus text format.
//
// Counters, gauges and histograms live in one registry for the whole process. Modules fetch a
// handle once (per bot, per app, ...) and keep it: updating a handle is a few atomic
// operations and never allocates, so counting on the message road costs next to nothing, while
// looking a series up by its labels takes a lock and belongs outside hot loops.
//
//   auto sent = metrics::counter("talvik_replies_sent_total", "Replies QQ accepted",
//                                {{"bot", bot_id}});
//   sent.inc();
//
// Figures that already exist elsewhere (a bot's state, a queue's depth) are read when
// /metrics is scraped, through a collector, instead of being mirrored into a gauge.
//
// Thread safety: every function and handle may be used from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
}  // namespace prometheus

namespace talvik::metrics {

namespace internal {
struct HistogramCell;
}

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A handle to one series, valid for the life of the process. A default-made handle counts
// nothing, so an object built without metrics (a test fixture, say) needs no special case.
class Counter {
 public:
  Counter() = default;
  void inc(double by = 1) const noexcept;
  double value() const noexcept;

 private:
  friend Counter counter(std::string_view, std::string_view, Labels);
  explicit Counter(prometheus::Counter* c) : c_(c) {}
  prometheus::Counter* c_ = nullptr;
};

class Gauge {
 public:
  Gauge() = default;
  void set(double v) const noexcept;
  void inc(double by = 1) const noexcept;
  void dec(double by = 1) const noexcept;
  double value() const noexcept;

 private:
  friend Gauge gauge(std::string_view, std::string_view, Labels);
  explicit Gauge(prometheus::Gauge* g) : g_(g) {}
  prometheus::Gauge* g_ = nullptr;
};

// Unlike prometheus-cpp's histogram, which takes a mutex per observation, ours is a bucket
// search and three relaxed atomic additions: a node-wide histogram is updated by every I/O
// thread at once.
class Histogram {
 public:
  Histogram() = default;
  void observe(double v) const noexcept;
  // Observations so far (for tests and benchmarks).
  std::uint64_t count() const noexcept;

 private:
  friend Histogram histogram(std::string_view, std::string_view, std::span<const double>, Labels);
  explicit Histogram(internal::HistogramCell* h) : h_(h) {}
  internal::HistogramCell* h_ = nullptr;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Observes the seconds from its making to its end into `h`.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram h) noexcept : h_(h), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() { h_.observe(seconds_since(start_)); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram h_;
  std::chrono::steady_clock::time_point start_;
};

// The series of family `name` with `labels`, made on first use. The first call for a name
// fixes its help text (and a histogram's buckets). Names and label names follow Prometheus'
// rules; a bad one is a programming error and aborts.
Counter counter(std::string_view name, std::string_view help, Labels labels = {});
Gauge gauge(std::string_view name, std::string_view help, Labels labels = {});
Histogram histogram(std::string_view name, std::string_view help, std::span<const double> buckets,
                    Labels labels = {});

// Seconds, from 0.5 ms to 10 s: what a local call or a round trip to QQ takes.
std::span<const double> latency_buckets();

// A sample read at scrape time.
struct Sample {
  enum class Type { kGauge, kCounter };
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};
using Collector = std::function<void(std::vector<Sample>&)>;

// Registers a collector until the handle is destroyed. A collector runs on the scraping
// thread and must not block for long.
class CollectorHandle {
 public:
  CollectorHandle() = default;
  CollectorHandle(CollectorHandle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  CollectorHandle& operator=(CollectorHandle&& other) noexcept;
  ~CollectorHandle();

 private:
  friend CollectorHandle add_collector(Collector);
  explicit CollectorHandle(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};
[[nodiscard]] CollectorHandle add_collector(Collector collector);

// Every series and collected sample in the text exposition format (version 0.0.4), with the
// samples `extra` adds for this call alone (figures of the caller's own objects).
std::string render(const Collector& extra = {});

// The content type of `render`'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace talvik::metrics
