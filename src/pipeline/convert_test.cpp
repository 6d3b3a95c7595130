/*
 * Checks the conversion of QQ dispatches into app events, the content and integer helpers, and the
 * event log line, against expected values written out by hand. Most tests walk a table: a row's
 * JSON text is parsed, run through the function under test and compared, with a trace that names
 * the failing row. The text members of a `ConvertedEvent` borrow from the parsed JSON, so the
 * parsed value stays in a named variable wherever those members are read later. The log-line tests
 * parse the built line back, and the last one feeds payloads through `gateway::parse_frame` to
 * compare the two ways of building the line. The tests share constants and helpers but no mutable
 * state, so they can run in any order.
 */
#include "pipeline/convert.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "gateway/frames.h"

namespace talvik::pipeline {
namespace {

namespace json = boost::json;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Large enough to need 41 bits, so its varint takes six bytes and the wire test really exercises
// the multi-byte encoding.
constexpr std::int64_t kNow = 1700000000123;
// The wire test writes this id's length, nine characters, as the literal byte 0x09, and the first
// row of `kRows` mentions the bot by this id. Both must change along with it.
constexpr std::string_view kBot = "102000001";

// A text that does not parse is recorded as a failure but does not stop the test. The caller then
// compares against whatever was filled in so far, so read the parse error first and the difference
// after it.
v2::Event expected_event(const std::string& text) {
  v2::Event e;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &e)) << text;
  return e;
}

// One dispatch and everything its conversion must give. Since the members are C strings compared
// with string views, "" stands for an empty view, and a row cannot tell an empty view from a
// default one.
struct Row {
  const char* name;
  const char* t;
  const char* event_id;
  // Parsed as JSON by the test, so the text "null" gives a JSON null and not a missing value.
  const char* d;     // the dispatch's `d` as the gateway sends it
  // Presence counts as well as value: `author { }` demands an author that is set but empty.
  // Numbers show the field's width: a JSON width of 4294967297 (2^32 + 1) is expected as 1, a size
  // of -1 as 2^64 - 1, and an `apply_at` of "-5" as 2^64 - 5. A list entry that is not an object
  // still gives an empty entry, so the lists keep their length.
  const char* want;  // the expected Event, text format, without event_id/type/timestamp
  const char* scene;
  // A direct message is addressed by its guild id, not its channel id: the row with guild "DG8"
  // and channel "C8" expects "DG8".
  const char* target;
  // Message rows expect the message id here, while interaction, user, group and join-request rows
  // expect the dispatch's event id. Audit rows expect nothing although they have an event id,
  // because an audit result opens no credential.
  const char* reply_id;
  // Compared only when `reply_id` is not empty. Without a credential the kind has no meaning, so
  // the value in such a row is not checked.
  ReplyKind kind;
  // The message id for message and audit rows. Interaction rows expect it empty even where the
  // payload names the message that carried the button, as with "MSG9".
  const char* correlation;
  const char* audit;
};

// Payloads shaped like QQ's own dispatches, trimmed of members the conversion ignores where
// that keeps the row readable.
const Row kRows[] = {
    {"group at message", "GROUP_AT_MESSAGE_CREATE", "GROUP_AT_MESSAGE_CREATE:e1",
     R"({"author":{"id":"E4F4AEA3","member_openid":"M0E4F4AE","union_openid":"UN1"},
         "content":" <@!102000001> 天气 ","group_id":"G-old","group_openid":"C9F778FE",
         "id":"ROBOT1.0_abc","timestamp":"2024-01-03T21:04:25+08:00"})",
     R"(group_message { bot_id: "102000001" message_id: "ROBOT1.0_abc" group_openid: "C9F778FE"
        author { id: "M0E4F4AE" } content: "天气" mentions_bot: true })",
     "group", "C9F778FE", "ROBOT1.0_abc", ReplyKind::kGroupMessage, "ROBOT1.0_abc", ""},
    {"group message mentioning the bot mid-text", "GROUP_MESSAGE_CREATE", "e2",
     R"({"author":{"id":"A1"},"content":"hi <qqbot-at-user id=\"B7\" /> there <@!X9>",
         "group_openid":"G2","id":"m2",
         "mentions":[{"id":"X9","is_you":false},{"member_openid":"B7","is_you":true}]})",
     R"(group_message { bot_id: "102000001" message_id: "m2" group_openid: "G2"
        author { id: "A1" } content: "hi   there <@!X9>" mentions_bot: true })",
     "group", "G2", "m2", ReplyKind::kGroupMessage, "m2", ""},
    {"group message without the bot", "GROUP_MESSAGE_CREATE", "e3",
     R"({"author":{"member_openid":"A2","bot":true,"roles":["2"]},"content":"<@!X9> yo",
         "group_openid":"G3","id":"m3","mentions":[{"id":"X9","is_you":false,"bot":false}]})",
     R"(group_message { bot_id: "102000001" message_id: "m3" group_openid: "G3"
        author { id: "A2" role: "admin" bot: true } content: "yo" })",
     "group", "G3", "m3", ReplyKind::kGroupMessage, "m3", ""},
    {"c2c content is not cleaned", "C2C_MESSAGE_CREATE", "C2C_MESSAGE_CREATE:e4",
     R"({"author":{"id":"ID1","user_openid":"U1"},"content":"<@!B> hello","id":"m4",
         "attachments":[{"content_type":"image/png","filename":"a.png","height":640,
         "width":480,"size":12345,"url":"https://x/a.png"}]})",
     R"(c2c_message { bot_id: "102000001" message_id: "m4" user_openid: "U1"
        content: "<@!B> hello" attachments { content_type: "image/png" filename: "a.png"
        height: 640 width: 480 size: 12345 url: "https://x/a.png" } })",
     "c2c", "U1", "m4", ReplyKind::kC2cMessage, "m4", ""},
    {"c2c sender falls back to author.id", "C2C_MESSAGE_CREATE", "e5",
     R"({"author":{"id":"ID2","user_openid":""},"content":"x","id":"m5"})",
     R"(c2c_message { bot_id: "102000001" message_id: "m5" user_openid: "ID2" content: "x" })",
     "c2c", "ID2", "m5", ReplyKind::kC2cMessage, "m5", ""},
    {"channel at message, owner first", "AT_MESSAGE_CREATE", "AT_MESSAGE_CREATE:e6",
     R"({"author":{"avatar":"http://a","bot":false,"id":"1234","username":"张三",
         "roles":["4","2"]},"channel_id":"100010","content":"<@!2345> 签到",
         "guild_id":"18700000000001","id":"08e0","mentions":[{"bot":true,"id":"2345"}],
         "seq":1})",
     R"(channel_message { bot_id: "102000001" message_id: "08e0" guild_id: "18700000000001"
        channel_id: "100010" author { id: "1234" role: "owner" } content: "签到" })",
     "channel", "100010", "08e0", ReplyKind::kChannelMessage, "08e0", ""},
    {"channel message, role text", "MESSAGE_CREATE", "e7",
     R"({"author":{"user_openid":"UO","roles":["11"],"role":"member"},"channel_id":"C7",
         "content":"plain","guild_id":"G7","id":"m7"})",
     R"(channel_message { bot_id: "102000001" message_id: "m7" guild_id: "G7" channel_id: "C7"
        author { id: "UO" role: "member" } content: "plain" })",
     "channel", "C7", "m7", ReplyKind::kChannelMessage, "m7", ""},
    {"direct message", "DIRECT_MESSAGE_CREATE", "e8",
     R"({"author":{"id":"9"},"channel_id":"C8","content":"hi","guild_id":"DG8","id":"m8",
         "src_guild_id":"S"})",
     R"(channel_message { bot_id: "102000001" message_id: "m8" guild_id: "DG8" channel_id: "C8"
        author { id: "9" } content: "hi" direct: true })",
     "direct", "DG8", "m8", ReplyKind::kChannelMessage, "m8", ""},
    {"interaction from a group", "INTERACTION_CREATE", "INTERACTION_CREATE:e9",
     R"({"application_id":"102000001","chat_type":1,"data":{"resolved":{"button_data":"",
         "feature_id":"F1","button_id":"b1","message_id":"MSG9"},"type":11},
         "group_member_openid":"GM","group_openid":"G9","user_openid":"U9","id":"I9",
         "scene":"group","type":11,"version":1})",
     R"(interaction { bot_id: "102000001" interaction_id: "I9" interaction_type: 11
        group_openid: "G9" button_data: "F1" message_id: "MSG9" })",
     "interaction", "G9", "INTERACTION_CREATE:e9", ReplyKind::kOther, "", ""},
    {"interaction from a channel", "INTERACTION_CREATE", "e10",
     R"({"user_openid":"U10","channel_id":"C10","guild_id":"G10","id":"I10","type":13,
         "data":{"resolved":{"button_id":"b10"}}})",
     R"(interaction { bot_id: "102000001" interaction_id: "I10" interaction_type: 13
        channel_id: "C10" button_data: "b10" })",
     "interaction", "C10", "e10", ReplyKind::kOther, "", ""},
    {"interaction from a user", "INTERACTION_CREATE", "e11",
     R"({"user_openid":"U11","id":"I11","type":"11","data":{"resolved":null}})",
     R"(interaction { bot_id: "102000001" interaction_id: "I11" user_openid: "U11" })",
     "interaction", "U11", "e11", ReplyKind::kOther, "", ""},
    {"interaction with c2c scene and no ids", "INTERACTION_CREATE", "e12",
     R"({"scene":"c2c","id":"I12","type":12})",
     R"(interaction { bot_id: "102000001" interaction_id: "I12" interaction_type: 12
        user_openid: "" })",
     "interaction", "", "e12", ReplyKind::kOther, "", ""},
    {"friend add", "FRIEND_ADD", "FRIEND_ADD:e13",
     R"({"openid":"U13","scene":1,"timestamp":1700000000})",
     R"(user { bot_id: "102000001" user_openid: "U13" })", "c2c", "U13", "FRIEND_ADD:e13",
     ReplyKind::kOther, "", ""},
    {"c2c messages rejected", "C2C_MSG_REJECT", "e14",
     R"({"user_openid":"U14","openid":"O14","scene":"friend"})",
     R"(user { bot_id: "102000001" user_openid: "U14" scene: "friend" })", "c2c", "U14", "e14",
     ReplyKind::kOther, "", ""},
    {"bot added to a group", "GROUP_ADD_ROBOT", "e15",
     R"({"group_openid":"G15","op_member_openid":"OP15","timestamp":1700000000})",
     R"(group { bot_id: "102000001" group_openid: "G15" operator_openid: "OP15" })", "group", "G15",
     "e15", ReplyKind::kOther, "", ""},
    {"member removed", "GROUP_MEMBER_REMOVE", "e16",
     R"({"group_openid":"G16","op_member_openid":"","operator_openid":"OP16",
         "member_openid":"M16"})",
     R"(group { bot_id: "102000001" group_openid: "G16" operator_openid: "OP16"
        member_openid: "M16" })",
     "group", "G16", "e16", ReplyKind::kOther, "", ""},
    {"audit passed, time as text", "MESSAGE_AUDIT_PASS", "e17",
     R"({"audit_id":"A17","audit_time":"123","message_id":"M17","guild_id":"g"})",
     R"(audit { bot_id: "102000001" audit_id: "A17" message_id: "M17" audit_time: 123 })", "audit",
     "", "", ReplyKind::kOther, "M17", "A17"},
    {"audit rejected, time as number", "MESSAGE_AUDIT_REJECT", "e18",
     R"({"audit_id":"A18","audit_time":123,"message_id":"M18"})",
     R"(audit { bot_id: "102000001" audit_id: "A18" message_id: "M18" audit_time: 123 })", "audit",
     "", "", ReplyKind::kOther, "M18", "A18"},
    {"join request", "GROUP_JOIN_REQUEST", "e19",
     R"({"group_openid":"G19","join_request_id":"J19","member_openid":"M19","username":"李四",
         "union_openid":"UN19","risk_tips":"新号","apply_at":"-5","apply_source":"search",
         "invited_by":"I19","bot":true,"verify_info":{"method":"qa","verify_message":"你好",
         "review_qa_list":[{"question":"Q1","answer":"A1"},{"question":"Q2"},7]},
         "auto_approved":{"strategy_id":"S19"}})",
     R"(join_request { bot_id: "102000001" group_openid: "G19" join_request_id: "J19"
        member_openid: "M19" username: "李四" union_openid: "UN19" risk_tips: "新号"
        apply_at: 18446744073709551611 apply_source: "search" invited_by: "I19" bot: true
        method: "qa" verify_message: "你好" review_qa_list { question: "Q1" answer: "A1" }
        review_qa_list { question: "Q2" } review_qa_list { } strategy_id: "S19" })",
     "group", "G19", "e19", ReplyKind::kOther, "", ""},
    // Nothing usable at all: the conversion still succeeds with empty values.
    {"group message with null d", "GROUP_AT_MESSAGE_CREATE", "", "null",
     R"(group_message { bot_id: "102000001" author { } mentions_bot: true })", "group", "", "",
     ReplyKind::kGroupMessage, "", ""},
    {"mistyped members", "GROUP_MESSAGE_CREATE", "e21",
     R"({"author":"nobody","content":42,"group_openid":["G"],"id":7,"mentions":{"is_you":true},
         "attachments":{"url":"x"}})",
     R"(group_message { bot_id: "102000001" author { } })", "group", "", "",
     ReplyKind::kGroupMessage, "", ""},
    {"mistyped author and attachments", "AT_MESSAGE_CREATE", "e22",
     R"({"author":{"id":5,"user_openid":"U22","roles":"4","role":3,"bot":"true"},
         "channel_id":"C22","id":"m22","attachments":[{"height":"10","width":4294967297,
         "size":-1,"url":7},"junk"]})",
     R"(channel_message { bot_id: "102000001" message_id: "m22" channel_id: "C22"
        author { id: "U22" } attachments { width: 1 size: 18446744073709551615 }
        attachments { } })",
     "channel", "C22", "m22", ReplyKind::kChannelMessage, "m22", ""},
};

// Runs every row through one conversion and checks the message and the accompanying views
// separately, because scene, target and the ids are not all part of the message itself.
TEST(ConvertEvent, Table) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    // Has to outlive `conv`: target, reply id, correlation id and audit id may be views into this
    // value, and they are compared further down.
    const json::value d = json::parse(r.d);
    auto conv = convert_event(kBot, r.t, r.event_id, d, kNow);
    // A fatal failure leaves the whole test, so the rows after it are not run. The lines below
    // dereference both the optional and the pointer, which is why this cannot be a plain EXPECT.
    ASSERT_TRUE(conv.has_value());
    ASSERT_NE(conv->event, nullptr);

    v2::Event want = expected_event(r.want);
    // The three header fields follow the same rule for every row, so they are filled in here and
    // left out of the rows' text. The type comes from `event_type_for_dispatch`, which has its own
    // test; a wrong mapping there would go unnoticed here.
    want.set_event_id(r.event_id);
    want.set_type(event_type_for_dispatch(r.t));
    want.set_timestamp(kNow);
    std::string diff;
    MessageDifferencer differ;
    // Must be set before `Compare`, which writes the differences into `diff` as it goes. The
    // default comparison is exact: unset and empty submessages differ, and repeated fields must
    // match in order.
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(want, *conv->event)) << diff;

    EXPECT_EQ(conv->scene, r.scene);
    EXPECT_EQ(conv->target, r.target);
    EXPECT_EQ(conv->reply_id, r.reply_id);
    if (!std::string_view(r.reply_id).empty()) {
      EXPECT_EQ(conv->reply_kind, r.kind);
    }
    EXPECT_EQ(conv->correlation_id, r.correlation);
    EXPECT_EQ(conv->audit_id, r.audit);
  }
}

// Covers the mapping from dispatch name to number, then from number to payload. The lookup is
// exact and case-sensitive, so a lower-case name gives EVENT_TYPE_UNSPECIFIED.
TEST(ConvertEvent, TypeNumbers) {
  const std::pair<const char*, v2::EventType> cases[] = {
      {"C2C_MESSAGE_CREATE", v2::C2C_MESSAGE_CREATE},
      {"AT_MESSAGE_CREATE", v2::CHANNEL_AT_MESSAGE_CREATE},
      {"MESSAGE_CREATE", v2::CHANNEL_MESSAGE_CREATE},
      {"GROUP_JOIN_REQUEST", v2::GROUP_JOIN_REQUEST},
      // The framework's own names are not what QQ sends.
      {"CHANNEL_AT_MESSAGE_CREATE", v2::EVENT_TYPE_UNSPECIFIED},
      {"READY", v2::EVENT_TYPE_UNSPECIFIED},
      {"group_at_message_create", v2::EVENT_TYPE_UNSPECIFIED},
      {"", v2::EVENT_TYPE_UNSPECIFIED},
  };
  for (const auto& [t, type] : cases) EXPECT_EQ(event_type_for_dispatch(t), type) << t;
  // A well-formed object does not help an unknown type: the name alone decides whether there is a
  // result.
  EXPECT_FALSE(convert_event(kBot, "PUBLIC_MESSAGE_DELETE", "e", json::object{}, kNow));

  // Every one of the twenty types converts, to the payload its number calls for.
  const std::pair<v2::EventType, v2::Event::PayloadCase> payloads[] = {
      {v2::C2C_MESSAGE_CREATE, v2::Event::kC2CMessage},
      {v2::GROUP_AT_MESSAGE_CREATE, v2::Event::kGroupMessage},
      {v2::GROUP_MESSAGE_CREATE, v2::Event::kGroupMessage},
      {v2::CHANNEL_AT_MESSAGE_CREATE, v2::Event::kChannelMessage},
      {v2::CHANNEL_MESSAGE_CREATE, v2::Event::kChannelMessage},
      {v2::DIRECT_MESSAGE_CREATE, v2::Event::kChannelMessage},
      {v2::INTERACTION_CREATE, v2::Event::kInteraction},
      {v2::FRIEND_ADD, v2::Event::kUser},
      {v2::FRIEND_DEL, v2::Event::kUser},
      {v2::C2C_MSG_RECEIVE, v2::Event::kUser},
      {v2::C2C_MSG_REJECT, v2::Event::kUser},
      {v2::GROUP_ADD_ROBOT, v2::Event::kGroup},
      {v2::GROUP_DEL_ROBOT, v2::Event::kGroup},
      {v2::GROUP_MSG_RECEIVE, v2::Event::kGroup},
      {v2::GROUP_MSG_REJECT, v2::Event::kGroup},
      {v2::GROUP_MEMBER_ADD, v2::Event::kGroup},
      {v2::GROUP_MEMBER_REMOVE, v2::Event::kGroup},
      {v2::MESSAGE_AUDIT_PASS, v2::Event::kAudit},
      {v2::MESSAGE_AUDIT_REJECT, v2::Event::kAudit},
      {v2::GROUP_JOIN_REQUEST, v2::Event::kJoinRequest},
  };
  // Uses a JSON null as `d`, so the payload case can only come from the type. It also shows that
  // each type converts without any data.
  for (const auto& [type, payload] : payloads) {
    // `event_type_name` gives the framework's name, which for two channel types is not the name QQ
    // sends. Those two are swapped for QQ's spelling below; otherwise the conversion would return
    // nullopt for them.
    std::string t(proto::event_type_name(type));
    if (type == v2::CHANNEL_AT_MESSAGE_CREATE) t = "AT_MESSAGE_CREATE";
    if (type == v2::CHANNEL_MESSAGE_CREATE) t = "MESSAGE_CREATE";
    SCOPED_TRACE(t);
    // The `d` passed here is a temporary that is gone after this statement, so only `event`, which
    // `conv` owns, is read afterwards and none of the views.
    auto conv = convert_event(kBot, t, "id", json::value(), kNow);
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->event->type(), type);
    EXPECT_EQ(conv->event->payload_case(), payload);
  }
}

TEST(ConvertEvent, WireOfAGroupMessageAndAGroupInteraction) {
  // What an app receives: the payload at tag 10 after the three header fields; an interaction
  // from a group writes the origin at tag 11 only.
  auto group = convert_event(kBot, "GROUP_AT_MESSAGE_CREATE", "E1",
                             json::parse(R"({"id":"m","group_openid":"G","content":"hi"})"), kNow);
  const std::string bytes = group->event->SerializeAsString();
  // The literal is split around "E1" because a hex escape takes in every hex digit that follows:
  // "\x02E1" would be read as one escape. The bytes are key 0x0a (field 1, length-delimited),
  // length 2, "E1", key 0x10 (field 2, varint), the type number 2, and key 0x18 (field 3, varint),
  // seven in all.
  std::string head = std::string(
      "\x0a\x02"
      "E1"
      "\x10\x02"
      "\x18",
      7);
  // Encodes the timestamp as a protobuf varint: seven bits at a time, lowest first, with the top
  // bit set on each byte except the last. For `kNow` the low seven bits are 123 (0x7b), so the
  // first byte is 0xfb. The loop ends because the unsigned shift fills with zeros, which brings
  // the value below 0x80 after five shifts.
  for (auto v = static_cast<std::uint64_t>(kNow);; v >>= 7) {
    if (v < 0x80) {
      head.push_back(static_cast<char>(v));
      break;
    }
    head.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  head.push_back('\x52');  // tag 10, length-delimited
  // Only the header and the payload's key are compared byte by byte, which relies on fields being
  // written in field-number order. The payload's length and body are left to the round trip below.
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  v2::Event round;
  ASSERT_TRUE(round.ParseFromString(bytes));
  EXPECT_EQ(round.group_message().bot_id(), kBot);

  // The data holds both a group and a user id, so the result shows which one becomes the origin.
  // The user id must not be written next to the group's.
  auto inter = convert_event(kBot, "INTERACTION_CREATE", "E2",
                             json::parse(R"({"id":"I","scene":"group","group_openid":"G",
                                             "user_openid":"U","type":11})"),
                             kNow);
  const std::string payload = inter->event->interaction().SerializeAsString();
  // bot_id, interaction_id, interaction_type, then tag 11 (0x5a) "G"; no 0x52 or 0x62 key.
  const std::string want =
      std::string("\x0a\x09") + std::string(kBot) + "\x12\x01I" + "\x18\x0b" + "\x5a\x01G";
  // Comparing the whole payload makes any extra field fail, not only a wrong one. Field 11 gives
  // key 11 * 8 + 2 = 0x5a and field 12 gives 0x62, which is how the origin is told apart on the
  // wire.
  EXPECT_EQ(payload, want);
}

// One call of `clean_content`. `mentions` is JSON text, so "null" tests a JSON null and not a null
// pointer.
struct CleanCase {
  const char* name;
  const char* content;
  const char* mentions;
  const char* want;
};

// The order of the steps decides the results. In "hi <@!O> and <@!B>" the bot's mention becomes a
// space, the other one stays because it is not leading, and the final trim removes the trailing
// space. A bot tag closed by " >" is outside the six replaced forms listed here, but it still
// disappears at the start of a message, where a tag of anyone is stripped.
TEST(CleanContent, Table) {
  const CleanCase cases[] = {
      {"bot mention then text", "<@!B> hello", R"([{"id":"B","is_you":true}])", "hello"},
      {"leading tag of anyone", "<qqbot-at-user id=\"X\" />  hi", "null", "hi"},
      {"leading tag any case", "<QQBOT-AT-USER id='Z'/>hi", "[]", "hi"},
      {"unterminated tag", "<@abc", "[]", "<@abc"},
      {"several leading tags", " <@!1> <@2>\t<@!3>  go ", "[]", "go"},
      {"bot mention in the middle", "a<@B>b", R"([{"id":"B","bot":true}])", "a b"},
      {"all six forms by member_openid",
       "1<@!M>2<@M>3<qqbot-at-user id=\"M\" />4<qqbot-at-user id=\"M\"/>5"
       "<qqbot-at-user id='M' />6<qqbot-at-user id='M'/>7",
       R"([{"member_openid":"M","is_you":true}])", "1 2 3 4 5 6 7"},
      {"other people's mentions stay mid-text", "hi <@!O> and <@!B>",
       R"([{"id":"O","is_you":false},{"id":"B","is_you":true}])", "hi <@!O> and"},
      {"is_you must be a boolean", "x <@!B>", R"([{"id":"B","is_you":"true"}])", "x <@!B>"},
      {"single byte stops the loop", "<", "[]", "<"},
      {"mention only", "<@!B>", R"([{"id":"B","is_you":true}])", ""},
      {"unicode spaces trimmed", "\xe3\x80\x80<@!9>\xc2\xa0ok\xe2\x80\x83", "[]", "ok"},
      {"tag without closing marker", "<qqbot-at-user id=\"B\" >x", R"([{"id":"B","is_you":true}])",
       "x"},
      {"short qqbot prefix is not a tag", "<qqbot-at-use>", "[]", "<qqbot-at-use>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Named because `clean_content` takes a pointer to it, which must stay valid during the call.
    const json::value mentions = json::parse(c.mentions);
    EXPECT_EQ(clean_content(c.content, &mentions), c.want);
  }
}

// No time is measured, so a loss of linear behaviour shows up as a very long run and not as a
// failed comparison.
TEST(CleanContent, HostileSizesStayLinear) {
  // Megabytes of near-markup with a long mention list: every case must finish quickly (a
  // quadratic scan would take minutes here).
  json::array mentions;
  // Every entry is marked as the bot, so all 2000 ids are candidates for replacement. Searching
  // the content once per id would cost about 2.8 billion byte steps, for one markup form alone, on
  // the 1.4 MB text of repeated mentions below.
  for (int i = 0; i < 2000; ++i) {
    mentions.push_back(json::object{{"id", "ID" + std::to_string(i)}, {"is_you", true}});
  }
  const json::value m(std::move(mentions));
  std::string open_tags;
  // 800,000 bytes of tag openings with no closing character. Looking for the end of each one anew
  // would be quadratic; as none is a complete tag, the text must come back unchanged.
  for (int i = 0; i < 400000; ++i) open_tags += "<@";
  std::string many_marks;
  // Each of these is a mention of the bot and turns into a space, so the trim at the end leaves
  // nothing.
  for (int i = 0; i < 200000; ++i) many_marks += "<@!ID7>";
  // A quoted id that never ends: the scan may run to the end of the text once, and the unfinished
  // tag must be kept in full.
  std::string quotes = "<qqbot-at-user id=\"" + std::string(3'000'000, 'a');
  EXPECT_EQ(clean_content(open_tags, &m), open_tags);
  EXPECT_EQ(clean_content(many_marks, &m), "");
  EXPECT_EQ(clean_content(quotes, &m).size(), quotes.size());
}

// Zero doubles as the answer for bad input, so a caller cannot tell an invalid value from a real
// 0. The 64-bit signed range is tested at both ends: the text for -2^63 comes back as 2^63, while
// the text for +2^63 is out of range and gives 0. The quotes inside the raw strings decide whether
// a row is a JSON string or a JSON number.
TEST(QqInteger, Table) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"123", 123},
      {R"("123")", 123},
      {R"("+7")", 7},
      {R"("-1")", 18446744073709551615u},
      {"-2", 18446744073709551614u},
      {R"("9223372036854775807")", 9223372036854775807u},
      {R"("-9223372036854775808")", 9223372036854775808u},
      {R"("9223372036854775808")", 0},
      {"9223372036854775808", 0},  // parsed as an unsigned integer of 2^63
      {R"("17e8")", 0},
      {R"("")", 0},
      {R"("+")", 0},
      {R"(" 1")", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"true", 0},
      {"null", 0},
      {R"(["1"])", 0},
  };
  for (const auto& [text, want] : cases) {
    const json::value v = json::parse(text);
    EXPECT_EQ(qq_integer(&v), want) << text;
  }
  // A null pointer is what a lookup of an absent member yields, so it has to count as 0 like any
  // other unusable value.
  EXPECT_EQ(qq_integer(nullptr), 0u);
}

// ---- the EVENT line -------------------------------------------------------------------------

std::string text(const json::object& o, std::string_view key) {
  // `if_contains` returns null for an absent key and does not throw. The marker returned for a
  // missing or non-string member keeps it distinct from an empty string, so an expectation of ""
  // also proves that the member is there.
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return "<missing>";
  return std::string(v->as_string());
}

// Builds the line by serialising the parsed `d`, then parses it back, so the tests look at members
// and not at spacing or member order. A line that is not valid JSON makes the parse throw, which
// fails the test.
json::object event_line(std::string_view t, const std::string& d_text,
                        std::string_view event_id = "E") {
  // Kept until the line is built, since `event_line_json` reads the views in `conv`.
  const json::value d = json::parse(d_text);
  auto conv = convert_event(kBot, t, event_id, d, kNow);
  // An ASSERT would not compile in a function that returns a value. The next statement
  // dereferences `conv` whatever the outcome, so callers must pass one of the twenty known types.
  EXPECT_TRUE(conv);
  const std::string line = event_line_json(t, kBot, event_id, *conv, d);
  return json::parse(line).as_object();
}

TEST(EventLine, Members) {
  auto o = event_line("GROUP_AT_MESSAGE_CREATE",
                      R"({"author":{"member_openid":"M1","id":"I1","username":"小明"},
                          "content":"  hi  ","group_openid":"G","id":"m"})");
  EXPECT_EQ(text(o, "t"), "GROUP_AT_MESSAGE_CREATE");
  EXPECT_EQ(text(o, "bot"), kBot);
  EXPECT_EQ(text(o, "id"), "E");
  EXPECT_EQ(text(o, "scene"), "group");
  EXPECT_EQ(text(o, "target"), "G");
  // The author has both a `member_openid` and an `id`; the first one wins.
  EXPECT_EQ(text(o, "sender"), "M1");
  EXPECT_EQ(text(o, "sender_name"), "小明");
  EXPECT_EQ(text(o, "summary"), "hi");
  // `raw` is nested JSON for a small payload, not a string holding JSON. The check is fatal
  // because the next line reads it as an object.
  ASSERT_TRUE(o.at("raw").is_object());
  EXPECT_EQ(text(o.at("raw").as_object(), "group_openid"), "G");
}

// Pins down which id counts as the sender and what the summary falls back to. Blank content counts
// as none, so two attachments give a count of 2, whereas an empty attachment list gives an empty
// summary.
TEST(EventLine, SenderAndSummaryRules) {
  struct Case {
    const char* name;
    const char* t;
    const char* d;
    const char* sender;
    const char* summary;
  };
  // The long strings are declared before the table because its rows keep only pointers into them
  // through `c_str()`; they must live, unmodified, until the loop ends.
  const std::string long_text(200, 'x');
  const std::string long_cjk = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "字";
    return s;
  }();
  // Each of these characters takes three bytes in UTF-8, so 120 characters are 360 bytes. A limit
  // counted in bytes would keep only 40 of them.
  const std::string cut_cjk = long_cjk.substr(0, 120 * 3);
  const std::string cut_text = long_text.substr(0, 120);
  const std::string d_long = R"({"content":")" + long_text + R"("})";
  const std::string d_cjk = R"({"content":")" + long_cjk + R"("})";
  const Case cases[] = {
      {"author union before id", "C2C_MESSAGE_CREATE",
       R"({"author":{"union_openid":"UN","id":"I"}})", "UN", ""},
      {"falls back to d", "GROUP_ADD_ROBOT", R"({"author":{},"operator_openid":"OP"})", "OP", ""},
      {"d.user_openid first", "FRIEND_ADD", R"({"user_openid":"U","member_openid":"M"})", "U", ""},
      {"attachments only", "C2C_MESSAGE_CREATE",
       R"({"content":"  ","attachments":[{},{"url":"u"}]})", "", "[附件 ×2]"},
      {"interaction type", "INTERACTION_CREATE", R"({"type":11})", "", "互动回调 type=11"},
      {"interaction without type", "INTERACTION_CREATE", R"({})", "", "互动回调 type=0"},
      {"audit", "MESSAGE_AUDIT_REJECT", R"({"audit_id":"A1"})", "", "audit_id=A1"},
      {"audit without id", "MESSAGE_AUDIT_PASS", R"({})", "", "audit_id="},
      {"nothing", "FRIEND_DEL", R"({"attachments":[]})", "", ""},
      {"120 ascii characters", "C2C_MESSAGE_CREATE", d_long.c_str(), "", cut_text.c_str()},
      {"120 characters, not bytes", "C2C_MESSAGE_CREATE", d_cjk.c_str(), "", cut_cjk.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = event_line(c.t, c.d);
    EXPECT_EQ(text(o, "sender"), c.sender);
    EXPECT_EQ(text(o, "summary"), c.summary);
  }
}

TEST(EventLine, RawIsCutAt4096Bytes) {
  // Build a d whose compact text is exactly `size` bytes, ending in multi-byte characters so
  // that the cut has to respect a character boundary.
  auto make_d = [](std::size_t size) {
    // The fixed parts take 12 bytes in front and 2 behind. What is left is filled with three-byte
    // characters, after zero to two 'a's that absorb the remainder: size 4096 leaves 4082, which
    // is two 'a's and 1360 characters.
    const std::size_t filler = size - 14;  // {"content":"…"}
    std::string d = R"({"content":")" + std::string(filler % 3, 'a');
    for (std::size_t i = 0; i < filler / 3; ++i) d += "字";
    return d + R"("})";
  };
  {
    // Exactly at the limit the payload is still embedded whole; one byte more, in the loop below,
    // turns it into a cut string.
    const std::string d = make_d(4096);
    ASSERT_EQ(d.size(), 4096u);
    auto o = event_line("C2C_MESSAGE_CREATE", d);
    EXPECT_TRUE(o.at("raw").is_object());
  }
  // These sizes place the cut differently. At 4097 and 3,000,000 bytes, position 4096 is already a
  // character boundary; at 5000 it lies one byte into a character, so the kept text ends at 4095.
  for (std::size_t size : {std::size_t{4097}, std::size_t{5000}, std::size_t{3'000'000}}) {
    const std::string d = make_d(size);
    ASSERT_EQ(d.size(), size);
    auto o = event_line("C2C_MESSAGE_CREATE", d);
    ASSERT_TRUE(o.at("raw").is_string());
    const std::string raw(o.at("raw").as_string());
    // The number in the mark is the size of the full compact text, not of the part that was kept.
    const std::string mark = "…（载荷截断，原 " + std::to_string(size) + " 字节）";
    ASSERT_TRUE(raw.ends_with(mark)) << raw.substr(raw.size() - 80);
    const std::string head = raw.substr(0, raw.size() - mark.size());
    EXPECT_LE(head.size(), 4096u);
    // Backing up to a character boundary drops at most two bytes of a three-byte character, hence
    // 4094 as the lower bound.
    EXPECT_GE(head.size(), 4094u);
    EXPECT_EQ(head, d.substr(0, head.size()));
  }
}

// The line built from the frame's own text of `d` must be the line built by serialising the
// parsed `d`, whatever the frame's text looks like: copied where it is already compact,
// serialised where it is not.
TEST(EventLine, FromTheFrameTextEqualsTheSerialisedLine) {
  const std::string cjk_4095 = [] {
    // Adds characters while one more (3 bytes) and the closing quote and brace (2 bytes) still
    // fit, then pads with 'a'. That makes 12 + 1360 * 3 + 1 + 2 = 4095 bytes, just under the
    // limit.
    std::string s = R"({"content":")";
    while (s.size() + 3 + 2 <= 4095) s += "字";
    return s + std::string(4095 - s.size() - 2, 'a') + R"("})";
  }();
  const std::string cjk_over = [] {
    // The characters start at byte 12, and 4096 - 12 = 4084 is 1361 characters plus one byte, so
    // the cut has to move back to 4095.
    std::string s = R"({"content":")";  // the cut at 4096 falls inside a character
    while (s.size() < 5000) s += "字";
    return s + R"("})";
  }();
  const std::string escapes_over = [] {
    std::string s = R"({"content":")";
    while (s.size() < 6000) s += R"(\n\u0001\"\\)";
    return s + R"("})";
  }();
  // The white space makes this text 5018 bytes while its compact form has 5014. The mark must
  // carry the compact size, which copying from this text would get wrong.
  const std::string spaced_over = R"({ "content" : ")" + std::string(5000, 'x') + R"(" })";
  struct Case {
    const char* name;
    std::string d;
    bool compact;  // whether the frame's text is the line's raw text as it stands
  };
  const Case cases[] = {
      {"compact message", R"({"author":{"member_openid":"M"},"content":"hi","id":"m","n":7})",
       true},
      {"serialiser's escapes", R"({"content":"a\"b\\c\nd\te\rf\bg\fh\u0001\u001f\u0000"})", true},
      {"raw unicode", R"({"content":"中文 😀 é","author":{"username":"小明"}})", true},
      {"DEL and slash as they are", "{\"content\":\"\x7f/\"}", true},
      {"64-bit integers", R"({"a":18446744073709551615,"b":-9223372036854775808,"c":0,"d":-1})",
       true},
      {"not an object", R"(["a",1,null,true,false,{"k":[]}])", true},
      {"string", R"("text")", true},
      {"escaped slash", R"({"content":"a\/b"})", false},
      {"escaped non-ASCII", R"({"content":"\u00e9\u4e2d"})", false},
      {"surrogate pair", R"({"content":"\ud83d\ude00"})", false},
      {"escaped ASCII letter", R"({"content":"\u0041"})", false},
      {"long form of a short escape", R"({"content":"\u000a"})", false},
      {"upper-case hex", R"({"content":"\u001F"})", false},
      {"escape in a member name", R"({"con\u0074ent":"x"})", false},
      {"white space", R"({ "content" : "hi", "n" : [1, 2] })", false},
      {"line breaks", "{\"content\":\"hi\",\n\"n\":1}", false},
      {"fraction", R"({"n":1.5})", false},
      {"exponent", R"({"n":1e3})", false},
      {"negative zero", R"({"n":-0})", false},
      {"beyond 64 bits", R"({"n":18446744073709551616,"m":1})", false},
      {"below int64", R"({"n":-9223372036854775809})", false},
      {"repeated member", R"({"content":"a","content":"b"})", false},
      {"repeated member deeper", R"({"author":{"id":"a","id":"b"},"x":{"y":1}})", false},
      {"4095 bytes", cjk_4095, true},
      {"over the limit, cut inside a character", cjk_over, true},
      {"over the limit with escapes", escapes_over, true},
      {"over the limit with white space", spaced_over, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `d` comes from a real frame, so the text and the parsed value reach the test together, as
    // `parse_frame` hands them out.
    const std::string frame = R"({"op":0,"s":3,"t":"C2C_MESSAGE_CREATE","d":)" + c.d + "}";
    auto p = gateway::parse_frame(frame);
    ASSERT_TRUE(p);
    // The slice must be the payload byte for byte, white space included; otherwise the comparisons
    // below would test some other text.
    ASSERT_EQ(p->d_text, c.d);
    auto conv = convert_event(kBot, "C2C_MESSAGE_CREATE", "E", p->d, kNow);
    ASSERT_TRUE(conv);
    // The reference line: no source text is given, so `d` has to be serialised.
    const std::string serialised = event_line_json("C2C_MESSAGE_CREATE", kBot, "E", *conv, p->d);
    const std::string from_text =
        event_line_json("C2C_MESSAGE_CREATE", kBot, "E", *conv, p->d, 6, p->d_text);
    // Fatal, because the next line skips these six characters to compare the rest. The prefix is
    // the only permitted difference between the two lines.
    ASSERT_TRUE(from_text.starts_with("      "));
    EXPECT_EQ(from_text.substr(6), serialised);
    // The row's claim is the truth (the text is the serialiser's own) and the check agrees,
    // so that the copy is taken exactly where it gives the same line.
    EXPECT_EQ(json::serialize(p->d) == c.d, c.compact);
    // The two kinds of wrong answer differ in cost: a false "yes" would copy text that changes the
    // line, while a false "no" would only serialise without need and leave the line right. This
    // check catches the second kind, which comparing the lines cannot.
    EXPECT_EQ(is_compact_text_of(p->d_text, p->d), c.compact);
  }
}

}  // namespace
}  // namespace talvik::pipeline
