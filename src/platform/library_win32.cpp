// Shared libraries on Windows: LoadLibraryExW with the library's own folder searched first for
// the DLLs it imports, and no error box when one is missing.
#include <windows.h>

#include "platform/library.h"
#include "platform/wide.h"

namespace talvik::platform {
namespace {

// Written by every library_symbol call and read by last_symbol_error. Keeping a copy per thread
// means later system calls, which may change GetLastError, do not disturb it.
thread_local DWORD t_symbol_error = 0;

std::string windows_text(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer through the cast argument,
  // and LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, since no
  // arguments are passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
  // A code without system text gives only the number, such as "error 126".
  std::string out = "error " + std::to_string(code);
  if (!w.empty()) out += ": " + narrow(w);
  return out;
}

}  // namespace

Result<LibraryHandle> load_library(const std::filesystem::path& file) {
  // LOAD_WITH_ALTERED_SEARCH_PATH is only defined for an absolute path.
  const std::filesystem::path absolute = std::filesystem::absolute(file);
  // A missing dependency would otherwise open a message box that waits for a click nobody
  // gives on a node.
  DWORD old_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  HMODULE module = LoadLibraryExW(absolute.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Taken before the error mode is restored, as that call could overwrite the code.
  const DWORD err = GetLastError();
  SetThreadErrorMode(old_mode, nullptr);
  if (module == nullptr) return make_error(ErrorCode::kFailedPrecondition, windows_text(err));
  return static_cast<LibraryHandle>(module);
}

void* library_symbol(LibraryHandle handle, const char* name) {
  FARPROC p = GetProcAddress(static_cast<HMODULE>(handle), name);
  t_symbol_error = p == nullptr ? GetLastError() : 0;
  return reinterpret_cast<void*>(p);
}

std::string last_symbol_error() { return windows_text(t_symbol_error); }

void unload_library(LibraryHandle handle) {
  if (handle != nullptr) FreeLibrary(static_cast<HMODULE>(handle));
}

std::optional<ModuleAddress> module_of(const void* address) {
  HMODULE module = nullptr;
  // FROM_ADDRESS makes the call read the pointer as an address instead of a module name.
  // UNCHANGED_REFCOUNT takes no reference, so no FreeLibrary is owed.
  if (address == nullptr ||
      !GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module) ||
      module == nullptr) {
    return std::nullopt;
  }
  std::wstring name(32768, L'\0');
  const DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
  // A path that does not fit is cut and n equals the buffer size, so that case gives nullopt
  // instead of a partial name.
  if (n == 0 || n >= name.size()) return std::nullopt;
  name.resize(n);
  // An HMODULE's value is the module's load address.
  return ModuleAddress{narrow(name), reinterpret_cast<std::uintptr_t>(module)};
}

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace talvik::platform
