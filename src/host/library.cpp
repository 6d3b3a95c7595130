#include "host/library.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include "core/log.h"
#include "host/crash_guard.h"
#include "platform/library.h"
#include "tvk/exports.h"

namespace talvik::host {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "talvik_host";

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

template <class Fn>
Status resolve(void* handle, const char* symbol, Fn& out) {
  void* p = platform::library_symbol(handle, symbol);
  if (p == nullptr) {
    return make_error(ErrorCode::kFailedPrecondition,
                      fmt::format("缺少导出 {}: {}", symbol, platform::last_symbol_error()));
  }
  out = reinterpret_cast<Fn>(p);
  return {};
}

// How long a library's own initialisation code may take in the child that tries it.
constexpr std::chrono::milliseconds kPreflightLimit{20000};

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::atomic<std::uint64_t> g_copy_seq{0};

// The private copy of `file` to map. A resident library keeps one copy per content, so that
// loading the same bytes again finds the mapping it left behind; every other load gets a fresh
// file, so that it never shares a mapping with an instance that is still going away.
std::expected<fs::path, std::string> private_copy(const fs::path& file, std::string_view app,
                                                  bool resident, const fs::path& dir) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("读取失败"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::string stem = fmt::format("{}-{:016x}", app, fnv1a(bytes));
  if (!resident)
    stem += fmt::format("-{}-{}", platform::current_process_id(), g_copy_seq.fetch_add(1) + 1);
  fs::path target = dir / fmt::format("{}.{}", stem, kLibraryExtension);
  if (resident && fs::is_regular_file(target, ec) && fs::file_size(target, ec) == bytes.size()) {
    return target;
  }
  // Written beside and renamed over: a file that is mapped is never written into.
  fs::path tmp = dir / fmt::format(".{}.tmp", stem);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return std::unexpected(std::string("写入私有副本失败"));
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(ec.message());
  }
  return target;
}

// A file cut short (a build or copy still writing it, a truncation) would fault inside the
// loader; the ELF tables at its end show that first. The bytes checked are the ones mapped.
Status check_structure(const fs::path& mapped, const fs::path& path) {
  auto exports = tvk::read_library_exports(mapped);
  if (exports) return {};
  // The reason without the private copy's name or the package wording: "动态库结构损坏:
  // 节头表截断".
  std::string why = exports.error().message();
  for (const std::string& named :
       {std::string("包格式错误: "), ": " + mapped.string(), mapped.string() + ": "}) {
    if (auto at = why.find(named); at != std::string::npos) why.erase(at, named.size());
  }
  return make_error(ErrorCode::kFailedPrecondition,
                    fmt::format("动态库加载失败 {}: {}（文件不完整或不是动态库；"
                                "仍在写入时等写完再重启应用）",
                                path.string(), why));
}

}  // namespace

Result<fs::path> private_library_copy(const fs::path& file, std::string_view app_name,
                                      const fs::path& private_dir) {
  auto copy = private_copy(file, app_name, false, private_dir);
  if (!copy) {
    return make_error(ErrorCode::kFailedPrecondition,
                      fmt::format("动态库加载失败 {}: {}", file.string(), copy.error()));
  }
  if (auto st = check_structure(*copy, file); !st) {
    std::error_code ec;
    fs::remove(*copy, ec);
    return std::unexpected(st.error());
  }
  return *copy;
}

Result<std::shared_ptr<AppLibrary>> AppLibrary::open(const fs::path& path,
                                                     std::string_view app_name, bool resident,
                                                     const fs::path& private_dir) {
  // dlopen searches the library path for a bare name; an app's library is always a file.
  fs::path file = path.is_absolute() ? path : fs::absolute(path);
  fs::path mapped = file;
  bool owns_copy = false;
  if (!private_dir.empty()) {
    auto copy = private_copy(file, app_name, resident, private_dir);
    if (!copy) {
      return make_error(ErrorCode::kFailedPrecondition,
                        fmt::format("动态库加载失败 {}: {}", path.string(), copy.error()));
    }
    mapped = std::move(*copy);
    owns_copy = !resident;
  }
  auto drop_copy = [&] {
    std::error_code ec;
    if (owns_copy) fs::remove(mapped, ec);
  };
  if (auto st = check_structure(mapped, path); !st) {
    drop_copy();
    return std::unexpected(st.error());
  }
  if (auto tried = preflight_library(mapped, kPreflightLimit); !tried) {
    drop_copy();
    return make_error(ErrorCode::kFailedPrecondition,
                      fmt::format("{}: {}", tried.error().message(), path.string()));
  }
  auto started = std::chrono::steady_clock::now();
  auto loaded = platform::load_library(mapped);
  if (!loaded) {
    std::string why = loaded.error().message();
    // The loader names the private copy; the author knows the file they built.
    if (const std::string head = mapped.string() + ": "; why.starts_with(head)) {
      why.erase(0, head.size());
    }
    drop_copy();
    return make_error(ErrorCode::kFailedPrecondition,
                      fmt::format("动态库加载失败 {}: {}", path.string(), why));
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  log::info(kTarget, kLibraryLoadedLog,
            {{"app", app_name},
             {"path", file.string()},
             {"mapped", mapped.string()},
             {"elapsed_ms", elapsed}});
  return std::shared_ptr<AppLibrary>(
      new AppLibrary(*loaded, std::move(file), std::move(mapped), resident, owns_copy));
}

AppLibrary::~AppLibrary() {
  if (handle_ != nullptr && !resident_) {
    platform::unload_library(handle_);
    // Unlinking never disturbs a mapping, should anything still hold one.
    std::error_code ec;
    if (owns_copy_) fs::remove(mapped_, ec);
  }
}

#ifdef _WIN32

// The Windows loader runs a DLL's initialisation (DllMain, constructors) under its own
// exception handler: a fault there fails LoadLibraryExW (error 998) and the process carries
// on, so no throwaway process is needed to try it first.
Status preflight_library(const fs::path&, std::chrono::milliseconds) { return {}; }

#else

namespace {

#ifdef __SANITIZE_ADDRESS__
extern "C" void __asan_init();
#endif

// The runtime a sanitizer build preloads, so that a library built with the same sanitizer
// loads in the child as it does here. Empty in a normal build.
std::string sanitizer_runtime() {
#ifdef __SANITIZE_ADDRESS__
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&__asan_init), &info) != 0 && info.dli_fname != nullptr) {
    return info.dli_fname;
  }
#endif
  return {};
}

// A program that does nothing, for the loader to preload the library into.
const char* idle_program() {
  for (const char* p : {"/bin/true", "/usr/bin/true"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

}  // namespace

Status preflight_library(const fs::path& file, std::chrono::milliseconds limit) {
  // A fresh process, not a fork of this one: a fork inherits locks other threads held, and a
  // child that hangs on one would refuse a library that is fine.
  const char* program = idle_program();
  const std::string path = file.string();
  // The preload list is split at spaces and colons; such a path cannot be tried this way.
  if (program == nullptr || path.find_first_of(" :") != std::string::npos) return {};
  std::string preload = "LD_PRELOAD=";
  if (std::string runtime = sanitizer_runtime(); !runtime.empty()) preload += runtime + " ";
  preload += path;
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LD_PRELOAD=") || v.starts_with("ASAN_OPTIONS=")) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back(preload);
  // A sanitizer must let a fault end the child by its signal, and not hunt for leaks.
  env_text.emplace_back(
      "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
      "handle_sigill=0:handle_abort=0");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()) != 0) return {};
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return make_error(ErrorCode::kDeadlineExceeded,
                        fmt::format("动态库初始化代码 {} 毫秒内未完成，未加载", limit.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // An exit of any kind (a missing dependency, say) is left to the real load to explain.
  if (WIFSIGNALED(status)) {
    return make_error(
        ErrorCode::kFailedPrecondition,
        fmt::format("动态库初始化代码崩溃（{}），未加载", signal_name(WTERMSIG(status))));
  }
  return {};
}

#endif  // _WIN32

Status AppLibrary::resolve_exports() {
  // The loader's text names the private copy; the author knows the file they built.
  auto named = [&](Status st) -> Status {
    if (st || mapped_ == path_) return st;
    std::string why = st.error().message();
    for (auto at = why.find(mapped_.string()); at != std::string::npos;
         at = why.find(mapped_.string(), at + path_.string().size())) {
      why.replace(at, mapped_.string().size(), path_.string());
    }
    return make_error(ErrorCode::kFailedPrecondition, std::move(why));
  };
  TRY(named(resolve(handle_, "talvik_app_abi_version", abi_version)));
  TRY(named(resolve(handle_, "talvik_app_init", init)));
  TRY(named(resolve(handle_, "talvik_app_on_event", on_event)));
  TRY(named(resolve(handle_, "talvik_app_shutdown", shutdown)));
  on_ui_action =
      reinterpret_cast<OnUiActionFn>(platform::library_symbol(handle_, "talvik_app_on_ui_action"));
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
