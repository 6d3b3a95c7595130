/*
 * Checks the key, signature and hash functions against published vectors and against inputs
 * altered in one respect. The Ed25519 and key id tests draw on the same RFC vectors, turned from
 * hex into bytes by the helpers at the top. The public key test builds encodings that each break
 * one rule and compares the whole error text, so rewording a message in the decoder, the curve
 * check or PackageError breaks it.
 */
#include "tvk/crypto.h"

#include <gtest/gtest.h>

#include "tvk/testing/fixtures.h"

namespace talvik::tvk {
namespace {

// Reads two digits per byte: "72" gives the single byte 0x72 and "" gives an empty vector. An odd
// last digit is dropped.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The input must not exceed 32 bytes, since all of it is copied; a shorter one leaves the tail
// zero.
PublicKey to_key(const std::vector<std::uint8_t>& bytes) {
  PublicKey k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

// RFC 8032 §7.1, tests 1 and 2.
struct Rfc8032Vector {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};
const Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, MatchesRfc8032VectorsAndRejectsAnyChange) {
  for (const auto& v : kVectors) {
    auto key = SigningKey::from_seed(unhex(v.seed));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex_lower(key->public_key()), v.pub);
    auto msg = unhex(v.msg);
    auto sig = key->sign(msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(hex_lower(*sig), v.sig);
    EXPECT_TRUE(verify_signature(key->public_key(), msg, *sig));

    auto bad_sig = *sig;
    // Flips one bit in the first half of the signature; the message and key stay the same.
    bad_sig[10] ^= 1;
    EXPECT_FALSE(verify_signature(key->public_key(), msg, bad_sig));
    auto bad_msg = msg;
    bad_msg.push_back(0);
    EXPECT_FALSE(verify_signature(key->public_key(), bad_msg, *sig));
    // One byte short of a full signature: the length alone must make verification fail, not read
    // past the span.
    EXPECT_FALSE(verify_signature(key->public_key(), msg, std::span(sig->data(), 63)));
  }
}

// Random keys have no expected value, so the test relies on relations: two keys differ, and a
// signature verifies under its own key but not the other.
TEST(Ed25519, GeneratedKeysDifferAndSignVerifiably) {
  auto a = SigningKey::generate();
  auto b = SigningKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  auto sig = a->sign(as_bytes("hello"));
  EXPECT_TRUE(verify_signature(a->public_key(), as_bytes("hello"), *sig));
  EXPECT_FALSE(verify_signature(b->public_key(), as_bytes("hello"), *sig));
}

// Sixteen hex digits stand for the first eight digest bytes.
TEST(KeyId, IsFirstEightBytesOfSha256InLowerHex) {
  // sha256(pub) of RFC 8032 test 1 = 21fe31dfa154a261626bf854...
  EXPECT_EQ(key_id_of(to_key(unhex(kVectors[0].pub))), "21fe31dfa154a261");
}

TEST(Sha256, IncrementalEqualsOneShot) {
  EXPECT_EQ(sha256_hex(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(as_bytes("a"));
  // An empty chunk in the middle must leave the running hash unchanged.
  h.update(as_bytes(""));
  h.update(as_bytes("bc"));
  EXPECT_EQ(hex_lower(h.finish()), sha256_hex(as_bytes("abc")));
  // The hasher starts over after finish.
  h.update(as_bytes("abc"));
  // Equal only if the first finish left no trace of the earlier "abc" in the hasher.
  EXPECT_EQ(hex_lower(h.finish()), sha256_hex(as_bytes("abc")));
}

TEST(PublicKey, DecodingChecksBase64LengthAndCurvePoint) {
  PublicKey y2{};  // y = 2 has no x on the curve
  y2[0] = 2;
  PublicKey y_unreduced;
  y_unreduced.fill(0xff);
  // Clearing the top bit leaves 2^255 − 1, which is p + 18: too large for y, with the sign bit
  // clear so that only the range rule is broken.
  y_unreduced[31] = 0x7f;
  PublicKey zero_x_negative{};  // y = 1 gives x = 0, which has no negative
  zero_x_negative[0] = 1;
  zero_x_negative[31] = 0x80;
  // Same y as zero_x_negative but with a clear sign bit, so this one must be accepted.
  PublicKey identity{};
  identity[0] = 1;

  // The lengths 31 and 33 sit on either side of the required 32. Each text starts with the prefix
  // that PackageError::message adds for Format.
  const std::pair<std::string, std::string> refused[] = {
      {"abc", "包格式错误: 公钥 base64 解码失败: invalid length 3"},
      {base64_encode(std::vector<std::uint8_t>(31, 1)), "包格式错误: 公钥长度非 32 字节"},
      {base64_encode(std::vector<std::uint8_t>(33, 1)), "包格式错误: 公钥长度非 32 字节"},
      {base64_encode(y2), "包格式错误: 公钥无效: not a point on the curve"},
      {base64_encode(y_unreduced), "包格式错误: 公钥无效: y coordinate is not reduced"},
      {base64_encode(zero_x_negative), "包格式错误: 公钥无效: x is zero but its sign bit is set"},
  };
  for (const auto& [b64, text] : refused) {
    auto r = decode_public_key(b64);
    EXPECT_PKG_ERROR(r, Format, text);
  }

  // Encoding and decoding must give back the same bytes, so the check may not alter the key, for
  // instance by losing its sign bit.
  for (const PublicKey& ok : {to_key(unhex(kVectors[0].pub)), to_key(unhex(kVectors[1].pub)),
                              identity, testing::test_key().public_key()}) {
    auto r = decode_public_key(base64_encode(ok));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, ok);
  }
}

}  // namespace
}  // namespace talvik::tvk
