#pragma once
// An app's shared library: finding it in the app directory, loading it, and its entry points.

#include <chrono>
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

// The library file extension of this platform, without the dot; the platform name that
// package entries are resolved for; and what the log and the audit say about a loaded app
// library, in this platform's words.
#ifdef _WIN32
inline constexpr std::string_view kLibraryExtension = "dll";
inline constexpr std::string_view kPlatformName = "windows";
inline constexpr std::string_view kLibraryLoadedLog = "LoadLibrary(DllMain/Go runtime) 完成";
inline constexpr std::string_view kLibraryLoadedAudit = "DLL 已加载并初始化";
#else
inline constexpr std::string_view kLibraryExtension = "so";
inline constexpr std::string_view kPlatformName = "linux";
inline constexpr std::string_view kLibraryLoadedLog = "dlopen 完成（动态库已映射并解析入口）";
inline constexpr std::string_view kLibraryLoadedAudit = "动态库已加载并初始化";
#endif

// A loaded app library with its resolved entry points. Shared by reference: every call into
// the app holds one, and the library is unloaded when the last goes, unless it is resident
// (then it stays mapped for the life of the process, since the app may have left threads or
// callbacks behind that point into its code).
//
// The file the host maps is a private copy of the app's library in `private_dir` (when one is
// given), named by its content: rewriting the author's file in place, as `cp` and build tools
// do, then never touches mapped code, and a reload maps what the file holds now. Before the
// copy is mapped, its own initialisation code (constructors) runs once in a throwaway child
// process: a fault there refuses the library instead of taking the framework down, since a
// fault inside the loader cannot be recovered from in-process (the loader's lock would stay
// taken).
class AppLibrary {
 public:
  // Loads the library (running its own initialisation code) and logs the elapsed time.
  // Fails with "动态库加载失败 {path}: {error}", "复制动态库失败 {path}: {error}" or
  // "动态库初始化代码崩溃（{signal}），未加载: {path}".
  static Result<std::shared_ptr<AppLibrary>> open(const std::filesystem::path& path,
                                                  std::string_view app_name, bool resident,
                                                  const std::filesystem::path& private_dir = {});
  ~AppLibrary();
  AppLibrary(const AppLibrary&) = delete;
  AppLibrary& operator=(const AppLibrary&) = delete;

  // Resolves the four required exports in order, then the optional UI export. Fails with
  // "缺少导出 {symbol}: {error}".
  Status resolve_exports();

  // The author's file, and the file actually mapped (the same without a private folder).
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::filesystem::path& mapped_path() const noexcept { return mapped_; }
  bool resident() const noexcept { return resident_; }

  AbiVersionFn abi_version = nullptr;
  InitFn init = nullptr;
  OnEventFn on_event = nullptr;
  ShutdownFn shutdown = nullptr;
  OnUiActionFn on_ui_action = nullptr;  // optional

 private:
  AppLibrary(void* handle, std::filesystem::path path, std::filesystem::path mapped, bool resident,
             bool owns_copy)
      : handle_(handle),
        path_(std::move(path)),
        mapped_(std::move(mapped)),
        resident_(resident),
        owns_copy_(owns_copy) {}
  void* handle_;
  std::filesystem::path path_;
  std::filesystem::path mapped_;
  bool resident_;
  bool owns_copy_;
};

// Picks the library of an app directory: the first `entry` (joined to the directory unless
// absolute); else "<name>.so", then "lib<name>.so"; else the only file with the library
// extension. Errors: "扫描应用目录失败: {e}",
// "清单缺少 entry 且目录内未找到 {dir} 产物（.so）",
// "entry 未声明: 目录内多个 .so 产物无法定夺（{names}），请在 manifest 显式声明 entry".
Result<std::filesystem::path> discover_library(const std::filesystem::path& app_dir,
                                               const std::string& name,
                                               const std::vector<std::string>& entry);

// A fresh private copy of `file` in `private_dir` (as `open` makes one), for a worker process
// to map: rewriting the author's file then never touches the worker's code. Fails with
// "动态库加载失败 {path}: {error}", as `open` does.
Result<std::filesystem::path> private_library_copy(const std::filesystem::path& file,
                                                   std::string_view app_name,
                                                   const std::filesystem::path& private_dir);

// True when `path` has this platform's library extension (case-insensitive).
bool has_library_extension(const std::filesystem::path& path);

// Runs the library's own initialisation code in a new process (a program that does nothing,
// with the library preloaded) and reports how it went: nothing when the process ended by
// itself (a library that cannot be loaded at all is left to the real load to explain), an
// error when it died of a signal or did not finish within `limit`. Without a way to start such
// a process (no `true` program, a path the preload list cannot carry) nothing is checked.
Status preflight_library(const std::filesystem::path& file, std::chrono::milliseconds limit);

}  // namespace talvik::host
