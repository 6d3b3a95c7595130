// A `.tvk` package as the app host installs it: ZIP headers, signature block, manifest, the
// file hashes, and the files written into a staging folder that is renamed into place. Inputs
// signed by the trusted fuzz key (the seeds are) reach the writing of files.
#include <array>
#include <fstream>
#include <string>

#include "targets.h"
#include "tvk/crypto.h"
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
    if (!e.is_regular_file() && !e.is_directory()) fail("an odd file was unpacked: " + e.path().string());
  }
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
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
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
