#include <gtest/gtest.h>

#include <string>

#include "core/testing/matchers.h"
#include "proto/app.h"

namespace talvik::proto {
namespace {

using core::testing::HasError;

// Takes ints so that values above 0x7f can be written without a cast. Building by push_back keeps
// zero bytes, which a C string literal would cut off.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

struct BadCase {
  const char* name;
  std::string wire;
  const char* error;
};

// Each case breaks exactly one rule; the rest of the bytes are well-formed FfiRequest data.
TEST(Decode, NamesTheFault) {
  const BadCase cases[] = {
      {"truncated varint", bytes({0x2a, 0x80}), "invalid varint"},
      {"ten-byte varint with high bits",
       bytes({0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), "invalid varint"},
      {"tag zero", bytes({0x00, 0x01}), "invalid tag value: 0"},
      {"wire type 7", bytes({0x0f}), "invalid wire type value: 7"},
      {"known field, wrong wire type", bytes({0x08, 0x01}),
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"nested wrong wire type", bytes({0x5a, 0x02, 0x0a, 0x00}),
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"length past the end", bytes({0x0a, 0x05, 0x1a, 0x01}), "buffer underflow"},
      {"fixed64 past the end", bytes({0xf9, 0x01, 0x01, 0x02}), "buffer underflow"},
      // A string inside SendMessageRequest (1 byte long) whose own length runs past it.
      {"nested field overruns its parent", bytes({0x0a, 0x02, 0x1a, 0x03, 'a', 'b', 'c'}),
       "delimited length exceeded"},
      {"stray end group", bytes({0x94, 0x01}), "unexpected end group tag"},
      {"mismatched end group", bytes({0xa3, 0x01, 0xac, 0x01}), "unexpected end group tag"},
      {"text not UTF-8", bytes({0x0a, 0x03, 0x1a, 0x01, 0xff}),
       "invalid string value: data is not UTF-8 encoded"},
      {"overlong UTF-8", bytes({0x0a, 0x04, 0x1a, 0x02, 0xc0, 0xaf}),
       "invalid string value: data is not UTF-8 encoded"},
      {"surrogate in UTF-8", bytes({0x0a, 0x05, 0x1a, 0x03, 0xed, 0xa0, 0x80}),
       "invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v2::FfiRequest req;
    req.mutable_kv_get()->set_key("left over");
    auto st = decode(c.wire, req);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st, HasError(ErrorCode::kInvalidArgument));
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(req.kind_case(), v2::FfiRequest::KIND_NOT_SET);
  }
}

struct GoodCase {
  const char* name;
  std::string wire;
  v2::FfiRequest::KindCase kind;
};

TEST(Decode, Proto3Rules) {
  // In the group case a3 01 opens group 20, 08 01 is a field inside it and a4 01 closes it. 2a 00
  // is then tag 5 with length 0, which still selects kv_get although it is empty.
  const GoodCase cases[] = {
      {"empty", "", v2::FfiRequest::KIND_NOT_SET},
      // Tag 15 with content that ListToolsRequest does not know: every field is skipped.
      {"list tools with junk", bytes({0x7a, 0x04, 0x08, 0x07, 0x12, 0x00}),
       v2::FfiRequest::kListTools},
      {"kind tag 17 is unknown", bytes({0x8a, 0x01, 0x00}), v2::FfiRequest::KIND_NOT_SET},
      {"unknown group skipped", bytes({0xa3, 0x01, 0x08, 0x01, 0xa4, 0x01, 0x2a, 0x00}),
       v2::FfiRequest::kKvGet},
      {"unknown fixed32 and fixed64",
       bytes({0xfd, 0x01, 1, 2, 3, 4, 0xf9, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}),
       v2::FfiRequest::KIND_NOT_SET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v2::FfiRequest req;
    ASSERT_TRUE(decode(c.wire, req).has_value());
    EXPECT_EQ(req.kind_case(), c.kind);
  }
}

TEST(Decode, LastBodyOnTheWireWins) {
  v2::SendMessageRequest a;
  a.set_text("hello");
  v2::SendMessageRequest b;
  b.mutable_markdown()->set_content("# hi");
  // Concatenated messages merge: the oneof keeps the member that came last.
  v2::SendMessageRequest out;
  ASSERT_TRUE(decode(a.SerializeAsString() + b.SerializeAsString(), out).has_value());
  EXPECT_EQ(out.body_case(), v2::SendMessageRequest::kMarkdown);
  // decode() clears its target, so the markdown left in out by the first call plays no part in
  // this result.
  ASSERT_TRUE(decode(b.SerializeAsString() + a.SerializeAsString(), out).has_value());
  EXPECT_EQ(out.body_case(), v2::SendMessageRequest::kText);
  EXPECT_EQ(out.text(), "hello");

  // A repeated scalar keeps the last value; a repeated message merges.
  v2::KvSetRequest k1;
  k1.set_key("a");
  k1.set_ttl_seconds(5);
  v2::KvSetRequest k2;
  k2.set_ttl_seconds(9);
  v2::KvSetRequest kv;
  // k2 sets no key, so the second half carries no bytes for it and "a" survives, while 9 replaces
  // 5.
  ASSERT_TRUE(decode(k1.SerializeAsString() + k2.SerializeAsString(), kv).has_value());
  EXPECT_EQ(kv.key(), "a");
  EXPECT_EQ(kv.ttl_seconds(), 9);
}

TEST(Decode, EmptyC2cTargetIsStillC2c) {
  v2::Target t;
  // Members of a oneof track presence, so the empty string is written as a key with length 0 and
  // the choice of scene survives the trip.
  t.set_c2c("");
  v2::Target out;
  ASSERT_TRUE(decode(t.SerializeAsString(), out).has_value());
  EXPECT_EQ(out.scene_case(), v2::Target::kC2C);
  EXPECT_EQ(out.c2c(), "");
}

// ArkKv -> ArkObj -> ArkKv ... nests without bound; build `levels` nested messages below the top.
std::string nested_ark(int levels) {
  // Needs levels of at least 1, as the first ArkKv is added regardless. For 3 the chain is ArkKv,
  // ArkObj, ArkKv; an even count leaves through the break after adding an ArkObj.
  v2::Ark ark;
  v2::ArkKv* kv = ark.add_kv();  // level 1
  int made = 1;
  while (made < levels) {
    v2::ArkObj* obj = kv->add_obj();  // odd levels: ArkKv, even: ArkObj
    ++made;
    if (made == levels) break;
    kv = obj->add_obj_kv();
    ++made;
  }
  return ark.SerializeAsString();
}

TEST(Decode, RecursionLimit) {
  v2::Ark out;
  EXPECT_TRUE(decode(nested_ark(kRecursionLimit), out).has_value());
  // The walker counts Ark itself as depth 0, so the first level is depth 1 and kRecursionLimit + 1
  // is the first to be refused.
  auto st = decode(nested_ark(kRecursionLimit + 1), out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "recursion limit reached");
}

TEST(Decode, LargeMessageIsLinear) {
  // Many small fields in one big message: the walk must not rescan.
  v2::AiChatRequest req;
  for (int i = 0; i < 200000; ++i) req.add_messages()->set_content("x");
  v2::AiChatRequest out;
  ASSERT_TRUE(decode(req.SerializeAsString(), out).has_value());
  EXPECT_EQ(out.messages_size(), 200000);
}

TEST(EventTypes, NamesAndNumbers) {
  // Relies on the event numbers running from 1 to kEventTypeCount without gaps.
  for (int n = 1; n <= kEventTypeCount; ++n) {
    auto t = static_cast<v2::EventType>(n);
    // The names are the enumerators of the .proto file.
    EXPECT_EQ(event_type_name(t), v2::EventType_Name(t));
    EXPECT_EQ(event_type_from_name(event_type_name(t)), t);
  }
  // A number without a name gives an empty string, and an unknown name gives nullopt. The
  // placeholder for zero counts as unknown in both directions, and a lower-case spelling is not
  // matched.
  EXPECT_EQ(event_type_name(v2::EVENT_TYPE_UNSPECIFIED), "");
  EXPECT_EQ(event_type_name(static_cast<v2::EventType>(21)), "");
  EXPECT_EQ(event_type_from_name("EVENT_TYPE_UNSPECIFIED"), std::nullopt);
  EXPECT_EQ(event_type_from_name("AT_MESSAGE_CREATE"), std::nullopt);
  EXPECT_EQ(event_type_from_name("c2c_message_create"), std::nullopt);
  EXPECT_EQ(event_type_from_name("GROUP_JOIN_REQUEST"), v2::GROUP_JOIN_REQUEST);
}

}  // namespace
}  // namespace talvik::proto
