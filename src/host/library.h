#pragma once
// An app's shared library: finding it in the app directory, loading it, and its entry points.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "talvik/app.h"

namespace talvik::host {

using AbiVersionFn = uint32_t (*)();
using InitFn = int32_t (*)(const talvik_host_table*, const uint8_t*, size_t);
using OnEventFn = void (*)(const uint8_t*, size_t);
using ShutdownFn = void (*)();
using OnUiActionFn = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t);

// The library file extension of this platform, without the dot.
inline constexpr std::string_view kLibraryExtension = "so";
// The platform name that package entries are resolved for.
inline constexpr std::string_view kPlatformName = "linux";

// A loaded app library with its resolved entry points. Shared by reference: every call into
// the app holds one, and the library is unloaded when the last goes, unless it is resident
// (then it stays mapped for the life of the process, since the app may have left threads or
// callbacks behind that point into its code).
class AppLibrary {
 public:
  // Loads the library (running its own initialisation code) and logs the elapsed time.
  // Fails with "动态库加载失败 {path}: {error}".
  static Result<std::shared_ptr<AppLibrary>> open(const std::filesystem::path& path,
                                                  std::string_view app_name, bool resident);
  ~AppLibrary();
  AppLibrary(const AppLibrary&) = delete;
  AppLibrary& operator=(const AppLibrary&) = delete;

  // Resolves the four required exports in order, then the optional UI export. Fails with
  // "缺少导出 {symbol}: {error}".
  Status resolve_exports();

  const std::filesystem::path& path() const noexcept { return path_; }
  bool resident() const noexcept { return resident_; }

  AbiVersionFn abi_version = nullptr;
  InitFn init = nullptr;
  OnEventFn on_event = nullptr;
  ShutdownFn shutdown = nullptr;
  OnUiActionFn on_ui_action = nullptr;  // optional

 private:
  AppLibrary(void* handle, std::filesystem::path path, bool resident)
      : handle_(handle), path_(std::move(path)), resident_(resident) {}
  void* handle_;
  std::filesystem::path path_;
  bool resident_;
};

// Picks the library of an app directory: the first `entry` (joined to the directory unless
// absolute); else "<name>.so", then "lib<name>.so"; else the only file with the library
// extension. Errors: "扫描应用目录失败: {e}",
// "清单缺少 entry 且目录内未找到 {dir} 产物（.so）",
// "entry 未声明: 目录内多个 .so 产物无法定夺（{names}），请在 manifest 显式声明 entry".
Result<std::filesystem::path> discover_library(const std::filesystem::path& app_dir,
                                               const std::string& name,
                                               const std::vector<std::string>& entry);

// True when `path` has this platform's library extension (case-insensitive).
bool has_library_extension(const std::filesystem::path& path);

}  // namespace talvik::host
