#pragma once
// The event pipeline: the one consumer of the bot manager's event channel.
//
// For every dispatch it drops repeats, converts the QQ event into an app `Event`, registers a
// passive-reply credential, acknowledges button interactions on the apps' behalf, queues the
// incoming message log (settling content audits), logs one "EVENT {json}" line for the panel,
// hands the same JSON to the live-event feed and the event itself to the sink (the app host).
// On Ready it refreshes the bot's cached profile. A housekeeping tick purges its tables.
//
//   auto pipeline = EventPipeline::create(io.get_executor(), store, qq_calls);
//   pipeline->set_sink([host](const v2::Event& e) { host->dispatch(e); });
//   co_spawn(io, pipeline->run(channel), bind_cancellation_slot(stop.slot(), on_done));
//
// Ids that come from outside are capped at kMaxIdBytes: a dispatch whose event id, message id
// or sender/group openid is longer is refused with a warning and leaves no trace in any table.
//
// Thread safety: `replies`, `consume_reply` and `purge` may be called from any thread at any
// time. `set_sink` and `set_live` are set up before `run` starts (or before the first handle_*
// call). The handle_* functions are meant for one caller at a time (the `run` task, or a test
// or benchmark driving the pipeline directly); they never block on the network and hold no
// lock across I/O; the sinks are called on that caller's thread and must not block either. The
// acknowledgement and the profile refresh run as separate tasks on the executor given at
// creation; the profile's store write goes to `PipelineOptions::store_executor`; nothing waits
// for them. Apart from the message log's queue (which never waits for the disk), nothing here
// calls the store on the pipeline's thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "gateway/event.h"
#include "pipeline/convert.h"
#include "proto/app.h"
#include "pipeline/reply_credentials.h"

namespace talvik::store {
class Store;
}

namespace talvik::pipeline {

inline constexpr std::string_view kLogTarget = "talvik_pipeline";

// The two QQ API calls the pipeline makes. The framework adapts its QQ API client to this;
// errors carry the QQ API error's text as their message.
class QqCalls {
 public:
  virtual ~QqCalls() = default;
  // Acknowledges an interaction: PUT /interactions/{id} with {"code": code}.
  virtual boost::asio::awaitable<Status> ack_interaction(std::string bot_id,
                                                         std::string interaction_id,
                                                         std::int32_t code) = 0;
  // The bot's own profile: GET /users/@me, the JSON answer.
  virtual boost::asio::awaitable<Result<boost::json::value>> bot_profile(std::string bot_id) = 0;
};

struct PipelineOptions {
  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> clock;
  // Period of the housekeeping tick of `run`.
  std::chrono::milliseconds tick{60000};
  // Memory the duplicate and credential tables may hold each; the oldest entries go first.
  std::size_t table_bytes = kDefaultTableBytes;
  // Where the profile refresh writes the store: the program's store lane. Empty: the executor
  // given at creation, which only tests that run it by hand should rely on.
  boost::asio::any_io_executor store_executor;
};

// The id rule above for one dispatch: its event id and the id members of its data ("id", "*_id",
// "*openid", at the top and one object down). The error names the member and its length; the
// panel's debug injection applies it too, so that it refuses what the pipeline would drop.
std::optional<Error> check_event_ids(std::string_view event_id, const boost::json::value& d);

// Where converted events go: called once per event, in arrival order, on the pipeline's thread.
using EventSink = std::function<void(const v2::Event& event)>;
// The live-event feed: the bot and the event's JSON object (the EVENT line's text).
using LiveSink = std::function<void(std::string_view bot_id, std::string json)>;

class EventPipeline : public std::enable_shared_from_this<EventPipeline> {
 public:
  // `executor` runs the acknowledgement and profile tasks and the housekeeping tick. `store`
  // and `qq` may be null (no log writes, no QQ calls), which tests and tools use.
  static std::shared_ptr<EventPipeline> create(boost::asio::any_io_executor executor,
                                               std::shared_ptr<store::Store> store,
                                               std::shared_ptr<QqCalls> qq,
                                               PipelineOptions options = {});
  ~EventPipeline();
  EventPipeline(const EventPipeline&) = delete;
  EventPipeline& operator=(const EventPipeline&) = delete;

  // The one receiver of converted events (none: events end here after logging).
  void set_sink(EventSink sink);
  // The receiver of the structured live-event records (none: they are built only for the
  // EVENT line when INFO is on).
  void set_live(LiveSink live);
  // The credential table, shared with the app interface.
  std::shared_ptr<ReplyCredentials> replies() const;
  // One use of the credential for (bot, reply id): the reply's msg_seq, or nullopt.
  std::optional<std::uint64_t> consume_reply(std::string_view bot_id, std::string_view reply_id,
                                             std::int64_t now_ms);

  // One record from the bot manager's channel: Dispatch and Ready are handled, Reconnecting
  // is ignored.
  void handle_event(const gateway::GatewayEvent& event);
  // Any transport's entry (gateway or webhook): `t`, the event id and `d` of one dispatch, and
  // the text `d` was parsed from when the caller has it (the EVENT line then copies it where
  // it is already compact). A refusal (an over-long id, kInvalidArgument with the reason) is
  // logged and returned; a repeat or an unknown type is not a refusal.
  Status handle_dispatch(std::string_view bot_id, std::string_view t, std::string_view event_id,
                         const boost::json::value& d, std::string_view d_text = {});
  void handle_ready(std::string_view bot_id, const boost::json::value& d);
  // Housekeeping: expired or used-up credentials, expired duplicate entries. No store call.
  void purge(std::int64_t now_ms);

  // Takes records from `channel` (an Asio channel or concurrent_channel with the signature
  // void(error_code, gateway::GatewayEvent)) one at a time, in order, and runs the
  // housekeeping tick beside them (first at once, then every `tick`). Ends when the channel is
  // closed or the awaiting operation is cancelled (the stop signal: bind a cancellation slot
  // when spawning it).
  template <class Channel>
  boost::asio::awaitable<void> run(Channel& channel);

  std::int64_t now_ms() const;

 private:
  class Housekeeping;
  // Stops the tick; defined where Housekeeping is complete, so that `run` can live here.
  struct StopHousekeeping {
    void operator()(Housekeeping* h) const;
  };
  using HousekeepingHandle = std::unique_ptr<Housekeeping, StopHousekeeping>;
  EventPipeline(boost::asio::any_io_executor executor, std::shared_ptr<store::Store> store,
                std::shared_ptr<QqCalls> qq, PipelineOptions options);
  HousekeepingHandle start_housekeeping();
  void write_log(std::string_view bot_id, std::string_view t, const ConvertedEvent& conv);
  void spawn_ack(std::string_view bot_id, std::string_view interaction_id);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<QqCalls> qq_;
  PipelineOptions options_;
  std::shared_ptr<ReplyCredentials> replies_;
  DuplicateTable seen_;
  EventSink sink_;
  LiveSink live_;
};

template <class Channel>
boost::asio::awaitable<void> EventPipeline::run(Channel& channel) {
  HousekeepingHandle tick = start_housekeeping();
  // Records that queued up while one was handled are taken at once: a wait completes through
  // the scheduler, a record already there need not. A batch is bounded so that a stop is
  // still seen between batches.
  constexpr int kBatch = 64;
  auto take = [this](boost::system::error_code ec, gateway::GatewayEvent event) {
    if (!ec) handle_event(event);
  };
  for (;;) {
    auto [ec, event] =
        co_await channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    handle_event(event);
    for (int n = 1; n < kBatch && channel.try_receive(take); ++n) {
    }
  }
}

}  // namespace talvik::pipeline
