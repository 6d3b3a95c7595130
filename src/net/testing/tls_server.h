#pragma once
// A TLS server for tests: plain HTTP requests get 200 with "tls:<target>",
// WebSocket upgrades get an echo of every message but two: "drop" makes it end
// the connection without a close frame or close_notify, "garble" makes it send a
// record that fails its integrity check. It counts accepted TCP
// connections and the handshakes that resumed an earlier TLS session. It runs on
// threads of its own; the executor is not used.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace talvik::net::testing {

class TlsTestServer {
 public:
  TlsTestServer(boost::asio::any_io_executor executor, const std::string& cert_pem,
                const std::string& key_pem);
  ~TlsTestServer();
  unsigned short port() const;
  std::size_t accepted() const;
  std::size_t resumed() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvik::net::testing
