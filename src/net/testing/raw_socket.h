#pragma once
// Blocking loopback sockets for tests that must speak bytes the real clients
// never send, or play a server that misbehaves on purpose.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace talvik::net::testing {

// A client connection with a receive time limit, so a test never hangs on a
// silent peer.
class RawClient {
 public:
  // `source`: the local address to connect from (another loopback address
  // plays another peer); empty: the system's choice.
  explicit RawClient(unsigned short port, int recv_timeout_ms = 5000, std::string source = {});
  void send(std::string_view bytes);
  // Sends one byte per `gap`; true when the peer closed the connection before
  // all of them went out (a peer that waits for the rest forever does not).
  bool send_slowly(std::string_view bytes, std::chrono::milliseconds gap);
  // Reads until `needle` has arrived, the peer closes or the time limit passes.
  std::string read_until(std::string_view needle);
  // Reads until the peer closes (or the time limit); true when it closed.
  bool read_to_close(std::string* got = nullptr);
  void close();

 private:
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::socket sock_;
  std::string pending_;
};

// One accepted connection of a RawServer.
class RawConn {
 public:
  explicit RawConn(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}
  // Reads one request head and, when it has Content-Length, its body.
  std::string read_request();
  void send(std::string_view bytes);
  // As RawClient::send_slowly.
  bool send_slowly(std::string_view bytes, std::chrono::milliseconds gap);
  void close();

 private:
  boost::asio::ip::tcp::socket sock_;
  std::string buf_;
};

// Accepts connections on 127.0.0.1 in a thread; `script(index, conn)` plays
// each one in turn.
class RawServer {
 public:
  explicit RawServer(std::function<void(int, RawConn&)> script);
  ~RawServer();
  unsigned short port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace talvik::net::testing
