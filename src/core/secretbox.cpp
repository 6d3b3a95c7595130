/*
 * Parses, creates and loads a 32-byte key, and uses it to seal and open strings with
 * ChaCha20-Poly1305. load_credential_key tries the environment variable first and falls back to
 * the key file, which is created if missing. Both sources go through parse_credential_key. seal
 * packs nonce, ciphertext and tag into one buffer and encodes it as Base64 behind a prefix; unseal
 * takes that apart at the same offsets, so the two must change together. Nothing is cached between
 * calls: the key is passed in by the caller.
 */
#include "core/secretbox.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "core/ascii.h"
#include "core/config.h"
#include "core/log.h"

namespace talvik::core {
namespace {

// Part of the stored data: is_sealed compares the whole prefix, so after a change here unseal
// would return existing sealed values as if they were plain text.
constexpr std::string_view kSealPrefix = "sealed:v1:";
constexpr std::string_view kFilePrefix = "owner-only:";
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

using core::trim;

// Four characters per started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
// EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
std::string b64_encode(const std::uint8_t* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Accepts text with or without padding. 43 characters are padded to 44 and decode to 33 bytes, of
// which the one counted for "=" is cut, leaving 32.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  std::string padded(text);
  // Checked first because EVP_DecodeBlock trims white space at the ends by itself, and the size
  // and padding arithmetic below needs every character to count.
  if (padded.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
      std::string::npos) {
    return std::nullopt;
  }
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::vector<std::uint8_t> out(padded.size() / 4 * 3);
  int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                            static_cast<int>(padded.size()));
  if (len < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  std::size_t pad = 0;
  for (auto it = padded.rbegin(); it != padded.rend() && *it == '='; ++it) ++pad;
  // A length of 1 modulo 4 gets three "=" above and ends here, since one leftover character cannot
  // hold a byte.
  if (pad > 2) return std::nullopt;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::optional<CredentialKey> parse_credential_key(std::string_view text) {
  text = trim(text);
  CredentialKey key;
  // 64 characters are tried as hex first. If a digit is bad, the Base64 attempt below still
  // rejects the text, because 64 characters decode to at least 46 bytes, not 32.
  if (text.size() == 64) {
    bool ok = true;
    for (std::size_t i = 0; i < 32 && ok; ++i) {
      int hi = hex_value(text[2 * i]);
      int lo = hex_value(text[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      // With a bad digit this stores a meaningless byte, but ok is already false and the partly
      // filled key is not returned.
      key.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (ok) return key;
  }
  auto bytes = b64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

Result<CredentialKey> load_or_create_key_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::string_view body = trim(text);
    if (body.starts_with(kFilePrefix)) {
      if (auto key = parse_credential_key(body.substr(kFilePrefix.size()))) return *key;
    }
    // Reached by a file that opens but holds no key, an empty one included. Returning here keeps
    // the creation path below away from it.
    return make_error(ErrorCode::kDataLoss, "凭据密钥文件损坏，未改动: " + path.string());
  }

  CredentialKey key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return make_error(ErrorCode::kInternal, "无法生成凭据密钥: 随机源不可用");
  }
  std::string content =
      std::string(kFilePrefix) + b64_encode(key.bytes.data(), key.bytes.size()) + "\n";
  // Written to a private temporary name and linked into place only if the name is still
  // free: the key is never readable by others, and two starts cannot each create one.
  std::filesystem::path tmp = path;
#ifdef _WIN32
  // The data folder's access rules (the user's own profile) keep the key private; the hard
  // link publishes it only if the name is still free, as on POSIX systems.
  tmp += ".tmp-" + std::to_string(::_getpid());
  // _O_EXCL refuses an existing temporary name, and _O_BINARY keeps the line break a single byte.
  int fd = ::_wopen(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    return make_error(ErrorCode::kInternal,
                      "无法创建凭据密钥文件 " + tmp.string() + ": " + std::strerror(errno));
  }
  bool ok = ::_write(fd, content.data(), static_cast<unsigned>(content.size())) ==
                static_cast<int>(content.size()) &&
            ::_commit(fd) == 0;
  ::_close(fd);
  std::error_code ec;
  if (!ok) {
    std::filesystem::remove(tmp, ec);
    return make_error(ErrorCode::kInternal, "写入凭据密钥文件失败: " + tmp.string());
  }
  // The result stays in ec while the removal below reports into its own variable; sharing one
  // would let the clean-up overwrite the reason the link failed.
  std::filesystem::create_hard_link(tmp, path, ec);
  std::error_code ignored;
  std::filesystem::remove(tmp, ignored);
  if (ec) {
    if (ec == std::errc::file_exists) return load_or_create_key_file(path);  // another start won
    return make_error(ErrorCode::kInternal,
                      "写入凭据密钥文件失败: " + path.string() + ": " + ec.message());
  }
#else
  tmp += ".tmp-" + std::to_string(::getpid());
  // The umask can only take bits away from 0600; the fchmod that follows sets the mode exactly,
  // before any key byte is written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return make_error(ErrorCode::kInternal,
                      "无法创建凭据密钥文件 " + tmp.string() + ": " + std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  // A short write counts as failure. The fsync comes before the link, so the final name is not
  // given to content that has yet to reach the disk.
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return make_error(ErrorCode::kInternal, "写入凭据密钥文件失败: " + tmp.string());
  }
  // link fails with EEXIST when the name is taken, whereas rename would silently replace another
  // process's key.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink below may change errno.
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    // The key generated here is dropped and the winner's file is read instead, so both processes
    // end up with the same key.
    if (link_errno == EEXIST) return load_or_create_key_file(path);  // another start won
    return make_error(ErrorCode::kInternal,
                      "写入凭据密钥文件失败: " + path.string() + ": " + std::strerror(link_errno));
  }
#endif
  return key;
}

Result<CredentialKey> load_credential_key(const std::filesystem::path& data_dir) {
  // An empty variable counts as unset and is not logged.
  if (const char* env = std::getenv("TALVIK_SECRETBOX_KEY"); env != nullptr && *env != '\0') {
    if (auto key = parse_credential_key(env)) return *key;
    log::warn("talvik", "TALVIK_SECRETBOX_KEY 无效（须为 32 字节 hex 或 Base64），已忽略");
  }
  return load_or_create_key_file(secretbox_key_path(data_dir));
}

bool is_sealed(std::string_view stored) noexcept { return stored.starts_with(kSealPrefix); }

// The buffer is sized once for all three parts: a 5-byte plaintext takes 12 + 5 + 16 = 33 bytes,
// 44 Base64 characters, 54 with the prefix. An empty plaintext is valid and still gets a nonce and
// a tag.
std::string seal(const CredentialKey& key, std::string_view plaintext) {
  std::vector<std::uint8_t> buf(kNonce + plaintext.size() + kTag);
  // Each call draws a new nonce, since repeating one under the same key would break both the
  // secrecy and the authentication of this cipher.
  if (RAND_bytes(buf.data(), kNonce) != 1) std::abort();  // no randomness: nothing is safe
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed by the EVP interface: the tag exists only after EncryptFinal. The
  // ciphertext is as long as the plaintext, so the tag goes right behind it.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes.data(),
                         buf.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), buf.data() + kNonce, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf.data() + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTag,
                          buf.data() + kNonce + plaintext.size()) != 1) {
    std::abort();  // the cipher is built into OpenSSL; failing here is a broken installation
  }
  return std::string(kSealPrefix) + b64_encode(buf.data(), buf.size());
}

Result<std::string> unseal(const CredentialKey& key, std::string_view stored) {
  if (!is_sealed(stored)) return std::string(stored);
  auto bytes = b64_decode(stored.substr(kSealPrefix.size()));
  // 28 bytes is the least a sealed value can have, that of an empty plaintext; the check also
  // keeps the subtraction below from wrapping around.
  if (!bytes || bytes->size() < kNonce + kTag) {
    return make_error(ErrorCode::kDataLoss, "凭据密文格式错误");
  }
  std::size_t n = bytes->size() - kNonce - kTag;
  std::string out(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // DecryptUpdate already writes plaintext into out before anything is verified. The tag must be
  // set before DecryptFinal, which does the comparison, and out is returned only if that succeeds.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes.data(),
                         bytes->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        bytes->data() + kNonce, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, bytes->data() + kNonce + n) ==
          1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok) return make_error(ErrorCode::kDataLoss, "凭据无法解密（密钥不符或数据被改动）");
  return out;
}

}  // namespace talvik::core
