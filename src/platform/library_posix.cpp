// Shared libraries on POSIX systems: dlopen.
#include <dlfcn.h>
#include <unistd.h>

#include "platform/library.h"

namespace talvik::platform {
namespace {

// Reading dlerror also clears it, so a second call without a new failure gives "unknown error".
// The null check matters because a std::string cannot be built from a null pointer.
std::string dl_error() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

}  // namespace

Result<LibraryHandle> load_library(const std::filesystem::path& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return make_error(ErrorCode::kFailedPrecondition, dl_error());
  return handle;
}

void* library_symbol(LibraryHandle handle, const char* name) {
  // Clears any older message, so that last_symbol_error afterwards speaks only of this lookup.
  dlerror();
  return dlsym(handle, name);
}

std::string last_symbol_error() { return dl_error(); }

void unload_library(LibraryHandle handle) {
  if (handle != nullptr) dlclose(handle);
}

std::optional<ModuleAddress> module_of(const void* address) {
  Dl_info where{};
  // dladdr returns 0 when no loaded module contains the address, the reverse of the usual
  // zero-for-success convention.
  if (address == nullptr || dladdr(address, &where) == 0 || where.dli_fname == nullptr) {
    return std::nullopt;
  }
  return ModuleAddress{where.dli_fname, reinterpret_cast<std::uintptr_t>(where.dli_fbase)};
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace talvik::platform
