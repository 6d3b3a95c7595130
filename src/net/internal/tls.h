#pragma once
// TLS client setup shared by the HTTP and WebSocket clients. Internal to net.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::net::internal {

// A TLS client context that verifies peers against the system roots (optional)
// and the given CA file and PEM text.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context(
    bool system_roots, const std::string& ca_file, const std::string& ca_pem);

// The same, shared: every caller asking for the same trust gets the one context
// while any holder keeps it (a context with the system roots costs hundreds of
// KiB; one per connection was most of what a TLS session cost).
Result<std::shared_ptr<boost::asio::ssl::context>> shared_client_tls_context(
    bool system_roots, const std::string& ca_file, const std::string& ca_pem);

// A TLS server context with the given certificate chain and key (PEM).
Result<std::shared_ptr<boost::asio::ssl::context>> make_server_tls_context(
    const std::string& cert_pem, const std::string& key_pem);

// TLS sessions of one HTTP client, the latest per origin, so a new connection to
// an origin resumes instead of running a full handshake.
class TlsSessionCache {
 public:
  TlsSessionCache();
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // Offers the cached session for `origin` to `ssl` (before its handshake) and
  // has sessions the peer issues on it stored for `origin`.
  static void attach(const std::shared_ptr<TlsSessionCache>& cache, SSL* ssl,
                     const std::string& origin);
  std::size_t size() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Sets SNI (host names only) and the name or address the peer's certificate
// must carry.
Status set_tls_peer(SSL* ssl, const std::string& host, bool host_is_ip);

}  // namespace talvik::net::internal
