// Message bodies, paths and the send / recall / upload / stream / interaction calls, the last
// ones over real HTTP against the fake QQ platform.

#include "qqapi/send.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/metrics.h"
#include "net/encoding.h"
#include "qqapi/testing/qq_fixture.h"

namespace talvik::qqapi {
namespace {

namespace json = boost::json;
using fakes::Answer;

// Builds a text message; credentials left empty do not appear in the JSON.
OutgoingMessage text(std::string t, std::string msg_id = {}, std::string event_id = {}) {
  OutgoingMessage m;
  m.body = std::move(t);
  m.msg_id = std::move(msg_id);
  m.event_id = std::move(event_id);
  return m;
}

// Runs one table of messages through build_message_body and compares complete bodies, so a member
// that should have been left out fails the case just like a missing one.
TEST(MessageBody, MembersPerBodyKindAndTarget) {
  // `content` stays empty on purpose: any text there would take the other branch and hide the
  // template.
  Markdown md_template{.custom_template_id = "T1", .params = {{"k", {"a", "b"}}}};
  // One entry carries a plain value and the other an object list, covering both shapes of an ark
  // entry.
  Ark ark{.template_id = 23,
          .kv = {{.key = "#DESC#", .value = "d"},
                 {.key = "#LIST#", .obj = {{.obj_kv = {{"desc", "x"}}}}}}};
  Embed embed{.title = "t", .prompt = "p", .thumbnail_url = "http://i", .fields = {"f1"}};

  // Carries both credentials, to show that only msg_id survives; the next message has event_id
  // alone.
  OutgoingMessage both = text("hi", "m", "e");
  OutgoingMessage event_only = text("hi", "", "e");
  OutgoingMessage md;
  md.body = Markdown{.content = "# x", .force_verify_image_resource = true};
  OutgoingMessage mdt;
  mdt.body = md_template;
  OutgoingMessage ark_msg;
  ark_msg.body = ark;
  OutgoingMessage embed_msg;
  embed_msg.body = embed;
  // The msg_id is needed for the expected msg_seq, which is written only next to it.
  OutgoingMessage media;
  media.body = MediaAttachment{"FI"};
  media.msg_id = "m";
  OutgoingMessage with_parts = text("hi");
  with_parts.reference_message_id = "ref1";
  with_parts.keyboard = Keyboard{.template_id = "KB"};
  OutgoingMessage with_rows = text("hi");
  // Style and permission type are 0 and must still appear in the JSON, while `reply` stays false
  // and must not. The unset tips and role ids must be absent as well.
  with_rows.keyboard = Keyboard{
      .rows = {{.buttons = {Button{
                    .id = "b1",
                    .render = ButtonRender{.label = "L", .visited_label = "V", .style = 0},
                    .action = ButtonAction{
                        .type = 2,
                        .data = "/cmd",
                        .enter = true,
                        .permission = ButtonPermission{.type = 0, .specify_user_ids = {"u1"}}}}}}}};

  // `want` is JSON text, parsed before the comparison, so its line breaks and indentation do not
  // matter.
  struct Case {
    const char* name;
    OutgoingMessage msg;
    TargetKind kind;
    std::optional<std::uint32_t> seq;
    const char* want;
  } cases[] = {
      {"text group with msg_id and seq", text("hi", "m"), TargetKind::kGroup, 2,
       R"({"msg_type":0,"content":"hi","msg_id":"m","msg_seq":2})"},
      {"text channel drops seq and type", text("hi", "m"), TargetKind::kChannel, 2,
       R"({"content":"hi","msg_id":"m"})"},
      {"msg_id wins over event_id", both, TargetKind::kUser, 1,
       R"({"msg_type":0,"content":"hi","msg_id":"m","msg_seq":1})"},
      {"event_id without seq", event_only, TargetKind::kGroup, 4,
       R"({"msg_type":0,"content":"hi","event_id":"e"})"},
      {"markdown content",
       md,
       TargetKind::kUser,
       {},
       R"({"msg_type":2,"markdown":{"content":"# x","force_verify_image_resource":true}})"},
      {"markdown template",
       mdt,
       TargetKind::kDirect,
       {},
       R"({"markdown":{"custom_template_id":"T1","params":[{"key":"k","values":["a","b"]}]}})"},
      {"ark",
       ark_msg,
       TargetKind::kGroup,
       {},
       R"({"msg_type":3,"ark":{"template_id":23,"kv":[{"key":"#DESC#","value":"d"},
           {"key":"#LIST#","obj":[{"obj_kv":[{"key":"desc","value":"x"}]}]}]}})"},
      {"embed",
       embed_msg,
       TargetKind::kChannel,
       {},
       R"({"embed":{"title":"t","prompt":"p","thumbnail":{"url":"http://i"},"fields":[{"name":"f1"}]}})"},
      {"media", media, TargetKind::kGroup, 3,
       R"({"msg_type":7,"media":{"file_info":"FI"},"msg_id":"m","msg_seq":3})"},
      {"keyboard template and reference",
       with_parts,
       TargetKind::kGroup,
       {},
       R"({"msg_type":0,"content":"hi","keyboard":{"id":"KB"},"message_reference":{"message_id":"ref1"}})"},
      {"keyboard rows",
       with_rows,
       TargetKind::kUser,
       {},
       R"({"msg_type":0,"content":"hi","keyboard":{"content":{"rows":[{"buttons":[{"id":"b1",
           "render_data":{"label":"L","visited_label":"V","style":0},
           "action":{"type":2,"data":"/cmd","enter":true,
                     "permission":{"type":0,"specify_user_ids":["u1"]}}}]}]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = build_message_body(c.msg, c.kind, c.seq);
    // Stops the test when a body is refused, since reading `*body` below needs a value.
    ASSERT_TRUE(body.has_value()) << body.error();
    // Boost.JSON compares objects without regard to member order and integers by value, so an
    // unsigned msg_seq equals the signed 2 from the parser. The serialized body is printed on
    // failure.
    EXPECT_EQ(json::value(*body), json::parse(c.want)) << json::serialize(*body);
  }
}

TEST(MessageBody, Refusals) {
  OutgoingMessage media;
  media.body = MediaAttachment{"FI"};
  // Both channel kinds must refuse media; the chat kinds are covered by the media case above.
  for (TargetKind k : {TargetKind::kChannel, TargetKind::kDirect}) {
    EXPECT_EQ(build_message_body(media, k, {}).error(),
              "频道场景富媒体请使用 image/file_image 直传（media.file_info 仅单聊/群聊有效）");
  }
  // A msg_id alone does not make a message: with the body unset, all four target kinds give the
  // same refusal.
  OutgoingMessage none;
  none.msg_id = "m";
  for (TargetKind k :
       {TargetKind::kUser, TargetKind::kGroup, TargetKind::kChannel, TargetKind::kDirect}) {
    EXPECT_EQ(build_message_body(none, k, 1).error(), "缺少消息体");
  }
}

// Pins the base path of the four kinds and shows that the hidetip query appears on the recall path
// of the channel kinds only.
TEST(Paths, SendAndRecallPerTargetKind) {
  struct Case {
    TargetKind kind;
    const char* send;
    const char* recall;
  } cases[] = {
      {TargetKind::kUser, "/v2/users/I/messages", "/v2/users/I/messages/X"},
      {TargetKind::kGroup, "/v2/groups/I/messages", "/v2/groups/I/messages/X"},
      {TargetKind::kChannel, "/channels/I/messages", "/channels/I/messages/X?hidetip=false"},
      {TargetKind::kDirect, "/dms/I/messages", "/dms/I/messages/X?hidetip=false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send_path({c.kind, "I"}), c.send);
    EXPECT_EQ(recall_path({c.kind, "I"}, "X"), c.recall);
  }
  // The slashes are encoded, so the id remains one segment and cannot lead to the users endpoint.
  // The dots pass unchanged because only a segment that is exactly "." or ".." has them encoded.
  EXPECT_EQ(send_path({TargetKind::kGroup, "../users/u"}), "/v2/groups/..%2Fusers%2Fu/messages");
}

// Supplies the fake platform `qq_`, the client under test and `run`, which drives a coroutine to
// its result.
class SendTest : public testing::QqFixture {};

// Covers the whole way of a successful send: the JSON that reached the platform and the fields
// read from its answer.
TEST_F(SendTest, SendParsesTheAnswer) {
  // The timestamp is a decimal string here, so the test also covers qq_int's text form.
  qq_->on("POST", "/v2/groups/G/messages",
          Answer::json(200, R"({"id":"m1","timestamp":"1700000000","ext_info":{"ref_idx":"R9"}})"));
  auto r = run(send_message(*client_, "1001", {TargetKind::kGroup, "G"}, text("hi", "src"), 2));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->pending);
  EXPECT_EQ(r->sent.id, "m1");
  EXPECT_EQ(r->sent.timestamp, 1700000000);
  EXPECT_EQ(r->sent.ref_idx, "R9");
  EXPECT_EQ(qq_->requests("POST", "/v2/groups/G/messages").at(0).json(),
            json::parse(R"({"msg_type":0,"content":"hi","msg_id":"src","msg_seq":2})"));

  // Values of the wrong type are ignored rather than reported: 12.5 is no integer and gives 0, and
  // the numeric ref_idx gives "".
  auto odd = parse_send_result(json::parse(R"({"timestamp":12.5,"ext_info":{"ref_idx":3}})"));
  EXPECT_EQ(odd.id, "");
  EXPECT_EQ(odd.timestamp, 0);
  EXPECT_EQ(odd.ref_idx, "");
}

TEST_F(SendTest, ReviewCodesArePendingWithTheAuditId) {
  // Held for review counts as sent (QQ took the message); a refusal counts for the bot, and
  // under its code for the node.
  auto sent = metrics::counter("talvik_replies_sent_total", "", {{"bot", "1001"}});
  // Counts failures per bot, while the next counter is labelled by code and not by bot.
  auto failed = metrics::counter("talvik_replies_failed_total", "", {{"bot", "1001"}});
  auto refused = metrics::counter("talvik_reply_failures_by_code_total", "", {{"code", "40034"}});
  // The test checks differences from values taken before the sends, because the metrics may
  // already hold counts from other tests in the process.
  const double failed_before = failed.value();
  auto latency = metrics::histogram("talvik_reply_send_seconds", "", metrics::latency_buckets());
  const double sent_before = sent.value();
  const double refused_before = refused.value();
  const std::uint64_t sends_before = latency.count();
  // Both review codes arrive with HTTP status 400, which proves that the code in the body and not
  // the status makes the outcome pending. The audit id contains the code, so the two rounds cannot
  // be confused.
  for (int code : {304023, 304024}) {
    qq_->enqueue(
        "POST", "/v2/users/U/messages",
        Answer::json(
            400,
            fmt::format(
                R"({{"code":{},"message":"audit","data":{{"message_audit":{{"audit_id":"A-{}"}}}}}})",
                code, code)));
    auto r = run(send_message(*client_, "1001", {TargetKind::kUser, "U"}, text("hi")));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->pending);
    EXPECT_EQ(r->audit_id, fmt::format("A-{}", code));
    // A held message has no id yet, so `sent` must still be at its defaults.
    EXPECT_EQ(r->sent.id, "");
  }
  // Same status as the held answers but an ordinary code, so this one must come back as an error.
  qq_->enqueue("POST", "/v2/users/U/messages",
               Answer::json(400, R"({"code":40034,"message":"no"})"));
  auto err = run(send_message(*client_, "1001", {TargetKind::kUser, "U"}, text("hi")));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().code, 40034u);
  // The two held messages count as sent; the 40034 refusal does not.
  EXPECT_EQ(sent.value() - sent_before, 2);
  EXPECT_EQ(refused.value() - refused_before, 1);
  // Three round trips were timed: two held and one refused by the platform.
  EXPECT_EQ(latency.count() - sends_before, 3u);

  // A body refused before sending is a failed reply, but not a round trip.
  auto refused_here =
      metrics::counter("talvik_reply_failures_by_code_total", "", {{"code", "1004"}});
  const double refused_here_before = refused_here.value();
  // The body is left at std::monostate, which build_message_body refuses before the client is
  // used.
  OutgoingMessage empty;
  auto none = run(send_message(*client_, "1001", {TargetKind::kUser, "U"}, empty));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, 1004u);
  EXPECT_EQ(refused_here.value() - refused_here_before, 1);
  // Still three: the local refusal added no latency sample.
  EXPECT_EQ(latency.count() - sends_before, 3u);
  // Both failures count for the bot: 40034 from the platform and 1004 from the body check.
  EXPECT_EQ(failed.value() - failed_before, 2);
}

// Calls the send functions with one bad argument at a time, checks the exact error, and finally
// checks that the platform saw no request at all.
TEST_F(SendTest, ArgumentErrorsSendNothing) {
  OutgoingMessage media;
  media.body = MediaAttachment{"FI"};
  // Breaks the index rule from one side, an id on the first chunk; `later` breaks it from the
  // other, index 3 without an id.
  StreamChunk first{.index = 0, .content = "a", .stream_msg_id = "S"};
  StreamChunk later{.index = 3, .content = "a"};
  // Valid in itself, so when it goes to a group the refusal can only come from the target kind.
  StreamChunk fine{.index = 0, .content = "a"};
  // `call` returns the error of one operation, or a default ApiError when the operation succeeds,
  // which then fails the comparison with the expected message.
  struct Case {
    const char* name;
    std::function<asio::awaitable<ApiError>()> call;
    const char* message;
  };
  // Each call is written as plain statements: GCC 12 miscompiles braced temporaries inside a
  // co_await expression.
  const std::string bot = "1001";
  // The lambdas capture these by reference, so they must stay in scope until the loop below has
  // run the last coroutine.
  const MessageTarget user{TargetKind::kUser, "U"}, group{TargetKind::kGroup, "G"},
      channel{TargetKind::kChannel, "C"}, direct{TargetKind::kDirect, "D"};
  const std::string some_url = "http://x", none;
  // The vector also keeps the closures alive while their coroutines run. A coroutine lambda reads
  // its captures through the closure object, so a temporary lambda would leave it with dangling
  // references.
  std::vector<Case> cases = {
      {"media to channel",
       [&]() -> asio::awaitable<ApiError> {
         auto r = co_await send_message(*client_, bot, channel, media);
         co_return r ? ApiError{} : r.error();
       },
       "频道场景富媒体请使用 image/file_image 直传（media.file_info 仅单聊/群聊有效）"},
      {"no body",
       [&]() -> asio::awaitable<ApiError> {
         OutgoingMessage empty;
         auto r = co_await send_message(*client_, bot, user, empty);
         co_return r ? ApiError{} : r.error();
       },
       "缺少消息体"},
      {"recall without id",
       [&]() -> asio::awaitable<ApiError> {
         auto r = co_await recall_message(*client_, bot, group, none);
         co_return r ? ApiError{} : r.error();
       },
       "缺少 message_id"},
      {"upload to channel",
       [&]() -> asio::awaitable<ApiError> {
         // A direct target is used here, the other of the two kinds that uploads refuse.
         auto r = co_await upload_media(*client_, bot, direct, 1, some_url, none);
         co_return r ? ApiError{} : r.error();
       },
       "频道场景无需预上传（消息内直接携带 image/file_image）"},
      {"upload bad type",
       [&]() -> asio::awaitable<ApiError> {
         // 5 is the first value above the accepted range. The url is valid, so only the type can
         // be at fault.
         auto r = co_await upload_media(*client_, bot, user, 5, some_url, none);
         co_return r ? ApiError{} : r.error();
       },
       "file_type 取值 1 图 / 2 视频 / 3 语音 / 4 文件"},
      {"upload nothing",
       [&]() -> asio::awaitable<ApiError> {
         // Target and type are valid, so the call gets as far as the check for a source.
         auto r = co_await upload_media(*client_, bot, group, 1, none, none);
         co_return r ? ApiError{} : r.error();
       },
       "url 与 file_data 至少提供一项"},
      {"stream to group",
       [&]() -> asio::awaitable<ApiError> {
         auto r = co_await send_stream_chunk(*client_, bot, group, fine);
         co_return r ? ApiError{} : r.error();
       },
       "流式分片仅支持单聊场景（官方限制）"},
      {"first chunk with id",
       [&]() -> asio::awaitable<ApiError> {
         auto r = co_await send_stream_chunk(*client_, bot, user, first);
         co_return r ? ApiError{} : r.error();
       },
       "首片不应携带 stream_msg_id"},
      {"later chunk without id",
       [&]() -> asio::awaitable<ApiError> {
         auto r = co_await send_stream_chunk(*client_, bot, user, later);
         co_return r ? ApiError{} : r.error();
       },
       "续片缺少 stream_msg_id"},
      {"ack without id",
       [&]() -> asio::awaitable<ApiError> {
         auto r = co_await ack_interaction(*client_, bot, none, 0);
         co_return r ? ApiError{} : r.error();
       },
       "缺少 interaction_id"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiError e = run(c.call());
    // Compares the complete error with the one invalid_argument builds, not just the text.
    EXPECT_EQ(e, ApiError::invalid_argument(c.message));
  }
  EXPECT_TRUE(qq_->requests().empty());
}

TEST_F(SendTest, RecallUsesTheChannelPathWithHidetip) {
  // The empty body matters: recall must accept an answer without JSON.
  qq_->on("DELETE", "/channels/c/messages/x", Answer::json(200, ""));
  auto r = run(recall_message(*client_, "1001", {TargetKind::kChannel, "c"}, "x"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto seen = qq_->requests("DELETE", "/channels/c/messages/x");
  ASSERT_EQ(seen.size(), 1u);
  // The fake platform reports the query apart from the path, which is why the request is looked up
  // without it.
  EXPECT_EQ(seen[0].query, "hidetip=false");
  // Recall passes no body to call_json, so the DELETE must arrive with none.
  EXPECT_EQ(seen[0].body, "");
}

// Covers both sources of a file and both forms of ttl: a number in the first answer and a decimal
// string in the second.
TEST_F(SendTest, UploadSendsUrlOrBase64Bytes) {
  qq_->on("POST", "/v2/groups/G/files",
          Answer::json(200, R"({"file_uuid":"u1","file_info":"FI","ttl":3600})"));
  qq_->on("POST", "/v2/users/U/files",
          Answer::json(200, R"({"file_uuid":"u2","file_info":"FJ","ttl":"60"})"));
  // Both sources are given; the request checked below must carry the url and no file_data.
  auto by_url = run(
      upload_media(*client_, "1001", {TargetKind::kGroup, "G"}, 1, "https://img/x.png", "ignored"));
  ASSERT_TRUE(by_url.has_value()) << by_url.error().to_string();
  EXPECT_EQ(by_url->file_uuid, "u1");
  EXPECT_EQ(by_url->file_info, "FI");
  EXPECT_EQ(by_url->ttl, 3600);
  EXPECT_EQ(qq_->requests("POST", "/v2/groups/G/files").at(0).json(),
            json::parse(R"({"file_type":1,"srv_send_msg":false,"url":"https://img/x.png"})"));

  // The explicit length keeps the NUL byte and the byte after it. Without it the string would end
  // after "PNG", and the test would not show that binary data survives.
  std::string bytes("\x89PNG\0\1", 6);
  // An empty url selects the data branch, and type 4 is the upper end of the accepted range.
  auto by_data = run(upload_media(*client_, "1001", {TargetKind::kUser, "U"}, 4, "", bytes));
  ASSERT_TRUE(by_data.has_value());
  EXPECT_EQ(by_data->ttl, 60);
  // The expected text is encoded from the same raw bytes, so encoding them twice or cutting them
  // at the NUL would show up here.
  EXPECT_EQ(
      qq_->requests("POST", "/v2/users/U/files").at(0).json(),
      json::value(json::object{
          {"file_type", 4}, {"srv_send_msg", false}, {"file_data", net::base64_encode(bytes)}}));
}

TEST_F(SendTest, StreamChunkBodyWithDefaults) {
  qq_->on("POST", "/v2/users/U/stream_messages", Answer::json(200, R"({"id":"S1","timestamp":1})"));
  // Leaves the content type, input mode and input state unset, so the expected body shows the
  // defaults "text", "append" and 1.
  StreamChunk first{.index = 0, .content = "Hel", .msg_id = "m", .msg_seq = 1};
  auto r = run(send_stream_chunk(*client_, "1001", {TargetKind::kUser, "U"}, first));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The answer comes back as it was; its id "S1" is what the next chunk has to carry.
  EXPECT_EQ(*r, json::parse(R"({"id":"S1","timestamp":1})"));
  // Sets what the first chunk left at its default, to show that explicit values are not
  // overwritten, and uses event_id in place of msg_id and msg_seq.
  StreamChunk last{.index = 1,
                   .content_type = "markdown",
                   .content = "lo",
                   .input_mode = "replace",
                   .input_state = 10,
                   .stream_msg_id = "S1",
                   .is_wakeup = true,
                   .event_id = "e"};
  ASSERT_TRUE(run(send_stream_chunk(*client_, "1001", {TargetKind::kUser, "U"}, last)).has_value());
  auto seen = qq_->requests("POST", "/v2/users/U/stream_messages");
  ASSERT_EQ(seen.size(), 2u);
  // Index 0 must be present, while the unset stream_msg_id, is_wakeup and event_id must be absent.
  EXPECT_EQ(seen[0].json(), json::parse(R"({"index":0,"content_type":"text","content_raw":"Hel",
      "input_mode":"append","input_state":1,"msg_id":"m","msg_seq":1})"));
  EXPECT_EQ(seen[1].json(), json::parse(R"({"index":1,"content_type":"markdown","content_raw":"lo",
      "input_mode":"replace","input_state":10,"stream_msg_id":"S1","is_wakeup":true,"event_id":"e"})"));
}

TEST_F(SendTest, InteractionAck) {
  // A 204 without a body has to count as success.
  qq_->on("PUT", "/interactions/i-1", Answer::json(204, ""));
  ASSERT_TRUE(run(ack_interaction(*client_, "1001", "i-1", 0)).has_value());
  // The code must be sent even though it is 0; leaving it out would give {}.
  EXPECT_EQ(qq_->requests("PUT", "/interactions/i-1").at(0).json(), json::parse(R"({"code":0})"));
}

}  // namespace
}  // namespace talvik::qqapi
