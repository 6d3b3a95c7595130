#pragma once
// A throwaway certificate authority and a server certificate signed by it, made
// with OpenSSL at test time, for tests that need real TLS with host-name
// checks.

#include <string>
#include <vector>

namespace talvik::net::testing {

struct TestPki {
  std::string ca_pem;    // trust this (ClientOptions::extra_ca_pem)
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
};

// `names` become the certificate's subject alternative names: entries that
// parse as IP addresses are IP entries, the rest DNS names.
TestPki make_test_pki(const std::vector<std::string>& names);

}  // namespace talvik::net::testing
