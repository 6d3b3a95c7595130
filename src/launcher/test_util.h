#pragma once
// Helpers shared by the launcher's tests: temporary folders and file contents.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <vector>
#include <string>

#include "core/testing/temp_dir.h"

namespace talvik::launcher::testing {

using TempDir = core::testing::TempDir;

inline std::string slurp(const std::filesystem::path& p) {
  // Opened at the end, so that tellg gives the file size for the buffer; the seek back to 0 must
  // come before the read.
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the function returns.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline unsigned mode_of(const std::filesystem::path& p) {
#ifdef _WIN32
  struct _stat64 st {};
  ::_wstat64(p.c_str(), &st);
#else
  struct stat st {};
  ::stat(p.c_str(), &st);
#endif
  return st.st_mode & 07777;
}

// Names of the files in `dir`, sorted.
inline std::string listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  // The comma goes before every name but the first: "a" and "b" give "a,b", and an empty folder
  // gives "".
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace talvik::launcher::testing
