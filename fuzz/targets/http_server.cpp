// The HTTP server's reading of requests: head, limits, chunked and sized bodies, Expect,
// keep-alive and pipelining, bad requests. The server's connection loop is bound to a TCP
// socket, so the input goes to the real server over one loopback connection: written whole,
// the sending side shut, the answer read to the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "net/http_server.h"
#include "net/io_runner.h"
#include "targets.h"

namespace talvik::fuzz {
namespace asio = boost::asio;

namespace {

struct Server {
  Server() : io(std::make_unique<net::IoRunner>(1, "fuzz-http")) {
    net::ServerOptions options;
    options.max_header_bytes = 8 * 1024;
    options.body_limit = 64 * 1024;
    options.read_timeout = std::chrono::milliseconds(2000);
    options.write_timeout = std::chrono::milliseconds(2000);
    server = net::HttpServer::create(
                 io->executor(), {asio::ip::make_address("127.0.0.1"), 0}, options,
                 [](net::ServerRequest& req) -> asio::awaitable<net::ServerResponse> {
                   std::string out = req.method + " " + req.path + "\n";
                   for (const auto& [name, value] : req.query_params())
                     out += name + "=" + value + "\n";
                   for (const auto& h : req.headers) out += h.name + ": " + h.value + "\n";
                   out += req.is_websocket_upgrade() ? "upgrade\n" : "";
                   out += std::to_string(req.body.size());
                   co_return net::ServerResponse::text(200, std::move(out));
                 })
                 .value();
    server->start();
    port = server->local_endpoint().port();
  }
  std::unique_ptr<net::IoRunner> io;
  std::shared_ptr<net::HttpServer> server;
  std::uint16_t port = 0;
};

}  // namespace

int http_server(const std::uint8_t* data, std::size_t size) {
  static Server* s = new Server();  // never destroyed: its threads outlive static teardown
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // Thousands of connections a second can use up the local ports for a moment; that is the
  // harness, not the server.
  for (int attempt = 0;; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int error = errno;
    ::close(fd);
    if (error != EADDRNOTAVAIL || attempt == 200)
      fail(std::string("connect: ") + std::strerror(error));
    ::usleep(10'000);
  }
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early (413, 431, 400)
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      fail("the server kept a finished connection open");
    break;
  }
  // Closed with a reset: the answer has been read to its end, and a closing handshake would
  // leave the local port waiting for a minute.
  linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  if (!answer.empty() && !answer.starts_with("HTTP/1.")) fail("an answer that is not HTTP");
  return 0;
}

}  // namespace talvik::fuzz
