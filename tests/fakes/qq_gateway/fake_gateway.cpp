/*
 * Plays a bot gateway over WebSocket: each connection runs a reader that records frames and
 * answers them, and a writer that drains the connection's queue. Other threads do not touch the
 * socket; they queue text, a close or a drop, and wake the writer. In plain mode sequence numbers
 * belong to the connection, and options decide which frames get an answer. In replay mode each bot
 * has a Stream that outlives its connections, so Resume can replay logged frames and unsent events
 * wait for the next session. Impl::mu is taken before a connection's own mutex, not the other way
 * round.
 */
#include "fake_gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <variant>

#include "net/http_server.h"

namespace talvik::fakes {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Asks the writer for a closing handshake with this code and reason.
struct CloseAction {
  std::uint16_t code;
  std::string reason;
};
// Makes the writer cancel the socket without a close frame, as a lost connection would look.
struct DropAction {};
using Outgoing = std::variant<std::string, CloseAction, DropAction>;

// One live connection. Touched only on the gateway's strand, except `out`, which is guarded.
struct Conn {
  explicit Conn(asio::any_io_executor ex, int n) : number(n), wake(ex) {}
  int number;
  std::uint64_t seq = 0;  // guarded by Impl::mu
  // Serves as a signal rather than a clock: it is set to the farthest time and cancelled when
  // something is queued.
  asio::steady_timer wake;
  std::mutex mu;
  std::deque<Outgoing> out;
  std::string bot;  // replay mode: the bot whose session runs here; guarded by Impl::mu
};

// Replay mode: one bot's events and its current session. Guarded by Impl::mu.
struct QueuedEvent {
  std::string type;
  json::value d;
  std::string id;
};
// The frame text is kept so Resume can resend it unchanged; the event is kept so it can be sent
// again under a new number in another session.
struct LogEntry {
  std::string frame;
  std::optional<QueuedEvent> event;  // none for READY and RESUMED
};
struct Stream {
  std::string session_id;     // empty: none
  bool valid = false;         // false once op 9 false ended the session
  std::vector<LogEntry> log;  // log[i] was sent with s = i + 1
  std::deque<QueuedEvent> outbox;
  std::shared_ptr<Conn> conn;  // where the live session runs, if anywhere
};

// "QQBot tok-<appId>-<n>" -> "<appId>"; any other token stands for itself.
std::string bot_of_token(std::string_view token) {
  // Cuts at the last dash, so an app id may contain dashes: "QQBot tok-my-app-12" becomes
  // "my-app". A token without the "tok-" prefix, such as "QQBot abc", gives "abc".
  if (token.starts_with("QQBot ")) token.remove_prefix(6);
  if (token.starts_with("tok-")) {
    token.remove_prefix(4);
    if (auto dash = token.rfind('-'); dash != std::string_view::npos) token = token.substr(0, dash);
  }
  return std::string(token);
}

std::string dispatch_text(std::uint64_t s, const QueuedEvent& e) {
  json::object frame{{"op", 0}, {"s", s}, {"t", e.type}, {"d", e.d}};
  if (!e.id.empty()) frame["id"] = e.id;
  return json::serialize(frame);
}

}  // namespace

struct FakeGateway::Impl : std::enable_shared_from_this<Impl> {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<net::HttpServer> server;
  bool tls = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Options options;
  std::vector<Frame> frames;
  std::list<std::shared_ptr<Conn>> live;
  // Counts every connection so far and is not lowered on close. It also numbers the connections,
  // starting at 1.
  int accepted = 0;
  int session_counter = 0;
  std::map<std::string, Stream> streams;
  int identified = 0;
  int resumed = 0;

  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  // May be called from any thread, with or without Impl::mu held.
  void push(const std::shared_ptr<Conn>& c, Outgoing o) {
    {
      std::lock_guard lock(c->mu);
      c->out.push_back(std::move(o));
    }
    // A timer is not thread-safe, so the cancel is posted to the strand. That also prevents a lost
    // wake-up: a writer that has just found its queue empty runs on the same strand, so the cancel
    // comes after its wait has begun.
    asio::post(strand, [c] { c->wake.cancel(); });
  }

  void broadcast(Outgoing o) {
    std::lock_guard lock(mu);
    for (auto& c : live) push(c, o);
  }

  void queue_text(const std::shared_ptr<Conn>& c, std::string text) { push(c, std::move(text)); }

  // Sends the bot's waiting events on its live session. Caller holds `mu`.
  void flush_locked(Stream& st) {
    // Without a live, valid session the events simply stay in the outbox until an Identify or
    // Resume calls this again.
    while (st.conn && st.valid && !st.outbox.empty()) {
      QueuedEvent e = std::move(st.outbox.front());
      st.outbox.pop_front();
      // The number must be taken before the log grows, to keep log[i] paired with s = i + 1. After
      // READY as 1, the first event is 2.
      std::string frame = dispatch_text(st.log.size() + 1, e);
      push(st.conn, frame);
      st.log.push_back({std::move(frame), std::move(e)});
    }
  }

  // Puts what the client did not receive (after `seq`) back at the head of the outbox.
  void carry_over_locked(Stream& st, std::uint64_t seq) {
    // Walks backwards because each event goes to the front. With READY, A, B, C logged as 1 to 4
    // and seq 2, C and then B are put back, so the outbox starts B, C ahead of anything already
    // waiting. READY and RESUMED have no event and are left out.
    for (std::size_t i = st.log.size(); i > seq; --i) {
      if (st.log[i - 1].event) st.outbox.push_front(std::move(*st.log[i - 1].event));
    }
    st.log.clear();
    st.session_id.clear();
    st.valid = false;
  }

  // Starts a new session for the bot on this connection. If the old one is still valid,
  // identify_drops_session decides its events' fate: the log size passed as seq puts none back,
  // while 0 puts all of them back.
  void replay_identify(const std::shared_ptr<Conn>& c, const json::object& d) {
    std::string bot = bot_of_token(d.contains("token") && d.at("token").is_string()
                                       ? std::string_view(d.at("token").get_string())
                                       : std::string_view());
    std::lock_guard lock(mu);
    Stream& st = streams[bot];
    // An Identify while the old session is still valid: the client never saw its READY (else
    // it would resume), so none of its events reached it either. After op 9 false the client
    // had read everything sent before it.
    if (st.valid) carry_over_locked(st, options.identify_drops_session ? st.log.size() : 0);
    // The counter only rises, so an old session id cannot match a later session.
    st.session_id = "sess-" + std::to_string(++session_counter);
    st.valid = true;
    // Needed after invalidate_session(), which ends a session but keeps its log. READY must be
    // number 1.
    st.log.clear();
    json::object ready{
        {"version", 1},
        {"session_id", st.session_id},
        {"user", json::object{{"id", "bot-user"}, {"username", "fake-bot"}, {"bot", true}}},
        {"shard", json::array{0, 1}}};
    std::string frame = json::serialize(
        json::object{{"op", 0}, {"s", st.log.size() + 1}, {"t", "READY"}, {"d", std::move(ready)}});
    push(c, frame);
    st.log.push_back({std::move(frame), std::nullopt});
    // Lets serve() find the stream when this connection ends.
    c->bot = bot;
    // Set after READY is queued and before the flush, so waiting events follow READY. An older
    // connection of the same bot stays open but gets no more events from this stream.
    st.conn = c;
    ++identified;
    flush_locked(st);
  }

  // Continues a session on a new connection, or refuses with op 9 false. A missing seq counts as 0
  // and replays the whole log.
  void replay_resume(const std::shared_ptr<Conn>& c, const json::object& d) {
    auto text_of = [&](std::string_view key) -> std::string {
      const json::value* v = d.if_contains(key);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    std::string bot = bot_of_token(text_of("token"));
    std::string session = text_of("session_id");
    std::uint64_t seq = 0;
    if (const json::value* s = d.if_contains("seq"); s && s->is_number())
      seq = s->to_number<std::uint64_t>();
    std::lock_guard lock(mu);
    Stream& st = streams[bot];
    // A seq beyond the log is refused too: with four frames logged, 4 is accepted with nothing to
    // replay, and 5 is not.
    if (!st.valid || session != st.session_id || seq > st.log.size()) {
      // The client named the current session, so its seq tells what it has read. Later events
      // return to the outbox for the next Identify. An unknown session id leaves the stream
      // untouched.
      if (session == st.session_id && !st.session_id.empty()) {
        carry_over_locked(st, std::min<std::uint64_t>(seq, st.log.size()));
      }
      push(c, R"({"op":9,"d":false})");
      return;
    }
    // With four frames logged and seq 2, this resends log[2] and log[3], which carry s 3 and 4,
    // and RESUMED follows as 5.
    for (std::size_t i = seq; i < st.log.size(); ++i) push(c, st.log[i].frame);
    std::string frame = json::serialize(
        json::object{{"op", 0}, {"s", st.log.size() + 1}, {"t", "RESUMED"}, {"d", ""}});
    push(c, frame);
    // RESUMED uses a sequence number, so it needs a log entry to keep index and number in step.
    st.log.push_back({std::move(frame), std::nullopt});
    c->bot = bot;
    st.conn = c;
    ++resumed;
    flush_locked(st);
  }

  void on_frame(const std::shared_ptr<Conn>& c, const std::string& text) {
    Options opts;
    {
      std::lock_guard lock(mu);
      frames.push_back({c->number, text});
      // A copy lets the lock go before the replay functions take it again. It also means
      // set_options() applies to connections already open, from their next frame on.
      opts = options;
    }
    cv.notify_all();
    json::error_code ec;
    json::value v = json::parse(text, ec);
    // The text is recorded by now, so a test can still see a malformed frame, though nothing
    // answers it.
    if (ec || !v.is_object()) return;
    const json::value* op = v.get_object().if_contains("op");
    if (op == nullptr || !op->is_number()) return;
    const int code = op->to_number<int>();
    // In replay mode Identify and Resume skip the answer and refuse options below; heartbeats take
    // the same path in both modes.
    if (opts.replay && (code == 2 || code == 6)) {
      static const json::object kNone;
      const json::value* d = v.get_object().if_contains("d");
      const json::object& obj = d && d->is_object() ? d->get_object() : kNone;
      if (code == 2) {
        replay_identify(c, obj);
      } else {
        replay_resume(c, obj);
      }
      return;
    }
    switch (code) {
      case 1:
        if (opts.ack_heartbeats) queue_text(c, R"({"op":11})");
        break;
      case 2:
        if (opts.answer_identify) {
          int n;
          std::uint64_t s;
          {
            std::lock_guard lock(mu);
            n = ++session_counter;
            // The same counter numbers dispatch(), so READY and later events on a connection share
            // one sequence.
            s = ++c->seq;
          }
          json::object d{
              {"version", 1},
              {"session_id", "sess-" + std::to_string(n)},
              {"user", json::object{{"id", "bot-user"}, {"username", "fake-bot"}, {"bot", true}}},
              {"shard", json::array{0, 1}}};
          queue_text(c, json::serialize(json::object{
                            {"op", 0}, {"s", s}, {"t", "READY"}, {"d", std::move(d)}}));
        }
        break;
      case 6:
        // Refusing wins when both options are set. With neither, the Resume gets no reply.
        if (opts.refuse_resume) {
          queue_text(c, R"({"op":9,"d":false})");
        } else if (opts.answer_resume) {
          std::uint64_t s;
          {
            std::lock_guard lock(mu);
            s = ++c->seq;
          }
          queue_text(
              c, json::serialize(json::object{{"op", 0}, {"s", s}, {"t", "RESUMED"}, {"d", ""}}));
        }
        break;
      default: break;
    }
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> c, net::WebSocket& ws) {
    for (;;) {
      std::deque<Outgoing> batch;
      {
        std::lock_guard lock(c->mu);
        // Takes the whole queue at once, so no lock is held while sending and other threads can go
        // on queueing.
        batch.swap(c->out);
      }
      for (auto& o : batch) {
        if (auto* text = std::get_if<std::string>(&o)) {
          // A failed send ends the writer, which in turn ends the connection in serve().
          if (!co_await ws.send_text(std::move(*text))) co_return;
        } else if (auto* close = std::get_if<CloseAction>(&o)) {
          (void)co_await ws.close(close->code, close->reason);
        } else {
          ws.cancel();
          // Whatever was queued behind the drop is left unsent.
          co_return;
        }
      }
      c->wake.expires_at(asio::steady_timer::time_point::max());
      bool empty;
      {
        std::lock_guard lock(c->mu);
        // Checked again because items may have come during the sends, when their cancel found no
        // wait to end. Waiting regardless would leave them there until the next push.
        empty = c->out.empty();
      }
      if (empty) {
        // Woken by a post or cancelled: either way the state below decides.
        co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        // The wait ends the same way for a push and for the end of the reader; only the
        // coroutine's own cancellation state tells them apart.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
      }
    }
  }

  asio::awaitable<void> reader(std::shared_ptr<Conn> c, net::WebSocket& ws) {
    for (;;) {
      auto m = co_await ws.read();
      if (!m || m->kind == net::WsMessageKind::kClose || m->kind == net::WsMessageKind::kEnd) {
        co_return;
      }
      // Messages of other kinds are read and ignored.
      if (m->kind == net::WsMessageKind::kText) on_frame(c, m->data);
    }
  }

  asio::awaitable<void> serve(net::WebSocket& ws) {
    using namespace asio::experimental::awaitable_operators;
    std::shared_ptr<Conn> c;
    Options opts;
    {
      std::lock_guard lock(mu);
      c = std::make_shared<Conn>(strand, ++accepted);
      live.push_back(c);
      opts = options;
    }
    cv.notify_all();
    if (opts.send_hello) {
      json::object d;
      // Without a configured interval the field is left out, so a client can be tested against an
      // incomplete Hello.
      if (opts.heartbeat_interval) d["heartbeat_interval"] = *opts.heartbeat_interval;
      queue_text(c, json::serialize(json::object{{"op", 10}, {"d", std::move(d)}}));
    }
    // Finishes when either side does, cancels the other and waits for it, so neither uses the
    // socket after serve() returns.
    co_await (reader(c, ws) || writer(c, ws));
    {
      std::lock_guard lock(mu);
      live.remove(c);
      if (!c->bot.empty()) {
        auto it = streams.find(c->bot);
        // A newer connection may have taken the stream over, and its pointer must survive. The
        // session stays valid, so the client can still resume it.
        if (it != streams.end() && it->second.conn == c) it->second.conn.reset();
      }
    }
    cv.notify_all();
  }
};

FakeGateway::FakeGateway(asio::any_io_executor executor) : FakeGateway(executor, Options{}) {}

FakeGateway::FakeGateway(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(executor)) {
  net::ServerOptions server_options;
  // Benchmarks connect thousands of bots from one address.
  server_options.max_connections = std::size_t{1} << 20;
  server_options.max_connections_per_peer = 0;
  server_options.max_connections_per_group = 0;
  server_options.tls_cert_pem = options.tls_cert_pem;
  server_options.tls_key_pem = options.tls_key_pem;
  // Must be read before the options are moved away on the next line.
  impl_->tls = !options.tls_cert_pem.empty();
  impl_->options = std::move(options);
  // A weak pointer avoids a cycle, since Impl owns the server that owns this handler. An upgraded
  // connection holds a strong one for as long as it is served.
  std::weak_ptr<Impl> weak = impl_;
  auto server = net::HttpServer::create(
      impl_->strand, {asio::ip::make_address("127.0.0.1"), 0}, server_options,
      [weak](net::ServerRequest& req) -> asio::awaitable<net::ServerResponse> {
        auto self = weak.lock();
        // The path is not checked, so an upgrade on any path is accepted.
        if (!self || !req.is_websocket_upgrade()) {
          co_return net::ServerResponse::text(404, "not a websocket");
        }
        net::ServerResponse r;
        r.websocket = [self](net::WebSocket& ws) { return self->serve(ws); };
        co_return r;
      });
  // A constructor has no result to return, so failure is thrown. The destructor does not run then
  // and can rely on the server being set.
  if (!server) throw std::runtime_error("fake gateway: " + server.error().message());
  impl_->server = *server;
  impl_->server->start();
}

FakeGateway::~FakeGateway() { impl_->server->stop(); }

std::string FakeGateway::url() const {
  return (impl_->tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") +
         std::to_string(impl_->server->local_endpoint().port()) + "/websocket";
}

void FakeGateway::set_options(Options options) {
  // The certificate and key were handed to the server at construction, so changing them here has
  // no effect.
  std::lock_guard lock(impl_->mu);
  impl_->options = std::move(options);
}

void FakeGateway::send(std::string text) { impl_->broadcast(std::move(text)); }

// Goes to the newest live connection and is discarded when there is none. Numbering and queueing
// happen under one lock, so concurrent calls go out in sequence order.
void FakeGateway::dispatch(std::string type, json::value d, std::string id) {
  std::lock_guard lock(impl_->mu);
  if (impl_->live.empty()) return;
  auto& c = impl_->live.back();
  json::object frame{{"op", 0}, {"s", ++c->seq}, {"t", std::move(type)}, {"d", std::move(d)}};
  if (!id.empty()) frame["id"] = id;
  impl_->push(c, json::serialize(frame));
}

void FakeGateway::close_all(std::uint16_t code, std::string reason) {
  impl_->broadcast(CloseAction{code, std::move(reason)});
}

void FakeGateway::drop_all() { impl_->broadcast(DropAction{}); }

void FakeGateway::emit(std::string bot, std::string type, json::value d, std::string id) {
  std::lock_guard lock(impl_->mu);
  Stream& st = impl_->streams[bot];
  // Passes through the outbox even when the session is live, which keeps the event behind those
  // already waiting.
  st.outbox.push_back({std::move(type), std::move(d), std::move(id)});
  impl_->flush_locked(st);
}

void FakeGateway::drop(const std::string& bot) {
  std::lock_guard lock(impl_->mu);
  Stream& st = impl_->streams[bot];
  if (!st.conn) return;
  impl_->push(st.conn, DropAction{});
  // Detached at once, so events emitted from now on wait in the outbox instead of being logged
  // against a dying connection. The session stays valid for a Resume.
  st.conn.reset();
}

void FakeGateway::request_reconnect(const std::string& bot) {
  std::lock_guard lock(impl_->mu);
  Stream& st = impl_->streams[bot];
  if (!st.conn) return;
  impl_->push(st.conn, std::string(R"({"op":7,"d":null})"));
  // The socket is left open for the client to close, but no further events are sent to it.
  st.conn.reset();
}

bool FakeGateway::invalidate_session(const std::string& bot, bool resumable) {
  std::lock_guard lock(impl_->mu);
  Stream& st = impl_->streams[bot];
  if (!st.conn) return false;
  impl_->push(st.conn, std::string(resumable ? R"({"op":9,"d":true})" : R"({"op":9,"d":false})"));
  st.conn.reset();
  // The log is kept: a Resume with the old id is refused but returns unread events to the outbox,
  // whereas an Identify discards them.
  if (!resumable) st.valid = false;
  return true;
}

int FakeGateway::identified() const {
  std::lock_guard lock(impl_->mu);
  return impl_->identified;
}

int FakeGateway::resumed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resumed;
}

int FakeGateway::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int FakeGateway::live_connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->live.size());
}

std::vector<FakeGateway::Frame> FakeGateway::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

bool FakeGateway::wait_for_frame(const std::function<bool(const Frame&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& f : impl_->frames) {
      // The predicate runs with `mu` held, so it must not call the gateway's locking methods.
      // Frames recorded before the call count as well.
      if (pred(f)) return true;
    }
    return false;
  });
}

bool FakeGateway::wait_for_connections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Compares the running total, so connections that have closed since still count.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->accepted >= n; });
}

}  // namespace talvik::fakes
