#pragma once
// Writes ZIP archives byte by byte for tests, including the ones an honest writer refuses to
// produce: repeated names, lying size fields, entries flagged as encrypted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvik::tvk::testing {

struct RawEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  // The uncompressed size written into both headers; the true size when unset.
  std::optional<std::uint64_t> declared_size;
  // Sets the "encrypted" flag bit (the data stays plain).
  bool encrypted = false;
};

// Writes the entries in order, each with a local header, its data and a central record.
void write_raw_zip(const std::filesystem::path& path, const std::vector<RawEntry>& entries);

}  // namespace talvik::tvk::testing
