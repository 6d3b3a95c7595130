/*
 * Checks the manifest rules, the JSON layout and the developer manifest. A table of manifest texts
 * goes through verdict, which joins parsing and validation into one error text to compare.
 * Separate tests look at parsed values and at the writer's exact output. The DevManifest tests run
 * ensure_dev_manifest on a real temporary folder and, where it succeeds, compare the whole file,
 * so a change in indent, order or wording shows up here.
 */
#include "host/manifest.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "host/library.h"
#include "platform/files.h"

namespace talvik::host {
namespace {

// What an unknown event name is answered with: every name there is.
const std::string kValidEvents =
    "（合法值: C2C_MESSAGE_CREATE, GROUP_AT_MESSAGE_CREATE, GROUP_MESSAGE_CREATE, "
    "CHANNEL_AT_MESSAGE_CREATE, CHANNEL_MESSAGE_CREATE, DIRECT_MESSAGE_CREATE, INTERACTION_CREATE, "
    "FRIEND_ADD, FRIEND_DEL, C2C_MSG_RECEIVE, C2C_MSG_REJECT, GROUP_ADD_ROBOT, GROUP_DEL_ROBOT, "
    "GROUP_MSG_RECEIVE, GROUP_MSG_REJECT, GROUP_MEMBER_ADD, GROUP_MEMBER_REMOVE, "
    "MESSAGE_AUDIT_PASS, MESSAGE_AUDIT_REJECT, GROUP_JOIN_REQUEST）";

namespace fs = std::filesystem;

// What a manifest text gives: "" when it parses and validates, else the first error's text.
std::string verdict(std::string_view text) {
  // Validation needs a parsed record, so a parse error ends the check here and its text is the
  // verdict.
  auto m = parse_manifest(text);
  if (!m) return m.error().message();
  auto v = validate_manifest(*m);
  return v ? std::string() : v.error().message();
}

// One row of the table: `what` labels a failure, and an empty `expected` means the manifest must
// be accepted.
struct ManifestCase {
  const char* what;
  std::string text;
  std::string expected;
};

// Error texts are compared whole, so rewording a message means changing its row. Rows with two
// faults pin the order of the checks: a bad event is reported before a bad capability, and a bad
// capability before a bad concurrency.
TEST(Manifest, ParsesAndValidatesInFixedOrder) {
  // Both strings sit exactly on their limit; rows that append one "x" make 65 and 501 characters
  // and must be refused.
  const std::string tool64(64, 't');
  const std::string desc500(500, 'd');
  // 500 characters of three bytes each: counted in characters, not bytes.
  std::string desc500_cjk;
  // The result is 1500 bytes long, so a limit of 500 applied to bytes would refuse it.
  for (int i = 0; i < 500; ++i) desc500_cjk += "字";
  // Some number rows are subtle. 8.0 passes as a whole number, while 2.5 is a type error and not a
  // range error. 18446744073709551615 does not fit a signed 64-bit integer, and the expected
  // message shows the largest one, 9223372036854775807, in its place. In the backslash row the
  // JSON escapes decode to single backslashes, which the ordinary C++ literal beside it spells the
  // same way.
  const ManifestCase cases[] = {
      {"minimal", R"({"name":"a"})", ""},
      {"unknown keys ignored", R"({"name":"a","nickname":"x","extra":[1,2]})", ""},
      {"missing name", R"({"version":"1"})", "missing field `name`"},
      {"repeated key", R"({"name":"a","version":"1","version":"2"})", "duplicate field `version`"},
      {"repeated key in a tool",
       R"({"name":"a","tools":[{"name":"t","name":"u","description":""}]})",
       "duplicate field `name`"},
      {"repeated key inside a schema is the schema's business",
       R"({"name":"a","tools":[{"name":"t","description":"","parameters":{"x":1,"x":2}}]})", ""},
      {"wrong type", R"({"name":"a","persist":"yes"})",
       "invalid type: string \"yes\", expected a boolean (`persist`)"},
      {"entry as one string", R"({"name":"a","entry":"a.so"})", ""},
      {"not an object", R"([1])",
       "invalid type: sequence, expected struct ManifestFile (`manifest.json`)"},
      {"empty name", R"({"name":""})", "应用名为空"},
      {"name that walks out", R"({"name":".."})", "非法应用名: .."},
      {"name with a slash", R"({"name":"a/b"})", "非法应用名: a/b"},
      {"unknown event", R"({"name":"a","subscribe":["GROUP_AT_MESSAGE_CREATE","X"]})",
       "未知订阅事件: X" + kValidEvents},
      {"unspecified event", R"({"name":"a","subscribe":["EVENT_TYPE_UNSPECIFIED"]})",
       "未知订阅事件: EVENT_TYPE_UNSPECIFIED" + kValidEvents},
      {"unknown capability", R"({"name":"a","capabilities":["send","net"]})",
       "未知能力组: net（合法值: send, media, recall, kv, guild, admin）"},
      {"event checked before capability",
       R"({"name":"a","subscribe":["Y"],"capabilities":["net"]})",
       "未知订阅事件: Y" + kValidEvents},
      {"concurrency of 1", R"({"name":"a","concurrency":1})", ""},
      {"concurrency of 256", R"({"name":"a","concurrency":256})", ""},
      {"concurrency written as a whole double", R"({"name":"a","concurrency":8.0})", ""},
      {"concurrency of 0", R"({"name":"a","concurrency":0})", "concurrency 须为 1-256 的整数: 0"},
      {"concurrency of 257", R"({"name":"a","concurrency":257})",
       "concurrency 须为 1-256 的整数: 257"},
      {"concurrency negative", R"({"name":"a","concurrency":-4})",
       "concurrency 须为 1-256 的整数: -4"},
      {"concurrency past 64 bits", R"({"name":"a","concurrency":18446744073709551615})",
       "concurrency 须为 1-256 的整数: 9223372036854775807"},
      {"concurrency a fraction", R"({"name":"a","concurrency":2.5})",
       "invalid type: floating point `2.5`, expected an integer (`concurrency`)"},
      {"concurrency a string", R"({"name":"a","concurrency":"8"})",
       "invalid type: string \"8\", expected an integer (`concurrency`)"},
      {"capability checked before concurrency",
       R"({"name":"a","capabilities":["net"],"concurrency":0})",
       "未知能力组: net（合法值: send, media, recall, kv, guild, admin）"},
      {"settings page, upper-case extension", R"({"name":"a","settings_ui":"ui/settings.HTML"})",
       ""},
      {"settings page up a level", R"({"name":"a","settings_ui":"../x.html"})",
       "settings_ui 必须是应用目录内的相对路径: ../x.html"},
      {"settings page up a level, backslash", R"({"name":"a","settings_ui":"ui\\..\\..\\x.html"})",
       "settings_ui 必须是应用目录内的相对路径: ui\\..\\..\\x.html"},
      {"settings page with a drive", R"({"name":"a","settings_ui":"C:/x.html"})",
       "settings_ui 必须是应用目录内的相对路径: C:/x.html"},
      {"settings page absolute", R"({"name":"a","settings_ui":"/x.html"})",
       "settings_ui 必须是应用目录内的相对路径: /x.html"},
      {"settings page not html", R"({"name":"a","settings_ui":"settings.htm"})",
       "settings_ui 必须是单文件 .html（JS/CSS 内联）: settings.htm"},
      {"tool name of 64", R"({"name":"a","tools":[{"name":")" + tool64 + R"(","description":""}]})",
       ""},
      {"tool name of 65",
       R"({"name":"a","tools":[{"name":")" + tool64 + R"(x","description":""}]})",
       "工具名非法: \"" + tool64 + "x\"（≤64 字符，仅字母数字 _-）"},
      {"tool name with a space", R"({"name":"a","tools":[{"name":"a b","description":""}]})",
       "工具名非法: \"a b\"（≤64 字符，仅字母数字 _-）"},
      {"tool repeated",
       R"({"name":"a","tools":[{"name":"t","description":""},{"name":"t","description":""}]})",
       "工具名清单内重复: t"},
      {"description of 500",
       R"({"name":"a","tools":[{"name":"t","description":")" + desc500 + R"("}]})", ""},
      {"description of 500 CJK characters",
       R"({"name":"a","tools":[{"name":"t","description":")" + desc500_cjk + R"("}]})", ""},
      {"description of 501",
       R"({"name":"a","tools":[{"name":"t","description":")" + desc500 + R"(x"}]})",
       "工具 t 描述 ≤500 字符"},
      {"parameters an array",
       R"({"name":"a","tools":[{"name":"t","description":"","parameters":[]}]})",
       "工具 t parameters 须为 JSON Schema object"},
      {"parameters null",
       R"({"name":"a","tools":[{"name":"t","description":"","parameters":null}]})", ""},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and `what` names the row that failed.
    EXPECT_EQ(verdict(c.text), c.expected) << c.what;
  }
}

TEST(Manifest, ReadsEveryMember) {
  auto m = parse_manifest(R"({
    "name": "weather", "version": "1.2.0", "author": "A", "description": "D", "icon": "i.png",
    "entry": ["w.so", "ignored.so"], "subscribe": ["C2C_MESSAGE_CREATE", "GROUP_JOIN_REQUEST"],
    "capabilities": ["kv"], "persist": true, "settings_ui": "ui.html", "concurrency": 8,
    "tools": [{"name": "t", "description": "d", "parameters": {"type": "object"}}]})");
  // Stops the test here on a parse error, since the lines below dereference `m`.
  ASSERT_TRUE(m) << m.error().message();
  // The parser keeps the whole list; using just the first entry is left to discover_library.
  EXPECT_EQ(m->entry, (std::vector<std::string>{"w.so", "ignored.so"}));
  EXPECT_TRUE(m->persist);
  EXPECT_EQ(m->concurrency, 8);
  // Without the member, concurrency falls back to 1, the lowest value the rules accept.
  EXPECT_EQ(parse_manifest(R"({"name": "a"})")->concurrency, 1);
  // Each subscribed event sets the bit of its number: C2C_MESSAGE_CREATE is 1 and
  // GROUP_JOIN_REQUEST is 20, so the mask is 2 + 1048576 = 1048578.
  EXPECT_EQ(subscription_mask(m->subscribe), (1u << 1) | (1u << 20));
  // The size must hold before the next line indexes element 0.
  ASSERT_EQ(m->tools.size(), 1u);
  EXPECT_TRUE(m->tools[0].parameters.is_object());
}

// The input has keys out of order at two levels. Sorting must reach the object inside the array,
// while the array's own elements keep their order. Empty containers stay on one line, and no
// newline ends the text.
TEST(Manifest, WrittenSortedWithTwoSpaceIndent) {
  auto v = boost::json::parse(R"({"b":[1,{"z":null,"a":"x"}],"a":{},"c":[]})");
  EXPECT_EQ(core::write_json(v, core::kPrettySortedJson),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"a\": \"x\",\n      \"z\": null\n"
            "    }\n  ],\n  \"c\": []\n}");
  // The same value in compact form: the ordering is identical and only the whitespace goes.
  EXPECT_EQ(core::write_json(v, core::kCompactSortedJson),
            R"({"a":{},"b":[1,{"a":"x","z":null}],"c":[]})");
}

// Gives each test an empty folder of its own and removes it afterwards.
class DevManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("talvik-devmanifest-" + std::to_string(::getpid()));
    // Tests in one process share this path, and an interrupted run may have left files under a
    // reused id, so it is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Dereferences the result without a check, so call it only once the file is known to exist.
  std::string manifest_text() { return *platform::read_file(dir_ / "manifest.json"); }
  fs::path dir_;
};

TEST_F(DevManifest, CreatedWhenMissing) {
  ASSERT_TRUE(ensure_dev_manifest(dir_, "demo"));
  // Doubled braces are fmt's escape for single ones. The extension is filled in from
  // kLibraryExtension, so the expected text holds on each platform.
  EXPECT_EQ(manifest_text(),
            fmt::format("{{\n  \"author\": \"\",\n  \"capabilities\": [],\n  \"description\": "
                        "\"\",\n  \"entry\": [\n    \"./app.demo.talvik.{}\"\n  ],\n  \"icon\": "
                        "\"\",\n  \"name\": \"demo\",\n  \"subscribe\": [],\n  \"version\": "
                        "\"0.1.0-dev\"\n}}",
                        kLibraryExtension));
}

TEST_F(DevManifest, NameFixedAndUnknownMembersKept) {
  // The file has a wrong name, a version other than the default and a member the host does not
  // know, so a rewrite from defaults would be noticed.
  ASSERT_TRUE(platform::write_file_atomic(dir_ / "manifest.json",
                                          R"({"name":"other","zeta":{"k":1},"version":"2"})"));
  ASSERT_TRUE(ensure_dev_manifest(dir_, "demo"));
  // Only the name's value differs, but the whole file is laid out anew, sorted and indented.
  EXPECT_EQ(manifest_text(),
            "{\n  \"name\": \"demo\",\n  \"version\": \"2\",\n  \"zeta\": {\n    \"k\": 1\n  }\n}");
}

TEST_F(DevManifest, LeftUntouchedWhenNameMatches) {
  // The uneven spacing and unsorted members are deliberate: the host's writer would normalise
  // both, so identical bytes show that nothing was rewritten.
  const std::string original = R"({"version":"2",   "name":"demo"})";
  ASSERT_TRUE(platform::write_file_atomic(dir_ / "manifest.json", original));
  ASSERT_TRUE(ensure_dev_manifest(dir_, "demo"));
  EXPECT_EQ(manifest_text(), original);
}

TEST_F(DevManifest, UnreadableJsonIsReported) {
  // The text breaks off inside an object, so the read succeeds and the parse step fails.
  ASSERT_TRUE(platform::write_file_atomic(dir_ / "manifest.json", "{oops"));
  auto r = ensure_dev_manifest(dir_, "demo");
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(r.error().message().starts_with("清单解析失败: ")) << r.error().message();
}

}  // namespace
}  // namespace talvik::host
