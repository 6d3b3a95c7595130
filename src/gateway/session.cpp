#include "gateway/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/metrics.h"
#include "core/log_escape.h"
#include "gateway/frames.h"
#include "gateway/gateway_api.h"
#include "net/async_mutex.h"
#include "net/websocket.h"

namespace talvik::gateway {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "talvik_gateway::session";

enum class OutcomeKind { kReconnect, kStop, kFatal };
struct Outcome {
  OutcomeKind kind = OutcomeKind::kReconnect;
  std::string reason;
};

// What a session keeps across its connections so that the next one can resume.
struct ResumeState {
  std::string session_id;
  std::optional<std::uint64_t> seq;
  // When QQ reports a start limit: the times of this bot's latest Identifies within the limit's
  // window (a new session may not start while max_concurrency of them are younger than it).
  std::vector<std::chrono::steady_clock::time_point> starts;
  // Where the last frame over the size limit cut a connection off: the sequence number the
  // session had reached then. A resumed connection cut off again at the same place met the
  // same frame again, replayed.
  std::optional<std::optional<std::uint64_t>> oversized_at;

  // A new session: the next connection identifies. The start times stay (QQ's limit counts
  // them whatever became of the sessions).
  void forget_session() {
    session_id.clear();
    seq.reset();
    oversized_at.reset();
  }
};

constexpr auto kStartWindow = 5s;

// One open connection. The reader loop, the heartbeat and the stop watcher all run on the
// session's strand, which the WebSocket connection runs on too, so nothing here needs a lock
// and a read completes without a hand-off between strands.
struct Connection {
  Connection(asio::any_io_executor ex, std::shared_ptr<net::WebSocket> socket)
      : ws(std::move(socket)),
        heartbeat(ex),
        hello(ex),
        done(ex, asio::steady_timer::time_point::max()) {}

  std::shared_ptr<net::WebSocket> ws;
  bool acked = true;
  std::optional<Outcome> outcome;  // the first reason to end wins
  asio::steady_timer heartbeat;
  asio::steady_timer hello;
  asio::steady_timer done;  // cancelled when the connection is over

  // Ends the connection from a side task: the reader's pending read fails and it returns.
  void finish(Outcome o) {
    if (!outcome) outcome = std::move(o);
    ws->cancel();
  }
};

log::Field bot_field(const SessionConfig& cfg) { return {"bot", cfg.bot_id}; }

// Offers an event to the pipeline without waiting. True when the channel took it, or when the
// pipeline is gone (nothing to wait for); false leaves `ev` as it was, for a wait.
bool offer_event(SessionConfig& cfg, GatewayEvent& ev) {
  boost::system::error_code none;
  if (cfg.events->try_send(none, std::move(ev))) return true;  // not consumed on failure
  return !cfg.events->is_open();
}

// Waits until the full channel takes the event. False when the stop signal fired first (the
// event is then dropped: the session is ending).
asio::awaitable<bool> send_when_room(SessionConfig& cfg, GatewayEvent ev) {
  boost::system::error_code none;
  using namespace asio::experimental::awaitable_operators;
  auto r =
      co_await (cfg.events->async_send(none, std::move(ev), asio::as_tuple(asio::use_awaitable)) ||
                cfg.stop->wait());
  co_return r.index() == 0;
}

// Hands an event to the pipeline (callers pass a named event: GCC 12 mishandles a temporary
// built inside a co_await expression), waiting while the channel is full. False when the stop
// signal fired first.
asio::awaitable<bool> send_event(SessionConfig& cfg, GatewayEvent ev) {
  if (offer_event(cfg, ev)) co_return true;
  co_return co_await send_when_room(cfg, std::move(ev));
}

asio::awaitable<void> watch_stop(std::shared_ptr<Connection> conn,
                                 std::shared_ptr<StopSignal> stop) {
  using namespace asio::experimental::awaitable_operators;
  co_await (stop->wait() || conn->done.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (stop->fired()) conn->finish({OutcomeKind::kStop, {}});
}

asio::awaitable<void> watch_hello(std::shared_ptr<Connection> conn,
                                  std::chrono::milliseconds limit) {
  conn->hello.expires_after(limit);
  auto [ec] = co_await conn->hello.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) conn->finish({OutcomeKind::kReconnect, "hello timeout"});
}

asio::awaitable<void> heartbeat_loop(std::shared_ptr<Connection> conn,
                                     std::chrono::milliseconds period,
                                     std::shared_ptr<ResumeState> resume, std::string bot_id) {
  for (;;) {
    conn->heartbeat.expires_after(period);
    auto [ec] = co_await conn->heartbeat.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || conn->outcome) co_return;
    if (!conn->acked) {
      log::warn(kTarget, "心跳未获 ACK，判定僵尸连接", {{"bot", bot_id}});
      conn->finish({OutcomeKind::kReconnect, {}});
      co_return;
    }
    // Marked before the write: an ACK read while the write is pending must not be lost.
    conn->acked = false;
    std::string beat = heartbeat_frame(resume->seq);
    if (!co_await conn->ws->send_text(std::move(beat))) co_return;
  }
}

std::string event_id_of(const RawPayload& p) {
  if (p.id) return *p.id;
  if (p.d.is_object()) {
    if (const json::value* id = p.d.get_object().if_contains("id");
        id != nullptr && id->is_string()) {
      return std::string(id->get_string());
    }
  }
  return {};
}

// One dispatch frame: READY, RESUMED or an event for the pipeline, which takes the frame's
// text along (`p.d_text` views into it).
GatewayEvent dispatch_event(SessionConfig& cfg, ResumeState& resume, RawPayload p,
                            std::string& frame) {
  GatewayEvent ev{cfg.bot_id, ReconnectingEvent{}};
  if (*p.t == "READY") {
    resume.session_id.clear();
    if (p.d.is_object()) {
      if (const json::value* sid = p.d.get_object().if_contains("session_id");
          sid != nullptr && sid->is_string()) {
        resume.session_id = sid->get_string();
      }
    }
    cfg.state->set(BotState::Kind::kRunning);
    log::info(kTarget, "网关会话已建立", {bot_field(cfg), {"session", resume.session_id}});
    ev.kind = ReadyEvent{std::move(p.d)};
  } else if (*p.t == "RESUMED") {
    cfg.series.resume();
    cfg.state->set(BotState::Kind::kRunning);
    log::info(kTarget, "会话恢复成功", {bot_field(cfg)});
    ev.kind = ReadyEvent{nullptr};
  } else {
    cfg.series.event(*p.t);
    std::string id = event_id_of(p);
    DispatchEvent& dispatch =
        ev.kind.emplace<DispatchEvent>(std::move(*p.t), std::move(id), std::move(p.d));
    if (!p.d_text.empty()) {
      dispatch.data_offset = static_cast<std::size_t>(p.d_text.data() - frame.data());
      dispatch.data_size = p.d_text.size();
      dispatch.frame = std::move(frame);
    }
  }
  return ev;
}

// What handling one text frame leaves to the reader: the frame itself is handled without a
// wait (and so without a coroutine frame of its own), only these are awaited.
struct FrameStep {
  std::optional<Outcome> outcome;       // the connection must end
  std::optional<GatewayEvent> waiting;  // an event the full channel has not taken yet
  bool heartbeat = false;               // the server asked for a heartbeat at once
};

FrameStep handle_frame(SessionConfig& cfg, Connection& conn, ResumeState& resume,
                       std::string& text) {
  FrameStep step;
  std::optional<RawPayload> parsed = parse_frame(text);
  if (!parsed) return step;
  if (parsed->s) resume.seq = parsed->s;
  const std::int64_t op = parsed->op;

  if (op == kOpDispatch) {
    if (!parsed->t) return step;
    GatewayEvent ev = dispatch_event(cfg, resume, std::move(*parsed), text);
    if (!offer_event(cfg, ev)) step.waiting.emplace(std::move(ev));
  } else if (op == kOpHeartbeat) {
    step.heartbeat = true;
  } else if (op == kOpReconnect) {
    log::warn(kTarget, "服务端要求重连（op=7，会话迁移/连接轮换）", {bot_field(cfg)});
    step.outcome = Outcome{OutcomeKind::kReconnect, {}};
  } else if (op == kOpInvalidSession) {
    bool resumable = parsed->d.is_bool() && parsed->d.get_bool();
    log::warn(kTarget, "会话无效（op=9）", {bot_field(cfg), {"resumable", resumable}});
    if (!resumable) resume = ResumeState{};
    step.outcome = Outcome{OutcomeKind::kReconnect, {}};
  } else if (op == kOpHeartbeatAck) {
    conn.acked = true;
  }
  return step;
}

// A frame over the limit ends the connection, and the session resumes after the last frame it
// read. QQ replays the rest of the session on a Resume, the oversized frame first, so the
// resumed connection would meet it again, and again after every later Resume: the bot would
// stay reconnecting for good and lose all its traffic. The rule: when a connection is cut off
// by an oversized frame at the same sequence number as the one before it (nothing got through
// in between, so it is the same frame), the session is given up and the next connection
// identifies afresh. The events after that frame in the old session are lost with it; the
// new session gets what QQ sends from then on.
void oversized_frame(SessionConfig& cfg, ResumeState& resume) {
  static constexpr std::string_view kHelp =
      "Sessions given up for a fresh Identify because the same frame over the size limit came "
      "back on every Resume";
  if (!resume.session_id.empty() && resume.oversized_at && *resume.oversized_at == resume.seq) {
    log::warn(kTarget,
              fmt::format("会话恢复后再次收到同一条超过 {} 字节上限的网关消息，放弃恢复，"
                          "改用新会话（Identify）",
                          cfg.max_frame_bytes),
              {bot_field(cfg), {"seq", resume.seq ? static_cast<std::int64_t>(*resume.seq) : -1}});
    metrics::counter("talvik_gateway_resume_abandoned_total", kHelp, {{"bot", cfg.bot_id}}).inc();
    resume.forget_session();
    return;
  }
  log::warn(kTarget,
            fmt::format("网关消息超过 {} 字节上限，断开连接后恢复会话", cfg.max_frame_bytes),
            {bot_field(cfg)});
  resume.oversized_at = resume.seq;
}

asio::awaitable<Outcome> read_loop(SessionConfig& cfg, Connection& conn, ResumeState& resume) {
  for (;;) {
    auto msg = co_await conn.ws->read();
    if (conn.outcome) co_return *conn.outcome;
    if (!msg) {
      if (msg.error().code() == ErrorCode::kResourceExhausted) {
        oversized_frame(cfg, resume);
      } else {
        log::warn(kTarget, fmt::format("网关连接错误: {}", msg.error().message()),
                  {bot_field(cfg)});
      }
      co_return Outcome{OutcomeKind::kReconnect, {}};
    }
    switch (msg->kind) {
      case net::WsMessageKind::kEnd:
        log::warn(kTarget, "网关连接被服务端关闭（流结束）", {bot_field(cfg)});
        co_return Outcome{OutcomeKind::kReconnect, {}};
      case net::WsMessageKind::kClose: {
        std::uint16_t code = msg->close_code;
        if (is_fatal_close(code)) {
          co_return Outcome{
              OutcomeKind::kFatal,
              fmt::format("网关致命关闭 code={}（检查 token/intents/分片配置）", code)};
        }
        log::warn(kTarget, "网关发送关闭帧",
                  {bot_field(cfg), {"code", code}, {"reason", msg->close_reason}});
        if (clears_resume(code)) resume = ResumeState{};
        co_return Outcome{OutcomeKind::kReconnect, {}};
      }
      case net::WsMessageKind::kBinary: continue;
      case net::WsMessageKind::kText: {
        FrameStep step = handle_frame(cfg, conn, resume, msg->data);
        if (step.waiting) {
          GatewayEvent ev = std::move(*step.waiting);
          if (!co_await send_when_room(cfg, std::move(ev))) {
            co_return Outcome{OutcomeKind::kStop, {}};
          }
        }
        if (step.heartbeat) {
          std::string beat = heartbeat_frame(resume.seq);
          (void)co_await conn.ws->send_text(std::move(beat));
        }
        if (step.outcome) co_return *step.outcome;
        if (conn.outcome) co_return *conn.outcome;
        continue;
      }
    }
  }
}

// Waits for the Hello, identifies or resumes, starts the heartbeat and reads until the end.
asio::awaitable<Outcome> greet_and_read(SessionConfig& cfg, std::shared_ptr<Connection> conn,
                                        std::shared_ptr<ResumeState> resume,
                                        const std::string& token) {
  auto executor = co_await asio::this_coro::executor;
  auto first = co_await conn->ws->read();
  conn->hello.cancel();
  if (conn->outcome) co_return *conn->outcome;
  if (!first || first->kind != net::WsMessageKind::kText) co_return Outcome{};
  auto hello = parse_frame(first->data);
  if (!hello || hello->op != kOpHello) co_return Outcome{};
  auto period = heartbeat_period(hello->d);

  std::string frame = resume->session_id.empty()
                          ? identify_frame(token, cfg.intents)
                          : resume_frame(token, resume->session_id, resume->seq);
  if (!co_await conn->ws->send_text(std::move(frame))) co_return conn->outcome.value_or(Outcome{});

  conn->acked = true;
  asio::co_spawn(executor, heartbeat_loop(conn, period, resume, cfg.bot_id),
                 core::log_escape(kTarget, "heartbeat"));
  co_return co_await read_loop(cfg, *conn, *resume);
}

asio::awaitable<Outcome> connect_once(SessionConfig& cfg, std::shared_ptr<ResumeState> resume) {
  // Held from the first REST call until the WebSocket is up.
  net::AsyncMutex::Guard admitted;
  if (cfg.start_gate) admitted = co_await cfg.start_gate->lock();
  if (cfg.stop->fired()) co_return Outcome{OutcomeKind::kStop, {}};
  auto gateway = co_await fetch_gateway_url(*cfg.api, cfg.bot_id);
  if (cfg.stop->fired()) co_return Outcome{OutcomeKind::kStop, {}};
  if (!gateway) {
    log::warn(kTarget, fmt::format("获取网关地址失败: {}", gateway.error().message()),
              {bot_field(cfg)});
    co_return Outcome{OutcomeKind::kReconnect, {}};
  }
  const std::string& url = gateway->url;
  if (gateway->start_limit && resume->session_id.empty()) {
    // Only a new session (Identify) counts against QQ's start limit; a Resume does not.
    const SessionStartLimit& limit = *gateway->start_limit;
    if (limit.remaining <= 0) {
      auto wait = std::clamp<std::chrono::milliseconds>(limit.reset_after, 1s, 24h);
      log::warn(kTarget, fmt::format("会话启动次数已用尽，{} 秒后再试", wait.count() / 1000),
                {bot_field(cfg)});
      admitted.release();
      if (co_await cfg.stop->wait_for(wait)) co_return Outcome{OutcomeKind::kStop, {}};
      co_return Outcome{OutcomeKind::kReconnect, {}};
    }
    auto& starts = resume->starts;
    const auto max =
        static_cast<std::size_t>(std::clamp<std::int64_t>(limit.max_concurrency, 1, 64));
    auto now = std::chrono::steady_clock::now();
    std::erase_if(starts, [&](auto t) { return now - t >= kStartWindow; });
    if (starts.size() >= max) {
      admitted.release();
      if (co_await cfg.stop->wait_for(starts.front() + kStartWindow - now)) {
        co_return Outcome{OutcomeKind::kStop, {}};
      }
      if (cfg.start_gate) admitted = co_await cfg.start_gate->lock();
      if (cfg.stop->fired()) co_return Outcome{OutcomeKind::kStop, {}};
      now = std::chrono::steady_clock::now();
      std::erase_if(starts, [&](auto t) { return now - t >= kStartWindow; });
    }
    starts.push_back(now);
  }
  auto token = co_await fetch_access_token(*cfg.api, cfg.bot_id, cfg.app_secret);
  if (cfg.stop->fired()) co_return Outcome{OutcomeKind::kStop, {}};
  if (!token) {
    log::warn(kTarget, fmt::format("获取凭证失败: {}", token.error().message()), {bot_field(cfg)});
    co_return Outcome{OutcomeKind::kReconnect, {}};
  }

  auto executor = co_await asio::this_coro::executor;
  // Passed as a named object: GCC 12 destroys a defaulted class argument of a coroutine twice.
  net::WsOptions ws_options;
  ws_options.max_message_size = cfg.max_frame_bytes;
  if (cfg.extra_ca_pem) ws_options.extra_ca_pem = *cfg.extra_ca_pem;
  auto ws = co_await net::ws_connect(executor, url, ws_options);
  admitted.release();
  if (cfg.stop->fired()) co_return Outcome{OutcomeKind::kStop, {}};
  if (!ws) {
    log::warn(kTarget, fmt::format("网关连接失败: {}", ws.error().message()), {bot_field(cfg)});
    co_return Outcome{OutcomeKind::kReconnect, {}};
  }

  auto conn = std::make_shared<Connection>(executor, std::move(*ws));
  asio::co_spawn(executor, watch_stop(conn, cfg.stop), core::log_escape(kTarget, "stop watch"));
  asio::co_spawn(executor, watch_hello(conn, cfg.hello_timeout),
                 core::log_escape(kTarget, "hello watch"));

  Outcome outcome = co_await greet_and_read(cfg, conn, resume, *token);

  // Let the side tasks see the end, then drop the socket.
  if (!conn->outcome) conn->outcome = outcome;
  conn->done.cancel();
  conn->heartbeat.cancel();
  conn->hello.cancel();
  conn->ws->cancel();
  co_return outcome;
}

}  // namespace

std::vector<std::chrono::milliseconds> default_backoff() { return {1s, 2s, 4s, 8s, 15s, 30s}; }

asio::awaitable<void> run_session(SessionConfig cfg) {
  auto resume = std::make_shared<ResumeState>();
  cfg.series = metrics::BotSessionSeries(cfg.bot_id);
  std::size_t attempt = 0;
  for (;;) {
    if (cfg.stop->fired()) break;
    Outcome outcome = co_await connect_once(cfg, resume);
    if (outcome.kind == OutcomeKind::kStop) break;
    if (outcome.kind == OutcomeKind::kFatal) {
      log::error(kTarget, outcome.reason, {bot_field(cfg)});
      cfg.state->set(BotState::Kind::kFatal, std::move(outcome.reason));
      co_return;
    }
    // A connection that reached running starts the back-off series again.
    if (cfg.state->kind() == BotState::Kind::kRunning) attempt = 0;
    std::chrono::milliseconds delay = attempt < cfg.backoff.size() ? cfg.backoff[attempt] : 30s;
    ++attempt;

    cfg.series.reconnect();
    cfg.state->set(BotState::Kind::kReconnecting);
    GatewayEvent reconnecting{cfg.bot_id, ReconnectingEvent{}};
    if (!co_await send_event(cfg, std::move(reconnecting))) break;
    log::warn(kTarget, "网关重连中", {bot_field(cfg), {"wait_ms", delay.count()}});
    if (co_await cfg.stop->wait_for(delay)) break;
  }
  cfg.state->set(BotState::Kind::kStopped);
}

}  // namespace talvik::gateway
