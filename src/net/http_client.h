#pragma once
// Outbound HTTP/1.1 over plain TCP or TLS, with a keep-alive pool per (scheme, host, port).
//
//   ASSIGN_OR_RETURN(auto http, net::HttpClient::create(executor));
//   net::Request req{.method = "POST", .url = "https://api.example/x", .body = "{}"};
//   req.headers.set("Content-Type", "application/json");
//   Result<net::Response> r = co_await http->send(std::move(req));
//
// TLS uses the system trust roots plus any CA given in ClientOptions, verifies the server's
// host name (or IP address) and sends SNI. Every request runs under one time limit covering
// name resolution, connect, TLS handshake, write and read.
//
// Errors (the message carries the underlying text):
//   kInvalidArgument    a bad URL, method or header (CR/LF in a value)
//   kUnavailable        resolve, connect, TLS (a wrong certificate included) or send failures,
//                       a connection lost before the answer's head, too many redirects
//   kDeadlineExceeded   the time limit ran out
//   kInternal           the answer's head is not HTTP
//   kDataLoss           the body broke off or is malformed (the head had arrived)
//   kResourceExhausted  the body is over the limit with BodyOverflow::kFail
// So a caller can tell "no answer" (the first four) from "answer unreadable" (the last two).
//
// Thread safety: one client is shared by the whole process; `send` may be called from any
// thread and any executor, concurrently. Its result is delivered on the caller's executor.
// Pooled connections belong to the executor given to `create`: release the client before that
// io_context is destroyed. A pooled connection keeps its read buffer and the buffer its
// request heads are written into, so a request on a reused connection allocates for neither
// (up to 4 KiB each; a larger one is given back when the connection goes idle). HTTPS
// connections hold no TLS buffers of their own while they wait. A one-thread client (see
// `sibling`) runs at most 64 TLS handshakes at once; a send that needs a new connection past
// that waits its turn within its time limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/headers.h"

namespace talvik::net {

namespace asio = boost::asio;

// What to do with a response body that is longer than Request::body_limit.
enum class BodyOverflow {
  kFail,      // the request fails with kResourceExhausted
  kTruncate,  // the body is cut at exactly body_limit bytes and
              // Response::truncated is set
};

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https://
  // Host, Content-Length and (unless given) User-Agent are added by the client.
  Headers headers;
  std::string body;
  // Covers the whole exchange, redirects included. Zero or less: no limit.
  std::chrono::milliseconds timeout{30'000};
  std::size_t body_limit = 16 * 1024 * 1024;
  BodyOverflow overflow = BodyOverflow::kFail;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed before the
  // answer is returned; 0 returns the redirect itself. More than this many in a
  // row fail with kUnavailable "too many redirects". 303, and 301/302 after a
  // POST, continue as GET without a body. Authorization and Cookie are dropped
  // when the redirect leaves the origin.
  int max_redirects = 0;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;  // the body was cut at the limit (BodyOverflow::kTruncate)
  std::string url;         // the URL that gave this answer, after redirects

  std::string_view header(std::string_view name) const noexcept { return headers.get(name); }
};

struct ClientOptions {
  // Idle keep-alive connections kept per (scheme, host, port); 0 disables
  // pooling.
  std::size_t max_idle_per_host = 16;
  // An idle connection older than this is closed instead of reused.
  std::chrono::milliseconds idle_timeout{60'000};
  bool use_system_roots = true;
  std::string extra_ca_file;  // PEM file of further trusted CAs
  std::string extra_ca_pem;   // PEM text of further trusted CAs (tests with their own CA)
  std::string user_agent = "talvik/0.1";
  std::size_t max_header_bytes = 64 * 1024;
};

class HttpClient {
 public:
  // Fails only when a given CA file or PEM cannot be loaded (kInvalidArgument).
  static Result<std::shared_ptr<HttpClient>> create(asio::any_io_executor executor,
                                                    ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;

  // A client with this one's options, TLS context and TLS sessions whose connections belong to
  // `executor` and are pooled apart from this client's: a thread that runs an io_context of its
  // own sends through it without waking the threads of this client's executor. `executor` must
  // belong to an io_context that one thread at a time runs, and `send` must be called from
  // coroutines on it (its connections then do without strands). Never fails.
  std::shared_ptr<HttpClient> sibling(asio::any_io_executor executor) const;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer. Any status is a success here;
  // the caller judges it. A pooled connection that turns out to be dead is
  // replaced by a fresh one, once, when nothing of the answer had arrived and
  // either the request was not fully written or the method is idempotent.
  asio::awaitable<Result<Response>> send(Request request);

  // Keeps up to `n` idle connections per (scheme, host, port) from now on instead of
  // ClientOptions::max_idle_per_host: a client that sends many requests at once to one origin
  // keeps as many connections as it has requests running, instead of opening new ones.
  void keep_idle_per_host(std::size_t n);

  // Idle pooled connections, over all hosts.
  std::size_t idle_connections() const;
  // Closes every idle connection.
  void close_idle();

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvik::net
