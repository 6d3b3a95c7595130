#include "core/metrics_series.h"

#include <array>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace talvik::metrics {
namespace {

constexpr std::string_view kWebhookRefusedName = "talvik_webhook_refused_total";
constexpr std::string_view kWebhookRefusedHelp = "QQ callbacks refused, by reason";

// With is_transparent here and std::equal_to<> in the maps, find accepts a string_view, so looking
// up a known bot builds no std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// A bot's own series are a fixed few, so that a node of 10,000 bots stays near 100,000
// series; what has many values (event types, failure codes) is counted node-wide, with a cap.
constexpr std::string_view kEventsName = "talvik_bot_events_received_total";
constexpr std::string_view kEventsHelp = "Dispatches the bot received (gateway or callback)";
constexpr std::string_view kTypesName = "talvik_events_received_total";
constexpr std::string_view kTypesHelp = "Dispatches received by the node, by event type";
constexpr std::string_view kSentName = "talvik_replies_sent_total";
constexpr std::string_view kSentHelp = "Messages QQ accepted (or holds for content review)";
constexpr std::string_view kFailedName = "talvik_replies_failed_total";
constexpr std::string_view kFailedHelp = "Messages QQ refused (or that could not be sent)";
constexpr std::string_view kCodesName = "talvik_reply_failures_by_code_total";
constexpr std::string_view kCodesHelp = "Messages refused node-wide, by QQ's (or our) error code";

// One bot's counters, made together (all at 0) the first time the bot is seen.
struct BotCounters {
  Counter sent;
  Counter failed;
  Counter events;
};

// Node-wide counters by a label with open-ended values: the first `cap` values get a series
// each, later ones share "other".
class CappedFamily {
 public:
  CappedFamily(std::string_view name, std::string_view help, std::string_view label,
               std::size_t cap)
      : name_(name), help_(help), label_(label), cap_(cap) {}

  Counter get(std::string_view value) {
    {
      std::shared_lock lock(mu_);
      if (auto it = by_value_.find(value); it != by_value_.end()) return it->second;
      if (by_value_.size() >= cap_ && other_made_) return other_;
    }
    std::unique_lock lock(mu_);
    if (auto it = by_value_.find(value); it != by_value_.end()) return it->second;
    if (by_value_.size() >= cap_) {
      if (!other_made_) {
        other_ = counter(name_, help_, {{label_, "other"}});
        other_made_ = true;
      }
      return other_;
    }
    Counter c = counter(name_, help_, {{label_, value}});
    by_value_.emplace(std::string(value), c);
    return c;
  }

 private:
  std::string_view name_, help_, label_;
  std::size_t cap_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Counter, StringHash, std::equal_to<>> by_value_;
  Counter other_;
  bool other_made_ = false;
};

CappedFamily& event_types() {
  static auto* f =
      new CappedFamily(kTypesName, kTypesHelp, "type", BotSessionSeries::kMaxEventTypes);
  return *f;
}

CappedFamily& failure_codes() {
  static auto* f = new CappedFamily(kCodesName, kCodesHelp, "code", kMaxFailureCodes);
  return *f;
}

struct BotTable {
  std::shared_mutex mu;
  std::unordered_map<std::string, BotCounters, StringHash, std::equal_to<>> bots;
};

BotTable& bot_table() {
  static auto* t = new BotTable();  // never destroyed, like the registry
  return *t;
}

BotCounters bot_counters(std::string_view bot) {
  auto& t = bot_table();
  {
    std::shared_lock lock(t.mu);
    if (auto it = t.bots.find(bot); it != t.bots.end()) return it->second;
  }
  std::unique_lock lock(t.mu);
  if (auto it = t.bots.find(bot); it != t.bots.end()) return it->second;
  BotCounters c{counter(kSentName, kSentHelp, {{"bot", bot}}),
                counter(kFailedName, kFailedHelp, {{"bot", bot}}),
                counter(kEventsName, kEventsHelp, {{"bot", bot}})};
  t.bots.emplace(std::string(bot), c);
  return c;
}

}  // namespace

void bot_series_at_zero(std::string_view bot) { (void)bot_counters(bot); }

BotSessionSeries::BotSessionSeries(std::string_view bot)
    : bot_(bot),
      reconnects_(counter("talvik_bot_reconnects_total",
                          "Connection attempts of the bot's gateway session after the first",
                          {{"bot", bot}})),
      resumes_(counter("talvik_bot_resumes_total", "Gateway sessions resumed (RESUMED)",
                       {{"bot", bot}})),
      events_total_(bot_counters(bot).events) {}

void BotSessionSeries::event(std::string_view t) {
  if (bot_.empty()) return;
  events_total_.inc();
  for (auto& [name, c] : types_) {
    if (name == t) {
      c.inc();
      return;
    }
  }
  // A type this session has not seen: the node-wide handle, kept for the next one. Past the
  // node's cap every new name shares "other", so the session's list stays as short.
  Counter c = event_types().get(t);
  c.inc();
  if (types_.size() < kMaxEventTypes) types_.emplace_back(std::string(t), c);
}

void count_callback_event(std::string_view bot, std::string_view t) {
  bot_counters(bot).events.inc();
  event_types().get(t).inc();
}

void count_reply(std::string_view bot, std::int64_t failed_code, double seconds) {
  static const Histogram latency = reply_send_seconds();
  if (seconds >= 0) latency.observe(seconds);

  // The common case, a sent message of a bot this thread counted before, takes no lock: a
  // per-thread cache of handles, which never change once made. Contended, the table's
  // shared lock costs several times the counting itself (bench/core).
  struct Slot {
    std::string bot;
    BotCounters counters;
  };
  thread_local std::array<Slot, 64> cache;
  Slot& slot = cache[StringHash{}(bot) % cache.size()];
  if (slot.bot != bot) slot = Slot{std::string(bot), bot_counters(bot)};
  if (failed_code == 0) {
    slot.counters.sent.inc();
    return;
  }
  slot.counters.failed.inc();
  failure_codes().get(std::to_string(failed_code)).inc();
}

void count_webhook_refused(std::string_view reason) {
  counter(kWebhookRefusedName, kWebhookRefusedHelp, {{"reason", reason}}).inc();
}

void webhook_refused_at_zero(std::string_view reason) {
  (void)counter(kWebhookRefusedName, kWebhookRefusedHelp, {{"reason", reason}});
}

AppSeries app_series(std::string_view app) {
  return AppSeries{
      counter("talvik_app_events_delivered_total", "Events put on the app's queue", {{"app", app}}),
      counter("talvik_app_events_dropped_total", "Events dropped because the app's queue was full",
              {{"app", app}}),
      counter("talvik_app_crashes_total", "Faults caught in the app's code", {{"app", app}}),
      histogram("talvik_app_host_call_seconds", "The app's calls into the host", latency_buckets(),
                {{"app", app}}),
  };
}

Histogram reply_send_seconds() {
  // The static limits the registry lookup to the first call; later calls just copy the handle.
  static const Histogram h = histogram("talvik_reply_send_seconds",
                                       "Round trip of one message send to QQ", latency_buckets());
  return h;
}

Histogram log_batch_commit_seconds() {
  static const Histogram h =
      histogram("talvik_log_batch_commit_seconds", "One message-log batch written and committed",
                latency_buckets());
  return h;
}

}  // namespace talvik::metrics
