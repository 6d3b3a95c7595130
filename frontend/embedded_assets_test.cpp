/*
 * Checks the table of embedded files from three sides: each entry against its own bytes and its
 * neighbour, the lookup against a list of path spellings, and the pages against the assets they
 * name. The tests share a fixture that skips them when the table is empty, since a build without
 * the front end is valid. The first test also guards the order that the binary search in
 * find_embedded() relies on.
 */
#include "frontend/embedded_assets.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <regex>
#include <set>
#include <string>

namespace talvik::frontend {
namespace {

// The high four bits come first, in lower case as the table stores them: byte 0x2f gives 2f.
std::string hex_sha256(std::span<const unsigned char> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string_view text(const EmbeddedFile& f) {
  return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
}

class EmbeddedAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (embedded_files().empty()) GTEST_SKIP() << "built without the front end";
  }
};

TEST_F(EmbeddedAssets, EveryEntryCarriesTheDigestOfItsBytesAndIsSorted) {
  // An empty view sorts before every non-empty path, so the first entry passes; the strict
  // comparison then also catches a repeated path.
  std::string_view prev;
  for (const auto& f : embedded_files()) {
    ASSERT_FALSE(f.path.empty());
    EXPECT_EQ(f.path.front(), '/') << f.path;
    EXPECT_LT(prev, f.path) << "table not sorted or has duplicates";
    prev = f.path;
    EXPECT_EQ(f.sha256, hex_sha256(f.bytes)) << f.path;
    EXPECT_FALSE(f.content_type.empty()) << f.path;
  }
}

TEST_F(EmbeddedAssets, LookupTakesThePathWithOrWithoutItsSlash) {
  struct Case {
    std::string_view path;
    std::string_view want;  // empty: not found
  };
  // The lookup drops one slash at most, so //index.html is compared as /index.html with the stored
  // index.html and misses.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/float.html", "/float.html"},
      {"", ""},
      {"/", ""},
      {"//index.html", ""},
      {"/INDEX.HTML", ""},
      {"/assets/../index.html", ""},
      {"/index.html/", ""},
      {"/missing.js", ""},
  };
  for (const auto& c : cases) {
    const auto* f = find_embedded(c.path);
    if (c.want.empty()) {
      EXPECT_EQ(f, nullptr) << c.path;
    } else {
      ASSERT_NE(f, nullptr) << c.path;
      EXPECT_EQ(f->path, c.want);
    }
  }
  const auto* html = find_embedded("/index.html");
  ASSERT_NE(html, nullptr);
  EXPECT_EQ(html->content_type, "text/html; charset=utf-8");
}

// The pages name their scripts, style sheet and logo by hashed file names; every one of them
// must be in the table, or the panel loads as a blank page.
TEST_F(EmbeddedAssets, EveryAssetThePagesReferenceIsEmbeddedWithItsType) {
  // The group leaves out a leading ./ or /, so the lookups below use the form without a slash.
  const std::regex ref(R"re((?:src|href)="\.?/?(assets/[^"]+)")re");
  std::set<std::string> seen;
  for (const char* page : {"/index.html", "/float.html"}) {
    const auto* f = find_embedded(page);
    ASSERT_NE(f, nullptr) << page;
    // The iterator keeps positions inside body, so the copy has to outlive the loop.
    const std::string body(text(*f));
    for (std::sregex_iterator it(body.begin(), body.end(), ref), end; it != end; ++it) {
      const std::string path = (*it)[1].str();
      seen.insert(path);
      const auto* asset = find_embedded(path);
      ASSERT_NE(asset, nullptr) << page << " references " << path;
      if (path.ends_with(".js")) {
        EXPECT_EQ(asset->content_type, "text/javascript; charset=utf-8");
      } else if (path.ends_with(".css")) {
        EXPECT_EQ(asset->content_type, "text/css; charset=utf-8");
      }
    }
  }
  // A set, so a file that both pages name counts once.
  EXPECT_GE(seen.size(), 3u) << "expected scripts and a style sheet";
  bool has_logo = false;
  for (const auto& f : embedded_files()) {
    if (f.path.starts_with("/assets/") && f.content_type == "image/svg+xml") has_logo = true;
  }
  EXPECT_TRUE(has_logo);
}

}  // namespace
}  // namespace talvik::frontend
