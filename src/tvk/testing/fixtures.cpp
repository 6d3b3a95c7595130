/*
 * Builds the inputs and reads the results for the package tests. The file helpers write, read and
 * list trees, while signed_entries produces a correctly signed entry list in memory that a test
 * can alter before writing it as a zip. To spoil a signature, a test takes the block out with
 * signature_of, changes it and puts it back with replace_signature.
 */
#include "tvk/testing/fixtures.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace talvik::tvk::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> list_tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  // Links are listed but not entered, the iterator's default.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    out.push_back(it->path().lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// Equal fill values give the same key pair.
SigningKey test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return *SigningKey::from_seed(seed);
}

std::vector<RawEntry> signed_entries(const std::string& manifest,
                                     const std::vector<std::pair<std::string, std::string>>& files,
                                     const SigningKey& key) {
  SignatureBlock block;
  block.algorithm = "ed25519";
  block.key_id = key.key_id();
  block.pubkey = base64_encode(key.public_key());
  block.signed_at = 1700000000;
  block.manifest_sha256 = sha256_hex(as_bytes(manifest));
  for (const auto& [path, data] : files) block.files.push_back({path, sha256_hex(as_bytes(data))});
  // Sorts only the signature's list; the archive entries below keep the caller's order.
  std::sort(block.files.begin(), block.files.end(),
            [](const FileHash& a, const FileHash& b) { return a.path < b.path; });
  std::string msg = signed_message(block.manifest_sha256, block.files);
  block.signature = base64_encode(*key.sign(as_bytes(msg)));

  std::vector<RawEntry> entries;
  entries.push_back({.name = "manifest.json", .data = manifest});
  for (const auto& [path, data] : files) entries.push_back({.name = path, .data = data});
  entries.push_back({.name = "signature.json", .data = signature_to_json(block)});
  return entries;
}

// Does not sign again: a changed block keeps whatever signature it carries.
void replace_signature(std::vector<RawEntry>& entries, const SignatureBlock& block) {
  for (RawEntry& e : entries)
    if (e.name == "signature.json") e.data = signature_to_json(block);
}

// Throws if the entry is absent, so a badly built list fails loudly.
SignatureBlock signature_of(const std::vector<RawEntry>& entries) {
  for (const RawEntry& e : entries)
    if (e.name == "signature.json") return *signature_from_json(e.data);
  throw std::runtime_error("no signature.json");
}

}  // namespace talvik::tvk::testing
