/*
 * Plays either end of a loopback TCP connection with blocking calls, so that a test decides the
 * exact bytes and their pace. Reads append to a string kept by the connection object, so bytes
 * that arrive beyond what a call waits for stay there for later calls. The server accepts and runs
 * its script on one thread, so a second client waits until the script for the first returns.
 */
#include "net/testing/raw_socket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <thread>

namespace talvik::net::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
void set_recv_timeout(tcp::socket& s, int ms) {
  // 1500 ms becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Blocking read that honours SO_RCVTIMEO (asio's own blocking read would retry
// forever).
long recv_some(tcp::socket& s, std::string& out) {
  char buf[16384];
  ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  return n;
}

// What the peer sent meanwhile is read and dropped, so that its end of the
// stream shows.
bool peer_closed(tcp::socket& s) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    // Zero is the peer's orderly end. EAGAIN only means that nothing is waiting, so the connection
    // still counts as open; another error, such as a reset, counts as closed.
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

bool trickle(tcp::socket& s, std::string_view bytes, std::chrono::milliseconds gap) {
  for (char c : bytes) {
    if (peer_closed(s)) return true;
    ssize_t n = ::send(s.native_handle(), &c, 1, MSG_NOSIGNAL);
    if (n != 1) return true;
    std::this_thread::sleep_for(gap);  // a trickling client is the point
  }
  // A gap follows the last byte too, so a close in answer to it is still noticed.
  return peer_closed(s);
}
}  // namespace

RawClient::RawClient(unsigned short port, int recv_timeout_ms, std::string source) : sock_(ctx_) {
  if (!source.empty()) {
    sock_.open(tcp::v4());
    // Port 0 leaves the choice of local port to the system; only the address is fixed.
    sock_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  }
  sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  set_recv_timeout(sock_, recv_timeout_ms);
}

void RawClient::send(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(sock_, asio::buffer(bytes), ec);
}

bool RawClient::send_slowly(std::string_view bytes, std::chrono::milliseconds gap) {
  return trickle(sock_, bytes, gap);
}

std::string RawClient::read_until(std::string_view needle) {
  // Nothing is removed from pending_, so a needle that came with an earlier answer matches at
  // once, and the result holds everything received so far.
  while (pending_.find(needle) == std::string::npos) {
    if (recv_some(sock_, pending_) <= 0) break;
  }
  return pending_;
}

bool RawClient::read_to_close(std::string* got) {
  for (;;) {
    long n = recv_some(sock_, pending_);
    // A reset counts as a close; an expired receive limit falls through to the false below.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      if (got) *got = pending_;
      return true;
    }
    if (n < 0) {
      if (got) *got = pending_;
      return false;
    }
  }
}

void RawClient::close() {
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

std::string RawConn::read_request() {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (recv_some(sock_, buf_) <= 0) return {};
  }
  // With the blank line found at 36 and a length of 5, the head is 40 bytes and the request 45;
  // bytes from 45 on stay for the next call.
  std::size_t total = end + 4;
  std::string head = buf_.substr(0, total);
  std::size_t cl = 0;
  for (std::string_view key : {"Content-Length: ", "content-length: "}) {
    if (auto p = head.find(key); p != std::string::npos) {
      std::from_chars(head.data() + p + key.size(), head.data() + head.size(), cl);
    }
  }
  while (buf_.size() < total + cl) {
    if (recv_some(sock_, buf_) <= 0) break;
  }
  std::string req = buf_.substr(0, total + cl);
  buf_.erase(0, total + cl);
  return req;
}

void RawConn::send(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(sock_, asio::buffer(bytes), ec);
}

bool RawConn::send_slowly(std::string_view bytes, std::chrono::milliseconds gap) {
  return trickle(sock_, bytes, gap);
}

void RawConn::close() {
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

RawServer::RawServer(std::function<void(int, RawConn&)> script) : acceptor_(ctx_) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this, script = std::move(script)] {
    for (int i = 0; !stop_; ++i) {
      boost::system::error_code ec;
      tcp::socket s(ctx_);
      acceptor_.accept(s, ec);
      // The destructor's wake-up connection ends here, neither counted nor given to the script.
      if (ec || stop_) return;
      ++accepted_;
      set_recv_timeout(s, 5000);
      RawConn conn(std::move(s));
      script(i, conn);
    }
  });
}

RawServer::~RawServer() {
  // Set before connecting, so that the woken accept finds it true.
  stop_ = true;
  // Wake the blocking accept with a connection of our own.
  try {
    tcp::socket s(ctx_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  } catch (...) {
  }
  thread_.join();
}

}  // namespace talvik::net::testing
