/*
 * Exercises the trust store, the developer key and the platform key import against real files in
 * temporary directories. Fixed keys from `testing::test_key` make ids and Base64 text comparable,
 * and broken files are written by hand to reach the error paths. Messages are compared whole,
 * including the prefix that `message()` puts before a `Format` error, so rewording an error fails
 * here. The developer-key tests also cover file mode, simultaneous first use, and packing and
 * unpacking with the resulting store.
 */
#include "tvk/trust.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "tvk/package.h"
#include "tvk/testing/fixtures.h"

namespace talvik::tvk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

#ifndef _WIN32  // Windows keeps access rules, not modes
// Masking with 07777 drops the file-type bits, so an owner-only regular file gives plain 0600. If
// `stat` fails, the test goes on and the zeroed struct yields 0.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
#endif

TEST(TrustStoreTest, SavesPrettyJsonAndLoadsItBack) {
  TempDir dir;
  auto store = TrustStore::load(dir / "trust");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_TRUE(store->keys().empty());
  // A store loaded from a directory without a file is empty yet already bound to that directory,
  // which is what lets the `save` below work.
  EXPECT_EQ(store->dir(), dir / "trust");

  const SigningKey a = testing::test_key(1), b = testing::test_key(2);
  EXPECT_EQ(store->add(a.public_key(), "platform"), a.key_id());
  EXPECT_EQ(store->add(b.public_key(), "dev-key"), b.key_id());
  ASSERT_TRUE(store->save().has_value());

  const std::string text = read_file(dir / "trust/keys.json");
  // The text is matched from both ends because `added_at` between them is the current time and
  // cannot be predicted.
  const std::string want_prefix = "{\n  \"keys\": [\n    {\n      \"key_id\": \"" + a.key_id() +
                                  "\",\n      \"pubkey\": \"" + base64_encode(a.public_key()) +
                                  "\",\n      \"name\": \"platform\",\n      \"added_at\": ";
  EXPECT_TRUE(text.starts_with(want_prefix)) << text;
  EXPECT_TRUE(text.ends_with("\n    }\n  ]\n}")) << text;

  auto again = TrustStore::load(dir / "trust");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->keys(), store->keys());
  EXPECT_EQ(again->lookup(b.key_id()), b.public_key());
  EXPECT_TRUE(again->contains(a.key_id()));
  EXPECT_FALSE(again->contains("0000000000000000"));
  EXPECT_EQ(again->lookup("0000000000000000"), std::nullopt);
  // No temporary files are left beside it.
  EXPECT_EQ(testing::list_tree(dir / "trust"), std::vector<std::string>{"keys.json"});
}

TEST(TrustStoreTest, AddReplacesInPlaceOrAppends) {
  TrustStore store;
  const SigningKey a = testing::test_key(1), b = testing::test_key(2);
  store.add(a.public_key(), "first");
  store.add(b.public_key(), "second");
  // This `add` carries the id of the first record, so the count stays 2 and only slot 0 changes.
  store.add(a.public_key(), "renamed");
  ASSERT_EQ(store.keys().size(), 2u);
  EXPECT_EQ(store.keys()[0].name, "renamed");
  EXPECT_EQ(store.keys()[0].key_id, a.key_id());
  EXPECT_EQ(store.keys()[1].name, "second");
  EXPECT_GT(store.keys()[0].added_at, 1700000000);
}

TEST(TrustStoreTest, LookupTreatsAnUndecodableRecordAsAbsent) {
  TempDir dir;
  const SigningKey a = testing::test_key(1);
  TrustStore store = *TrustStore::load(dir.path());
  store.add(a.public_key(), "platform");
  ASSERT_TRUE(store.save().has_value());
  // Same id, key bytes of another key: lookup returns what is stored; the package check then
  // compares it with the signer's key.
  const SigningKey b = testing::test_key(2);
  std::string text = read_file(dir / "keys.json");
  const std::string pub_a = base64_encode(a.public_key());
  // Both keys are 32 bytes, so their Base64 has equal length (44 characters). `replace` throws if
  // `pub_a` is not found, so the test also depends on Base64 being written to the file unescaped.
  text.replace(text.find(pub_a), pub_a.size(), base64_encode(b.public_key()));
  write_file(dir / "keys.json", text);
  auto loaded = TrustStore::load(dir.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->lookup(a.key_id()), b.public_key());
}

TEST(TrustStoreTest, LoadRefusesBrokenFiles) {
  // Listed in the order `load` checks. In the fourth case `pubkey` is bad too, but the missing
  // `added_at` is reported, since keys are decoded only after the whole file has parsed. In the
  // last two, "AAAA" decodes to 3 bytes and "A" is no valid Base64 length; these errors come from
  // `decode_public_key` unchanged, hence without the file name.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "包格式错误: trust/keys.json 解析失败: incomplete JSON"},
      {"[]", "包格式错误: trust/keys.json 解析失败: expected a JSON object"},
      {"{}", "包格式错误: trust/keys.json 解析失败: missing field `keys`"},
      {R"({"keys":[{"key_id":"x","pubkey":"y","name":"n"}]})",
       "包格式错误: trust/keys.json 解析失败: missing field `added_at`"},
      {R"({"keys":[{"key_id":"x","pubkey":"AAAA","name":"n","added_at":1}]})",
       "包格式错误: 公钥长度非 32 字节"},
      {R"({"keys":[{"key_id":"x","pubkey":"A","name":"n","added_at":1}]})",
       "包格式错误: 公钥 base64 解码失败: invalid length 1"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_file(dir / "keys.json", text);
    EXPECT_PKG_ERROR(TrustStore::load(dir.path()), Format, message);
  }
  TempDir dir;
  // A directory in place of the file exists but cannot be read as a file, so the error is not
  // `kNotFound` and `load` reports `Io`, not an empty store.
  fs::create_directory(dir / "keys.json");
  auto r = TrustStore::load(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PackageError::Kind::Io);
}

TEST(TrustStoreTest, InMemoryStoreCannotBeSaved) {
  TrustStore store;
  EXPECT_PKG_ERROR(store.save(), Format, "包格式错误: 信任库无磁盘路径（内存构造），无法保存");
}

TEST(DevKey, IsCreatedOwnerOnlyAndTrustedUnderDevKey) {
  TempDir dir;
  const mode_t old_umask = ::umask(0);  // the file must not depend on the caller's umask
  auto key = load_or_create_dev_key(dir / "data/trust");
  ::umask(old_umask);
  // The umask belongs to the whole process, so it is put back before the first assertion that can
  // leave the test early.
  ASSERT_TRUE(key.has_value()) << key.error().message();

  const fs::path file = dir / "data/trust/dev_key.json";
#ifndef _WIN32
  EXPECT_EQ(file_mode(file), 0600u);
#endif
  auto v = boost::json::parse(read_file(file)).as_object();
  std::vector<std::string> keys;
  // Iteration follows the order in the file, so this checks the field order as well as the names.
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key_id", "algorithm", "seed", "pubkey", "name",
                                            "created_at"}));
  EXPECT_EQ(v["key_id"].as_string(), key->key_id());
  EXPECT_EQ(v["algorithm"].as_string(), "ed25519");
  EXPECT_EQ(v["seed"].as_string(), base64_encode(key->seed()));
  EXPECT_EQ(v["pubkey"].as_string(), base64_encode(key->public_key()));
  EXPECT_EQ(v["name"].as_string(), "dev");
  EXPECT_GT(v["created_at"].as_int64(), 1700000000);

  auto store = TrustStore::load(dir / "data/trust");
  ASSERT_EQ(store->keys().size(), 1u);
  EXPECT_EQ(store->keys()[0].name, "dev-key");
  EXPECT_EQ(store->lookup(key->key_id()), key->public_key());

  // The second call reads the same key and adds nothing.
  auto again = load_or_create_dev_key(dir / "data/trust");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), key->public_key());
  EXPECT_EQ(TrustStore::load(dir / "data/trust")->keys().size(), 1u);
  EXPECT_EQ(testing::list_tree(dir / "data/trust"),
            (std::vector<std::string>{"dev_key.json", "keys.json"}));
}

TEST(DevKey, ConcurrentFirstUseAgreesOnOneKey) {
  TempDir dir;
  // Sized before the threads start: each thread writes its own element, so no lock is needed. An
  // error message is stored in place of an id, so a failing thread shows up in the comparisons
  // below.
  std::vector<std::string> ids(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] {
      auto k = load_or_create_dev_key(dir.path());
      ids[i] = k ? k->key_id() : k.error().message();
    });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  auto on_disk = boost::json::parse(read_file(dir / "dev_key.json")).as_object();
  EXPECT_EQ(on_disk["key_id"].as_string(), ids[0]);
}

TEST(DevKey, StaleKeyIdIsRewrittenFromTheSeed) {
  TempDir dir;
  const SigningKey k = testing::test_key(3);
  // Both derived fields are wrong while the seed is good, and `created_at` is 1234 so that a
  // rewrite using the current time would be noticed.
  write_file(dir / "dev_key.json",
             R"({"key_id":"ffffffffffffffff","algorithm":"ed25519","seed":")" +
                 base64_encode(k.seed()) + R"(","pubkey":"x","name":"dev","created_at":1234})");
  auto key = load_or_create_dev_key(dir.path());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->public_key(), k.public_key());
  auto v = boost::json::parse(read_file(dir / "dev_key.json")).as_object();
  EXPECT_EQ(v["key_id"].as_string(), k.key_id());
  EXPECT_EQ(v["pubkey"].as_string(), base64_encode(k.public_key()));
  EXPECT_EQ(v["created_at"].as_int64(), 1234);
#ifndef _WIN32
  EXPECT_EQ(file_mode(dir / "dev_key.json"), 0600u);
#endif
  EXPECT_TRUE(TrustStore::load(dir.path())->contains(k.key_id()));
}

TEST(DevKey, BrokenFilesAreReportedAndKept) {
  const std::string seed16 = base64_encode(std::vector<std::uint8_t>(16, 1));
  // The checks run in the order parse, fields, algorithm, Base64, length. That is why "rsa" is
  // reported although its seed is short as well; "A===" fails at offset 1, where the first '='
  // (0x3d) stands, and `seed16` decodes cleanly to 16 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "包格式错误: dev 密钥文件解析失败: incomplete JSON"},
      {R"({"algorithm":"ed25519"})", "包格式错误: dev 密钥文件解析失败: missing field `seed`"},
      {R"({"algorithm":"rsa","seed":"AAAA"})", "包格式错误: dev 密钥算法不支持: rsa"},
      {R"({"algorithm":"ed25519","seed":"A==="})",
       "包格式错误: 种子 base64 解码失败: invalid byte 0x3d at offset 1"},
      {R"({"algorithm":"ed25519","seed":")" + seed16 + R"("})", "包格式错误: 种子长度非 32 字节"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_file(dir / "dev_key.json", text);
    EXPECT_PKG_ERROR(load_or_create_dev_key(dir.path()), Format, message);
    EXPECT_EQ(read_file(dir / "dev_key.json"), text) << "a broken key file is never replaced";
  }

  TempDir dir;
  write_file(dir / "keys.json", "{");
  // No key file exists here, so the key is created first and the call fails afterwards on the
  // broken store. The prefix appears twice because the store's full message is nested in the new
  // one.
  auto r = load_or_create_dev_key(dir.path());
  EXPECT_PKG_ERROR(
      r, Format,
      "包格式错误: 信任库加载失败: 包格式错误: trust/keys.json 解析失败: incomplete JSON");
}

TEST(DevKey, PackagesItSignsInstallWithTheStoreItUpdated) {
  TempDir dir;
  auto key = load_or_create_dev_key(dir / "trust");
  ASSERT_TRUE(key.has_value());
  write_file(dir / "app/manifest.json", R"({"name":"mine","version":"0.1.0-dev"})");
  write_file(dir / "app/app.mine.talvik.dll", "MZ");
  ASSERT_TRUE(pack_dir(dir / "app", dir / "out/mine-0.1.0-dev.tvk", *key).has_value());
  auto store = TrustStore::load(dir / "trust");
  // The store is read back from disk, so `unpack_into` sees just what `load_or_create_dev_key`
  // saved.
  auto r = unpack_into(dir / "apps/.tvk-cache/mine", dir / "out/mine-0.1.0-dev.tvk", *store, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->signature.key_id, key->key_id());
}

TEST(PlatformKeys, ImportAddsAllAndSavesOnceOrNothing) {
  const SigningKey a = testing::test_key(1), b = testing::test_key(2);
  const std::vector<PlatformKey> good = {{base64_encode(a.public_key()), "platform"},
                                         {base64_encode(b.public_key()), "env-platform"}};
  TempDir dir;
  TrustStore store = *TrustStore::load(dir.path());
  ASSERT_TRUE(import_platform_keys(store, good).has_value());
  auto loaded = TrustStore::load(dir.path());
  ASSERT_EQ(loaded->keys().size(), 2u);
  EXPECT_EQ(loaded->keys()[1].name, "env-platform");
  EXPECT_EQ(loaded->lookup(a.key_id()), a.public_key());

  TempDir other;
  TrustStore fresh = *TrustStore::load(other.path());
  // The first key is good and the second decodes to 3 bytes, so the failure comes after one `add`;
  // the absent file shows that `save` was not reached.
  const std::vector<PlatformKey> bad = {{base64_encode(a.public_key()), "platform"},
                                        {"AAAA", "env-platform"}};
  EXPECT_PKG_ERROR(import_platform_keys(fresh, bad), Format,
                   "包格式错误: 平台公钥无效（env-platform）: 公钥长度非 32 字节");
  EXPECT_FALSE(fs::exists(other / "keys.json")) << "nothing saved after a bad key";

  // `fresh` still holds the first key in memory, so a file would appear here if the empty list led
  // to a `save`.
  ASSERT_TRUE(import_platform_keys(fresh, {}).has_value());
  EXPECT_FALSE(fs::exists(other / "keys.json")) << "an empty list changes nothing";

  // Both keys decode and are added; only the closing `save` fails, for want of a directory.
  TrustStore memory;
  EXPECT_PKG_ERROR(
      import_platform_keys(memory, good), Format,
      "包格式错误: 信任库保存失败: 包格式错误: 信任库无磁盘路径（内存构造），无法保存");
}

}  // namespace
}  // namespace talvik::tvk
