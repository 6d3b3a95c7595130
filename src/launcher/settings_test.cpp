/*
 * Pins down the settings file byte for byte, the lenient decoding, the file's mode and
 * replacement, and the folder lookup. The encoding and decoding tests work on strings alone, while
 * the file tests write inside a temporary folder and compare raw bytes and folder listings. The
 * last test changes process-wide environment variables and puts them back at its end, so nothing
 * else may read them meanwhile.
 */
#include "launcher/settings.h"

#include <gtest/gtest.h>

#include "launcher/test_util.h"

namespace talvik::launcher {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(Settings, EncodesExactBytes) {
  EXPECT_EQ(encode_saved({"abc", ""}), "{\n  \"token\": \"abc\",\n  \"access\": \"\"\n}");
  EXPECT_EQ(encode_saved({"t", "http://1.2.3.4:8080/"}),
            "{\n  \"token\": \"t\",\n  \"access\": \"http://1.2.3.4:8080/\"\n}");
  EXPECT_EQ(encode_saved({"a\"b\\c\n", "令牌"}),
            "{\n  \"token\": \"a\\\"b\\\\c\\n\",\n  \"access\": \"令牌\"\n}");
}

TEST(Settings, DecodesLenientlyAndRoundTrips) {
  struct Case {
    const char* json;
    const char* token;
    const char* access;
  } cases[] = {
      {"{\"token\":\"t\",\"access\":\"1.2.3.4:80\"}", "t", "1.2.3.4:80"},
      {"{\"access\":\"a\",\"token\":\"t\",\"extra\":[1,2]}", "t", "a"},
      {"{\"token\":5,\"access\":\"a\"}", "", "a"},  // wrong type: that member only
      {"{\"token\":\"t\",\"access\":null}", "t", ""},
      {"{\"token\":\"t\"", "", ""},  // cut short
      {"{\"token\":\"t\"} trailing", "", ""},
      {"[\"t\"]", "", ""},
      {"", "", ""},
      {"\xFF\xFE", "", ""},
  };
  for (const Case& c : cases) {
    const Saved s = decode_saved(c.json);
    // The streamed JSON names the failing case, since all cases share these two checks.
    EXPECT_EQ(s.Token, c.token) << c.json;
    EXPECT_EQ(s.Access, c.access) << c.json;
  }
  // Whatever is written is read back, even bytes that are not UTF-8.
  const Saved odd{"t\x01\t\"<&>\u2028", "a\xFFz"};
  const Saved back = decode_saved(encode_saved(odd));
  EXPECT_EQ(back.Token, odd.Token);
  // The lone byte FF was replaced by U+FFFD on writing, so this member comes back readable but not
  // identical.
  EXPECT_EQ(back.Access, "a\uFFFDz");
}

TEST(Settings, WritesFileWithMode0600AndLoadsIt) {
  TempDir dir;
  const auto file = dir.path() / "provider.json";
  EXPECT_EQ(load_saved(file).Token, "");  // missing file
  ::umask(022);
  ASSERT_TRUE(write_saved(file, {"tok", ""}));
  EXPECT_EQ(slurp(file), "{\n  \"token\": \"tok\",\n  \"access\": \"\"\n}");
  // Under umask 022 a file created with the usual 0666 would end up as 0644, so 0600 here shows
  // that the mode was asked for.
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(load_saved(file).Token, "tok");

  // An existing file is replaced whole, never left with the tail of a longer one.
  ASSERT_TRUE(write_saved(file, {"a-much-longer-token-than-before", "1.2.3.4:8080"}));
  ASSERT_TRUE(write_saved(file, {"x", ""}));
  EXPECT_EQ(slurp(file), "{\n  \"token\": \"x\",\n  \"access\": \"\"\n}");
  // A single name in the listing also shows that no temporary file was left beside the target.
  EXPECT_EQ(testing::listing(dir.path()), "provider.json");

  spit(file, "{not json");
  const Saved broken = load_saved(file);
  EXPECT_EQ(broken.Token, "");
  EXPECT_EQ(broken.Access, "");
}

TEST(Settings, FailedWriteLeavesNothingBehind) {
  TempDir dir;
  // A folder in the way of the file: the write fails, and no temporary file stays.
  const auto file = dir.path() / "provider.json";
  std::filesystem::create_directory(file);
  EXPECT_FALSE(write_saved(file, {"tok", ""}));
  EXPECT_EQ(testing::listing(dir.path()), "provider.json");
  // The parent folder does not exist, and write_saved is expected to report that instead of
  // creating it.
  EXPECT_FALSE(write_saved(dir.path() / "missing" / "provider.json", {"tok", ""}));
}

TEST(Settings, ConfigDirFollowsXdgThenHome) {
  // The values are copied into strings because setenv and unsetenv may invalidate the pointers
  // that getenv returned.
  const std::string old_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(settings_folder(), "/x/cfg/TalvikProvider");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(settings_folder(), "/h/.config/TalvikProvider");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(settings_folder(), "TalvikProvider");  // the working folder
  // An empty saved value stands for "was not set", so the variable is removed again.
  old_xdg.empty() ? ::unsetenv("XDG_CONFIG_HOME") : ::setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
  old_home.empty() ? ::unsetenv("HOME") : ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace talvik::launcher
