// The pipeline's QQ calls made by the real client over HTTP to the fake QQ platform: the
// automatic acknowledgement of button interactions and the profile refresh on Ready.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "core/log.h"
#include "core/testing/eventually.h"
#include "qq/fake_qq.h"
#include "net/http_client.h"
#include "net/io_runner.h"
#include "pipeline/pipeline.h"
#include "framework/qq_calls.h"
#include "qqapi/qq_api_client.h"
#include "store/store.h"

namespace talvik::pipeline {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using fakes::Answer;

// Keeps the pipeline's warnings in memory as plain text, so tests can compare whole lines. Records
// can arrive from the runner's threads while the test thread reads, so both sides take the mutex.
class Warnings final : public log::Layer {
 public:
  void on_record(const log::Record& r) override {
    // The level must match exactly: an error from the same target is dropped just like an info
    // record.
    if (r.target != kLogTarget || r.level != log::Level::kWarn) return;
    std::string line(r.message);
    // A field with an empty value still leaves its key, as in the trailing "interaction=" that one
    // test expects.
    for (const auto& f : r.fields) line += " " + std::string(f.key) + "=" + f.value.to_string();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    // Returns a copy, so a caller can sort or index it while further records are being added.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The acknowledgement and the refresh run as tasks of their own; tests wait for their effect.
using core::testing::eventually;

class PipelineQqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    warnings_ = std::make_shared<Warnings>();
    log::install(log::Filter::parse("warn"), {warnings_});
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("talvik-pipeline-qq-" + std::to_string(rd()));
    fs::create_directories(dir_);
    auto store = store::Store::open(dir_ / "talvik.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    auto qq = fakes::FakeQq::start(io_.executor());
    ASSERT_TRUE(qq) << qq.error().message();
    qq_ = std::move(*qq);
    auto http = net::HttpClient::create(io_.executor());
    ASSERT_TRUE(http);
    client_ =
        qqapi::QqApiClient::create(*http, {qq_->base_url(), qq_->base_url(), qq_->token_url()});
    client_->register_bot("1001", "secret", false);
    pipeline_ = EventPipeline::create(io_.executor(), store_, framework::make_qq_calls(client_));
  }
  void TearDown() override {
    // The capturing layer goes first, then the runner stops, and only then is the directory that
    // holds the database removed. The error_code overload keeps a failed removal from throwing out
    // of the teardown.
    log::install(log::Filter::parse("warn"), {});
    io_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string profile() {
    auto v = store_->config_get("bot.profile.1001");
    return v && v->has_value() ? **v : "<none>";
  }

  // Declared first so that it is destroyed last: the fake, the client and the pipeline below were
  // all built on its executor.
  net::IoRunner io_{2};
  fs::path dir_;
  std::shared_ptr<Warnings> warnings_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<fakes::FakeQq> qq_;
  std::shared_ptr<qqapi::QqApiClient> client_;
  std::shared_ptr<EventPipeline> pipeline_;
};

TEST_F(PipelineQqTest, ButtonInteractionIsAcknowledgedWithCodeZero) {
  qq_->on("PUT", "/interactions/I-1", Answer::json(200, "{}"));
  pipeline_->handle_dispatch("1001", "INTERACTION_CREATE", "E1",
                             json::parse(R"({"id":"I-1","type":11,"group_openid":"G",
                                             "data":{"resolved":{"button_data":"go"}}})"));
  // Waiting comes before at(0), which would throw if the PUT had not arrived yet.
  ASSERT_TRUE(eventually([&] { return !qq_->requests("PUT", "/interactions/I-1").empty(); }));
  auto put = qq_->requests("PUT", "/interactions/I-1").at(0);
  EXPECT_EQ(put.json(), json::parse(R"({"code":0})"));
  EXPECT_EQ(put.headers.get("Authorization"), "QQBot " + qq_->last_issued_token());

  // Type 13 is left to the app.
  pipeline_->handle_dispatch("1001", "INTERACTION_CREATE", "E2",
                             json::parse(R"({"id":"I-2","type":13})"));
  // The type 12 event after it gives the check on I-2 a moment to run: straight after the
  // dispatch, an empty list could just mean that nothing had been sent yet.
  pipeline_->handle_dispatch("1001", "INTERACTION_CREATE", "E3",
                             json::parse(R"({"id":"I-3","type":12})"));
  ASSERT_TRUE(eventually([&] { return !qq_->requests("PUT", "/interactions/I-3").empty(); }));
  EXPECT_TRUE(qq_->requests("PUT", "/interactions/I-2").empty());
}

TEST_F(PipelineQqTest, FailedAcknowledgementIsLoggedWithTheApiErrorText) {
  qq_->on("PUT", "/interactions/I-9",
          Answer::json(500, R"({"code":50002,"message":"内部错误","trace_id":"t-9"})"));
  pipeline_->handle_dispatch("1001", "INTERACTION_CREATE", "E1",
                             json::parse(R"({"id":"I-9","type":11})"));
  // Without an id there is no interaction to address, so this warning carries a framework code
  // instead of a platform answer.
  pipeline_->handle_dispatch("1001", "INTERACTION_CREATE", "E2", json::parse(R"({"type":12})"));
  ASSERT_TRUE(eventually([&] { return warnings_->lines().size() == 2; }));
  auto lines = warnings_->lines();
  // The two acknowledgements may fail in either order. Sorting fixes it: the lines first differ at
  // 平 (bytes starting E5) and 框 (starting E6), so the platform error comes first.
  std::ranges::sort(lines);
  EXPECT_EQ(lines[0],
            "互动自动 ACK 失败: 平台错误 code=50002: 内部错误 (trace_id=t-9) bot=1001 "
            "interaction=I-9");
  EXPECT_EQ(lines[1],
            "互动自动 ACK 失败: 框架错误 code=1004: 缺少 interaction_id (trace_id=) bot=1001 "
            "interaction=");
}

TEST_F(PipelineQqTest, ReadyStoresTheProfileOrFallsBackToTheReadyName) {
  qq_->enqueue("GET", "/users/@me",
               Answer::json(200, R"({"id":"1","username":"小助手","avatar":"https://q/a.png"})"));
  pipeline_->handle_ready("1001", json::parse(R"({"user":{"username":"ready"}})"));
  ASSERT_TRUE(eventually([&] { return profile() != "<none>"; }));
  // Only avatar and username are stored, the id is dropped, and the fetched name wins over
  // "ready".
  EXPECT_EQ(profile(), R"({"avatar":"https://q/a.png","username":"小助手"})");

  qq_->enqueue("GET", "/users/@me", Answer::json(503, R"({"code":503,"message":"忙"})"));
  pipeline_->handle_ready("1001", json::parse(R"({"user":{"username":"ready"}})"));
  // Waits for the exact value, since the first refresh already left a profile that the fallback
  // must overwrite, avatar included.
  ASSERT_TRUE(eventually([&] { return profile() == R"({"avatar":"","username":"ready"})"; }));
  // One request per Ready: the 503 is not retried.
  EXPECT_EQ(qq_->requests("GET", "/users/@me").size(), 2u);
  EXPECT_TRUE(warnings_->lines().empty());  // a failed refresh says nothing
}

}  // namespace
}  // namespace talvik::pipeline
