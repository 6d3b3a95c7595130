/*
 * Keeps counters and gauges in a prometheus-cpp registry and histograms in cells of its own, and
 * writes both, with the samples that collectors supply, as one text page. Lookups go through the
 * single Families object under its mutex and return handles that hold a raw pointer to the series.
 * Updates follow that pointer without taking the mutex. A scrape snapshots the stored series and
 * copies the collectors under the mutex, then releases it, runs the collectors and appends their
 * samples.
 */
#include "core/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace talvik::metrics {

namespace internal {

// Storage of one histogram series. It has one more counter than bounds, so 14 bounds give 15
// counters. Because `bounds` is a reference, the family's vector must stay in place and unchanged
// while the cell exists.
struct HistogramCell {
  explicit HistogramCell(const std::vector<double>& b)
      : bounds(b), counts(new std::atomic<std::uint64_t>[b.size() + 1]) {
    for (std::size_t i = 0; i <= b.size(); ++i) counts[i].store(0, std::memory_order_relaxed);
  }
  const std::vector<double>& bounds;                     // ascending; owned by the family
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts;  // per bucket, the last is +Inf
  std::atomic<double> sum{0};
  // Backs Histogram::count(); collect() adds up the buckets instead.
  std::atomic<std::uint64_t> count{0};
};

}  // namespace internal

namespace {

// Cells are held by pointer, and a handle keeps that raw pointer, so a cell must not be erased or
// replaced once it has been handed out.
struct HistogramFamily {
  std::string help;
  std::vector<double> bounds;
  std::map<prometheus::Labels, std::unique_ptr<internal::HistogramCell>> cells;
};

// Families by name, so that a second lookup of a name finds the family the first one made.
// prometheus-cpp's registry would make a second family of the same name instead.
struct Families {
  // Guards the maps and `next_collector`. It is not recursive: code that holds it must not call
  // counter(), gauge(), histogram() or add_collector().
  std::mutex mu;
  prometheus::Registry registry{prometheus::Registry::InsertBehavior::Merge};
  // The registry owns the families; these are plain pointers to them. std::less<> allows a lookup
  // by string_view without building a string.
  std::map<std::string, prometheus::Family<prometheus::Counter>*, std::less<>> counters;
  std::map<std::string, prometheus::Family<prometheus::Gauge>*, std::less<>> gauges;
  std::map<std::string, HistogramFamily, std::less<>> histograms;
  std::map<std::uint64_t, Collector> collectors;
  // Starts at 1 because id 0 marks a CollectorHandle that has nothing registered.
  std::uint64_t next_collector = 1;
};

// Never destroyed: handles may be used by threads that outlive static destruction.
Families& families() {
  static auto* f = new Families();
  return *f;
}

// The result is a sorted map, so the same labels given in another order find the same series. If a
// label name is repeated, emplace keeps its first value.
prometheus::Labels to_labels(Labels labels) {
  prometheus::Labels out;
  for (const auto& [k, v] : labels) out.emplace(std::string(k), std::string(v));
  return out;
}

// Finds or registers the family of `name`. The caller must hold Families::mu, since the lookup and
// the insertion have to be one step. On a hit `help` is ignored.
template <class T, class Map>
prometheus::Family<T>& family(Map& map, prometheus::Registry& registry, std::string_view name,
                              std::string_view help) {
  auto it = map.find(name);
  if (it != map.end()) return *it->second;
  try {
    auto& fam = prometheus::detail::Builder<T>()
                    .Name(std::string(name))
                    .Help(std::string(help))
                    .Register(registry);
    map.emplace(std::string(name), &fam);
    return fam;
  } catch (const std::exception& e) {
    // A bad name is a bug in the caller, not a condition to handle at run time.
    std::fprintf(stderr, "metrics: %s: %s\n", std::string(name).c_str(), e.what());
    std::abort();
  }
}

// Family::Add returns the existing metric when these labels are already present, so repeated
// lookups share one series. The family owns the metric, which lets the handles keep its address.
template <class T, class... Args>
T& add(prometheus::Family<T>& fam, Labels labels, Args&&... args) {
  try {
    return fam.Add(to_labels(labels), std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "metrics: bad labels: %s\n", e.what());
    std::abort();
  }
}

// The text format's escapes for a label value and a help text.
void escape(std::string& out, std::string_view text, bool quote) {
  // Working byte by byte leaves UTF-8 intact, since no multi-byte sequence contains any of these
  // three ASCII characters.
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        // Only label values stand between quotes; in a help text the quote falls through and is
        // copied as it is.
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
}

void append_number(std::string& out, double v) {
  char buf[64];
  // 17 significant digits let any finite double be read back exactly, at the price of output such
  // as 0.10000000000000001 for 0.1. The longest result is well below 64 characters.
  int n = std::snprintf(buf, sizeof buf, "%.17g", v);
  out.append(buf, static_cast<std::size_t>(n));
}

// Prometheus' rules: [a-zA-Z_:][a-zA-Z0-9_:]* for a metric, no ':' and no leading "__" for a
// label.
bool valid_name(std::string_view name, bool metric) {
  if (name.empty() || (!metric && name.starts_with("__"))) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (metric && c == ':');
    // A digit is accepted only after the first character: "p99" passes, "99p" does not.
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Copies one family into the library's form so that the same serializer writes it. The caller
// holds Families::mu, which keeps `cells` from changing, while observations may still arrive
// during the loop.
prometheus::MetricFamily collect(const std::string& name, const HistogramFamily& fam) {
  prometheus::MetricFamily out{name, fam.help, prometheus::MetricType::Histogram, {}};
  for (const auto& [labels, cell] : fam.cells) {
    prometheus::ClientMetric m;
    for (const auto& [k, v] : labels) m.label.push_back({k, v});
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= fam.bounds.size(); ++i) {
      // Cells count each bucket separately, while the format wants running totals: stored counts
      // of 2, 1 and 4 are reported as 2, 3 and 7.
      cumulative += cell->counts[i].load(std::memory_order_relaxed);
      m.histogram.bucket.push_back({cumulative, i < fam.bounds.size()
                                                    ? fam.bounds[i]
                                                    : std::numeric_limits<double>::infinity()});
    }
    // The buckets' total, not `count`: read at slightly different moments they could differ,
    // and the format wants the +Inf bucket to equal the count.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = cell->sum.load(std::memory_order_relaxed);
    out.metric.push_back(std::move(m));
  }
  return out;
}

}  // namespace

void Counter::inc(double by) const noexcept {
  if (c_ != nullptr) c_->Increment(by);
}
double Counter::value() const noexcept { return c_ != nullptr ? c_->Value() : 0; }

void Gauge::set(double v) const noexcept {
  if (g_ != nullptr) g_->Set(v);
}
void Gauge::inc(double by) const noexcept {
  if (g_ != nullptr) g_->Increment(by);
}
void Gauge::dec(double by) const noexcept {
  if (g_ != nullptr) g_->Decrement(by);
}
double Gauge::value() const noexcept { return g_ != nullptr ? g_->Value() : 0; }

// Adds to exactly one bucket. The comparison is strict, so a value equal to a bound belongs to
// that bound's bucket: with bounds 0.1 and 0.5, 0.1 goes to index 0, 0.3 to index 1, and 0.7 runs
// off the end to index 2, the +Inf bucket.
void Histogram::observe(double v) const noexcept {
  if (h_ == nullptr) return;
  const auto& b = h_->bounds;
  // A dozen bounds: a linear search is as fast as a binary one and simpler.
  std::size_t i = 0;
  while (i < b.size() && v > b[i]) ++i;
  h_->counts[i].fetch_add(1, std::memory_order_relaxed);
  h_->sum.fetch_add(v, std::memory_order_relaxed);
  h_->count.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Histogram::count() const noexcept {
  return h_ != nullptr ? h_->count.load(std::memory_order_relaxed) : 0;
}

Counter counter(std::string_view name, std::string_view help, Labels labels) {
  auto& f = families();
  // Held across both the family lookup and the Add, so two threads asking for a new name at once
  // cannot both register it.
  std::lock_guard lock(f.mu);
  auto& fam = family<prometheus::Counter>(f.counters, f.registry, name, help);
  return Counter(&add(fam, labels));
}

Gauge gauge(std::string_view name, std::string_view help, Labels labels) {
  auto& f = families();
  std::lock_guard lock(f.mu);
  auto& fam = family<prometheus::Gauge>(f.gauges, f.registry, name, help);
  return Gauge(&add(fam, labels));
}

Histogram histogram(std::string_view name, std::string_view help, std::span<const double> buckets,
                    Labels labels) {
  auto& f = families();
  std::lock_guard lock(f.mu);
  auto it = f.histograms.find(name);
  // Name and buckets are checked only when the family is made; later calls for the name have their
  // `help` and `buckets` ignored.
  if (it == f.histograms.end()) {
    // The registry checks the names of its own families; ours are checked here.
    if (!valid_name(name, true)) {
      std::fprintf(stderr, "metrics: bad name %s\n", std::string(name).c_str());
      std::abort();
    }
    for (std::size_t i = 1; i < buckets.size(); ++i) {
      // Written as a negated "less than" so that equal neighbours and NaN are refused as well.
      if (!(buckets[i - 1] < buckets[i])) {
        std::fprintf(stderr, "metrics: %s: buckets not ascending\n", std::string(name).c_str());
        std::abort();
      }
    }
    // The bounds are copied, so the caller's span need not outlive the call. Map nodes do not
    // move, which keeps the cells' references to these bounds valid as more families are added.
    it = f.histograms
             .emplace(
                 std::string(name),
                 HistogramFamily{
                     std::string(help), std::vector<double>(buckets.begin(), buckets.end()), {}})
             .first;
  }
  HistogramFamily& fam = it->second;
  for (const auto& [k, v] : labels) {
    // "le" is reserved: the serializer writes each bucket's upper bound under that label.
    if (!valid_name(k, false) || k == "le") {
      std::fprintf(stderr, "metrics: bad label %s\n", std::string(k).c_str());
      std::abort();
    }
  }
  auto key = to_labels(labels);
  auto cell = fam.cells.find(key);
  if (cell == fam.cells.end()) {
    cell = fam.cells.emplace(std::move(key), std::make_unique<internal::HistogramCell>(fam.bounds))
               .first;
  }
  return Histogram(cell->second.get());
}

std::span<const double> latency_buckets() {
  // Static, because the returned span refers to the array itself.
  static constexpr std::array<double, 14> kBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kBuckets;
}

CollectorHandle& CollectorHandle::operator=(CollectorHandle&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties `other`, the outer one installs its id here, and `old` takes the
    // id held before and unregisters it on leaving the block. With 3 here and 7 in `other`, this
    // ends with 7, `other` with 0, and collector 3 is erased.
    CollectorHandle old(std::exchange(id_, std::exchange(other.id_, 0)));
  }
  return *this;
}

CollectorHandle::~CollectorHandle() {
  // A default-made or moved-from handle has nothing to erase, and returns before taking the lock.
  if (id_ == 0) return;
  auto& f = families();
  std::lock_guard lock(f.mu);
  f.collectors.erase(id_);
}

CollectorHandle add_collector(Collector collector) {
  auto& f = families();
  std::lock_guard lock(f.mu);
  std::uint64_t id = f.next_collector++;
  f.collectors.emplace(id, std::move(collector));
  return CollectorHandle(id);
}

std::string render(const Collector& extra) {
  auto& f = families();
  std::vector<Collector> collectors;
  std::vector<prometheus::MetricFamily> collected;
  {
    std::lock_guard lock(f.mu);
    collected = f.registry.Collect();
    for (const auto& [name, fam] : f.histograms) collected.push_back(collect(name, fam));
    // Copied so that they can be called once the lock is released.
    for (const auto& [id, c] : f.collectors) collectors.push_back(c);
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, collected);
  std::string out = std::move(text).str();

  // Collectors run without the lock: one may look up a series of its own.
  std::vector<Sample> samples;
  for (const auto& c : collectors) c(samples);
  // The default argument is an empty std::function, and calling one would throw.
  if (extra) extra(samples);
  // Samples of one family are written together under one HELP and TYPE line, as the format
  // requires, in the order their families first appear.
  std::vector<std::string_view> order;
  // Holds views of the sample names and pointers to the samples, so `samples` must not change from
  // here on.
  std::map<std::string_view, std::vector<const Sample*>, std::less<>> by_name;
  for (const auto& s : samples) {
    auto [it, fresh] = by_name.try_emplace(s.name);
    if (fresh) order.push_back(s.name);
    it->second.push_back(&s);
  }
  for (std::string_view name : order) {
    const auto& group = by_name[name];
    out += "# HELP ";
    out += name;
    out.push_back(' ');
    // Help and type come from the group's first sample; those of later samples with the same name
    // are not looked at.
    escape(out, group.front()->help, false);
    out += "\n# TYPE ";
    out += name;
    out += group.front()->type == Sample::Type::kCounter ? " counter\n" : " gauge\n";
    for (const Sample* s : group) {
      out += name;
      if (!s->labels.empty()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, v] : s->labels) {
          if (!first) out.push_back(',');
          first = false;
          out += k;
          out += "=\"";
          escape(out, v, true);
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      append_number(out, s->value);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace talvik::metrics
