#include "net/internal/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <map>
#include <mutex>
#include <tuple>

namespace talvik::net::internal {

namespace ssl = boost::asio::ssl;

struct TlsSessionCache::Impl {
  mutable std::mutex mu;
  std::map<std::string, SSL_SESSION*> sessions;
  ~Impl() {
    for (auto& [origin, s] : sessions) SSL_SESSION_free(s);
  }
};

namespace {

#ifdef _WIN32
// OpenSSL has no system CA path on Windows: the machine's trusted roots are the ROOT store
// (kept up to date by Windows Update), added to the context's store one by one.
void add_windows_roots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  X509_STORE* x509_store = SSL_CTX_get_cert_store(ctx);
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(x509_store, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  ERR_clear_error();
  CertCloseStore(store, 0);
}
#endif

// What an SSL object carries so that a session the server issues finds its cache.
struct SessionSlot {
  std::weak_ptr<TlsSessionCache::Impl> cache;
  std::string origin;
};

void free_slot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionSlot*>(ptr);
}

int slot_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_slot);
  return index;
}

// Called by OpenSSL for every session the server issues (TLS 1.3: with each
// ticket, after the handshake).
//
// The cache keeps a copy, never the connection's own session: OpenSSL marks a
// connection's session not resumable when the connection is freed without a
// close_notify sent, and our connections mostly end that way (a pooled
// connection dropped, a gateway socket closed, a peer gone). Holding the
// connection's object meant every session in the cache was spoilt as soon as the
// connection that brought it ended, and no later connection resumed. What
// OpenSSL did for a connection that failed with a fatal alert is done by
// on_alert instead.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, slot_index()));
  if (slot == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  auto cache = slot->cache.lock();
  if (!cache) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  std::lock_guard lk(cache->mu);
  SSL_SESSION*& held = cache->sessions[slot->origin];
  if (held != nullptr) SSL_SESSION_free(held);
  held = copy;
  return 0;  // OpenSSL keeps its reference to `session`
}

// A fatal alert, received or sent, makes the origin's session forgotten, as TLS
// asks of a failed connection: the next connection checks the certificate
// again. A connection that merely ended without close_notify (the peer gone) is
// reported by OpenSSL as an alert of its own about the unexpected end; that one
// keeps the session, since nothing was wrong with it.
void on_alert(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_ALERT) == 0 || (ret >> 8) != SSL3_AL_FATAL) return;
  if ((where & SSL_CB_WRITE) != 0 &&
      ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return;
  }
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, slot_index()));
  if (slot == nullptr) return;
  auto cache = slot->cache.lock();
  if (!cache) return;
  std::lock_guard lk(cache->mu);
  if (auto it = cache->sessions.find(slot->origin); it != cache->sessions.end()) {
    SSL_SESSION_free(it->second);
    cache->sessions.erase(it);
  }
}

}  // namespace

TlsSessionCache::TlsSessionCache() : impl_(std::make_shared<Impl>()) {}
TlsSessionCache::~TlsSessionCache() = default;

void TlsSessionCache::attach(const std::shared_ptr<TlsSessionCache>& cache, SSL* ssl,
                             const std::string& origin) {
  if (!cache) return;
  SSL_SESSION* offered = nullptr;
  {
    std::lock_guard lk(cache->impl_->mu);
    if (auto it = cache->impl_->sessions.find(origin); it != cache->impl_->sessions.end()) {
      // The connection gets a copy of its own, for the reason given at
      // on_new_session (and so that no two connections on different threads
      // share one session object).
      offered = SSL_SESSION_dup(it->second);
    }
  }
  if (offered != nullptr) {
    SSL_set_session(ssl, offered);
    SSL_SESSION_free(offered);  // the SSL object holds its own reference
  }
  auto* slot = new SessionSlot{cache->impl_, origin};
  if (SSL_set_ex_data(ssl, slot_index(), slot) != 1) {
    delete slot;
    return;
  }
  SSL_set_info_callback(ssl, on_alert);
}

std::size_t TlsSessionCache::size() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

Result<std::shared_ptr<ssl::context>> make_client_tls_context(bool system_roots,
                                                              const std::string& ca_file,
                                                              const std::string& ca_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_verify_mode(ssl::verify_peer, ec);
  // Idle connections give their record buffers back; they are taken again for
  // the next record.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // Sessions are kept by the HTTP client per origin (see http_client.cpp), not
  // in the context's own cache.
  SSL_CTX_set_session_cache_mode(ctx->native_handle(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx->native_handle(), on_new_session);
  if (system_roots) {
    // A machine without a trust store still works against servers whose CA was
    // added below.
    ctx->set_default_verify_paths(ec);
#ifdef _WIN32
    add_windows_roots(ctx->native_handle());
#endif
  }
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file, ec);
    if (ec) {
      return make_error(ErrorCode::kInvalidArgument,
                        fmt::format("cannot load CA file '{}': {}", ca_file, ec.message()));
    }
  }
  if (!ca_pem.empty()) {
    ctx->add_certificate_authority(boost::asio::buffer(ca_pem), ec);
    if (ec) {
      return make_error(ErrorCode::kInvalidArgument,
                        fmt::format("cannot load CA certificate: {}", ec.message()));
    }
  }
  return ctx;
}

Result<std::shared_ptr<ssl::context>> shared_client_tls_context(bool system_roots,
                                                                const std::string& ca_file,
                                                                const std::string& ca_pem) {
  using Key = std::tuple<bool, std::string, std::string>;
  static std::mutex mu;
  static std::map<Key, std::weak_ptr<ssl::context>> cache;
  Key key{system_roots, ca_file, ca_pem};
  std::lock_guard lk(mu);
  if (auto it = cache.find(key); it != cache.end()) {
    if (auto ctx = it->second.lock()) return ctx;
  }
  auto made = make_client_tls_context(system_roots, ca_file, ca_pem);
  if (!made) return made;
  // Forget contexts nobody holds any more, so the table stays as small as the set
  // of trusts in use.
  std::erase_if(cache, [](const auto& kv) { return kv.second.expired(); });
  cache[std::move(key)] = *made;
  return made;
}

Result<std::shared_ptr<ssl::context>> make_server_tls_context(const std::string& cert_pem,
                                                              const std::string& key_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem), ec);
  if (ec) {
    return make_error(ErrorCode::kInvalidArgument,
                      fmt::format("cannot load the TLS certificate: {}", ec.message()));
  }
  ctx->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem, ec);
  if (ec) {
    return make_error(ErrorCode::kInvalidArgument,
                      fmt::format("cannot load the TLS key: {}", ec.message()));
  }
  return ctx;
}

Status set_tls_peer(SSL* ssl, const std::string& host, bool host_is_ip) {
  if (host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return make_error(ErrorCode::kInvalidArgument, fmt::format("bad IP address '{}'", host));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return make_error(ErrorCode::kInvalidArgument, fmt::format("bad host name '{}'", host));
  }
  // Wildcards may cover one label only, as browsers do.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

}  // namespace talvik::net::internal
