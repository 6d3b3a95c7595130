#include "net/websocket.h"

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <utility>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/async_mutex.h"
#include "net/strand.h"
#include "net/internal/resolve.h"
#include "net/internal/tls.h"
#include "net/internal/tls_stream.h"
#include "net/internal/url.h"
#include "net/internal/ws_accept.h"

namespace talvik::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using internal::Strand;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using internal::TlsStream;

// Frames are masked through this buffer on the client side; what a bot sends on
// its gateway connection (heartbeats, Identify) is a few hundred bytes, and
// Beast's default of 4 KiB would be held by every session.
constexpr std::size_t kWriteBufferBytes = 1024;

// Messages up to this size are copied out of a connection's read room, which it keeps (see
// WsImpl::take_message); the allocator serves strings of this size from its per-thread cache.
constexpr std::size_t kKeptReadBytes = 1024;

// Every gateway connection of a process goes to the same few hosts: a session
// the server issued to one resumes on the next, which skips the certificate
// check and its signature (most of a handshake's CPU) and shares one copy of
// the peer's certificate between connections.
const std::shared_ptr<internal::TlsSessionCache>& ws_tls_sessions() {
  static const auto cache = std::make_shared<internal::TlsSessionCache>();
  return cache;
}

tcp::socket& socket_of(beast::tcp_stream& s) { return s.socket(); }
tcp::socket& socket_of(tcp::socket& s) { return s; }

template <class Next>
class WsImpl final : public WebSocket, public std::enable_shared_from_this<WsImpl<Next>> {
 public:
  template <class... Args>
  explicit WsImpl(asio::any_io_executor strand, Args&&... args)
      : strand_(std::move(strand)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& stream() { return ws_; }

  asio::awaitable<Result<WsMessage>> read() override {
    std::shared_ptr<WsImpl> self = this->shared_from_this();
    // A caller that runs on the connection's strand (a bot's session, which lent it) reads in
    // place; a hop through a spawned task would cost a task, a dispatch and a completion per
    // message.
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    if (caller == strand_) {
      Result<WsMessage> m = co_await do_read(std::move(self));
      co_return m;
    }
    auto on_strand = do_read(std::move(self));
    co_return co_await asio::co_spawn(strand_, std::move(on_strand), asio::use_awaitable);
  }

  asio::awaitable<Status> send_text(std::string text) override {
    co_return co_await send(std::move(text), true);
  }
  asio::awaitable<Status> send_binary(std::string bytes) override {
    co_return co_await send(std::move(bytes), false);
  }

  asio::awaitable<Status> close(std::uint16_t code, std::string reason) override {
    auto guard = co_await write_mu_.lock();
    co_return co_await asio::co_spawn(
        strand_, do_close(this->shared_from_this(), code, std::move(reason)), asio::use_awaitable);
  }

  void cancel() override {
    cancelled_ = true;
    asio::dispatch(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ec;
      socket_of(beast::get_lowest_layer(self->ws_)).close(ec);
    });
  }

 private:
  asio::awaitable<Status> send(std::string data, bool text) {
    auto guard = co_await write_mu_.lock();
    co_return co_await asio::co_spawn(
        strand_, do_write(this->shared_from_this(), std::move(data), text), asio::use_awaitable);
  }

  Error failure(std::string_view what, const boost::system::error_code& ec) const {
    if (cancelled_)
      return Error(ErrorCode::kCancelled, fmt::format("WebSocket {}: cancelled", what));
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return Error(
          ErrorCode::kResourceExhausted,
          fmt::format("WebSocket {}: message larger than {} bytes", what, ws_.read_message_max()));
    }
    if (ec == beast::error::timeout) {
      return Error(ErrorCode::kDeadlineExceeded, fmt::format("WebSocket {}: timed out", what));
    }
    return Error(ErrorCode::kUnavailable, fmt::format("WebSocket {}: {}", what, ec.message()));
  }

  static asio::awaitable<Result<WsMessage>> do_read(std::shared_ptr<WsImpl> self) {
    auto& ws = self->ws_;
    WsMessage m;
    auto into = asio::dynamic_buffer(self->rd_buf_);
    auto [ec, n] = co_await ws.async_read(into, kUseTuple);
    self->take_message(m.data, !ec);
    if (ec == websocket::error::closed) {
      m.kind = WsMessageKind::kClose;
      m.close_code = static_cast<std::uint16_t>(ws.reason().code);
      m.close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      co_return m;
    }
    if (!self->cancelled_ && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                              ec == ssl::error::stream_truncated)) {
      m.kind = WsMessageKind::kEnd;
      co_return m;
    }
    if (ec) co_return std::unexpected(self->failure("read", ec));
    m.kind = ws.got_text() ? WsMessageKind::kText : WsMessageKind::kBinary;
    co_return m;
  }

  // Hands the message read into rd_buf_ to `out`. Beast reads a message into room it prepares
  // in steps of a TCP frame (1536 bytes), more than the allocator keeps at hand per thread: a
  // small message is copied out into a string of its own size and the room is kept for the
  // next one (an idle connection held that room in its pending read before, too). A larger
  // message is handed over as it is, and the next read starts with nothing.
  void take_message(std::string& out, bool ok) {
    if (ok && rd_buf_.size() <= kKeptReadBytes) {
      out.assign(rd_buf_.data(), rd_buf_.size());
      rd_buf_.clear();
    } else if (ok) {
      out = std::exchange(rd_buf_, std::string());
    } else {
      std::string().swap(rd_buf_);  // a failed read may have grown it: nothing is kept
    }
  }

  static asio::awaitable<Status> do_write(std::shared_ptr<WsImpl> self, std::string data,
                                          bool text) {
    self->ws_.text(text);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(data), kUseTuple);
    if (ec) co_return std::unexpected(self->failure("write", ec));
    co_return Status{};
  }

  static asio::awaitable<Status> do_close(std::shared_ptr<WsImpl> self, std::uint16_t code,
                                          std::string reason) {
    // Control frames carry at most 123 bytes of reason.
    websocket::close_reason cr;
    cr.code = code;
    cr.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), cr.reason.max_size()));
    auto [ec] = co_await self->ws_.async_close(cr, kUseTuple);
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) {
      co_return std::unexpected(self->failure("close", ec));
    }
    co_return Status{};
  }

  asio::any_io_executor strand_;  // a strand, held type-erased (see make_io_strand)
  websocket::stream<Next> ws_;
  std::string rd_buf_;  // the room of the pending read; used by one read at a time
  AsyncMutex write_mu_;
  std::atomic<bool> cancelled_{false};
};

template <class Next>
void apply_client_options(websocket::stream<Next>& ws, const internal::ParsedUrl&,
                          const WsOptions& o, std::chrono::steady_clock::duration handshake) {
  ws.read_message_max(o.max_message_size);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake);
  // Liveness is the application's business (the QQ gateway has its own
  // heartbeat).
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.write_buffer_bytes(kWriteBufferBytes);
  // The decorator lives as long as the stream: it keeps only what it sends.
  ws.set_option(websocket::stream_base::decorator(
      [agent = o.user_agent, headers = o.headers](websocket::request_type& req) {
        req.set(http::field::user_agent, agent);
        for (const auto& h : headers) req.set(h.name, h.value);
      }));
}

template <class Next>
asio::awaitable<Status> upgrade(websocket::stream<Next>& ws, const internal::ParsedUrl& u) {
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, u.host_header, u.target, kUseTuple);
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      co_return make_error(ErrorCode::kUnavailable,
                           fmt::format("WebSocket upgrade at {}:{} refused with HTTP {}", u.host,
                                       u.port, res.result_int()));
    }
    if (ec == beast::error::timeout) {
      co_return make_error(ErrorCode::kDeadlineExceeded,
                           fmt::format("WebSocket upgrade at {}:{}: timed out", u.host, u.port));
    }
    co_return make_error(ErrorCode::kUnavailable, fmt::format("WebSocket upgrade at {}:{}: {}",
                                                              u.host, u.port, ec.message()));
  }
  co_return Status{};
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_on_strand(asio::any_io_executor strand,
                                                                      std::string url,
                                                                      WsOptions o) {
  CO_ASSIGN_OR_RETURN(internal::ParsedUrl u, internal::parse_url(url, true));
  auto deadline = std::chrono::steady_clock::now() + o.connect_timeout;
  CO_ASSIGN_OR_RETURN(auto endpoints, co_await internal::resolve(strand, u, deadline));
  PlainStream tcp_stream(strand);
  tcp_stream.expires_at(deadline);
  auto [ec, ep] = co_await tcp_stream.async_connect(endpoints, kUseTuple);
  if (ec == beast::error::timeout) {
    co_return make_error(ErrorCode::kDeadlineExceeded,
                         fmt::format("connect {}:{}: timed out", u.host, u.port));
  }
  if (ec) {
    co_return make_error(ErrorCode::kUnavailable,
                         fmt::format("connect {}:{}: {}", u.host, u.port, ec.message()));
  }
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  if (!u.tls) {
    auto ws = std::make_shared<WsImpl<PlainStream>>(strand, std::move(tcp_stream));
    ws->stream().next_layer().expires_never();
    apply_client_options(ws->stream(), u, o, deadline - std::chrono::steady_clock::now());
    CO_TRY(co_await upgrade(ws->stream(), u));
    co_return ws;
  }

  CO_ASSIGN_OR_RETURN(auto ctx, internal::shared_client_tls_context(
                                    o.use_system_roots, o.extra_ca_file, o.extra_ca_pem));
  TlsStream tls(tcp_stream.release_socket(), ctx, false);
  CO_TRY(internal::set_tls_peer(tls.native_handle(), u.host, u.host_is_ip));
  internal::TlsSessionCache::attach(
      ws_tls_sessions(), tls.native_handle(),
      fmt::format("{}|{}|{}|{}", u.origin(), o.use_system_roots, o.extra_ca_file,
                  std::hash<std::string>{}(o.extra_ca_pem)));
  tls.expires_at(deadline);
  auto [hec] = co_await tls.async_handshake(kUseTuple);
  if (hec) {
    co_return make_error(
        hec == beast::error::timeout ? ErrorCode::kDeadlineExceeded : ErrorCode::kUnavailable,
        fmt::format("TLS handshake with {}:{}: {}", u.host, u.port,
                    hec == beast::error::timeout ? std::string("timed out") : hec.message()));
  }
  tls.expires_never();
  auto ws = std::make_shared<WsImpl<TlsStream>>(strand, std::move(tls));
  apply_client_options(ws->stream(), u, o, deadline - std::chrono::steady_clock::now());
  CO_TRY(co_await upgrade(ws->stream(), u));
  co_return ws;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> ws_connect(asio::any_io_executor executor,
                                                               std::string url, WsOptions options) {
  // A caller that runs on a strand of its own over the io_context (a bot's session, which owns
  // the connection) lends it: every read then completes straight into the caller instead of
  // being handed from the connection's strand to the caller's.
  asio::any_io_executor strand = is_io_strand(executor) ? executor : make_io_strand(executor);
  co_return co_await asio::co_spawn(
      strand, connect_on_strand(strand, std::move(url), std::move(options)), asio::use_awaitable);
}

namespace internal {

namespace {

template <class Stream>
asio::awaitable<Result<std::shared_ptr<WebSocket>>> accept_on(
    Strand strand, Stream stream, http::request<http::string_body> request,
    std::size_t max_message_size) {
  auto ws = std::make_shared<WsImpl<Stream>>(std::move(strand), std::move(stream));
  auto& s = ws->stream();
  s.next_layer().expires_never();
  s.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  s.read_message_max(max_message_size);
  auto [ec] = co_await s.async_accept(request, kUseTuple);
  if (ec) {
    co_return make_error(ErrorCode::kUnavailable,
                         fmt::format("WebSocket accept: {}", ec.message()));
  }
  co_return ws;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> accept_websocket(
    Strand strand, beast::tcp_stream stream, http::request<http::string_body> request,
    std::size_t max_message_size) {
  return accept_on(std::move(strand), std::move(stream), std::move(request), max_message_size);
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> accept_websocket(
    Strand strand, TlsStream stream, http::request<http::string_body> request,
    std::size_t max_message_size) {
  return accept_on(std::move(strand), std::move(stream), std::move(request), max_message_size);
}

}  // namespace internal

}  // namespace talvik::net
