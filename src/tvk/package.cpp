/*
 * Builds and opens signed app packages: zip archives that hold a manifest, the app's files and a
 * signature block. Packing gathers and hashes the files, signs one text made from the manifest's
 * hash and theirs, and writes the archive. Inspecting, verifying and extracting share one routine,
 * whose mode decides how far it goes and whether it writes. Headers are checked before contents
 * are read, and the signature before app files are touched. A file's hash is known only once the
 * file has been read and written, so `unpack_into` extracts into a staging directory and publishes
 * that after success.
 */
#include "tvk/package.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/ascii.h"
#include "platform/files.h"
#include "tvk/ignore.h"
#include "core/json.h"
#include "tvk/internal/file_util.h"
#include "tvk/internal/staging.h"
#include "tvk/trust.h"

namespace talvik::tvk {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using internal::io_detail;

// The size of the one read buffer that a whole run of packing or verifying shares, and the most
// that `read_small_entry` reserves in advance.
constexpr std::size_t kChunk = 65536;
// Packing leaves out files with these two names at any depth and adds its own pair at the root.
// Reading gives the special meaning to these exact paths, so "sub/manifest.json" in an archive
// counts as an app file.
constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kSignature = "signature.json";

std::string_view to_sv(json::string_view s) { return {s.data(), s.size()}; }

// ---- libzip plumbing --------------------------------------------------------------------

struct ZipDiscard {
  // zip_discard frees the archive without writing pending changes, so an early return from
  // `pack_dir` produces no package.
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// For failures that leave no archive handle to ask, and for codes picked by hand. The text is
// copied into a string before zip_error_fini releases the error that owns it.
std::string zip_code_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

using platform::Fd;
using platform::last_error;

std::error_code write_all(int fd, const std::uint8_t* data, std::size_t size) {
  return platform::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
}

// Reads one entry in chunks. `total` is the running count of extracted bytes across the whole
// package; it is checked against `max_total` before a chunk is used, so an entry whose header
// understates its size is stopped at the limit rather than at its end. `on_chunk` returns an
// error to stop. `zip_failed(zip error)` makes the error for an entry that cannot be opened or
// read.
template <class OnChunk, class OnZipError>
PackageStatus read_entry(zip_t* za, zip_uint64_t index, std::vector<std::uint8_t>& buf,
                         std::uint64_t& total, std::uint64_t max_total, OnChunk&& on_chunk,
                         OnZipError&& zip_failed) {
  // `buf` must not be empty: a read of zero bytes returns 0, which the loop takes for the end of
  // the entry.
  ZipFilePtr zf(zip_fopen_index(za, index, 0));
  if (!zf) return std::unexpected(zip_failed(std::string(zip_strerror(za))));
  for (;;) {
    zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(zip_failed(std::string(zip_file_strerror(zf.get()))));
    if (n == 0) return {};
    auto len = static_cast<std::uint64_t>(n);
    // Written without `total + len`, which could overflow; testing `len` first keeps the
    // subtraction from wrapping. With a limit of 100 and a total of 90, a chunk of 20 is refused
    // because 90 > 80.
    if (len > max_total || total > max_total - len)
      return std::unexpected(PackageError::limit_exceeded("实际解压量超上限（头声明不实）"));
    // The caller's counter, so what one entry uses up is gone for the next.
    total += len;
    TRY(on_chunk(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))));
  }
}

// ---- manifest -------------------------------------------------------------------------------

bool valid_app_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// Three spellings become two forms: a string is a list of one file, an array a list, an object a
// map by platform. An absent or null entry gives a default EntrySpec and no error.
PackageResult<EntrySpec> parse_entry(const json::value* v) {
  if (v == nullptr || v->is_null()) return EntrySpec{};
  if (const auto* s = v->if_string()) return EntrySpec{EntryList{{std::string(to_sv(*s))}}};
  if (const auto* arr = v->if_array()) {
    EntryList list;
    list.files.reserve(arr->size());
    for (const auto& item : *arr) {
      const auto* s = item.if_string();
      // One element of another type fails the whole manifest; it is not skipped.
      if (s == nullptr) return std::unexpected(PackageError::format("entry 数组元素必须为字符串"));
      list.files.emplace_back(to_sv(*s));
    }
    return EntrySpec{std::move(list)};
  }
  if (const auto* obj = v->if_object()) {
    EntryMap map;
    for (const auto& kv : *obj) {
      const auto* s = kv.value().if_string();
      if (s == nullptr)
        return std::unexpected(
            PackageError::format(fmt::format("entry.{} 必须为字符串", to_sv(kv.key()))));
      map.by_platform.insert_or_assign(std::string(to_sv(kv.key())), std::string(to_sv(*s)));
    }
    return EntrySpec{std::move(map)};
  }
  return std::unexpected(PackageError::format("entry 形态非法（支持字符串/数组/平台映射）"));
}

// ---- signature ------------------------------------------------------------------------------

// ---- packing --------------------------------------------------------------------------------

struct TakenFile {
  // The name inside the archive and in the signed list: relative to the app directory, with `/`
  // between segments.
  std::string rel;
  // Where the file is read from on disk.
  fs::path path;
};

bool ends_with_tvk(std::string_view name) {
  // Keeps `name.size() - 4` from wrapping around for shorter names.
  if (name.size() < 4) return false;
  return core::iequals(name.substr(name.size() - 4), ".tvk");
}

// Goes through the tree depth first and appends to `out`. `prefix` is the path of `dir` relative
// to the app directory, empty at the top, and the recursion extends it by one segment per level.
PackageStatus walk(const fs::path& dir, const std::string& prefix, const IgnoreRules& ignore,
                   std::vector<TakenFile>& out) {
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(it->path());
  // Set when the directory cannot be opened or a step through it fails. A listing that broke off
  // has to be an error, or the package would lack files without anyone noticing.
  if (ec) return std::unexpected(PackageError::io(io_detail(dir, ec)));
  // The order in which a file system lists names is arbitrary; sorting makes the walk, and the
  // fault it reports first, the same on each run.
  std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const fs::path& child : children) {
    // symlink_status does not follow links, so a link is neither a directory nor a regular file
    // here and is passed over. Following it could lead out of the app directory or round in a
    // circle.
    fs::file_status st = fs::symlink_status(child, ec);
    if (ec) return std::unexpected(PackageError::io(io_detail(child, ec)));
    std::string name = child.filename().string();
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (fs::is_directory(st)) {
      // The directory is not entered at all, so a `!` pattern for something below it has no
      // effect.
      if (ignore.ignored(rel, true)) continue;
      TRY(walk(child, rel, ignore, out));
    } else if (fs::is_regular_file(st)) {
      std::string base = child.filename().string();
      // Skipping `.tvk` files keeps a package that was written into the app directory out of the
      // next one.
      if (base == kManifest || base == kSignature || ends_with_tvk(base)) continue;
      // This applies to the top directory alone; a file of that name further down is treated like
      // any other.
      if (prefix.empty() && base == kIgnoreFile) continue;
      if (ignore.ignored(rel, false)) continue;
      // The same rules that reading a package applies, so a name that could not be unpacked on
      // this platform stops the packing here.
      TRY(validate_package_path(rel));
      out.push_back({std::move(rel), child});
    }
    // Links, sockets, devices: not part of an app.
  }
  return {};
}

// The app files of `app_dir` that a package takes, `.tvkignore` applied, in bytewise path order.
PackageResult<std::vector<TakenFile>> take_files(const fs::path& app_dir) {
  IgnoreRules ignore;
  std::error_code ec;
  // Without such a file the rules stay empty and leave nothing out.
  if (fs::path file = app_dir / kIgnoreFile; fs::is_regular_file(file, ec)) {
    auto text = internal::read_file(file);
    if (!text) return std::unexpected(PackageError::io(io_detail(file, text.error())));
    ignore = IgnoreRules::parse(*text);
  }
  std::vector<TakenFile> taken;
  TRY(walk(app_dir, "", ignore, taken));
  // The walk sorted names within each directory, which is not the order of whole paths. It yields
  // "a/x" before "a.txt", because "a" sorts before "a.txt", but bytewise "a.txt" comes first, as
  // '.' is 0x2E and '/' is 0x2F.
  std::sort(taken.begin(), taken.end(),
            [](const TakenFile& a, const TakenFile& b) { return a.rel < b.rel; });
  return taken;
}

// Reads through the caller's buffer in chunks, so a large file is not held in memory. The result
// is lower-case hex, the form in which `copy_app_files` compares hashes.
PackageResult<std::string> hash_file(const fs::path& path, std::vector<std::uint8_t>& buf) {
  Fd fd = platform::open_for_read(path);
  if (fd.get() < 0) return std::unexpected(PackageError::io(io_detail(path, last_error())));
  Sha256 hasher;
  for (;;) {
    long long n = platform::read_some(fd.get(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(PackageError::io(io_detail(path, last_error())));
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return hex_lower(hasher.finish());
}

PackageStatus add_entry(zip_t* za, const std::string& name, zip_source_t* src) {
  // Callers pass the result of a zip_source call straight in, so its failure is caught here in one
  // place.
  if (src == nullptr) return std::unexpected(PackageError::zip(zip_strerror(za)));
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // zip_file_add takes ownership of the source when it succeeds; after a failure the source is
    // still ours to free.
    zip_source_free(src);
    return std::unexpected(PackageError::zip(fmt::format("{}: {}", name, zip_strerror(za))));
  }
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
    return std::unexpected(PackageError::zip(fmt::format("{}: {}", name, zip_strerror(za))));
  return {};
}

// ---- verifying ------------------------------------------------------------------------------

struct Recorded {
  // The position in the archive, by which the entry is opened later.
  zip_uint64_t index;
  std::string name;
  // The size the header states, or 0 if it states none. It is a claim, good for an early refusal;
  // `read_entry` counts the real bytes.
  std::uint64_t declared;
};

// A plain sum could wrap: the largest 64-bit value plus 2 gives 1, which would pass under any
// larger limit. Clamped at the maximum, the sum stays above it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

PackageResult<std::string> read_small_entry(zip_t* za, const Recorded& entry,
                                            std::vector<std::uint8_t>& buf, std::uint64_t& total,
                                            std::uint64_t max_total) {
  std::string out;
  // The declared size is a hint, capped at one chunk, so a header that claims gigabytes does not
  // make us allocate them. A longer entry simply makes the string grow.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.declared, kChunk)));
  TRY(read_entry(
      za, entry.index, buf, total, max_total,
      [&](std::span<const std::uint8_t> chunk) -> PackageStatus {
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
      },
      [&](std::string err) {
        return PackageError::format(fmt::format("读取 {} 失败: {}", entry.name, err));
      }));
  return out;
}

PackageStatus write_whole(const fs::path& path, std::string_view bytes) {
  Fd fd = platform::open_for_write(path, 0644);
  if (fd.get() < 0) return std::unexpected(PackageError::io(io_detail(path, last_error())));
  if (auto ec =
          write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
    return std::unexpected(PackageError::io(io_detail(path, ec)));
  // Closed by hand because a write error may surface as late as the close, and a destructor could
  // not report it.
  if (auto ec = fd.close()) return std::unexpected(PackageError::io(io_detail(path, ec)));
  return {};
}

enum class Mode {
  kInspect,  // read the manifest and the signature block, check nothing else
  kVerify,   // every check, nothing written
  kExtract,  // every check, files written below `dest`
};

// 1. The file, then the archive, so that a missing file and a corrupt one read differently.
PackageResult<ZipPtr> open_archive(const fs::path& tvk_file) {
  Fd fd = platform::open_for_read(tvk_file);
  if (fd.get() < 0) return std::unexpected(PackageError::io(io_detail(tvk_file, last_error())));
  int zerr = 0;
  // If this fails, the descriptor has not changed hands and `fd` still closes it; the release
  // therefore has to come after the check.
  ZipPtr za(zip_fdopen(fd.get(), 0, &zerr));
  if (!za) return std::unexpected(PackageError::zip(zip_code_text(zerr)));
  fd.release();  // the archive owns the descriptor now
  return za;
}

// 2-4. The file entries as their headers describe them: names, duplicates, declared sizes, and
// the limits on what the headers declare.
PackageResult<std::vector<Recorded>> read_headers(zip_t* za, const UnpackLimits& limits) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return std::unexpected(PackageError::zip(zip_strerror(za)));
  std::vector<Recorded> recorded;
  std::unordered_set<std::string> seen;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return std::unexpected(PackageError::zip(zip_strerror(za)));
    std::string_view name(st.name);
    // Directory entries are not recorded, counted or extracted; `copy_app_files` creates the
    // directories that the file paths need. An empty directory therefore does not come out of a
    // package.
    if (!name.empty() && name.back() == '/') continue;
    TRY(validate_package_path(name));
    // With two entries under one path, it would be unclear which of them the signed hash speaks
    // for.
    if (seen.contains(std::string(name)))
      return std::unexpected(PackageError::format(fmt::format("包内重复路径: {}", name)));
    // An entry we could not read honestly is refused here, before anything is written.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return std::unexpected(
          PackageError::zip(fmt::format("{}: {}", name, zip_code_text(ZIP_ER_NOPASSWD))));
    // The second argument, 0, asks whether this libzip can decompress the method; 1 would ask
    // about compressing.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
      return std::unexpected(
          PackageError::zip(fmt::format("{}: {}", name, zip_code_text(ZIP_ER_COMPNOTSUPP))));
    seen.emplace(name);
    // An absent size is recorded as 0 and so passes the declared limit below; the running total
    // still covers the entry when it is read.
    recorded.push_back({i, std::string(name), (st.valid & ZIP_STAT_SIZE) ? st.size : 0});
  }

  if (recorded.size() > limits.max_entries)
    return std::unexpected(PackageError::limit_exceeded(
        fmt::format("条目数 {} 超上限 {}", recorded.size(), limits.max_entries)));
  std::uint64_t declared = 0;
  for (const auto& r : recorded) declared = saturating_add(declared, r.declared);
  if (declared > limits.max_total_bytes)
    return std::unexpected(PackageError::limit_exceeded(
        fmt::format("解压总量 {}B 超上限 {}B", declared, limits.max_total_bytes)));
  return recorded;
}

// 9-12. The signer is trusted with this very key, the signature covers the rebuilt message,
// and the manifest is the one that was signed.
PackageStatus check_signature(const SignatureBlock& block, const TrustStore& trust,
                              std::string_view manifest_bytes) {
  // The key id merely selects a key from the trust store. The key that comes with the package must
  // equal that one, and the signature is verified with the store's copy.
  std::optional<PublicKey> trusted = trust.lookup(block.key_id);
  if (!trusted) return std::unexpected(PackageError::untrusted_key(block.key_id));
  ASSIGN_OR_RETURN(PublicKey claimed, decode_public_key(block.pubkey));
  if (claimed != *trusted) return std::unexpected(PackageError::bad_signature());

  // Rebuilt from the block's fields. `signed_message` sorts the files itself, so their order in
  // signature.json does not matter.
  std::string message = signed_message(block.manifest_sha256, block.files);
  auto sig = base64_decode(block.signature);
  // Undecodable base64, a wrong length and a failed verification give the same error. The length
  // is tested first, so `verify_signature` sees signatures of the right size alone.
  if (!sig || sig->size() != kSignatureSize ||
      !verify_signature(*trusted, as_bytes(message), as_bytes(*sig)))
    return std::unexpected(PackageError::bad_signature());

  // The signature covers the hash that the block states, not the manifest itself; this comparison
  // ties the two together. Without it another manifest could stand beside a valid signature. The
  // raw bytes are hashed, so even changed whitespace counts as tampering.
  if (sha256_hex(as_bytes(manifest_bytes)) != block.manifest_sha256)
    return std::unexpected(PackageError::tampered(std::string(kManifest)));
  return {};
}

// 13. The archive holds exactly the signed files: the signed hash of each, by path.
PackageResult<std::unordered_map<std::string_view, std::string_view>> signed_hashes(
    const SignatureBlock& block, const std::vector<Recorded>& recorded) {
  // Keys and values are views into `block.files`, so the block must outlive the returned map and
  // must not be changed or moved while the map is in use.
  std::unordered_map<std::string_view, std::string_view> signed_hash;
  signed_hash.reserve(block.files.size());
  for (const FileHash& f : block.files) {
    // One path with two hashes would leave the check of the bytes to chance.
    if (!signed_hash.emplace(f.path, f.sha256).second)
      return std::unexpected(PackageError::format(fmt::format("签名清单包含重复路径: {}", f.path)));
  }
  // First direction: each archived file must be in the signed list. The manifest is exempt because
  // its hash is checked separately, and signature.json because it cannot contain its own hash.
  for (const Recorded& r : recorded) {
    if (r.name == kManifest || r.name == kSignature) continue;
    if (!signed_hash.contains(r.name))
      return std::unexpected(PackageError::format(fmt::format("包内存在未签名文件: {}", r.name)));
  }
  std::unordered_set<std::string_view> names;
  names.reserve(recorded.size());
  for (const Recorded& r : recorded) names.insert(r.name);
  // Second direction: each signed file must be in the archive, so a package from which a file was
  // removed is refused as well.
  for (const FileHash& f : block.files) {
    if (!names.contains(f.path))
      return std::unexpected(PackageError::format(fmt::format("签名清单包含缺失文件: {}", f.path)));
  }
  return signed_hash;
}

// 15. Every app file, hashed as it is read (and in kExtract mode copied below `dest`); the
// running `total` catches headers that understate sizes.
PackageStatus copy_app_files(
    zip_t* za, const std::vector<Recorded>& recorded,
    const std::unordered_map<std::string_view, std::string_view>& signed_hash, Mode mode,
    const fs::path* dest, std::vector<std::uint8_t>& buf, std::uint64_t total,
    const UnpackLimits& limits) {
  // One hasher serves all files in turn, so the code relies on `finish` leaving it ready for the
  // next.
  Sha256 hasher;
  for (const Recorded& r : recorded) {
    if (r.name == kManifest || r.name == kSignature) continue;
    // Stays empty unless files are written; `dest` may be null in the other modes and is not
    // touched there.
    std::optional<Fd> out;
    fs::path target;
    if (mode == Mode::kExtract) {
      // `read_headers` has already refused absolute names and `..` segments, so the joined path
      // does not climb above `dest`. Archive names are UTF-8 with `/`, hence the conversion and
      // the native separators.
      target = *dest / platform::path_from_utf8(r.name).make_preferred();
      std::error_code ec;
      // Needed for each file because directory entries were skipped; directories that exist
      // already are no error.
      fs::create_directories(target.parent_path(), ec);
      if (ec) return std::unexpected(PackageError::io(io_detail(target.parent_path(), ec)));
      out.emplace(platform::open_for_write(target, 0644));
      if (out->get() < 0) return std::unexpected(PackageError::io(io_detail(target, last_error())));
    }
    TRY(read_entry(
        za, r.index, buf, total, limits.max_total_bytes,
        [&](std::span<const std::uint8_t> chunk) -> PackageStatus {
          // Hash and file are fed from the same chunk, so the hash speaks for exactly the bytes
          // that were written.
          hasher.update(chunk);
          if (out) {
            if (auto ec = write_all(out->get(), chunk.data(), chunk.size()))
              return std::unexpected(PackageError::io(io_detail(target, ec)));
          }
          return {};
        },
        [&](std::string err) {
          return PackageError::format(fmt::format("读取条目 {} 失败: {}", r.name, err));
        }));
    if (out) {
      if (auto ec = out->close()) return std::unexpected(PackageError::io(io_detail(target, ec)));
    }
    // By now the file is already below `dest`, so after an error the caller has to discard the
    // directory, as `unpack_into_with` does. `at` finds the name because `signed_hashes` refused
    // entries without a hash. The comparison is of text, so a signed hash in upper-case hex would
    // not match.
    if (hex_lower(hasher.finish()) != signed_hash.at(r.name))
      return std::unexpected(PackageError::tampered(r.name));
  }
  return {};
}

// The whole of verification and, in kExtract mode, extraction into `dest`, step by step in the
// order that decides which fault a bad package is reported with.
PackageResult<UnpackResult> verify_and_extract(const fs::path& tvk_file, Mode mode,
                                               const fs::path* dest, const TrustStore* trust,
                                               const UnpackLimits& limits) {
  // `dest` must be set in kExtract mode, and `trust` in every mode but kInspect; both are
  // dereferenced without a check.
  ASSIGN_OR_RETURN(ZipPtr za, open_archive(tvk_file));
  ASSIGN_OR_RETURN(std::vector<Recorded> recorded, read_headers(za.get(), limits));

  // 5. Exactly one manifest and one signature (duplicates were refused above).
  auto find = [&](std::string_view n) {
    return std::find_if(recorded.begin(), recorded.end(),
                        [&](const Recorded& r) { return r.name == n; });
  };
  auto manifest_it = find(kManifest);
  if (manifest_it == recorded.end())
    return std::unexpected(PackageError::format("包内须恰好一个 manifest.json"));
  auto signature_it = find(kSignature);
  if (signature_it == recorded.end())
    return std::unexpected(PackageError::format("包内须恰好一个 signature.json"));

  // 6. Both read whole; they count towards the running total like any other file.
  std::vector<std::uint8_t> buf(kChunk);
  // Shared by the two reads that follow, so manifest and signature together have to stay within
  // the limit.
  std::uint64_t total = 0;
  ASSIGN_OR_RETURN(std::string manifest_bytes,
                   read_small_entry(za.get(), *manifest_it, buf, total, limits.max_total_bytes));
  ASSIGN_OR_RETURN(std::string signature_bytes,
                   read_small_entry(za.get(), *signature_it, buf, total, limits.max_total_bytes));

  // 7, 8. Manifest fields and the signature block.
  ASSIGN_OR_RETURN(PackageInfo info, read_package_info(manifest_bytes));
  auto block = signature_from_json(signature_bytes);
  if (!block)
    return std::unexpected(
        PackageError::format("signature.json 解析失败: " + block.error().message()));
  // Refused before the block is used for anything, since the checks below know just this one
  // algorithm.
  if (block->algorithm != kSignatureAlgorithm)
    return std::unexpected(
        PackageError::format(fmt::format("不支持的签名算法: {}", block->algorithm)));
  // Leaves before `trust` is dereferenced, so `inspect_package` can pass null. What it returns is
  // what the package says about itself.
  if (mode == Mode::kInspect) return UnpackResult{std::move(info), std::move(*block)};

  // Comes before any app file is read: a package from an unknown signer costs no more than its
  // headers and two entries, and leaves nothing on disk.
  TRY(check_signature(*block, *trust, manifest_bytes));
  ASSIGN_OR_RETURN(auto signed_hash, signed_hashes(*block, recorded));

  // 14. From here on files are written.
  if (mode == Mode::kExtract) {
    std::error_code ec;
    fs::create_directories(*dest, ec);
    if (ec) return std::unexpected(PackageError::io(io_detail(*dest, ec)));
    // Writes the very bytes that were hashed and parsed above instead of reading the entry a
    // second time.
    TRY(write_whole(*dest / kManifest, manifest_bytes));
    TRY(write_whole(*dest / kSignature, signature_bytes));
  }
  // The app files start from what these two have used up, so the limit holds for the package as a
  // whole.
  total = static_cast<std::uint64_t>(manifest_bytes.size()) + signature_bytes.size();
  TRY(copy_app_files(za.get(), recorded, signed_hash, mode, dest, buf, total, limits));

  // `signed_hash` points into the block, so the block may be moved out no earlier than here.
  return UnpackResult{std::move(info), std::move(*block)};
}

#ifdef _WIN32
bool windows_reserved_name(std::string_view seg) {
  if (seg.find(':') != std::string_view::npos) return true;
  // `seg` must not be empty; `validate_package_path` refuses empty segments before it calls this.
  if (seg.back() == '.' || seg.back() == ' ') return true;
  for (unsigned char c : seg) {
    if (c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
      return true;
    }
  }
  // The part before the first dot decides: "nul.tar.gz" gives "nul", and "con .txt" gives "con "
  // and, with the space dropped, "con".
  std::string stem(seg.substr(0, seg.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$") {
    return true;
  }
  // COM or LPT with a single digit: "COM1" matches, while "COM10" has five characters and is
  // allowed.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}
#endif

}  // namespace

// Used for packing and for reading alike. Returns the path unchanged when it passes; otherwise the
// first rule broken gives the message. Apart from the Windows names, the rules are the same on
// each platform, so a drive letter is refused on Linux too.
PackageResult<std::string_view> validate_package_path(std::string_view path) {
  if (path.empty()) return std::unexpected(PackageError::format("包内路径为空"));
  if (path.front() == '/' || path.front() == '\\')
    return std::unexpected(PackageError::format(fmt::format("包内路径不得为绝对路径: {}", path)));
  if (path.find('\\') != std::string_view::npos)
    return std::unexpected(PackageError::format(fmt::format("包内路径必须使用正斜杠: {}", path)));
  // Also catches "C:x", which has no slash but is still relative to a drive.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return std::unexpected(PackageError::format(fmt::format("包内路径不得含盘符: {}", path)));
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Covers "a//b" and also a trailing slash: for "a/" the second round starts at the end of the
    // string and finds an empty segment.
    if (seg.empty())
      return std::unexpected(PackageError::format(fmt::format("包内路径不得含空段: {}", path)));
    if (seg == "." || seg == "..")
      return std::unexpected(PackageError::format(fmt::format("包内路径不得含 ./.. 段: {}", path)));
#ifdef _WIN32
    // Names Windows reads as something else: a device (CON, NUL, COM1, also "nul.txt"), an
    // alternate data stream of another file ("a.txt:evil"), or, with a trailing dot or space,
    // the same file as the name without it.
    if (windows_reserved_name(seg))
      return std::unexpected(
          PackageError::format(fmt::format("包内路径含 Windows 保留名: {}", path)));
#endif
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

std::optional<std::string> resolve_entry(const EntrySpec& entry, std::string_view platform) {
  // A list is the same for each platform, and its first file counts. A map is asked for the exact
  // platform and then for "*": with {"linux":"a.so","*":"b"}, "linux" gives "a.so" and "windows"
  // gives "b".
  if (const auto* list = std::get_if<EntryList>(&entry)) {
    if (list->files.empty()) return std::nullopt;
    return list->files.front();
  }
  if (const auto* map = std::get_if<EntryMap>(&entry)) {
    if (auto it = map->by_platform.find(platform); it != map->by_platform.end()) return it->second;
    if (auto it = map->by_platform.find("*"); it != map->by_platform.end()) return it->second;
  }
  return std::nullopt;
}

PackageResult<PackageInfo> read_package_info(std::string_view manifest_bytes) {
  auto parsed = core::parse_json(manifest_bytes);
  if (!parsed) {
    return std::unexpected(
        PackageError::format("manifest.json 解析失败: " + parsed.error().message()));
  }
  const json::object* obj = parsed->if_object();
  if (obj == nullptr)
    return std::unexpected(PackageError::format("manifest.json 解析失败: expected a JSON object"));

  PackageInfo info;
  const json::value* name = obj->if_contains("name");
  if (name == nullptr || !name->is_string())
    return std::unexpected(PackageError::format("manifest 缺少 name"));
  info.name = std::string(to_sv(name->get_string()));
  if (!valid_app_name(info.name))
    return std::unexpected(PackageError::format(fmt::format("非法应用名: {}", info.name)));

  // A missing version, or one that is not a string, is no error here and leaves the field at its
  // default.
  if (const json::value* v = obj->if_contains("version"); v != nullptr && v->is_string())
    info.version = std::string(to_sv(v->get_string()));

  ASSIGN_OR_RETURN(info.entry, parse_entry(obj->if_contains("entry")));

  if (const json::value* tvk = obj->if_contains("tvk"); tvk != nullptr && tvk->is_object()) {
    const json::object& t = tvk->get_object();
    if (const json::value* f = t.if_contains("format")) {
      std::optional<std::uint64_t> n;
      // Boost.JSON stores 1 as a signed number and uses the unsigned kind for values above
      // INT64_MAX, so both are read. 2 is refused below; a value that is no whole number of zero
      // or more leaves `n` empty, like an absent one.
      if (f->is_uint64()) n = f->get_uint64();
      if (f->is_int64() && f->get_int64() >= 0) n = static_cast<std::uint64_t>(f->get_int64());
      if (n && *n != 1)
        return std::unexpected(
            PackageError::format(fmt::format("不支持的包格式版本: {}（当前支持 1）", *n)));
      info.tvk.format = n;
    }
    if (const json::value* m = t.if_contains("min_framework"); m != nullptr && m->is_string())
      info.tvk.min_framework = std::string(to_sv(m->get_string()));
  }
  return info;
}

// Signing and checking both build their text here, so a change of a single byte would invalidate
// the signatures of existing packages. One file "a.txt" gives the header line, the manifest's hash
// on its own line, then "a.txt", a tab, its hash and a newline.
std::string signed_message(std::string_view manifest_sha256, std::span<const FileHash> files) {
  std::vector<const FileHash*> sorted;
  sorted.reserve(files.size());
  // 10 is the length of "TVK-SIG-1\n" and the 1 is the newline after the hash; each file adds 2
  // for its tab and newline.
  std::size_t size = 10 + manifest_sha256.size() + 1;
  for (const FileHash& f : files) {
    sorted.push_back(&f);
    size += f.path.size() + f.sha256.size() + 2;
  }
  // Sorting makes the text independent of the order of `files`; the hash breaks ties, so equal
  // paths have a fixed order too. Pointers are sorted to leave the caller's list as it is and copy
  // no strings.
  std::sort(sorted.begin(), sorted.end(), [](const FileHash* a, const FileHash* b) {
    return a->path != b->path ? a->path < b->path : a->sha256 < b->sha256;
  });
  std::string msg;
  msg.reserve(size);
  msg += "TVK-SIG-1\n";
  msg += manifest_sha256;
  msg += '\n';
  for (const FileHash* f : sorted) {
    msg += f->path;
    msg += '\t';
    msg += f->sha256;
    msg += '\n';
  }
  return msg;
}

std::string signature_to_json(const SignatureBlock& block) {
  json::array files;
  files.reserve(block.files.size());
  for (const FileHash& f : block.files) {
    json::object o;
    o["path"] = f.path;
    o["sha256"] = f.sha256;
    files.push_back(std::move(o));
  }
  // The object keeps insertion order, so this is the order in the written file. It is for readers
  // alone: the signature covers the text of `signed_message`, not this JSON.
  json::object o;
  o["algorithm"] = block.algorithm;
  o["key_id"] = block.key_id;
  o["pubkey"] = block.pubkey;
  o["signed_at"] = block.signed_at;
  o["manifest_sha256"] = block.manifest_sha256;
  o["files"] = std::move(files);
  o["signature"] = block.signature;
  return core::write_json(o, core::kPrettyJson);
}

// signature_from_json, with the plain text of the first fault as the message.
static Result<SignatureBlock> read_signature_block(std::string_view text) {
  auto fault = [](std::string message) {
    return make_error(ErrorCode::kInvalidArgument, std::move(message));
  };
  ASSIGN_OR_RETURN(json::value parsed, core::parse_json(text));
  const json::object* obj = parsed.if_object();
  if (obj == nullptr) return fault("expected a JSON object");
  SignatureBlock b;
  // All members are required and the first one missing or mistyped ends the read; unknown members
  // are ignored. Just the shape is checked here, while algorithm, key and hashes are judged by
  // `verify_and_extract`.
  ASSIGN_OR_RETURN(b.algorithm, core::string_member(*obj, "algorithm"));
  ASSIGN_OR_RETURN(b.key_id, core::string_member(*obj, "key_id"));
  ASSIGN_OR_RETURN(b.pubkey, core::string_member(*obj, "pubkey"));
  ASSIGN_OR_RETURN(b.signed_at, core::int_member(*obj, "signed_at"));
  ASSIGN_OR_RETURN(b.manifest_sha256, core::string_member(*obj, "manifest_sha256"));
  const json::value* files = obj->if_contains("files");
  if (files == nullptr) return fault("missing field `files`");
  if (!files->is_array()) return fault("invalid type for `files`, expected an array");
  b.files.reserve(files->get_array().size());
  for (const json::value& item : files->get_array()) {
    const json::object* f = item.if_object();
    if (f == nullptr) return fault("invalid type for `files` element, expected an object");
    FileHash fh;
    ASSIGN_OR_RETURN(fh.path, core::string_member(*f, "path"));
    ASSIGN_OR_RETURN(fh.sha256, core::string_member(*f, "sha256"));
    b.files.push_back(std::move(fh));
  }
  ASSIGN_OR_RETURN(b.signature, core::string_member(*obj, "signature"));
  return b;
}

Result<SignatureBlock> signature_from_json(std::string_view text) {
  return read_signature_block(text);
}

PackageResult<std::vector<std::string>> list_app_files(const fs::path& app_dir) {
  // The same selection that `pack_dir` makes, so the list shows what a package would take, without
  // manifest.json and signature.json.
  ASSIGN_OR_RETURN(std::vector<TakenFile> taken, take_files(app_dir));
  std::vector<std::string> out;
  out.reserve(taken.size());
  for (TakenFile& f : taken) out.push_back(std::move(f.rel));
  return out;
}

// Reads, hashes and signs before it writes anything, so a bad manifest, a refused path or a failed
// signing leaves the disk untouched.
PackageResult<PackSummary> pack_dir(const fs::path& app_dir, const fs::path& out_file,
                                    const SigningKey& key) {
  // 1, 2. The manifest, hashed exactly as read.
  auto manifest = internal::read_file(app_dir / kManifest);
  // An unreadable manifest is reported as a format error, since a directory without one is not an
  // app.
  if (!manifest)
    return std::unexpected(PackageError::format("缺少 manifest.json: " +
                                                io_detail(app_dir / kManifest, manifest.error())));
  ASSIGN_OR_RETURN(PackageInfo info, read_package_info(*manifest));
  // Taken from the same buffer that goes into the archive later, so the signed hash and the packed
  // manifest agree.
  std::string manifest_sha = sha256_hex(as_bytes(*manifest));

  // 3, 4. The app files in bytewise path order.
  ASSIGN_OR_RETURN(std::vector<TakenFile> taken, take_files(app_dir));

  // 5. Their hashes.
  std::vector<std::uint8_t> buf(kChunk);
  SignatureBlock block;
  block.files.reserve(taken.size());
  for (const TakenFile& f : taken) {
    ASSIGN_OR_RETURN(std::string hash, hash_file(f.path, buf));
    // The path is copied, not moved, because `taken` still supplies the entry names when the
    // archive is filled.
    block.files.push_back({f.rel, std::move(hash)});
  }

  // 6. The signature.
  std::string message = signed_message(manifest_sha, block.files);
  auto sig = key.sign(as_bytes(message));
  if (!sig) return std::unexpected(PackageError::io(sig.error().message()));
  block.algorithm = kSignatureAlgorithm;
  block.key_id = key.key_id();
  block.pubkey = base64_encode(key.public_key());
  block.signed_at = unix_now();
  block.manifest_sha256 = std::move(manifest_sha);
  block.signature = base64_encode(*sig);
  // Has to follow the assignments above, since it writes out the finished block, signature
  // included.
  std::string signature_json = signature_to_json(block);

  // 7. The output's folder. libzip writes a temporary file beside `out_file` and renames it
  // over `out_file` when the archive is finished.
  std::error_code ec;
  if (fs::path parent = out_file.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(PackageError::io(io_detail(parent, ec)));
  }
  int zerr = 0;
  // libzip takes names as UTF-8 on Windows too (and widens them itself).
  ZipPtr za(zip_open(platform::path_to_utf8(out_file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
  if (!za)
    return std::unexpected(
        PackageError::zip(fmt::format("{}: {}", out_file.string(), zip_code_text(zerr))));

  // 8. manifest.json, the app files, signature.json.
  TRY(add_entry(za.get(), std::string(kManifest),
                zip_source_buffer(za.get(), manifest->data(), manifest->size(), 0)));
  // zip_source_file just notes the path; the contents are read by zip_close.
  for (const TakenFile& f : taken)
    TRY(add_entry(za.get(), f.rel,
                  zip_source_file(za.get(), platform::path_to_utf8(f.path).c_str(), 0, 0)));
  TRY(add_entry(za.get(), std::string(kSignature),
                zip_source_buffer(za.get(), signature_json.data(), signature_json.size(), 0)));
  // The actual reading and writing happens here. `manifest` and `signature_json` were handed over
  // without a copy and must still be alive, and the app files must be unchanged since `hash_file`
  // read them, or the package would fail verification. If this fails, `za` still owns the archive
  // and discards it.
  if (zip_close(za.get()) != 0) return std::unexpected(PackageError::zip(zip_strerror(za.get())));
  (void)za.release();  // closed, and so freed, by zip_close

  // The count is of app files, without the manifest and the signature.
  return PackSummary{std::move(info), std::move(block), taken.size()};
}

// Writes straight into `dest_dir`, which may already exist, and leaves what it has written there
// on an error; `unpack_into` adds the staging and the cleaning up.
PackageResult<UnpackResult> unpack_verified(const fs::path& tvk_file, const fs::path& dest_dir,
                                            const TrustStore& trust, const UnpackLimits& limits) {
  return verify_and_extract(tvk_file, Mode::kExtract, &dest_dir, &trust, limits);
}

// Reads and hashes each file just as extraction does, so it takes a full decompression although
// nothing is written.
PackageResult<UnpackResult> verify_package(const fs::path& tvk_file, const TrustStore& trust,
                                           const UnpackLimits& limits) {
  return verify_and_extract(tvk_file, Mode::kVerify, nullptr, &trust, limits);
}

PackageResult<UnpackResult> inspect_package(const fs::path& tvk_file, const UnpackLimits& limits) {
  return verify_and_extract(tvk_file, Mode::kInspect, nullptr, nullptr, limits);
}

PackageResult<UnpackResult> unpack_into(const fs::path& dest_dir, const fs::path& tvk_file,
                                        const TrustStore& trust, const UnpackLimits& limits) {
  return internal::unpack_into_with(dest_dir, tvk_file, trust, limits,
                                    internal::default_staging_ops());
}

namespace internal {

std::error_code copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // create_directory returns false without an error when the directory is already there. That
  // becomes file_exists, which tells `unpack_into_with` that the directory is not its own.
  if (!fs::create_directory(to, ec)) return ec ? ec : std::make_error_code(std::errc::file_exists);
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) return ec;
    fs::path target = to / it->path().filename();
    if (fs::is_directory(st)) {
      if (auto sub = copy_tree(it->path(), target)) return sub;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(it->path(), target, fs::copy_options::none, ec);
      if (ec) return ec;
    }
  }
  // An error while stepping through the directory ends the loop by its condition and is returned
  // here.
  return ec;
}

StagingOps default_staging_ops() {
  return StagingOps{
      .rename = [](const fs::path& from, const fs::path& to) { return rename_noreplace(from, to); },
      .copy_tree = [](const fs::path& from, const fs::path& to) { return copy_tree(from, to); },
  };
}

// Extracts beside the destination and moves the finished tree into place, so `dest_dir` does not
// appear before the package has passed its checks. Once the staging directory exists, each way out
// removes it, apart from a successful rename, after which it is the destination.
PackageResult<UnpackResult> unpack_into_with(const fs::path& dest_dir, const fs::path& tvk_file,
                                             const TrustStore& trust, const UnpackLimits& limits,
                                             const StagingOps& ops) {
  auto exists_error = [&] {
    return PackageError::format(fmt::format("目标目录已存在: {}", dest_dir.string()));
  };
  // 1. Never into an existing directory (a dangling link counts as existing).
  std::error_code ec;
  // A destination that does not exist is the normal case, so that error is let through below. This
  // check saves work; a directory created later by someone else is caught by the rename, which
  // does not replace.
  fs::file_status st = fs::symlink_status(dest_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(PackageError::io(io_detail(dest_dir, ec)));
  if (fs::exists(st)) return std::unexpected(exists_error());

  // 2. The staging directory beside it: ".{name}.tvktmp-{random}".
  fs::path trimmed = dest_dir;
  // "apps/foo/" has an empty file name, and its parent path is "apps/foo". The last condition
  // stops at a root, whose parent is itself and would keep the loop going for ever.
  while (!trimmed.empty() && !trimmed.has_filename() && trimmed.has_relative_path())
    trimmed = trimmed.parent_path();
  std::string last = trimmed.filename().string();
  if (last.empty() || last == "." || last == "..") last = "tvk";
  fs::path parent = trimmed.parent_path();
  // A bare name such as "foo" has no parent part and means the current directory. Staging in the
  // destination's own parent normally keeps both on one volume, where a rename is enough.
  if (parent.empty()) parent = ".";
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(PackageError::io(io_detail(parent, ec)));
  fs::path staging;
  for (int attempt = 0;; ++attempt) {
    std::uint64_t rnd = 0;
    if (auto r = random_bytes({reinterpret_cast<std::uint8_t*>(&rnd), sizeof rnd}); !r)
      return std::unexpected(PackageError::io(r.error().message()));
    staging = parent / fmt::format(".{}.tvktmp-{}", last, rnd);
    // Created here and only here, so the tree below it is ours alone.
    if (fs::create_directory(staging, ec)) break;
    // False without an error means that the name is taken, and the loop draws a new number, up to
    // nine tries in all. A real error ends it at once.
    if (ec || attempt == 8)
      return std::unexpected(PackageError::io(
          io_detail(staging, ec ? ec : std::make_error_code(std::errc::file_exists))));
  }
  auto drop_staging = [&] {
    // A failed removal is ignored, so the caller gets the error that led here.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };

  // 3. Everything is checked and written in the staging directory.
  auto result = unpack_verified(tvk_file, staging, trust, limits);
  if (!result) {
    drop_staging();
    return std::unexpected(std::move(result).error());
  }

  // 4. Publish it under its final name.
  std::error_code rn = ops.rename(staging, dest_dir);
  if (!rn) return result;
  // Someone created the destination after the first check. It is not ours, so it is left alone and
  // just the staging directory goes.
  if (rn == std::errc::file_exists) {
    drop_staging();
    return std::unexpected(exists_error());
  }
  // 5. Rename refused (another volume, a busy handle): copy instead.
  std::error_code cp = ops.copy_tree(staging, dest_dir);
  if (cp) {
    if (cp == std::errc::file_exists) {
      drop_staging();
      return std::unexpected(exists_error());
    }
    std::error_code ignored;
    // Past the file_exists branch, `dest_dir` is what `copy_tree` made itself, so the partial copy
    // may be deleted. Done before that test, this would delete a directory that belongs to someone
    // else.
    fs::remove_all(dest_dir, ignored);
    drop_staging();
    return std::unexpected(PackageError::io(io_detail(dest_dir, cp)));
  }
  drop_staging();
  return result;
}

}  // namespace internal
}  // namespace talvik::tvk
