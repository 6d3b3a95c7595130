// Hostile packages: each one is refused with its specific error, and leaves nothing behind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "tvk/package.h"
#include "tvk/testing/fixtures.h"
#include "tvk/trust.h"

namespace talvik::tvk {
namespace {

namespace fs = std::filesystem;
using testing::RawEntry;

// Function-local static: the key is made on the first call and the same object is returned from
// then on, so what the cases sign with and what the tests put in the TrustStore agree.
const SigningKey& trusted_key() {
  static const SigningKey key = testing::test_key(7);
  return key;
}
// Neither test adds this key to its TrustStore, so whatever it signs has to be refused, whichever
// key id or public key the signature block claims.
const SigningKey& stranger_key() {
  static const SigningKey key = testing::test_key(9);
  return key;
}

// The honest package every case starts from.
std::vector<RawEntry> honest() {
  return testing::signed_entries(testing::kTestManifest,
                                 {{"app.dll", "MZ binary"}, {"lib/a.txt", "hello"}}, trusted_key());
}

// An honest package around `files`, then `spoil` applied to the entries.
std::function<std::vector<RawEntry>()> with(
    std::function<void(std::vector<RawEntry>&)> spoil,
    std::vector<std::pair<std::string, std::string>> files = {{"app.dll", "MZ binary"},
                                                              {"lib/a.txt", "hello"}}) {
  // Both arguments are captured by copy because the closure outlives this call: it runs later,
  // inside the test. Signing comes before `spoil`, so a change to the entries leaves the signature
  // stale unless `spoil` calls resign() itself.
  return [spoil, files] {
    auto e = testing::signed_entries(testing::kTestManifest, files, trusted_key());
    spoil(e);
    return e;
  };
}

// The reference points into the vector, so inserting or erasing entries invalidates it. With
// duplicate names the first one is returned.
RawEntry& entry(std::vector<RawEntry>& entries, std::string_view name) {
  for (RawEntry& e : entries)
    if (e.name == name) return e;
  // Throwing makes a misspelled name fail the case at once; otherwise the package would stay
  // honest and the case would test nothing.
  throw std::runtime_error("no entry " + std::string(name));
}

// Rewrites the signature block so that it is consistent again after `change`. The signature is
// made with `key`, even when the block's key_id and pubkey name another one, which lets the cases
// mix the identities.
void resign(std::vector<RawEntry>& entries, const SigningKey& key,
            const std::function<void(SignatureBlock&)>& change) {
  SignatureBlock b = testing::signature_of(entries);
  change(b);
  // Only the manifest hash and the file list enter the signed message. A change to algorithm,
  // key_id or pubkey therefore does not alter what is signed, while a change to the file list
  // does, so signing must follow `change`.
  b.signature = base64_encode(*key.sign(as_bytes(signed_message(b.manifest_sha256, b.files))));
  testing::replace_signature(entries, b);
}

// One row of the table: how to build the package and the exact refusal expected. The builder is
// stored rather than its result, so the archive's entries are made only when that case runs.
struct HostileCase {
  std::string label;
  std::function<std::vector<RawEntry>()> build;
  PackageError::Kind kind;
  std::string message;  // the full user-facing text; a prefix when `prefix_only`
  bool prefix_only = false;
  // False for the failures that can only be seen while extracting (hashes, the running total);
  // every other case must be refused before anything is written.
  bool before_writing = true;
  UnpackLimits limits = {};
};

std::vector<HostileCase> hostile_cases() {
  const std::string stranger_id = stranger_key().key_id();
  std::vector<HostileCase> c;
  // Puts an entry with the given name right behind the first one. The name is also absent from the
  // signed file list, so the expected message shows that the path rule is applied before the check
  // for unsigned files.
  auto add_name = [&](std::string name, std::string message) {
    c.push_back({"name " + name, with([name](auto& e) {
                   e.insert(e.begin() + 1, RawEntry{.name = name, .data = "x"});
                 }),
                 PackageError::Kind::Format, "包格式错误: " + message});
  };
  add_name("../evil", "包内路径不得含 ./.. 段: ../evil");
  add_name("a/../../evil", "包内路径不得含 ./.. 段: a/../../evil");
  add_name("./a", "包内路径不得含 ./.. 段: ./a");
  add_name("a//b", "包内路径不得含空段: a//b");
  add_name("/etc/evil", "包内路径不得为绝对路径: /etc/evil");
  add_name("\\evil", "包内路径不得为绝对路径: \\evil");
  add_name("a\\..\\..\\evil", "包内路径必须使用正斜杠: a\\..\\..\\evil");
  add_name("C:x", "包内路径不得含盘符: C:x");
  // A path error wins over everything, even an oversized declaration on the same entry.
  c.push_back({"path before size", with([](auto& e) {
                 // 0xfffffff0 is 4294967280 bytes, declared for a single byte of data.
                 e.push_back({.name = "../big", .data = "x", .declared_size = 0xfffffff0u});
               }),
               PackageError::Kind::Format, "包格式错误: 包内路径不得含 ./.. 段: ../big"});

  c.push_back({"duplicate file", with([](auto& e) {
                 // The copy stands before the signed entry and holds other content, so a reader
                 // taking the first match and one taking the last would disagree about the file.
                 e.insert(e.begin() + 1, RawEntry{.name = "lib/a.txt", .data = "other"});
               }),
               PackageError::Kind::Format, "包格式错误: 包内重复路径: lib/a.txt"});
  c.push_back({"duplicate manifest", with([](auto& e) {
                 // Here the second copy comes last, behind the signature, so the duplicate check
                 // has to cover the whole archive and the reserved names too.
                 e.push_back({.name = "manifest.json", .data = R"({"name":"evil"})"});
               }),
               PackageError::Kind::Format, "包格式错误: 包内重复路径: manifest.json"});
  c.push_back({"encrypted entry", with([](auto& e) { entry(e, "lib/a.txt").encrypted = true; }),
               PackageError::Kind::Zip, "zip 包损坏: lib/a.txt: No password provided"});

  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 1999; ++i) many.emplace_back(fmt::format("f/{:04}", i), "");
  c.push_back({"2001 entries", with([](auto& e) { e.push_back({.name = "dir/"}); }, many),
               PackageError::Kind::LimitExceeded, "超出解包限制: 条目数 2001 超上限 2000"});
  c.push_back({"declared size over the limit",
               with([](auto& e) { entry(e, "lib/a.txt").declared_size = 209715200; }),
               PackageError::Kind::LimitExceeded, "超出解包限制: 解压总量 ", true});

  // 4 MiB of zeros deflate to a few KiB; the headers claim 10 bytes. The signature is honest,
  // so only the running total can stop it.
  c.push_back({"zip bomb with understated headers",
               with([](auto& e) { entry(e, "bomb.bin").declared_size = 10; },
                    {{"app.dll", "MZ"}, {"bomb.bin", std::string(4 << 20, '\0')}}),
               PackageError::Kind::LimitExceeded, "超出解包限制: 实际解压量超上限（头声明不实）",
               false, false, UnpackLimits{2000, 1 << 20}});
  c.push_back({"understated manifest", with([](auto& e) {
                 auto& m = entry(e, "manifest.json");
                 // 2 MiB of spaces go in before the last character, so a manifest that ends in its
                 // closing brace stays the same JSON. The case's limit is 1 MiB (1 << 20), and
                 // `before_writing` stays true because the manifest has to be read before
                 // extraction starts.
                 m.data.insert(m.data.size() - 1, std::string(2 << 20, ' '));
                 m.declared_size = 10;
                 // The new hash covers the padded text, which leaves the understated size as the
                 // only thing wrong.
                 resign(e, trusted_key(), [&](SignatureBlock& b) {
                   b.manifest_sha256 = sha256_hex(as_bytes(m.data));
                 });
               }),
               PackageError::Kind::LimitExceeded, "超出解包限制: 实际解压量超上限（头声明不实）",
               false, true, UnpackLimits{2000, 1 << 20}});

  // "hellO" is as long as the signed "hello", so the sizes still agree and only the hash can tell
  // them apart.
  c.push_back({"changed byte in a file",
               with([](auto& e) { entry(e, "lib/a.txt").data = "hellO"; }),
               PackageError::Kind::Tampered, "文件被篡改: lib/a.txt", false, false});
  c.push_back({"changed byte in the manifest", with([](auto& e) {
                 auto& m = entry(e, "manifest.json").data;
                 // `find` must succeed: with npos, `replace` would throw. The manifest is not
                 // signed again, so its hash no longer matches, and that must show before any file
                 // is written.
                 m.replace(m.find("1.2.3"), 5, "1.2.4");
               }),
               PackageError::Kind::Tampered, "文件被篡改: manifest.json"});
  c.push_back({"extra file", with([](auto& e) {
                 // Goes in just before the signature entry, which stays last; the signed list does
                 // not know the name.
                 e.insert(e.end() - 1, RawEntry{.name = "extra.dll", .data = "x"});
               }),
               PackageError::Kind::Format, "包格式错误: 包内存在未签名文件: extra.dll"});
  c.push_back({"missing file", with([](auto& e) {
                 std::erase_if(e, [](auto& x) { return x.name == "lib/a.txt"; });
               }),
               PackageError::Kind::Format, "包格式错误: 签名清单包含缺失文件: lib/a.txt"});
  // Relies on signed_entries() placing the manifest first; the next cases rely in the same way on
  // the signature being last.
  c.push_back({"no manifest", with([](auto& e) { e.erase(e.begin()); }), PackageError::Kind::Format,
               "包格式错误: 包内须恰好一个 manifest.json"});
  c.push_back({"no signature", with([](auto& e) { e.pop_back(); }), PackageError::Kind::Format,
               "包格式错误: 包内须恰好一个 signature.json"});
  c.push_back({"signature not json", with([](auto& e) { e.back().data = "{"; }),
               PackageError::Kind::Format, "包格式错误: signature.json 解析失败: incomplete JSON"});
  c.push_back({"other algorithm", with([](auto& e) {
                 // The signature itself still verifies, because the algorithm field is not part of
                 // the signed message. The refusal has to come from the field's value.
                 resign(e, trusted_key(), [](SignatureBlock& b) { b.algorithm = "rsa"; });
               }),
               PackageError::Kind::Format, "包格式错误: 不支持的签名算法: rsa"});
  c.push_back({"untrusted signer", with([](auto& e) {
                 // Key id, public key and signature all belong to the stranger and fit together,
                 // so the missing entry in the TrustStore is the only ground for refusal.
                 resign(e, stranger_key(), [](SignatureBlock& b) {
                   b.key_id = stranger_key().key_id();
                   b.pubkey = base64_encode(stranger_key().public_key());
                 });
               }),
               PackageError::Kind::UntrustedKey, "签名者密钥不在信任库: " + stranger_id});
  // A stranger claiming the trusted key id with their own public key.
  c.push_back({"trusted id, stranger's key", with([](auto& e) {
                 // The signature does verify against the public key inside the block. Only
                 // checking it against the key stored under the claimed id exposes the fraud.
                 resign(e, stranger_key(), [](SignatureBlock& b) {
                   b.pubkey = base64_encode(stranger_key().public_key());
                 });
               }),
               PackageError::Kind::BadSignature, "签名校验失败"});
  c.push_back({"trusted key, stranger's signature",
               with([](auto& e) { resign(e, stranger_key(), [](SignatureBlock&) {}); }),
               PackageError::Kind::BadSignature, "签名校验失败"});
  c.push_back({"file list changed after signing", with([](auto& e) {
                 SignatureBlock b = testing::signature_of(e);
                 // The entry's data is changed to fit the new hash, so content and list agree with
                 // each other and only the old signature contradicts them.
                 b.files[0].sha256 = sha256_hex(as_bytes("evil"));
                 testing::replace_signature(e, b);
                 entry(e, b.files[0].path).data = "evil";
               }),
               PackageError::Kind::BadSignature, "签名校验失败"});
  c.push_back({"signature not base64", with([](auto& e) {
                 SignatureBlock b = testing::signature_of(e);
                 // '!' is outside the base64 alphabet. Undecodable text is expected to be reported
                 // like a wrong signature, not as a format error.
                 b.signature = "!!!!";
                 testing::replace_signature(e, b);
               }),
               PackageError::Kind::BadSignature, "签名校验失败"});
  c.push_back({"pubkey not a key", with([](auto& e) {
                 SignatureBlock b = testing::signature_of(e);
                 // "AAAA" is valid base64 but decodes to 3 bytes where a key needs 32, hence a
                 // format error about the length.
                 b.pubkey = "AAAA";
                 testing::replace_signature(e, b);
               }),
               PackageError::Kind::Format, "包格式错误: 公钥长度非 32 字节"});
  c.push_back({"one path signed twice", with([](auto& e) {
                 resign(e, trusted_key(), [](SignatureBlock& b) {
                   // The longer list is signed honestly, so the repeated path with its second,
                   // different hash must be found by looking at the list itself.
                   b.files.push_back({"lib/a.txt", sha256_hex(as_bytes("other"))});
                 });
               }),
               PackageError::Kind::Format, "包格式错误: 签名清单包含重复路径: lib/a.txt"});
  c.push_back({"bad manifest",
               with([](auto& e) { entry(e, "manifest.json").data = R"({"name":".."})"; }),
               PackageError::Kind::Format, "包格式错误: 非法应用名: .."});
  c.push_back({"directory entry named like a file is ignored, its file missing",
               with([](auto& e) { entry(e, "lib/a.txt").name = "lib/a.txt/"; }),
               PackageError::Kind::Format, "包格式错误: 签名清单包含缺失文件: lib/a.txt"});
  return c;
}

// GoogleTest finds this through the argument's namespace and prints the label; without it, a
// failing parameter would be shown as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class HostilePackage : public ::testing::TestWithParam<HostileCase> {};

// Sends the same package through unpack_into, verify_package and, where it applies,
// unpack_verified, and expects the same error from each. The tree is listed right after the first
// call, before unpack_verified can add a directory.
TEST_P(HostilePackage, IsRefusedAndLeavesNothingBehind) {
  const HostileCase& hc = GetParam();
  TrustStore store;
  store.add(trusted_key().public_key(), "platform");
  testing::TempDir dir;
  const fs::path pkg = dir / "pkg.tvk";
  testing::write_raw_zip(pkg, hc.build());

  auto check = [&](const PackageResult<UnpackResult>& r) {
    // ASSERT leaves only this lambda, which keeps error() from being read on a success while the
    // test goes on with its other checks.
    ASSERT_FALSE(r.has_value()) << "accepted";
    EXPECT_STREQ(kind_name(r.error().kind()), kind_name(hc.kind)) << r.error().message();
    if (hc.prefix_only) {
      EXPECT_TRUE(r.error().message().starts_with(hc.message)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), hc.message);
    }
  };

  check(unpack_into(dir / "apps/demo", pkg, store, hc.limits));
  // The parent "apps" may be created and stay, but it has to be empty, as the next check shows.
  EXPECT_EQ(testing::list_tree(dir.path()), (std::vector<std::string>{"apps", "pkg.tvk"}))
      << "no staging directory, no destination, nothing else";
  EXPECT_TRUE(testing::list_tree(dir / "apps").empty());

  // This includes the hash and running-total cases, so verifying has to read the file data too,
  // not just the headers.
  check(verify_package(pkg, store, hc.limits));

  // The other cases are skipped because a direct unpack may already have written files when it
  // notices them.
  if (hc.before_writing) {
    check(unpack_verified(pkg, dir / "direct", store, hc.limits));
    EXPECT_FALSE(fs::exists(dir / "direct")) << "refused only after writing began";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePackage, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& test) {
                           // GoogleTest wants unique names of letters, digits and underscores. The
                           // index keeps them unique when labels collapse: the first case, "name
                           // ../evil", becomes "00_name____evil".
                           std::string n = fmt::format("{:02}_", test.index);
                           for (char ch : test.param.label)
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// Covers archives that fail below the package rules: a file that does not exist, bytes that are no
// ZIP, and a damaged entry in an otherwise honest package.
TEST(HostileArchive, DamagedOrMissingFilesFailAsZipOrIo) {
  TrustStore store;
  store.add(trusted_key().public_key(), "platform");
  testing::TempDir dir;

  EXPECT_PKG_ERROR(unpack_into(dir / "d", dir / "missing.tvk", store, {}), Io,
                   "IO 错误: " + (dir / "missing.tvk").string() + ": No such file or directory");
  testing::write_file(dir / "junk.tvk", "this is not a zip archive at all, not even close");
  EXPECT_PKG_ERROR(unpack_into(dir / "d", dir / "junk.tvk", store, {}), Zip,
                   "zip 包损坏: Not a zip archive");

  // A flipped bit inside the compressed data of one file: the ZIP layer notices first.
  auto entries = honest();
  entry(entries, "lib/a.txt").data = std::string(5000, 'q');
  // The list must carry the hash of the new content, or the package would be wrong even before the
  // bit is flipped.
  resign(entries, trusted_key(), [](SignatureBlock& b) {
    for (auto& f : b.files)
      if (f.path == "lib/a.txt") f.sha256 = sha256_hex(as_bytes(std::string(5000, 'q')));
  });
  testing::write_raw_zip(dir / "flip.tvk", entries);
  std::string bytes = testing::read_file(dir / "flip.tvk");
  // `find` returns the first occurrence, the one in the entry's local header ahead of its data;
  // the central directory repeats the name near the end. 9 is the length of the name, and 3 more
  // bytes step into the data.
  const std::size_t at = bytes.find("lib/a.txt") + 9 + 3;  // inside its deflate stream
  // Flips one bit in place, so the file keeps its length and the ZIP offsets stay valid.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  testing::write_file(dir / "flip.tvk", bytes);
  auto r = unpack_into(dir / "d", dir / "flip.tvk", store, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PackageError::Kind::Format) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("包格式错误: 读取条目 lib/a.txt 失败: "))
      << r.error().message();
  // Neither the destination "d" nor a staging directory may remain after the three failures.
  EXPECT_EQ(testing::list_tree(dir.path()), (std::vector<std::string>{"flip.tvk", "junk.tvk"}));
}

}  // namespace
}  // namespace talvik::tvk
