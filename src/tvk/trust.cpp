/*
 * Keeps trusted public keys in `keys.json` and the machine's own signing key in `dev_key.json`,
 * both in one trust directory. A `TrustStore` starts empty or comes from `load`, changes only in
 * memory through `add`, and reaches the disk when `save` rewrites the whole file.
 * `load_or_create_dev_key` reads or generates the signing key first, then loads the store and adds
 * the key if its id is absent. `import_platform_keys` works on a store the caller already holds
 * and ends with one `save`.
 */
#include "tvk/trust.h"

#include <sys/stat.h>

#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "tvk/internal/file_util.h"

namespace talvik::tvk {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using internal::io_detail;

constexpr std::string_view kKeysFile = "keys.json";
constexpr std::string_view kDevKeyFile = "dev_key.json";
constexpr std::string_view kDevKeyName = "dev-key";
constexpr mode_t kPublicMode = 0644;
// The key file holds the seed, from which the whole key can be rebuilt, so only its owner may read
// it; `keys.json` holds public keys only.
constexpr mode_t kSecretMode = 0600;

// Stops at the first fault and leaves decoding `pubkey` to `load`. Members other than the four
// read here are not kept, so the next `save` drops them.
Result<std::vector<TrustedKey>> parse_on_disk(std::string_view text) {
  auto fault = [](std::string message) {
    return make_error(ErrorCode::kInvalidArgument, std::move(message));
  };
  ASSIGN_OR_RETURN(json::value parsed, core::parse_json(text));
  const json::object* obj = parsed.if_object();
  if (obj == nullptr) return fault("expected a JSON object");
  const json::value* keys = obj->if_contains("keys");
  if (keys == nullptr) return fault("missing field `keys`");
  if (!keys->is_array()) return fault("invalid type for `keys`, expected an array");
  std::vector<TrustedKey> out;
  out.reserve(keys->get_array().size());
  for (const json::value& item : keys->get_array()) {
    const json::object* k = item.if_object();
    if (k == nullptr) return fault("invalid type for `keys` element, expected an object");
    TrustedKey rec;
    ASSIGN_OR_RETURN(rec.key_id, core::string_member(*k, "key_id"));
    ASSIGN_OR_RETURN(rec.pubkey, core::string_member(*k, "pubkey"));
    ASSIGN_OR_RETURN(rec.name, core::string_member(*k, "name"));
    ASSIGN_OR_RETURN(rec.added_at, core::int_member(*k, "added_at"));
    out.push_back(std::move(rec));
  }
  return out;
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// fields in the file. `key_id` and `pubkey` are computed from the key here, which is why rewriting
// a stale file through this function corrects them.
std::string dev_key_json(const SigningKey& key, std::int64_t created_at) {
  json::object o;
  o["key_id"] = key.key_id();
  o["algorithm"] = "ed25519";
  o["seed"] = base64_encode(key.seed());
  o["pubkey"] = base64_encode(key.public_key());
  o["name"] = "dev";
  o["created_at"] = created_at;
  return core::write_json(o, core::kPrettyJson);
}

PackageError dev_format(std::string text) { return PackageError::format(std::move(text)); }

// The key stored in `bytes`; rewrites the file when its key id or public key is stale.
PackageResult<SigningKey> read_dev_key(const fs::path& path, std::string_view bytes) {
  auto parsed = core::parse_json(bytes);
  if (parsed && !parsed->is_object()) {
    parsed = make_error(ErrorCode::kInvalidArgument, "expected a JSON object");
  }
  if (!parsed)
    return std::unexpected(dev_format("dev 密钥文件解析失败: " + parsed.error().message()));
  const json::object& obj = parsed->get_object();
  auto algorithm = core::string_member(obj, "algorithm");
  if (!algorithm) {
    return std::unexpected(dev_format("dev 密钥文件解析失败: " + algorithm.error().message()));
  }
  auto seed_b64 = core::string_member(obj, "seed");
  if (!seed_b64) {
    return std::unexpected(dev_format("dev 密钥文件解析失败: " + seed_b64.error().message()));
  }
  if (*algorithm != "ed25519")
    return std::unexpected(dev_format(fmt::format("dev 密钥算法不支持: {}", *algorithm)));
  auto seed = base64_decode(*seed_b64);
  if (!seed) return std::unexpected(dev_format("种子 base64 解码失败: " + seed.error().message()));
  if (seed->size() != kSeedSize) return std::unexpected(dev_format("种子长度非 32 字节"));
  auto key = SigningKey::from_seed(as_bytes(*seed));
  std::fill(seed->begin(), seed->end(), 0);
  if (!key) return std::unexpected(dev_format("dev 密钥文件解析失败: " + key.error().message()));

  // The seed is the key; the rest is derived and is put right if it drifted.
  auto stored_id = core::string_member(obj, "key_id");
  auto stored_pub = core::string_member(obj, "pubkey");
  // A field that cannot be read counts as stale too. With a stored `key_id` of "ffffffffffffffff"
  // and a good seed, the file is rewritten with the id of the seed's key, and the caller gets that
  // key.
  if (!stored_id || *stored_id != key->key_id() || !stored_pub ||
      *stored_pub != base64_encode(key->public_key())) {
    auto created = core::int_member(obj, "created_at");
    // The creation time cannot be derived from the seed, so the stored one is carried over if
    // readable. A failed rewrite fails the whole call.
    std::string text = dev_key_json(*key, created ? *created : unix_now());
    if (auto ec = internal::write_file_replace(path, text, kSecretMode))
      return std::unexpected(dev_format("dev 密钥文件保存失败: " + io_detail(path, ec)));
  }
  return std::move(*key);
}

}  // namespace

std::int64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

PackageResult<TrustStore> TrustStore::load(const fs::path& trust_dir) {
  TrustStore store;
  store.dir_ = trust_dir;
  fs::path file = trust_dir / kKeysFile;
  auto bytes = internal::read_file(file);
  if (!bytes) {
    // `dir_` is already set, so the empty store returned for a missing file can be saved later and
    // will then create it.
    if (bytes.error().code() == ErrorCode::kNotFound) return store;
    return std::unexpected(PackageError::io(io_detail(file, bytes.error())));
  }
  auto keys = parse_on_disk(*bytes);
  if (!keys)
    return std::unexpected(
        PackageError::format("trust/keys.json 解析失败: " + keys.error().message()));
  // Decoded only as a check: the store keeps the Base64 text and `lookup` decodes it again. One
  // bad record refuses the whole file before `keys_` is assigned.
  for (const TrustedKey& k : *keys) TRY(decode_public_key(k.pubkey));
  store.keys_ = std::move(*keys);
  return store;
}

std::optional<PublicKey> TrustStore::lookup(std::string_view key_id) const {
  for (const TrustedKey& k : keys_) {
    // The first record with this id decides: if its key does not decode, the answer is nothing and
    // later records are not tried.
    if (k.key_id != key_id) continue;
    auto key = decode_public_key(k.pubkey);
    if (!key) return std::nullopt;
    return *key;
  }
  return std::nullopt;
}

bool TrustStore::contains(std::string_view key_id) const {
  return std::any_of(keys_.begin(), keys_.end(),
                     [&](const TrustedKey& k) { return k.key_id == key_id; });
}

std::string TrustStore::add(const PublicKey& public_key, std::string name) {
  TrustedKey rec{key_id_of(public_key), base64_encode(public_key), std::move(name), unix_now()};
  for (TrustedKey& k : keys_) {
    if (k.key_id == rec.key_id) {
      // Replacing keeps the position but takes the new label and time: with records A, B, adding A
      // again gives A, B. `rec` is copied because its id is still returned.
      k = rec;
      return rec.key_id;
    }
  }
  keys_.push_back(rec);
  return rec.key_id;
}

PackageStatus TrustStore::save() const {
  if (!dir_) return std::unexpected(PackageError::format("信任库无磁盘路径（内存构造），无法保存"));
  std::error_code ec;
  fs::create_directories(*dir_, ec);
  if (ec) return std::unexpected(PackageError::io(io_detail(*dir_, ec)));
  json::array keys;
  keys.reserve(keys_.size());
  for (const TrustedKey& k : keys_) {
    json::object o;
    o["key_id"] = k.key_id;
    o["pubkey"] = k.pubkey;
    o["name"] = k.name;
    o["added_at"] = k.added_at;
    keys.push_back(std::move(o));
  }
  json::object on_disk;
  on_disk["keys"] = std::move(keys);
  fs::path file = *dir_ / kKeysFile;
  // Replaced whole through a temporary file: a crash mid-save keeps the old store intact.
  if (auto werr = internal::write_file_replace(file, core::write_json(on_disk, core::kPrettyJson),
                                               kPublicMode))
    return std::unexpected(PackageError::io(io_detail(file, werr)));
  return {};
}

PackageResult<SigningKey> load_or_create_dev_key(const fs::path& trust_dir) {
  fs::path path = trust_dir / kDevKeyFile;
  std::optional<SigningKey> key;
  // Twice at most: when another process creates the file between our read and our write,
  // its key wins and is read on the second pass.
  for (int pass = 0; pass < 2 && !key; ++pass) {
    auto bytes = internal::read_file(path);
    if (bytes) {
      ASSIGN_OR_RETURN(key, read_dev_key(path, *bytes));
      break;
    }
    if (bytes.error().code() != ErrorCode::kNotFound)
      return std::unexpected(dev_format("读取 dev 密钥失败: " + io_detail(path, bytes.error())));

    auto fresh = SigningKey::generate();
    if (!fresh)
      return std::unexpected(dev_format("dev 密钥文件保存失败: " + fresh.error().message()));
    std::error_code ec;
    fs::create_directories(trust_dir, ec);
    if (ec) return std::unexpected(dev_format("dev 密钥文件保存失败: " + io_detail(trust_dir, ec)));
    // Written owner-only from the first byte, and published only if the name is still free.
    ec = internal::write_file_new(path, dev_key_json(*fresh, unix_now()), kSecretMode);
    if (!ec) {
      key = std::move(*fresh);
    } else if (ec != std::errc::file_exists || pass == 1) {
      return std::unexpected(dev_format("dev 密钥文件保存失败: " + io_detail(path, ec)));
    }
  }

  // Done for a key just read as well as for a new one, so a deleted `keys.json` gets the key back.
  // If the store does not load, the call fails but the key file stays.
  auto store = TrustStore::load(trust_dir);
  if (!store) return std::unexpected(dev_format("信任库加载失败: " + store.error().message()));
  if (!store->contains(key->key_id())) {
    store->add(key->public_key(), std::string(kDevKeyName));
    if (auto saved = store->save(); !saved)
      return std::unexpected(dev_format("信任库保存失败: " + saved.error().message()));
  }
  return std::move(*key);
}

PackageStatus import_platform_keys(TrustStore& store, std::span<const PlatformKey> keys) {
  // Returning before `save` means an empty list succeeds even on an in-memory store, where `save`
  // would fail.
  if (keys.empty()) return {};
  for (const PlatformKey& k : keys) {
    // `detail()` goes into the new message, since `message()` would repeat the error-kind prefix.
    // Keys ahead of a bad one are already in `store` by then; only the disk is unchanged.
    auto decoded = decode_public_key(k.pubkey);
    if (!decoded)
      return std::unexpected(PackageError::format(
          fmt::format("平台公钥无效（{}）: {}", k.name, decoded.error().detail())));
    store.add(*decoded, k.name);
  }
  if (auto saved = store.save(); !saved)
    return std::unexpected(PackageError::format("信任库保存失败: " + saved.error().message()));
  return {};
}

}  // namespace talvik::tvk
