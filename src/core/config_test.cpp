#include "core/config.h"
#include "core/testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace talvik::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::TempDir;

constexpr std::string_view kMinimal =
    "framework:\n  data_dir: /srv/talvik/data\nbots: []\napps:\n  dir: /srv/talvik/apps\n";

TEST(LoadConfigTest, MinimalFileTakesEveryDefault) {
  TempDir dir;
  auto config = load_config(dir.write("config.yaml", kMinimal));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->framework.data_dir, "/srv/talvik/data");
  EXPECT_EQ(config->framework.log.level, "info");
  EXPECT_EQ(config->framework.log.format, "text");
  EXPECT_EQ(config->framework.log.file, "");
  EXPECT_EQ(config->framework.message_log_retention_days, 0);
  EXPECT_EQ(config->framework.message_log_max_rows, 0);
  EXPECT_EQ(config->framework.message_log_per_app_max_rows, 0);
  EXPECT_EQ(config->framework.log_file_retention_days, 0);
  EXPECT_TRUE(config->bots.empty());
  EXPECT_EQ(config->apps.dir, "/srv/talvik/apps");
}

TEST(LoadConfigTest, FullFileWithUnknownKeysAndNumericIds) {
  TempDir dir;
  ::setenv("TALVIK_TEST_SECRET", "s3cr3t", 1);
  auto config = load_config(dir.write("config.yaml", R"(
framework:
  data_dir: "C:/P/data"
  message_log_retention_days: -1
  message_log_max_rows: 100000
  message_log_per_app_max_rows: +5000
  log_file_retention_days: 7
  colour: maybe            # unknown keys are ignored
  colour: twice            # even twice
  log:
    level: info,talvik_pipeline=debug
    format: JSON
    file: logs/fw.log
bots:
  - id: 102005
    secret: ${TALVIK_TEST_SECRET}
    sandbox: true
    intents: [group_and_c2c, interaction]
    extra: {nested: [1, 2]}
  - id: "0102006"
    secret: other
  - id: "0102007"
    secret: hooked
    transport: webhook
apps:
  dir: C:/P/apps
future_section: 1
)"));
  ASSERT_TRUE(config) << config.error().message();
  const auto& fw = config->framework;
  EXPECT_EQ(fw.data_dir, "C:/P/data");
  EXPECT_EQ(fw.message_log_retention_days, -1);
  EXPECT_EQ(fw.message_log_max_rows, 100000);
  EXPECT_EQ(fw.message_log_per_app_max_rows, 5000);
  EXPECT_EQ(fw.log_file_retention_days, 7);
  EXPECT_EQ(fw.log.level, "info,talvik_pipeline=debug");
  EXPECT_EQ(fw.log.format, "JSON");
  EXPECT_EQ(fw.log.file, "logs/fw.log");
  ASSERT_EQ(config->bots.size(), 3u);
  EXPECT_EQ(config->bots[0],
            (BotConfig{"102005", "s3cr3t", true, {"group_and_c2c", "interaction"}}));
  EXPECT_EQ(config->bots[1], (BotConfig{"0102006", "other", false, {}}));
  EXPECT_EQ(config->bots[1].transport, BotTransport::kWebsocket);
  EXPECT_EQ(config->bots[2], (BotConfig{"0102007", "hooked", false, {}, BotTransport::kWebhook}));
  EXPECT_EQ(config->apps.dir, "C:/P/apps");
}

TEST(LoadConfigTest, TheAgentsFirstFileLoads) {
  TempDir dir;
  auto config = load_config(dir.write(
      "config.yaml",
      "framework:\n  data_dir: \"C:/P/TalvikProvider/data\"\n  log:\n    level: info\n    "
      "format: text\nbots: []\napps:\n  dir: \"C:/P/TalvikProvider/apps\"\n"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->framework.data_dir, "C:/P/TalvikProvider/data");
  EXPECT_EQ(config->apps.dir, "C:/P/TalvikProvider/apps");
}

TEST(LoadConfigTest, BadFilesNameTheProblem) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // a part of the error text
  };
  const Case cases[] = {
      {"empty file", "", "missing field `framework`"},
      {"no apps", "framework:\n  data_dir: d\nbots: []\n", "missing field `apps`"},
      {"no bots", "framework:\n  data_dir: d\napps:\n  dir: a\n", "missing field `bots`"},
      {"no data_dir", "framework:\n  log: {level: info}\nbots: []\napps:\n  dir: a\n",
       "framework: missing field `data_dir`"},
      {"no apps.dir", "framework:\n  data_dir: d\nbots: []\napps: {}\n", "missing field `dir`"},
      {"bot without secret", "framework:\n  data_dir: d\nbots:\n  - id: '1'\napps:\n  dir: a\n",
       "bots[0]: missing field `secret`"},
      {"duplicate top-level key",
       "framework:\n  data_dir: d\nbots: []\napps:\n  dir: a\napps:\n  dir: b\n",
       "duplicate field `apps`"},
      {"duplicate nested key",
       "framework:\n  data_dir: d\n  data_dir: e\nbots: []\napps:\n  dir: a\n",
       "framework: duplicate field `data_dir` at line 3 column 3"},
      {"duplicate bot key",
       "framework:\n  data_dir: d\nbots:\n  - {id: '1', secret: s, id: '2'}\napps:\n  dir: a\n",
       "bots[0]: duplicate field `id`"},
      {"duplicate log key",
       "framework:\n  data_dir: d\n  log:\n    level: info\n    level: debug\nbots: []\napps:\n"
       "  dir: a\n",
       "framework.log: duplicate field `level`"},
      {"number that is text",
       "framework:\n  data_dir: d\n  message_log_max_rows: lots\nbots: []\n"
       "apps:\n  dir: a\n",
       "framework.message_log_max_rows: invalid type: expected an integer"},
      {"number out of range",
       "framework:\n  data_dir: d\n  message_log_max_rows: 99999999999999999999\nbots: []\n"
       "apps:\n  dir: a\n",
       "integer out of range"},
      {"sandbox not a bool",
       "framework:\n  data_dir: d\nbots:\n  - {id: '1', secret: s, sandbox: sometimes}\napps:\n"
       "  dir: a\n",
       "bots[0].sandbox: invalid type: expected a boolean"},
      {"unknown transport",
       "framework:\n  data_dir: d\nbots:\n  - {id: '1', secret: s, transport: http}\napps:\n"
       "  dir: a\n",
       "bots[0].transport: unknown transport `http`, expected websocket or webhook"},
      {"bots not a list", "framework:\n  data_dir: d\nbots: {}\napps:\n  dir: a\n",
       "bots: invalid type: expected a sequence"},
      {"root not a mapping", "- a\n- b\n", "invalid type: expected a mapping"},
      {"YAML syntax", "framework: [\n", "YAML 语法错误"},
      {"failed check", "framework:\n  data_dir: d\nbots: []\napps:\n  dir: ''\n",
       "apps.dir 不能为空"},
      {"not UTF-8", "framework:\n  data_dir: \xff\xfe\nbots: []\napps:\n  dir: a\n",
       "不是有效的 UTF-8 文本"},
      {"unknown isolation",
       "framework:\n  data_dir: d\nbots: []\napps:\n  dir: a\n  isolation: vm\n",
       "apps.isolation: unknown isolation `vm`, expected process or inprocess"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto config = load_config(dir.write("config.yaml", c.text));
    ASSERT_FALSE(config) << c.name;
    EXPECT_THAT(config.error().message(), HasSubstr(c.expected)) << c.name;
    EXPECT_EQ(config.error().code(), ErrorCode::kInvalidArgument) << c.name;
  }
}

TEST(LoadConfigTest, UnreadablePathsFail) {
  TempDir dir;
  for (const fs::path& p : {dir.path() / "missing.yaml", dir.path()}) {
    auto config = load_config(p);
    ASSERT_FALSE(config) << p;
    EXPECT_THAT(config.error().message(), HasSubstr("无法读取配置文件")) << p;
  }
}

TEST(ExpandEnvTest, ReplacesOnlySetVariablesOnce) {
  ::setenv("TALVIK_TEST_A", "alpha", 1);
  ::setenv("TALVIK_TEST_REF", "${TALVIK_TEST_A}", 1);
  ::setenv("TALVIK_TEST_EMPTY", "", 1);
  ::setenv("TALVIK_TEST_BAD", "\xff", 1);
  ::unsetenv("TALVIK_TEST_UNSET");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"${TALVIK_TEST_A}", "alpha"},
      {"x${TALVIK_TEST_A}y${TALVIK_TEST_A}z", "xalphayalphaz"},
      {"${TALVIK_TEST_UNSET}/x", "${TALVIK_TEST_UNSET}/x"},
      {"a ${TALVIK_TEST_A", "a ${TALVIK_TEST_A"},
      {"${TALVIK_TEST_A}${", "alpha${"},
      {"$TALVIK_TEST_A", "$TALVIK_TEST_A"},
      {"${}", "${}"},
      {"[${TALVIK_TEST_EMPTY}]", "[]"},
      // Values are inserted as they are, never expanded again.
      {"${TALVIK_TEST_REF}", "${TALVIK_TEST_A}"},
      // A value that is not valid UTF-8 is treated as unset.
      {"${TALVIK_TEST_BAD}", "${TALVIK_TEST_BAD}"},
      // No nesting: the name runs to the first closing brace.
      {"${${TALVIK_TEST_A}}", "${${TALVIK_TEST_A}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_env(c.in), c.out) << c.in;
}

TEST(ExpandEnvTest, UnsetHomeStaysInTheLoadedFile) {
  TempDir dir;
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  auto config = load_config(
      dir.write("config.yaml", "framework:\n  data_dir: ${HOME}/x\nbots: []\napps:\n  dir: a\n"));
  if (home) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->framework.data_dir, "${HOME}/x");
}

Config with_bots(std::vector<BotConfig> bots, std::string apps_dir = "apps") {
  Config c;
  c.framework.data_dir = "data";
  c.bots = std::move(bots);
  c.apps.dir = std::move(apps_dir);
  return c;
}

TEST(ValidateConfigTest, ChecksInOrderWithExactTexts) {
  struct Case {
    const char* name;
    Config config;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"no bots", with_bots({}), nullptr},
      {"apps.dir of one space passes", with_bots({}, " "), nullptr},
      {"empty apps.dir", with_bots({}, ""), "apps.dir 不能为空"},
      {"blank id", with_bots({{"  ", "s"}}), "存在 AppID 为空的机器人配置"},
      {"duplicate id", with_bots({{"botid12345", "a"}, {"botid12345", "b"}}),
       "机器人 AppID bot***345 重复"},
      {"ids differing by spaces are not duplicates",
       with_bots({{"123456789", "a"}, {" 123456789", "b"}}), nullptr},
      {"empty secret", with_bots({{"12345", ""}}), "机器人 **** 的 AppSecret 为空"},
      {"blank secret", with_bots({{"1020050001", " \t"}}), "机器人 102***001 的 AppSecret 为空"},
      {"unknown intent", with_bots({{"1", "s", false, {"guilds", "groups"}}}),
       "未知 intents 事件组 \"groups\"，合法值: guilds, guild_members, guild_messages, "
       "guild_message_reactions, direct_message, group_member, group_and_c2c, interaction, "
       "message_audit, forums, audio_action, public_guild_messages"},
      // Bots are checked before apps.dir, and each bot fully before the next.
      {"bot errors come first", with_bots({{"", "s"}}, ""), "存在 AppID 为空的机器人配置"},
      {"first bot's secret before second's id", with_bots({{"1", ""}, {"", "s"}}),
       "机器人 **** 的 AppSecret 为空"},
  };
  for (const auto& c : cases) {
    auto st = validate_config(c.config);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST(MaskIdTest, KeepsBothEnds) {
  struct Case {
    std::string_view in;
    std::size_t keep;
    std::string_view out;
  };
  const Case cases[] = {
      {"", 3, "****"},
      {"12345", 3, "****"},
      {"123456", 3, "****"},
      {"1234567", 3, "123***567"},
      {"botid12345", 3, "bot***345"},
      {"abcdef", 2, "ab***ef"},
      // Cuts fall between characters, never inside one.
      {"机器人一号", 1, "机***号"},
      {"ab机器人cd", 3, "ab机***人cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_id(c.in, c.keep), c.out) << c.in;
}

TEST(IntentsTest, BitsAndNamesMapBothWays) {
  auto bits =
      intents_bits({"public_guild_messages", "group_and_c2c", "interaction", "interaction"});
  ASSERT_TRUE(bits);
  EXPECT_EQ(*bits, 1174405120u);
  EXPECT_EQ(intents_names(1174405120u),
            (std::vector<std::string>{"group_and_c2c", "interaction", "public_guild_messages"}));
  EXPECT_EQ(intents_bits({}).value(), 0u);
  EXPECT_TRUE(intents_names(0).empty());
  // Bits that name no group are dropped.
  EXPECT_EQ(intents_names((1u << 2) | (1u << 31) | 1u), (std::vector<std::string>{"guilds"}));

  std::vector<std::string> all;
  std::uint32_t all_bits = 0;
  for (const auto& g : kIntentGroups) {
    all.emplace_back(g.name);
    all_bits |= 1u << g.bit;
  }
  EXPECT_EQ(intents_bits(all).value(), all_bits);
  EXPECT_EQ(intents_names(all_bits), all);

  auto bad = intents_bits({"guilds", "GUILDS"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("未知 intents 事件组 \"GUILDS\""));
}

TEST(DataDirTest, PathsAreJoinedUnderTheDataFolder) {
  EXPECT_EQ(db_path("/srv/data"), fs::path("/srv/data/talvik.db"));
  EXPECT_EQ(secretbox_key_path("/srv/data"), fs::path("/srv/data/secretbox.key"));
  EXPECT_EQ(db_path("rel"), fs::path("rel") / "talvik.db");
}

}  // namespace
}  // namespace talvik::core
