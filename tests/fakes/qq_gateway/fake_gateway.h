#pragma once
// A scriptable QQ WebSocket gateway on 127.0.0.1 for tests and benchmarks.
//
// By default every connection gets a Hello, READY answers an Identify (session "sess-<n>"),
// RESUMED answers a Resume, and every heartbeat is acknowledged. Tests change that through
// `Options`, push frames and close codes to the live connections, and read back every frame
// the gateway received.
//
// Thread safety: every member may be called from any thread (tests call them from the gtest
// thread while the gateway runs on its own executor).

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvik::fakes {

class FakeGateway {
 public:
  struct Options {
    // The Hello's d.heartbeat_interval: a number, a string, or none (member left out).
    std::optional<boost::json::value> heartbeat_interval = boost::json::value(30000);
    bool send_hello = true;
    bool answer_identify = true;  // READY after Identify
    bool answer_resume = true;    // RESUMED after Resume
    bool refuse_resume = false;   // op 9 with d false after Resume, ahead of answer_resume
    bool ack_heartbeats = true;   // op 11 after every op 1
    // Both set: the gateway speaks TLS (wss://). Read at construction only.
    std::string tls_cert_pem;
    std::string tls_key_pem;
    // Sessions kept as QQ keeps them, per bot (the bot is read from the token of Identify and
    // Resume, "QQBot tok-<appId>-<n>"): events given to `emit` wait in the bot's outbox until
    // a session of that bot is live, then get the session's next sequence number and stay in
    // its log. A Resume replays the log after the sequence number it names, then RESUMED. A
    // Resume of a session invalidated by `invalidate_session(bot, false)` is answered with op 9
    // false, and what the client had not received goes back to the outbox for the next session.
    bool replay = false;
    // Replay mode: an Identify while the bot's session is valid drops that session with what
    // it still held, as QQ does for a client that read its READY and gives it up on purpose.
    // Off, the events go to the new session (the client is taken never to have seen READY).
    bool identify_drops_session = false;
  };

  struct Frame {
    int connection;  // 1-based connection number
    std::string text;
  };

  explicit FakeGateway(boost::asio::any_io_executor executor);
  FakeGateway(boost::asio::any_io_executor executor, Options options);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // ws://127.0.0.1:<port>/websocket (wss:// with TLS)
  std::string url() const;
  void set_options(Options options);

  // Sends a text frame to every live connection.
  void send(std::string text);
  // A dispatch with the next sequence number of the newest connection.
  void dispatch(std::string type, boost::json::value d, std::string id = {});
  // Sends a close frame with `code` to every live connection.
  void close_all(std::uint16_t code, std::string reason = {});
  // Ends every live connection without a close frame.
  void drop_all();

  // --- replay mode (Options::replay)
  // Queues a dispatch for the bot; it is sent as soon as one of its sessions is live.
  void emit(std::string bot, std::string type, boost::json::value d, std::string id = {});
  // Ends the bot's live connection without a close frame.
  void drop(const std::string& bot);
  // Sends op 7 (reconnect and resume) on the bot's live connection.
  void request_reconnect(const std::string& bot);
  // Sends op 9 with d = `resumable` on the bot's live connection; false also ends the session.
  // False when the bot had no live connection (nothing was sent).
  bool invalidate_session(const std::string& bot, bool resumable);
  // Sessions started by Identify and resumed by Resume, over all bots.
  int identified() const;
  int resumed() const;

  int connections() const;  // accepted so far
  int live_connections() const;
  std::vector<Frame> frames() const;
  // Blocks until a received frame satisfies `pred` (true) or `timeout` passes (false).
  bool wait_for_frame(const std::function<bool(const Frame&)>& pred,
                      std::chrono::milliseconds timeout) const;
  bool wait_for_connections(int n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvik::fakes
