// The HTTP client's reading of answers — status line, headers, sized, chunked and
// close-delimited bodies, the body limit (fail and cut), answers that break off — through both
// kinds of client: the process-wide one and a one-thread sibling (the app threads' kind, which
// parses a body that came with the head where it lies). QQ's answers are outside bytes. A raw
// loopback server reads each request's head and answers with the input's bytes, then closes.
//
// The first byte picks the request: bit 0 the sibling, bit 1 HEAD, bit 2 a 64-byte body limit,
// bit 3 cutting the body at the limit instead of failing; the rest is the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "net/io_runner.h"
#include "targets.h"

namespace talvik::fuzz {
namespace asio = boost::asio;

namespace {

// Answers every connection with `answer`: reads up to the end of the request head, writes the
// answer, shuts its side and waits for the client to close before resetting (so neither side
// keeps the port waiting).
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      fail(std::string("listen: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  std::uint16_t port() const { return port_; }

  void set_answer(std::string_view bytes) {
    std::lock_guard lock(mu_);
    answer_.assign(bytes);
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client may stop reading at its limit
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      linger hard{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::string answer_;
  std::thread thread_;
};

struct World {
  World() : io(std::make_unique<net::IoRunner>(1, "fuzz-client")) {
    net::ClientOptions options;
    options.max_idle_per_host = 0;  // one connection per answer: the server closes anyway
    options.use_system_roots = false;
    options.max_header_bytes = 8 * 1024;
    shared = net::HttpClient::create(io->executor(), options).value();
    sibling = shared->sibling(one_thread.get_executor());
  }
  RawServer server;
  std::unique_ptr<net::IoRunner> io;
  std::shared_ptr<net::HttpClient> shared;
  asio::io_context one_thread{1};
  std::shared_ptr<net::HttpClient> sibling;
};

void check(const Result<net::Response>& r, const net::Request& req) {
  if (!r) {
    switch (r.error().code()) {
      case ErrorCode::kUnavailable:
      case ErrorCode::kDeadlineExceeded:
      case ErrorCode::kInternal:
      case ErrorCode::kDataLoss:
      case ErrorCode::kResourceExhausted: return;
      default: fail("an answer failed with an unexpected kind: " + r.error().message());
    }
  }
  if (r->status < 100 || r->status > 999) fail("a status outside 100..999");
  if (r->body.size() > req.body_limit) fail("a body longer than its limit");
  if (r->truncated &&
      (req.overflow != net::BodyOverflow::kTruncate || r->body.size() != req.body_limit)) {
    fail("a body cut without being over its limit");
  }
  if (req.method == "HEAD" && !r->body.empty()) fail("a body in the answer to HEAD");
}

}  // namespace

int http_client(const std::uint8_t* data, std::size_t size) {
  static World* w = new World();  // never destroyed: its threads outlive static teardown
  if (size == 0) return 0;
  const std::uint8_t how = data[0];
  w->server.set_answer(as_text(data + 1, size - 1));

  net::Request req;
  req.method = (how & 2) != 0 ? "HEAD" : "GET";
  req.url = "http://127.0.0.1:" + std::to_string(w->server.port()) + "/v2/users/@me";
  req.timeout = std::chrono::milliseconds(10'000);
  req.body_limit = (how & 4) != 0 ? 64 : 1024 * 1024;
  req.overflow = (how & 8) != 0 ? net::BodyOverflow::kTruncate : net::BodyOverflow::kFail;

  if ((how & 1) == 0) {
    std::promise<Result<net::Response>> done;
    asio::co_spawn(w->io->executor(), w->shared->send(req),
                   [&done](std::exception_ptr e, Result<net::Response> r) {
                     if (e) fail("the client's send threw");
                     done.set_value(std::move(r));
                   });
    check(done.get_future().get(), req);
    return 0;
  }
  std::optional<Result<net::Response>> got;
  asio::co_spawn(w->one_thread, w->sibling->send(req),
                 [&got](std::exception_ptr e, Result<net::Response> r) {
                   if (e) fail("the sibling's send threw");
                   got.emplace(std::move(r));
                 });
  // Until the answer, not until the context runs dry: the client's time-limit timer stays armed
  // after a request.
  w->one_thread.restart();
  while (!got) {
    if (w->one_thread.run_one() == 0) fail("the sibling's send never finished");
  }
  check(*got, req);
  return 0;
}

}  // namespace talvik::fuzz
