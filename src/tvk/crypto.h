#pragma once
// Hashes, encodings and Ed25519 keys as the package format uses them (the keys themselves
// come from core/ed25519.h).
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

#include "core/base64.h"
#include "core/ed25519.h"
#include "tvk/error.h"

namespace talvik::tvk {

// The Ed25519 pieces live in core, which QQ's callback signatures share; the package format
// names them here as it always has.
using core::as_bytes;
using core::hex_lower;
using core::key_id_of;
using core::kPublicKeySize;
using core::kSeedSize;
using core::kSignatureSize;
using core::PublicKey;
using core::random_bytes;
using core::Signature;
using core::SigningKey;
using core::verify_signature;

using Digest = std::array<std::uint8_t, 32>;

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

// Keys, seeds and signatures are Base64 with padding required (core::base64_decode's default).
using core::base64_decode;
using core::base64_encode;

// Whether 32 bytes are the canonical encoding of a point on the Ed25519 curve (RFC 8032
// §5.1.3). On failure the error says which rule the bytes break.
Status check_public_key(const PublicKey& public_key);

// Decodes a Base64 public key, checking its length and that it is a curve point. Failures are
// `Format` errors: "公钥 base64 解码失败: {error}", "公钥长度非 32 字节", "公钥无效: {error}".
PackageResult<PublicKey> decode_public_key(std::string_view base64);

}  // namespace talvik::tvk
