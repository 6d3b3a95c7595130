#include "core/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace talvik::core {
namespace {

// Lets `unique_ptr` release OpenSSL handles on every return path, early errors included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns -1 for anything but a hex digit; both letter cases are accepted.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first: 0x3c gives the indexes 3 and 12, written as "3c".
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
  }
  return out;
}

// The text must have exactly two digits per output byte. On a bad digit the bytes before it are
// already written: "12zz" leaves 0x12 in `out[0]` and returns false, so callers must ignore `out`
// after a failure.
bool hex_decode(std::string_view text, std::span<std::uint8_t> out) noexcept {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> d{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr) != 1)
    std::abort();
  return d;
}

std::string key_id_of(const PublicKey& public_key) {
  auto d = sha256(public_key);
  return hex_lower(std::span<const std::uint8_t>(d.data(), 8));
}

bool verify_signature(const PublicKey& public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  if (signature.size() != kSignatureSize) return false;
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = pkey && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // A rejected signature can leave entries in the error queue, which a later `openssl_error` would
  // report as its own cause.
  ERR_clear_error();
  return ok;
}

Result<SigningKey> SigningKey::generate() {
  std::array<std::uint8_t, kSeedSize> seed{};
  if (auto r = random_bytes(seed); !r) return std::unexpected(r.error());
  auto key = from_seed(seed);
  // `from_seed` has copied the seed by now, so the local one can be wiped.
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize)
    return make_error(ErrorCode::kInvalidArgument, "seed is not 32 bytes");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return make_error(ErrorCode::kInternal, openssl_error("Ed25519 key"));
  SigningKey key;
  // In and out: the buffer size going in, the number of bytes written coming out.
  std::size_t len = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.data(), &len) != 1 ||
      len != key.public_key_.size())
    return make_error(ErrorCode::kInternal, openssl_error("Ed25519 public key"));
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  return key;
}

SigningKey::~SigningKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Result<Signature> SigningKey::sign(std::span<const std::uint8_t> message) const {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t len = sig.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size())
    return make_error(ErrorCode::kInternal, openssl_error("Ed25519 sign"));
  return sig;
}

// Repeats the secret until the seed is full: with "abc", the last byte is index 31 % 3 = 1, so
// 'b'. Only the first 32 bytes of a longer secret count. The empty check also prevents a modulo by
// zero.
Result<SigningKey> signing_key_from_secret(std::string_view secret) {
  if (secret.empty()) return make_error(ErrorCode::kInvalidArgument, "secret is empty");
  std::array<std::uint8_t, kSeedSize> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(secret[i % secret.size()]);
  }
  auto key = SigningKey::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

// Call it right after the failing OpenSSL function. It reports the oldest queued error and drops
// the rest; with an empty queue the result is just `what`.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

Status random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return make_error(ErrorCode::kInternal, openssl_error("random source"));
  return {};
}

}  // namespace talvik::core
