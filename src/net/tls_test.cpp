// Real TLS on loopback: a throwaway CA, a server certificate for chosen names,
// and the HTTP and WebSocket clients checking them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/testing/eventually.h"
#include "core/testing/matchers.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "net/testing/raw_socket.h"
#include "net/testing/test_pki.h"
#include "net/testing/tls_server.h"
#include "net/websocket.h"

namespace talvik::net {
namespace {

using core::testing::HasError;

using namespace std::chrono_literals;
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

// A sibling on another io_context trusts what the original trusts, resumes the original's TLS
// session, and keeps its connections in a pool of its own.
TEST_F(TlsTest, SiblingSharesTrustAndSessionsButNotConnections) {
  auto pki = make_test_pki({"127.0.0.1"});
  TlsTestServer srv(io_.executor(), pki.cert_pem, pki.key_pem);
  auto c =
      HttpClient::create(io_.executor(), {.use_system_roots = false, .extra_ca_pem = pki.ca_pem})
          .value();
  const std::string url = fmt::format("https://127.0.0.1:{}/s", srv.port());
  ASSERT_TRUE(io_.run(c->send(Request{.url = url})).has_value());

  IoRunner own{1};
  auto sib = c->sibling(own.executor());
  for (int i = 0; i < 2; ++i) {
    auto r = own.run(sib->send(Request{.url = url}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "tls:/s");
  }
  EXPECT_EQ(srv.accepted(), 2u);  // one connection each; the sibling reused its own
  EXPECT_EQ(srv.resumed(), 1u);
  EXPECT_EQ(c->idle_connections(), 1u);
  EXPECT_EQ(sib->idle_connections(), 1u);
  sib.reset();  // before its io_context goes
}

// A one-thread sibling keeps its time limit over TLS as well: an answer that does not come in
// time fails at the limit, and the next request goes out on a new TLS connection.
TEST_F(TlsTest, OneThreadClientKeepsTheTimeLimitOverTls) {
  auto pki = make_test_pki({"127.0.0.1"});
  ServerOptions o;
  o.tls_cert_pem = pki.cert_pem;
  o.tls_key_pem = pki.key_pem;
  auto srv =
      HttpServer::create(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, o,
                         [](ServerRequest& req) -> asio::awaitable<ServerResponse> {
                           if (req.path == "/slow") {
                             asio::steady_timer t(co_await asio::this_coro::executor, 2000ms);
                             co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                           }
                           co_return ServerResponse::text(200, "tls:" + req.path);
                         })
          .value();
  srv->start();
  auto c =
      HttpClient::create(io_.executor(), {.use_system_roots = false, .extra_ca_pem = pki.ca_pem})
          .value();
  IoRunner own{1};
  auto sib = c->sibling(own.executor());
  const std::string base = fmt::format("https://127.0.0.1:{}", srv->local_endpoint().port());
  auto first = own.run(sib->send(Request{.url = base + "/a"}));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->body, "tls:/a");

  const auto start = std::chrono::steady_clock::now();
  auto late = own.run(sib->send(Request{.url = base + "/slow", .timeout = 200ms}));
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late, HasError(ErrorCode::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  auto again = own.run(sib->send(Request{.url = base + "/b"}));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->body, "tls:/b");
  EXPECT_EQ(srv->accepted_connections(), 2u);
  sib.reset();  // before its io_context goes
  srv->stop();
}

TEST_F(TlsTest, RefusesAWrongNameOrAnUnknownCa) {
  auto pki = make_test_pki({"other.example", "10.9.8.7"});
  TlsTestServer srv(io_.executor(), pki.cert_pem, pki.key_pem);
  auto trusting =
      HttpClient::create(io_.executor(), {.use_system_roots = false, .extra_ca_pem = pki.ca_pem})
          .value();
  auto stranger = HttpClient::create(io_.executor(), {}).value();  // system roots only
  struct Case {
    const char* name;
    HttpClient* client;
    std::string host;
  } cases[] = {{"wrong DNS name", trusting.get(), "localhost"},
               {"wrong IP address", trusting.get(), "127.0.0.1"},
               {"unknown CA", stranger.get(), "localhost"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = io_.run(
        tc.client->send(Request{.url = fmt::format("https://{}:{}/", tc.host, srv.port())}));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r, HasError(ErrorCode::kUnavailable));
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos)
        << r.error().message();
  }
}

TEST_F(TlsTest, BadCaPemIsReportedAtCreation) {
  auto c =
      HttpClient::create(io_.executor(), {.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnope\n"});
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c, HasError(ErrorCode::kInvalidArgument));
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
  EXPECT_THAT(bad, HasError(ErrorCode::kUnavailable));
  EXPECT_NE(bad.error().message().find("certificate verify failed"), std::string::npos)
      << bad.error().message();
}

// A new connection to an origin resumes the session an earlier one was issued:
// the REST pool's connections (opened one per request here) and gateway
// WebSockets alike. Each earlier connection is gone before the next one opens,
// ended without a close_notify (pooled connections dropped, WebSockets
// cancelled, a server that vanishes), which must not spoil the session it
// brought.
TEST_F(TlsTest, NewConnectionsResumeTheSessionOfEarlierOnes) {
  auto pki = make_test_pki({"127.0.0.1"});
  TlsTestServer srv(io_.executor(), pki.cert_pem, pki.key_pem);
  auto c = HttpClient::create(
               io_.executor(),
               {.max_idle_per_host = 0, .use_system_roots = false, .extra_ca_pem = pki.ca_pem})
               .value();
  for (int i = 0; i < 3; ++i) {
    auto r = io_.run(c->send(Request{.url = fmt::format("https://127.0.0.1:{}/x", srv.port())}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "tls:/x");
  }
  EXPECT_EQ(srv.accepted(), 3u);
  EXPECT_EQ(srv.resumed(), 2u);

  WsOptions o{.use_system_roots = false, .extra_ca_pem = pki.ca_pem};
  for (int i = 0; i < 2; ++i) {
    auto ws =
        io_.run(ws_connect(io_.executor(), fmt::format("wss://127.0.0.1:{}/ws", srv.port()), o));
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ASSERT_TRUE(io_.run((*ws)->send_text("hi")).has_value());
    auto m = io_.run((*ws)->read());
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->data, "hi");
    (*ws)->cancel();
  }
  EXPECT_EQ(srv.accepted(), 5u);
  EXPECT_EQ(srv.resumed(), 3u);

  // The server goes away mid-connection (OpenSSL calls that a fatal unexpected
  // end); the reconnect still resumes, as a gateway session's does.
  for (std::string said : {"drop", "hi"}) {
    SCOPED_TRACE(said);
    auto ws =
        io_.run(ws_connect(io_.executor(), fmt::format("wss://127.0.0.1:{}/ws", srv.port()), o));
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ASSERT_TRUE(io_.run((*ws)->send_text(said)).has_value());
    auto m = io_.run((*ws)->read());
    ASSERT_TRUE(m.has_value()) << m.error().message();
    if (said == "drop") {
      EXPECT_EQ(m->kind, WsMessageKind::kEnd);
    } else {
      EXPECT_EQ(m->data, "hi");
    }
    (*ws)->cancel();
  }
  EXPECT_EQ(srv.accepted(), 7u);
  EXPECT_EQ(srv.resumed(), 5u);

  // A connection that fails its integrity check (the client sends a fatal
  // alert) passes no session on: the next connection checks the certificate
  // again, the one after resumes the session that one was issued.
  struct Step {
    const char* said;
    std::size_t resumed_after;
  } steps[] = {{"garble", 6}, {"hi", 6}, {"hi", 7}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.said);
    auto ws =
        io_.run(ws_connect(io_.executor(), fmt::format("wss://127.0.0.1:{}/ws", srv.port()), o));
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ASSERT_TRUE(io_.run((*ws)->send_text(step.said)).has_value());
    auto m = io_.run((*ws)->read());
    if (std::string_view(step.said) == "garble") {
      ASSERT_FALSE(m.has_value());
      EXPECT_THAT(m, HasError(ErrorCode::kUnavailable));
    } else {
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(m->data, "hi");
    }
    (*ws)->cancel();
    EXPECT_EQ(srv.resumed(), step.resumed_after);
  }
  EXPECT_EQ(srv.accepted(), 10u);
}

// Between messages a TLS WebSocket keeps no buffer of its own; a message far
// larger than any before still arrives whole, and small ones after it too.
TEST_F(TlsTest, SecureWebSocketTakesALargeMessageBetweenSmallOnes) {
  auto pki = make_test_pki({"127.0.0.1"});
  TlsTestServer srv(io_.executor(), pki.cert_pem, pki.key_pem);
  WsOptions o{.use_system_roots = false, .extra_ca_pem = pki.ca_pem};
  auto ws =
      io_.run(ws_connect(io_.executor(), fmt::format("wss://127.0.0.1:{}/ws", srv.port()), o));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  for (std::size_t size : {5u, 300'000u, 7u, 3u << 20, 1u}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(io_.run((*ws)->send_text(text)).has_value());
    auto m = io_.run((*ws)->read());
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->data.size(), size);
    EXPECT_TRUE(m->data == text);
  }
  (*ws)->cancel();
}

// A peer that says nothing, or sends a handshake a byte at a time, cannot hold a
// handshake open past its limit, on either side: the limit covers the whole
// handshake, not the wait for each byte.
TEST_F(TlsTest, ASilentOrSlowPeerCannotHoldAHandshakeOpen) {
  asio::io_context ctx;
  // Listens, never accepts: the kernel completes the TCP connect, TLS gets no
  // answer.
  asio::ip::tcp::acceptor mute(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  // Answers every ClientHello with a record a byte every 20 ms, for 4 s unless
  // the client goes first.
  const std::string slow_record = std::string("\x16\x03\x03\x40\x00", 5) + std::string(195, '\0');
  testing::RawServer trickling(
      [&](int, testing::RawConn& conn) { conn.send_slowly(slow_record, 20ms); });
  struct ServerCase {
    const char* name;
    unsigned short port;
  } servers[] = {{"silent server", mute.local_endpoint().port()},
                 {"trickling server", trickling.port()}};
  auto c = HttpClient::create(io_.executor()).value();
  for (const auto& tc : servers) {
    SCOPED_TRACE(tc.name);
    auto r = io_.run(
        c->send(Request{.url = fmt::format("https://127.0.0.1:{}/", tc.port), .timeout = 200ms}));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r, HasError(ErrorCode::kDeadlineExceeded));
    auto ws = io_.run(ws_connect(io_.executor(), fmt::format("wss://127.0.0.1:{}/ws", tc.port),
                                 WsOptions{.connect_timeout = 200ms}));
    ASSERT_FALSE(ws.has_value());
    EXPECT_THAT(ws, HasError(ErrorCode::kDeadlineExceeded));
  }

  auto pki = make_test_pki({"127.0.0.1"});
  auto srv = HttpServer::create(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                {.tls_cert_pem = pki.cert_pem,
                                 .tls_key_pem = pki.key_pem,
                                 .tls_handshake_timeout = 150ms},
                                [](ServerRequest&) -> asio::awaitable<ServerResponse> {
                                  co_return ServerResponse::text(200, "ok");
                                })
                 .value();
  srv->start();
  for (std::string sent : {std::string(), std::string("\x16\x03\x01", 3)}) {
    SCOPED_TRACE(sent.size());
    testing::RawClient silent(srv->local_endpoint().port());
    if (!sent.empty()) silent.send(sent);
    EXPECT_TRUE(silent.read_to_close());
  }
  {
    // A ClientHello record that would take 4 s to arrive.
    SCOPED_TRACE("trickling client");
    testing::RawClient slow(srv->local_endpoint().port());
    EXPECT_TRUE(
        slow.send_slowly(std::string("\x16\x03\x01\x02\x00", 5) + std::string(195, '\x01'), 20ms));
  }
  // The same server answers a real client over TLS.
  auto ok =
      HttpClient::create(io_.executor(), {.use_system_roots = false, .extra_ca_pem = pki.ca_pem})
          .value();
  auto answer = io_.run(
      ok->send(Request{.url = fmt::format("https://127.0.0.1:{}/", srv->local_endpoint().port())}));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->body, "ok");
  srv->stop();
}

}  // namespace
// A pooled connection carries answers of every size in turn, over plain TCP and TLS: a large
// head grows the read buffer past what an idle connection keeps (given back when it goes idle),
// and a large body arrives in many TLS records, some cut between TCP reads, with OpenSSL's read
// buffer given back at every wait. (The server closes after a streamed answer, so that step
// leaves no connection behind and the next opens the second.)
TEST_F(TlsTest, OnePooledConnectionCarriesAnswersOfEverySizeInTurn) {
  auto pki = make_test_pki({"127.0.0.1"});
  auto pad = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  };
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ServerOptions o;
    if (tls) {
      o.tls_cert_pem = pki.cert_pem;
      o.tls_key_pem = pki.key_pem;
    }
    auto srv = HttpServer::create(
                   io_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, o,
                   [&pad](ServerRequest& req) -> asio::awaitable<ServerResponse> {
                     const std::size_t n = std::stoul(req.path.substr(req.path.rfind('/') + 1));
                     if (req.path.starts_with("/head/")) {
                       ServerResponse r = ServerResponse::text(200, "ok");
                       r.headers.add("X-Pad", pad(n));
                       co_return r;
                     }
                     if (req.path.starts_with("/chunked/")) {
                       ServerResponse r;
                       r.stream = [n, &pad](StreamWriter& w) -> asio::awaitable<void> {
                         const std::string all = pad(n);
                         for (std::size_t off = 0; off < n; off += 5000) {
                           if (!co_await w.write(std::string_view(all).substr(off, 5000)))
                             co_return;
                         }
                       };
                       co_return r;
                     }
                     co_return ServerResponse::text(200, pad(n));
                   })
                   .value();
    srv->start();
    auto c =
        HttpClient::create(io_.executor(), {.use_system_roots = false, .extra_ca_pem = pki.ca_pem})
            .value();
    const std::string base =
        fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", srv->local_endpoint().port());
    struct Step {
      std::string path;
      std::size_t pad_header;  // length of X-Pad; 0: none
      std::size_t body;        // length of the patterned body; 0: "ok"
      bool kept = true;        // the connection stays in the pool after the answer
    };
    const std::vector<Step> steps = {
        {"/cl/3", 0, 3},       {"/head/40000", 40000, 0},
        {"/cl/10", 0, 10},     {"/chunked/300000", 0, 300000, false},
        {"/head/100", 100, 0}, {"/cl/70000", 0, 70000},
        {"/cl/1", 0, 1},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.path);
      auto r = io_.run(c->send(Request{.url = base + step.path}));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("X-Pad"), step.pad_header ? pad(step.pad_header) : "");
      EXPECT_EQ(r->body, step.body ? pad(step.body) : "ok");
      EXPECT_EQ(c->idle_connections(), step.kept ? 1u : 0u);
    }
    EXPECT_EQ(srv->accepted_connections(), 2u);
    srv->stop();
  }
}

// A burst of sends on a one-thread client opens its TLS connections a bounded number at a time
// (64): the one past the bound waits without taking part in a handshake and still keeps its own
// time limit; once slots come free every waiting opener gets one in turn.
TEST_F(TlsTest, OneThreadClientRunsABoundedNumberOfHandshakesAtOnce) {
  auto pki = make_test_pki({"127.0.0.1"});
  auto c =
      HttpClient::create(io_.executor(), {.use_system_roots = false, .extra_ca_pem = pki.ca_pem})
          .value();
  IoRunner own{1};
  auto sib = c->sibling(own.executor());

  // A server that takes connections and their ClientHellos and never answers.
  asio::ip::tcp::acceptor acceptor(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;
  std::mutex held_mu;
  std::atomic<int> hellos{0};
  asio::co_spawn(
      io_.executor(),
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto sock = std::make_shared<asio::ip::tcp::socket>(io_.executor());
          auto [ec] = co_await acceptor.async_accept(*sock, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          {
            std::lock_guard lk(held_mu);
            held.push_back(sock);
          }
          auto byte = std::make_shared<char>();
          sock->async_read_some(asio::buffer(byte.get(), 1),
                                [&hellos, sock, byte](boost::system::error_code e, std::size_t) {
                                  if (!e) ++hellos;
                                });
        }
      },
      asio::detached);
  const std::string silent = fmt::format("https://127.0.0.1:{}/", acceptor.local_endpoint().port());

  constexpr int kBound = 64;
  std::atomic<int> done{0};
  std::vector<Result<Response>> results(kBound + 1, make_error(ErrorCode::kInternal, "not run"));
  auto start = [&](int i, std::string url, std::chrono::milliseconds timeout) {
    asio::co_spawn(own.executor(), sib->send(Request{.url = std::move(url), .timeout = timeout}),
                   [&, i](std::exception_ptr, Result<Response> r) {
                     results[static_cast<std::size_t>(i)] = std::move(r);
                     ++done;
                   });
  };
  for (int i = 0; i < kBound; ++i) start(i, silent, 20'000ms);
  ASSERT_TRUE(core::testing::eventually([&] { return hellos.load() == kBound; }));
  start(kBound, silent, 300ms);
  ASSERT_TRUE(core::testing::eventually([&] { return done.load() == 1; }));
  EXPECT_THAT(results[kBound], HasError(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(hellos.load(), kBound);  // the last never began its handshake
  // The server goes: the handshakes fail and give their slots back.
  io_.run([&]() -> asio::awaitable<void> {
    acceptor.close();
    std::lock_guard lk(held_mu);
    for (auto& s : held) s->close();
    co_return;
  }());
  ASSERT_TRUE(core::testing::eventually([&] { return done.load() == kBound + 1; }));
  for (int i = 0; i < kBound; ++i) EXPECT_FALSE(results[static_cast<std::size_t>(i)].has_value());

  // Twice the bound at once to a real server: every one that waited for a slot got one.
  ServerOptions o;
  o.tls_cert_pem = pki.cert_pem;
  o.tls_key_pem = pki.key_pem;
  o.max_connections_per_peer = 0;  // all of them come from 127.0.0.1
  auto srv = HttpServer::create(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, o,
                                [](ServerRequest& req) -> asio::awaitable<ServerResponse> {
                                  co_return ServerResponse::text(200, "tls:" + req.path);
                                })
                 .value();
  srv->start();
  done = 0;
  results.assign(2 * kBound, make_error(ErrorCode::kInternal, "not run"));
  for (int i = 0; i < 2 * kBound; ++i) {
    start(i, fmt::format("https://127.0.0.1:{}/{}", srv->local_endpoint().port(), i), 20'000ms);
  }
  ASSERT_TRUE(core::testing::eventually([&] { return done.load() == 2 * kBound; }, 30'000ms));
  for (int i = 0; i < 2 * kBound; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
    EXPECT_EQ(r->body, fmt::format("tls:/{}", i));
  }
  own.run([&]() -> asio::awaitable<void> {
    sib.reset();  // on its own thread, before its io_context goes
    co_return;
  }());
  srv->stop();
}

}  // namespace talvik::net
