/*
 * Carries each gateway dispatch through one fixed sequence: id lengths are checked, repeats
 * dropped, the data converted, a reply credential registered, an interaction acknowledged, a
 * message-log entry queued, the EVENT text built, and the event given to the sink. A ready event
 * instead refreshes the bot's stored profile. The steps run on the calling thread, while QQ calls
 * are spawned as coroutines on the executor, so a dispatch never waits for them. A periodic tick
 * on its own strand purges the reply and duplicate tables that dispatches fill.
 */
#include "pipeline/pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>

#include "core/log.h"
#include "core/log_escape.h"
#include "store/store.h"

namespace talvik::pipeline {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Spawned tasks report what escapes them instead of vanishing silently.
auto log_escape(std::string_view what) { return core::log_escape(kLogTarget, what); }

// Turns "" into nullopt, so that an optional log field is left unset rather than stored as an
// empty text.
std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The result points into `o`, so a caller that outlives the object must copy it. A null object, an
// absent key and a value that is no string all give "".
std::string_view json_str(const json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  const json::value* v = o->if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return {v->get_string().data(), v->get_string().size()};
}

// Stores {"avatar":…,"username":…} under "bot.profile.{bot}" unless it is already there.
void store_profile(store::Store& store, std::string_view bot_id, std::string_view username,
                   std::string_view avatar) {
  json::object o;
  o["avatar"] = avatar;
  o["username"] = username;
  const std::string text = json::serialize(o);
  const std::string key = fmt::format("bot.profile.{}", bot_id);
  auto current = store.config_get(key);
  if (!current) return;  // storage errors are dropped
  // Comparing texts works because the two members are always inserted in the same order, so equal
  // values serialise to equal bytes. An unchanged profile then costs a read and no write.
  if (current->has_value() && **current == text) return;
  (void)store.config_set(key, text);
}

// The profile is asked for here and written on `store_lane`: SQLite never runs on a thread
// that serves sockets.
asio::awaitable<void> refresh_profile(std::shared_ptr<QqCalls> qq,
                                      std::shared_ptr<store::Store> store,
                                      asio::any_io_executor store_lane, std::string bot_id,
                                      std::string ready_username) {
  auto profile = co_await qq->bot_profile(bot_id);
  std::string username, avatar;
  if (profile) {
    const json::object* o = profile->if_object();
    username = json_str(o, "username");
    avatar = json_str(o, "avatar");
  } else if (!ready_username.empty()) {
    // When the call fails, the name from the ready event is stored with an empty avatar. With no
    // such name either, nothing is written and an earlier profile stays.
    username = std::move(ready_username);
  } else {
    co_return;
  }
  // The handler owns everything it uses, because this coroutine may have finished and freed its
  // frame before the handler runs.
  asio::post(store_lane,
             [store = std::move(store), bot_id = std::move(bot_id), username = std::move(username),
              avatar = std::move(avatar)] { store_profile(*store, bot_id, username, avatar); });
}

// The ids are taken by value: the coroutine runs on after handle_dispatch has returned, when views
// into the event may no longer hold. A failure is logged and not retried.
asio::awaitable<void> acknowledge(std::shared_ptr<QqCalls> qq, std::string bot_id,
                                  std::string interaction_id) {
  auto st = co_await qq->ack_interaction(bot_id, interaction_id, 0);
  if (!st) {
    log::warn(kLogTarget, fmt::format("互动自动 ACK 失败: {}", st.error().message()),
              {{"bot", bot_id}, {"interaction", interaction_id}});
  }
}

// The id members of a dispatch's data that reach tables, logs and URLs: "id", "*_id" and
// "*openid", at the top and one object down (author, member, message_reference).
bool is_id_key(std::string_view key) {
  // "openid" needs no underscore before it, so "openid" and "member_openid" both match, while
  // "group_id" matches by "_id" and "content" not at all.
  return key == "id" || key.ends_with("_id") || key.ends_with("openid");
}

// Always holds an error; the optional return type just lets check_event_ids return it directly.
// `where` is the path before the key, so "d.author." and "id" are reported as "d.author.id".
std::optional<Error> long_id(std::string_view where, std::string_view key, std::size_t size) {
  return Error(ErrorCode::kInvalidArgument,
               fmt::format("事件 {}{} 长 {} 字节，超过上限 {} 字节，已拒绝", where, key, size,
                           proto::kMaxIdBytes));
}

}  // namespace

// Returns the first id found over the limit, or nullopt when none is. Sizes are in bytes, and an
// id of exactly kMaxIdBytes passes.
std::optional<Error> check_event_ids(std::string_view event_id, const json::value& d) {
  if (event_id.size() > proto::kMaxIdBytes) return long_id("", "id", event_id.size());
  const json::object* o = d.if_object();
  if (o == nullptr) return std::nullopt;
  for (const auto& m : *o) {
    if (const json::string* s = m.value().if_string()) {
      // Length alone refuses nothing: a long "content" passes because its key is not an id key.
      if (s->size() > proto::kMaxIdBytes && is_id_key(m.key())) {
        return long_id("d.", m.key(), s->size());
      }
    } else if (const json::object* inner = m.value().if_object()) {
      for (const auto& im : *inner) {
        const json::string* is = im.value().if_string();
        if (is != nullptr && is->size() > proto::kMaxIdBytes && is_id_key(im.key())) {
          return long_id(fmt::format("d.{}.", std::string_view(m.key())), im.key(), is->size());
        }
      }
    }
  }
  return std::nullopt;
}

// The tick runs on its own strand so that stopping it (from whichever thread ends `run`) and
// the timer wait never touch the timer at the same time. The loop and the handle share the
// state; whichever lets go last frees it.
class EventPipeline::Housekeeping {
 public:
  struct State {
    // `timer` is built from `strand`, so `strand` must stay declared before it.
    State(asio::any_io_executor ex, std::chrono::milliseconds p)
        : strand(asio::make_strand(ex)), timer(strand), period(p) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::chrono::milliseconds period;
    bool stopped = false;  // touched only on the strand
  };

  Housekeeping(asio::any_io_executor ex, std::chrono::milliseconds period)
      : state_(std::make_shared<State>(std::move(ex), period)) {}

  // The loop holds a reference to the pipeline, which therefore lives at least until the loop
  // ends; stop() is what ends it.
  void start(std::shared_ptr<EventPipeline> pipeline) {
    // State comes in as parameters, not captures: captures would live in the lambda object, which
    // is gone once start() returns, while the coroutine keeps its parameters in its own frame.
    auto loop = [](std::shared_ptr<State> st,
                   std::shared_ptr<EventPipeline> p) -> asio::awaitable<void> {
      while (!st->stopped) {
        p->purge(p->now_ms());
        // The first purge runs at once, and each wait is counted from the end of the last purge,
        // so slow purges never pile up.
        st->timer.expires_after(st->period);
        // as_tuple gives a cancelled wait as an error code instead of an exception, so stopping is
        // a plain exit from the loop.
        auto [ec] = co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
    };
    asio::co_spawn(state_->strand, loop(state_, std::move(pipeline)), log_escape("housekeeping"));
  }

  void stop() {
    asio::post(state_->strand, [st = state_] {
      // The flag is needed besides the cancel: a wait that has already expired can't be cancelled,
      // and a loop that has not yet begun has no wait. Both end at the `while` test.
      st->stopped = true;
      st->timer.cancel();
    });
  }

 private:
  std::shared_ptr<State> state_;
};

void EventPipeline::StopHousekeeping::operator()(Housekeeping* h) const {
  // Deleting right after is possible because the posted handler has its own reference to the
  // state.
  h->stop();
  delete h;
}

// Both tables read the member `options_`, since the parameter has been moved from by then;
// `options_` must therefore be declared before them. Each table gets the full `table_bytes`.
EventPipeline::EventPipeline(asio::any_io_executor executor, std::shared_ptr<store::Store> store,
                             std::shared_ptr<QqCalls> qq, PipelineOptions options)
    : executor_(std::move(executor)),
      store_(std::move(store)),
      qq_(std::move(qq)),
      options_(std::move(options)),
      replies_(std::make_shared<ReplyCredentials>(options_.table_bytes)),
      seen_(options_.table_bytes) {}

EventPipeline::~EventPipeline() = default;

std::shared_ptr<EventPipeline> EventPipeline::create(asio::any_io_executor executor,
                                                     std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<QqCalls> qq,
                                                     PipelineOptions options) {
  // start_housekeeping calls shared_from_this, which needs the object to be owned by a shared_ptr.
  return std::shared_ptr<EventPipeline>(
      new EventPipeline(std::move(executor), std::move(store), std::move(qq), std::move(options)));
}

std::int64_t EventPipeline::now_ms() const {
  return options_.clock ? options_.clock() : system_now_ms();
}

void EventPipeline::set_sink(EventSink sink) { sink_ = std::move(sink); }

void EventPipeline::set_live(LiveSink live) { live_ = std::move(live); }

std::shared_ptr<ReplyCredentials> EventPipeline::replies() const { return replies_; }

std::optional<std::uint64_t> EventPipeline::consume_reply(std::string_view bot_id,
                                                          std::string_view reply_id,
                                                          std::int64_t now_ms) {
  return replies_->consume_reply(bot_id, reply_id, now_ms);
}

void EventPipeline::handle_event(const gateway::GatewayEvent& event) {
  if (const auto* d = std::get_if<gateway::DispatchEvent>(&event.kind)) {
    (void)handle_dispatch(event.bot_id, d->event_type, d->event_id, d->data, d->data_text());
  } else if (const auto* r = std::get_if<gateway::ReadyEvent>(&event.kind)) {
    handle_ready(event.bot_id, r->data);
  }
}

// Only an overlong id gives an error. A repeat or an unknown type returns success, with nothing
// further done.
Status EventPipeline::handle_dispatch(std::string_view bot_id, std::string_view t,
                                      std::string_view event_id, const json::value& d,
                                      std::string_view d_text) {
  if (auto refused = check_event_ids(event_id, d)) {
    log::warn(kLogTarget, refused->message(), {{"bot", bot_id}, {"t", t}});
    return std::unexpected(std::move(*refused));
  }
  // One instant serves the whole dispatch, so the duplicate window, the converted event and the
  // credential agree.
  const std::int64_t now = now_ms();

  // The key joins bot and event id, so the same event id at two bots is no repeat. Events without
  // an id skip this test.
  if (!event_id.empty() &&
      !seen_.insert(TableKey(bot_id, event_id).view(), now + kDuplicateWindowMs)) {
    log::debug(kLogTarget, "重复事件已去重", {{"bot", bot_id}, {"id", event_id}});
    return {};
  }

  // `conv` holds views into `d` and `event_id`, so whatever outlives this call must copy them.
  std::optional<ConvertedEvent> conv = convert_event(bot_id, t, event_id, d, now);
  if (!conv) {
    log::debug(kLogTarget, "未识别事件类型，跳过", {{"bot", bot_id}, {"t", t}});
    return {};
  }

  // Registered before the sink runs, so an app that replies at once finds its credential.
  if (!conv->reply_id.empty()) {
    replies_->register_reply(bot_id, conv->reply_id, conv->reply_kind, now);
  }

  if (conv->event->has_interaction()) {
    const auto& it = conv->event->interaction();
    if (it.interaction_type() == 11 || it.interaction_type() == 12) {
      spawn_ack(bot_id, it.interaction_id());
    }
  }

  write_log(bot_id, t, *conv);

  // One text serves the EVENT line and the live feed; with neither wanted it is not built.
  const bool line_wanted = log::enabled(log::Level::kInfo, kLogTarget);
  if (line_wanted || live_) {
    // The six spaces are exactly the room for "EVENT ", written over them below without moving the
    // JSON.
    std::string line = event_line_json(t, bot_id, event_id, *conv, d, line_wanted ? 6 : 0, d_text);
    if (line_wanted) {
      std::memcpy(line.data(), "EVENT ", 6);
      log::info(kLogTarget, line);
    }
    if (live_) {
      // The live feed gets the bare JSON, so the lead-in goes, but only after the line has been
      // logged.
      if (line_wanted) line.erase(0, 6);
      live_(bot_id, std::move(line));
    }
  }

  if (sink_) sink_(*conv->event);
  return {};
}

void EventPipeline::write_log(std::string_view bot_id, std::string_view t,
                              const ConvertedEvent& conv) {
  if (!store_) return;
  store::LogEntry entry;
  entry.bot_id.assign(bot_id);
  entry.direction = "in";
  entry.scene.assign(conv.scene);
  entry.target.assign(conv.target);
  entry.status = "received";
  entry.detail = std::string(t);
  entry.correlation_id = non_empty(conv.correlation_id);
  entry.audit_id = non_empty(conv.audit_id);
  // Queued for the store's log writer: the pipeline never waits for the disk. A refusal (a
  // full queue) is counted and logged by the store and must not stop events reaching the apps.
  if (t == "MESSAGE_AUDIT_PASS") {
    (void)store_->post_audit_result(std::move(entry), true);
  } else if (t == "MESSAGE_AUDIT_REJECT") {
    (void)store_->post_audit_result(std::move(entry), false);
  } else {
    (void)store_->log_record(std::move(entry));
  }
}

void EventPipeline::spawn_ack(std::string_view bot_id, std::string_view interaction_id) {
  if (!qq_) return;
  // The task does not start until it is spawned, but its frame already owns the copied ids.
  auto task = acknowledge(qq_, std::string(bot_id), std::string(interaction_id));
  asio::co_spawn(executor_, std::move(task), log_escape("interaction ack"));
}

void EventPipeline::handle_ready(std::string_view bot_id, const json::value& d) {
  if (!qq_ || !store_) return;
  // After a resumed session `d` is null and there is no name to fall back on.
  const json::object* o = d.if_object();
  const json::value* user = o != nullptr ? o->if_contains("user") : nullptr;
  // Copied because the refresh runs after `d` may be gone.
  std::string username(json_str(user != nullptr ? user->if_object() : nullptr, "username"));
  auto store_lane = options_.store_executor ? options_.store_executor : executor_;
  auto task =
      refresh_profile(qq_, store_, std::move(store_lane), std::string(bot_id), std::move(username));
  asio::co_spawn(executor_, std::move(task), log_escape("profile refresh"));
}

// Expired app key-value entries are the hourly maintenance's (framework/main.cpp), on its own
// lane: this tick runs on a thread that serves sockets.
void EventPipeline::purge(std::int64_t now_ms) {
  replies_->purge(now_ms);
  seen_.purge(now_ms);
}

EventPipeline::HousekeepingHandle EventPipeline::start_housekeeping() {
  // The handle owns the object before the loop starts. The caller must keep it: destroying it
  // stops the tick.
  HousekeepingHandle h(new Housekeeping(executor_, options_.tick));
  h->start(shared_from_this());
  return h;
}

}  // namespace talvik::pipeline
