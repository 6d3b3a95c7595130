#pragma once
// Small POSIX file helpers for the package layer: whole-file reads, and writes that never
// leave a half-written or briefly world-readable file under the final name.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace talvik::tvk::internal {

// "{path}: {reason}" — the text of an `Io` error.
std::string io_detail(const std::filesystem::path& path, const std::error_code& ec);

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Writes `bytes` to a new temporary file beside `path` (created with `mode`, so the bytes are
// never readable by more than `mode` allows), flushes it to disk and renames it over `path`.
std::error_code write_file_replace(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode);

// Like write_file_replace, but fails with errc::file_exists, writing nothing, when `path`
// already exists (also when another process creates it at the same moment).
std::error_code write_file_new(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode);

// Renames a directory to a name that must not exist yet; errc::file_exists if it does.
std::error_code rename_noreplace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

}  // namespace talvik::tvk::internal
