#pragma once
// Hashes, encodings and Ed25519 keys as the package format uses them.
//
// Hex output is lowercase with two digits per byte. Base64 is the standard alphabet with `=`
// padding (RFC 4648); decoding is strict: no white space, no missing padding, no stray bits.
// Ed25519 is RFC 8032 (pure Ed25519, no pre-hash, no context).
//
// Thread safety: every free function may be called from any thread. A `Sha256` belongs to one
// thread at a time; a `SigningKey` is immutable after construction and may be shared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tvk/error.h"

namespace talvik::tvk {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;
using Digest = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex_lower(std::span<const std::uint8_t> bytes);

// Incremental SHA-256 for data read in chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything passed to `update`; the hasher then starts over.
  Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Digest sha256(std::span<const std::uint8_t> bytes);
// SHA-256 as 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// On failure the error is a short description of the first fault ("invalid length 5").
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// The first 8 bytes of SHA-256(public key) as 16 lowercase hex digits.
std::string key_id_of(const PublicKey& public_key);

// Whether 32 bytes are the canonical encoding of a point on the Ed25519 curve (RFC 8032
// §5.1.3). On failure the error says which rule the bytes break.
std::expected<void, std::string> check_public_key(const PublicKey& public_key);

// Decodes a Base64 public key, checking its length and that it is a curve point. Failures are
// `Format` errors: "公钥 base64 解码失败: {error}", "公钥长度非 32 字节", "公钥无效: {error}".
PackageResult<PublicKey> decode_public_key(std::string_view base64);

// True only for a valid RFC 8032 signature of `message` by `public_key`.
bool verify_signature(const PublicKey& public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

// An Ed25519 key pair, kept as its 32-byte secret seed. The seed is wiped on destruction.
class SigningKey {
 public:
  // A new key from the operating system's secure random source.
  static std::expected<SigningKey, std::string> generate();
  static std::expected<SigningKey, std::string> from_seed(std::span<const std::uint8_t> seed);

  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  const PublicKey& public_key() const noexcept { return public_key_; }
  std::span<const std::uint8_t, kSeedSize> seed() const noexcept { return seed_; }
  std::string key_id() const { return key_id_of(public_key_); }

  // Signs with the pure Ed25519 scheme. Fails only if the crypto library fails.
  std::expected<Signature, std::string> sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, kSeedSize> seed_{};
  PublicKey public_key_{};
};

// Fills `out` from the operating system's secure random source.
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

}  // namespace talvik::tvk
