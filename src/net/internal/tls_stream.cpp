#include "net/internal/tls_stream.h"

#include <openssl/bio.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cstdlib>

namespace talvik::net::internal {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

#ifdef _WIN32

// Winsock raises no signal for a peer that has gone; only the socket type and the error
// variable differ.
SOCKET fd_of(BIO* b) { return static_cast<SOCKET>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int sock_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  int n = ::send(fd_of(b), data, len, 0);
  if (n == SOCKET_ERROR && (WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAEINTR)) {
    BIO_set_retry_write(b);
  }
  return n;
}

int sock_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  int n = ::recv(fd_of(b), data, len, 0);
  if (n == SOCKET_ERROR && (WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAEINTR)) {
    BIO_set_retry_read(b);
  }
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return n;
}

#else

// OpenSSL's own socket BIO writes with plain send(), so a peer that has gone
// raises SIGPIPE and would end the whole process. This one sends with
// MSG_NOSIGNAL, as asio does.
int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int sock_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd_of(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(n);
}

int sock_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd_of(b), data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(b);
  }
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

#endif

long sock_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default: return 0;
  }
}

int sock_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "talvik socket");
    if (m == nullptr) std::abort();
    BIO_meth_set_write(m, sock_write);
    BIO_meth_set_read(m, sock_read);
    BIO_meth_set_ctrl(m, sock_ctrl);
    BIO_meth_set_create(m, sock_create);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::State::State(tcp::socket s, std::shared_ptr<ssl::context> c)
    : socket(std::move(s)), timer(socket.get_executor()), ctx(std::move(c)) {}

TlsStream::State::~State() {
  if (ssl != nullptr) SSL_free(ssl);
}

TlsStream::TlsStream(tcp::socket socket, std::shared_ptr<ssl::context> ctx, bool server)
    : st_(std::make_shared<State>(std::move(socket), std::move(ctx))) {
  st_->ssl = SSL_new(st_->ctx->native_handle());
  // Out of memory here leaves nothing sensible to do.
  if (st_->ssl == nullptr) std::abort();
  boost::system::error_code ignored;
  // OpenSSL talks to the socket itself and must never block the thread.
  st_->socket.non_blocking(true, ignored);
  BIO* bio = BIO_new(socket_method());
  if (bio == nullptr) std::abort();
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(st_->socket.native_handle())));
  SSL_set_bio(st_->ssl, bio, bio);
  SSL_set_mode(st_->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                             SSL_MODE_RELEASE_BUFFERS);
  // Takes what the socket has in one read instead of a read per record header and
  // body; the buffer is still handed back once it is drained.
  SSL_set_read_ahead(st_->ssl, 1);
  if (server) {
    SSL_set_accept_state(st_->ssl);
  } else {
    SSL_set_connect_state(st_->ssl);
  }
}

TlsStream::~TlsStream() {
  // Operations still pending hold the state; closing ends them.
  if (st_) close();
}

void TlsStream::expires_at(Clock::time_point at) {
  st_->expiry = at;
  st_->timer.expires_at(at);
  std::weak_ptr<State> weak = st_;
  st_->timer.async_wait([weak, at](boost::system::error_code ec) {
    if (ec) return;
    auto st = weak.lock();
    if (!st || st->expiry != at) return;
    st->timed_out = true;
    boost::system::error_code ignored;
    st->socket.close(ignored);
  });
}

void TlsStream::expires_never() {
  st_->expiry = Clock::time_point::max();
  st_->timer.cancel();
}

void TlsStream::close() {
  st_->expiry = Clock::time_point::max();
  st_->timer.cancel();
  boost::system::error_code ignored;
  st_->socket.close(ignored);
}

int TlsStream::step(State& st, Kind kind, asio::mutable_buffer buf, std::size_t& n,
                    boost::system::error_code& ec) {
  ERR_clear_error();
  int r = 0;
  switch (kind) {
    case Kind::kHandshake: r = SSL_do_handshake(st.ssl); break;
    case Kind::kRead: r = SSL_read_ex(st.ssl, buf.data(), buf.size(), &n); break;
    case Kind::kWrite: r = SSL_write_ex(st.ssl, buf.data(), buf.size(), &n); break;
    case Kind::kShutdown:
      r = SSL_shutdown(st.ssl);
      // 0: our close_notify is out; the peer's is not waited for. Anything but
      // a full socket buffer ends the shutdown too: the socket closes either way.
      if (r >= 0 || SSL_get_error(st.ssl, r) != SSL_ERROR_WANT_WRITE) return 1;
      return -1;
  }
  if (r > 0) return 1;
  const int sys_errno = errno;
  switch (SSL_get_error(st.ssl, r)) {
    case SSL_ERROR_WANT_READ:
      // OpenSSL takes its 16 KiB read buffer before it finds the socket empty and keeps it
      // through the wait, which for a connection waiting on an answer or an idle WebSocket
      // is most of the time. Given back unless a record is partly read (it is taken again
      // when the socket has data).
      if (kind == Kind::kRead) (void)SSL_free_buffers(st.ssl);
      return 0;
    case SSL_ERROR_WANT_WRITE: return -1;
    case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; return -2;
    case SSL_ERROR_SYSCALL:
      if (unsigned long e = ERR_get_error(); e != 0) {
        ec = boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      } else if (sys_errno != 0 && sys_errno != EAGAIN && sys_errno != EWOULDBLOCK) {
        ec = boost::system::error_code(sys_errno, boost::system::system_category());
      } else {
        ec = ssl::error::stream_truncated;
      }
      return -2;
    default: {
      unsigned long e = ERR_get_error();
      if (e == 0) {
        ec = asio::error::connection_aborted;
      } else if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = ssl::error::stream_truncated;
      } else {
        ec = boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
      return -2;
    }
  }
}

void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
  ec = {};
  ERR_clear_error();
  if (stream.socket().is_open()) SSL_shutdown(stream.native_handle());
  stream.close();
}

}  // namespace talvik::net::internal
