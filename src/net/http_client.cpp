#include "net/http_client.h"

#include <fmt/format.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "net/internal/resolve.h"
#include "net/strand.h"
#include "net/internal/tls.h"
#include "net/internal/tls_stream.h"
#include "net/internal/url.h"

namespace talvik::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using internal::ParsedUrl;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Room made for a body of unknown length at a time: the first step is small (most answers
// are), later ones double up to the largest.
constexpr std::size_t kFirstReadStep = 4 * 1024;
constexpr std::size_t kReadStep = 64 * 1024;

using PlainStream = beast::tcp_stream;
// The TLS stream that holds no buffers of its own (asio's ssl::stream keeps some 68 KiB per
// connection for its whole life, which at a thousand connections to QQ was most of the
// process): OpenSSL reads and writes the socket itself and gives its record buffers back
// whenever they are drained.
using TlsStream = internal::TlsStream;
// What one hop sends: the head is written by hand into the connection's own buffer (Beast's
// serializer was the largest user-space cost of a request), the body goes out as it is.
struct OutRequest {
  std::string_view method;
  const Headers& headers;
  const std::string& body;
};

struct Deadline {
  std::optional<Clock::time_point> at;
  template <class Stream>
  void apply(Stream& s) const {
    if (at) {
      s.expires_at(*at);
    } else {
      s.expires_never();
    }
  }
};

// One keep-alive connection. Every operation on it runs on its own strand, so
// its stream's timeout handler never races the coroutine that drives it.
struct Connection {
  explicit Connection(asio::any_io_executor s) : strand(std::move(s)) {}
  // A strand, held type-erased (see net::make_io_strand).
  asio::any_io_executor strand;
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  beast::flat_buffer buffer;
  std::string head;  // the request head; keeps its capacity from one request to the next
  Clock::time_point idle_since;
  bool reused = false;
  // One-thread clients: the client's watch closed the socket at the request's time limit.
  bool timed_out = false;

  tcp::socket* socket() {
    if (auto* p = std::get_if<PlainStream>(&stream)) return &p->socket();
    if (auto* t = std::get_if<TlsStream>(&stream)) return &t->socket();
    return nullptr;
  }

  // Stops the stream's own timer (a pooled connection waits without a limit).
  void expires_never() {
    if (auto* p = std::get_if<PlainStream>(&stream)) p->expires_never();
    if (auto* t = std::get_if<TlsStream>(&stream)) t->expires_never();
  }

  // An idle connection must have nothing to read: data or EOF means the peer
  // gave up on it.
  bool looks_alive() {
    tcp::socket* s = socket();
    if (s == nullptr || !s->is_open()) return false;
#ifdef _WIN32
    // Winsock has no per-call MSG_DONTWAIT: the socket is made non-blocking for the peek.
    boost::system::error_code ec;
    auto& sock = *s;
    const bool was = sock.non_blocking();
    sock.non_blocking(true, ec);
    char c;
    sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    if (!was) {
      boost::system::error_code ignored;
      sock.non_blocking(false, ignored);
    }
    return ec == asio::error::would_block;
#else
    char c;
    ssize_t n = ::recv(s->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
  }
};

struct Limits {
  std::size_t header_bytes;
  std::size_t body_bytes;
  BodyOverflow overflow;
  bool head;
  bool idempotent;
};

struct Exchange {
  Result<Response> result = make_error(ErrorCode::kInternal, "no answer");
  bool keep = false;         // the connection may go back to the pool
  bool retry_fresh = false;  // a stale pooled connection failed; try once on a new one
};

Error io_error(ErrorCode code, std::string_view what, const ParsedUrl& u,
               const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) {
    return Error(ErrorCode::kDeadlineExceeded,
                 fmt::format("{} {}:{}: request timed out", what, u.host, u.port));
  }
  return Error(code, fmt::format("{} {}:{}: {}", what, u.host, u.port, ec.message()));
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool has_ctl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
}

bool idempotent_method(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS" || m == "TRACE";
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The scheme and authority of a URL this client sent to, parsed once: a one-thread client
// (an app thread's) sends every request to the same base URL, and parsing it was a measurable
// share of a request. `url.target` is empty; the target is what follows `prefix`.
struct KnownOrigin {
  std::string prefix;  // "scheme://authority", exactly as the URL spelled it
  ParsedUrl url;
  std::string origin;
};

// A target made only of characters a path and query take as they are (and "%XX" escapes),
// starting with '/': such a target parses to exactly itself, so a URL of a known prefix and
// this target needs no parse. Anything else goes through the full parse and its errors.
static bool plain_target(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      continue;
    }
    if (c == '%' && i + 2 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  asio::any_io_executor executor;
  // A sibling made for a single-threaded io_context whose thread is the only caller.
  bool one_thread = false;
  ClientOptions options;
  std::shared_ptr<ssl::context> tls;
  // Shared with the SSL objects of this client's connections, which store the
  // sessions servers issue into it.
  std::shared_ptr<internal::TlsSessionCache> tls_sessions =
      std::make_shared<internal::TlsSessionCache>();

  mutable std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;

  // One-thread clients only (its one thread reads and writes it, so it needs no lock).
  std::shared_ptr<const KnownOrigin> known;

  // One-thread clients keep the time limits of their exchanges with one timer for the client
  // instead of the streams' timers, which set the kernel's timer and queue a cancelled wait on
  // every read and write. The timer is armed for the nearest limit and set again only when it
  // fires (limits mostly come in ascending order) or a nearer one comes in; at a limit it closes
  // the connection's socket, and the exchange reads the failure as the time limit.
  struct Watched {
    Clock::time_point at;
    Connection* conn;
  };
  std::vector<Watched> watched;
  std::optional<asio::steady_timer> watch;
  std::optional<Clock::time_point> watch_at;  // what the timer is armed for

  // One-thread clients run a bounded number of TLS handshakes at once (see connect); the
  // openers past it wait in order, each on its own timer set to its request's time limit.
  std::size_t handshaking = 0;
  std::deque<asio::steady_timer*> handshake_queue;

  void watch_start(Connection& c, Clock::time_point at) {
    c.timed_out = false;
    watched.push_back({at, &c});
    if (!watch_at || at < *watch_at) arm_watch(at);
  }

  void watch_stop(Connection& c) {
    std::erase_if(watched, [&c](const Watched& w) { return w.conn == &c; });
  }

  void arm_watch(Clock::time_point at) {
    if (!watch) watch.emplace(executor);
    watch_at = at;
    watch->expires_at(at);
    watch->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;  // set again, or the client is going
      if (auto self = weak.lock()) self->on_watch();
    });
  }

  void on_watch() {
    watch_at.reset();
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (const Watched& w : watched) {
      if (w.at <= now) {
        if (!w.conn->timed_out) {
          w.conn->timed_out = true;
          if (auto* s = w.conn->socket()) {
            boost::system::error_code ignored;
            s->close(ignored);
          }
        }
      } else if (!next || w.at < *next) {
        next = w.at;
      }
    }
    if (next) arm_watch(*next);
  }

  std::shared_ptr<const KnownOrigin> known_origin(std::string_view url) const {
    if (!known || !url.starts_with(known->prefix)) return nullptr;
    if (!plain_target(url.substr(known->prefix.size()))) return nullptr;
    return known;
  }

  void learn_origin(std::string_view url, const ParsedUrl& u, const std::string& origin) {
    if (!one_thread || !plain_target(u.target) || !url.ends_with(u.target)) return;
    std::string_view prefix = url.substr(0, url.size() - u.target.size());
    // The prefix must end where the authority does, or a later URL sharing it could differ
    // in what follows.
    const auto scheme_end = prefix.find("://");
    if (scheme_end == std::string_view::npos ||
        prefix.find_first_of("/?#", scheme_end + 3) != std::string_view::npos) {
      return;
    }
    auto k = std::make_shared<KnownOrigin>();
    k->prefix = std::string(prefix);
    k->url = u;
    k->url.target.clear();
    k->origin = origin;
    known = std::move(k);
  }

  std::unique_ptr<Connection> acquire(const std::string& origin) {
    std::vector<std::unique_ptr<Connection>> dead;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lk(mu);
      auto it = idle.find(origin);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      auto now = Clock::now();
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        if (now - c->idle_since <= options.idle_timeout && c->looks_alive()) {
          found = std::move(c);
          break;
        }
        dead.push_back(std::move(c));
      }
    }
    if (found) found->reused = true;
    return found;  // `dead` closes its sockets outside the lock
  }

  void release(const std::string& origin, std::unique_ptr<Connection> c) {
    std::unique_ptr<Connection> evicted;
    c->idle_since = Clock::now();
    // A large answer's head, or a large request's, leaves its room behind; an idle connection
    // keeps only what an ordinary request needs.
    constexpr std::size_t kKeptRoom = 4 * 1024;
    if (c->buffer.size() == 0 && c->buffer.capacity() > kKeptRoom) c->buffer.shrink_to_fit();
    if (c->head.capacity() > kKeptRoom) std::string().swap(c->head);
    std::lock_guard lk(mu);
    if (options.max_idle_per_host == 0) return;
    auto& list = idle[origin];
    if (list.size() >= options.max_idle_per_host) {
      evicted = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(c));
  }

  std::size_t idle_count() const {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (const auto& [k, v] : idle) n += v.size();
    return n;
  }

  void clear() {
    decltype(idle) gone;
    std::lock_guard lk(mu);
    gone.swap(idle);
  }
};

namespace {

// A TLS handshake holds some 60 KiB for its moments (OpenSSL's message and record buffers, the
// server's certificates being checked); a burst of a thousand sends opening connections at once
// made that 60 MiB at the peak, which the allocator keeps after it is freed. So a one-thread
// client runs this many at a time: enough that a cold start across the internet, where a
// handshake takes two round trips, opens its connections in a few seconds.
constexpr std::size_t kHandshakesAtOnce = 64;

// Waits for a handshake slot; false when the request's time limit came first. Only on the one
// thread of a one-thread client, which is why the queue needs no lock.
asio::awaitable<bool> take_handshake_slot(HttpClient::Impl& impl, Deadline dl) {
  if (impl.handshaking < kHandshakesAtOnce) {
    ++impl.handshaking;
    co_return true;
  }
  asio::steady_timer turn(impl.executor, dl.at ? *dl.at : Clock::time_point::max());
  impl.handshake_queue.push_back(&turn);
  auto [ec] = co_await turn.async_wait(kUseTuple);
  if (!ec) {
    std::erase(impl.handshake_queue, &turn);
    co_return false;
  }
  co_return true;  // handed over by the handshake that ended: the count stays
}

void give_handshake_slot(HttpClient::Impl& impl) {
  while (!impl.handshake_queue.empty()) {
    asio::steady_timer* next = impl.handshake_queue.front();
    impl.handshake_queue.pop_front();
    // A waiter whose limit has just passed gets nothing here and leaves with its timeout.
    if (next->cancel() > 0) return;
  }
  --impl.handshaking;
}

// The failures of an exchange, made outside its coroutines: a coroutine's frame keeps a slot for
// every temporary it makes, for as long as the request is in flight. Each returns false, for the
// step that failed.
bool fail_with(Exchange& ex, Error&& e) {
  ex.result = std::unexpected(std::move(e));
  return false;
}

bool fail_io(Exchange& ex, ErrorCode code, std::string_view what, const ParsedUrl& u,
             const boost::system::error_code& ec) {
  return fail_with(ex, io_error(code, what, u, ec));
}

bool fail_status(Exchange& ex, const ParsedUrl& u, int status) {
  return fail_with(ex, Error(ErrorCode::kInternal,
                             fmt::format("answer from {}:{}: status {:03} is not an HTTP status",
                                         u.host, u.port, status)));
}

// `declared`: the length the head announced; none when the body ran past the limit as it came.
bool fail_over(Exchange& ex, const ParsedUrl& u, std::size_t limit,
               std::optional<std::uint64_t> declared) {
  return fail_with(
      ex,
      Error(ErrorCode::kResourceExhausted,
            declared ? fmt::format("answer from {}:{}: body of {} bytes is over the limit of {}",
                                   u.host, u.port, *declared, limit)
                     : fmt::format("answer from {}:{}: body is over the limit of {} bytes", u.host,
                                   u.port, limit)));
}

// One exchange on one connection, as the steps below, in the order `run_hop` takes them. The
// steps that wait are coroutines awaited one after another, so one of their frames lives at a
// time; whatever does not wait runs in plain functions beside them, outside the frames (a
// coroutine's frame keeps a slot for every temporary it makes, for as long as the request is
// in flight). The outcome goes into `ex`, which the send that waits for it owns: each layer of
// coroutines returning its own copy kept one more answer's room in every frame.
//
// Frames of a request waiting on its answer, GCC 12 at -O2 (the ramp's size given to the
// frame's operator new, seen with `objdump -d`): send 1104, exchange 464, run_hop 600 (the
// answer's parser is 280 of it), and one step at a time: write_request 320, read_head 200,
// read_body 224; connect 696 and handshake 280 in place of a step for a new connection. A
// single coroutine for the whole exchange on a connection took 920 beside a 408-byte hop.
// Measure again after a change here, and keep the nesting at four frames of our own.

using AnswerParser = http::response_parser<http::buffer_body>;

// An error of the socket the client's watch closed is the time limit.
boost::system::error_code timed(const Connection& c, boost::system::error_code ec) {
  if (ec && c.timed_out) return boost::system::error_code(beast::error::timeout);
  return ec;
}

// A pooled connection to `origin` when `pooled`, else (or when the pool has none) a new one.
std::unique_ptr<Connection> take_connection(HttpClient::Impl& impl, const std::string& origin,
                                            bool pooled) {
  std::unique_ptr<Connection> conn = pooled ? impl.acquire(origin) : nullptr;
  if (!conn) {
    conn = std::make_unique<Connection>(impl.one_thread ? impl.executor
                                                        : make_io_strand(impl.executor));
  }
  return conn;
}

// The TLS stream of a new connection, set to verify the server's name and to resume its
// sessions; false when the name cannot be set.
bool start_tls(HttpClient::Impl& impl, Connection& c, const ParsedUrl& u, tcp::socket&& socket,
               Exchange& ex) {
  auto& s = c.stream.emplace<TlsStream>(std::move(socket), impl.tls, false);
  if (Status st = internal::set_tls_peer(s.native_handle(), u.host, u.host_is_ip); !st) {
    return fail_with(ex, std::move(st).error());
  }
  internal::TlsSessionCache::attach(impl.tls_sessions, s.native_handle(), u.origin());
  return true;
}

asio::awaitable<bool> handshake(HttpClient::Impl& impl, Connection& c, const ParsedUrl& u,
                                Deadline dl, tcp::socket socket, Exchange& ex) {
  if (!start_tls(impl, c, u, std::move(socket), ex)) co_return false;
  auto& s = std::get<TlsStream>(c.stream);
  dl.apply(s);
  auto [hec] = co_await s.async_handshake(kUseTuple);
  if (hec) co_return fail_io(ex, ErrorCode::kUnavailable, "TLS handshake with", u, hec);
  co_return true;
}

// A new connection connected, its TLS handshake done where the URL asks for TLS; false with the
// failure in `ex`. Connecting is rare: the stream's own timers bound it, and are stopped when it
// is done (the exchange keeps the time limit from there).
asio::awaitable<bool> connect(HttpClient::Impl& impl, Connection& c, const ParsedUrl& u,
                              Deadline dl, Exchange& ex) {
  auto endpoints = co_await internal::resolve(c.strand, u, dl.at);
  if (!endpoints) co_return fail_with(ex, std::move(endpoints).error());
  PlainStream tcp_stream(c.strand);
  dl.apply(tcp_stream);
  auto [ec, ep] = co_await tcp_stream.async_connect(*endpoints, kUseTuple);
  if (ec) co_return fail_io(ex, ErrorCode::kUnavailable, "connect", u, ec);
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  bool ok = true;
  if (!u.tls) {
    c.stream.emplace<PlainStream>(std::move(tcp_stream));
  } else if (!impl.one_thread) {
    tcp_stream.expires_never();
    ok = co_await handshake(impl, c, u, dl, tcp_stream.release_socket(), ex);
  } else {
    tcp_stream.expires_never();
    if (!co_await take_handshake_slot(impl, dl)) {
      co_return fail_io(ex, ErrorCode::kDeadlineExceeded, "TLS handshake with", u,
                        beast::error::timeout);
    }
    ok = co_await handshake(impl, c, u, dl, tcp_stream.release_socket(), ex);
    give_handshake_slot(impl);
  }
  if (ok) c.expires_never();
  co_return ok;
}

// The connection is under the client's watch while it lives.
struct WatchScope {
  HttpClient::Impl* impl = nullptr;
  Connection* conn = nullptr;
  WatchScope() = default;
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;
  ~WatchScope() {
    if (impl != nullptr) impl->watch_stop(*conn);
  }
};

// The request's time limit from here on. A one-thread client's watch keeps it, so the stream's
// own timers, armed and cancelled on every read and write, stay off; other clients use the
// stream's timers. False when the limit passed before anything was sent.
template <class Stream>
bool arm_limit(HttpClient::Impl& impl, Connection& c, Stream& s, const ParsedUrl& u, Deadline dl,
               WatchScope& scope, Exchange& ex) {
  if (!impl.one_thread) {
    dl.apply(s);
    return true;
  }
  if (!dl.at) return true;
  if (*dl.at <= Clock::now()) {
    return fail_io(ex, ErrorCode::kDeadlineExceeded, "send to", u, beast::error::timeout);
  }
  impl.watch_start(c, *dl.at);
  scope.impl = &impl;
  scope.conn = &c;
  return true;
}

// "METHOD target HTTP/1.1", Host, the caller's headers in their order, then Content-Length
// where a body is sent or the method expects one (POST, PUT, OPTIONS), as HTTP/1.1 frames it.
void write_head(std::string& head, const OutRequest& req, const ParsedUrl& u,
                std::string_view target) {
  head.clear();
  head.append(req.method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  head.append(u.host_header).append("\r\n");
  for (const auto& h : req.headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "OPTIONS") {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, req.body.size());
    head.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  head.append("\r\n");
}

// Writes what the socket takes at once without waiting (a request fits its send buffer almost
// always): an asynchronous write that completes at once still costs a trip through the
// io_context's queue and a poll of its reactor. Returns the bytes written; `ec` is set for a
// failure other than a full buffer.
std::size_t write_now(tcp::socket& sock, const std::array<asio::const_buffer, 2>& out,
                      boost::system::error_code& ec) {
#ifdef _WIN32
  // Nothing is written at once here: the asynchronous write that follows sends all of it.
  (void)sock;
  (void)out;
  (void)ec;
  return 0;
#else
  std::array<iovec, 2> iov{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    iov[i].iov_base = const_cast<void*>(out[i].data());
    iov[i].iov_len = out[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = out[1].size() == 0 ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(sock.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
    }
    return 0;
  }
#endif
}

// A write that failed. A pooled connection the server had given up on fails here when its
// close came in after the pool looked at it: the request is sent again once, on a new one.
void fail_send(Exchange& ex, const Connection& c, const ParsedUrl& u,
               const boost::system::error_code& ec) {
  fail_io(ex, ErrorCode::kUnavailable, "send to", u, ec);
  ex.retry_fresh = c.reused && ec != beast::error::timeout;
}

template <class Stream>
asio::awaitable<bool> write_request(Stream& s, Connection& c, const ParsedUrl& u,
                                    std::string_view target, const OutRequest& req, Exchange& ex) {
  write_head(c.head, req, u, target);
  const std::array<asio::const_buffer, 2> out{asio::buffer(c.head), asio::buffer(req.body)};
  boost::system::error_code wec;
  std::size_t written = 0;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    written = write_now(s.socket(), out, wec);
  }
  if (!wec && written < out[0].size() + out[1].size()) {
    auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(out);
    rest.consume(written);
    auto [ec, n] = co_await asio::async_write(s, rest, kUseTuple);
    wec = timed(c, ec);
  }
  if (wec) {
    fail_send(ex, c, u, wec);
    co_return false;
  }
  co_return true;
}

// A parser for the next head; the body is counted as it comes, where truncation is possible.
void start_answer(std::optional<AnswerParser>& p, const Limits& lim) {
  p.emplace();
  p->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(lim.header_bytes, UINT32_MAX)));
  p->body_limit(boost::none);
  if (lim.head) p->skip(true);
}

// A head that did not come. Sent again on a new connection only when a pooled one the server
// had closed gave nothing at all back and the method may be sent twice.
void fail_head(Exchange& ex, const Connection& c, const ParsedUrl& u, const Limits& lim,
               const AnswerParser& p, const boost::system::error_code& ec) {
  const bool nothing = !p.got_some();
  const bool protocol =
      ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message;
  fail_io(ex, protocol ? ErrorCode::kInternal : ErrorCode::kUnavailable, "answer from", u, ec);
  ex.retry_fresh = c.reused && nothing && lim.idempotent && ec != beast::error::timeout;
}

// 1xx answers other than 101 come before the real one and are passed over.
bool interim(const AnswerParser& p) {
  const int st = p.get().result_int();
  return st >= 100 && st < 200 && st != 101;
}

template <class Stream>
asio::awaitable<bool> read_head(Stream& s, Connection& c, const ParsedUrl& u, const Limits& lim,
                                std::optional<AnswerParser>& p, Exchange& ex) {
  do {
    start_answer(p, lim);
    auto [ec, n] = co_await http::async_read_header(s, c.buffer, *p, kUseTuple);
    if (ec) {
      fail_head(ex, c, u, lim, *p, timed(c, ec));
      co_return false;
    }
  } while (interim(*p));
  co_return true;
}

// The head judged before the body is read: a status HTTP has, a declared length the limit
// takes.
bool check_head(const AnswerParser& p, const ParsedUrl& u, const Limits& lim, Exchange& ex) {
  // The parser takes any three digits; below 100 there is no class to judge the answer by.
  if (const int st = p.get().result_int(); st < 100) return fail_status(ex, u, st);
  const boost::optional<std::uint64_t> cl = p.content_length();
  if (cl && *cl > lim.body_bytes && lim.overflow == BodyOverflow::kFail) {
    return fail_over(ex, u, lim.body_bytes, *cl);
  }
  return true;
}

// The answer is built where the send that waits for it keeps it, with the room a declared
// length needs within the limit.
void take_head(const AnswerParser& p, const Limits& lim, Exchange& ex) {
  Response& resp = ex.result.emplace();
  const auto& head = p.get();
  resp.status = head.result_int();
  resp.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  for (const auto& f : head) resp.headers.add(std::string(f.name_string()), std::string(f.value()));
  if (auto cl = p.content_length()) {
    resp.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*cl, lim.body_bytes)));
  }
}

// Room for the next piece of the body, where the parser writes it. A known length is read into
// exactly its room (one byte past the limit shows an overflow); a 64 KiB step for a 60-byte
// answer cost an allocation and a memset per request. An unknown one starts small (most answers
// are) and doubles up to the largest step.
void make_room(AnswerParser& p, std::string& body, std::size_t limit) {
  const std::size_t old = body.size();
  const boost::optional<std::uint64_t> length = p.content_length();
  std::size_t step = length ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                  *length - std::min<std::uint64_t>(*length, old), limit + 1 - old))
                            : std::min({std::max(kFirstReadStep, old), kReadStep, limit + 1 - old});
  if (step == 0) step = 1;
  body.resize(old + step);
  p.get().body().data = body.data() + old;
  p.get().body().size = step;
}

// Parses what came with the head, or with the last read, where it lies. False when an
// incomplete piece is left: the next pass reads.
bool parse_buffered(AnswerParser& p, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  const std::size_t used = p.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec != http::error::need_more) return true;
  ec = {};
  return false;
}

enum class Piece { kMore, kCut, kFailed };

// After a piece: the room the parser left unused given back, then a failure, or a body over
// the limit failed or cut there.
Piece end_piece(AnswerParser& p, const ParsedUrl& u, const Limits& lim,
                boost::system::error_code ec, Exchange& ex) {
  Response& resp = *ex.result;
  std::string& body = resp.body;
  body.resize(body.size() - p.get().body().size);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    fail_io(ex, ec == beast::error::timeout ? ErrorCode::kDeadlineExceeded : ErrorCode::kDataLoss,
            "body from", u, ec);
    return Piece::kFailed;
  }
  if (body.size() <= lim.body_bytes) return Piece::kMore;
  if (lim.overflow == BodyOverflow::kFail) {
    fail_over(ex, u, lim.body_bytes, std::nullopt);
    return Piece::kFailed;
  }
  body.resize(lim.body_bytes);
  resp.truncated = true;
  return Piece::kCut;
}

// What came with the head is parsed where it lies; only a body still on its way is read (an
// asynchronous read that finds everything buffered completes through the queue as well).
template <class Stream>
asio::awaitable<bool> read_body(Stream& s, Connection& c, const ParsedUrl& u, const Limits& lim,
                                AnswerParser& p, Exchange& ex) {
  p.eager(true);
  bool buffered = true;
  while (!p.is_done()) {
    make_room(p, ex.result->body, lim.body_bytes);
    boost::system::error_code ec;
    if (buffered && c.buffer.size() != 0) {
      buffered = parse_buffered(p, c.buffer, ec);
    } else {
      auto [rec, n] = co_await http::async_read(s, c.buffer, p, kUseTuple);
      ec = timed(c, rec);
      buffered = true;
    }
    switch (end_piece(p, u, lim, ec, ex)) {
      case Piece::kMore: continue;
      case Piece::kCut: co_return true;
      case Piece::kFailed: co_return false;
    }
  }
  co_return true;
}

// The connection goes back to the pool only when the answer ended where its framing says, was
// read whole and the server keeps the connection open.
bool keep_open(const AnswerParser& p, const Response& resp) {
  return p.is_done() && p.keep_alive() && !resp.truncated;
}

// Runs on the connection's strand. The outcome goes into `*ex`; a connection that may be
// used again into `*keep`.
template <class Stream>
asio::awaitable<void> run_hop(std::shared_ptr<HttpClient::Impl> impl,
                              std::unique_ptr<Connection> conn, const ParsedUrl* u,
                              std::string_view target, const OutRequest* req, Limits lim,
                              Deadline dl, Exchange* ex, std::unique_ptr<Connection>* keep) {
  if (std::holds_alternative<std::monostate>(conn->stream)) {
    if (!co_await connect(*impl, *conn, *u, dl, *ex)) co_return;
  }
  Stream& s = std::get<Stream>(conn->stream);
  WatchScope scope;
  if (!arm_limit(*impl, *conn, s, *u, dl, scope, *ex)) co_return;
  if (!co_await write_request(s, *conn, *u, target, *req, *ex)) co_return;
  std::optional<AnswerParser> p;
  if (!co_await read_head(s, *conn, *u, lim, p, *ex)) co_return;
  if (!check_head(*p, *u, lim, *ex)) co_return;
  take_head(*p, lim, *ex);
  if (!co_await read_body(s, *conn, *u, lim, *p, *ex)) co_return;
  ex->keep = keep_open(*p, *ex->result);
  if (ex->keep) {
    conn->expires_never();
    *keep = std::move(conn);
  }
}

// The hop for the connection's kind of stream, which the URL's scheme tells (a pool keeps the
// connections of each scheme apart). A plain function: it adds no frame of its own.
asio::awaitable<void> hop(std::shared_ptr<HttpClient::Impl> impl, std::unique_ptr<Connection> conn,
                          const ParsedUrl* u, std::string_view target, const OutRequest* req,
                          Limits lim, Deadline dl, Exchange* ex,
                          std::unique_ptr<Connection>* keep) {
  if (u->tls) {
    return run_hop<TlsStream>(std::move(impl), std::move(conn), u, target, req, lim, dl, ex, keep);
  }
  return run_hop<PlainStream>(std::move(impl), std::move(conn), u, target, req, lim, dl, ex, keep);
}

// `u` without its target, which is `target`; `origin` is u.origin(). The outcome goes into `ex`.
// A pooled connection that turns out dead is replaced by a new one, once.
asio::awaitable<void> exchange(std::shared_ptr<HttpClient::Impl> impl, const ParsedUrl& u,
                               std::string_view target, const std::string& origin,
                               const OutRequest& req, Limits lim, Deadline dl, Exchange& ex) {
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = take_connection(*impl, origin, attempt == 0);
    ex = Exchange{};
    std::unique_ptr<Connection> keep;
    if (impl->one_thread) {
      // The caller runs on the one thread of the connections' io_context already: every
      // handler there is serialised without a strand, and no hop is needed.
      co_await hop(impl, std::move(conn), &u, target, &req, lim, dl, &ex, &keep);
    } else {
      asio::any_io_executor strand = conn->strand;
      co_await asio::co_spawn(strand,
                              hop(impl, std::move(conn), &u, target, &req, lim, dl, &ex, &keep),
                              asio::use_awaitable);
    }
    if (ex.retry_fresh && attempt == 0) continue;
    if (keep) impl->release(origin, std::move(keep));
    co_return;
  }
}

// The request's method and headers checked and framed as this client sends them. Outside
// the coroutine, as is everything else that does not wait: a coroutine's frame keeps a slot
// for every temporary it makes, for as long as the request is in flight.
Status prepare(Request& r, const ClientOptions& options) {
  if (!is_token(r.method)) {
    return make_error(ErrorCode::kInvalidArgument, fmt::format("bad HTTP method '{}'", r.method));
  }
  for (const auto& h : r.headers) {
    if (!is_token(h.name) || has_ctl(h.value)) {
      return make_error(ErrorCode::kInvalidArgument, fmt::format("bad header '{}'", h.name));
    }
  }
  r.headers.remove("Host");
  r.headers.remove("Content-Length");
  r.headers.remove("Transfer-Encoding");
  if (!r.headers.contains("User-Agent")) r.headers.add("User-Agent", options.user_agent);
  return {};
}

// Where one hop goes: a URL of the client's known origin needs no parse.
struct Hop {
  std::shared_ptr<const KnownOrigin> known;
  std::optional<ParsedUrl> parsed;
  std::string parsed_origin;
  const ParsedUrl& url() const { return known ? known->url : *parsed; }
  const std::string& origin() const { return known ? known->origin : parsed_origin; }
  std::string_view target(const std::string& url) const {
    return known ? std::string_view(url).substr(known->prefix.size())
                 : std::string_view(parsed->target);
  }
};

Status locate(HttpClient::Impl& impl, const std::string& url, Hop& hop) {
  hop.known = impl.known_origin(url);
  hop.parsed.reset();
  hop.parsed_origin.clear();
  if (hop.known) return {};
  ASSIGN_OR_RETURN(hop.parsed, internal::parse_url(url, false));
  hop.parsed_origin = hop.parsed->origin();
  impl.learn_origin(url, *hop.parsed, hop.parsed_origin);
  return {};
}

// After an answer of hop number `n`: true when it is the one returned (its URL is set), false
// when `url` and `r` now hold the redirect to follow; an error past the redirect limit.
Result<bool> settle(Request& r, Response& resp, std::string& url, const std::string& origin,
                    int n) {
  std::string_view location = resp.header("Location");
  if (r.max_redirects <= 0 || !is_redirect(resp.status) || location.empty()) {
    resp.url = std::move(url);
    return true;
  }
  if (n >= r.max_redirects) {
    return make_error(ErrorCode::kUnavailable,
                      fmt::format("too many redirects (more than {})", r.max_redirects));
  }
  ASSIGN_OR_RETURN(std::string next, internal::resolve_location(url, location));
  ASSIGN_OR_RETURN(ParsedUrl nu, internal::parse_url(next, false));
  if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && r.method == "POST")) {
    if (r.method != "HEAD") r.method = "GET";
    r.body.clear();
    r.headers.remove("Content-Type");
  }
  if (nu.origin() != origin) {
    // Credentials meant for one origin must not travel to another.
    r.headers.remove("Authorization");
    r.headers.remove("Cookie");
  }
  url = std::move(next);
  return false;
}

asio::awaitable<Result<Response>> do_send(std::shared_ptr<HttpClient::Impl> impl, Request r) {
  Deadline dl;
  if (r.timeout.count() > 0) dl.at = Clock::now() + r.timeout;
  CO_TRY(prepare(r, impl->options));

  std::string url = std::move(r.url);
  Hop hop;
  Exchange ex;
  for (int n = 0;; ++n) {
    CO_TRY(locate(*impl, url, hop));
    const OutRequest req{r.method, r.headers, r.body};
    Limits lim{impl->options.max_header_bytes, r.body_limit, r.overflow, r.method == "HEAD",
               idempotent_method(r.method)};
    co_await exchange(impl, hop.url(), hop.target(url), hop.origin(), req, lim, dl, ex);
    if (!ex.result) co_return std::move(ex.result);
    CO_ASSIGN_OR_RETURN(const bool done, settle(r, *ex.result, url, hop.origin(), n));
    if (done) co_return std::move(ex.result);
  }
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor,
                                                       ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->executor = std::move(executor);
  ASSIGN_OR_RETURN(
      impl->tls, internal::shared_client_tls_context(options.use_system_roots,
                                                     options.extra_ca_file, options.extra_ca_pem));
  impl->options = std::move(options);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<HttpClient> HttpClient::sibling(asio::any_io_executor executor) const {
  auto impl = std::make_shared<Impl>();
  impl->executor = std::move(executor);
  impl->options = impl_->options;
  impl->tls = impl_->tls;
  // Sessions issued to either client resume connections of both (the cache has its own lock).
  impl->tls_sessions = impl_->tls_sessions;
  impl->one_thread = true;
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::~HttpClient() { impl_->clear(); }

asio::awaitable<Result<Response>> HttpClient::send(Request request) {
  return do_send(impl_, std::move(request));
}

void HttpClient::keep_idle_per_host(std::size_t n) {
  std::lock_guard lk(impl_->mu);
  impl_->options.max_idle_per_host = n;
}

std::size_t HttpClient::idle_connections() const { return impl_->idle_count(); }

void HttpClient::close_idle() { impl_->clear(); }

}  // namespace talvik::net
