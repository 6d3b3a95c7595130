#include "net/testing/tls_server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// Blocking calls on threads of its own: a test server needs no more, and Beast's synchronous
// operations cost a fraction of the compile time of the coroutine ones (this file was the
// slowest of the test build).
namespace talvik::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct TlsTestServer::Impl {
  Impl() : ctx(ssl::context::tls_server), acceptor(io) {}

  asio::io_context io;  // owns the sockets; never run, every call blocks
  ssl::context ctx;
  tcp::acceptor acceptor;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> resumed{0};
  unsigned short port = 0;

  std::mutex mu;
  bool stopping = false;
  std::set<int> live;  // descriptors of the sessions, shut down when the server ends
  std::vector<std::thread> sessions;
  std::thread acceptor_thread;

  static void echo(websocket::stream<ssl::stream<tcp::socket>&>& ws) {
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      ws.read(buf, ec);
      if (ec) return;
      const std::string said = beast::buffers_to_string(buf.data());
      const int fd = ws.next_layer().next_layer().native_handle();
      if (said == "drop") {
        // Ends the connection as a vanished peer does: no close frame, no close_notify.
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (said == "garble") {
        // A record that fails its integrity check, written past TLS: the client must
        // fail the connection with a fatal alert.
        const std::string record = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'A');
        ::send(fd, record.data(), record.size(), MSG_NOSIGNAL);
        buf.consume(buf.size());
        continue;
      }
      ws.text(ws.got_text());
      ws.write(buf.data(), ec);
      if (ec) return;
      buf.consume(buf.size());
    }
  }

  void session(tcp::socket sock) {
    const int fd = sock.native_handle();
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      live.insert(fd);
    }
    {
      ssl::stream<tcp::socket> s(std::move(sock), ctx);
      boost::system::error_code ec;
      s.handshake(ssl::stream_base::server, ec);
      if (!ec && SSL_session_reused(s.native_handle()) == 1) ++resumed;
      beast::flat_buffer buf;
      while (!ec) {
        http::request<http::string_body> req;
        http::read(s, buf, req, ec);
        if (ec) break;
        if (websocket::is_upgrade(req)) {
          websocket::stream<ssl::stream<tcp::socket>&> ws(s);
          ws.accept(req, ec);
          if (!ec) echo(ws);
          break;
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.body() = "tls:" + std::string(req.target());
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(s, res, ec);
        if (!res.keep_alive()) break;
      }
      // Unlisted before the socket closes, so that the descriptor is never shut down after
      // it has been reused.
      std::lock_guard lock(mu);
      live.erase(fd);
    }
  }

  void accept_loop() {
    for (;;) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      if (ec) return;
      ++accepted;
      std::lock_guard lock(mu);
      if (stopping) return;
      sessions.emplace_back([this, s = std::move(sock)]() mutable { session(std::move(s)); });
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Shutting a socket down wakes a thread blocked on it, which closing would not.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : live) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_thread.joinable()) acceptor_thread.join();
    for (auto& t : sessions) t.join();
    boost::system::error_code ec;
    acceptor.close(ec);
  }
};

TlsTestServer::TlsTestServer(asio::any_io_executor /*executor*/, const std::string& cert_pem,
                             const std::string& key_pem)
    : impl_(std::make_shared<Impl>()) {
  impl_->ctx.use_certificate_chain(asio::buffer(cert_pem));
  impl_->ctx.use_private_key(asio::buffer(key_pem), ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptor_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

TlsTestServer::~TlsTestServer() { impl_->stop(); }

unsigned short TlsTestServer::port() const { return impl_->port; }
std::size_t TlsTestServer::accepted() const { return impl_->accepted.load(); }
std::size_t TlsTestServer::resumed() const { return impl_->resumed.load(); }

}  // namespace talvik::net::testing
