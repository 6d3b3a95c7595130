#include "gateway/frames.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace talvik::gateway {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

TEST(FramesTest, HeartbeatPeriodFromHello) {
  struct Case {
    const char* d;
    milliseconds period;
  };
  const Case cases[] = {
      {R"({"heartbeat_interval":30000})", milliseconds(30000)},
      {R"({"heartbeat_interval":"30000"})", milliseconds(30000)},
      {R"({"heartbeat_interval":"+45000"})", milliseconds(45000)},
      {R"({})", milliseconds(41250)},
      {R"(null)", milliseconds(41250)},
      {R"({"heartbeat_interval":-5})", milliseconds(41250)},
      {R"({"heartbeat_interval":"30s"})", milliseconds(41250)},
      {R"({"heartbeat_interval":"+"})", milliseconds(41250)},
      {R"({"heartbeat_interval":30000.5})", milliseconds(41250)},
      {R"({"heartbeat_interval":true})", milliseconds(41250)},
      // Zero would make a timer with no period.
      {R"({"heartbeat_interval":0})", milliseconds(41250)},
      {R"({"heartbeat_interval":"99999999999999999999999"})", milliseconds(41250)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeat_period(json::parse(c.d)), c.period) << c.d;
  }
}

TEST(FramesTest, ParseFrameReadsMembersAndRefusesWrongTypes) {
  auto p = parse_frame(R"({"op":0,"s":42,"t":"GROUP_AT_MESSAGE_CREATE","id":"ev1","d":{"x":1}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->op, 0);
  EXPECT_EQ(p->s, 42u);
  EXPECT_EQ(p->t, "GROUP_AT_MESSAGE_CREATE");
  EXPECT_EQ(p->id, "ev1");
  EXPECT_EQ(p->d, json::parse(R"({"x":1})"));

  auto bare = parse_frame(R"({"op":11})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->d.is_null());
  EXPECT_FALSE(bare->s);

  auto nulls = parse_frame(R"({"op":0,"s":null,"t":null,"d":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->s);
  EXPECT_FALSE(nulls->t);

  for (const char* bad :
       {"", "not json", "[1,2]", R"({"d":{}})", R"({"op":"0"})", R"({"op":0,"s":"7"})",
        R"({"op":0,"s":-1})", R"({"op":0,"t":5})", R"({"op":0,"id":{}})", R"({"op":1.5})"}) {
    EXPECT_FALSE(parse_frame(bad)) << bad;
  }
}

TEST(FramesTest, TextOfDIsWhereTheParserTookItFrom) {
  struct Case {
    const char* frame;
    const char* d_text;  // "" when the text is not known
  };
  const Case cases[] = {
      {R"({"op":0,"t":"X","d":{"a":[1,{"b":"}"}]}})", R"({"a":[1,{"b":"}"}]})"},
      {R"({"d":"say \"}\" \\","op":0})", R"("say \"}\" \\")"},
      {R"({ "op" : 0 , "d" : { "a" : 1 } , "s" : 2 })", R"({ "a" : 1 })"},
      {"{\"op\":0,\n\"d\":\t[1, 2]\n}", "[1, 2]"},
      {R"({"op":11,"d":null})", "null"},
      {R"({"op":0,"d":-12})", "-12"},
      {R"({"op":0,"d":true,"s":1})", "true"},
      // A "d" deeper down or inside a string is not the frame's.
      {R"({"x":{"d":1},"y":"\"d\":2","op":0,"d":3})", "3"},
      // The parser keeps the last of a repeated member.
      {R"({"op":0,"d":{"first":1},"d":{"last":2}})", R"({"last":2})"},
      {R"({"op":11})", ""},
      // A name written with an escape is not decoded here: the text stays unknown.
      {R"({"op":0,"\u0064":{"a":1}})", ""},
      {R"({"op":0,"d":{"a":1},"\u0078":2})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto p = parse_frame(c.frame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->d_text, c.d_text);
    if (!p->d_text.empty()) {
      EXPECT_EQ(json::parse(p->d_text), p->d);
    }
  }
}

TEST(FramesTest, LargeFrameKeepsItsTreeIntact) {
  // Far beyond the first block of the frame's memory: the tree continues in further blocks.
  std::string items;
  for (int i = 0; i < 5000; ++i)
    items += (i ? "," : "") + std::string(R"({"k":"value-)") + std::to_string(i) + R"(","n":)" +
             std::to_string(i) + "}";
  const std::string frame = R"({"op":0,"t":"X","d":{"items":[)" + items + "]}}";
  auto p = parse_frame(frame);
  ASSERT_TRUE(p);
  const json::array& a = p->d.at("items").as_array();
  ASSERT_EQ(a.size(), 5000u);
  EXPECT_EQ(a[4999].at("k"), json::value("value-4999"));
  EXPECT_EQ(a[1234].at("n"), json::value(1234));
  // A copy shares the frame's memory and keeps it alive once the parsed frame is gone.
  json::value copy = p->d;
  p.reset();
  EXPECT_EQ(copy.at("items").as_array()[42].at("k"), json::value("value-42"));
}

// Small frames' trees share the memory a thread keeps for them: trees alive at the same time
// (queued for the pipeline) never share a block, and a tree freed on another thread, or after
// many others were freed, leaves the rest intact.
TEST(FramesTest, TreesAliveTogetherKeepTheirOwnMemory) {
  auto frame_text = [](int i) {
    // From a few bytes to past the kept blocks' size, so both kinds of first block mix.
    const std::string content(static_cast<std::size_t>((i * 97) % 2500),
                              static_cast<char>('a' + i % 26));
    return R"({"op":0,"s":)" + std::to_string(i) +
           R"(,"t":"GROUP_AT_MESSAGE_CREATE","d":{"id":"m)" + std::to_string(i) +
           R"(","content":")" + content + R"(","n":)" + std::to_string(i) + "}}";
  };
  auto intact = [&](const RawPayload& p, int i) {
    const std::string content(static_cast<std::size_t>((i * 97) % 2500),
                              static_cast<char>('a' + i % 26));
    return p.s == static_cast<std::uint64_t>(i) &&
           p.d.at("id") == json::value("m" + std::to_string(i)) &&
           p.d.at("content") == json::value(content) && p.d.at("n") == json::value(i);
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<RawPayload> alive;
    for (int i = 0; i < 40; ++i) {
      auto p = parse_frame(frame_text(i));
      ASSERT_TRUE(p);
      alive.push_back(std::move(*p));
    }
    // Every other tree goes on another thread, the rest here, newest first.
    std::vector<RawPayload> elsewhere;
    for (int i = 1; i < 40; i += 2)
      elsewhere.push_back(std::move(alive[static_cast<std::size_t>(i)]));
    std::thread([v = std::move(elsewhere)]() mutable { v.clear(); }).join();
    for (int i = 0; i < 40; i += 2) EXPECT_TRUE(intact(alive[static_cast<std::size_t>(i)], i)) << i;
    while (!alive.empty()) alive.pop_back();
    // New trees reuse what was given back; the old ones that are still alive elsewhere are not
    // touched by them.
    auto kept = parse_frame(frame_text(7));
    ASSERT_TRUE(kept);
    std::vector<RawPayload> fresh;
    for (int i = 0; i < 20; ++i) fresh.push_back(std::move(*parse_frame(frame_text(100 + i))));
    EXPECT_TRUE(intact(*kept, 7));
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(intact(fresh[static_cast<std::size_t>(i)], 100 + i)) << i;
  }
}

TEST(FramesTest, OutgoingFrames) {
  EXPECT_EQ(heartbeat_frame(std::nullopt), R"({"op":1,"d":null})");
  EXPECT_EQ(heartbeat_frame(17), R"({"op":1,"d":17})");

  auto identify = json::parse(identify_frame("tok", 1174405120));
  EXPECT_EQ(identify, json::parse(R"({"op":2,"d":{"token":"QQBot tok","intents":1174405120,
      "shard":[0,1],"properties":{"$os":"windows","$browser":"talvik-rs","$device":"talvik-rs"}}})"));

  EXPECT_EQ(json::parse(resume_frame("tok", "sess-1", 9)),
            json::parse(R"({"op":6,"d":{"token":"QQBot tok","session_id":"sess-1","seq":9}})"));
  EXPECT_EQ(json::parse(resume_frame("tok", "sess-1", std::nullopt)),
            json::parse(R"({"op":6,"d":{"token":"QQBot tok","session_id":"sess-1","seq":0}})"));
}

TEST(FramesTest, CloseCodeClasses) {
  for (std::uint16_t code : {4004, 4010, 4011, 4012, 4013, 4014, 4914, 4915}) {
    EXPECT_TRUE(is_fatal_close(code)) << code;
  }
  for (std::uint16_t code : {1000, 4006, 4009, 4900, 4913, 4916}) {
    EXPECT_FALSE(is_fatal_close(code)) << code;
  }
  for (std::uint16_t code : {4006, 4007, 4900, 4905, 4913})
    EXPECT_TRUE(clears_resume(code)) << code;
  for (std::uint16_t code : {4008, 4009, 4899, 4914, 1000})
    EXPECT_FALSE(clears_resume(code)) << code;
}

}  // namespace
}  // namespace talvik::gateway
