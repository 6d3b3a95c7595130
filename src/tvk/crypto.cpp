/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and decides whether 32 bytes are an
 * acceptable Ed25519 public key. Hashing has no error return: a failed library call aborts the
 * process. Key checking reports failures as values: decode_public_key turns Base64 into bytes,
 * checks the length, then hands them to check_public_key, whose error text it wraps in a Format
 * error. The streaming and one-shot hashers share one fetched algorithm object, which lives until
 * the process ends.
 */
#include "tvk/crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

namespace talvik::tvk {
namespace {

using core::openssl_error;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fetched once: an implicit fetch on every init costs a provider lookup under a lock.
const EVP_MD* sha256_md() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers still
  // fetch once.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

struct Sha256::Ctx {
  MdCtxPtr md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  // Allocation or init failing here means the crypto library is unusable.
  if (!ctx_->md || EVP_DigestInit_ex2(ctx_->md.get(), sha256_md(), nullptr) != 1) std::abort();
}
// Defaulted here, not in the header, because unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;
// Moving leaves ctx_ null, so a moved-from hasher must be assigned to before update or finish is
// called again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null data pointer, so it is skipped; it would not change the digest
  // anyway.
  if (!bytes.empty() && EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1)
    std::abort();
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  // Finalising ends the context's use, so it is initialised again at once; without that, the next
  // update would fail and abort.
  if (EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex2(ctx_->md.get(), sha256_md(), nullptr) != 1)
    std::abort();
  return out;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1)
    std::abort();
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }

Status check_public_key(const PublicKey& public_key) {
  // RFC 8032 §5.1.3: y is the low 255 bits (little-endian), the top bit is the sign of x, and
  // x² = (y² − 1) / (d·y² + 1) must have a square root modulo p = 2^255 − 19.
  struct BnCtxFree {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
  };
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return make_error(ErrorCode::kInternal, openssl_error("BN_CTX_new"));
  BN_CTX_start(ctx.get());
  // Declared after ctx and so destroyed before it: BN_CTX_end runs on every return while the
  // context still exists.
  struct End {
    BN_CTX* c;
    ~End() { BN_CTX_end(c); }
  } end{ctx.get()};
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  // Once one BN_CTX_get fails, the later ones return null too, so testing the last covers all
  // seven.
  if (e == nullptr) return make_error(ErrorCode::kInternal, openssl_error("BN_CTX_get"));

  std::array<std::uint8_t, 32> ybytes = public_key;
  const bool x_sign = (ybytes[31] & 0x80) != 0;
  // The sign bit is cleared in the copy, or it would count as 2^255 in y. A last byte of 0x80
  // gives x_sign true and a byte of 0.
  ybytes[31] &= 0x7f;
  bool ok = BN_set_word(p, 1) && BN_lshift(p, p, 255) && BN_sub_word(p, 19) &&
            BN_lebin2bn(ybytes.data(), static_cast<int>(ybytes.size()), y) != nullptr;
  if (!ok) return make_error(ErrorCode::kInternal, openssl_error("bignum"));
  // Without this, p + 1 would be a second encoding of y = 1.
  if (BN_cmp(y, p) >= 0)
    return make_error(ErrorCode::kInvalidArgument, "y coordinate is not reduced");

  // d = −121665 / 121666 mod p
  ok = BN_set_word(t, 121666) && BN_mod_inverse(t, t, p, ctx.get()) != nullptr &&
       BN_set_word(d, 121665) && BN_mod_mul(d, d, t, p, ctx.get()) && BN_sub(d, p, d) &&
       // u = y² − 1, v = d·y² + 1
       BN_mod_sqr(t, y, p, ctx.get()) && BN_mod_sub(u, t, BN_value_one(), p, ctx.get()) &&
       BN_mod_mul(v, d, t, p, ctx.get()) && BN_mod_add(v, v, BN_value_one(), p, ctx.get()) &&
       // x² = u · v⁻¹
       BN_mod_inverse(v, v, p, ctx.get()) != nullptr && BN_mod_mul(t, u, v, p, ctx.get());
  // v has an inverse for every y, since −1 is a square modulo p and d is not; a failure here is
  // therefore the library's, not the key's.
  if (!ok) return make_error(ErrorCode::kInternal, openssl_error("bignum"));
  // Zero must be settled before Euler's criterion, which would yield 0 and refuse it. y = 1 gives
  // u = 0 and so x² = 0, valid only with a clear sign bit.
  if (BN_is_zero(t)) {
    if (x_sign) return make_error(ErrorCode::kInvalidArgument, "x is zero but its sign bit is set");
    return {};
  }
  // Euler's criterion: x² is a square iff (x²)^((p−1)/2) == 1.
  ok = BN_copy(e, p) != nullptr && BN_sub_word(e, 1) && BN_rshift1(e, e) &&
       BN_mod_exp(u, t, e, p, ctx.get());
  if (!ok) return make_error(ErrorCode::kInternal, openssl_error("bignum"));
  if (!BN_is_one(u)) return make_error(ErrorCode::kInvalidArgument, "not a point on the curve");
  return {};
}

PackageResult<PublicKey> decode_public_key(std::string_view base64) {
  auto raw = base64_decode(base64);
  if (!raw)
    return std::unexpected(PackageError::format("公钥 base64 解码失败: " + raw.error().message()));
  // Must precede the copy, which writes raw->size() bytes into a fixed 32-byte array.
  if (raw->size() != kPublicKeySize)
    return std::unexpected(PackageError::format("公钥长度非 32 字节"));
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  if (auto valid = check_public_key(key); !valid)
    return std::unexpected(PackageError::format("公钥无效: " + valid.error().message()));
  return key;
}

}  // namespace talvik::tvk
