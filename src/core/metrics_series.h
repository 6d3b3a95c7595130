#pragma once
// The series the modules count, named in one place so that the names the README and the
// alert rules use are found together.
//
// Each module fetches its handles once, where the thing counted is made (a bot's session, an
// app's record), and keeps them; counting is then a few relaxed atomic operations.
//
//   talvik_bot_reconnects_total{bot}            a session began another connection attempt
//   talvik_bot_resumes_total{bot}               QQ answered a Resume with RESUMED
//   talvik_bot_events_received_total{bot,type}  dispatches from the gateway, by event type
//   talvik_replies_sent_total{bot}              messages QQ accepted (or holds for review)
//   talvik_replies_failed_total{bot,code}       messages refused, by QQ's (or our) error code
//   talvik_reply_send_seconds                   one send's round trip to QQ, node-wide
//   talvik_app_events_delivered_total{app}      events put on the app's queue
//   talvik_app_events_dropped_total{app}        events dropped because its queue was full
//   talvik_app_crashes_total{app}               faults caught in the app's code
//   talvik_app_host_call_seconds{app}           the app's calls into the host
//   talvik_log_batch_commit_seconds             one message-log batch written and committed
//
// Send latency is one histogram for the node, not one per bot: with 10,000 bots per-bot
// buckets would make over 100,000 series.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metrics.h"

namespace talvik::metrics {

// One gateway session's series. Not thread safe: the session's strand owns it.
class BotSessionSeries {
 public:
  BotSessionSeries() = default;  // counts nothing
  explicit BotSessionSeries(std::string_view bot);

  void reconnect() const noexcept { reconnects_.inc(); }
  void resume() const noexcept { resumes_.inc(); }
  // One dispatch of type `t`. A type's series is made the first time it is seen (so a bot
  // has series for the types it receives, not for every type there is); past
  // kMaxEventTypes distinct names the rest count as "other", so a peer sending made-up
  // names cannot grow the registry.
  void event(std::string_view t);

  static constexpr std::size_t kMaxEventTypes = 32;

 private:
  std::string bot_;
  Counter reconnects_;
  Counter resumes_;
  Counter other_;
  bool other_made_ = false;
  std::vector<std::pair<std::string, Counter>> events_;
};

// One event of `bot` received by HTTP callback (a webhook bot, which has no session to keep
// its handles): the same series as BotSessionSeries::event, found under one lock. A callback
// costs a signature check (tens of microseconds), beside which the lookup does not show.
void count_callback_event(std::string_view bot, std::string_view t);

// Counts one finished send of `bot`: `failed_code` 0 for sent, else the error code.
// `seconds` goes into the node-wide latency histogram (a negative value: nothing went out, so
// nothing to time). Sends of one bot share handles made
// at its first send. A send is counted where it ends, which knows the bot only by its id:
// a sent message finds its handle in a small per-thread cache without a lock; a miss or a
// failure takes the table's shared lock (a new code, its exclusive lock once).
// A bot's first kMaxFailureCodes codes get a series each, later ones share code="other".
void count_reply(std::string_view bot, std::int64_t failed_code, double seconds);
inline constexpr std::size_t kMaxFailureCodes = 32;

// One app's series, fetched when the app's record is made.
struct AppSeries {
  Counter delivered;
  Counter dropped;
  Counter crashes;
  Histogram call_seconds;
};
AppSeries app_series(std::string_view app);

// The node-wide histograms: the store's message-log writer, and one send's round trip.
Histogram log_batch_commit_seconds();
Histogram reply_send_seconds();

}  // namespace talvik::metrics
