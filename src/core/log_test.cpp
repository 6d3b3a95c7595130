#include "core/log.h"

#include <gtest/gtest.h>

#include <mutex>

namespace talvik::log {
namespace {

TEST(FilterTest, DirectivesPickTheLongestMatchingTarget) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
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
    ASSERT_NE(f, nullptr) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << c.directives << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(FilterTest, GarbageDoesNotParse) {
  for (const char* text : {"", "lo ud", ",,", "info,x=loud", "=info", "a b=info"}) {
    EXPECT_EQ(Filter::parse(text), nullptr) << text;
  }
}

TEST(FormatTest, TextAndJsonCarryTargetMessageAndFields) {
  Field fields[] = {{"bot", "102005"}, {"wait_ms", 1000}, {"note", "two words"}, {"ok", true}};
  Record r{Level::kWarn, 1714568645123, "talvik_gateway::session", "网关重连中", fields};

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
  remove_layer(extra.get());
  warn("x", "first only");

  EXPECT_EQ(cap->lines, (std::vector<std::string>{"talvik_pipeline|kept", "talvik_store|kept too",
                                                  "x|both", "x|first only"}));
  EXPECT_EQ(extra->lines, (std::vector<std::string>{"x|both"}));
}

}  // namespace
}  // namespace talvik::log
