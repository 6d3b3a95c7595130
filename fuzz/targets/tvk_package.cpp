// A `.tvk` package as the app host installs it: ZIP headers, signature block, manifest, the
// file hashes, and the files written into a staging folder that is renamed into place. Inputs
// signed by the trusted fuzz key (the seeds are) reach the writing of files.
//
// A mutated package rarely keeps a valid signature, so an input that is not a ZIP ("PK" first)
// is read as the contents of one: the manifest, then entries, each "\0name\tflags\ndata",
// which the target writes as a package signed by the trusted key. Those reach the checks and
// the extraction that only signed packages get to: manifest fields, names, lying sizes.
#include <algorithm>
#include <array>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "targets.h"
#include "tvk/crypto.h"
#include "tvk/testing/zip_writer.h"
#include "tvk/package.h"
#include "tvk/trust.h"

namespace talvik::fuzz {
namespace fs = std::filesystem;

namespace {

// The key the seed packages are signed with (fuzz/tools/make_tvk_seeds.cpp).
const tvk::TrustStore& trust() {
  static const tvk::TrustStore store = [] {
    std::array<std::uint8_t, 32> seed;
    seed.fill(7);
    tvk::TrustStore s;
    s.add(tvk::SigningKey::from_seed(seed).value().public_key(), "fuzz");
    return s;
  }();
  return store;
}

// Nothing may be left anywhere but in the destination itself.
void check_tree(const fs::path& root, const fs::path& dest, bool installed) {
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename() == "in.tvk" || e.path().filename() == "unpack") continue;
    fail("a file was written outside the unpack folder: " + e.path().string());
  }
  for (const auto& e : fs::directory_iterator(root / "unpack")) {
    if (!installed || e.path() != dest) fail("left behind: " + e.path().string());
  }
  if (!installed) return;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (e.is_symlink()) fail("a symbolic link was unpacked: " + e.path().string());
    if (!e.is_regular_file() && !e.is_directory())
      fail("an odd file was unpacked: " + e.path().string());
  }
}

const tvk::SigningKey& signer() {
  static const tvk::SigningKey key = [] {
    std::array<std::uint8_t, 32> seed;
    seed.fill(7);
    return tvk::SigningKey::from_seed(seed).value();
  }();
  return key;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The entries of a package built from `text` (see the top of the file), signed over what they
// hold. Flags: 's' stored, 'e' the encrypted bit, 'l' a size field one byte short, 'u' left
// out of the signature.
void write_signed_package(const fs::path& file, std::string_view text) {
  std::vector<tvk::testing::RawEntry> entries;
  auto end = text.find('\0');
  const std::string manifest(text.substr(0, end));
  entries.push_back({.name = "manifest.json", .data = manifest});
  std::vector<tvk::FileHash> signed_files;
  while (end != std::string_view::npos) {
    text.remove_prefix(end + 1);
    end = text.find('\0');
    std::string_view entry = text.substr(0, end);
    auto nl = entry.find('\n');
    std::string_view head = entry.substr(0, nl);
    std::string_view data =
        nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1);
    auto tab = head.find('\t');
    std::string_view flags =
        tab == std::string_view::npos ? std::string_view() : head.substr(tab + 1);
    tvk::testing::RawEntry e{.name = std::string(head.substr(0, tab)), .data = std::string(data)};
    e.deflate = flags.find('s') == std::string_view::npos;
    e.encrypted = flags.find('e') != std::string_view::npos;
    if (flags.find('l') != std::string_view::npos && !data.empty())
      e.declared_size = data.size() - 1;
    if (flags.find('u') == std::string_view::npos) {
      signed_files.push_back({e.name, tvk::sha256_hex(bytes_of(data))});
    }
    entries.push_back(std::move(e));
  }
  std::sort(signed_files.begin(), signed_files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  tvk::SignatureBlock block;
  block.algorithm = std::string(tvk::kSignatureAlgorithm);
  block.key_id = signer().key_id();
  block.pubkey = tvk::base64_encode(signer().public_key());
  block.signed_at = 1'797'342'392;
  block.manifest_sha256 = tvk::sha256_hex(bytes_of(manifest));
  block.files = signed_files;
  const std::string message = tvk::signed_message(block.manifest_sha256, block.files);
  block.signature = tvk::base64_encode(signer().sign(bytes_of(message)).value());
  entries.push_back({.name = "signature.json", .data = tvk::signature_to_json(block)});
  tvk::testing::write_raw_zip(file, entries);
}

}  // namespace

int tvk_package(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    fs::path r = scratch() / "tvk";
    fs::create_directories(r);
    return r;
  }();
  const fs::path file = root / "in.tvk";
  const fs::path unpack = root / "unpack";
  const fs::path dest = unpack / "app";
  if (size >= 2 && data[0] == 'P' && data[1] == 'K') {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  } else {
    write_signed_package(file, as_text(data, size));
  }
  std::error_code ec;
  fs::remove_all(unpack, ec);
  fs::create_directories(unpack);

  const tvk::UnpackLimits limits{.max_entries = 64, .max_total_bytes = 4 * 1024 * 1024};
  (void)tvk::inspect_package(file, limits);
  auto installed = tvk::unpack_into(dest, file, trust(), limits);
  check_tree(root, dest, installed.has_value());
  if (installed && !fs::exists(dest / "manifest.json")) fail("installed without a manifest");
  return 0;
}

}  // namespace talvik::fuzz
