// The non-blocking call as a real app library sees it (the courier app, written against the C
// header alone), with a QQ that holds every send until the test lets it answer.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "host/host.h"
#include "host/internal/ffi_handlers.h"
#include "host/testing/host_fixture.h"

namespace talvik::host {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace v2 = proto::v2;
using testing::HostFixture;
using testing::manifest;
template <class T>
using QqResult = qqapi::ApiResult<T>;

// A QQ whose sends wait until `release` lets them answer {"id": "qq-<text>"}.
class HeldQq : public QqOps {
 public:
  boost::asio::awaitable<QqResult<qqapi::SendOutcome>> send_message(
      std::string, qqapi::MessageTarget, const v2::SendMessageRequest& m,
      std::optional<std::uint64_t>) override {
    std::string text = m.text();
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mu_);
      held_.push_back(timer);
      texts_.push_back(text);
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mu_);
      ++answered_;
    }
    qqapi::SendOutcome sent;
    sent.sent.id = "qq-" + text;
    sent.sent.timestamp = 1700;
    co_return sent;
  }
  boost::asio::awaitable<QqResult<json::value>> send_stream_chunk(
      std::string, std::string, v2::StreamSendMessageRequest,
      std::optional<std::uint64_t>) override {
    co_return json::value{};
  }
  boost::asio::awaitable<QqResult<qqapi::UploadedMedia>> upload_media(std::string,
                                                                      qqapi::MessageTarget,
                                                                      std::int32_t, std::string,
                                                                      std::string) override {
    co_return qqapi::UploadedMedia{};
  }
  boost::asio::awaitable<qqapi::ApiStatus> recall_message(std::string, qqapi::MessageTarget,
                                                          std::string) override {
    co_return qqapi::ApiStatus{};
  }
  boost::asio::awaitable<QqResult<json::value>> group_call(v2::GroupCallRequest) override {
    co_return json::value{};
  }
  boost::asio::awaitable<QqResult<json::value>> guild_call(v2::GuildCallRequest) override {
    co_return json::value{};
  }

  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  std::size_t answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // The texts of the sends, in the order they reached QQ.
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Lets the i-th send (in arrival order) answer. Its wait ends even when it has not begun.
  void release(std::size_t i) {
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lock(mu_);
      t = held_.at(i);
    }
    asio::post(t->get_executor(), [t] { t->expires_at(asio::steady_timer::time_point::min()); });
  }
  void release_all() {
    for (std::size_t i = 0; i < held(); ++i) release(i);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<asio::steady_timer>> held_;
  std::vector<std::string> texts_;
  std::size_t answered_ = 0;
};

std::string send_bytes(std::string_view text) {
  v2::FfiRequest req;
  auto* s = req.mutable_send_message();
  s->set_bot_id("b1");
  s->mutable_target()->set_group("G1");
  s->set_text(std::string(text));
  return req.SerializeAsString();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FfiAsync : public ::testing::Test {
 protected:
  void SetUp() override { qq_ = std::make_shared<HeldQq>(); }
  void TearDown() override {
    // Sends still held would wait for their time limit; they answer now.
    qq_->release_all();
  }

  void load(std::size_t in_flight = 4096) {
    auto& host = f_.host([&](AppHost::Options& o) {
      o.links.qq = qq_;
      o.calls_in_flight_per_app = in_flight;
    });
    json::object m = manifest("courier", "courier.so");
    m["capabilities"] = json::array{"send"};
    m["subscribe"] = json::array{"GROUP_AT_MESSAGE_CREATE"};
    auto loaded = host.load_app(f_.add_app("courier", "courier", m));
    ASSERT_TRUE(loaded) << loaded.error().message();
    // One event first, so the app knows its event thread.
    ASSERT_EQ(host.dispatch(testing::group_event("b1")), 1u);
    ASSERT_TRUE(HostFixture::eventually([&] { return probe("events") == "1"; }));
  }
  std::string probe(std::string_view command) { return f_.probe("courier", command); }
  std::string send(int n, std::string_view text) {
    return probe(fmt::format("send:{}:{}", n, send_bytes(text)));
  }
  bool done(int n) { return probe("stats").starts_with(fmt::format("done={} ", n)); }

  std::shared_ptr<HeldQq> qq_;
  HostFixture f_;
};

// Answers that come back in another order than the calls reach the app in the order they came,
// each on the app's event thread and never while a handler runs.
TEST_F(FfiAsync, CompletionsRunOnTheEventThreadAsAnswersArrive) {
  load();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send(1, fmt::format("m{}", i)), "ok=1 full=0 refused=0");
    ASSERT_TRUE(HostFixture::eventually([&] { return qq_->held() == std::size_t(i + 1); }));
  }
  EXPECT_EQ(probe("stats"), "done=0 off_thread=0 overlapped=0 pending=3");
  int answered = 0;
  for (std::size_t i : {2u, 0u, 1u}) {
    qq_->release(i);
    ++answered;
    ASSERT_TRUE(HostFixture::eventually([&] { return done(answered); }));
  }
  EXPECT_EQ(probe("stats"), "done=3 off_thread=0 overlapped=0 pending=0");
  EXPECT_EQ(probe("order"), "3,1,2");
  v2::FfiResponse first;
  ASSERT_TRUE(first.ParseFromString(probe("resp:0")));
  ASSERT_TRUE(first.has_send_message()) << first.DebugString();
  EXPECT_EQ(first.send_message().sent().id(), "qq-m2");
}

// Past its bound an app is told so at once, with nothing started; a completion that has run
// gives its place back.
TEST_F(FfiAsync, InFlightBoundIsAnsweredWithItsError) {
  load(2);
  EXPECT_EQ(send(3, "x"), "ok=2 full=1 refused=0");
  ASSERT_TRUE(HostFixture::eventually([&] { return qq_->held() == 2; }));
  EXPECT_EQ(send(1, "y"), "ok=0 full=1 refused=0");
  qq_->release_all();
  ASSERT_TRUE(HostFixture::eventually([&] { return done(2); }));
  EXPECT_EQ(send(2, "z"), "ok=2 full=0 refused=0");
  ASSERT_TRUE(HostFixture::eventually([&] { return qq_->held() == 4; }));
  EXPECT_EQ(qq_->answered(), 2u);
}

// The store's per-app setting replaces the default bound for that app alone; a value that is
// not a bound leaves the default.
TEST_F(FfiAsync, PerAppSettingSetsTheBound) {
  ASSERT_TRUE(f_.store().config_set("app.in_flight.courier", "1"));
  load(3);
  EXPECT_EQ(send(2, "x"), "ok=1 full=1 refused=0");
  ASSERT_TRUE(f_.store().config_set("app.in_flight.courier", "0"));
  ASSERT_TRUE(f_.host().reload_app("courier"));
  EXPECT_EQ(send(4, "y"), "ok=3 full=1 refused=0");
}

// Requests that are refused before they reach QQ still come back through the completion.
TEST_F(FfiAsync, RefusedRequestsArriveThroughTheCompletion) {
  load();
  ASSERT_EQ(probe("send:1:\xff\xff"), "ok=1 full=0 refused=0");
  v2::FfiRequest kv;
  kv.mutable_kv_get()->set_key("k");  // the app did not declare the kv group
  ASSERT_EQ(probe("send:1:" + kv.SerializeAsString()), "ok=1 full=0 refused=0");
  ASSERT_TRUE(HostFixture::eventually([&] { return done(2); }));
  std::vector<std::int32_t> codes;
  for (int i = 0; i < 2; ++i) {
    v2::FfiResponse r;
    ASSERT_TRUE(r.ParseFromString(probe(fmt::format("resp:{}", i))));
    ASSERT_TRUE(r.has_error()) << r.DebugString();
    codes.push_back(r.error().code());
  }
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::int32_t>{TALVIK_ERR_INVALID_REQUEST, TALVIK_ERR_CAPABILITY}));
  EXPECT_EQ(probe("stats"), "done=2 off_thread=0 overlapped=0 pending=0");
}

// A fault inside a completion is the app's: it is marked failed like a fault in a handler, and
// the framework, and unloading it, go on.
TEST_F(FfiAsync, CrashInACompletionFailsTheApp) {
  load();
  ASSERT_EQ(probe("crash-next"), "ok");
  ASSERT_EQ(send(1, "boom"), "ok=1 full=0 refused=0");
  ASSERT_TRUE(HostFixture::eventually([&] { return qq_->held() == 1; }));
  qq_->release(0);
  ASSERT_TRUE(HostFixture::eventually(
      [&] { return f_.host().find_app("courier")->state == AppState::kFailed; }));
  EXPECT_TRUE(
      f_.host().find_app("courier")->detail.starts_with("调用完成回调崩溃 code=0xc0000005 SIGSEGV"))
      << f_.host().find_app("courier")->detail;
  ASSERT_TRUE(f_.host().unload_app("courier"));
  EXPECT_EQ(f_.host().find_app("courier")->state, AppState::kStopped);
}

// At the bound of requests at QQ, calls wait in one queue per app and the apps take turns: the
// sends of an app that floods do not hold another app's behind all of theirs.
TEST_F(FfiAsync, AppsTakeTurnsAtTheBoundOfRequestsAtQq) {
  struct Bound {
    Bound() : before(ffi::set_qq_requests_at_once_for_testing(2)) {}
    ~Bound() { ffi::set_qq_requests_at_once_for_testing(before); }
    std::size_t before;
  } bound;
  auto& host = f_.host([&](AppHost::Options& o) { o.links.qq = qq_; });
  for (std::string_view name : {"flood", "quiet"}) {
    json::object m = manifest(name, "courier.so");
    m["capabilities"] = json::array{"send"};
    auto loaded = host.load_app(f_.add_app(name, "courier", m));
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  ASSERT_EQ(f_.probe("flood", fmt::format("send:6:{}", send_bytes("f"))), "ok=6 full=0 refused=0");
  ASSERT_TRUE(HostFixture::eventually([&] { return qq_->held() == 2; }));
  ASSERT_EQ(f_.probe("quiet", fmt::format("send:2:{}", send_bytes("q"))), "ok=2 full=0 refused=0");
  // Each answer frees one place, which the next app in turn takes.
  for (std::size_t i = 0; i < 6; ++i) {
    qq_->release(i);
    ASSERT_TRUE(HostFixture::eventually([&] { return qq_->held() == i + 3; })) << i;
  }
  EXPECT_EQ(qq_->texts(), (std::vector<std::string>{"f", "f", "f", "q", "f", "q", "f", "f"}));
  qq_->release_all();
  for (std::string_view name : {"flood", "quiet"}) {
    ASSERT_TRUE(HostFixture::eventually([&] {
      return f_.probe(name, "stats").starts_with(name == "flood" ? "done=6 " : "done=2 ");
    })) << name;
  }
}

// However the app goes away while its sends are held, every completion it is owed runs before
// its shutdown, and none after; the sends themselves still end when QQ answers.
struct Going {
  std::string name;
  std::function<void(AppHost&)> go;
};

void PrintTo(const Going& g, std::ostream* os) { *os << g.name; }

class FfiAsyncGoing : public FfiAsync, public ::testing::WithParamInterface<Going> {};

TEST_P(FfiAsyncGoing, AppGetsEveryCompletionBeforeShutdownAndNoneAfter) {
  load();
  // In the app's own folder: an app in a worker may write nowhere else.
  const fs::path report = f_.data_dir() / "courier" / "report.txt";
  ASSERT_EQ(probe(fmt::format("report:{}", report.string())), "ok");
  ASSERT_EQ(send(3, "x"), "ok=3 full=0 refused=0");
  ASSERT_TRUE(HostFixture::eventually([&] { return qq_->held() == 3; }));
  qq_->release(0);
  ASSERT_TRUE(HostFixture::eventually([&] { return done(1); }));
  GetParam().go(f_.host());
  EXPECT_EQ(read_file(report), "owed=0 done=3");
  qq_->release_all();
  ASSERT_TRUE(HostFixture::eventually([&] { return qq_->answered() == 3; }));
  EXPECT_EQ(read_file(report), "owed=0 done=3");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FfiAsyncGoing,
    ::testing::Values(Going{"unload", [](AppHost& h) { ASSERT_TRUE(h.unload_app("courier")); }},
                      Going{"reload", [](AppHost& h) { ASSERT_TRUE(h.reload_app("courier")); }},
                      Going{"disable",
                            [](AppHost& h) {
                              ASSERT_TRUE(h.set_disabled("courier", true));
                              ASSERT_TRUE(h.reload_app("courier"));
                            }},
                      Going{"host_shutdown", [](AppHost& h) { h.shutdown(); }}),
    [](const ::testing::TestParamInfo<Going>& info) { return info.param.name; });

}  // namespace
}  // namespace talvik::host
