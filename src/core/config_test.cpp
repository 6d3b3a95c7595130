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

// Holds just the keys the loader insists on. `bots` has to be present even when the list is empty;
// leaving it out is an error, as the "no bots" row of the bad-file table shows.
constexpr std::string_view kMinimal =
    "framework:\n  data_dir: /srv/talvik/data\nbots: []\napps:\n  dir: /srv/talvik/apps\n";

TEST(LoadConfigTest, MinimalFileTakesEveryDefault) {
  TempDir dir;
  auto config = load_config(dir.write("config.yaml", kMinimal));
  // The streamed text is evaluated only when the assertion fails, so `error()` is never called on
  // a result that holds a value. ASSERT rather than EXPECT ends the test here, before the
  // dereferences below.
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

// Covers the conversions from YAML to the records: an unquoted number as an id becomes the text
// "102005", a quoted "0102006" keeps its leading zero, and integers may carry a sign, so `+5000`
// reads as 5000 and `-1` is accepted. The secret variable has to be set before the load, because
// expansion happens inside `load_config`.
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
  // The format is stored as written; the loader does not fold it to lower case.
  EXPECT_EQ(fw.log.format, "JSON");
  EXPECT_EQ(fw.log.file, "logs/fw.log");
  ASSERT_EQ(config->bots.size(), 3u);
  // Compares whole records through the defaulted `operator==`. The transport is left out of the
  // expected value, so its member default, the WebSocket one, is compared too.
  EXPECT_EQ(config->bots[0],
            (BotConfig{"102005", "s3cr3t", true, {"group_and_c2c", "interaction"}}));
  EXPECT_EQ(config->bots[1], (BotConfig{"0102006", "other", false, {}}));
  EXPECT_EQ(config->bots[1].transport, BotTransport::kWebsocket);
  EXPECT_EQ(config->bots[2], (BotConfig{"0102007", "hooked", false, {}, BotTransport::kWebhook}));
  EXPECT_EQ(config->apps.dir, "C:/P/apps");
}

// What a lenient file gets away with is named, one line each, with where it is.
TEST(LoadConfigTest, UnknownKeysAndUnsetVariablesAreWarnedAbout) {
  ::unsetenv("TALVIK_TEST_NOPE_SECRET");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;  // each a part of one warning, in order
  };
  const std::string tail = "apps:\n  dir: a\n";
  const Case cases[] = {
      {"clean file", std::string(kMinimal), {}},
      {"typo in a bot",
       "framework:\n  data_dir: d\nbots:\n  - id: '1'\n    secret: s\n    transprot: webhook\n" +
           tail,
       {"config.yaml 第 6 行: 未知字段 bots[0].transprot，已忽略（是否应为 `transport`？）"}},
      {"unknown at every level",
       "framework:\n  data_dir: d\n  colour: x\n  log: {levle: debug}\nbots: []\n" + tail +
           "future: 1\n",
       {"第 3 行: 未知字段 framework.colour，已忽略", "第 4 行: 未知字段 framework.log.levle",
        "第 8 行: 未知字段 future，已忽略"}},
      {"unset variable",
       "framework:\n  data_dir: d\nbots:\n  - id: '1'\n    secret: ${TALVIK_TEST_NOPE_SECRET}\n" +
           tail,
       {"第 5 行: 环境变量 TALVIK_TEST_NOPE_SECRET 未设置，${TALVIK_TEST_NOPE_SECRET} 按原文保留"}},
      {"unset variable in a comment",
       "# secret: ${TALVIK_TEST_NOPE_SECRET}\nframework:\n  data_dir: d\nbots: []\n" + tail,
       {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto config = load_config(dir.write("config.yaml", c.text));
    ASSERT_TRUE(config) << c.name << ": " << config.error().message();
    ASSERT_EQ(config->warnings.size(), c.warnings.size()) << c.name;
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_THAT(config->warnings[i], HasSubstr(c.warnings[i])) << c.name;
    }
  }
}

// Quoted paths with a drive letter come back unchanged, colon included, next to a `log` block that
// sets only some of its keys.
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
      {"empty file", "", "config.yaml 缺少字段 `framework`（文件为空）"},
      {"no apps", "framework:\n  data_dir: d\nbots: []\n", "config.yaml 缺少字段 `apps`"},
      {"no bots", "framework:\n  data_dir: d\napps:\n  dir: a\n", "config.yaml 缺少字段 `bots`"},
      {"no data_dir", "framework:\n  log: {level: info}\nbots: []\napps:\n  dir: a\n",
       "第 2 行第 3 列 framework: 缺少字段 `data_dir`"},
      {"no apps.dir", "framework:\n  data_dir: d\nbots: []\napps: {}\n", "apps: 缺少字段 `dir`"},
      {"bot without secret", "framework:\n  data_dir: d\nbots:\n  - id: '1'\napps:\n  dir: a\n",
       "第 4 行第 5 列 bots[0]: 缺少字段 `secret`"},
      {"duplicate top-level key",
       "framework:\n  data_dir: d\nbots: []\napps:\n  dir: a\napps:\n  dir: b\n",
       "第 6 行第 1 列 字段 `apps` 重复"},
      {"duplicate nested key",
       "framework:\n  data_dir: d\n  data_dir: e\nbots: []\napps:\n  dir: a\n",
       "第 3 行第 3 列 framework: 字段 `data_dir` 重复"},
      {"duplicate bot key",
       "framework:\n  data_dir: d\nbots:\n  - {id: '1', secret: s, id: '2'}\napps:\n  dir: a\n",
       "bots[0]: 字段 `id` 重复"},
      {"duplicate log key",
       "framework:\n  data_dir: d\n  log:\n    level: info\n    level: debug\nbots: []\napps:\n"
       "  dir: a\n",
       "第 5 行第 5 列 framework.log: 字段 `level` 重复"},
      {"number that is text",
       "framework:\n  data_dir: d\n  message_log_max_rows: lots\nbots: []\n"
       "apps:\n  dir: a\n",
       "第 3 行第 25 列 framework.message_log_max_rows: 类型错误：应为整数"},
      {"number out of range",
       "framework:\n  data_dir: d\n  message_log_max_rows: 99999999999999999999\nbots: []\n"
       "apps:\n  dir: a\n",
       "framework.message_log_max_rows: 整数超出范围"},
      {"sandbox not a bool",
       "framework:\n  data_dir: d\nbots:\n  - {id: '1', secret: s, sandbox: sometimes}\napps:\n"
       "  dir: a\n",
       "bots[0].sandbox: 类型错误：应为布尔值（true 或 false）"},
      {"unknown transport",
       "framework:\n  data_dir: d\nbots:\n  - {id: '1', secret: s, transport: http}\napps:\n"
       "  dir: a\n",
       "bots[0].transport: 未知的 transport `http`，应为 websocket 或 webhook"},
      {"bots not a list", "framework:\n  data_dir: d\nbots: {}\napps:\n  dir: a\n",
       "bots: 类型错误：应为列表"},
      {"root not a mapping", "- a\n- b\n",
       "config.yaml 第 1 行第 1 列 类型错误：应为映射（键: 值）"},
      {"YAML syntax", "framework: [\n", "YAML 语法错误: 列表未正确结束（缺少 `]`）"},
      {"failed check", "framework:\n  data_dir: d\nbots: []\napps:\n  dir: ''\n",
       "config.yaml: apps.dir 不能为空"},
      {"not UTF-8", "framework:\n  data_dir: \xff\xfe\nbots: []\napps:\n  dir: a\n",
       "不是有效的 UTF-8 文本"},
      // The key a typo stands for is the missing one: the error points at the typo.
      {"bot for bots",
       "framework:\n  data_dir: d\nbot:\n  - {id: '1', secret: s}\napps:\n  dir: a\n",
       "config.yaml 第 3 行第 1 列 缺少字段 `bots`（此处的 `bot` 是否应为 `bots`？）"},
      {"secert for secret",
       "framework:\n  data_dir: d\nbots:\n  - id: '1'\n    secert: s\napps:\n"
       "  dir: a\n",
       "第 5 行第 5 列 bots[0]: 缺少字段 `secret`（此处的 `secert` 是否应为 `secret`？）"},
      {"tab indentation", "framework:\n\tdata_dir: d\n", "YAML 语法错误"},
      {"unknown isolation",
       "framework:\n  data_dir: d\nbots: []\napps:\n  dir: a\n  isolation: vm\n",
       "apps.isolation: 未知的 isolation `vm`，应为 process 或 inprocess"},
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
  // The second path is the directory itself. It exists, so this row demands that a path which is
  // present but cannot be read as a file fails with the same text as a missing one.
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
  // An unset reference is copied whole, up to its closing brace. In the nested row the name is
  // therefore `${TALVIK_TEST_A`, which is not set, and the inner reference is not tried again; if
  // scanning resumed just after the first `${`, the result would be `${alpha}`. A variable set to
  // the empty string counts as set and expands to nothing.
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
  // The value is copied because the pointer from `getenv` may no longer be valid once the
  // environment changes. Afterwards `home` serves only to tell whether the variable existed.
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  auto config = load_config(
      dir.write("config.yaml", "framework:\n  data_dir: ${HOME}/x\nbots: []\napps:\n  dir: a\n"));
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // HOME unset for the tests that follow in this process.
  if (home) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->framework.data_dir, "${HOME}/x");
}

// Builds a config without the YAML parser, so values reach `validate_config` exactly as given,
// blanks included. The default `apps_dir` passes its check, which leaves the bots as the only
// thing that can fail.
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
      {"duplicate id", with_bots({{"1020012345", "a"}, {"1020012345", "b"}}),
       "机器人 AppID 102***345 重复"},
      // A bot id is 1 to 20 decimal digits, and nothing else.
      {"twenty digits", with_bots({{"12345678901234567890", "a"}}), nullptr},
      {"twenty-one digits", with_bots({{"123456789012345678901", "a"}}),
       "机器人 AppID 不合法（21 字节）：机器人 ID 须为 1 到 20 位十进制数字"},
      {"a space before the digits", with_bots({{"123456789", "a"}, {" 123456789", "b"}}),
       "机器人 AppID 不合法（10 字节）：机器人 ID 须为 1 到 20 位十进制数字"},
      {"a path", with_bots({{"../../etc/passwd", "a"}}),
       "机器人 AppID 不合法（16 字节）：机器人 ID 须为 1 到 20 位十进制数字"},
      {"a NUL",
       with_bots({{std::string("12\0"
                               "34",
                               5),
                   "a"}}),
       "机器人 AppID 不合法（5 字节）：机器人 ID 须为 1 到 20 位十进制数字"},
      {"letters", with_bots({{"bot1", "a"}}),
       "机器人 AppID 不合法（4 字节）：机器人 ID 须为 1 到 20 位十进制数字"},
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
  // Lengths are in bytes. In the last row the text has 13 bytes and `keep` is 3, so both cuts land
  // inside a three-byte character; they move outwards to keep it whole, leaving five bytes at each
  // end.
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
  // The repeated name must not change the result, because bits are combined with OR: 2^30 + 2^26 +
  // 2^25 = 1174405120. The names come back in table order, not in the order given here.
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

  // Round trip over the whole table, so a group added to `kIntentGroups` is covered without
  // touching this test. It would fail if two groups shared a bit position or a name.
  std::vector<std::string> all;
  std::uint32_t all_bits = 0;
  for (const auto& g : kIntentGroups) {
    all.emplace_back(g.name);
    all_bits |= 1u << g.bit;
  }
  EXPECT_EQ(intents_bits(all).value(), all_bits);
  EXPECT_EQ(intents_names(all_bits), all);

  // Names are case-sensitive, and one bad name fails the whole list even after a valid one.
  auto bad = intents_bits({"guilds", "GUILDS"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("未知 intents 事件组 \"GUILDS\""));
}

TEST(DataDirTest, PathsAreJoinedUnderTheDataFolder) {
  EXPECT_EQ(db_path("/srv/data"), fs::path("/srv/data/talvik.db"));
  EXPECT_EQ(secretbox_key_path("/srv/data"), fs::path("/srv/data/secretbox.key"));
  // A relative folder stays relative; it is not resolved against the working directory.
  EXPECT_EQ(db_path("rel"), fs::path("rel") / "talvik.db");
}

}  // namespace
}  // namespace talvik::core
