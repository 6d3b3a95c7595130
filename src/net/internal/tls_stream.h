#pragma once
// A TLS stream that keeps no buffers of its own while it waits. Internal to net.
//
// asio's ssl::stream owns two 17 KiB records' worth of buffers plus a BIO pair of
// the same size for its whole life, which is most of what an idle TLS WebSocket
// costs. This one lets OpenSSL read and write the (non-blocking) socket directly
// and waits for readiness when OpenSSL asks for it; with SSL_MODE_RELEASE_BUFFERS
// on the context an idle session holds only OpenSSL's connection state.
//
// Timeouts work as with beast::tcp_stream: `expires_at` covers every operation
// until it is changed; when it passes the socket is closed and pending and later
// operations fail with beast::error::timeout.
//
// All operations must run on the socket's executor (a strand), one read and one
// write at most at a time, as with any asio stream.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <memory>
#include <string>

namespace talvik::net::internal {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Clock = std::chrono::steady_clock;
  using tcp = boost::asio::ip::tcp;

  // Takes a connected socket; the SSL object is made from `ctx`, which the stream
  // keeps alive.
  TlsStream(tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> ctx, bool server);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;
  ~TlsStream();

  executor_type get_executor() noexcept { return st_->socket.get_executor(); }
  tcp::socket& socket() noexcept { return st_->socket; }
  // The lowest layer, for beast::get_lowest_layer.
  tcp::socket& next_layer() noexcept { return st_->socket; }
  SSL* native_handle() noexcept { return st_->ssl; }

  void expires_at(Clock::time_point at);
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  void expires_never();
  // Closes the socket: pending operations end with operation_aborted.
  void close();

  // void(error_code)
  template <class Token>
  auto async_handshake(Token&& token) {
    return async_io_nosize(Kind::kHandshake, std::forward<Token>(token));
  }
  // void(error_code, std::size_t)
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return async_io(Kind::kRead, first_buffer(buffers), std::forward<Token>(token));
  }
  // A sequence of small buffers (a WebSocket frame's head and payload) goes out
  // as one TLS record rather than one record per buffer.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::string gathered = gather(buffers);
    if (gathered.empty()) {
      return async_io(Kind::kWrite, first_buffer(buffers), std::forward<Token>(token));
    }
    return async_io(Kind::kWrite, boost::asio::mutable_buffer(), std::forward<Token>(token),
                    std::move(gathered));
  }
  // Sends close_notify (without waiting for the peer's) and closes the socket.
  // void(error_code)
  template <class Token>
  auto async_shutdown(Token&& token) {
    return async_io_nosize(Kind::kShutdown, std::forward<Token>(token));
  }

  struct State {
    State(tcp::socket s, std::shared_ptr<boost::asio::ssl::context> c);
    ~State();
    tcp::socket socket;
    boost::asio::steady_timer timer;
    std::shared_ptr<boost::asio::ssl::context> ctx;
    SSL* ssl = nullptr;
    Clock::time_point expiry = Clock::time_point::max();
    bool timed_out = false;
  };

 private:
  enum class Kind { kHandshake, kRead, kWrite, kShutdown };

  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) return {const_cast<void*>(b.data()), b.size()};
    }
    return {};
  }

  // The first buffers of a sequence, copied into one, while they fit into one
  // record; empty when the sequence has a single (non-empty) buffer.
  template <class Buffers>
  static std::string gather(const Buffers& buffers) {
    constexpr std::size_t kRecord = 16 * 1024;
    std::size_t count = 0, total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (count > 0 && total + b.size() > kRecord) break;
      ++count;
      total += b.size();
    }
    if (count < 2) return {};
    std::string out;
    out.reserve(std::min(total, kRecord));
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && out.size() < total; ++it) {
      boost::asio::const_buffer b(*it);
      out.append(static_cast<const char*>(b.data()), std::min(b.size(), total - out.size()));
    }
    return out;
  }

  // One step of OpenSSL: > 0 done with `n` bytes, 0 wait for reading, -1 wait for
  // writing, -2 failed with `ec`.
  static int step(State& st, Kind kind, boost::asio::mutable_buffer buf, std::size_t& n,
                  boost::system::error_code& ec);

  template <bool Sized>  // completes with (error_code, size_t), else (error_code)
  struct Op {
    std::shared_ptr<State> st;
    Kind kind;
    boost::asio::mutable_buffer buf;
    std::string gathered;  // when set, what is written (`buf` follows it through moves)
    bool async = false;
    bool done = false;
    boost::system::error_code result_ec;
    std::size_t result_n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (done) {
        finish(self);
        return;
      }
      if (!gathered.empty()) buf = boost::asio::mutable_buffer(gathered.data(), gathered.size());
      if (ec) {
        if (st->timed_out) ec = boost::beast::error::timeout;
        complete(self, ec, 0);
        return;
      }
      if (!st->socket.is_open()) {
        complete(self,
                 st->timed_out ? boost::system::error_code(boost::beast::error::timeout)
                               : boost::system::error_code(boost::asio::error::operation_aborted),
                 0);
        return;
      }
      if ((kind == Kind::kRead || kind == Kind::kWrite) && buf.size() == 0) {
        complete(self, {}, 0);
        return;
      }
      std::size_t n = 0;
      boost::system::error_code err;
      int r = step(*st, kind, buf, n, err);
      if (r > 0) {
        if (kind == Kind::kShutdown) {
          boost::system::error_code ignored;
          st->socket.close(ignored);
        }
        complete(self, {}, n);
      } else if (r == 0) {
        async = true;
        st->socket.async_wait(tcp::socket::wait_read, std::move(self));
      } else if (r == -1) {
        async = true;
        st->socket.async_wait(tcp::socket::wait_write, std::move(self));
      } else {
        complete(self, err, 0);
      }
    }

    // An operation that ends before it ever waited completes through a post,
    // never inside its initiating call.
    template <class Self>
    void complete(Self& self, boost::system::error_code ec, std::size_t n) {
      result_ec = ec;
      result_n = n;
      if (async) {
        finish(self);
        return;
      }
      done = true;
      async = true;
      boost::asio::post(std::move(self));
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (Sized) {
        self.complete(result_ec, result_n);
      } else {
        self.complete(result_ec);
      }
    }
  };

  template <class Token>
  auto async_io(Kind kind, boost::asio::mutable_buffer buf, Token&& token,
                std::string gathered = {}) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<true>{st_, kind, buf, std::move(gathered)}, token, st_->socket);
  }
  template <class Token>
  auto async_io_nosize(Kind kind, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<false>{st_, kind, boost::asio::mutable_buffer(), {}}, token, st_->socket);
  }

  std::shared_ptr<State> st_;
};

// WebSocket teardown for beast: close_notify, then the socket is closed.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}
void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec);

}  // namespace talvik::net::internal
