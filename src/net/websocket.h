#pragma once
// WebSocket connections, client side (ws:// and wss://) and server side
// (through HttpServer).
//
//   ASSIGN_OR_RETURN(auto ws, co_await net::ws_connect(executor,
//   "wss://host/path", {})); co_await ws->send_text(R"({"op":2})");
//   Result<net::WsMessage> m = co_await ws->read();
//
// Pings are answered and pongs consumed inside; neither is surfaced. Messages
// above WsOptions::max_message_size fail the read (kResourceExhausted) and end
// the connection.
//
// Thread safety: one `read` may be pending while `send_text` / `close` are
// called from other coroutines on any thread; writes are serialised inside. Do
// not issue two reads at once. `cancel` may be called from anywhere and makes
// pending and later operations fail.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/headers.h"

namespace talvik::net {

namespace asio = boost::asio;

enum class WsMessageKind {
  kText,
  kBinary,
  kClose,  // the peer sent a close frame: close_code and close_reason are set
  kEnd,    // the peer ended the connection without a close frame
};

struct WsMessage {
  WsMessageKind kind = WsMessageKind::kText;
  std::string data;  // text or binary payload
  std::uint16_t close_code = 0;
  std::string close_reason;
};

struct WsOptions {
  // Covers resolve, connect, TLS handshake and the upgrade.
  std::chrono::milliseconds connect_timeout{10'000};
  std::size_t max_message_size = 16 * 1024 * 1024;
  bool use_system_roots = true;
  std::string extra_ca_file;
  std::string extra_ca_pem;
  Headers headers;  // extra headers of the upgrade request
  std::string user_agent = "talvik/0.1";
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next data message, a close frame (kClose) or the end of the stream
  // (kEnd). Other failures are errors: kDeadlineExceeded is never used here
  // (reads wait as long as needed), kCancelled after `cancel`,
  // kResourceExhausted for an oversized message, kUnavailable for a broken
  // connection.
  virtual asio::awaitable<Result<WsMessage>> read() = 0;
  virtual asio::awaitable<Status> send_text(std::string text) = 0;
  virtual asio::awaitable<Status> send_binary(std::string bytes) = 0;
  // Sends a close frame; the peer's close answer is then read by `read` as
  // kClose.
  virtual asio::awaitable<Status> close(std::uint16_t code, std::string reason) = 0;
  // Tears the connection down at once, without a close frame.
  virtual void cancel() = 0;
};

// Opens a client connection. Errors: kInvalidArgument for a URL that is not
// ws:// or wss://, kDeadlineExceeded when connect_timeout runs out,
// kUnavailable for resolve, connect, TLS or upgrade failures (the message says
// which). An `executor` that is a strand from net::make_io_strand becomes the
// connection's strand (its owner's operations and the connection's then never hop between
// two strands); any other executor gets a new strand for the connection.
asio::awaitable<Result<std::shared_ptr<WebSocket>>> ws_connect(asio::any_io_executor executor,
                                                               std::string url,
                                                               WsOptions options = {});

}  // namespace talvik::net
