/*
 * Checks the local admin page, first its pure parts (form parsing, price rounding, page rendering,
 * the Origin and Host rules) and then a running server. The server tests share a fixture that
 * starts a fake platform and the UI on a free loopback port. Requests go through the project's
 * HTTP client, or through a plain socket where Host and Origin must be exact. Each outcome is then
 * read back from the response, the shared settings, the requests the fake platform recorded and
 * the captured log.
 */
#include "agent/ui.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "agent/test_util.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "platform/fake_platform.h"

namespace talvik::agent {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
constexpr const char* kToken = "node-token";
constexpr const char* kPricing = "/api/v1/node/agent/pricing";

// A count must lie in 0..10000 and fill the whole text. Spaces are refused on either side, unlike
// in prices, while a leading plus sign is accepted.
TEST(FormRulesTest, Counts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"10000", 10000},
      {"10001", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"+12", 12},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_count(c.text), c.want) << c.text;
}

// Yuan become whole fen by multiplying by 100 and rounding halves up, so 0.005 gives 0.5 and then
// 1, while 0.004 gives 0. Spaces and tabs around the number are ignored. -0.001 is refused
// although rounding alone would make it 0. The largest accepted row, 9e18 fen, still fits a signed
// 64-bit integer, and 2^63 is the first value that does not.
TEST(FormRulesTest, PricesInDoublePrecision) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> fen;
  } cases[] = {
      {"12.345", 1235},
      {"1.005", 100},  // 100.49999... in double precision
      {"0", 0},
      {" 2.5\t", 250},
      {"1e2", 10000},
      {"0.004", 0},
      {"0.005", 1},
      {"90000000000000000", 9'000'000'000'000'000'000},
      {"-1", std::nullopt},
      {"-0.001", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"1,5", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"92233720368547758.08", std::nullopt},  // 2^63 fen
      {"1e300", std::nullopt},
  };
  // The input text is streamed so that a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(parse_price_yuan(c.text), c.fen) << c.text;
}

TEST(PageTest, PlaceholdersAreFilledEverywhere) {
  std::string page = render_page(7, 3, 1235);
  // A search for the bare placeholder finds any copy left in the page, so a placeholder used in
  // several places must be replaced in all of them.
  EXPECT_EQ(page.find("__CAP__"), std::string::npos);
  EXPECT_EQ(page.find("__SEAT__"), std::string::npos);
  EXPECT_EQ(page.find("__PRICE__"), std::string::npos);
  EXPECT_NE(page.find(R"(name="capacity" value="7")"), std::string::npos);
  EXPECT_NE(page.find(R"(name="seat_limit" value="3")"), std::string::npos);
  EXPECT_NE(page.find(R"(name="price_yuan" value="12.35")"), std::string::npos);
  EXPECT_NE(page.find("<title>Talvik 节点管理</title>"), std::string::npos);
  // 5 fen must print as 0.05: the fen part has two digits, with a leading zero where needed.
  EXPECT_NE(render_page(0, 0, 5).find(R"(value="0.05")"), std::string::npos);
}

// Host must name the page under an address the listener answers to, and Origin, when present, must
// be that same page with scheme and port. An absent Origin is accepted as long as Host passes.
// Comparing Origin with Host is not enough, as the evil.example:8090 row shows: both agree and the
// request is still refused.
TEST(OriginPolicyTest, OnlyThePageItselfMayPost) {
  OriginPolicy loopback("127.0.0.1:8090", "myhost");
  // Listening on every interface admits any IP literal with the right port, but of the names tried
  // only the machine's own. The capitals in MyHost check that names compare without regard to
  // case.
  OriginPolicy wildcard(":8090", "MyHost");
  // Bound to one address, the policy takes that address and not its neighbour 192.168.1.6.
  OriginPolicy lan("192.168.1.5:8090", "myhost");
  struct Case {
    const OriginPolicy* policy;
    const char* origin;
    const char* host;
    bool want;
  } cases[] = {
      {&loopback, "http://127.0.0.1:8090", "127.0.0.1:8090", true},
      {&loopback, "http://localhost:8090", "localhost:8090", true},
      {&loopback, "http://[::1]:8090", "[::1]:8090", true},
      {&loopback, "", "127.0.0.1:8090", true},
      {&loopback, "", "LOCALHOST:8090", true},
      {&loopback, "http://evil.example", "127.0.0.1:8090", false},
      {&loopback, "http://evil.example:8090", "evil.example:8090", false},  // rebinding
      {&loopback, "null", "127.0.0.1:8090", false},
      {&loopback, "https://127.0.0.1:8090", "127.0.0.1:8090", false},
      {&loopback, "http://127.0.0.1:8091", "127.0.0.1:8090", false},
      {&loopback, "http://127.0.0.1", "127.0.0.1:8090", false},
      {&loopback, "", "", false},
      {&loopback, "", "evil.example:8090", false},
      {&loopback, "", "192.168.1.5:8090", false},
      {&wildcard, "http://192.168.1.5:8090", "192.168.1.5:8090", true},
      {&wildcard, "http://[fe80::1]:8090", "[fe80::1]:8090", true},
      {&wildcard, "http://myhost:8090", "myhost:8090", true},
      {&wildcard, "http://evil.example:8090", "evil.example:8090", false},
      {&lan, "http://192.168.1.5:8090", "192.168.1.5:8090", true},
      {&lan, "http://192.168.1.6:8090", "192.168.1.6:8090", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy->allows(c.origin, c.host), c.want) << c.origin << " / " << c.host;
  }
}

// Runs the UI against a fake platform for each test, with known starting settings: capacity 4,
// price 150 fen and seat limit 3. The server works on settings_ itself, so a test sees what a form
// post stored by loading the fields afterwards. The helpers block until the answer is there.
class LocalUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ = net::HttpClient::create(io_.executor()).value();
    platform_ = fakes::FakePlatform::start(io_.executor(), kToken).value();
    settings_.capacity = 4;
    settings_.price_fen = 150;
    settings_.seat_limit = 3;
    // Port 0 lets the system pick a free port, so tests do not collide. The real port is read back
    // from the server for page_.
    server_ = startLocalUI(io_.executor(), http_, platform_->base_url(), kToken, settings_,
                           "127.0.0.1:0");
    ASSERT_NE(server_, nullptr);
    page_ = "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port());
  }
  // Stops the server while the client, the platform and the settings it uses still exist, since
  // members are destroyed only after this.
  void TearDown() override { server_->stop(); }

  // A transport failure is recorded as a test failure and turned into a default response, so the
  // calling test runs on instead of reading a missing value.
  net::Response send(std::string method, std::string path, std::string body = {},
                     net::Headers headers = {}) {
    net::Request req;
    req.method = std::move(method);
    req.url = page_ + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto res = io_.run(http_->send(std::move(req)));
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return res.value_or(net::Response{});
  }
  net::Response post_form(std::string body, net::Headers extra = {}) {
    // Set on the by-value copy of the headers, so a caller's own Content-Type would be replaced by
    // the form type.
    extra.set("Content-Type", "application/x-www-form-urlencoded");
    return send("POST", "/", std::move(body), std::move(extra));
  }

  // A form post written byte for byte, so that Host and Origin are exactly what a browser on
  // another site would send. Returns the status code.
  int raw_post(const std::string& host, const std::string& origin, const std::string& body) {
    // This context is never run: connect, write and read are all the blocking calls, so the socket
    // needs no event loop.
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::socket sock(ctx);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_->local_endpoint().port()});
    std::string req = "POST / HTTP/1.1\r\nHost: " + host + "\r\n";
    // An empty origin leaves the header out altogether, which is a different case from sending the
    // text null.
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req +=
        "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(sock, boost::asio::buffer(req));
    std::string answer;
    boost::system::error_code ec;
    // Reads until the server closes, which the Connection: close header asks for. The end of the
    // stream arrives as an error code, so ec is expected to be set and is not checked.
    boost::asio::read(sock, boost::asio::dynamic_buffer(answer), ec);
    // The status code sits at offsets 9 to 11 of "HTTP/1.1 303", so a usable answer has at least
    // 12 bytes. Anything shorter yields 0, which matches no expected status.
    if (answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
  }

  // Any request written byte for byte, Host included (the client always writes its own).
  std::pair<int, std::string> raw(const std::string& method, const std::string& path,
                                  const std::string& host) {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::socket sock(ctx);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_->local_endpoint().port()});
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(req));
    std::string answer;
    boost::system::error_code ec;
    boost::asio::read(sock, boost::asio::dynamic_buffer(answer), ec);
    if (answer.size() < 12) return {0, answer};
    // The whole answer, headers included, is returned beside the code so that tests can search
    // both.
    return {std::stoi(answer.substr(9, 3)), answer};
  }

  // Declared first, so it captures from before the server starts and is destroyed after everything
  // that may log.
  LogCapture logs_;
  Settings settings_;
  // Must stay above the client, the platform and the server: they are built on its executor, and
  // members are destroyed in reverse order.
  net::IoRunner io_{2};
  std::shared_ptr<net::HttpClient> http_;
  std::unique_ptr<fakes::FakePlatform> platform_;
  std::shared_ptr<net::HttpServer> server_;
  std::string page_;
};

TEST_F(LocalUiTest, PageAndNotFound) {
  net::Response page = send("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find(R"(value="1.50")"), std::string::npos);
  EXPECT_EQ(send("HEAD", "/").status, 200);

  // Routes match exactly, so neither a parent such as /api nor a path below /api/overview reaches
  // a handler.
  for (const char* path : {"/index.html", "/api", "/api/overview/x", "/favicon.ico"}) {
    net::Response nf = send("GET", path);
    EXPECT_EQ(nf.status, 404) << path;
    EXPECT_EQ(nf.body, "404 page not found\n") << path;
  }
  // The logged address is the configured one. A real port never begins with 0, so this prefix can
  // match only the requested port 0.
  EXPECT_TRUE(logs_.any_starts_with("管理后台 http://127.0.0.1:0"));
}

TEST_F(LocalUiTest, OverviewIsPassedThroughOr502) {
  platform_->set_overview(R"({"name":"n1","x":[1,2]})");
  net::Response ok = send("GET", "/api/overview");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.body, R"({"name":"n1","x":[1,2]})");
  // The node token is added by the server on its way to the platform; the browser's request did
  // not carry it.
  EXPECT_EQ(platform_->requests("GET", "/api/v1/node/agent/overview").at(0).authorization,
            "Bearer node-token");

  // A refusal by the platform becomes 502 but keeps its body, so the page can show the reason
  // without the 401 looking like its own.
  platform_->set("GET", "/api/v1/node/agent/overview", 401, R"({"error":"bad token"})");
  net::Response refused = send("GET", "/api/overview");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, R"({"error":"bad token"})");

  // TearDown uses only server_, so the platform may go away in the middle of a test.
  platform_.reset();  // unreachable
  net::Response down = send("GET", "/api/overview");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(down.body.empty());
}

TEST_F(LocalUiTest, SavingStoresValidValuesAndPushesPricing) {
  net::Response r = post_form("capacity=10000&seat_limit=5&price_yuan=12.345");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/");
  EXPECT_EQ(settings_.capacity.load(), 10000);
  EXPECT_EQ(settings_.seat_limit.load(), 5);
  EXPECT_EQ(settings_.price_fen.load(), 1235);
  // Read straight after the post, so the push must be finished before the 303 is answered. The
  // price 12.345 arrives as 1235 fen.
  EXPECT_EQ(platform_->requests("POST", kPricing).at(0).body,
            R"({"price_fen":1235,"seat_limit":5})");
  EXPECT_TRUE(logs_.contains("定价已同步 price_fen=1235 seat_limit=5"));
  EXPECT_NE(send("GET", "/").body.find(R"(value="12.35")"), std::string::npos);

  // Invalid values leave their setting alone; the rest apply and pricing is still pushed.
  post_form("capacity=10001&seat_limit=%205&price_yuan=1.005");
  // 10001 is over the limit and %205 decodes to a space and a 5, so both counts keep their old
  // values, while 1.005 is stored as 100 fen.
  EXPECT_EQ(settings_.capacity.load(), 10000);
  EXPECT_EQ(settings_.seat_limit.load(), 5);
  EXPECT_EQ(settings_.price_fen.load(), 100);
  post_form("capacity=-1&price_yuan=abc");
  EXPECT_EQ(settings_.capacity.load(), 10000);
  EXPECT_EQ(settings_.price_fen.load(), 100);
  // One push for each of the three posts, including the last, in which no value was usable.
  EXPECT_EQ(platform_->requests("POST", kPricing).size(), 3u);
  EXPECT_EQ(platform_->requests("POST", kPricing).back().body,
            R"({"price_fen":100,"seat_limit":5})");

  // The query string serves where the body has no value; the body wins where both have one.
  send("POST", "/?capacity=9&seat_limit=8", "capacity=7",
       {{"Content-Type", "application/x-www-form-urlencoded"}});
  // The body's 7 beats the query's 9 for capacity, while seat_limit is only in the query and
  // becomes 8.
  EXPECT_EQ(settings_.capacity.load(), 7);
  EXPECT_EQ(settings_.seat_limit.load(), 8);
}

TEST_F(LocalUiTest, RefusedPushIsLoggedAndTheValuesStay) {
  platform_->set("POST", kPricing, 400, R"({"error":"price too high"})");
  post_form("price_yuan=0");
  // The setting is stored whether or not the platform takes it: the price stays 0 after the 400
  // and is not rolled back to 150.
  EXPECT_EQ(settings_.price_fen.load(), 0);
  EXPECT_TRUE(logs_.contains(R"(定价同步失败 HTTP 400 {"error":"price too high"})"));
}

TEST_F(LocalUiTest, CrossSitePostsAreRefused) {
  std::string self = page_.substr(7);  // 127.0.0.1:<port>
  std::string port = self.substr(self.find(':') + 1);
  struct Case {
    std::string host;
    std::string origin;
    int status;
  } cases[] = {
      {self, "http://evil.example", 403},
      {self, "null", 403},
      {"evil.example:" + port, "", 403},  // a name re-pointed at this machine
      {"evil.example:" + port, "http://evil.example:" + port, 403},
      {self, page_, 303},
      {"localhost:" + port, "http://localhost:" + port, 303},
      {self, "", 303},
  };
  for (const auto& c : cases) {
    // The fake platform keeps all requests of the test, so each row compares against the count
    // before it.
    std::size_t before = platform_->requests("POST", kPricing).size();
    EXPECT_EQ(raw_post(c.host, c.origin, "capacity=11"), c.status) << c.host << " " << c.origin;
    std::size_t pushed = platform_->requests("POST", kPricing).size() - before;
    EXPECT_EQ(pushed, c.status == 303 ? 1u : 0u);
    if (c.status == 403) {
      // Holds only because the refused rows come first: the first accepted row changes capacity
      // from 4 to 11.
      EXPECT_EQ(settings_.capacity.load(), 4);
    }
  }
  EXPECT_EQ(settings_.capacity.load(), 11);
  // The ordinary client, which names the page in Host, gets through.
  EXPECT_EQ(post_form("capacity=12").status, 303);
}

// Reads are guarded too: a name re-pointed at this machine must not read the node's state
// through the provider's browser, and each route answers only the methods it serves.
TEST_F(LocalUiTest, EveryRouteNamesThePageInHostAndServesOnlyItsMethods) {
  // The last colon is the one before the port; the first belongs to the scheme. The /nothing row
  // expects 403 and not 404, so Host is judged before the path is looked up.
  std::string port = page_.substr(page_.rfind(':') + 1);
  platform_->set_overview(R"({"name":"n1"})");
  struct Case {
    std::string method;
    std::string path;
    std::string host;  // empty: the client's own, 127.0.0.1:<port>
    int status;
  } cases[] = {
      {"GET", "/", "", 200},
      {"GET", "/api/overview", "", 200},
      {"GET", "/", "localhost:" + port, 200},
      {"GET", "/api/overview", "[::1]:" + port, 200},
      {"GET", "/", "evil.example:" + port, 403},
      {"GET", "/api/overview", "evil.example:" + port, 403},
      {"GET", "/nothing", "evil.example:" + port, 403},
      {"GET", "/api/overview", "127.0.0.1:1", 403},  // another port is another site
      {"POST", "/api/overview", "", 405},
      {"DELETE", "/api/overview", "", 405},
      {"PUT", "/", "", 405},
      {"OPTIONS", "/", "", 405},
  };
  std::string self = page_.substr(7);
  for (const auto& c : cases) {
    auto [status, answer] = raw(c.method, c.path, c.host.empty() ? self : c.host);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << c.host;
    if (c.status == 403) {
      // The refusal must not carry the node name that the overview would have returned.
      EXPECT_EQ(answer.find("n1"), std::string::npos);
    }
    if (c.status == 405) {
      // HTTP requires a 405 answer to list the methods the resource does serve.
      EXPECT_NE(answer.find("Allow: "), std::string::npos);
    }
  }
  EXPECT_EQ(settings_.capacity.load(), 4);
}

// A second server on a port already in use yields a null pointer and log lines instead of an
// exception, so the caller can go on without the page.
TEST(LocalUiStartTest, TakenPortIsLoggedAndTheAgentCarriesOn) {
  LogCapture logs;
  net::IoRunner io(1);
  auto http = net::HttpClient::create(io.executor()).value();
  Settings settings;
  auto first =
      startLocalUI(io.executor(), http, "http://127.0.0.1:1", kToken, settings, "127.0.0.1:0");
  ASSERT_NE(first, nullptr);
  std::string addr = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
  auto second = startLocalUI(io.executor(), http, "http://127.0.0.1:1", kToken, settings, addr);
  EXPECT_EQ(second, nullptr);
  // The first server logged its address with port 0, so a line with the real port comes from the
  // second attempt.
  EXPECT_TRUE(logs.contains("管理后台 http://" + addr));
  EXPECT_TRUE(logs.any_starts_with("管理后台退出: "));
  // No fixture does this here, and the server has to stop before the runner it works on is
  // destroyed.
  first->stop();
}

}  // namespace
}  // namespace talvik::agent
