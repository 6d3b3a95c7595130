#pragma once
// The trust store (`<trust dir>/keys.json`), the machine's developer key
// (`<trust dir>/dev_key.json`) and the import of the platform's signing keys.
//
// Thread safety: a `TrustStore` is a plain value with no locking. Concurrent reads are safe;
// writes (`add`, `save`) need the caller's synchronisation. The free functions here read and
// write files in the trust directory; two processes importing at the same moment may each
// save, and the last `save` wins (every save replaces `keys.json` whole and atomically).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tvk/crypto.h"
#include "tvk/error.h"

namespace talvik::tvk {

// One record of `keys.json`, written with its fields in this order.
struct TrustedKey {
  std::string key_id;         // key id of `pubkey`
  std::string pubkey;         // Base64 of the 32-byte Ed25519 public key
  std::string name;           // label: "platform", "env-platform", "dev-key", …
  std::int64_t added_at = 0;  // Unix seconds
  friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
};

class TrustStore {
 public:
  // An empty store in memory, with no directory; `save` on it fails.
  TrustStore() = default;

  // Reads `<trust_dir>/keys.json`. A missing file gives an empty store bound to `trust_dir`.
  // Fails with `Io` for other read errors, with `Format` "trust/keys.json 解析失败: {json error}"
  // for a malformed file, and with the public-key decoding errors of `decode_public_key` when a
  // record's key is not a valid 32-byte Ed25519 key.
  static PackageResult<TrustStore> load(const std::filesystem::path& trust_dir);

  // The public key recorded under `key_id`, or nothing.
  std::optional<PublicKey> lookup(std::string_view key_id) const;
  bool contains(std::string_view key_id) const;

  // Records `public_key` under `name` with the current time and returns its key id. A record
  // with the same key id is replaced in place; otherwise the record is appended.
  std::string add(const PublicKey& public_key, std::string name);

  // Writes `keys.json` (pretty JSON) whole, creating the directory if needed. Fails with
  // `Format` "信任库无磁盘路径（内存构造），无法保存" for an in-memory store, else `Io`.
  PackageStatus save() const;

  const std::vector<TrustedKey>& keys() const noexcept { return keys_; }
  const std::optional<std::filesystem::path>& dir() const noexcept { return dir_; }

 private:
  std::vector<TrustedKey> keys_;
  std::optional<std::filesystem::path> dir_;
};

// Loads the developer key from `<trust_dir>/dev_key.json`, creating it (owner-readable only)
// with a fresh random key if the file does not exist, and makes sure the trust store in
// `trust_dir` holds it under "dev-key". A stored file whose key id or public key does not match
// its seed is rewritten with the right values. Fails with `Format` and one of
// "读取 dev 密钥失败: …", "dev 密钥文件解析失败: …", "dev 密钥算法不支持: …",
// "种子 base64 解码失败: …", "种子长度非 32 字节", "dev 密钥文件保存失败: …",
// "信任库加载失败: …" or "信任库保存失败: …".
PackageResult<SigningKey> load_or_create_dev_key(const std::filesystem::path& trust_dir);

// A platform signing key to trust: Base64 public key and its label.
struct PlatformKey {
  std::string pubkey;
  std::string name;
};

// Adds every key to `store` and saves it once. Stops at the first key that does not decode,
// with `Format` "平台公钥无效（{name}）: {error}" and without saving; a failed save is
// `Format` "信任库保存失败: {error}". An empty list changes and saves nothing.
PackageStatus import_platform_keys(TrustStore& store, std::span<const PlatformKey> keys);

// Unix seconds now, 0 if the clock reads earlier than 1970.
std::int64_t unix_now();

}  // namespace talvik::tvk
