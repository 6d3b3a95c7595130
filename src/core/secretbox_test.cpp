/*
 * Tests key parsing, the key file, the choice between environment and file, and sealing. Tests
 * that touch the disk work in a TempDir of their own, so each starts without a key file. The
 * environment variable is shared by the whole process, so the test that sets it also unsets it.
 */
#include "core/secretbox.h"
#include "core/testing/matchers.h"
#include "core/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace talvik::core {
namespace {

using core::testing::HasError;

namespace fs = std::filesystem;

using testing::TempDir;

TEST(CredentialKeyTest, ParsesHexAndBase64Of32BytesOnly) {
  // The bytes 0x00 to 0x1f in order, with lower-case and upper-case digits mixed so that both
  // ranges of the hex parser are used.
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
  auto from_hex = parse_credential_key("  " + hex + "\n");
  ASSERT_TRUE(from_hex);
  EXPECT_EQ(from_hex->bytes[0], 0);
  EXPECT_EQ(from_hex->bytes[31], 0x1f);
  // The same bytes in Base64, with and without padding.
  auto from_b64 = parse_credential_key("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
  ASSERT_TRUE(from_b64);
  EXPECT_EQ(from_b64->bytes, from_hex->bytes);
  EXPECT_TRUE(parse_credential_key("AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3"));

  // In turn: no bytes, 2 bytes, 31 bytes, 64 characters with two that are not hex digits, and a
  // character outside the Base64 alphabet.
  for (const char* bad : {"", "abc", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==" /* 31 bytes */,
                          "zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                          "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3h!"}) {
    EXPECT_FALSE(parse_credential_key(bad)) << bad;
  }
}

TEST(CredentialKeyTest, KeyFileIsCreatedOwnerOnlyAndReadBack) {
  TempDir dir;
  fs::path file = dir.path() / "secretbox.key";
  auto first = load_or_create_key_file(file);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with("owner-only:")) << line;

  auto again = load_or_create_key_file(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, first->bytes);
  // Nothing but the key file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(CredentialKeyTest, DamagedKeyFileIsReportedNotReplaced) {
  TempDir dir;
  fs::path file = dir.path() / "secretbox.key";
  // The unnamed stream closes at the end of this statement, so the text is on file before the
  // loader reads it.
  std::ofstream(file) << "garbage";
  auto key = load_or_create_key_file(file);
  ASSERT_FALSE(key);
  EXPECT_THAT(key, HasError(ErrorCode::kDataLoss));
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "garbage");
}

TEST(CredentialKeyTest, EnvironmentKeyWinsWhenValid) {
  TempDir dir;
  ::setenv("TALVIK_SECRETBOX_KEY",
           "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100", 1);
  auto key = load_credential_key(dir.path());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes[0], 0x1f);
  // A valid variable is returned before the file path is even looked at, so no key file appears.
  EXPECT_FALSE(fs::exists(dir.path() / "secretbox.key"));

  ::setenv("TALVIK_SECRETBOX_KEY", "not a key", 1);
  // The spaces make the value invalid Base64, so it is skipped and the file is created.
  auto fallback = load_credential_key(dir.path());
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fs::exists(dir.path() / "secretbox.key"));
  ::unsetenv("TALVIK_SECRETBOX_KEY");
}

TEST(SealTest, RoundTripAndTamperDetection) {
  CredentialKey key;
  key.bytes.fill(7);
  std::string sealed = seal(key, "app-secret-值");
  EXPECT_TRUE(is_sealed(sealed));
  EXPECT_EQ(sealed.find("app-secret"), std::string::npos);
  // Same key and text, yet different output, because the nonce is part of the sealed value.
  EXPECT_NE(seal(key, "app-secret-值"), sealed) << "a fresh nonce per seal";

  auto opened = unseal(key, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "app-secret-值");

  // Values written before sealing existed are read as they are.
  EXPECT_EQ(unseal(key, "plain-secret").value(), "plain-secret");

  CredentialKey other;
  other.bytes.fill(8);
  EXPECT_THAT(unseal(other, sealed), HasError(ErrorCode::kDataLoss));
  std::string altered = sealed;
  // The 14-byte text seals to 42 bytes, 56 Base64 characters without padding, so the third from
  // the end lies in the tag. Choosing between A and B makes sure the character really changes.
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_THAT(unseal(key, altered), HasError(ErrorCode::kDataLoss));
  // AAAA decodes to 3 bytes, fewer than nonce and tag need, and is refused before any decryption.
  EXPECT_THAT(unseal(key, "sealed:v1:AAAA"), HasError(ErrorCode::kDataLoss));
}

}  // namespace
}  // namespace talvik::core
