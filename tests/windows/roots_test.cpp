// The machine's trusted roots reach OpenSSL on Windows: every certificate of the system's ROOT
// store (under Wine, the host's own roots) is in the store of a client context that trusts the
// system's roots, and none is in one that trusts only what it is given.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/internal/tls.h"

namespace talvik::net::internal {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> system_roots() {
  std::vector<X509Ptr> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      out.emplace_back(x);
    }
  }
  CertCloseStore(store, 0);
  return out;
}

bool holds(boost::asio::ssl::context& ctx, X509* cert) {
  STACK_OF(X509_OBJECT)* objects =
      X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, cert) == 0) return true;
  }
  return false;
}

TEST(WindowsRoots, TheRootStoreIsInEveryContextThatTrustsTheSystem) {
  const std::vector<X509Ptr> roots = system_roots();
  ASSERT_FALSE(roots.empty()) << "the ROOT store holds no certificate";
  auto trusting = make_client_tls_context(true, "", "");
  ASSERT_TRUE(trusting) << trusting.error().message();
  auto given_only = make_client_tls_context(false, "", "");
  ASSERT_TRUE(given_only) << given_only.error().message();
  std::size_t missing = 0;
  std::size_t extra = 0;
  for (const auto& root : roots) {
    missing += !holds(**trusting, root.get());
    extra += holds(**given_only, root.get());
  }
  EXPECT_EQ(missing, 0u) << "of " << roots.size() << " roots";
  EXPECT_EQ(extra, 0u) << "of " << roots.size() << " roots";
}

}  // namespace
}  // namespace talvik::net::internal
