#include "net/http_server.h"

#include <fmt/format.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <array>
#include <functional>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "core/log.h"
#include "core/log_throttle.h"
#include "core/log_escape.h"
#include "net/internal/tls.h"
#include "net/internal/tls_stream.h"
#include "net/internal/ws_accept.h"
#include "platform/limits.h"

namespace talvik::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using internal::Strand;
using internal::TlsStream;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "talvik_net::server";
// Beast buffers a chunk's size line (with its extensions) until the line ends, and no body
// limit counts it: a line that has not ended within this many bytes is refused. Sizes and the
// extensions anyone uses fit in a few dozen.
constexpr std::size_t kMaxChunkLine = 4096;
// A connection in the reserve must send its head within this (or header_timeout if shorter).
constexpr auto kReserveHeadTimeout = std::chrono::milliseconds(2000);

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What in a request head is refused before its body is looked at: the framing must be one
// that every proxy in front reads the same way, or the body of one request becomes the next.
std::optional<std::string_view> refuse_head(const http::request<http::string_body>& head) {
  if (head.count(http::field::host) > 1) return "duplicate Host header";
  const std::size_t te = head.count(http::field::transfer_encoding);
  if (te == 0) return std::nullopt;
  if (te > 1 || !iequals(trim_ows(head[http::field::transfer_encoding]), "chunked")) {
    return "unsupported Transfer-Encoding";
  }
  if (head.count(http::field::content_length) != 0) {
    return "both Content-Length and Transfer-Encoding";
  }
  return std::nullopt;
}

// Both overloads reach the TCP socket beneath the stream, so the templates below can shut down or
// watch a connection the same way with and without TLS.
tcp::socket& socket_of(beast::tcp_stream& s) { return s.socket(); }
tcp::socket& socket_of(TlsStream& s) { return s.socket(); }

// What `stop` needs to reach a live connection.
struct ConnBase {
  explicit ConnBase(Strand s) : strand(std::move(s)) {}
  virtual ~ConnBase() = default;
  virtual void close() = 0;
  Strand strand;
  bool upgraded = false;  // the stream was moved into `ws`
  std::shared_ptr<WebSocket> ws;
  bool open = true;
  // Waiting for the first byte of a request since this steady_ms(), -1 when not: the
  // connection may be closed to make room.
  std::atomic<std::int64_t> idle_since{-1};
  // Set at accept, before the connection is shared.
  asio::ip::address peer;
  bool reserve = false;  // admitted into the reserve: one request, if may_use_reserve allows it
  // Still counted against the caps; under Impl::mu.
  bool counted = true;
};

// The peers that share one group's cap: all of loopback (any local process may bind any of
// its 2^24 addresses), an IPv4 /24, an IPv6 /64.
asio::ip::address group_of(const asio::ip::address& a) {
  if (a.is_loopback()) return asio::ip::address_v4::loopback();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return group_of(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
  }
  return asio::ip::address_v4(a.to_v4().to_uint() & 0xffffff00u);
}

// Shared by the session, a stream's writer and its watcher, so the stream lives until the last of
// them lets go. The server's own registry holds it only weakly.
template <class Stream>
struct ConnState final : ConnBase {
  ConnState(Strand s, Stream st) : ConnBase(std::move(s)), stream(std::move(st)) {}
  Stream stream;

  void close() override {
    open = false;
    // After an upgrade `stream` is a moved-from object and must not be touched; the WebSocket is
    // the only way to the connection.
    if (upgraded) {
      if (ws) ws->cancel();
      return;
    }
    // Closing the socket makes pending reads and writes finish with an error, which is how the
    // session's coroutine gets to its end. With TLS this goes straight to the TCP socket, without
    // a TLS shutdown exchange. Errors are dropped because the socket may already be closed or
    // disconnected.
    boost::system::error_code ec;
    socket_of(stream).shutdown(tcp::socket::shutdown_both, ec);
    socket_of(stream).close(ec);
  }
};

// Turns each `write` of a stream handler into one HTTP chunk. The first failed write marks the
// whole connection as closed, so later writes return false without touching the stream.
template <class Stream>
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(std::shared_ptr<ConnState<Stream>> c, std::chrono::milliseconds timeout)
      : c_(std::move(c)), timeout_(timeout) {}

  asio::awaitable<bool> write(std::string_view data) override {
    if (!c_->open) co_return false;
    // A chunk of length zero is the end marker of a chunked body, so sending empty data would
    // finish the answer early.
    if (data.empty()) co_return true;
    // The limit restarts with each write: it bounds how long one chunk may take, not how long the
    // stream may run.
    c_->stream.expires_after(timeout_);
    auto [ec, n] =
        co_await asio::async_write(c_->stream, http::make_chunk(asio::buffer(data)), kUseTuple);
    if (ec) c_->open = false;
    co_return !ec;
  }
  bool is_open() const noexcept override { return c_->open; }

 private:
  std::shared_ptr<ConnState<Stream>> c_;
  std::chrono::milliseconds timeout_;
};

// While a streamed answer runs, the client has nothing more to say; readable
// means it left (or broke the protocol). Either way the stream ends at the next
// write.
template <class Stream>
asio::awaitable<void> watch_client(std::shared_ptr<ConnState<Stream>> c) {
  auto [ec] = co_await socket_of(c->stream).async_wait(tcp::socket::wait_read, kUseTuple);
  if (!ec && c->open) {
#ifdef _WIN32
    // Readable with nothing to read: the client closed (or the connection broke).
    boost::system::error_code aec;
    const std::size_t n = socket_of(c->stream).available(aec);
    if (aec || n == 0) c->close();
#else
    char b;
    ssize_t n = ::recv(socket_of(c->stream).native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) c->close();
#endif
  }
}

// What a handler sees of a request read by Beast: the body is moved in later, by the caller.
ServerRequest request_of(const http::request<http::string_body>& raw, const tcp::endpoint& remote) {
  ServerRequest req;
  req.method = std::string(raw.method_string());
  req.target = std::string(raw.target());
  std::string_view target = raw.target();
  // The split comes before the decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1". The query is kept encoded for
  // `query_param` to parse. Without a '?' the whole target is the path and the query stays empty.
  auto qpos = target.find('?');
  req.path = percent_decode(target.substr(0, qpos), false);
  if (qpos != std::string_view::npos) req.query = std::string(target.substr(qpos + 1));
  req.headers.reserve(std::distance(raw.begin(), raw.end()));
  for (const auto& f : raw) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.remote = remote;
  // Beast's number form, 11 for HTTP/1.1; answers are written with the same version.
  req.version = raw.version();
  return req;
}

// Beast's HTTP errors (a malformed request), as opposed to the socket's.
bool is_http_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// The parser of one request, with what reading its body must know: past the last chunk only
// the trailer is left, which may be as large as a head.
struct RequestReader {
  explicit RequestReader(const ServerOptions& o) {
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(o.max_header_bytes, UINT32_MAX)));
    parser.body_limit(o.body_limit);
    // Beast keeps a reference to the callback: it lives beside the parser.
    parser.on_chunk_header(on_chunk);
  }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  bool last_chunk = false;
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> on_chunk =
      [this](std::uint64_t size, std::string_view, boost::system::error_code&) {
        if (size == 0) last_chunk = true;
      };
  http::request_parser<http::string_body> parser;
};

// How reading a body by pieces ended: a parse or socket error, or a line past its bound.
struct BodyEnd {
  boost::system::error_code ec;
  std::string_view too_long;
};

}  // namespace

// A quarter of the descriptor limit, which leaves the rest for other files and sockets, but at
// least 64. A limit of 1024 gives 256 and a limit of 100 gives 64, not 25; a reported limit of 0
// gives 256.
std::size_t default_connection_cap() {
  std::uint64_t files = platform::open_file_limit();
  if (files == 0) return 256;
  return static_cast<std::size_t>(std::max<std::uint64_t>(64, files / 4));
}

// Parses the whole query again on each call and returns the first parameter with that name; later
// duplicates are ignored.
std::optional<std::string> ServerRequest::query_param(std::string_view name) const {
  for (auto& [n, v] : parse_form(query)) {
    if (n == name) return std::move(v);
  }
  return std::nullopt;
}

bool ServerRequest::is_websocket_upgrade() const noexcept {
  if (!iequals(headers.get("Upgrade"), "websocket")) return false;
  std::string_view conn = headers.get("Connection");
  // "Connection: keep-alive, Upgrade"
  while (!conn.empty()) {
    // Connection is a comma-separated list. For "keep-alive, Upgrade" the first round sees
    // "keep-alive", the second " Upgrade", which is trimmed and then matches without regard to
    // case. Without a comma `substr` takes all that is left, and the loop ends after that token.
    auto comma = conn.find(',');
    std::string_view token = conn.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (iequals(token, "upgrade")) return true;
    if (comma == std::string_view::npos) break;
    conn.remove_prefix(comma + 1);
  }
  return false;
}

// Sets only the status, type and body. The length and the keep-alive choice are added by `serve`
// when it writes the answer.
ServerResponse ServerResponse::text(int status, std::string body, std::string_view content_type) {
  ServerResponse r;
  r.status = status;
  r.headers.add("Content-Type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, ServerOptions o, Handler h)
      : executor(ex),
        accept_strand(asio::make_strand(ex)),
        acceptor(accept_strand),
        options(std::move(o)),
        handler(std::move(h)) {
    // Zero stands for "choose a default". From here on the cap is above zero, so `admit` needs no
    // special case for it.
    if (options.max_connections == 0) options.max_connections = default_connection_cap();
  }

  asio::any_io_executor executor;
  Strand accept_strand;
  tcp::acceptor acceptor;
  tcp::endpoint bound;
  ServerOptions options;
  Handler handler;
  std::shared_ptr<asio::ssl::context> tls;  // set: the server speaks TLS
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> idle{0};
  log::Throttle refusal_log;

  std::mutex mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnBase>> conns;
  std::uint64_t next_id = 0;
  std::unordered_map<asio::ip::address, std::size_t> per_peer;   // counted connections per address
  std::unordered_map<asio::ip::address, std::size_t> per_group;  // … per group_of(address)
  std::size_t normal_live = 0;                                   // counted outside the reserve
  std::size_t reserve_live = 0;

  std::uint64_t track(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lk(mu);
    conns.emplace(++next_id, c);
    return next_id;
  }
  void untrack(std::uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
  }

  enum class Slot { kRefused, kNormal, kReserve };
  struct Admission {
    Slot slot = Slot::kRefused;
    std::shared_ptr<ConnBase> evicted;  // an idle connection to close for this one's room
  };

  // Counts a new connection from `peer` when the caps allow it. At the server's cap the
  // oldest idle connection makes room; past the caps a connection may still take a reserve
  // slot, kept for the requests `may_use_reserve` admits.
  Admission admit(const asio::ip::address& peer) {
    std::lock_guard lk(mu);
    Admission a;
    const asio::ip::address group = group_of(peer);
    auto count_of = [](const auto& map, const asio::ip::address& key) -> std::size_t {
      auto it = map.find(key);
      return it == map.end() ? 0 : it->second;
    };
    const bool peer_ok = options.max_connections_per_peer == 0 ||
                         count_of(per_peer, peer) < options.max_connections_per_peer;
    const bool group_ok = options.max_connections_per_group == 0 ||
                          count_of(per_group, group) < options.max_connections_per_group;
    if (peer_ok && group_ok) {
      if (normal_live < options.max_connections) {
        a.slot = Slot::kNormal;
      } else if (auto victim = oldest_idle()) {
        uncount(*victim);
        a.evicted = std::move(victim);
        a.slot = Slot::kNormal;
      }
    }
    if (a.slot == Slot::kRefused && reserve_live < options.reserved_connections) {
      a.slot = Slot::kReserve;
    }
    if (a.slot == Slot::kNormal) {
      ++per_peer[peer];
      ++per_group[group];
      ++normal_live;
    } else if (a.slot == Slot::kReserve) {
      ++reserve_live;
    }
    if (a.slot != Slot::kRefused) ++live;
    return a;
  }

  // Under mu.
  std::shared_ptr<ConnBase> oldest_idle() {
    std::shared_ptr<ConnBase> best;
    std::uint64_t best_id = UINT64_MAX;
    for (auto& [id, w] : conns) {
      if (id >= best_id) continue;
      auto c = w.lock();
      if (c && c->counted && !c->reserve && c->idle_since.load(std::memory_order_relaxed) >= 0) {
        best = std::move(c);
        best_id = id;
      }
    }
    return best;
  }

  // Under mu.
  void uncount(ConnBase& c) {
    if (!c.counted) return;
    c.counted = false;
    auto drop = [](auto& map, const asio::ip::address& key) {
      if (auto it = map.find(key); it != map.end() && --it->second == 0) map.erase(it);
    };
    if (c.reserve) {
      --reserve_live;
    } else {
      drop(per_peer, c.peer);
      drop(per_group, group_of(c.peer));
      --normal_live;
    }
    --live;
  }

  void release(ConnBase& c) {
    std::lock_guard lk(mu);
    uncount(c);
  }

  bool near_cap() const {
    return live.load(std::memory_order_relaxed) * 4 >= options.max_connections * 3;
  }
  // Between requests: the full idle limit, or the short one once the server is near its cap.
  std::chrono::milliseconds idle_wait() const {
    return near_cap() ? std::min(options.idle_timeout, options.busy_idle_timeout)
                      : options.idle_timeout;
  }

  // Connections that went idle before the server came near its cap still wait their full
  // limit: while it is near, those idle for busy_idle_timeout are closed on a timer. Runs on
  // accept_strand until stop.
  asio::steady_timer sweep_timer{accept_strand};
  asio::awaitable<void> sweep_idle(std::shared_ptr<Impl> self) {
    (void)self;
    const auto period = std::max(options.busy_idle_timeout / 2, std::chrono::milliseconds(20));
    while (!stopping) {
      sweep_timer.expires_after(period);
      auto [ec] = co_await sweep_timer.async_wait(kUseTuple);
      if (ec || stopping) break;
      if (!near_cap()) continue;
      const std::int64_t cut = steady_ms() - options.busy_idle_timeout.count();
      std::vector<std::shared_ptr<ConnBase>> stale;
      {
        std::lock_guard lk(mu);
        for (auto& [id, w] : conns) {
          auto c = w.lock();
          if (!c || !c->counted) continue;
          const std::int64_t since = c->idle_since.load(std::memory_order_relaxed);
          if (since >= 0 && since <= cut) {
            uncount(*c);
            stale.push_back(std::move(c));
          }
        }
      }
      for (auto& c : stale) asio::dispatch(c->strand, [c] { c->close(); });
    }
  }

  void stop() {
    if (stopping.exchange(true)) return;
    asio::dispatch(accept_strand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
      self->sweep_timer.cancel();
    });
    std::vector<std::shared_ptr<ConnBase>> live_conns;
    {
      std::lock_guard lk(mu);
      for (auto& [id, w] : conns) {
        if (auto c = w.lock()) live_conns.push_back(std::move(c));
      }
    }
    for (auto& c : live_conns) {
      asio::dispatch(c->strand, [c] { c->close(); });
    }
  }

  asio::awaitable<Status> accept_loop(std::shared_ptr<Impl> self);
  template <class Stream>
  asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<ConnState<Stream>> c,
                                tcp::endpoint remote);
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<ConnState<Stream>> c, tcp::endpoint remote);
  // The steps of one exchange on a connection, in their order; `serve` says what each does.
  template <class Stream>
  asio::awaitable<bool> await_request(ConnState<Stream>& c, beast::flat_buffer& buffer,
                                      std::chrono::milliseconds wait);
  template <class Stream>
  asio::awaitable<bool> read_head(ConnState<Stream>& c, beast::flat_buffer& buffer,
                                  RequestReader& r, const tcp::endpoint& remote);
  template <class Stream>
  asio::awaitable<bool> check_head(ConnState<Stream>& c, RequestReader& r,
                                   const tcp::endpoint& remote);
  template <class Stream>
  asio::awaitable<bool> read_body(ConnState<Stream>& c, beast::flat_buffer& buffer,
                                  RequestReader& r, const tcp::endpoint& remote);
  template <class Stream>
  asio::awaitable<BodyEnd> read_pieces(ConnState<Stream>& c, beast::flat_buffer& buffer,
                                       RequestReader& r);
  asio::awaitable<ServerResponse> dispatch(ServerRequest& req);
  bool keep_open(const ConnBase& c, bool client_keep_alive) const;
  template <class Stream>
  asio::awaitable<bool> write_answer(ConnState<Stream>& c, ServerResponse resp, unsigned version,
                                     bool keep_alive, bool head_only);
  // The two answers that end a connection: the handler takes the upgraded WebSocket, or writes
  // a chunked stream until it returns.
  template <class Stream>
  asio::awaitable<void> serve_websocket(std::shared_ptr<ConnState<Stream>> c,
                                        const ServerRequest& req,
                                        http::request<http::string_body> raw,
                                        const ServerResponse& resp);
  template <class Stream>
  asio::awaitable<void> serve_stream(std::shared_ptr<ConnState<Stream>> c, const ServerRequest& req,
                                     const ServerResponse& resp);
  template <class Stream>
  asio::awaitable<bool> write_simple(ConnState<Stream>& c, int status, std::string body,
                                     unsigned version);
  // A refusal while the client may still be sending its body (413, 431): the answer, then a
  // lingering close. Closing a socket with unread bytes makes the kernel answer with a reset,
  // which can reach the client before it has read the refusal; so the server stops sending and
  // drops what still arrives, for a short while and up to a bound.
  template <class Stream>
  asio::awaitable<void> refuse_unread(ConnState<Stream>& c, int status, std::string body,
                                      unsigned version);
  // refuse_unread with a short reason, counted into a log line at most once a second.
  template <class Stream>
  asio::awaitable<void> refuse(ConnState<Stream>& c, const tcp::endpoint& remote, int status,
                               std::string_view reason, unsigned version);
  void log_refusal(const tcp::endpoint& remote, int status, std::string_view reason);
};

void HttpServer::Impl::log_refusal(const tcp::endpoint& remote, int status,
                                   std::string_view reason) {
  std::uint64_t since_last = 0;
  if (!refusal_log.count(steady_ms(), &since_last)) return;
  log::warn(kLogTarget, "request refused",
            {{"status", status},
             {"reason", reason},
             {"remote", remote.address().to_string()},
             {"port", bound.port()},
             {"count", since_last},
             {"total", refusal_log.total()}});
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::refuse(ConnState<Stream>& c, const tcp::endpoint& remote,
                                               int status, std::string_view reason,
                                               unsigned version) {
  log_refusal(remote, status, reason);
  co_await refuse_unread(c, status, fmt::format("{}\n", reason), version);
}

template <class Stream>
asio::awaitable<bool> HttpServer::Impl::write_simple(ConnState<Stream>& c, int status,
                                                     std::string body, unsigned version) {
  // Writes an answer the server makes itself, not the handler. It announces the close but does not
  // perform it: callers must leave the request loop afterwards.
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  c.stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await http::async_write(c.stream, res, kUseTuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::refuse_unread(ConnState<Stream>& c, int status,
                                                      std::string body, unsigned version) {
  if (!co_await write_simple(c, status, std::move(body), version)) co_return;
  // Only plain TCP lingers; over TLS the method returns as soon as the answer is written.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    constexpr auto kLinger = std::chrono::seconds(2);
    constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
    boost::system::error_code ec;
    socket_of(c.stream).shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    // Set once before the loop, so the two seconds cover the whole drain. A client that keeps
    // trickling bytes cannot extend it.
    c.stream.expires_after(kLinger);
    std::array<char, 4096> scratch;
    // The byte bound is checked before each read of at most 4096 bytes, so the total may pass it
    // by less than one buffer. `open` ends the drain when the server stops.
    for (std::size_t drained = 0; drained < kLingerBytes && c.open;) {
      auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kUseTuple);
      if (rec) break;
      drained += n;
    }
  }
}

// `self` keeps the server alive while the connection lives.
template <class Stream>
asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Impl> self,
                                                std::shared_ptr<ConnState<Stream>> c,
                                                tcp::endpoint remote) {
  (void)self;
  const std::uint64_t id = track(c);
  if (stopping) c->close();
  bool ready = true;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // A peer that stalls the handshake is cut off at its limit.
    c->stream.expires_after(options.tls_handshake_timeout);
    auto [hec] = co_await c->stream.async_handshake(kUseTuple);
    ready = !hec;
  }
  if (ready) co_await serve(c, remote);
  if (!c->upgraded) {
    boost::system::error_code ignored;
    socket_of(c->stream).shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.close();
  }
  c->open = false;
  untrack(id);
  release(*c);
}

// One connection, request after request, in the steps of an exchange: wait for the request,
// read its head, check its framing and limits, read its body piece by piece, hand it to the
// handler, write the answer, and keep the connection or end it. Each step answers its own
// refusal and returns false when the connection ends.
template <class Stream>
asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<ConnState<Stream>> c,
                                              tcp::endpoint remote) {
  beast::flat_buffer buffer;
  // A reserve connection gets one request, whose head must come at once.
  const auto head_timeout =
      c->reserve ? std::min(options.header_timeout, kReserveHeadTimeout) : options.header_timeout;
  for (bool first = true; c->open; first = false) {
    // Between requests a kept-alive connection may stay quiet for idle_timeout; the head's
    // own, shorter limit starts with its first byte (for the first request, at accept).
    if (buffer.size() == 0 &&
        !co_await await_request(*c, buffer, first ? head_timeout : idle_wait())) {
      break;
    }
    RequestReader reader(options);
    if (!first) c->stream.expires_after(head_timeout);
    if (!co_await read_head(*c, buffer, reader, remote)) break;
    if (!co_await check_head(*c, reader, remote)) break;
    if (!co_await read_body(*c, buffer, reader, remote)) break;
    c->stream.expires_never();

    http::request<http::string_body> raw = reader.parser.release();
    ServerRequest req = request_of(raw, remote);
    req.body = std::move(raw.body());
    ServerResponse resp = co_await dispatch(req);
    if (resp.websocket) {
      co_await serve_websocket(c, req, std::move(raw), resp);
      break;
    }
    if (resp.stream) {
      co_await serve_stream(c, req, resp);
      break;
    }
    const bool keep = keep_open(*c, raw.keep_alive());
    if (!co_await write_answer(*c, std::move(resp), raw.version(), keep,
                               raw.method() == http::verb::head) ||
        !keep) {
      break;
    }
  }
}

// Waits for the first byte of the next request; meanwhile the connection counts as idle and
// may be closed to make room.
template <class Stream>
asio::awaitable<bool> HttpServer::Impl::await_request(ConnState<Stream>& c,
                                                      beast::flat_buffer& buffer,
                                                      std::chrono::milliseconds wait) {
  c.stream.expires_after(wait);
  c.idle_since.store(steady_ms(), std::memory_order_relaxed);
  ++idle;
  auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(1024), kUseTuple);
  --idle;
  c.idle_since.store(-1, std::memory_order_relaxed);
  if (ec || !c.open) co_return false;
  buffer.commit(n);
  co_return true;
}

// The head, within the head limit; a declared body over the limit is refused from it.
template <class Stream>
asio::awaitable<bool> HttpServer::Impl::read_head(ConnState<Stream>& c, beast::flat_buffer& buffer,
                                                  RequestReader& r, const tcp::endpoint& remote) {
  auto [ec, n] = co_await http::async_read_header(c.stream, buffer, r.parser, kUseTuple);
  if (!ec) co_return true;
  if (ec == http::error::body_limit) {
    co_await refuse(c, remote, 413, "request body too large", 11);
  } else if (ec == http::error::header_limit) {
    co_await refuse(c, remote, 431, "request header too large", 11);
  } else if (r.parser.got_some() && is_http_error(ec) && ec != http::error::end_of_stream &&
             ec != http::error::partial_message) {
    log_refusal(remote, 400, ec.message());
    co_await write_simple(c, 400, "bad request\n", 11);
  }
  co_return false;
}

// What the head alone decides: its framing, the reserve's admission and the route's own
// body limit, all before the body is read (and before 100-continue invites it).
template <class Stream>
asio::awaitable<bool> HttpServer::Impl::check_head(ConnState<Stream>& c, RequestReader& r,
                                                   const tcp::endpoint& remote) {
  const auto& head = r.parser.get();
  const unsigned version = head.version();
  if (auto bad = refuse_head(head)) {
    co_await refuse(c, remote, 400, *bad, version);
    co_return false;
  }
  if (c.reserve &&
      !(options.may_use_reserve && options.may_use_reserve(request_of(head, remote)))) {
    co_await refuse(c, remote, 503, "server busy", version);
    co_return false;
  }
  if (options.body_limit_for) {
    // A route with a small limit never buffers the server-wide one.
    std::string_view target = head.target();
    const std::size_t limit = options.body_limit_for(
        head.method_string(), percent_decode(target.substr(0, target.find('?')), false));
    if (limit != 0 && limit < options.body_limit) {
      if (r.parser.content_length() && *r.parser.content_length() > limit) {
        co_await refuse(c, remote, 413, "request body too large", version);
        co_return false;
      }
      r.parser.body_limit(limit);
    }
  }
  co_return true;
}

// The body, invited by 100-continue when the client waits for it, then read by pieces.
template <class Stream>
asio::awaitable<bool> HttpServer::Impl::read_body(ConnState<Stream>& c, beast::flat_buffer& buffer,
                                                  RequestReader& r, const tcp::endpoint& remote) {
  if (r.parser.is_done()) co_return true;
  const unsigned version = r.parser.get().version();
  if (iequals(r.parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, version};
    c.stream.expires_after(options.write_timeout);
    auto [ec, n] = co_await http::async_write(c.stream, cont, kUseTuple);
    if (ec) co_return false;
  }
  const BodyEnd end = co_await read_pieces(c, buffer, r);
  if (!end.too_long.empty()) {
    co_await refuse(c, remote, 400, end.too_long, version);
    co_return false;
  }
  if (end.ec == http::error::body_limit) {
    co_await refuse(c, remote, 413, "request body too large", version);
    co_return false;
  }
  if (end.ec) {
    if (end.ec != http::error::end_of_stream && end.ec != beast::error::timeout &&
        is_http_error(end.ec)) {
      log_refusal(remote, 400, end.ec.message());
      co_await write_simple(c, 400, "bad request\n", version);
    }
    co_return false;
  }
  co_return true;
}

// Read by pieces rather than at once: what the parser leaves in the buffer after a piece is a
// line it waits to see the end of (a chunk's size line, or the trailer), and that is refused
// as soon as it passes its bound, before anything more is read.
template <class Stream>
asio::awaitable<BodyEnd> HttpServer::Impl::read_pieces(ConnState<Stream>& c,
                                                       beast::flat_buffer& buffer,
                                                       RequestReader& r) {
  r.parser.eager(true);
  c.stream.expires_after(options.read_timeout);
  BodyEnd end;
  for (;;) {
    if (buffer.size() != 0) {
      const std::size_t used = r.parser.put(buffer.data(), end.ec);
      buffer.consume(used);
      if (end.ec == http::error::need_more) end.ec = {};
      if (end.ec || r.parser.is_done()) co_return end;
    }
    if (r.last_chunk ? buffer.size() > options.max_header_bytes : buffer.size() > kMaxChunkLine) {
      end.too_long = r.last_chunk ? "chunked trailer too large" : "chunk size line too long";
      co_return end;
    }
    auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(64 * 1024), kUseTuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      end.ec = http::error::end_of_stream;
      co_return end;
    }
    if (ec) {
      end.ec = ec;
      co_return end;
    }
  }
}

asio::awaitable<ServerResponse> HttpServer::Impl::dispatch(ServerRequest& req) {
  try {
    co_return co_await handler(req);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "request handler failed", {{"path", req.path}, {"error", e.what()}});
  }
  co_return ServerResponse::text(500, "internal server error\n");
}

// The connection stays for another request when the client wants it, the server is not
// stopping, and it is no reserve connection (those get one request).
bool HttpServer::Impl::keep_open(const ConnBase& c, bool client_keep_alive) const {
  return client_keep_alive && !stopping && !c.reserve;
}

template <class Stream>
asio::awaitable<bool> HttpServer::Impl::write_answer(ConnState<Stream>& c, ServerResponse resp,
                                                     unsigned version, bool keep_alive,
                                                     bool head_only) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  for (const auto& h : resp.headers) res.insert(h.name, h.value);
  res.keep_alive(keep_alive);
  const std::size_t length = resp.body.size();
  if (!head_only) res.body() = std::move(resp.body);
  res.content_length(length);
  c.stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await http::async_write(c.stream, res, kUseTuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::serve_websocket(std::shared_ptr<ConnState<Stream>> c,
                                                        const ServerRequest& req,
                                                        http::request<http::string_body> raw,
                                                        const ServerResponse& resp) {
  if (!req.is_websocket_upgrade()) {
    co_await write_simple(*c, 426, "upgrade required\n", req.version);
    co_return;
  }
  // Set before the stream is moved and before the first suspension, so a `close` that runs during
  // the upgrade does not touch the moved-from stream.
  c->upgraded = true;
  auto ws = co_await internal::accept_websocket(c->strand, std::move(c->stream), std::move(raw),
                                                options.ws_max_message_size);
  if (!ws) co_return;
  c->ws = *ws;
  // `stop` may have run while the upgrade was under way and `ws` was still null, so its close
  // could not reach the socket. It is caught up on here.
  if (!c->open) {
    c->ws->cancel();
    co_return;
  }
  try {
    co_await resp.websocket(**ws);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "WebSocket handler failed", {{"path", req.path}, {"error", e.what()}});
  }
  // Reached after a normal return and after a logged exception alike.
  c->ws->cancel();
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::serve_stream(std::shared_ptr<ConnState<Stream>> c,
                                                     const ServerRequest& req,
                                                     const ServerResponse& resp) {
  http::response<http::empty_body> res{static_cast<http::status>(resp.status), req.version};
  for (const auto& h : resp.headers) res.insert(h.name, h.value);
  res.chunked(true);
  res.keep_alive(false);
  http::response_serializer<http::empty_body> sr{res};
  c->stream.expires_after(options.write_timeout);
  auto [wec, wn] = co_await http::async_write_header(c->stream, sr, kUseTuple);
  if (wec) co_return;
  auto watcher = watch_client(c);
  asio::co_spawn(c->strand, std::move(watcher), core::log_escape(kLogTarget, "stream watch"));
  ChunkWriter<Stream> writer(c, options.write_timeout);
  try {
    co_await resp.stream(writer);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "stream handler failed", {{"path", req.path}, {"error", e.what()}});
  }
  if (c->open) {
    c->stream.expires_after(options.write_timeout);
    co_await asio::async_write(c->stream, http::make_chunk_last(), kUseTuple);
  }
}

asio::awaitable<Status> HttpServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  auto sweeper = sweep_idle(self);
  asio::co_spawn(accept_strand, std::move(sweeper), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(kLogTarget, "idle sweep failed", {{"error", ex.what()}});
    }
  });
  while (!stopping) {
    Strand strand = asio::make_strand(executor);
    auto [ec, sock] = co_await acceptor.async_accept(strand, kUseTuple);
    if (stopping || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Running out of descriptors or memory passes; wait a little instead of
      // spinning.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        log::warn(kLogTarget, "accept failed", {{"error", ec.message()}});
        asio::steady_timer pause(accept_strand, std::chrono::milliseconds(100));
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      co_return make_error(ErrorCode::kUnavailable, fmt::format("accept: {}", ec.message()));
    }
    ++accepted;
    boost::system::error_code rec;
    tcp::endpoint remote = sock.remote_endpoint(rec);
    Admission admission;
    if (!rec) admission = admit(remote.address());
    if (admission.slot == Slot::kRefused) {
      ++refused;
      log_refusal(remote, 0, "connection cap reached");
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    if (auto victim = std::move(admission.evicted)) {
      asio::dispatch(victim->strand, [victim] { victim->close(); });
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto on_exit = [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(kLogTarget, "connection task failed", {{"error", ex.what()}});
      }
    };
    if (tls) {
      auto c =
          std::make_shared<ConnState<TlsStream>>(strand, TlsStream(std::move(sock), tls, true));
      c->peer = remote.address();
      c->reserve = admission.slot == Slot::kReserve;
      auto task = session(self, c, remote);
      asio::co_spawn(strand, std::move(task), on_exit);
    } else {
      auto c = std::make_shared<ConnState<beast::tcp_stream>>(strand,
                                                              beast::tcp_stream(std::move(sock)));
      c->peer = remote.address();
      c->reserve = admission.slot == Slot::kReserve;
      auto task = session(self, c, remote);
      asio::co_spawn(strand, std::move(task), on_exit);
    }
  }
  co_return Status{};
}

Result<std::shared_ptr<HttpServer>> HttpServer::create(asio::any_io_executor executor,
                                                       tcp::endpoint endpoint,
                                                       ServerOptions options, Handler handler) {
  auto impl = std::make_shared<Impl>(executor, std::move(options), std::move(handler));
  // Either field switches TLS on, so a certificate given without its key goes to the TLS setup and
  // does not quietly start a plain server.
  if (!impl->options.tls_cert_pem.empty() || !impl->options.tls_key_pem.empty()) {
    ASSIGN_OR_RETURN(impl->tls, internal::make_server_tls_context(impl->options.tls_cert_pem,
                                                                  impl->options.tls_key_pem));
  }
  boost::system::error_code ec;
  // Captures `ec` by reference, so the message shows the error of whichever step failed last.
  auto fail = [&](std::string_view what) {
    return make_error(ErrorCode::kUnavailable,
                      fmt::format("{} {}:{}: {}", what, endpoint.address().to_string(),
                                  endpoint.port(), ec.message()));
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("open");
  // Has to come before `bind` to take effect. It lets a restarted server take its port while old
  // connections on it are still in TIME_WAIT.
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Read back from the system, so with a requested port of 0 this holds the port actually
  // assigned.
  impl->bound = impl->acceptor.local_endpoint(ec);
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does not wait: sessions still winding down hold their own reference to the state and finish on
// the executor.
HttpServer::~HttpServer() { impl_->stop(); }

tcp::endpoint HttpServer::local_endpoint() const { return impl_->bound; }

asio::awaitable<Status> HttpServer::run() {
  // The copy keeps the state alive if the server object goes away while the loop runs. It is made
  // when the awaitable is first resumed, so the object must still exist then.
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->accept_strand, impl->accept_loop(impl),
                                    asio::use_awaitable);
}

// Returns at once, so a failure of the loop is only logged; a caller that needs the status awaits
// `run` instead. A loop ended by `stop` reports success and logs nothing.
void HttpServer::start() {
  auto impl = impl_;
  asio::co_spawn(impl->accept_strand, impl->accept_loop(impl), [](std::exception_ptr e, Status st) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(kLogTarget, "accept loop failed", {{"error", ex.what()}});
      }
    } else if (!st) {
      log::error(kLogTarget, "accept loop failed", {{"error", st.error().message()}});
    }
  });
}

void HttpServer::stop() { impl_->stop(); }

std::size_t HttpServer::live_connections() const noexcept { return impl_->live.load(); }
std::size_t HttpServer::accepted_connections() const noexcept { return impl_->accepted.load(); }
std::size_t HttpServer::refused_connections() const noexcept { return impl_->refused.load(); }
std::size_t HttpServer::idle_connections() const noexcept { return impl_->idle.load(); }

}  // namespace talvik::net
