#pragma once
// App packages (`.tvk`): a standard ZIP archive holding an app's files, its `manifest.json` and
// a detached Ed25519 signature in `signature.json`.
//
//   pack_dir        app directory  -> signed package        (developer packaging)
//   unpack_into     signed package -> new app directory     (installation; never half-written)
//   unpack_verified signed package -> existing directory    (the checks and extraction alone)
//   verify_package  signed package -> nothing written       (the checks and hashing alone)
//   inspect_package any package    -> what it claims         (no trust check; for display)
//
// The signed message is "TVK-SIG-1\n", the manifest's SHA-256 in hex and "\n", then one line
// "{path}\t{sha256}\n" per app file in ascending bytewise order. A package is accepted only if
// its signer's key id is in the trust store with the same public key, the signature verifies,
// and every file in the archive hashes to its signed value, with nothing extra and nothing
// missing. All checks except the per-file hashes run before anything is written.
//
// Ownership: every function takes its inputs by reference for the duration of the call and
// returns values; none keeps a reference. Thread safety: the functions share no state; calls on
// different files may run concurrently. Callers must not write the same output path from two
// calls at once. Files are read and written in 64 KiB chunks, so memory stays flat except for
// `manifest.json` and `signature.json`, which are held whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tvk/crypto.h"
#include "tvk/error.h"

namespace talvik::tvk {

class TrustStore;

// Returns `path` unchanged if it may name a file inside a package, else a `Format` error whose
// text names the first rule broken: empty, absolute (`/` or `\` first), a backslash, a drive
// letter ("C:"), an empty segment ("a//b", "a/"), or a "." / ".." segment.
PackageResult<std::string_view> validate_package_path(std::string_view path);

// `entry` of a manifest: nothing, a list of files, or a map from platform name to file.
struct EntryList {
  std::vector<std::string> files;
  friend bool operator==(const EntryList&, const EntryList&) = default;
};
struct EntryMap {
  std::map<std::string, std::string, std::less<>> by_platform;
  friend bool operator==(const EntryMap&, const EntryMap&) = default;
};
using EntrySpec = std::variant<std::monostate, EntryList, EntryMap>;

// The entry file for `platform`: a list's first element; a map's value for the platform, else
// for "*"; otherwise nothing. The app host asks for "windows".
std::optional<std::string> resolve_entry(const EntrySpec& entry, std::string_view platform);

// The `tvk` object of a manifest. `format` is set only when the manifest gives a non-negative
// integer (and then it is 1, or reading fails); other types are ignored.
struct TvkMeta {
  std::optional<std::uint64_t> format;
  std::optional<std::string> min_framework;
};

// The manifest fields that packaging needs. Every other key belongs to the app host.
struct PackageInfo {
  std::string name;     // a valid app name
  std::string version;  // "" when missing or not a string
  EntrySpec entry;
  TvkMeta tvk;
};

// Reads the fields above from the bytes of a `manifest.json`. Fails with `Format`:
// "manifest.json 解析失败: {json error}" for bytes that are not a JSON object, then
// "manifest 缺少 name", "非法应用名: {name}", "不支持的包格式版本: {n}（当前支持 1）" and the
// `entry` messages ("entry 数组元素必须为字符串", "entry.{platform} 必须为字符串",
// "entry 形态非法（支持字符串/数组/平台映射）").
PackageResult<PackageInfo> read_package_info(std::string_view manifest_bytes);

struct FileHash {
  std::string path;    // entry name inside the package
  std::string sha256;  // 64 lowercase hex digits
  friend bool operator==(const FileHash&, const FileHash&) = default;
};

// The content of `signature.json`.
struct SignatureBlock {
  std::string algorithm;        // always "ed25519"
  std::string key_id;           // key id of `pubkey`
  std::string pubkey;           // Base64 of the 32-byte public key
  std::int64_t signed_at = 0;   // Unix seconds
  std::string manifest_sha256;  // hex SHA-256 of the manifest's exact bytes
  std::vector<FileHash> files;  // every app file, in ascending bytewise order of path
  std::string signature;        // Base64 of the 64-byte Ed25519 signature
};

inline constexpr std::string_view kSignatureAlgorithm = "ed25519";

// The exact byte string that the signature covers. `files` may be in any order.
std::string signed_message(std::string_view manifest_sha256, std::span<const FileHash> files);

// `signature.json` as the writer emits it: pretty JSON, two-space indent, keys in field order.
std::string signature_to_json(const SignatureBlock& block);
// Parses `signature.json`. The error (kInvalidArgument) is the parser's or names the first
// missing or mistyped field.
Result<SignatureBlock> signature_from_json(std::string_view text);

struct UnpackLimits {
  std::size_t max_entries = 2000;             // file entries, manifest and signature included
  std::uint64_t max_total_bytes = 209715200;  // bytes extracted, manifest and signature included
};

struct PackSummary {
  PackageInfo info;
  SignatureBlock signature;
  std::size_t file_count = 0;  // app files, manifest and signature not counted
};

struct UnpackResult {
  PackageInfo info;
  SignatureBlock signature;
};

// The app files that `pack_dir` takes from `app_dir`, in the order it writes them: every
// regular file below `app_dir` except `manifest.json`, `signature.json` (at any depth), `*.tvk`,
// the `.tvkignore` at the top and whatever that file leaves out (see tvk/ignore.h); links and
// other special files are skipped. Fails with `Io` or with `Format` for a path a package
// cannot hold.
PackageResult<std::vector<std::string>> list_app_files(const std::filesystem::path& app_dir);

// Packs `app_dir` into `out_file`, signed with `key`. Takes the files `list_app_files` names.
// Writes `manifest.json`, the app files in path order, then `signature.json`, all
// Deflate-compressed. Creates the parent of `out_file`; replaces `out_file` when done. Fails with
// `Format` ("缺少 manifest.json: {io error}", a manifest or path error), `Io`, `Zip` or `Json`. A
// failure may leave a partial `out_file`.
PackageResult<PackSummary> pack_dir(const std::filesystem::path& app_dir,
                                    const std::filesystem::path& out_file, const SigningKey& key);

// Verifies `tvk_file` against `trust` and `limits`, then extracts it into `dest_dir` (created
// with its parents if needed; files already there are overwritten). Fails with any kind; a
// failure after extraction began leaves a partial tree in `dest_dir`, which the caller removes
// (use `unpack_into` to have that done).
PackageResult<UnpackResult> unpack_verified(const std::filesystem::path& tvk_file,
                                            const std::filesystem::path& dest_dir,
                                            const TrustStore& trust, const UnpackLimits& limits);

// Like `unpack_verified`, but writes nothing: the app files are hashed, not extracted.
PackageResult<UnpackResult> verify_package(const std::filesystem::path& tvk_file,
                                           const TrustStore& trust, const UnpackLimits& limits);

// Reads the manifest fields and the signature block of `tvk_file` after the archive checks
// (paths, duplicates, limits, both files present), without checking the signer, the signature
// or any hash: for showing what a package claims, never for trusting it.
PackageResult<UnpackResult> inspect_package(const std::filesystem::path& tvk_file,
                                            const UnpackLimits& limits = {});

// Installs `tvk_file` as the new directory `dest_dir`: unpacks into a staging directory
// ".{name}.tvktmp-{random}" beside it, then renames the staging directory (or, where rename
// fails, copies it) to `dest_dir`. Fails with `Format` "目标目录已存在: {dest_dir}" if `dest_dir`
// exists, before creating anything. On any failure neither `dest_dir` nor the staging
// directory is left behind.
PackageResult<UnpackResult> unpack_into(const std::filesystem::path& dest_dir,
                                        const std::filesystem::path& tvk_file,
                                        const TrustStore& trust, const UnpackLimits& limits);

}  // namespace talvik::tvk
