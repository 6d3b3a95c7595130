#include "tvk/package.h"

#include <zip.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tvk/testing/fixtures.h"
#include "tvk/trust.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvik::tvk {
namespace {

namespace fs = std::filesystem;
using testing::list_tree;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(PackagePath, EachRuleHasItsMessageAndTheFirstBrokenRuleWins) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "包内路径为空"},
      {"/a", "包内路径不得为绝对路径: /a"},
      {"\\a", "包内路径不得为绝对路径: \\a"},
      {"/a\\..", "包内路径不得为绝对路径: /a\\.."},
      {"a\\b", "包内路径必须使用正斜杠: a\\b"},
      {"C:x", "包内路径不得含盘符: C:x"},
      {"z:/x", "包内路径不得含盘符: z:/x"},
      {"a//b", "包内路径不得含空段: a//b"},
      {"a/", "包内路径不得含空段: a/"},
      {"a//../b", "包内路径不得含空段: a//../b"},
      {"./a", "包内路径不得含 ./.. 段: ./a"},
      {"a/../b", "包内路径不得含 ./.. 段: a/../b"},
      {"..", "包内路径不得含 ./.. 段: .."},
      {"a/.", "包内路径不得含 ./.. 段: a/."},
  };
  for (const auto& [path, text] : refused) {
    SCOPED_TRACE(path);
    EXPECT_PKG_ERROR(validate_package_path(path), Format, "包格式错误: " + text);
  }
#ifdef _WIN32
  // Names Windows would read as a device, a stream of another file, or another name.
  for (std::string_view reserved : {"CON", "nul.txt", "a/COM1", "lpt9.log", "a.txt:evil", "1:x",
                                    "ab:c", "...", "x.", "a/b ", "a?b", "a*b", "a|b", "a\"b"}) {
    SCOPED_TRACE(reserved);
    EXPECT_PKG_ERROR(validate_package_path(reserved), Format,
                     fmt::format("包格式错误: 包内路径含 Windows 保留名: {}", reserved));
  }
  for (std::string_view ok :
       {"a", "a/b/c.txt", ".hidden", "a/.b", "a..b", "中文/文件", "console.txt", "COM10"}) {
#else
  for (std::string_view ok :
       {"a", "a/b/c.txt", ".hidden", "a/.b", "a..b", "...", "1:x", "ab:c", "中文/文件"}) {
#endif
    auto r = validate_package_path(ok);
    ASSERT_TRUE(r.has_value()) << ok;
    EXPECT_EQ(*r, ok);
    EXPECT_EQ(r->data(), ok.data()) << "returned unchanged";
  }
}

TEST(PackageInfo, ReadsTheFieldsPackagingNeeds) {
  struct Case {
    std::string manifest;
    std::string name, version;
    EntrySpec entry;
    std::optional<std::uint64_t> format;
    std::optional<std::string> min_framework;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "a", "", {}, {}, {}},
      {R"({"name":"a","version":3,"entry":null})", "a", "", {}, {}, {}},
      {R"({"name":"a","version":"1.0","entry":"x.dll","other":{"k":1}})",
       "a",
       "1.0",
       EntryList{{"x.dll"}},
       {},
       {}},
      {R"({"name":"a","entry":[]})", "a", "", EntryList{}, {}, {}},
      {R"({"name":"a","entry":["x.dll","y.dll"]})", "a", "", EntryList{{"x.dll", "y.dll"}}, {}, {}},
      {R"({"name":"a","entry":{"linux":"a.so","*":"a.dll"}})",
       "a",
       "",
       EntryMap{{{"linux", "a.so"}, {"*", "a.dll"}}},
       {},
       {}},
      {R"({"name":"a","tvk":{"format":1,"min_framework":"1.0.4"}})", "a", "", {}, 1, "1.0.4"},
      {R"({"name":"a","tvk":{"format":"2"}})", "a", "", {}, {}, {}},
      {R"({"name":"a","tvk":{"format":-1,"min_framework":5}})", "a", "", {}, {}, {}},
      {R"({"name":"a","tvk":{"format":1.0}})", "a", "", {}, {}, {}},
      {R"({"name":"a","tvk":"x"})", "a", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto info = read_package_info(c.manifest);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->version, c.version);
    EXPECT_EQ(info->entry, c.entry);
    EXPECT_EQ(info->tvk.format, c.format);
    EXPECT_EQ(info->tvk.min_framework, c.min_framework);
  }
}

TEST(PackageInfo, RefusesBadManifestsWithTheirMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "manifest.json 解析失败: syntax error"},
      {"[1]", "manifest.json 解析失败: expected a JSON object"},
      {"{}", "manifest 缺少 name"},
      {R"({"name":null})", "manifest 缺少 name"},
      {R"({"name":""})", "非法应用名: "},
      {R"({"name":"."})", "非法应用名: ."},
      {R"({"name":".."})", "非法应用名: .."},
      {R"({"name":"a/b"})", "非法应用名: a/b"},
      {R"({"name":"a\\b"})", "非法应用名: a\\b"},
      {R"({"name":"a","entry":["x",1]})", "entry 数组元素必须为字符串"},
      {R"({"name":"a","entry":{"windows":1}})", "entry.windows 必须为字符串"},
      {R"({"name":"a","entry":5})", "entry 形态非法（支持字符串/数组/平台映射）"},
      {R"({"name":"a","entry":true})", "entry 形态非法（支持字符串/数组/平台映射）"},
      {R"({"name":"a","tvk":{"format":2}})", "不支持的包格式版本: 2（当前支持 1）"},
      {R"({"name":"a","tvk":{"format":0}})", "不支持的包格式版本: 0（当前支持 1）"},
      {R"({"name":"a","tvk":{"format":18446744073709551615}})",
       "不支持的包格式版本: 18446744073709551615（当前支持 1）"},
  };
  for (const auto& [manifest, text] : cases) {
    SCOPED_TRACE(manifest);
    EXPECT_PKG_ERROR(read_package_info(manifest), Format, "包格式错误: " + text);
  }
}

TEST(ResolveEntry, PicksPlatformThenStarThenNothing) {
  const EntryMap map{{{"linux", "a.so"}, {"*", "a.dll"}}};
  const EntryMap only_linux{{{"linux", "a.so"}}};
  const std::tuple<EntrySpec, std::string, std::optional<std::string>> cases[] = {
      {EntrySpec{}, "windows", std::nullopt},
      {EntryList{}, "windows", std::nullopt},
      {EntryList{{"x.dll", "y.dll"}}, "windows", "x.dll"},
      {map, "windows", "a.dll"},
      {map, "linux", "a.so"},
      {only_linux, "windows", std::nullopt},
      {EntryMap{{{"windows", "w.dll"}, {"*", "a.dll"}}}, "windows", "w.dll"},
  };
  for (const auto& [spec, platform, want] : cases) EXPECT_EQ(resolve_entry(spec, platform), want);
}

TEST(SignedMessage, IsTheExactByteStringSortedByPathThenHash) {
  const std::vector<FileHash> files = {{"b.txt", "22"}, {"a/x", "11"}, {"B", "33"}, {"a/x", "00"}};
  EXPECT_EQ(signed_message("abcd", files), "TVK-SIG-1\nabcd\nB\t33\na/x\t00\na/x\t11\nb.txt\t22\n");
  EXPECT_EQ(signed_message("abcd", {}), "TVK-SIG-1\nabcd\n");
}

TEST(SignatureJson, IsPrettyInFieldOrderAndReadsBack) {
  SignatureBlock b{"ed25519", "0123456789abcdef",
                   "cHVi",    1700000000,
                   "ff",      {{"a.txt", "aa"}, {"dir/\"q\".bin", "bb"}},
                   "c2ln"};
  const std::string want = R"({
  "algorithm": "ed25519",
  "key_id": "0123456789abcdef",
  "pubkey": "cHVi",
  "signed_at": 1700000000,
  "manifest_sha256": "ff",
  "files": [
    {
      "path": "a.txt",
      "sha256": "aa"
    },
    {
      "path": "dir/\"q\".bin",
      "sha256": "bb"
    }
  ],
  "signature": "c2ln"
})";
  EXPECT_EQ(signature_to_json(b), want);
  auto back = signature_from_json(want);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->files, b.files);
  EXPECT_EQ(back->signed_at, b.signed_at);
  EXPECT_EQ(back->signature, b.signature);

  b.files.clear();
  EXPECT_NE(signature_to_json(b).find("\"files\": [],"), std::string::npos);

  const std::pair<std::string, std::string> bad[] = {
      {R"({"algorithm":"ed25519"})", "missing field `key_id`"},
      {R"({"algorithm":1})", "invalid type for `algorithm`, expected a string"},
      {R"({"algorithm":"a","key_id":"k","pubkey":"p","signed_at":"1"})",
       "invalid type for `signed_at`, expected an integer"},
      {R"({"algorithm":"a","key_id":"k","pubkey":"p","signed_at":1,"manifest_sha256":"m","files":[{"path":"x"}]})",
       "missing field `sha256`"},
  };
  for (const auto& [text, why] : bad) EXPECT_EQ(signature_from_json(text).error().message(), why);
}

// Entry names, methods and flags of an archive, in archive order, read through libzip.
struct EntryMeta {
  std::string name;
  std::uint16_t method;
};
std::vector<EntryMeta> archive_entries(const fs::path& file) {
  int err = 0;
  zip_t* za = zip_open(reinterpret_cast<const char*>(file.u8string().c_str()), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr);
  std::vector<EntryMeta> out;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.encryption_method, ZIP_EM_NONE);
    out.push_back({st.name, st.comp_method});
  }
  zip_discard(za);
  return out;
}

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.add(key_.public_key(), "dev-key");
    write_file(app_ / "manifest.json", manifest_);
    write_file(app_ / "app.dll", std::string(200000, 'x') + "end");
    write_file(app_ / "Zeta.txt", "upper case sorts first");
    write_file(app_ / "assets/img/logo.png", std::string("\x89PNG\0\x01", 6));
    write_file(app_ / "assets/empty.bin", "");
    write_file(app_ / "b-c/x.txt", "dash sorts before slash-bearing names after it");
    write_file(app_ / "b/x.txt", "b/");
    // Never packed: nested manifests and signatures, packages, links.
    write_file(app_ / "assets/manifest.json", "{}");
    write_file(app_ / "sub/signature.json", "{}");
    write_file(app_ / "old.TVK", "an older package");
#ifndef _WIN32  // a link needs a privilege on Windows
    fs::create_symlink(app_ / "app.dll", app_ / "link.dll");
    fs::create_directory_symlink(app_ / "assets", app_ / "assets-link");
#endif
  }

  TempDir dir_;
  fs::path app_ = dir_ / "app";
  SigningKey key_ = testing::test_key();
  TrustStore store_;
  std::string manifest_ = R"({"name":"demo","version":"1.2.3","entry":{"*":"app.dll"}})";
};

TEST_F(PackTest, PacksInOrderAndUnpacksToTheSameTree) {
  const fs::path out = dir_ / "out/sub/demo.tvk";
  auto summary = pack_dir(app_, out, key_);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->info.name, "demo");
  EXPECT_EQ(summary->file_count, 6u);
  EXPECT_EQ(summary->signature.key_id, key_.key_id());
  EXPECT_EQ(summary->signature.manifest_sha256, sha256_hex(as_bytes(manifest_)));
  EXPECT_GT(summary->signature.signed_at, 1700000000);

  const std::vector<std::string> want_files = {
      "Zeta.txt", "app.dll", "assets/empty.bin", "assets/img/logo.png", "b-c/x.txt", "b/x.txt"};
  std::vector<std::string> signed_paths;
  for (const auto& f : summary->signature.files) signed_paths.push_back(f.path);
  EXPECT_EQ(signed_paths, want_files);

  // manifest first, files in path order, signature last; all Deflate; no directory entries.
  std::vector<std::string> names;
  for (const auto& e : archive_entries(out)) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  }
  std::vector<std::string> want_names = {"manifest.json"};
  want_names.insert(want_names.end(), want_files.begin(), want_files.end());
  want_names.push_back("signature.json");
  EXPECT_EQ(names, want_names);

  const fs::path dest = dir_ / "installed/demo";
  auto r = unpack_into(dest, out, store_, UnpackLimits{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->info.name, "demo");
  EXPECT_EQ(resolve_entry(r->info.entry, "windows"), "app.dll");
  EXPECT_EQ(r->signature.signature, summary->signature.signature);
  for (const auto& f : want_files) EXPECT_EQ(read_file(dest / f), read_file(app_ / f)) << f;
  EXPECT_EQ(read_file(dest / "manifest.json"), manifest_);
  EXPECT_EQ(read_file(dest / "signature.json"), signature_to_json(summary->signature));
  EXPECT_EQ(list_tree(dir_ / "installed"),
            (std::vector<std::string>{
                "demo", "demo/Zeta.txt", "demo/app.dll", "demo/assets", "demo/assets/empty.bin",
                "demo/assets/img", "demo/assets/img/logo.png", "demo/b", "demo/b-c",
                "demo/b-c/x.txt", "demo/b/x.txt", "demo/manifest.json", "demo/signature.json"}));

  // The same package checked without writing anything.
  auto v = verify_package(out, store_, UnpackLimits{});
  ASSERT_TRUE(v.has_value()) << v.error().message();
}

// The process's open files: its descriptors, or on Windows all of its handles.
std::size_t open_fds() {
#ifdef _WIN32
  DWORD n = 0;
  EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &n));
  return n;
#else
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
#endif
}

TEST_F(PackTest, RepeatedUseKeepsNoFileDescriptors) {
  const fs::path out = dir_ / "demo.tvk";
  ASSERT_TRUE(pack_dir(app_, out, key_).has_value());
  testing::write_file(dir_ / "junk.tvk", "not a zip");
  const std::size_t before = open_fds();
  TrustStore empty;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pack_dir(app_, out, key_).has_value());
    ASSERT_TRUE(verify_package(out, store_, {}).has_value());
    ASSERT_FALSE(verify_package(out, empty, {}).has_value());
    ASSERT_FALSE(verify_package(dir_ / "junk.tvk", store_, {}).has_value());
    ASSERT_FALSE(unpack_into(dir_ / "d", out, store_, UnpackLimits{2000, 1000}).has_value());
  }
  EXPECT_EQ(open_fds(), before);
}

TEST_F(PackTest, EmptyAppSignsTheTwoLineMessage) {
  TempDir other;
  write_file(other / "manifest.json", R"({"name":"empty"})");
  const fs::path out = dir_ / "empty.tvk";
  auto summary = pack_dir(other.path(), out, key_);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->file_count, 0u);
  EXPECT_TRUE(summary->signature.files.empty());
  const std::string msg = "TVK-SIG-1\n" + sha256_hex(as_bytes(R"({"name":"empty"})")) + "\n";
  auto sig = base64_decode(summary->signature.signature);
  EXPECT_TRUE(verify_signature(key_.public_key(), as_bytes(msg), as_bytes(*sig)));
  auto r = unpack_into(dir_ / "e", out, store_, UnpackLimits{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(list_tree(dir_ / "e"), (std::vector<std::string>{"manifest.json", "signature.json"}));
}

TEST_F(PackTest, PackFailuresNameTheirCause) {
  TempDir empty;
  auto missing = pack_dir(empty.path(), dir_ / "x.tvk", key_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), PackageError::Kind::Format);
  EXPECT_EQ(missing.error().message(),
            "包格式错误: 缺少 manifest.json: " + (empty / "manifest.json").string() +
                ": No such file or directory");

  write_file(empty / "manifest.json", R"({"name":"a/b"})");
  EXPECT_PKG_ERROR(pack_dir(empty.path(), dir_ / "x.tvk", key_), Format,
                   "包格式错误: 非法应用名: a/b");

#ifndef _WIN32  // no Windows file name holds a colon: "C:evil" is the stream "evil" of "C"
  // A file name that cannot be a package path.
  write_file(empty / "manifest.json", R"({"name":"ok"})");
  write_file(empty / "C:evil", "x");
  EXPECT_PKG_ERROR(pack_dir(empty.path(), dir_ / "x.tvk", key_), Format,
                   "包格式错误: 包内路径不得含盘符: C:evil");
#endif
}

TEST(UnpackLimitsTest, DeclaredAndActualTotalsAgreeForHonestPackages) {
  // The same files pass at exactly their size and fail one byte below it, on both checks.
  const SigningKey key = testing::test_key();
  TrustStore store;
  store.add(key.public_key(), "k");
  TempDir dir;
  auto entries = testing::signed_entries(
      testing::kTestManifest, {{"a.bin", std::string(70000, 'a')}, {"b.bin", "bb"}}, key);
  entries.push_back({.name = "assets/"});  // a directory entry: ignored, never counted
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.data.size();
  const fs::path pkg = dir / "p.tvk";
  testing::write_raw_zip(pkg, entries);

  auto ok = unpack_into(dir / "ok", pkg, store, UnpackLimits{4, total});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_FALSE(fs::exists(dir / "ok/assets"));

  EXPECT_PKG_ERROR(unpack_into(dir / "n", pkg, store, UnpackLimits{3, total}), LimitExceeded,
                   "超出解包限制: 条目数 4 超上限 3");
  EXPECT_PKG_ERROR(unpack_into(dir / "n", pkg, store, UnpackLimits{4, total - 1}), LimitExceeded,
                   fmt::format("超出解包限制: 解压总量 {}B 超上限 {}B", total, total - 1));
  EXPECT_FALSE(fs::exists(dir / "n"));
}

TEST(UnpackLimitsTest, TwoThousandFileEntriesPassWithDirectoriesUncounted) {
  const SigningKey key = testing::test_key();
  TrustStore store;
  store.add(key.public_key(), "k");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 1998; ++i) files.emplace_back(fmt::format("d{}/f{}", i % 10, i), "");
  auto entries = testing::signed_entries(testing::kTestManifest, files, key);
  for (int i = 0; i < 10; ++i) entries.push_back({.name = fmt::format("d{}/", i)});
  TempDir dir;
  testing::write_raw_zip(dir / "p.tvk", entries);
  auto r = unpack_into(dir / "x", dir / "p.tvk", store, UnpackLimits{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->signature.files.size(), 1998u);
}

}  // namespace
}  // namespace talvik::tvk
