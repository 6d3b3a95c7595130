#pragma once
// The names a shared library exports, read from the file itself without loading it: the
// packer checks an app's entry points before it signs anything, where a typo would otherwise
// show only when a node loads the package.
//
// ELF (Linux): the defined global and weak symbols of the dynamic symbol table with default or
// protected visibility. PE (Windows): the names of the export directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tvk/error.h"

namespace talvik::tvk {

enum class LibraryFormat { kElf, kPe };

struct LibraryExports {
  LibraryFormat format = LibraryFormat::kElf;
  std::vector<std::string> names;  // sorted, without duplicates
  std::uint64_t debug_bytes = 0;   // ELF: the size of its .debug_* sections (0 when stripped)
};

// Reads the export names of `file`. Fails with `Io` when the file cannot be read and with
// `Format` "不是可识别的动态库（ELF/PE）: {path}" or "动态库结构损坏: {path}: {what}" when its
// bytes are not a well-formed library of either format.
PackageResult<LibraryExports> read_library_exports(const std::filesystem::path& file);

}  // namespace talvik::tvk
