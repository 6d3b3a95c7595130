#include "core/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace talvik::metrics {
namespace {

// Families by name, so that a second lookup of a name finds the family the first one made.
// prometheus-cpp's registry would make a second family of the same name instead.
struct Families {
  std::mutex mu;
  prometheus::Registry registry{prometheus::Registry::InsertBehavior::Merge};
  std::map<std::string, prometheus::Family<prometheus::Counter>*, std::less<>> counters;
  std::map<std::string, prometheus::Family<prometheus::Gauge>*, std::less<>> gauges;
  std::map<std::string, prometheus::Family<prometheus::Histogram>*, std::less<>> histograms;
  std::map<std::string, std::vector<double>, std::less<>> buckets;
  std::map<std::uint64_t, Collector> collectors;
  std::uint64_t next_collector = 1;
};

// Never destroyed: handles may be used by threads that outlive static destruction.
Families& families() {
  static auto* f = new Families();
  return *f;
}

prometheus::Labels to_labels(Labels labels) {
  prometheus::Labels out;
  for (const auto& [k, v] : labels) out.emplace(std::string(k), std::string(v));
  return out;
}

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
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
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
  int n = std::snprintf(buf, sizeof buf, "%.17g", v);
  out.append(buf, static_cast<std::size_t>(n));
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

void Histogram::observe(double v) const noexcept {
  if (h_ != nullptr) h_->Observe(v);
}

Counter counter(std::string_view name, std::string_view help, Labels labels) {
  auto& f = families();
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

Histogram histogram(std::string_view name, std::string_view help,
                    std::span<const double> buckets, Labels labels) {
  auto& f = families();
  std::lock_guard lock(f.mu);
  auto& fam = family<prometheus::Histogram>(f.histograms, f.registry, name, help);
  auto b = f.buckets.find(name);
  if (b == f.buckets.end()) {
    b = f.buckets.emplace(std::string(name), std::vector<double>(buckets.begin(), buckets.end()))
            .first;
  }
  return Histogram(&add(fam, labels, prometheus::Histogram::BucketBoundaries(b->second)));
}

std::span<const double> latency_buckets() {
  static constexpr std::array<double, 12> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,    10};
  return kBuckets;
}

CollectorHandle& CollectorHandle::operator=(CollectorHandle&& other) noexcept {
  if (this != &other) {
    CollectorHandle old(std::exchange(id_, std::exchange(other.id_, 0)));
  }
  return *this;
}

CollectorHandle::~CollectorHandle() {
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
    for (const auto& [id, c] : f.collectors) collectors.push_back(c);
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, collected);
  std::string out = std::move(text).str();

  // Collectors run without the lock: one may look up a series of its own.
  std::vector<Sample> samples;
  for (const auto& c : collectors) c(samples);
  if (extra) extra(samples);
  // Samples of one family are written together under one HELP and TYPE line, as the format
  // requires, in the order their families first appear.
  std::vector<std::string_view> order;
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
