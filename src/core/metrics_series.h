#pragma once
// The series the modules count, named in one place so that the names the README and the
// alert rules use are found together.
//
// Each module fetches its handles once, where the thing counted is made (a bot's session, an
// app's record), and keeps them; counting is then a few relaxed atomic operations.
//
//   talvik_bot_reconnects_total{bot}            a session began another connection attempt
//   talvik_bot_resumes_total{bot}               QQ answered a Resume with RESUMED
//   talvik_bot_events_received_total{bot}       dispatches the bot received
//   talvik_events_received_total{type}          dispatches node-wide, by event type
//   talvik_replies_sent_total{bot}              messages QQ accepted (or holds for review)
//   talvik_replies_failed_total{bot}            messages refused or not sent
//   talvik_reply_failures_by_code_total{code}   the same node-wide, by QQ's (or our) code
//   talvik_reply_send_seconds                   one send's round trip to QQ, node-wide
//   talvik_webhook_refused_total{reason}        QQ callbacks refused, by reason
//   talvik_app_events_delivered_total{app}      events put on the app's queue
//   talvik_app_events_dropped_total{app}        events dropped because its queue was full
//   talvik_app_crashes_total{app}               faults caught in the app's code
//   talvik_app_host_call_seconds{app}           the app's calls into the host
//   talvik_log_batch_commit_seconds             one message-log batch written and committed
//
// A bot has a fixed handful of series (these, and the state gauges /metrics reads), every
// one there at 0 from the bot's start, so that rate() and increase() see the first failure.
// What has many values (event types, failure codes) is counted node-wide under a cap: with
// 10,000 bots a per-bot label of 33 values would make over 300,000 series. Send latency is
// one histogram for the node for the same reason.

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
  // One dispatch of type `t`: the bot's count and the node-wide count of its type. Past
  // kMaxEventTypes distinct names node-wide the rest count as "other", so a peer sending
  // made-up names cannot grow the registry.
  void event(std::string_view t);

  static constexpr std::size_t kMaxEventTypes = 64;

 private:
  std::string bot_;
  Counter reconnects_;
  Counter resumes_;
  Counter events_total_;
  std::vector<std::pair<std::string, Counter>> types_;
};

// Makes the bot's reply and event series (at 0) if they do not exist yet. /metrics calls it
// for every bot of the list, so a bot has them before its first event or send.
void bot_series_at_zero(std::string_view bot);

// One event of `bot` received by HTTP callback (a webhook bot, which has no session to keep
// its handles): the same series as BotSessionSeries::event, found under shared locks. A
// callback costs a signature check (tens of microseconds), beside which the lookup does not
// show.
void count_callback_event(std::string_view bot, std::string_view t);

// Counts one finished send of `bot`: `failed_code` 0 for sent, else the error code.
// `seconds` goes into the node-wide latency histogram (a negative value: nothing went out, so
// nothing to time). A send is counted where it ends, which knows the bot only by its id: the
// bot's handles come from a small per-thread cache without a lock, a miss takes the table's
// shared lock. The first kMaxFailureCodes codes node-wide get a series each, later ones share
// code="other".
void count_reply(std::string_view bot, std::int64_t failed_code, double seconds);
inline constexpr std::size_t kMaxFailureCodes = 32;

// One QQ callback refused for `reason` (a webhook::refusal_name), and the series at 0.
void count_webhook_refused(std::string_view reason);
void webhook_refused_at_zero(std::string_view reason);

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
