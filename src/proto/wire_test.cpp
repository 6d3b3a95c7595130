// The wire form is the contract with apps written in other languages, so these tests read the
// encoded bytes themselves rather than round-tripping through the generated classes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "proto/app.h"

namespace talvik::proto {
namespace {

struct WireField {
  std::uint32_t tag;
  std::uint32_t wire;
  std::string bytes;     // length-delimited content
  std::uint64_t varint;  // varint value
};

std::uint64_t read_varint(const std::string& s, std::size_t& i) {
  std::uint64_t v = 0;
  for (int shift = 0; i < s.size(); shift += 7) {
    auto b = static_cast<std::uint8_t>(s[i++]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

// Top-level fields of one encoded message, in wire order.
std::vector<WireField> fields(const std::string& s) {
  std::vector<WireField> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t key = read_varint(s, i);
    WireField f{static_cast<std::uint32_t>(key >> 3), static_cast<std::uint32_t>(key & 7), {}, 0};
    if (f.wire == 0) {
      f.varint = read_varint(s, i);
    } else if (f.wire == 2) {
      auto len = read_varint(s, i);
      f.bytes = s.substr(i, len);
      i += len;
    } else {
      ADD_FAILURE() << "unexpected wire type " << f.wire;
      break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::uint32_t> tags(const std::string& s) {
  std::vector<std::uint32_t> t;
  for (const auto& f : fields(s)) t.push_back(f.tag);
  return t;
}

TEST(Wire, GroupMessageEventAtTag10) {
  v2::Event ev;
  ev.set_event_id("GROUP_AT_MESSAGE_CREATE:abc");
  ev.set_type(v2::GROUP_AT_MESSAGE_CREATE);
  ev.set_timestamp(1700000000123);
  auto* g = ev.mutable_group_message();
  g->set_bot_id("102000001");
  g->set_message_id("m1");
  g->set_group_openid("G1");
  g->mutable_author()->set_id("U1");
  g->set_content("hello");
  g->set_mentions_bot(true);

  auto top = fields(ev.SerializeAsString());
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].tag, 1u);
  EXPECT_EQ(top[0].bytes, "GROUP_AT_MESSAGE_CREATE:abc");
  EXPECT_EQ(top[1].tag, 2u);
  EXPECT_EQ(top[1].varint, 2u);
  EXPECT_EQ(top[2].tag, 3u);
  EXPECT_EQ(top[2].varint, 1700000000123u);
  EXPECT_EQ(top[3].tag, 10u);
  EXPECT_EQ(top[3].wire, 2u);

  auto payload = fields(top[3].bytes);
  ASSERT_EQ(tags(top[3].bytes), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(payload[0].bytes, "102000001");
  EXPECT_EQ(payload[5].varint, 1u);
  // EventUser with only `id` set: role and bot are omitted.
  EXPECT_EQ(tags(payload[3].bytes), (std::vector<std::uint32_t>{1}));
}

TEST(Wire, InteractionOrigin) {
  struct Case {
    const char* name;
    void (*set)(v2::InteractionEvent&);
    std::vector<std::uint32_t> tags;
  };
  const Case cases[] = {
      {"group", [](v2::InteractionEvent& i) { i.set_group_openid("G"); }, {1, 2, 3, 11}},
      {"user", [](v2::InteractionEvent& i) { i.set_user_openid("U"); }, {1, 2, 3, 10}},
      {"channel", [](v2::InteractionEvent& i) { i.set_channel_id("C"); }, {1, 2, 3, 12}},
      // A chosen origin is written even when its id is empty; no origin writes none of 10-12.
      {"empty channel", [](v2::InteractionEvent& i) { i.set_channel_id(""); }, {1, 2, 3, 12}},
      {"none", [](v2::InteractionEvent&) {}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v2::InteractionEvent i;
    i.set_bot_id("b");
    i.set_interaction_id("i");
    i.set_interaction_type(11);
    c.set(i);
    EXPECT_EQ(tags(i.SerializeAsString()), c.tags);
  }
  // The last origin set replaces the earlier one.
  v2::InteractionEvent i;
  i.set_user_openid("U");
  i.set_group_openid("G");
  EXPECT_EQ(tags(i.SerializeAsString()), (std::vector<std::uint32_t>{11}));
}

TEST(Wire, DefaultsAreOmitted) {
  EXPECT_EQ(v2::ToolListResult().SerializeAsString(), "");
  EXPECT_EQ(v2::AckResult().SerializeAsString(), "");
  v2::Event ev;
  ev.mutable_audit();  // payload present but empty
  EXPECT_EQ(tags(ev.SerializeAsString()), (std::vector<std::uint32_t>{16}));
}

TEST(Wire, NegativeInt32IsTenBytes) {
  v2::FfiError e;
  e.set_code(-1);
  const std::string s = e.SerializeAsString();
  ASSERT_EQ(s.size(), 11u);  // key + ten-byte varint
  EXPECT_EQ(static_cast<std::uint8_t>(s[0]), 0x08);
  EXPECT_EQ(static_cast<std::uint8_t>(s[10]), 0x01);
}

TEST(Wire, ResponseEnvelope) {
  v2::FfiResponse r;
  r.mutable_list_tools();
  EXPECT_EQ(tags(r.SerializeAsString()), (std::vector<std::uint32_t>{15}));
  v2::FfiResponse e;
  e.mutable_error()->set_code(1004);
  e.mutable_error()->set_message("空 FfiRequest");
  e.mutable_error()->set_kind(2);
  auto top = fields(e.SerializeAsString());
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].tag, 20u);
  EXPECT_EQ(tags(top[0].bytes), (std::vector<std::uint32_t>{1, 2, 5}));

  // The answer to a kv_set (6) and a recall (4) both carry an AckResult at their own number.
  v2::FfiResponse ack;
  ack.mutable_kv_set();
  EXPECT_EQ(tags(ack.SerializeAsString()), (std::vector<std::uint32_t>{6}));
}

// Field numbers of every message, read from the compiled descriptors: a renumbering in the
// .proto file breaks every app built before it.
TEST(Wire, FieldNumbers) {
  struct Case {
    const google::protobuf::Descriptor* d;
    std::vector<std::pair<const char*, int>> fields;
  };
  const Case cases[] = {
      {v2::SendMessageRequest::descriptor(),
       {{"bot_id", 1},
        {"target", 2},
        {"text", 3},
        {"markdown", 4},
        {"ark", 5},
        {"embed", 6},
        {"media", 7},
        {"keyboard", 8},
        {"reference", 9},
        {"msg_id", 10},
        {"event_id", 11}}},
      {v2::StreamSendMessageRequest::descriptor(),
       {{"bot_id", 1},
        {"target", 2},
        {"index", 3},
        {"content_type", 4},
        {"content", 5},
        {"input_mode", 6},
        {"input_state", 7},
        {"stream_msg_id", 8},
        {"msg_id", 9},
        {"event_id", 10},
        {"is_wakeup", 11}}},
      {v2::ChannelMessageEvent::descriptor(),
       {{"bot_id", 1},
        {"message_id", 2},
        {"guild_id", 3},
        {"channel_id", 4},
        {"author", 5},
        {"content", 6},
        {"attachments", 7},
        {"direct", 8}}},
      {v2::JoinRequestEvent::descriptor(),
       {{"bot_id", 1},
        {"group_openid", 2},
        {"join_request_id", 3},
        {"member_openid", 4},
        {"username", 5},
        {"union_openid", 6},
        {"risk_tips", 7},
        {"apply_at", 8},
        {"apply_source", 9},
        {"invited_by", 10},
        {"bot", 11},
        {"method", 12},
        {"verify_message", 13},
        {"review_qa_list", 14},
        {"strategy_id", 15}}},
      {v2::EventAttachment::descriptor(),
       {{"content_type", 1},
        {"filename", 2},
        {"height", 3},
        {"width", 4},
        {"size", 5},
        {"url", 6},
        {"voice_wav_url", 7},
        {"asr_refer_text", 8}}},
      {v2::SentMessage::descriptor(),
       {{"id", 1}, {"timestamp", 2}, {"ref_idx", 3}, {"audit_id", 4}, {"pending", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d->name());
    EXPECT_EQ(c.d->field_count(), static_cast<int>(c.fields.size()));
    for (const auto& [name, number] : c.fields) {
      const auto* f = c.d->FindFieldByName(name);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(f->number(), number) << name;
    }
  }
  // The body oneof holds exactly the five body kinds; keyboard, reference and the reply ids
  // go along with any of them.
  const auto* body = v2::SendMessageRequest::descriptor()->FindOneofByName("body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->field_count(), 5);
  // Every request kind is answered at the same number.
  const auto* req = v2::FfiRequest::descriptor()->FindOneofByName("kind");
  const auto* res = v2::FfiResponse::descriptor()->FindOneofByName("result");
  ASSERT_EQ(req->field_count(), 16);
  ASSERT_EQ(res->field_count(), 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(req->field(i)->number(), res->field(i)->number());
}

}  // namespace
}  // namespace talvik::proto
