// `.tvkignore`: the pattern rules, and packing that honours them on a real folder.

#include "tvk/ignore.h"

#include <gtest/gtest.h>

#include "tvk/package.h"
#include "tvk/testing/fixtures.h"

namespace talvik::tvk {
namespace {

using testing::TempDir;
using testing::write_file;

struct GlobCase {
  const char* pattern;
  const char* path;
  bool match;
};

// Calls the matcher directly, without rule parsing, so the whole path is always compared and a
// bare "*.o" does not reach into "src/".
TEST(Ignore, GlobMatchesWithinAndAcrossSegments) {
  const GlobCase cases[] = {
      {"*.o", "main.o", true},
      {"*.o", "src/main.o", false},  // `*` stops at '/'
      {"src/*.c", "src/a.c", true},
      {"src/*.c", "src/x/a.c", false},
      {"src/**/*.c", "src/a.c", true},  // `**/` may match nothing
      {"src/**/*.c", "src/x/y/a.c", true},
      {"**/gen", "a/b/gen", true},
      {"build/**", "build/x/y", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a]x", "ax", false},
      {"[!a]x", "bx", true},
      {"[ab", "[ab", true},  // no closing bracket: literal
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"", "", true},
      {"abc", "abcd", false},
  };
  for (const auto& c : cases) {
    // The pattern and path are printed because all rows share this one line.
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

struct IgnoreCase {
  const char* path;
  bool is_dir;
  bool ignored;
};

TEST(Ignore, RulesFollowGitignore) {
  // The text also exercises the trimming: "*.o" has trailing spaces, and the last line ends in
  // "\r\n". If the '\r' stayed, "!keep.log" would match nothing and keep.log would be left out by
  // "*.log".
  const IgnoreRules rules = IgnoreRules::parse(
      "# comment\n"
      "\n"
      "*.o   \n"
      "build/\n"
      "/CMakeLists.txt\n"
      "docs/*.md\n"
      "*.log\n"
      "!keep.log\r\n");
  const IgnoreCase cases[] = {
      {"a.o", false, true},
      {"deep/in/b.o", false, true},  // no '/' in the pattern: any depth
      {"build", true, true},
      {"build", false, false},  // a trailing '/' matches directories only
      {"x/build", true, true},
      {"CMakeLists.txt", false, true},
      {"sub/CMakeLists.txt", false, false},  // anchored by the leading '/'
      {"docs/a.md", false, true},
      {"x/docs/a.md", false, false},  // a '/' inside anchors too
      {"debug.log", false, true},
      {"keep.log", false, false},  // the last matching line wins
      {"app.so", false, false},
  };
  for (const auto& c : cases) {
    // Each path is judged by itself; no row depends on whether its parent directory is ignored.
    EXPECT_EQ(rules.ignored(c.path, c.is_dir), c.ignored) << c.path;
  }
  // Comments and blank lines leave no rule behind, which is what empty() reports.
  EXPECT_TRUE(IgnoreRules::parse("# only a comment\n\n").empty());
}

// Runs the rules on a real tree, first through the file listing and then through packing, which
// have to agree.
TEST(Ignore, PackingLeavesOutWhatTheFileNames) {
  TempDir dir;
  write_file(dir / "app/manifest.json", R"({"name":"demo","entry":"demo.so"})");
  write_file(dir / "app/demo.so", "lib");
  write_file(dir / "app/data/words.txt", "kept");
  write_file(dir / "app/build/demo.so", "a build tree");
  write_file(dir / "app/src/demo.cpp", "source");
  write_file(dir / "app/src/keep.txt", "inside a left-out folder: stays out");
  write_file(dir / "app/notes.log", "log");
  // The last rule does match src/keep.txt, but "src/" has already left out the directory, so the
  // walk never gets to that file.
  write_file(dir / "app/.tvkignore", "build/\nsrc/\n*.log\n!src/keep.txt\n");

  auto files = list_app_files(dir / "app");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // manifest.json and .tvkignore are missing from the result although no rule names them.
  EXPECT_EQ(*files, (std::vector<std::string>{"data/words.txt", "demo.so"}));

  // pack_dir takes exactly those.
  auto packed = pack_dir(dir / "app", dir / "demo.tvk", testing::test_key());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  // The signed list holds the same two files in the same order; the manifest is not among them.
  ASSERT_EQ(packed->signature.files.size(), 2u);
  EXPECT_EQ(packed->signature.files[0].path, "data/words.txt");
  EXPECT_EQ(packed->signature.files[1].path, "demo.so");

  // Only the top-level .tvkignore counts; a nested one is an ordinary file.
  write_file(dir / "app/data/.tvkignore", "*\n");
  files = list_app_files(dir / "app");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{"data/.tvkignore", "data/words.txt", "demo.so"}));
}

}  // namespace
}  // namespace talvik::tvk
