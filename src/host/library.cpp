#include "host/library.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <dlfcn.h>

#include "core/log.h"

namespace talvik::host {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "talvik_host";

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string last_dl_error() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

template <class Fn>
Status resolve(void* handle, const char* symbol, Fn& out) {
  dlerror();
  void* p = dlsym(handle, symbol);
  if (p == nullptr) {
    return make_error(ErrorCode::kFailedPrecondition,
                      fmt::format("缺少导出 {}: {}", symbol, last_dl_error()));
  }
  out = reinterpret_cast<Fn>(p);
  return {};
}

}  // namespace

Result<std::shared_ptr<AppLibrary>> AppLibrary::open(const fs::path& path,
                                                     std::string_view app_name, bool resident) {
  // dlopen searches the library path for a bare name; an app's library is always a file.
  fs::path file = path.is_absolute() ? path : fs::absolute(path);
  auto started = std::chrono::steady_clock::now();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return make_error(ErrorCode::kFailedPrecondition,
                      fmt::format("动态库加载失败 {}: {}", path.string(), last_dl_error()));
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  log::info(kTarget, "LoadLibrary(DllMain/Go runtime) 完成",
            {{"app", app_name}, {"path", file.string()}, {"elapsed_ms", elapsed}});
  return std::shared_ptr<AppLibrary>(new AppLibrary(handle, std::move(file), resident));
}

AppLibrary::~AppLibrary() {
  if (handle_ != nullptr && !resident_) dlclose(handle_);
}

Status AppLibrary::resolve_exports() {
  TRY(resolve(handle_, "talvik_app_abi_version", abi_version));
  TRY(resolve(handle_, "talvik_app_init", init));
  TRY(resolve(handle_, "talvik_app_on_event", on_event));
  TRY(resolve(handle_, "talvik_app_shutdown", shutdown));
  dlerror();
  on_ui_action = reinterpret_cast<OnUiActionFn>(dlsym(handle_, "talvik_app_on_ui_action"));
  return {};
}

bool has_library_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  return !ext.empty() && lower(ext.substr(1)) == kLibraryExtension;
}

Result<fs::path> discover_library(const fs::path& app_dir, const std::string& name,
                                  const std::vector<std::string>& entry) {
  if (!entry.empty()) {
    fs::path e(entry.front());
    return e.is_absolute() ? e : app_dir / e;
  }
  std::error_code ec;
  for (const auto& candidate : {fmt::format("{}.{}", name, kLibraryExtension),
                                fmt::format("lib{}.{}", name, kLibraryExtension)}) {
    fs::path p = app_dir / candidate;
    if (fs::is_regular_file(p, ec)) return p;
  }
  std::vector<fs::path> found;
  fs::directory_iterator it(app_dir, ec);
  if (ec) {
    return make_error(ErrorCode::kInternal, fmt::format("扫描应用目录失败: {}", ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return make_error(ErrorCode::kInternal, fmt::format("扫描应用目录失败: {}", ec.message()));
    }
    std::error_code fec;
    if (it->is_regular_file(fec) && has_library_extension(it->path())) found.push_back(it->path());
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    return make_error(ErrorCode::kNotFound,
                      fmt::format("清单缺少 entry 且目录内未找到 {} 产物（.{}）", app_dir.string(),
                                  kLibraryExtension));
  }
  std::ranges::sort(found);
  std::string names;
  for (const auto& p : found) {
    if (!names.empty()) names += ", ";
    names += p.filename().string();
  }
  return make_error(ErrorCode::kFailedPrecondition,
                    fmt::format("entry 未声明: 目录内多个 .{} 产物无法定夺（{}），请在 manifest "
                                "显式声明 entry",
                                kLibraryExtension, names));
}

}  // namespace talvik::host
