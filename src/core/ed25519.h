#pragma once
// Ed25519 keys and signatures (RFC 8032: pure Ed25519, no pre-hash, no context), and the hex
// spelling both their users need. App packages sign with these keys; QQ's HTTP callbacks are
// signed with a key derived from the bot's AppSecret.
//
// Hex output is lowercase with two digits per byte; hex input accepts either case.
//
// Thread safety: every free function may be called from any thread. A `SigningKey` is
// immutable after construction and may be shared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::core {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex_lower(std::span<const std::uint8_t> bytes);
// Exactly `out.size()` bytes spelled as 2 * out.size() hex digits; false (and `out` in an
// unspecified state) for any other text.
bool hex_decode(std::string_view text, std::span<std::uint8_t> out) noexcept;

// SHA-256 of `bytes` (package files and manifests, replay digests of signed callbacks).
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// The first 8 bytes of SHA-256(public key) as 16 lowercase hex digits.
std::string key_id_of(const PublicKey& public_key);

// True only for a valid signature of `message` by `public_key`.
bool verify_signature(const PublicKey& public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

// An Ed25519 key pair, kept as its 32-byte secret seed. The seed is wiped on destruction.
class SigningKey {
 public:
  // A new key from the operating system's secure random source.
  static Result<SigningKey> generate();
  static Result<SigningKey> from_seed(std::span<const std::uint8_t> seed);

  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  const PublicKey& public_key() const noexcept { return public_key_; }
  std::span<const std::uint8_t, kSeedSize> seed() const noexcept { return seed_; }
  std::string key_id() const { return key_id_of(public_key_); }

  // Signs with the pure Ed25519 scheme. Fails only if the crypto library fails.
  Result<Signature> sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, kSeedSize> seed_{};
  PublicKey public_key_{};
};

// The key that signs QQ's HTTP callbacks: the seed is the AppSecret repeated until it has at
// least 32 bytes, then cut to 32. Fails for an empty secret.
Result<SigningKey> signing_key_from_secret(std::string_view secret);

// "{what}: {the crypto library's reason}" for the failure the library has just reported (and
// clears its error queue), or `what` alone when it reported none.
std::string openssl_error(std::string_view what);

// Fills `out` from the operating system's secure random source.
Status random_bytes(std::span<std::uint8_t> out);

}  // namespace talvik::core
