// The HTTP client and server against each other, and against raw sockets where
// one side must misbehave, all on 127.0.0.1.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <fstream>
#include <unistd.h>

#include <sys/resource.h>

#include "core/testing/eventually.h"
#include "core/testing/matchers.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "net/testing/raw_socket.h"

namespace talvik::net {
namespace {

using core::testing::HasError;

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RawConn;
using testing::RawServer;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::size_t number_after(std::string_view path, std::string_view prefix) {
  std::size_t n = 0;
  path.remove_prefix(prefix.size());
  std::from_chars(path.data(), path.data() + path.size(), n);
  return n;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  return core::testing::eventually(cond, limit);
}

class HttpTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpServer> serve(Handler h, ServerOptions o = {}) {
    auto s = HttpServer::create(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, o,
                                std::move(h));
    EXPECT_TRUE(s.has_value());
    (*s)->start();
    servers_.push_back(*s);
    return *s;
  }
  static std::string url(const std::shared_ptr<HttpServer>& s, std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", s->local_endpoint().port(), path);
  }
  std::shared_ptr<HttpClient> client(ClientOptions o = {}) {
    return HttpClient::create(io_.executor(), o).value();
  }
  Result<Response> send(HttpClient& c, Request r) { return io_.run(c.send(std::move(r))); }
  Result<Response> get(HttpClient& c, std::string u) {
    return send(c, Request{.url = std::move(u)});
  }

  // The routes most tests share.
  std::shared_ptr<HttpServer> serve_routes(ServerOptions o = {}) {
    return serve(
        [](ServerRequest& req) -> asio::awaitable<ServerResponse> {
          if (req.path.starts_with("/cl/")) {
            co_return ServerResponse::text(200, pattern(number_after(req.path, "/cl/")));
          }
          if (req.path.starts_with("/chunked/")) {
            std::size_t n = number_after(req.path, "/chunked/");
            ServerResponse r;
            r.stream = [n](StreamWriter& w) -> asio::awaitable<void> {
              std::string all = pattern(n);
              for (std::size_t off = 0; off < n; off += 700) {
                if (!co_await w.write(std::string_view(all).substr(off, 700))) co_return;
              }
            };
            co_return r;
          }
          if (req.path.starts_with("/r/")) {
            std::size_t n = number_after(req.path, "/r/");
            if (n == 0) co_return ServerResponse::text(200, "done");
            ServerResponse r = ServerResponse::text(302, "");
            r.headers.add("Location", fmt::format("/r/{}", n - 1));
            co_return r;
          }
          if (req.path == "/see-other") {
            ServerResponse r = ServerResponse::text(303, "");
            r.headers.add("Location", "/echo");
            co_return r;
          }
          if (req.path == "/slow") {
            co_await sleep_for(2000ms);  // a slow server is the point (a timer, no thread)
            co_return ServerResponse::text(200, "late");
          }
          if (req.path == "/throw") throw std::runtime_error("boom");
          // /echo and anything else
          co_return ServerResponse::text(200, fmt::format("{}|{}|{}|{}", req.method, req.path,
                                                          req.body, req.header("authorization")));
        },
        o);
  }

  IoRunner io_{2};
  std::vector<std::shared_ptr<HttpServer>> servers_;
};

TEST_F(HttpTest, ServerParsesTargetQueryHeadersAndBody) {
  std::optional<ServerRequest> seen;
  auto srv = serve([&](ServerRequest& req) -> asio::awaitable<ServerResponse> {
    seen = req;
    ServerResponse r = ServerResponse::json(201, R"({"ok":true})");
    r.headers.add("X-Reply", "yes");
    co_return r;
  });
  auto c = client();
  Request req{
      .method = "POST", .url = url(srv, "/a%20b/c+d?x=1&y=hello+world&x=2"), .body = "payload"};
  req.headers.add("X-Thing", "v1");
  auto r = send(*c, req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_EQ(r->header("content-type"), "application/json");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->path, "/a b/c+d");
  EXPECT_EQ(seen->query, "x=1&y=hello+world&x=2");
  EXPECT_EQ(seen->query_param("x"), "1");
  EXPECT_EQ(seen->query_param("y"), "hello world");
  EXPECT_EQ(seen->query_param("z"), std::nullopt);
  EXPECT_EQ(seen->header("X-THING"), "v1");
  EXPECT_EQ(seen->body, "payload");
  EXPECT_EQ(seen->remote.address().to_string(), "127.0.0.1");
}

TEST_F(HttpTest, HeadAnswerHasLengthButNoBody) {
  auto srv = serve_routes();
  auto c = client();
  auto r = send(*c, Request{.method = "HEAD", .url = url(srv, "/cl/50")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->header("Content-Length"), "50");
  EXPECT_EQ(r->body, "");
  // The connection stays usable: nothing of a body was left on it.
  auto r2 = get(*c, url(srv, "/cl/3"));
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->body, "abc");
  EXPECT_EQ(srv->accepted_connections(), 1u);
}

TEST_F(HttpTest, KeepAliveReusesOneConnection) {
  auto srv = serve_routes();
  auto c = client();
  for (int i = 0; i < 5; ++i) {
    auto r = get(*c, url(srv, "/echo"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  EXPECT_EQ(srv->accepted_connections(), 1u);
  EXPECT_EQ(c->idle_connections(), 1u);
}

TEST_F(HttpTest, PoolDisabledOpensAConnectionPerRequest) {
  auto srv = serve_routes();
  auto c = client({.max_idle_per_host = 0});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(*c, url(srv, "/echo")).has_value());
  EXPECT_EQ(srv->accepted_connections(), 3u);
}

TEST_F(HttpTest, IdleConnectionClosedByServerIsNotReused) {
  auto srv = serve_routes({.idle_timeout = 100ms});
  auto c = client();
  ASSERT_TRUE(get(*c, url(srv, "/echo")).has_value());
  // The server drops the idle connection.
  ASSERT_TRUE(wait_for([&] { return srv->live_connections() == 0; }));
  auto r = get(*c, url(srv, "/echo"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(srv->accepted_connections(), 2u);
}

// The server takes a second request on a kept-alive connection and drops it
// unanswered: an idempotent request is repeated on a fresh connection, a POST
// is not.
TEST_F(HttpTest, StaleConnectionRetriedOnlyForIdempotentRequests) {
  for (const auto& [method, expect_retry] : {std::pair{"GET", true}, std::pair{"POST", false}}) {
    SCOPED_TRACE(method);
    RawServer raw([](int index, RawConn& conn) {
      if (index == 0) {
        conn.read_request();
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
        conn.read_request();
        conn.close();
      } else {
        conn.read_request();
        conn.send(
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: "
            "close\r\n\r\nsecond");
        conn.close();
      }
    });
    auto c = client();
    std::string u = fmt::format("http://127.0.0.1:{}/x", raw.port());
    auto r1 = send(*c, Request{.method = method, .url = u});
    ASSERT_TRUE(r1.has_value()) << r1.error().message();
    EXPECT_EQ(r1->body, "first");
    auto r2 = send(*c, Request{.method = method, .url = u});
    if (expect_retry) {
      ASSERT_TRUE(r2.has_value()) << r2.error().message();
      EXPECT_EQ(r2->body, "second");
      EXPECT_EQ(raw.accepted(), 2);
    } else {
      ASSERT_FALSE(r2.has_value());
      EXPECT_THAT(r2, HasError(ErrorCode::kUnavailable));
      EXPECT_EQ(raw.accepted(), 1);
    }
  }
}

TEST_F(HttpTest, TimeLimitCoversTheWholeExchange) {
  auto srv = serve_routes();
  auto c = client();
  auto start = std::chrono::steady_clock::now();
  auto r = send(*c, Request{.url = url(srv, "/slow"), .timeout = 200ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, HasError(ErrorCode::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The timed-out connection is not pooled; the next request works on a fresh
  // one.
  auto r2 = get(*c, url(srv, "/echo"));
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
}

TEST_F(HttpTest, BodyLimitFailsOrTruncates) {
  auto srv = serve_routes();
  auto c = client();
  constexpr std::size_t kLimit = 1000;
  struct Case {
    const char* route;
    std::size_t size;
    BodyOverflow overflow;
  };
  for (const char* route : {"/cl/", "/chunked/"}) {
    for (std::size_t size : {0u, 999u, 1000u, 1001u, 5000u}) {
      for (BodyOverflow overflow : {BodyOverflow::kFail, BodyOverflow::kTruncate}) {
        SCOPED_TRACE(fmt::format("{}{} {}", route, size,
                                 overflow == BodyOverflow::kFail ? "fail" : "truncate"));
        auto r = send(*c, Request{.url = url(srv, fmt::format("{}{}", route, size)),
                                  .body_limit = kLimit,
                                  .overflow = overflow});
        if (size <= kLimit) {
          ASSERT_TRUE(r.has_value()) << r.error().message();
          EXPECT_EQ(r->body, pattern(size));
          EXPECT_FALSE(r->truncated);
        } else if (overflow == BodyOverflow::kFail) {
          ASSERT_FALSE(r.has_value());
          EXPECT_THAT(r, HasError(ErrorCode::kResourceExhausted));
        } else {
          ASSERT_TRUE(r.has_value()) << r.error().message();
          EXPECT_EQ(r->body, pattern(kLimit));
          EXPECT_TRUE(r->truncated);
        }
      }
    }
  }
}

TEST_F(HttpTest, FourMebibyteAnswerIsCutAtThreeMebibytes) {
  auto srv = serve_routes();
  auto c = client();
  auto r = send(*c, Request{.url = url(srv, "/cl/4194304"),
                            .body_limit = 3'145'728,
                            .overflow = BodyOverflow::kTruncate});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 3'145'728u);
  EXPECT_EQ(r->body, pattern(3'145'728));
  EXPECT_TRUE(r->truncated);
}

TEST_F(HttpTest, RedirectsFollowedUpToTheLimit) {
  auto srv = serve_routes();
  auto c = client();
  auto r = send(*c, Request{.url = url(srv, "/r/10"), .max_redirects = 10});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->url, url(srv, "/r/0"));

  auto over = send(*c, Request{.url = url(srv, "/r/11"), .max_redirects = 10});
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over, HasError(ErrorCode::kUnavailable));
  EXPECT_NE(over.error().message().find("too many redirects"), std::string::npos);

  auto raw = send(*c, Request{.url = url(srv, "/r/2")});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->header("location"), "/r/1");
}

TEST_F(HttpTest, RedirectRewritesMethodAndGuardsCredentials) {
  auto a = serve_routes();
  auto b = serve_routes();
  auto c = client();

  // 303 turns a POST into a GET without body; the same origin keeps
  // Authorization.
  Request see{.method = "POST", .url = url(a, "/see-other"), .body = "data", .max_redirects = 5};
  see.headers.add("Authorization", "QQBot t");
  auto r = send(*c, see);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "GET|/echo||QQBot t");

  // 307 to another origin keeps method and body but not the credentials.
  auto away = serve([&](ServerRequest&) -> asio::awaitable<ServerResponse> {
    ServerResponse res = ServerResponse::text(307, "");
    res.headers.add("Location", url(b, "/echo"));
    co_return res;
  });
  Request moved{.method = "PUT", .url = url(away, "/x"), .body = "data", .max_redirects = 5};
  moved.headers.add("Authorization", "QQBot t");
  auto r2 = send(*c, moved);
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ(r2->body, "PUT|/echo|data|");
}

TEST_F(HttpTest, ServerRefusesOversizedBodiesAndHeads) {
  auto srv = serve_routes({.max_header_bytes = 2048, .body_limit = 1000});
  auto c = client();
  auto ok = send(*c, Request{.method = "POST", .url = url(srv, "/echo"), .body = pattern(1000)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  auto big = send(*c, Request{.method = "POST", .url = url(srv, "/echo"), .body = pattern(1001)});
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->status, 413);

  // A chunked body is refused once it passes the limit, before it ends.
  RawClient raw(srv->local_endpoint().port());
  raw.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 3; ++i) raw.send(fmt::format("1f4\r\n{}\r\n", pattern(500)));
  std::string got;
  EXPECT_TRUE(raw.read_to_close(&got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;

  Request fat{.url = url(srv, "/echo")};
  fat.headers.add("X-Fat", pattern(4000));
  auto r = send(*c, fat);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 431);
}

// A route with a smaller limit refuses a larger body from its head alone: the body is never
// waited for, and 100-continue never invites it. Other routes keep the server-wide limit.
TEST_F(HttpTest, RouteBodyLimitRefusesBeforeTheBody) {
  ServerOptions o{.body_limit = 4000};
  o.body_limit_for = [](std::string_view method, std::string_view path) -> std::size_t {
    return method == "POST" && path == "/small" ? 100 : 0;
  };
  auto srv = serve_routes(o);
  struct Case {
    const char* name;
    std::string head;  // without the blank line
    std::string body;  // sent after the head's answer was awaited, unless refused
    const char* status;
  } cases[] = {
      {"length over the route's limit", "POST /small HTTP/1.1\r\nContent-Length: 101", "",
       "HTTP/1.1 413"},
      {"encoded path", "POST /sm%61ll HTTP/1.1\r\nContent-Length: 101", "", "HTTP/1.1 413"},
      {"100-continue not sent",
       "POST /small HTTP/1.1\r\nContent-Length: 101\r\nExpect: 100-continue", "", "HTTP/1.1 413"},
      {"chunked past the route's limit", "POST /small HTTP/1.1\r\nTransfer-Encoding: chunked",
       fmt::format("64\r\n{}\r\n1\r\nx\r\n0\r\n\r\n", pattern(100)), "HTTP/1.1 413"},
      {"at the route's limit", "POST /small HTTP/1.1\r\nContent-Length: 100", pattern(100),
       "HTTP/1.1 200"},
      {"another method on the path", "PUT /small HTTP/1.1\r\nContent-Length: 3000", pattern(3000),
       "HTTP/1.1 200"},
      {"another route", "POST /other HTTP/1.1\r\nContent-Length: 3000", pattern(3000),
       "HTTP/1.1 200"},
      {"server-wide limit still holds", "POST /other HTTP/1.1\r\nContent-Length: 4001", "",
       "HTTP/1.1 413"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient raw(srv->local_endpoint().port());
    raw.send(tc.head + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (!tc.body.empty()) raw.send(tc.body);
    std::string got;
    EXPECT_TRUE(raw.read_to_close(&got));
    EXPECT_TRUE(got.starts_with(tc.status)) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  }
}

// A client that sends its whole body at once, as most do, still reads the refusal: the server
// does not close on the unread bytes (which makes the kernel answer with a reset that throws
// the refusal away) but stops sending and drops what arrives.
TEST_F(HttpTest, RefusalReachesAClientStillSendingItsBody) {
  ServerOptions o{.body_limit = 4000};
  o.body_limit_for = [](std::string_view, std::string_view path) -> std::size_t {
    return path == "/small" ? 100 : 0;
  };
  auto srv = serve_routes(o);
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"over the route's limit, by length", "POST /small HTTP/1.1\r\nContent-Length: 200000"},
      {"over the server's limit, by length", "POST /other HTTP/1.1\r\nContent-Length: 200000"},
      {"over the server's limit, while reading",
       "POST /other HTTP/1.1\r\nTransfer-Encoding: chunked"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient raw(srv->local_endpoint().port());
    raw.send(tc.head + "\r\nHost: x\r\n\r\n");
    const bool chunked = tc.head.find("chunked") != std::string::npos;
    raw.send(chunked ? fmt::format("30d40\r\n{}\r\n", pattern(200000)) : pattern(200000));
    // The server has read the head and refused while most of the body is still unread. The
    // pause lets the refusal go out before the client reads (reading at once passes too).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string got;
    EXPECT_TRUE(raw.read_to_close(&got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  }
}

// The framing of a request is refused before anything is buffered for it, whatever the route:
// a chunk size line that does not end (Beast would keep it whole, outside every body limit),
// a Transfer-Encoding that is not exactly "chunked" (read differently by a lenient proxy in
// front, it makes the body the next request), a second Host. Plain chunked bodies still work.
TEST_F(HttpTest, RequestFramingIsRefusedBeforeItIsBuffered) {
  auto srv = serve_routes({.read_timeout = 3000ms});
  const std::string long_ext = fmt::format("2;{}", std::string(8192, 'a'));
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"chunk extension over the bound, POST",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + long_ext,
       "HTTP/1.1 400"},
      {"chunk extension over the bound, another route",
       "PUT /cl/5 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + long_ext,
       "HTTP/1.1 400"},
      {"chunk size line of digits only",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(6000, '0'),
       "HTTP/1.1 400"},
      {"chunked, identity",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"xchunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"identity", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       "HTTP/1.1 400"},
      {"two Transfer-Encoding headers",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"Transfer-Encoding beside Content-Length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"two Host headers", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"chunked with a short extension",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n3;name=value\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200"},
      {"Chunked in another case, with a trailer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: "
       "close\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       "HTTP/1.1 200"},
      {"a large chunk in small pieces",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n" +
           fmt::format("4e20\r\n{}\r\n0\r\n\r\n", pattern(20000)),
       "HTTP/1.1 200"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient raw(srv->local_endpoint().port());
    raw.send(tc.request);
    std::string got;
    EXPECT_TRUE(raw.read_to_close(&got));
    EXPECT_TRUE(got.starts_with(tc.status)) << got.substr(0, 200);
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
    // One answer per connection: nothing of the body was read as a request of its own.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  }
}

// The resident size of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Many peers sending chunk size lines that never end hold no more memory than a bounded line
// each: the server refuses each one and drops what still comes.
TEST_F(HttpTest, EndlessChunkLinesKeepMemoryFlat) {
  auto srv = serve_routes({.read_timeout = 3000ms, .max_connections_per_peer = 0});
  const unsigned short port = srv->local_endpoint().port();
  const std::string head =
      "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;";
  const std::string ext(4 * 1024 * 1024, 'a');
  const std::size_t before = resident_bytes();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->send(head);
    clients.back()->send(ext);
  }
  const std::size_t during = resident_bytes();
  for (auto& c : clients) {
    std::string got;
    EXPECT_TRUE(c->read_to_close(&got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got.substr(0, 200);
  }
  // 64 lines of 4 MiB: buffered, they would be 256 MiB or more. The bound leaves room for
  // AddressSanitizer's quarantine of freed memory.
  EXPECT_LT(during, before + 160u * 1024 * 1024) << before << " -> " << during;
}

TEST_F(HttpTest, HandlerExceptionBecomes500) {
  auto srv = serve_routes();
  auto c = client();
  auto r = get(*c, url(srv, "/throw"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
}

TEST_F(HttpTest, StreamWriterSeesTheClientLeave) {
  std::atomic<bool> saw_false{false};
  std::atomic<int> writes{0};
  auto srv = serve([&](ServerRequest&) -> asio::awaitable<ServerResponse> {
    ServerResponse r;
    r.headers.add("Content-Type", "text/event-stream");
    r.stream = [&](StreamWriter& w) -> asio::awaitable<void> {
      for (;;) {
        if (!co_await w.write("data: tick\n\n")) {
          saw_false = true;
          co_return;
        }
        ++writes;
        co_await sleep_for(20ms);  // the stream's own pace
      }
    };
    co_return r;
  });
  {
    RawClient raw(srv->local_endpoint().port());
    raw.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = raw.read_until("data: tick");
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
    EXPECT_NE(got.find("text/event-stream"), std::string::npos);
    raw.close();
  }
  EXPECT_TRUE(wait_for([&] { return saw_false.load(); }));
  EXPECT_TRUE(wait_for([&] { return srv->live_connections() == 0; }));
}

TEST_F(HttpTest, StopEndsStreamsAndRun) {
  std::atomic<bool> stream_ended{false};
  auto srv = serve([&](ServerRequest&) -> asio::awaitable<ServerResponse> {
    ServerResponse r;
    r.stream = [&](StreamWriter& w) -> asio::awaitable<void> {
      co_await w.write("hello");
      // A quiet stream (a log with no records) only learns of the stop through
      // is_open.
      while (w.is_open()) co_await sleep_for(10ms);
      stream_ended = true;
    };
    co_return r;
  });
  RawClient raw(srv->local_endpoint().port());
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  raw.read_until("hello");
  srv->stop();
  EXPECT_TRUE(wait_for([&] { return stream_ended.load(); }));
  EXPECT_TRUE(raw.read_to_close());
  // The port no longer accepts.
  auto c = client();
  auto r = send(*c, Request{.url = url(srv, "/"), .timeout = 1000ms});
  EXPECT_FALSE(r.has_value());
}

TEST_F(HttpTest, RunReturnsAfterStop) {
  auto srv = HttpServer::create(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, {},
                                [](ServerRequest&) -> asio::awaitable<ServerResponse> {
                                  co_return ServerResponse::text(200, "x");
                                })
                 .value();
  std::thread stopper([&] {
    // Lets `run` start first; a stop before it must end it just the same.
    std::this_thread::sleep_for(100ms);
    srv->stop();
  });
  Status st = io_.run(srv->run());
  stopper.join();
  EXPECT_TRUE(st.has_value());
}

TEST_F(HttpTest, ConnectionCapClosesTheExtraConnection) {
  auto srv = serve_routes({.max_connections = 1});
  // Busy in its head: an idle one would be closed to make room (see below).
  RawClient first(srv->local_endpoint().port());
  first.send("GET /echo HTTP/1.1\r\n");
  EXPECT_TRUE(wait_for([&] { return srv->live_connections() == 1; }));
  RawClient second(srv->local_endpoint().port());
  std::string got;
  EXPECT_TRUE(second.read_to_close(&got));
  EXPECT_EQ(got, "");
  first.close();
  EXPECT_TRUE(wait_for([&] { return srv->live_connections() == 0; }));
  auto c = client();
  EXPECT_TRUE(get(*c, url(srv, "/echo")).has_value());
}

// Idle sockets from one address fill that address's share only: the extra ones
// are closed at once, and another peer is still served.
TEST_F(HttpTest, IdleSocketsFromOnePeerDoNotLockOutAnother) {
  auto srv = serve_routes({.max_connections_per_peer = 4});
  const unsigned short port = srv->local_endpoint().port();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(port));
  EXPECT_TRUE(wait_for([&] { return srv->live_connections() == 4; }));
  for (int i = 0; i < 3; ++i) {
    RawClient extra(port);
    EXPECT_TRUE(extra.read_to_close());
  }
  EXPECT_EQ(srv->refused_connections(), 3u);

  RawClient other(port, 5000, "127.0.0.2");
  other.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(other.read_until("GET|/echo").find("HTTP/1.1 200"), std::string::npos);
  // The first peer gets its share back as soon as one of its sockets goes.
  // Three of its idle sockets stay, and the other peer's kept-alive connection.
  idle.pop_back();
  EXPECT_TRUE(wait_for([&] { return srv->live_connections() == 4; }));
  RawClient again(port);
  again.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(again.read_until("GET|/echo").find("HTTP/1.1 200"), std::string::npos);
}

// Slots under pressure: all of loopback is one group; at the server's cap an idle connection
// makes room before a new one is refused, and idle ones wait less; a reserve stays for the
// requests the owner names, even with every slot and group full of busy connections.
TEST_F(HttpTest, ConnectionSlotsGoToIdleFirstAndKeepAReserve) {
  const std::string busy_head = "GET /echo HTTP/1.1\r\nHost: x\r\n";  // never finished
  {
    SCOPED_TRACE("loopback addresses share one group");
    auto srv = serve_routes({.max_connections_per_peer = 2, .max_connections_per_group = 3});
    const unsigned short port = srv->local_endpoint().port();
    std::vector<std::unique_ptr<RawClient>> held;
    for (const char* from : {"127.0.1.1", "127.0.1.2", "127.0.1.3"}) {
      held.push_back(std::make_unique<RawClient>(port, 5000, from));
      held.back()->send(busy_head);
    }
    EXPECT_TRUE(wait_for([&] { return srv->live_connections() == 3; }));
    RawClient fourth(port, 5000, "127.0.1.4");
    EXPECT_TRUE(fourth.read_to_close());
    EXPECT_EQ(srv->refused_connections(), 1u);
  }
  {
    SCOPED_TRACE("at the cap an idle connection makes room");
    auto srv = serve_routes({.max_connections = 2});
    const unsigned short port = srv->local_endpoint().port();
    RawClient busy(port);
    busy.send(busy_head);
    RawClient idle(port);
    idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    idle.read_until("GET|/echo");
    EXPECT_TRUE(wait_for([&] { return srv->idle_connections() == 1; }));
    RawClient late(port);
    late.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(late.read_until("GET|/late").find("HTTP/1.1 200"), std::string::npos);
    EXPECT_TRUE(idle.read_to_close());
    EXPECT_EQ(srv->refused_connections(), 0u);
    // The busy one was not the one closed.
    busy.send("\r\n");
    EXPECT_NE(busy.read_until("GET|/echo").find("HTTP/1.1 200"), std::string::npos);
  }
  {
    SCOPED_TRACE("near the cap idle connections wait less");
    auto srv =
        serve_routes({.max_connections = 4, .idle_timeout = 60'000ms, .busy_idle_timeout = 100ms});
    const unsigned short port = srv->local_endpoint().port();
    std::vector<std::unique_ptr<RawClient>> kept;
    for (int i = 0; i < 3; ++i) {
      kept.push_back(std::make_unique<RawClient>(port));
      kept.back()->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
      kept.back()->read_until("GET|/echo");
    }
    // Closed while the server stays near its cap: at three of four, one closes at least.
    EXPECT_TRUE(wait_for([&] { return srv->live_connections() <= 2; }));
  }
  {
    SCOPED_TRACE("the reserve serves the named requests only");
    ServerOptions o{.max_connections = 2, .reserved_connections = 1};
    o.may_use_reserve = [](const ServerRequest& head) { return head.path == "/healthz"; };
    auto srv = serve_routes(o);
    const unsigned short port = srv->local_endpoint().port();
    RawClient a(port), b(port);
    a.send(busy_head);
    b.send(busy_head);
    EXPECT_TRUE(wait_for([&] { return srv->live_connections() == 2; }));
    RawClient probe(port);
    probe.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    EXPECT_TRUE(probe.read_to_close(&got));  // one answer, then closed
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    // The probe's slot is given back once the server has seen it close; until then a third
    // connection finds even the reserve taken and is closed without an answer.
    EXPECT_TRUE(wait_for([&] { return srv->live_connections() == 2; }));
    RawClient other(port);
    other.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(other.read_to_close(&got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  }
}

// A client that never finishes its request head is dropped by the head's own
// limit, whatever it trickles; a kept-alive connection gets the longer idle
// limit between requests.
TEST_F(HttpTest, HeaderTimeoutDropsSilentAndTricklingClients) {
  auto srv = serve_routes({.header_timeout = 150ms, .idle_timeout = 60'000ms});
  const unsigned short port = srv->local_endpoint().port();
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"silent", ""}, {"half a head", "GET /echo HTTP/1.1\r\nHost: x\r\n"}, {"a byte", "G"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient silent(port);
    if (!tc.sent.empty()) silent.send(tc.sent);
    std::string got;
    EXPECT_TRUE(silent.read_to_close(&got));
    EXPECT_EQ(got, "");
  }
  // After a first answer, a kept-alive connection outlives the head limit while
  // it is idle, and is answered again.
  RawClient kept(port);
  kept.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  kept.read_until("GET|/echo");
  // A silent socket opened now is dropped by the head limit: by then the kept one has been
  // idle longer than that limit.
  {
    RawClient later(port);
    EXPECT_TRUE(later.read_to_close());
  }
  kept.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.read_until("GET|/again").find("GET|/again"), std::string::npos);
}

TEST_F(HttpTest, DefaultConnectionCapFollowsTheOpenFileLimit) {
  std::size_t cap = default_connection_cap();
  EXPECT_GE(cap, 64u);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= 256) {
    EXPECT_EQ(cap, lim.rlim_cur / 4);
  }
}

// A one-thread client reuses the parsed scheme and authority of the URL before: every URL in
// turn must still reach its own server with its own target, and what a full parse refuses is
// refused after a known prefix as well.
TEST_F(HttpTest, OneThreadClientSendsEachUrlWhereAFullParseWould) {
  auto named = [this](std::string name) {
    return serve([name](ServerRequest& req) -> asio::awaitable<ServerResponse> {
      co_return ServerResponse::text(200, fmt::format("{}:{}?{}", name, req.path, req.query));
    });
  };
  auto a = named("a");
  auto b = named("b");
  const auto a_port = a->local_endpoint().port();
  IoRunner own{1};
  auto sib = client()->sibling(own.executor());
  struct Case {
    std::string url;
    std::string body;  // empty: kInvalidArgument expected
  } cases[] = {
      {url(a, "/v2/groups/g1/messages"), "a:/v2/groups/g1/messages?"},
      {url(a, "/x?y=1&z=%20"), "a:/x?y=1&z=%20"},
      {url(b, "/v2/groups/g1/messages"), "b:/v2/groups/g1/messages?"},
      {url(a, "/again"), "a:/again?"},
      {url(a, "/frag#part"), ""},
      {url(a, "/a b"), ""},
      {url(a, "/bad%zz"), ""},
      // The known prefix followed by more port digits is another (here impossible) port.
      {fmt::format("http://127.0.0.1:{}0/x", a_port), ""},
      {fmt::format("http://127.0.0.1:{}/", a_port), "a:/?"},
      {fmt::format("http://127.0.0.1:{}", a_port), "a:/?"},
      {fmt::format("http://127.0.0.1:{}?q", a_port), "a:/?q"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto r = own.run(sib->send(Request{.url = tc.url}));
    if (tc.body.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r, HasError(ErrorCode::kInvalidArgument));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->url, tc.url);
  }
  sib.reset();  // before its io_context goes
}

// The shared client and a one-thread sibling each: a body larger than the socket takes at once
// goes out whole, a chunked answer is read whole, the time limit holds (a nearer one after a
// far one included, and a far one is not cut short by the nearer one before), and the
// connection after a timeout is a fresh one that works.
TEST_F(HttpTest, BothClientKindsSendWholeBodiesAndKeepTheTimeLimit) {
  auto srv = serve_routes();
  IoRunner own{1};
  auto shared = client();
  auto sib = shared->sibling(own.executor());
  struct Kind {
    std::string name;
    HttpClient* client;
    IoRunner* io;
  } kinds[] = {{"shared", shared.get(), &io_}, {"one thread", sib.get(), &own}};
  const std::string big = pattern(3 * 1024 * 1024 + 7);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto send_on = [&](Request r) { return k.io->run(k.client->send(std::move(r))); };
    auto posted = send_on(Request{.method = "POST", .url = url(srv, "/echo"), .body = big});
    ASSERT_TRUE(posted.has_value()) << posted.error().message();
    EXPECT_EQ(posted->body, fmt::format("POST|/echo|{}|", big));

    auto chunked = send_on(Request{.url = url(srv, "/chunked/5000")});
    ASSERT_TRUE(chunked.has_value()) << chunked.error().message();
    EXPECT_EQ(chunked->body, pattern(5000));

    auto start = std::chrono::steady_clock::now();
    auto late = send_on(Request{.url = url(srv, "/slow"), .timeout = 200ms});
    ASSERT_FALSE(late.has_value());
    EXPECT_THAT(late, HasError(ErrorCode::kDeadlineExceeded));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    const std::size_t before = srv->accepted_connections();

    // A far limit after the near one: the answer two seconds later still arrives.
    auto patient = send_on(Request{.url = url(srv, "/slow"), .timeout = 10'000ms});
    ASSERT_TRUE(patient.has_value()) << patient.error().message();
    EXPECT_EQ(patient->body, "late");
    EXPECT_EQ(srv->accepted_connections(), before + 1);  // the timed-out one was not kept
  }
  sib.reset();  // before its io_context goes
}

TEST_F(HttpTest, ClientErrorsCarryTheRightCode) {
  auto c = client();
  // A port nobody listens on.
  unsigned short dead_port;
  {
    asio::io_context ctx;
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  RawServer garbage([](int, RawConn& conn) {
    conn.read_request();
    conn.send("SPLAT nonsense\r\n\r\n");
    conn.close();
  });
  RawServer cut([](int, RawConn& conn) {
    conn.read_request();
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly-part");
    conn.close();
  });
  // Three digits, but no status class: not an answer a caller can judge.
  RawServer no_class([](int, RawConn& conn) {
    conn.read_request();
    conn.send("HTTP/1.1 020 OK\r\nContent-Length: 2\r\n\r\nok");
    conn.close();
  });
  Request bad_header{.url = fmt::format("http://127.0.0.1:{}/", garbage.port())};
  bad_header.headers.add("X-Evil", "a\r\nInjected: yes");
  struct Case {
    std::string name;
    Request req;
    ErrorCode code;
  } cases[] = {
      {"refused", Request{.url = fmt::format("http://127.0.0.1:{}/", dead_port)},
       ErrorCode::kUnavailable},
      {"not http", Request{.url = fmt::format("http://127.0.0.1:{}/", garbage.port())},
       ErrorCode::kInternal},
      {"cut body", Request{.url = fmt::format("http://127.0.0.1:{}/", cut.port())},
       ErrorCode::kDataLoss},
      {"status below 100", Request{.url = fmt::format("http://127.0.0.1:{}/", no_class.port())},
       ErrorCode::kInternal},
      {"header injection", bad_header, ErrorCode::kInvalidArgument},
      {"bad method", Request{.method = "GE T", .url = "http://127.0.0.1:1/"},
       ErrorCode::kInvalidArgument},
      {"bad scheme", Request{.url = "ftp://127.0.0.1/"}, ErrorCode::kInvalidArgument},
      {"no host", Request{.url = "http:///x"}, ErrorCode::kInvalidArgument},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = send(*c, tc.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r, HasError(tc.code));
  }
}

}  // namespace
}  // namespace talvik::net
