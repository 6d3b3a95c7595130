// The WebSocket client against the HTTP server's WebSocket upgrade, on
// loopback.

#include "core/testing/matchers.h"
#include "net/websocket.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <vector>

#include "core/testing/eventually.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "net/strand.h"

namespace talvik::net {
namespace {

using core::testing::HasError;

using namespace std::chrono_literals;

// Each test gets a fresh fixture, so its server, port and recorded close code are its own. The
// server's handler runs on io_'s executor while the test body waits on the gtest thread, which is
// why state shared between the two has to be atomic.
class WebSocketTest : public ::testing::Test {
 protected:
  // Echoes text and binary messages; "close:<code>:<reason>" makes the server
  // close with that code, "drop" makes it vanish without a close frame, "big"
  // sends 2 MiB.
  void SetUp() override {
    // Port 0 lets the system pick a free port, so parallel runs don't collide; url() asks the
    // server for the real one.
    server_ = HttpServer::create(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, {},
                                 [this](ServerRequest& req) -> asio::awaitable<ServerResponse> {
                                   // ConnectFailuresAreReported relies on this plain 404: asking
                                   // for "/nope" gets an ordinary HTTP answer where the client
                                   // expects an upgrade.
                                   if (req.path != "/ws") co_return ServerResponse::text(404, "no");
                                   ServerResponse r;
                                   r.websocket = [this](WebSocket& ws) -> asio::awaitable<void> {
                                     for (;;) {
                                       auto m = co_await ws.read();
                                       // The failed read must be tested first, because m->kind may
                                       // be looked at only when m holds a value.
                                       if (!m || m->kind == WsMessageKind::kEnd) co_return;
                                       if (m->kind == WsMessageKind::kClose) {
                                         last_close_code_ = m->close_code;
                                         co_return;
                                       }
                                       if (m->data.starts_with("close:")) {
                                         // For "close:4009:session timed out" rest is
                                         // "4009:session timed out" and colon is 4, giving code
                                         // 4009 and the text after it. Only the first colon
                                         // splits, so a reason may contain more of them.
                                         auto rest = std::string_view(m->data).substr(6);
                                         auto colon = rest.find(':');
                                         co_await ws.close(static_cast<std::uint16_t>(std::stoi(
                                                               std::string(rest.substr(0, colon)))),
                                                           std::string(rest.substr(colon + 1)));
                                         // Keeps reading after the close frame has been sent, so
                                         // that the peer's answer comes in as kClose and ends the
                                         // handler through the branch above.
                                         continue;
                                       }
                                       if (m->data == "drop") {
                                         ws.cancel();
                                         co_return;
                                       }
                                       if (m->data == "big") {
                                         // 2 << 20 is 2,097,152 bytes: twice the limit
                                         // OversizedMessageFailsTheRead sets on its client, yet
                                         // far below the default of 16 MiB.
                                         co_await ws.send_binary(std::string(2 << 20, 'b'));
                                         continue;
                                       }
                                       // The echo keeps the kind of the message, which lets
                                       // EchoesTextAndBinary check the kind in both directions.
                                       if (m->kind == WsMessageKind::kText) {
                                         co_await ws.send_text(m->data);
                                       } else {
                                         co_await ws.send_binary(m->data);
                                       }
                                     }
                                   };
                                   co_return r;
                                 })
                  .value();
    server_->start();
  }

  std::string url(std::string_view path = "/ws") {
    return fmt::format("ws://127.0.0.1:{}{}", server_->local_endpoint().port(), path);
  }
  std::shared_ptr<WebSocket> connect(WsOptions o = {}) {
    auto ws = io_.run(ws_connect(io_.executor(), url(), o));
    EXPECT_TRUE(ws.has_value()) << ws.error().message();
    return *ws;
  }

  // Declared before server_ and therefore destroyed after it, so the executor the server was
  // created with still exists while the server goes away.
  IoRunner io_{2};
  std::shared_ptr<HttpServer> server_;
  // Zero stands for "no close frame seen yet"; ClientCloseReachesTheServer polls until it changes.
  std::atomic<int> last_close_code_{0};
};

TEST_F(WebSocketTest, EchoesTextAndBinary) {
  auto ws = connect();
  ASSERT_TRUE(io_.run(ws->send_text("hello")).has_value());
  auto m = io_.run(ws->read());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, WsMessageKind::kText);
  EXPECT_EQ(m->data, "hello");
  // The length is given explicitly because the payload starts with a NUL, at which a plain C
  // string would end. The byte 0xff can't occur in UTF-8, so these bytes could not pass as a text
  // message.
  std::string bytes("\0\1\2\xff", 4);
  ASSERT_TRUE(io_.run(ws->send_binary(bytes)).has_value());
  m = io_.run(ws->read());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, WsMessageKind::kBinary);
  EXPECT_EQ(m->data, bytes);
}

// Every message arrives whole and alone, whatever sizes came before it: a reader on the
// connection's own strand (as a gateway session reads) and one elsewhere, with messages around
// the sizes where a read copies out of the connection's room or takes the room itself.
TEST_F(WebSocketTest, MessagesOfEverySizeArriveWhole) {
  // The order matters as much as the sizes: small messages follow large ones (3 after 1537, 2
  // after 70000), so bytes left over from an earlier message would show up. The leading 0 covers
  // the empty message.
  const std::vector<std::size_t> sizes = {0, 1,    1023,  1024, 1025, 1536, 1537,
                                          3, 4000, 70000, 2,    1024, 1535, 9};
  // The letter depends on the index and the last byte is '#', so a stale, shifted or truncated
  // message differs from what was sent. Index 3 with size 1024 gives 1023 times 'd' and then '#';
  // size 1 gives just "#".
  auto payload = [](std::size_t i, std::size_t size) {
    std::string s(size, static_cast<char>('a' + i % 26));
    if (size > 0) s.back() = '#';
    return s;
  };
  // Problems are collected instead of asserted, since the ASSERT macros contain a plain return,
  // which a coroutine can't have. A wrong echo is noted and the exchange goes on; a failed send or
  // read ends it. The connection is taken by value so the coroutine shares its ownership.
  auto exchange = [&](std::shared_ptr<WebSocket> ws) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string sent = payload(i, sizes[i]);
      if (!co_await ws->send_text(sent)) {
        problems.push_back(fmt::format("send {} failed", sizes[i]));
        co_return problems;
      }
      auto m = co_await ws->read();
      if (!m) {
        problems.push_back(fmt::format("read {}: {}", sizes[i], m.error().message()));
        co_return problems;
      }
      if (m->kind != WsMessageKind::kText || m->data != sent) {
        problems.push_back(fmt::format("message {} of {} bytes came back as {} bytes", i, sizes[i],
                                       m->data.size()));
      }
    }
    co_return problems;
  };
  for (bool on_strand : {true, false}) {
    SCOPED_TRACE(on_strand ? "reader on the connection's strand" : "reader elsewhere");
    // In the first round ws_connect receives this strand and adopts it, and the reader is spawned
    // on it too, so both share one strand. In the second round the connection makes its own strand
    // and the reader runs on the plain executor.
    asio::any_io_executor strand = make_io_strand(io_.executor());
    auto ws = io_.run(ws_connect(on_strand ? strand : io_.executor(), url(), {}));
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    std::promise<std::vector<std::string>> done;
    auto task = exchange(*ws);
    asio::co_spawn(on_strand ? strand : io_.executor(), std::move(task),
                   [&done](std::exception_ptr e, std::vector<std::string> problems) {
                     // After an exception the vector arrives empty, which would look like success
                     // without this entry.
                     if (e) problems.push_back("exception");
                     done.set_value(std::move(problems));
                   });
    // Blocks until the completion handler has run. The handler and the coroutine refer to done,
    // exchange and sizes by reference, so the round must not end earlier.
    EXPECT_EQ(done.get_future().get(), std::vector<std::string>{});
  }
}

TEST_F(WebSocketTest, ServerCloseFrameCarriesCodeAndReason) {
  // The last pair covers a close with no reason: "close:1000:" leaves nothing after the second
  // colon.
  for (auto [code, reason] : {std::pair{4009, "session timed out"}, std::pair{4013, "bad intents"},
                              std::pair{1000, ""}}) {
    auto ws = connect();
    ASSERT_TRUE(io_.run(ws->send_text(fmt::format("close:{}:{}", code, reason))).has_value());
    auto m = io_.run(ws->read());
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->kind, WsMessageKind::kClose);
    EXPECT_EQ(m->close_code, code);
    EXPECT_EQ(m->close_reason, reason);
  }
}

TEST_F(WebSocketTest, ClientCloseReachesTheServer) {
  auto ws = connect();
  ASSERT_TRUE(io_.run(ws->close(4321, "bye")).has_value());
  // The frame being sent doesn't mean the server's handler has read it, so the code is polled for
  // instead of checked at once.
  EXPECT_TRUE(core::testing::eventually([&] { return last_close_code_ != 0; }));
  EXPECT_EQ(last_close_code_.load(), 4321);
}

TEST_F(WebSocketTest, ConnectionDroppedWithoutCloseIsTheEnd) {
  auto ws = connect();
  ASSERT_TRUE(io_.run(ws->send_text("drop")).has_value());
  auto m = io_.run(ws->read());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->kind, WsMessageKind::kEnd);
}

TEST_F(WebSocketTest, OversizedMessageFailsTheRead) {
  // The limit applies to this client alone; the server can send the 2 MiB message, and receiving
  // it is what fails.
  auto ws = connect({.max_message_size = 1 << 20});
  ASSERT_TRUE(io_.run(ws->send_text("big")).has_value());
  auto m = io_.run(ws->read());
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m, HasError(ErrorCode::kResourceExhausted));
}

// A reader waits on one thread while writers send from others, as a gateway
// session's heartbeat does while its frame reader is pending.
TEST_F(WebSocketTest, WritesWhileAReadIsPending) {
  auto ws = connect();
  constexpr int kWriters = 8;
  constexpr int kEach = 25;
  std::atomic<int> received{0};
  std::promise<void> all_read;
  auto reader = [&]() -> asio::awaitable<void> {
    // Expects 8 * 25 = 200 echoes. Writers interleave freely, so the count is checked and not the
    // order. Leaving the loop early still sets the promise, which makes a broken connection fail
    // on the count instead of the timeout.
    for (int i = 0; i < kWriters * kEach; ++i) {
      auto m = co_await ws->read();
      if (!m || m->kind != WsMessageKind::kText) break;
      ++received;
    }
    all_read.set_value();
  };
  auto writer = [&](int w) -> asio::awaitable<void> {
    // Send results are ignored here because a lost message shows in the reader's count or as a
    // timeout.
    for (int i = 0; i < kEach; ++i) co_await ws->send_text(fmt::format("{}-{}", w, i));
  };
  asio::co_spawn(io_.executor(), reader(), asio::detached);
  for (int w = 0; w < kWriters; ++w) asio::co_spawn(io_.executor(), writer(w), asio::detached);
  ASSERT_EQ(all_read.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(received.load(), kWriters * kEach);
}

TEST_F(WebSocketTest, CancelEndsAPendingRead) {
  auto ws = connect();
  std::promise<Result<WsMessage>> got;
  auto reader = [&]() -> asio::awaitable<void> { got.set_value(co_await ws->read()); };
  asio::co_spawn(io_.executor(), reader(), asio::detached);
  // Gives the read time to start, so that the cancel lands on a pending read (a cancel that
  // comes first ends the read just the same: the test passes either way, but tests less).
  std::this_thread::sleep_for(50ms);
  ws->cancel();
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto m = fut.get();
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m, HasError(ErrorCode::kCancelled));
}

TEST_F(WebSocketTest, ConnectFailuresAreReported) {
  auto refused = io_.run(ws_connect(io_.executor(), url("/nope")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused, HasError(ErrorCode::kUnavailable));
  EXPECT_NE(refused.error().message().find("HTTP 404"), std::string::npos)
      << refused.error().message();

  // An attempt to connect would have ended in kUnavailable, so kInvalidArgument shows that the
  // scheme was turned down before that.
  auto scheme = io_.run(ws_connect(io_.executor(), "http://127.0.0.1:1/"));
  ASSERT_FALSE(scheme.has_value());
  EXPECT_THAT(scheme, HasError(ErrorCode::kInvalidArgument));
}

TEST_F(WebSocketTest, ServerStopClosesLiveWebSockets) {
  auto ws = connect();
  // Stopping comes before the read, so the read may start on a connection that is already gone and
  // must still report the end as a message, not as an error.
  server_->stop();
  auto m = io_.run(ws->read());
  // The server's side is torn down without a close frame.
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->kind, WsMessageKind::kEnd);
}

}  // namespace
}  // namespace talvik::net
