// Real TLS on loopback: a throwaway CA, a server certificate for chosen names,
// and the HTTP and WebSocket clients checking them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/io_runner.h"
#include "net/testing/test_pki.h"
#include "net/testing/tls_server.h"
#include "net/websocket.h"

namespace talvik::net {
namespace {

using testing::make_test_pki;
using testing::TlsTestServer;

class TlsTest : public ::testing::Test {
 protected:
  IoRunner io_{2};
};

TEST_F(TlsTest, VerifiesNameAndAddressAgainstTheGivenCa) {
  auto pki = make_test_pki({"localhost", "127.0.0.1"});
  TlsTestServer srv(io_.executor(), pki.cert_pem, pki.key_pem);
  auto c =
      HttpClient::create(io_.executor(), {.use_system_roots = false, .extra_ca_pem = pki.ca_pem})
          .value();
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto r =
        io_.run(c->send(Request{.url = fmt::format("https://{}:{}/hello?x=1", host, srv.port())}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "tls:/hello?x=1");
  }
  // Keep-alive works over TLS too: one more request per host reuses the pooled
  // connection.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    ASSERT_TRUE(io_.run(c->send(Request{.url = fmt::format("https://{}:{}/", host, srv.port())}))
                    .has_value());
  }
  EXPECT_EQ(srv.accepted(), 2u);
}

TEST_F(TlsTest, RefusesAWrongNameOrAnUnknownCa) {
  auto pki = make_test_pki({"other.example", "10.9.8.7"});
  TlsTestServer srv(io_.executor(), pki.cert_pem, pki.key_pem);
  auto trusting =
      HttpClient::create(io_.executor(), {.use_system_roots = false, .extra_ca_pem = pki.ca_pem})
          .value();
  auto stranger = HttpClient::create(io_.executor(), {}).value();  // system roots only
  struct Case {
    const char *name;
    HttpClient *client;
    std::string host;
  } cases[] = {{"wrong DNS name", trusting.get(), "localhost"},
               {"wrong IP address", trusting.get(), "127.0.0.1"},
               {"unknown CA", stranger.get(), "localhost"}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = io_.run(
        tc.client->send(Request{.url = fmt::format("https://{}:{}/", tc.host, srv.port())}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::kUnavailable);
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos)
        << r.error().message();
  }
}

TEST_F(TlsTest, BadCaPemIsReportedAtCreation) {
  auto c =
      HttpClient::create(io_.executor(), {.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnope\n"});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code(), ErrorCode::kInvalidArgument);
}

TEST_F(TlsTest, SecureWebSocketEchoesAndChecksTheName) {
  auto pki = make_test_pki({"localhost"});
  TlsTestServer srv(io_.executor(), pki.cert_pem, pki.key_pem);
  WsOptions good{.use_system_roots = false, .extra_ca_pem = pki.ca_pem};
  auto ws =
      io_.run(ws_connect(io_.executor(), fmt::format("wss://localhost:{}/ws", srv.port()), good));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  ASSERT_TRUE(io_.run((*ws)->send_text(R"({"op":2})")).has_value());
  auto m = io_.run((*ws)->read());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->kind, WsMessageKind::kText);
  EXPECT_EQ(m->data, R"({"op":2})");
  (*ws)->cancel();

  auto other = make_test_pki({"other.example"});
  TlsTestServer wrong(io_.executor(), other.cert_pem, other.key_pem);
  WsOptions trusting{.use_system_roots = false, .extra_ca_pem = other.ca_pem};
  auto bad = io_.run(
      ws_connect(io_.executor(), fmt::format("wss://localhost:{}/ws", wrong.port()), trusting));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::kUnavailable);
  EXPECT_NE(bad.error().message().find("certificate verify failed"), std::string::npos)
      << bad.error().message();
}

}  // namespace
}  // namespace talvik::net
