#include "net/testing/tls_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace talvik::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
using TlsStream = ssl::stream<beast::tcp_stream>;
}  // namespace

struct TlsTestServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex)
      : executor(ex), ctx(ssl::context::tls_server), acceptor(asio::make_strand(ex)) {}
  asio::any_io_executor executor;
  ssl::context ctx;
  tcp::acceptor acceptor;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> resumed{0};
  unsigned short port = 0;

  static asio::awaitable<void> echo(websocket::stream<TlsStream> ws) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, kUseTuple);
      if (ec) co_return;
      ws.text(ws.got_text());
      auto [wec, wn] = co_await ws.async_write(buf.data(), kUseTuple);
      if (wec) co_return;
      buf.consume(buf.size());
    }
  }

  static asio::awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket sock) {
    TlsStream s(std::move(sock), self->ctx);
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kUseTuple);
    if (hec) co_return;
    if (SSL_session_reused(s.native_handle()) == 1) ++self->resumed;
    beast::flat_buffer buf;
    for (;;) {
      beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(s, buf, req, kUseTuple);
      if (ec) co_return;
      if (websocket::is_upgrade(req)) {
        beast::get_lowest_layer(s).expires_never();
        websocket::stream<TlsStream> ws(std::move(s));
        auto [aec] = co_await ws.async_accept(req, kUseTuple);
        if (!aec) co_await echo(std::move(ws));
        co_return;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.body() = "tls:" + std::string(req.target());
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(s, res, kUseTuple);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, sock] =
          co_await self->acceptor.async_accept(asio::make_strand(self->executor), kUseTuple);
      if (ec) co_return;
      ++self->accepted;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, session(self, std::move(sock)), asio::detached);
    }
  }
};

TlsTestServer::TlsTestServer(asio::any_io_executor executor, const std::string &cert_pem,
                             const std::string &key_pem)
    : impl_(std::make_shared<Impl>(executor)) {
  impl_->ctx.use_certificate_chain(asio::buffer(cert_pem));
  impl_->ctx.use_private_key(asio::buffer(key_pem), ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->acceptor.get_executor(), Impl::accept_loop(impl_), asio::detached);
}

TlsTestServer::~TlsTestServer() {
  auto impl = impl_;
  asio::dispatch(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

unsigned short TlsTestServer::port() const { return impl_->port; }
std::size_t TlsTestServer::accepted() const { return impl_->accepted.load(); }
std::size_t TlsTestServer::resumed() const { return impl_->resumed.load(); }

}  // namespace talvik::net::testing
