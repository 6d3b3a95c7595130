#pragma once
// Shared libraries: loading one from a file, looking up its exports, and finding which loaded
// module an address belongs to (for crash reports). dlopen on POSIX systems, LoadLibraryExW on
// Windows (with the library's own folder searched for its dependencies, as the loader does for
// a program's).
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace talvik::platform {

// A loaded library; closed by `unload_library`.
using LibraryHandle = void*;

// Loads `file` (a path; never looked up on a search path) with every symbol bound now and
// none made global. kFailedPrecondition with the loader's reason when it refuses.
Result<LibraryHandle> load_library(const std::filesystem::path& file);

// The export `name`, or nullptr when the library has none.
void* library_symbol(LibraryHandle handle, const char* name);

// The loader's reason for the last failed `library_symbol` on this thread, for messages.
std::string last_symbol_error();

void unload_library(LibraryHandle handle);

// The loaded module (executable or library) that holds `address`: its file and the address it
// is loaded at. nullopt when the address belongs to none.
struct ModuleAddress {
  std::string file;  // UTF-8
  std::uintptr_t base = 0;
};
std::optional<ModuleAddress> module_of(const void* address);

// This process's id.
std::uint64_t current_process_id();

}  // namespace talvik::platform
