/*
 * Checks the inliner through its public function, with files written to a temporary folder and
 * results compared as exact text. A fixture lays out an app whose page folder is app/ui, and its
 * helper writes the given HTML there and returns either the page or the error message. Two tables
 * of cases cover what is inlined or left alone and what is refused, and a last test walks the
 * three size limits.
 */
#include "admin/settings_page.h"

#include <gtest/gtest.h>

#include <string>

#include "admin/testing/temp_dir.h"

namespace talvik::admin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An app folder with its settings page in ui/ and a file outside the page's folder.
class SettingsPageTest : public ::testing::Test {
 protected:
  // nested.js holds two closing tags and an opening one, to show that only the closing ones are
  // escaped. secret.js lies one level above the page's folder and outside.css two levels above, so
  // "../" and "../../" would reach them.
  SettingsPageTest() {
    dir_.write("app/ui/app.js", "console.log('a');");
    dir_.write("app/ui/js/nested.js", "let s = '</script><script>alert(1)</script>';");
    dir_.write("app/ui/style.css", "body { color: red }");
    dir_.write("app/secret.js", "SECRET");
    dir_.write("outside.css", "OUTSIDE");
  }

  // Each call writes to the same path, so references always start from app/ui. The error is cut
  // down to its message, which lets the cases compare plain strings.
  std::expected<std::string, std::string> inline_page(std::string_view html) {
    auto page = inline_settings_page(dir_.write("app/ui/settings.html", html));
    if (!page) return std::unexpected(page.error().message());
    return std::move(*page);
  }

  TempDir dir_;
};

TEST_F(SettingsPageTest, InlinesLocalReferencesAndLeavesOthers) {
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"local script keeps its other attributes",
       R"(<p>x</p><script type="module" src="app.js"></script><p>y</p>)",
       R"(<p>x</p><script type="module">console.log('a');</script><p>y</p>)"},
      {"closing tags inside the script text are escaped",
       "<script src='js/nested.js'>\n  </script>",
       R"(<script>let s = '<\/script><script>alert(1)<\/script>';</script>)"},
      {"absolute and remote references stay",
       R"(<script src=" https://cdn.example/x.js"></script><script src="//cdn/x.js"></script>)"
       R"(<script src="/x.js"></script><script src="data:text/javascript,1"></script>)",
       R"(<script src=" https://cdn.example/x.js"></script><script src="//cdn/x.js"></script>)"
       R"(<script src="/x.js"></script><script src="data:text/javascript,1"></script>)"},
      {"stylesheet rel is compared without case; other rels stay",
       R"(<link rel="StyleSheet" href="style.css" media="screen"><link rel="icon" href="i.png">)",
       R"(<style media="screen">body { color: red }</style><link rel="icon" href="i.png">)"},
      {"upper-case tags are found too", R"(<SCRIPT SRC="app.js"></SCRIPT>)",
       R"(<script>console.log('a');</script>)"},
      {"inline scripts, styles and comments are copied untouched",
       R"(<script>var l = '<link rel="stylesheet" href="../../outside.css">';</script>)"
       R"(<style>a{}</style><!-- <script src="../secret.js"></script> -->)",
       R"(<script>var l = '<link rel="stylesheet" href="../../outside.css">';</script>)"
       R"(<style>a{}</style><!-- <script src="../secret.js"></script> -->)"},
      {"a tag name that only begins like script is text", "<scripts src=app.js>",
       "<scripts src=app.js>"},
  };
  for (const auto& c : cases) {
    auto got = inline_page(c.html);
    // Stops the test at the first failure, since reading *got without a value is not allowed. The
    // case name is printed because all cases share one loop.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(SettingsPageTest, RefusesWhatCannotBeInlinedSafely) {
  // up/secret.js contains no "..", yet through the link it resolves to app/secret.js, which is
  // outside app/ui. This shows that the resolved path is judged and not the spelling.
  fs::create_directory_symlink(dir_.path() / "app", dir_.path() / "app/ui/up");
  fs::create_symlink(dir_.path() / "outside.css", dir_.path() / "app/ui/link.css");
  // 0xE9 opens a three-byte sequence in UTF-8, and here nothing follows it, so the text is
  // invalid.
  dir_.write("app/ui/latin1.js", "caf\xe9");

  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  // In the second case "js/.." returns to ui and the next two steps climb through app to the root,
  // where outside.css exists. The refusal therefore comes from the location and not from a missing
  // file.
  const Case cases[] = {
      {"parent steps", R"(<script src="../secret.js"></script>)",
       "面板资源内联失败: 资源 ../secret.js 越出入口目录（禁止 ../ 穿越）"},
      {"deeper parent steps", R"(<link rel="stylesheet" href="js/../../../outside.css">)",
       "面板资源内联失败: 资源 js/../../../outside.css 越出入口目录（禁止 ../ 穿越）"},
      {"a linked folder that leads out", R"(<script src="up/secret.js"></script>)",
       "面板资源内联失败: 资源 up/secret.js 越出入口目录（禁止 ../ 穿越）"},
      {"a linked file that leads out", R"(<link rel="stylesheet" href="link.css">)",
       "面板资源内联失败: 资源 link.css 越出入口目录（禁止 ../ 穿越）"},
      {"script with code and src", R"(<script src="app.js">alert(1)</script>)",
       "面板资源内联失败: 含 src 的 <script> 不应同时写内联代码"},
      {"script never closed", R"(<script src="app.js"><p>)",
       "面板资源内联失败: 含 src 的 <script> 缺少 </script> 闭合"},
      {"resource not UTF-8", R"(<script src="latin1.js"></script>)",
       "面板资源内联失败: 资源 latin1.js 非 UTF-8 编码"},
  };
  for (const auto& c : cases) {
    auto got = inline_page(c.html);
    // The streamed *got is evaluated only when the assertion fails, which is when a value exists.
    ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }

  auto missing = inline_page(R"(<script src="nope.js"></script>)");
  ASSERT_FALSE(missing.has_value());
  // Only the start is compared, because the message ends with the system's own error text.
  EXPECT_TRUE(missing.error().starts_with("面板资源内联失败: 资源 nope.js 不存在或不可读: "))
      << missing.error();
}

TEST_F(SettingsPageTest, SizeLimits) {
  // The page: exactly 1 MiB is read, one byte more is refused before anything else.
  std::string page(kSettingsPageMaxBytes, 'a');
  // The page has no '<', so it passes through unchanged and its length must equal the input's.
  auto at_limit = inline_page(page);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->size(), kSettingsPageMaxBytes);
  page.push_back('a');
  EXPECT_EQ(inline_page(page).error(), "设置面板入口 HTML 超过 1MB 上限");
  // The bytes 0xFF and 0xFE never occur in UTF-8.
  EXPECT_EQ(inline_page("\xff\xfe").error(), "设置面板 HTML 非 UTF-8 编码");

  // One resource: 4 MiB is taken, one byte more is refused.
  dir_.write("app/ui/big.js", std::string(kSettingsResourceMaxBytes, 'b'));
  // One byte over is the hardest size to tell apart, as the reader takes in no more than limit + 1
  // bytes.
  dir_.write("app/ui/huge.js", std::string(kSettingsResourceMaxBytes + 1, 'b'));
  // 4 MiB plus the tags is well below the 8 MiB result limit, so only the limit for one resource
  // is tested here.
  EXPECT_TRUE(inline_page(R"(<script src="big.js"></script>)").has_value());
  EXPECT_EQ(inline_page(R"(<script src="huge.js"></script>)").error(),
            "面板资源内联失败: 资源 huge.js 超过 4MB 上限");

  // The result: three 3 MiB files give 9 MiB plus the tags, and the exact length is named.
  dir_.write("app/ui/three.js", std::string(3 * 1024 * 1024, 'c'));
  std::string tag = R"(<script src="three.js"></script>)";
  // Two copies come to about 6 MiB and fit; the third crosses 8 MiB. Its closing tag must still be
  // counted after that.
  auto total = inline_page(tag + tag + tag);
  ASSERT_FALSE(total.has_value());
  // Without src each tag pair is 17 bytes, so the sum is 3 * (3145728 + 17) = 9437235.
  std::size_t want = 3 * (3 * 1024 * 1024 + std::string("<script></script>").size());
  EXPECT_EQ(total.error(), "面板内联后总量超过 8MB 上限（" + std::to_string(want) + " 字节）");
}

}  // namespace
}  // namespace talvik::admin
