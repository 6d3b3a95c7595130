/*
 * Makes and updates the named series for bot sessions, replies, apps and the message log, using
 * the handles of core/metrics.h. Handles are looked up once and kept: in BotSessionSeries, in two
 * per-bot tables that live until the process ends, and in function-local statics for the node-wide
 * histograms. Event types and failure codes are capped, and the surplus shares a series labelled
 * other. count_reply tries the thread's own cache first, then the reply table under a shared lock,
 * then under an exclusive one.
 */
#include "core/metrics_series.h"

#include <array>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace talvik::metrics {
namespace {

// With is_transparent here and std::equal_to<> in the maps, find accepts a string_view, so looking
// up a known bot builds no std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// One bot's reply counters. Failure codes are few (a handful per bot in practice), so they
// are searched in a short list under the table's lock.
struct BotReplies {
  Counter sent;
  std::vector<std::pair<std::int64_t, Counter>> failed;
};

struct ReplyTable {
  // Held shared to search and count, exclusive to add a bot or a code. Making a series takes the
  // registry's mutex inside this one, so nothing may take the two in the opposite order.
  std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<BotReplies>, StringHash, std::equal_to<>> bots;
};

ReplyTable& replies() {
  static auto* t = new ReplyTable();  // never destroyed, like the registry
  return *t;
}

constexpr std::string_view kFailedName = "talvik_replies_failed_total";
constexpr std::string_view kFailedHelp = "Messages QQ refused (or that could not be sent), by code";

Counter failed_counter(std::string_view bot, std::int64_t code) {
  std::string c = std::to_string(code);
  return counter(kFailedName, kFailedHelp, {{"bot", bot}, {"code", c}});
}

}  // namespace

// Both series are made here and so are exported as 0 before the first reconnect or resume.
BotSessionSeries::BotSessionSeries(std::string_view bot)
    : bot_(bot),
      reconnects_(counter("talvik_bot_reconnects_total",
                          "Connection attempts of the bot's gateway session after the first",
                          {{"bot", bot}})),
      resumes_(counter("talvik_bot_resumes_total", "Gateway sessions resumed (RESUMED)",
                       {{"bot", bot}})) {}

void BotSessionSeries::event(std::string_view t) {
  // An empty name marks a default-made object; going on would create series with an empty bot
  // label.
  if (bot_.empty()) return;
  // Searched before the cap is checked, so a type with its own series keeps counting there once
  // the list is full.
  for (auto& [name, c] : events_) {
    if (name == t) {
      c.inc();
      return;
    }
  }
  constexpr std::string_view kName = "talvik_bot_events_received_total";
  constexpr std::string_view kHelp = "Dispatches received from the gateway, by event type";
  if (events_.size() >= kMaxEventTypes) {
    if (!other_made_) {
      other_ = counter(kName, kHelp, {{"bot", bot_}, {"type", "other"}});
      other_made_ = true;
    }
    other_.inc();
    return;
  }
  Counter c = counter(kName, kHelp, {{"bot", bot_}, {"type", t}});
  c.inc();
  events_.emplace_back(std::string(t), c);
}

void count_callback_event(std::string_view bot, std::string_view t) {
  struct Table {
    std::mutex mu;
    std::unordered_map<std::string, BotSessionSeries, StringHash, std::equal_to<>> bots;
  };
  static auto* table = new Table();  // never destroyed, like the registry
  // Held through the call to event too, since BotSessionSeries has no locking of its own.
  std::lock_guard lock(table->mu);
  auto it = table->bots.find(bot);
  if (it == table->bots.end()) {
    it = table->bots.emplace(std::string(bot), BotSessionSeries(bot)).first;
  }
  it->second.event(t);
}

void count_reply(std::string_view bot, std::int64_t failed_code, double seconds) {
  static const Histogram latency = reply_send_seconds();
  // The comparison is also false for NaN, which would turn the histogram's sum into NaN for good.
  if (seconds >= 0) latency.observe(seconds);

  // The common case, a sent message of a bot this thread counted before, takes no lock: a
  // per-thread cache of `sent` handles, which never change once made. Contended, the table's
  // shared lock costs several times the counting itself (bench/core).
  struct Slot {
    std::string bot;
    Counter sent;
  };
  thread_local std::array<Slot, 64> cache;
  // Different bots can share a slot, so the stored name is compared before use. A clash only sends
  // the call on to the table, which then refills the slot on success.
  Slot& slot = cache[StringHash{}(bot) % cache.size()];
  if (failed_code == 0 && slot.bot == bot) {
    slot.sent.inc();
    return;
  }

  auto& t = replies();
  {
    std::shared_lock lock(t.mu);
    if (auto it = t.bots.find(bot); it != t.bots.end()) {
      BotReplies& r = *it->second;
      if (failed_code == 0) {
        r.sent.inc();
        slot = Slot{std::string(bot), r.sent};
        return;
      }
      for (const auto& [code, c] : r.failed) {
        if (code == failed_code) {
          c.inc();
          return;
        }
      }
    }
  }
  // First send of this bot, or a code not seen before for it.
  std::unique_lock lock(t.mu);
  // The shared lock was released before this one was taken, as a shared_mutex cannot be upgraded,
  // and another thread may have added the bot or the code in between. Hence both are looked up
  // again.
  auto& entry = t.bots[std::string(bot)];
  if (!entry) {
    entry = std::make_unique<BotReplies>();
    // Made even if the bot's first send failed, so its sent series shows 0 beside the failures.
    entry->sent = counter("talvik_replies_sent_total",
                          "Messages QQ accepted (or holds for content review)", {{"bot", bot}});
  }
  if (failed_code == 0) {
    entry->sent.inc();
    slot = Slot{std::string(bot), entry->sent};
    return;
  }
  for (const auto& [code, c] : entry->failed) {
    if (code == failed_code) {
      c.inc();
      return;
    }
  }
  // Past kMaxFailureCodes codes of one bot the rest share one series, as event types do.
  constexpr std::int64_t kOther = std::numeric_limits<std::int64_t>::min();
  // kOther is the list's key for the shared series. If codes 1 to 32 fill the list, 33 adds kOther
  // as its 33rd entry, and 34 finds that entry here.
  if (entry->failed.size() >= kMaxFailureCodes) {
    for (const auto& [code, c] : entry->failed) {
      if (code == kOther) {
        c.inc();
        return;
      }
    }
    Counter other = counter(kFailedName, kFailedHelp, {{"bot", bot}, {"code", "other"}});
    other.inc();
    entry->failed.emplace_back(kOther, other);
    return;
  }
  Counter c = failed_counter(bot, failed_code);
  c.inc();
  entry->failed.emplace_back(failed_code, c);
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
