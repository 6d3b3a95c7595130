#pragma once
// The few file operations the launcher needs, on POSIX and on Windows.
//
// Paths are std::filesystem::path; texts that come from or go to the user are UTF-8, so the
// conversions go through `path_from_utf8` / `utf8_from_path` (a plain std::string would be read
// in the ANSI code page on Windows).

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::launcher {

std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);

// Creates `dir` and every missing parent with `mode` (ignored on Windows). An existing
// directory is success and keeps its mode.
Status mkdir_all(const std::filesystem::path& dir, unsigned mode);

// Reads the whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// True when the file exists and holds exactly `bytes`. Compares in chunks, so a large image
// is never held twice in memory.
bool same_content(const std::filesystem::path& path, std::span<const std::byte> bytes);

// Replaces the file with `bytes`: written to a temporary file in the same folder and renamed
// over the target, so a reader (or the next start) never sees a half-written file. `mode` is
// the creation mode (subject to the umask; ignored on Windows).
Status write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes,
                         unsigned mode);

inline std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace talvik::launcher
