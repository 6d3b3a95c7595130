#pragma once
// Inbound HTTP/1.1: one coroutine per connection, keep-alive, bounded headers
// and bodies, streamed answers (server-sent events) and WebSocket upgrades.
//
//   auto server = net::HttpServer::create(executor,
//   {asio::ip::make_address("127.0.0.1"), 0},
//                                         {}, [](net::ServerRequest& req)
//                                             ->
//                                             asio::awaitable<net::ServerResponse>
//                                             {
//     co_return net::ServerResponse::text(200, "hi");
//   });
//   (*server)->start();                        // or: co_await
//   (*server)->run(); auto port = (*server)->local_endpoint().port();
//
// Limits: a request head over max_header_bytes gets 431; a body over body_limit
// (or the smaller limit body_limit_for gives its route) gets 413 — at once when
// Content-Length says so, or as soon as a chunked body passes the limit — and the
// connection is closed. A request head must be
// complete within header_timeout (from accept, or from the first byte of a later
// request on a kept-alive connection); a kept-alive connection with no new
// request for idle_timeout, or a body that stalls for read_timeout, is closed.
// Connections beyond max_connections_per_peer from one address, or beyond
// max_connections_per_group from one group of addresses (all of loopback, an IPv4
// /24, an IPv6 /64), are closed right after accept, so idle sockets from one peer
// cannot lock others out. At max_connections in all, the oldest idle connection (one
// waiting for a request) is closed to make room; with none idle the new one is
// refused. Once three quarters of max_connections are in use, a kept-alive connection
// waits for its next request only busy_idle_timeout.
//
// Beyond every cap, reserved_connections more are accepted for the requests
// may_use_reserve admits (health probes, authenticated callers): such a connection
// must send its head within 2 s, is answered 503 unless admitted, and is closed after
// one answer. Every refusal is logged at most once a second, with a count.
//
// Request framing that a proxy in front could read otherwise is refused with 400
// before the body is read: a Transfer-Encoding other than exactly "chunked" (or
// beside Content-Length), a second Host, a chunk size line longer than 4 KiB, a
// trailer longer than max_header_bytes.
//
// With tls_cert_pem and tls_key_pem the server speaks TLS (https, wss); the
// handshake must finish within tls_handshake_timeout.
//
// Thread safety: `stop`, `local_endpoint` and the counters may be called from
// any thread. Handlers run concurrently, each connection on its own strand of
// the server's executor. Stop and release the server before its io_context is
// destroyed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/encoding.h"
#include "net/headers.h"
#include "net/websocket.h"

namespace talvik::net {

namespace asio = boost::asio;

struct ServerRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target, e.g. "/api/x%20y?a=1"
  std::string path;    // the target's path, percent-decoded ('+' stays '+')
  std::string query;   // the raw query, without '?'
  Headers headers;
  std::string body;
  asio::ip::tcp::endpoint remote;
  unsigned version = 11;  // 10 or 11

  std::string_view header(std::string_view name) const noexcept { return headers.get(name); }
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> query_param(std::string_view name) const;
  // All query parameters, decoded, in order.
  Params query_params() const { return parse_form(query); }
  // True for a WebSocket upgrade request.
  bool is_websocket_upgrade() const noexcept;
};

// Writes the chunks of a streamed answer. Used only by the stream callback that
// received it.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends one chunk (an empty chunk is skipped). False once the client is gone
  // or the server stops; the callback should then return. A write that the
  // client does not take within the server's write_timeout counts as gone.
  virtual asio::awaitable<bool> write(std::string_view data) = 0;
  // False once a write has failed or the server is stopping.
  virtual bool is_open() const noexcept = 0;
};

using StreamBody = std::function<asio::awaitable<void>(StreamWriter&)>;
using WebSocketBody = std::function<asio::awaitable<void>(WebSocket&)>;

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the head is sent with chunked encoding and `body` is ignored; the
  // connection closes when the callback returns.
  StreamBody stream;
  // For an upgrade request: when set, the server completes the WebSocket
  // handshake and hands the connection to the callback; `status`, `headers` and
  // `body` are ignored.
  WebSocketBody websocket;

  static ServerResponse text(int status, std::string body,
                             std::string_view content_type = "text/plain; charset=utf-8");
  static ServerResponse json(int status, std::string body);
};

using Handler = std::function<asio::awaitable<ServerResponse>(ServerRequest&)>;

// The body limit of one request, chosen from its method and decoded path once the
// head is read; 0 or anything above ServerOptions::body_limit means body_limit.
using BodyLimitFor = std::function<std::size_t(std::string_view method, std::string_view path)>;

struct ServerOptions {
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t body_limit = 8 * 1024 * 1024;
  // Set: routes with a smaller limit refuse a larger body with 413 before it is read.
  BodyLimitFor body_limit_for;
  std::chrono::milliseconds read_timeout{30'000};  // a request body that stalls
  std::chrono::milliseconds write_timeout{30'000};
  // 0: default_connection_cap(), a share of the process's open-file limit.
  std::size_t max_connections = 0;
  std::size_t ws_max_message_size = 16 * 1024 * 1024;
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};  // between requests on a kept-alive connection
  std::size_t max_connections_per_peer = 64;       // 0: no cap
  std::size_t max_connections_per_group = 256;     // 0: no cap
  std::chrono::milliseconds busy_idle_timeout{2'000};
  std::size_t reserved_connections = 0;
  // Given the head of a request on a reserve connection; unset: the reserve serves nothing.
  std::function<bool(const ServerRequest&)> may_use_reserve;
  std::string tls_cert_pem;  // both set: TLS
  std::string tls_key_pem;
  std::chrono::milliseconds tls_handshake_timeout{10'000};
};

// The connection cap of a server that sets none: a quarter of the open-file
// limit in force (at least 64). The rest stays for gateway sessions, outbound
// calls, the store and apps, so a flood of inbound sockets never takes the
// descriptors they need.
std::size_t default_connection_cap();

class HttpServer {
 public:
  // Binds and listens (port 0 picks a free port). kUnavailable when the
  // endpoint is taken; kInvalidArgument when the TLS certificate or key does not
  // load.
  static Result<std::shared_ptr<HttpServer>> create(asio::any_io_executor executor,
                                                    asio::ip::tcp::endpoint endpoint,
                                                    ServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts until `stop`; then returns success. An accept failure other than a
  // stop ends it with kUnavailable.
  asio::awaitable<Status> run();
  // Runs `run` in the background, logging a failure.
  void start();
  // Closes the acceptor and every live connection (streams and WebSockets
  // included).
  void stop();

  std::size_t live_connections() const noexcept;
  std::size_t accepted_connections() const noexcept;  // since creation
  // Connections closed right after accept because a cap was reached.
  std::size_t refused_connections() const noexcept;
  // Connections waiting for a request (the first byte of one).
  std::size_t idle_connections() const noexcept;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvik::net
