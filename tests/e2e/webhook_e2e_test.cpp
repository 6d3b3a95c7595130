// A bot whose events QQ delivers by HTTP callback, beside a bot on the WebSocket gateway, in
// one real `talvik`: the test plays QQ's callback sender, signing with the key QQ derives from
// the AppSecret.

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "core/ed25519.h"
#include "harness.h"
#include "store/store.h"

namespace talvik::e2e {
namespace {

namespace json = boost::json;

// QQ's published example of an address validation, with its AppSecret.
constexpr std::string_view kHookSecret = "DG5g3B4j9X2KOErG";
constexpr std::string_view kHookId = "102005";
constexpr std::string_view kKnownSignature =
    "87befc99c42c651b3aac0278e71ada338433ae26fcb24307bdc5ad38c1adc2d01bcfcadc0842edac85e85205028a"
    "1132afe09280305f13aa6909ffc2d652c706";
constexpr std::string_view kPanelToken = "panel-token-0123456789";

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string sign_hex(std::string_view secret, std::string_view ts, std::string_view body) {
  auto key = core::signing_key_from_secret(secret);
  std::string message = std::string(ts) + std::string(body);
  return core::hex_lower(*key->sign(core::as_bytes(message)));
}

Headers callback_headers(std::string_view appid, std::string_view sig, std::string_view ts) {
  Headers h = {{"Content-Type", "application/json"},
               {"User-Agent", "QQBot-Callback"},
               {"X-Signature-Method", "Ed25519"}};
  if (!appid.empty()) h.emplace_back("X-Bot-Appid", std::string(appid));
  if (!sig.empty()) h.emplace_back("X-Signature-Ed25519", std::string(sig));
  if (!ts.empty()) h.emplace_back("X-Signature-Timestamp", std::string(ts));
  return h;
}

std::string dispatch_body(std::string_view event_id, std::string_view message_id,
                          std::string_view group, std::string_view content) {
  json::object p{{"id", event_id},
                 {"op", 0},
                 {"s", 1},
                 {"t", "GROUP_AT_MESSAGE_CREATE"},
                 {"d", group_at_message(message_id, group, "M1", content)}};
  return json::serialize(p);
}

std::vector<std::string> msg_ids(const std::vector<fakes::RecordedRequest>& sent) {
  std::vector<std::string> ids;
  for (const auto& r : sent) ids.emplace_back(r.json().at("msg_id").as_string());
  return ids;
}

class WebhookE2e : public ::testing::Test {
 protected:
  TempDir dir_{"webhook"};
  QqWorld world_;
  Http http_;
};

TEST_F(WebhookE2e, WebhookBotBesideGatewayBotAnswersOnceWithTheRightMessageId) {
  world_.add_bot("bot1", "secret1");
  world_.add_bot(std::string(kHookId), std::string(kHookSecret));
  world_.accept_group_messages("G1");
  world_.accept_group_messages("G2");
  Signer signer;
  const fs::path echo = signer.sign(dir_.path(), "echo", echo_manifest());
  const std::uint16_t port = free_port();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::string hook_url = base + "/webhook/qq";

  std::vector<std::string> env = world_.env();
  env.push_back("TALVIK_PLATFORM_PUBKEY=" + signer.public_key());
  Framework fw(dir_.path(), {.bots = {{"bot1", "secret1", ""},
                                      {std::string(kHookId), std::string(kHookSecret), "webhook"}},
                             .env = env,
                             .web = fmt::format("127.0.0.1:{}", port),
                             .web_token = std::string(kPanelToken)});
  fs::copy_file(echo, fw.apps_dir() / "echo.tvk");
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("Talvik 框架运行中"));
  ASSERT_TRUE(fw.wait_for_output("Web 管理面已启动"));
  ASSERT_TRUE(fw.wait_for_output("网关会话已建立"));
  // Only the gateway bot opened a gateway connection.
  EXPECT_EQ(world_.gateway().connections(), 1);

  // The panel lists the webhook bot as running with its callback path; the panel's API still
  // wants its token while the callback route does not.
  auto denied = http_.request("GET", base + "/api/overview");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  auto overview = http_.request("GET", base + "/api/overview", {},
                                {{"Authorization", "Bearer " + std::string(kPanelToken)}});
  ASSERT_TRUE(overview);
  ASSERT_EQ(overview->status, 200) << overview->body;
  bool listed = false;
  const json::value listing = json::parse(overview->body);
  for (const auto& b : listing.at("bots").as_array()) {
    if (b.at("bot_id").as_string() != kHookId) continue;
    listed = true;
    EXPECT_EQ(b.at("state"), "running");
    EXPECT_EQ(b.at("transport"), "webhook");
    EXPECT_EQ(b.at("callback_path"), "/webhook/qq/102005");
  }
  EXPECT_TRUE(listed);

  // Address validation, as QQ's console sends it: the known answer comes back.
  const std::string validation =
      R"({"d":{"plain_token":"Arq0D5A61EgUu4OxUvOp","event_ts":"1725442341"},"op":13})";
  auto validated = http_.request("POST", hook_url, validation, callback_headers(kHookId, "", ""));
  ASSERT_TRUE(validated);
  ASSERT_EQ(validated->status, 200) << validated->body;
  EXPECT_EQ(json::parse(validated->body),
            json::parse(fmt::format(R"({{"plain_token":"Arq0D5A61EgUu4OxUvOp","signature":"{}"}})",
                                    kKnownSignature)));
  // Not for a bot that is not a webhook bot here.
  auto stranger =
      http_.request("POST", base + "/webhook/qq/bot1", validation, callback_headers("", "", ""));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);

  // Signature faults: each refused, none reaches the app.
  const std::string ts = std::to_string(std::time(nullptr));
  const std::string bad = dispatch_body("ev-bad", "m-bad", "G2", " forged");
  const std::string good_sig = sign_hex(kHookSecret, ts, bad);
  std::string one_byte = bad;
  one_byte[one_byte.find("forged")] = 'F';
  struct Fault {
    const char* what;
    std::string url;
    Headers headers;
    std::string body;
  };
  const Fault faults[] = {
      {"no signature", hook_url, callback_headers(kHookId, "", ts), bad},
      {"no timestamp", hook_url, callback_headers(kHookId, good_sig, ""), bad},
      {"another key", hook_url, callback_headers(kHookId, sign_hex("other", ts, bad), ts), bad},
      {"body changed by one byte", hook_url, callback_headers(kHookId, good_sig, ts), one_byte},
      {"timestamp changed", hook_url,
       callback_headers(kHookId, good_sig, std::to_string(std::stoll(ts) - 1)), bad},
      {"hex garbage", hook_url, callback_headers(kHookId, std::string(128, 'g'), ts), bad},
      {"unknown appid", hook_url, callback_headers("999", good_sig, ts), bad},
      {"the gateway bot's id", base + "/webhook/qq/bot1", callback_headers("", good_sig, ts), bad},
  };
  for (const auto& f : faults) {
    auto res = http_.request("POST", f.url, f.body, f.headers);
    ASSERT_TRUE(res) << f.what;
    EXPECT_EQ(res->status, 401) << f.what;
  }
  auto large = http_.request("POST", hook_url, std::string(1024 * 1024 + 1, ' '),
                             callback_headers(kHookId, good_sig, ts));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);

  // A signed group @-message: acknowledged with op 12, answered by the echo app as a passive
  // reply to that message. Sent twice, as QQ does when it retries: answered once.
  const std::string first = dispatch_body("ev-w1", "m-w1", "G2", " hello");
  const std::string first_sig = sign_hex(kHookSecret, ts, first);
  for (int i = 0; i < 2; ++i) {
    auto acked = http_.request("POST", base + "/webhook/qq/102005", first,
                               callback_headers(kHookId, first_sig, ts));
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->status, 200) << acked->body;
    EXPECT_EQ(json::parse(acked->body), json::parse(R"({"op":12})"));
  }
  ASSERT_TRUE(
      eventually([&] { return !world_.qq().requests("POST", "/v2/groups/G2/messages").empty(); }));
  auto sent = world_.qq().requests("POST", "/v2/groups/G2/messages");
  EXPECT_EQ(sent[0].json().at("content"), "echo: hello");
  EXPECT_EQ(sent[0].json().at("msg_id"), "m-w1");

  // A later event marks the end: the app takes events in order, so a second answer to the
  // repeat would have come before this one.
  const std::string second = dispatch_body("ev-w2", "m-w2", "G2", " later");
  auto acked = http_.request("POST", hook_url, second,
                             callback_headers(kHookId, sign_hex(kHookSecret, ts, second), ts));
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->status, 200);
  ASSERT_TRUE(eventually(
      [&] { return world_.qq().requests("POST", "/v2/groups/G2/messages").size() >= 2; }));

  // The gateway bot beside it answers as before, with its own credentials.
  world_.gateway().dispatch("GROUP_AT_MESSAGE_CREATE",
                            group_at_message("m-g1", "G1", "M1", " gateway"), "ev-g1");
  ASSERT_TRUE(
      eventually([&] { return !world_.qq().requests("POST", "/v2/groups/G1/messages").empty(); }));
  auto on_gateway = world_.qq().requests("POST", "/v2/groups/G1/messages");
  ASSERT_EQ(on_gateway.size(), 1u);
  EXPECT_EQ(on_gateway[0].json().at("msg_id"), "m-g1");

  sent = world_.qq().requests("POST", "/v2/groups/G2/messages");
  EXPECT_EQ(msg_ids(sent), (std::vector<std::string>{"m-w1", "m-w2"}));
  EXPECT_NE(sent[0].headers.get("Authorization"), on_gateway[0].headers.get("Authorization"));

  // The refusals were logged without their bodies, and the webhook events were logged like
  // gateway ones.
  EXPECT_TRUE(fw.wait_for_output("已拒绝 QQ 回调"));
  EXPECT_EQ(fw.output().find("forged"), std::string::npos);
  EXPECT_NE(fw.output().find(R"(EVENT {"t":"GROUP_AT_MESSAGE_CREATE","bot":"102005","id":"ev-w1")"),
            std::string::npos);
  EXPECT_EQ(fw.output().find(R"("id":"ev-bad")"), std::string::npos);

  // /metrics counts the callbacks taken (the repeat too: it was received) and none of the
  // refused ones; the panel's token is asked for.
  auto anonymous = http_.request("GET", base + "/metrics");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  auto scraped = http_.request("GET", base + "/metrics", {},
                               {{"Authorization", "Bearer " + std::string(kPanelToken)}});
  ASSERT_TRUE(scraped);
  ASSERT_EQ(scraped->status, 200);
  const std::string& text = scraped->body;
  EXPECT_EQ(
      sample(text,
             R"(talvik_bot_events_received_total{bot="102005",type="GROUP_AT_MESSAGE_CREATE"})"),
      std::optional<double>(3))
      << text;
  EXPECT_EQ(sample(text, R"(talvik_replies_sent_total{bot="102005"})"), std::optional<double>(2))
      << text;
  EXPECT_EQ(fw.terminate(), 0);

  auto store = store::Store::open(fw.data_dir() / "talvik.db");
  ASSERT_TRUE(store);
  store::LogFilter in;
  in.bot_id = std::string(kHookId);
  in.direction = "in";
  auto rows = (*store)->log_query(in);
  ASSERT_TRUE(rows);
  std::vector<std::string> targets;
  for (const auto& r : *rows) targets.push_back(r.correlation_id.value_or(""));
  EXPECT_EQ(rows->size(), 2u) << fmt::format("{}", fmt::join(targets, ","));
}

// An event that every app subscribed to it would drop (their queues are full) is not taken: the
// callback answers 503 before a duplicate entry exists, so QQ's retry of the same event is
// delivered once the app has room again.
TEST_F(WebhookE2e, EventEveryAppWouldDropIsAnswered503AndItsRetryDelivered) {
  world_.add_bot(std::string(kHookId), std::string(kHookSecret));
  Signer signer;
  json::object slow_manifest{{"name", "slow"},
                             {"version", "1.0.0"},
                             {"entry", "slow.so"},
                             {"subscribe", json::array{"GROUP_AT_MESSAGE_CREATE"}}};
  const fs::path slow = signer.sign(dir_.path(), "slow", slow_manifest);
  const std::uint16_t port = free_port();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::string hook_url = base + "/webhook/qq/" + std::string(kHookId);
  std::vector<std::string> env = world_.env();
  env.push_back("TALVIK_PLATFORM_PUBKEY=" + signer.public_key());
  Framework fw(dir_.path(), {.bots = {{std::string(kHookId), std::string(kHookSecret), "webhook"}},
                             .env = env,
                             .web = fmt::format("127.0.0.1:{}", port),
                             .web_token = std::string(kPanelToken)});
  fs::copy_file(slow, fw.apps_dir() / "slow.tvk");
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("Talvik 框架运行中"));
  ASSERT_TRUE(fw.wait_for_output("Web 管理面已启动"));

  const std::string ts = std::to_string(std::time(nullptr));
  auto post = [&](int n) {
    const std::string body =
        dispatch_body(fmt::format("ev-f{}", n), fmt::format("m-f{}", n), "G3", " x");
    auto res = http_.request("POST", hook_url, body,
                             callback_headers(kHookId, sign_hex(kHookSecret, ts, body), ts));
    return res ? res->status : -1;
  };
  auto metric = [&](std::string_view series) {
    auto scraped = http_.request("GET", base + "/metrics", {},
                                 {{"Authorization", "Bearer " + std::string(kPanelToken)}});
    return scraped ? sample(scraped->body, series) : std::nullopt;
  };
  // The first event holds the app's handler; 256 more fill its queue.
  ASSERT_EQ(post(0), 200);
  ASSERT_TRUE(eventually([&] {
    return metric(R"(talvik_app_events_delivered_total{app="slow"})") == std::optional<double>(1);
  }));
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(post(i), 200) << i;
  // The app's queue is full once the pipeline has handed all of them on (the handler took only
  // the first event off it).
  ASSERT_TRUE(eventually([&] {
    return metric(R"(talvik_app_events_delivered_total{app="slow"})") == std::optional<double>(257);
  }));
  EXPECT_EQ(post(257), 503);
  EXPECT_EQ(post(257), 503);
  EXPECT_EQ(metric(R"(talvik_app_events_dropped_total{app="slow"})"), std::optional<double>(0));

  std::ofstream(fw.data_dir() / "slow" / "release") << "go";
  // QQ delivers it again; now it is taken, exactly once.
  ASSERT_TRUE(eventually([&] { return post(257) == 200; }));
  ASSERT_EQ(post(257), 200);
  ASSERT_TRUE(eventually([&] {
    return metric(R"(talvik_app_events_delivered_total{app="slow"})") == std::optional<double>(258);
  }));
  EXPECT_EQ(metric(R"(talvik_app_events_dropped_total{app="slow"})"), std::optional<double>(0));
  EXPECT_EQ(fw.terminate(), 0);
}

}  // namespace
}  // namespace talvik::e2e
