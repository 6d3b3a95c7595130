#include "agent/framework.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent_log.h"
#include "agent/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace talvik::agent {
namespace {

// Lexical path handling with the rules the platform's own tooling uses, so that the same
// framework path yields the same layout everywhere: repeated slashes collapse, "." goes,
// ".." eats the element before it, and an empty result is ".".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
#ifdef _WIN32
  // Windows takes either slash; the layout is worked out with forward ones.
  std::string forward(path);
  std::replace(forward.begin(), forward.end(), '\\', '/');
  path = forward;
#endif
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string dir_of(std::string_view path) {
#ifdef _WIN32
  auto slash = path.find_last_of("/\\");
#else
  auto slash = path.rfind('/');
#endif
  return clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return clean(b);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return clean(s);
}

// The text of a folder inside a double-quoted YAML scalar.
std::string yaml_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
#ifdef _WIN32
    // Windows takes forward slashes as well, and they need no escaping.
    if (c == '\\') {
      out.push_back('/');
      continue;
    }
#else
    // Here a backslash is an ordinary file-name character: escape it rather than turn it into
    // a separator, which would name another folder.
    if (c == '\\') {
      out.append("\\\\");
      continue;
    }
#endif
    if (c == '"') {
      out.append("\\\"");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

Error sys_error(std::string_view op, const std::string& path, int err) {
  return Error(ErrorCode::kInternal, fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

#ifdef _WIN32
// Folders on Windows inherit the access rules of their parent (the user's profile): the mode
// has no meaning there.
Status mkdir_all(const std::string& path, int /*mode*/ = 0755) {
  std::error_code ec;
  std::filesystem::create_directories(platform::path_from_utf8(path), ec);
  if (ec) {
    return std::unexpected(
        Error(ErrorCode::kInternal, fmt::format("mkdir {}: {}", path, ec.message())));
  }
  return {};
}
#else
Status mkdir_all(const std::string& path, mode_t mode = 0755) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sys_error("mkdir", path, ENOTDIR));
  }
  std::string parent = dir_of(path);
  if (parent != path && parent != ".") TRY(mkdir_all(parent));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(sys_error("mkdir", path, errno));
  }
  return {};
}
#endif

}  // namespace

FrameworkPaths framework_paths(std::string_view bin) {
  FrameworkPaths p;
  std::string exe_dir = dir_of(bin);
  p.root = dir_of(exe_dir);
  if (p.root == ".") p.root = exe_dir;
  p.data = join(p.root, "data");
  p.apps = join(p.root, "apps");
  p.config = join(p.root, "config.yaml");
  return p;
}

std::string first_config_text(std::string_view data_dir, std::string_view apps_dir) {
  return fmt::format(
      "framework:\n  data_dir: \"{}\"\n  log:\n    level: info\n    format: text\nbots: []\n"
      "apps:\n  dir: \"{}\"\n",
      yaml_path(data_dir), yaml_path(apps_dir));
}

Result<std::string> ensureFrameworkConfig(std::string_view bin) {
  FrameworkPaths p = framework_paths(bin);
  // The framework's database and keys live here: the owner's only.
  TRY(mkdir_all(p.data, 0700));
  TRY(mkdir_all(p.apps));
  std::error_code ec;
  // Anything at all, even a dangling link, is the provider's: leave it alone.
  if (std::filesystem::symlink_status(platform::path_from_utf8(p.config), ec).type() !=
      std::filesystem::file_type::not_found) {
    return p.config;
  }
  // Published only if the name is still free: a file that appears meanwhile is not
  // overwritten either.
  std::error_code wec = platform::write_file_new(platform::path_from_utf8(p.config),
                                                 first_config_text(p.data, p.apps), 0644);
  if (wec && wec != std::errc::file_exists) {
    return std::unexpected(
        Error(ErrorCode::kInternal, fmt::format("write {}: {}", p.config, wec.message())));
  }
  return p.config;
}

bool webTokenNeeded(std::string_view addr) {
  auto colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return !(host.empty() || host == "127.0.0.1" || host == "localhost" || host == "::1");
}

std::vector<std::string> framework_args(std::string_view config, std::string_view web_addr) {
  return {"-c", std::string(config), "--web", std::string(web_addr)};
}

bool framework_may_inherit(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('=', 1));
  if (!name.starts_with("TALVIK_")) return true;
  return std::find(kFrameworkVariables.begin(), kFrameworkVariables.end(), name) !=
         kFrameworkVariables.end();
}

std::vector<std::string> framework_env(std::string_view ctrl_tok) {
  std::vector<std::string> inherited = platform::current_environment();
  std::erase_if(inherited, [](const std::string& e) { return !framework_may_inherit(e); });
  return platform::environment_with(
      std::move(inherited),
      {"TALVIK_CLOUD_HOST=1", fmt::format("TALVIK_CONTROL_TOKEN={}", ctrl_tok),
       fmt::format("TALVIK_CONTROL_ADDR={}", env("TALVIK_CONTROL_ADDR", kDefaultControlAddr))});
}

std::chrono::milliseconds next_pause(std::chrono::milliseconds pause,
                                     const SuperviseOptions& options) {
  return pause < options.first_pause * 15 ? pause * 2 : pause;
}

std::optional<platform::SpawnOptions> prepare_framework(const std::string& bin,
                                                        const std::string& web_addr,
                                                        const std::string& ctrl_tok) {
  auto config = ensureFrameworkConfig(bin);
  if (!config) {
    logf("写框架配置失败: {}", config.error().message());
    return std::nullopt;
  }
  if (webTokenNeeded(web_addr) && env("TALVIK_WEB_TOKEN").empty()) {
    // Without a random source the framework starts without a token, as it would by hand.
    if (auto tok = randomToken()) set_env("TALVIK_WEB_TOKEN", *tok);
  }
  platform::SpawnOptions spawn_options;
  spawn_options.args = framework_args(*config, web_addr);
  spawn_options.env = framework_env(ctrl_tok);
  spawn_options.in = platform::Stdio::kNull;
  return spawn_options;
}

void run_framework(std::stop_token stop, const std::string& bin, const std::string& web_addr,
                   const platform::SpawnOptions& spawn_options, const SuperviseOptions& options) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto pause = options.first_pause;
  for (;;) {
    if (stop.stop_requested()) return;
    logf("启动框架 {} {}", bin, web_addr);
    auto child = platform::spawn(bin, spawn_options);
    if (!child) {
      logf("框架启动失败: {}", child.error().message());
    } else {
      bool exited = false;
      std::thread waiter([&] {
        (void)child->wait();
        std::lock_guard lock(mu);
        exited = true;
        cv.notify_all();
      });
      {
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [&] { return exited; });
      }
      if (!exited) {
        (void)child->kill();
        waiter.join();
        return;
      }
      waiter.join();
      logf("框架进程退出，稍后重启");
    }
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested()) return;
    }
    pause = next_pause(pause, options);
  }
}

void superviseFramework(std::stop_token stop, const std::string& bin, const std::string& web_addr,
                        const std::string& ctrl_tok, const SuperviseOptions& options) {
  if (bin.empty()) return;
  auto spawn_options = prepare_framework(bin, web_addr, ctrl_tok);
  if (!spawn_options) return;
  run_framework(std::move(stop), bin, web_addr, *spawn_options, options);
}

}  // namespace talvik::agent
