/*
 * Checks logging from the filter to delivery: which level and target pairs a directive string
 * admits, how a record is rendered as text or JSON, and which layers receive it. The filter and
 * format tests work on hand-built input. The dispatch tests install a process-wide filter and
 * layers, log through the free functions and compare what recording layers stored. That set-up
 * outlasts a test body, so each dispatch test begins with its own install.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace talvik::log {
namespace {

TEST(FilterTest, DirectivesPickTheLongestMatchingTarget) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  // A row without a bare level has no default: "talvik_pipeline=info" refuses even a warning from
  // "other". With both talvik_gateway=debug and talvik_gateway::session=error, the session target
  // follows the longer entry, so kWarn is refused there, while talvik_gateway::manager falls back
  // to debug and passes kInfo.
  const Case cases[] = {
      {"info", Level::kInfo, "talvik_pipeline", true},
      {"info", Level::kDebug, "talvik_pipeline", false},
      {"info,talvik_pipeline=debug", Level::kDebug, "talvik_pipeline", true},
      {"info,talvik_pipeline=debug", Level::kDebug, "talvik_gateway::session", false},
      {"warn,talvik_gateway=debug", Level::kDebug, "talvik_gateway::session", true},
      {"warn,talvik_gateway=debug,talvik_gateway::session=error", Level::kWarn,
       "talvik_gateway::session", false},
      {"warn,talvik_gateway=debug,talvik_gateway::session=error", Level::kInfo,
       "talvik_gateway::manager", true},
      // A directive matches whole module names, not any string prefix.
      {"error,talvik_host=trace", Level::kInfo, "talvik_hostile", false},
      {"off", Level::kError, "talvik_pipeline", false},
      {"DEBUG", Level::kDebug, "x", true},
      {"talvik_pipeline=info", Level::kWarn, "other", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    // Fatal for the test, since the next line dereferences f.
    ASSERT_NE(f, nullptr) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << c.directives << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(FilterTest, GarbageDoesNotParse) {
  // One bad directive rejects the whole string: "info,x=loud" yields null although "info" alone
  // parses.
  for (const char* text : {"", "lo ud", ",,", "info,x=loud", "=info", "a b=info"}) {
    EXPECT_EQ(Filter::parse(text), nullptr) << text;
  }
}

TEST(FormatTest, TextAndJsonCarryTargetMessageAndFields) {
  Field fields[] = {{"bot", "102005"}, {"wait_ms", 1000}, {"note", "two words"}, {"ok", true}};
  // The timestamp counts milliseconds since the Unix epoch in UTC; its last three digits, 123,
  // become the fraction .123Z.
  Record r{Level::kWarn, 1714568645123, "talvik_gateway::session", "网关重连中", fields};

  // Text quotes a string value only where needed: "two words" has a space, 102005 does not. JSON
  // keeps the types apart instead, so bot stays a quoted string while wait_ms and ok are bare.
  EXPECT_EQ(format_record(r, Format::kText, false),
            "2024-05-01T13:04:05.123Z  WARN talvik_gateway::session: 网关重连中 bot=102005 "
            "wait_ms=1000 note=\"two words\" ok=true");
  EXPECT_EQ(format_record(r, Format::kJson, false),
            "{\"timestamp\":\"2024-05-01T13:04:05.123Z\",\"level\":\"WARN\",\"fields\":{"
            "\"message\":\"网关重连中\",\"bot\":\"102005\",\"wait_ms\":1000,\"note\":\"two "
            "words\",\"ok\":true},\"target\":\"talvik_gateway::session\"}");
}

TEST(FormatTest, JsonEscapesControlCharacters) {
  Record r{Level::kInfo, 0, "t", "a\"b\\c\nd\x01", {}};
  EXPECT_NE(format_record(r, Format::kJson, false).find(R"("a\"b\\c\nd\u0001")"),
            std::string::npos);
}

class Capture : public Layer {
 public:
  void on_record(const Record& r) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(r.target) + "|" + std::string(r.message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(DispatchTest, InstalledFilterAndLayersReceiveRecords) {
  auto cap = std::make_shared<Capture>();
  install(Filter::parse("info,talvik_pipeline=debug"), {cap});
  debug("talvik_pipeline", "kept");
  debug("talvik_store", "dropped");
  info("talvik_store", "kept too");
  EXPECT_TRUE(enabled(Level::kDebug, "talvik_pipeline"));
  EXPECT_FALSE(enabled(Level::kDebug, "talvik_store"));

  auto extra = std::make_shared<Capture>();
  add_layer(extra);
  warn("x", "both");
  // Removal goes by address, and the test's own pointer keeps the layer alive so its lines can
  // still be read below.
  remove_layer(extra.get());
  warn("x", "first only");

  // Read without taking mu, which relies on each log call having delivered its record before
  // returning.
  EXPECT_EQ(cap->lines, (std::vector<std::string>{"talvik_pipeline|kept", "talvik_store|kept too",
                                                  "x|both", "x|first only"}));
  EXPECT_EQ(extra->lines, (std::vector<std::string>{"x|both"}));
}

// Layers that read the text line, one that takes it over, and one that logs from inside its
// own on_record: every layer sees exactly the line format_record gives, for the outer record
// and the inner one alike.
TEST(DispatchTest, EveryLayerGetsTheRecordsOwnTextLine) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
  };
  auto expected = std::make_shared<Seen>();
  auto read = std::make_shared<Seen>();
  auto taken = std::make_shared<Seen>();
  auto after = std::make_shared<Seen>();
  struct Reference : Layer {
    std::shared_ptr<Seen> seen;
    // Formats independently of the shared line, giving the text the other layers are compared
    // with.
    void on_record(const Record& r) override { seen->add(format_record(r, Format::kText, false)); }
  };
  struct Reader : Layer {
    std::shared_ptr<Seen> seen;
    void on_record(const Record& r) override {
      std::string scratch;
      // Copied into a string because the nested record and the second text_line call come before
      // the comparison.
      const std::string first(text_line(r, scratch));
      // Logging from a layer dispatches a record of its own in between.
      if (r.message == "outer") info("talvik_test::inner", "inner", {{"depth", 2}});
      std::string again(text_line(r, scratch));
      EXPECT_EQ(first, again);
      seen->add(std::move(again));
    }
  };
  struct Taker : Layer {
    std::shared_ptr<Seen> seen;
    void on_record(const Record& r) override { seen->add(take_text_line(r)); }
  };
  auto reference = std::make_shared<Reference>();
  reference->seen = expected;
  auto reader = std::make_shared<Reader>();
  reader->seen = read;
  auto taker = std::make_shared<Taker>();
  taker->seen = taken;
  auto reader_after = std::make_shared<Reader>();
  reader_after->seen = after;
  // The taker sits between two readers, so the second one shows that taking the line leaves later
  // layers unaffected.
  install(Filter::parse("info"), {reference, reader, taker, reader_after});
  info("talvik_test", "outer", {{"bot", "102005"}, {"n", -7}, {"ok", true}, {"text", "a b"}});
  info("talvik_test", "plain");
  install(Filter::parse("off"), {});

  ASSERT_EQ(expected->lines.size(), 4u);  // outer, inner (once from each reader), plain
  std::vector<std::string> sorted = expected->lines;
  EXPECT_EQ(read->lines.size(), 4u);
  for (const auto* seen : {read.get(), taken.get(), after.get()}) {
    std::vector<std::string> got = seen->lines;
    // Arrival order differs by layer: the reference stores outer before inner, while a reader
    // stores outer only after its nested call has delivered inner. Sorting compares content alone.
    std::ranges::sort(got);
    std::ranges::sort(sorted);
    EXPECT_EQ(got, sorted);
  }
  // A record made by hand has no dispatch behind it: formatted on the spot.
  Record r{Level::kWarn, 0, "t", "hand made", {}};
  std::string scratch;
  EXPECT_EQ(text_line(r, scratch), "1970-01-01T00:00:00.000Z  WARN t: hand made");
  EXPECT_EQ(take_text_line(r), "1970-01-01T00:00:00.000Z  WARN t: hand made");
}

}  // namespace
}  // namespace talvik::log
