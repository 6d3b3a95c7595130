/*
 * Checks callback handling with requests built by hand, without a server or a real clock. A signed
 * request joins timestamp and body, signs them with the key of a secret and goes in with a lookup
 * that knows one bot; the status, refusal and event that come out are compared. One fixed answer
 * pins the key derivation and message order, which the self-signed requests cannot, since both of
 * their sides would change together. The refusal log and the body digests keep state between
 * calls, so their steps depend on order and on the times passed in.
 */
#include "webhook/callback.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>

namespace talvik::webhook {
namespace {

namespace json = boost::json;

constexpr std::string_view kSecret = "DG5b3D7t7Q6MTUgQ";
constexpr std::string_view kAppid = "102005";
// Serves as the clock and, unless a test shifts it, as the signed timestamp, so the skew is zero
// by default.
constexpr std::int64_t kNow = 1725442341;

// Dereferences without a check, so the secret must yield a key; an empty one yields none.
core::SigningKey key_of(std::string_view secret) { return *core::signing_key_from_secret(secret); }

KeyLookup keys_for(std::string_view appid, std::string_view secret) {
  // The lambda owns a copy of the AppID and the key, so it can outlive the views passed in.
  // Another AppID gets nullopt, which is how a test plays an unknown bot.
  return [appid = std::string(appid),
          key = key_of(secret)](std::string_view asked) -> std::optional<core::SigningKey> {
    if (asked == appid) return key;
    return std::nullopt;
  };
}

// Joins timestamp and body with nothing between them and gives 128 lower-case hex digits for the
// 64-byte signature.
std::string sign_hex(std::string_view secret, std::string_view ts, std::string_view body) {
  std::string message = std::string(ts) + std::string(body);
  return core::hex_lower(*key_of(secret).sign(core::as_bytes(message)));
}

TEST(WebhookTest, ValidationMatchesTheKnownAnswer) {
  constexpr std::string_view kExpected =
      "87befc99c42c651b3aac0278e71ada338433ae26fcb24307bdc5ad38c1adc2d01bcfcadc0842edac85e85205028a"
      "1132afe09280305f13aa6909ffc2d652c706";
  EXPECT_EQ(validation_signature(key_of(kSecret), "1725442341", "Arq3O1A71PmHo0LoCgQu"), kExpected);

  // The same through a whole request, unsigned as QQ's console sends it.
  std::string body =
      R"({"d":{"plain_token":"Arq0D5A61EgUu4OxUvOp","event_ts":"1725442341"},"op":13})";
  // The timestamp header is empty too: what gets signed is event_ts from the body. The request
  // holds views, so body must stay alive through the call.
  auto out = handle_callback({kAppid, kAppid, "", "", body, kNow}, keys_for(kAppid, kSecret));
  ASSERT_EQ(out.status, 200) << out.body;
  auto answer = json::parse(out.body).as_object();
  EXPECT_EQ(answer.at("plain_token").as_string(), "Arq3O1A71PmHo0LoCgQu");
  EXPECT_EQ(answer.at("signature").as_string(), kExpected);
  EXPECT_FALSE(out.event);
}

TEST(WebhookTest, ShortAndLongSecretsMakeTheSeedByRepeatingAndCutting) {
  // "ab" repeated to 32 bytes and a 40-byte secret cut to its first 32 give the keys that
  // those exact seeds give.
  std::string repeated;
  while (repeated.size() < 32) repeated += "ab";
  auto a = core::SigningKey::from_seed(core::as_bytes(repeated));
  EXPECT_EQ(key_of("ab").public_key(), a->public_key());
  std::string long_secret(40, 'x');
  long_secret[35] = 'y';  // past the cut: no effect
  auto b = core::SigningKey::from_seed(core::as_bytes(std::string_view(long_secret).substr(0, 32)));
  EXPECT_EQ(key_of(long_secret).public_key(), b->public_key());
  EXPECT_FALSE(core::signing_key_from_secret(""));
}

TEST(WebhookTest, SignedDispatchIsAcknowledgedAndHandedOn) {
  std::string body =
      R"({"id":"AT:1","op":0,"s":7,"t":"GROUP_AT_MESSAGE_CREATE","d":{"id":"m1","content":"hi"}})";
  std::string ts = std::to_string(kNow);
  // Here only the header names the bot, and in the second request only the path: one of the two is
  // enough.
  auto out = handle_callback({"", kAppid, sign_hex(kSecret, ts, body), ts, body, kNow},
                             keys_for(kAppid, kSecret));
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, R"({"op":12})");
  EXPECT_EQ(out.bot_id, kAppid);
  ASSERT_TRUE(out.event);
  EXPECT_EQ(out.event->event_type, "GROUP_AT_MESSAGE_CREATE");
  EXPECT_EQ(out.event->event_id, "AT:1");
  EXPECT_EQ(json::serialize(out.event->data), R"({"id":"m1","content":"hi"})");

  // Without a payload id, d.id names the event, as on the gateway.
  std::string no_id = R"({"op":0,"t":"C2C_MESSAGE_CREATE","d":{"id":"m2"}})";
  auto second = handle_callback({kAppid, "", sign_hex(kSecret, ts, no_id), ts, no_id, kNow},
                                keys_for(kAppid, kSecret));
  ASSERT_TRUE(second.event);
  EXPECT_EQ(second.event->event_id, "m2");
}

TEST(WebhookTest, SignatureFaultsAreRefusedWithNothingHandedOn) {
  const std::string body = R"({"id":"AT:9","op":0,"t":"GROUP_AT_MESSAGE_CREATE","d":{"id":"m9"}})";
  const std::string ts = std::to_string(kNow);
  const std::string good = sign_hex(kSecret, ts, body);
  std::string changed_body = body;
  // Turns m9 into m8: same length and still valid JSON, so the signature is the one thing wrong.
  changed_body[changed_body.find("m9") + 1] = '8';
  // 301 seconds old, the first second past the limit. Its case signs this same timestamp, so only
  // the age can refuse it.
  std::string old_ts = std::to_string(kNow - kTimestampSkewSeconds - 1);
  std::string garbage(128, 'z');
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::string path_appid, header_appid, signature, timestamp, body;
    int status;
    Refusal why;
  };
  // A row spoils one part of a good request, so the reason tells which check caught it. The
  // changed timestamp is one second off, well inside the skew, and so gets as far as the
  // signature. A path and header that disagree count as a mismatch even though 999999 alone would
  // be an unknown bot. The oversized body does not match its signature either, but size comes
  // first. The row that is not JSON is properly signed, hence 400 instead of 401.
  const std::vector<Case> cases = {
      {"no signature header", "", "102005", "", ts, body, 401, Refusal::kMissingSignature},
      {"no timestamp header", "", "102005", good, "", body, 401, Refusal::kBadTimestamp},
      {"no appid anywhere", "", "", good, ts, body, 401, Refusal::kUnknownBot},
      {"unknown appid", "", "999999", good, ts, body, 401, Refusal::kUnknownBot},
      {"path and header disagree", "102005", "999999", good, ts, body, 401,
       Refusal::kAppidMismatch},
      {"signed by another key", "", "102005", sign_hex("another-secret", ts, body), ts, body, 401,
       Refusal::kBadSignature},
      {"body changed by one byte", "", "102005", good, ts, changed_body, 401,
       Refusal::kBadSignature},
      {"timestamp changed", "", "102005", good, std::to_string(kNow + 1), body, 401,
       Refusal::kBadSignature},
      {"timestamp not decimal", "", "102005", good, "17e8", body, 401, Refusal::kBadTimestamp},
      {"timestamp too old (replay)", "", "102005", sign_hex(kSecret, old_ts, body), old_ts, body,
       401, Refusal::kBadTimestamp},
      {"hex garbage", "", "102005", garbage, ts, body, 401, Refusal::kBadSignature},
      {"signature cut short", "", "102005", good.substr(0, 126), ts, body, 401,
       Refusal::kBadSignature},
      {"body over 1 MiB", "", "102005", good, ts, std::string(kBodyLimit + 1, ' '), 413,
       Refusal::kTooLarge},
      {"signed, not JSON", "", "102005", sign_hex(kSecret, ts, "op=0"), ts, "op=0", 400,
       Refusal::kMalformed},
  };
  for (const auto& c : cases) {
    auto out =
        handle_callback({c.path_appid, c.header_appid, c.signature, c.timestamp, c.body, kNow},
                        keys_for(kAppid, kSecret));
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.refusal, c.why) << c.name << ": " << refusal_name(out.refusal);
    EXPECT_FALSE(out.event) << c.name;
    EXPECT_EQ(out.body.find("m9"), std::string::npos) << c.name;
  }
  // Hex in capitals is the same signature.
  auto caps = handle_callback({"", "102005", upper, ts, body, kNow}, keys_for(kAppid, kSecret));
  EXPECT_TRUE(caps.event);
}

TEST(WebhookTest, ValidationCannotBeUsedToSignADispatch) {
  // An attacker asks for a "validation" of timestamp + dispatch body; if answered, the
  // signature would verify as that dispatch.
  const std::string ts = std::to_string(kNow);
  const std::string forged = R"({"op":0,"t":"GROUP_AT_MESSAGE_CREATE","d":{"id":"x"}})";
  // event_ts followed by plain_token gives the same bytes as timestamp followed by body, with no
  // separator to tell the two messages apart.
  json::object d{{"plain_token", forged}, {"event_ts", ts}};
  std::string ask = json::serialize(json::object{{"op", 13}, {"d", d}});
  auto out = handle_callback({kAppid, "", "", "", ask, kNow}, keys_for(kAppid, kSecret));
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body.find("signature"), std::string::npos);

  struct Case {
    std::string name, body;
  };
  const std::vector<Case> refused = {
      {"event_ts not decimal", R"({"op":13,"d":{"plain_token":"abc","event_ts":"12a"}})"},
      {"token with a space", R"({"op":13,"d":{"plain_token":"a b","event_ts":"1"}})"},
      {"token missing", R"({"op":13,"d":{"event_ts":"1"}})"},
  };
  for (const auto& c : refused) {
    auto r = handle_callback({kAppid, "", "", "", c.body, kNow}, keys_for(kAppid, kSecret));
    EXPECT_EQ(r.status, 400) << c.name;
  }
  // Unsigned requests other than a validation are refused, as are unsigned validations for a
  // bot that is not ours.
  auto dispatch = handle_callback({kAppid, "", "", "", forged, kNow}, keys_for(kAppid, kSecret));
  EXPECT_EQ(dispatch.refusal, Refusal::kMissingSignature);
  // The request that got 400 for our bot gets kUnknownBot here, so the AppID is looked up before
  // the token is judged.
  auto stranger = handle_callback({"424242", "", "", "", ask, kNow}, keys_for(kAppid, kSecret));
  EXPECT_EQ(stranger.refusal, Refusal::kUnknownBot);
}

TEST(WebhookTest, CallbackPaths) {
  EXPECT_EQ(callback_path("102005"), "/webhook/qq/102005");
  EXPECT_EQ(path_appid("/webhook/qq"), std::string_view());
  EXPECT_EQ(path_appid("/webhook/qq/"), std::string_view());
  EXPECT_EQ(path_appid("/webhook/qq/102005"), std::string_view("102005"));
  EXPECT_FALSE(path_appid("/webhook/qqx"));
  EXPECT_FALSE(path_appid("/webhook/qq/1/2"));
  EXPECT_FALSE(path_appid("/api/webhook/qq"));
}

TEST(WebhookTest, RefusalLogWritesOneLinePerSecondWithTheCount) {
  RefusalLog log;
  std::uint64_t n = 0;
  // A true result means a line is due, and n is then the number of refusals it covers. One at
  // 10,000 ms is logged at once, five at 10,500 are held back, and the one at 11,000 reports 5 + 1
  // = 6; the total is 7.
  EXPECT_TRUE(log.count(10'000, &n));
  EXPECT_EQ(n, 1u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(log.count(10'500, &n));
  EXPECT_TRUE(log.count(11'000, &n));
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(log.total(), 7u);
}

// Signed events without an id are told apart by their body: a repeat inside the window is
// seen as one, a body seen after the window or forgotten (not taken) is new again.
TEST(WebhookTest, BodyDigestsCatchRepeatsInsideTheWindow) {
  constexpr std::int64_t kWindow = BodyDigests::kWindowMs;
  BodyDigests digests(3);
  // kWindow is 600,000 ms, so the first body is known from 1,000 until just before 601,000.
  // Repeats at 2,000 and 600,999 must not extend that, or the last step would still find it.
  const struct {
    const char* what;
    std::string_view body;
    std::int64_t at_ms;
    bool first;
  } steps[] = {
      {"first body", R"({"op":0,"t":"A"})", 1'000, true},
      {"the same body again", R"({"op":0,"t":"A"})", 2'000, false},
      {"one byte differs", R"({"op":0,"t":"B"})", 2'000, true},
      {"still inside the window", R"({"op":0,"t":"A"})", 1'000 + kWindow - 1, false},
      {"after the window", R"({"op":0,"t":"A"})", 1'000 + kWindow, true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    EXPECT_EQ(digests.first_sighting(st.body, st.at_ms), st.first);
  }
  digests.forget(R"({"op":0,"t":"B"})");
  // This body was first seen at 2,000 and would be known until 602,000, so only forget can make it
  // new at 3,000.
  EXPECT_TRUE(digests.first_sighting(R"({"op":0,"t":"B"})", 3'000));
  // Over capacity the oldest go first, never the newest.
  for (std::string_view b : {"1", "2", "3"}) EXPECT_TRUE(digests.first_sighting(b, 4'000));
  EXPECT_FALSE(digests.first_sighting("3", 4'001));
}

}  // namespace
}  // namespace talvik::webhook
