/*
 * Builds a certificate authority and a server certificate in memory and returns them as PEM text.
 * The authority comes first because the leaf takes its issuer name, key identifier and signature
 * from it. Owning pointers free the OpenSSL objects when a step throws.
 */
#include "net/testing/test_pki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace talvik::net::testing {

namespace {

// The free function is part of the type, so the deleter holds no state; what the function returns
// is dropped.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) throw std::runtime_error("test PKI: key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives OpenSSL both certificates, because "hash" is computed from the subject's key and "keyid"
  // is taken from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test PKI: extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert new_cert(const char* cn, long serial, EVP_PKEY* key) {
  Cert c(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour ago until a day from now, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

std::string cert_pem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(b.get(), c), "write cert");
  char* data;
  long n = BIO_get_mem_data(b.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr), "write key");
  char* data;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& names) {
  Key ca_key = new_key();
  Cert ca = new_cert("talvik test CA", 1, ca_key.get());
  // Issuer and subject are the same name: the authority signs itself.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the leaf's "keyid" extension, which copies this identifier.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, or 0 on failure, so check(), which expects 1, does not
  // fit. Signing comes last because the signature covers the extensions.
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("test PKI: sign CA");

  Key key = new_key();
  Cert leaf = new_cert(names.empty() ? "server" : names.front().c_str(), 2, key.get());
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ',';
    san += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  if (X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("test PKI: sign leaf");

  // The authority's key is not returned, so nothing more can be signed with it after this call.
  return TestPki{cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(key.get())};
}

}  // namespace talvik::net::testing
