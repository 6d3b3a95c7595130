#include "agent/framework.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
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

// The framework's lock file in its data folder (framework/data_dir.h): it holds the pid.
constexpr std::string_view kFrameworkLockName = "talvik.lock";

Result<std::string> sha256_file(const std::string& path) {
  ASSIGN_OR_RETURN(std::string bytes, platform::read_file(path));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr)) {
    return make_error(ErrorCode::kInternal, "SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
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
Error sys_error(std::string_view op, const std::string& path, int err) {
  return Error(ErrorCode::kInternal, fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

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

// For "/opt/fw/bin/app" the root is "/opt/fw", and data, apps and config.yaml sit below it.
FrameworkPaths framework_paths(std::string_view bin) {
  FrameworkPaths p;
  std::string exe_dir = dir_of(bin);
  p.root = dir_of(exe_dir);
  // A path such as "bin/app" names no folder above "bin", so "bin" itself becomes the root.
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
  // Searching from index 1 keeps a leading "=" as part of the name.
  std::string_view name = entry.substr(0, entry.find('=', 1));
  if (!name.starts_with("TALVIK_")) return true;
  // A TALVIK_ variable is passed on only if kFrameworkVariables lists it; variables without that
  // prefix have already passed.
  return std::find(kFrameworkVariables.begin(), kFrameworkVariables.end(), name) !=
         kFrameworkVariables.end();
}

std::vector<std::string> framework_env() {
  std::vector<std::string> inherited = platform::current_environment();
  std::erase_if(inherited, [](const std::string& e) { return !framework_may_inherit(e); });
  return platform::environment_with(
      std::move(inherited),
      {"TALVIK_CLOUD_HOST=1",
       fmt::format("TALVIK_CONTROL_ADDR={}", env("TALVIK_CONTROL_ADDR", kDefaultControlAddr)),
       fmt::format("TALVIK_CONTROL_TOKEN_FD={}", kControlTokenFd)});
}

Result<FrameworkImage> framework_image(const std::string& bin) {
  FrameworkImage image;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(bin, ec);
  image.path = ec ? bin : resolved.string();
  const std::string expected = env("TALVIK_FRAMEWORK_SHA256");
  // A file this account can write is one the framework's apps could have written too.
  if (!expected.empty() || platform::writable_by_this_account(image.path)) {
    auto digest = sha256_file(image.path);
    if (!digest) return std::unexpected(digest.error());
    image.sha256 = expected.empty() ? *digest : expected;
  }
  return image;
}

Status check_framework_image(const FrameworkImage& image) {
  if (image.sha256.empty()) return {};
  ASSIGN_OR_RETURN(std::string now, sha256_file(image.path));
  if (now != image.sha256) {
    return make_error(ErrorCode::kPermissionDenied,
                      fmt::format("框架程序已被改动（SHA-256 {}，应为 {}），拒绝启动: {}", now,
                                  image.sha256, image.path));
  }
  return {};
}

std::optional<long> data_dir_holder(const std::string& data_dir) {
  auto note = platform::lock_holder(std::filesystem::path(data_dir) / kFrameworkLockName);
  if (!note) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(note->data(), note->data() + note->size(), pid);
  if (ec != std::errc() || end != note->data() + note->size() || pid < 0) pid = 0;
  return pid;
}

std::chrono::milliseconds next_pause(std::chrono::milliseconds pause,
                                     const SuperviseOptions& options) {
  // Doubles until 15 times the first pause is reached. From 1 second the pauses are 1, 2, 4, 8, 16
  // and then 16 again, because 8 is still below 15.
  return pause < options.first_pause * 15 ? pause * 2 : pause;
}

Result<std::optional<platform::Account>> framework_account(const std::string& bin) {
  const std::string name = env("TALVIK_FRAMEWORK_USER");
  if (name.empty()) return std::optional<platform::Account>();
  ASSIGN_OR_RETURN(platform::Account account, platform::find_account(name));
  const FrameworkPaths paths = framework_paths(bin);
  for (const std::string& dir : {paths.data, paths.apps}) {
    if (!platform::owned_by(platform::path_from_utf8(dir), account)) {
      return make_error(ErrorCode::kFailedPrecondition,
                        fmt::format("{} 不存在或不属于框架的账户 {}（框架写不进去）；请以 root "
                                    "执行: install -d -o {} -g {} -m 0700 {}",
                                    dir, name, account.uid, account.gid, dir));
    }
  }
  return std::optional<platform::Account>(std::move(account));
}

std::optional<PreparedFramework> prepare_framework(
    const std::string& bin, const std::string& web_addr, const std::string& ctrl_tok,
    const std::optional<platform::Account>& account) {
  auto config = ensureFrameworkConfig(bin);
  if (!config) {
    logf("写框架配置失败: {}", config.error().message());
    return std::nullopt;
  }
  if (webTokenNeeded(web_addr) && env("TALVIK_WEB_TOKEN").empty()) {
    // Without a random source the framework starts without a token, as it would by hand.
    if (auto tok = randomToken()) set_env("TALVIK_WEB_TOKEN", *tok);
  }
  auto image = framework_image(bin);
  if (!image) {
    logf("读取框架程序失败: {}", image.error().message());
    return std::nullopt;
  }
  PreparedFramework p;
  p.bin = bin;
  p.web_addr = web_addr;
  p.control_token = ctrl_tok;
  p.paths = framework_paths(bin);
  p.image = std::move(*image);
  p.spawn.args = framework_args(*config, web_addr);
  p.spawn.env = framework_env();
  p.spawn.in = platform::Stdio::kNull;
  p.spawn.account = account;
  return p;
}

namespace {

// Waits while the process `pid` holds the data folder, checking every 200 ms. False when
// `stop` came first.
bool watch_adopted(std::stop_token stop, const std::string& data_dir, long pid, std::mutex& mu,
                   std::condition_variable_any& cv) {
  for (;;) {
    auto holder = data_dir_holder(data_dir);
    if (!holder || (*holder != 0 && *holder != pid)) return true;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; }) ||
        stop.stop_requested()) {
      return false;
    }
  }
}

std::string file_name(const std::string& path) {
#ifdef _WIN32
  auto slash = path.find_last_of("/\\");
#else
  auto slash = path.rfind('/');
#endif
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Before a start: a framework that holds the data folder and is not this agent's child is
// taken over (true: it was watched until it ended) or stopped. False when `stop` came.
bool settle_holder(std::stop_token stop, const PreparedFramework& p,
                   const SuperviseOptions& options, std::mutex& mu,
                   std::condition_variable_any& cv) {
  auto holder = data_dir_holder(p.paths.data);
  if (!holder || *holder <= 0) return true;
  const long pid = *holder;
  if (options.adopt && options.adopt(pid)) {
    logf("接管已在运行的框架 pid={}（它认得本代理的控制口令牌）", pid);
    if (!watch_adopted(stop, p.paths.data, pid, mu, cv)) return false;
    logf("框架进程退出，稍后重启");
    return true;
  }
  logf("数据目录已被另一个框架进程使用 pid={}，先停止它", pid);
  if (!platform::terminate_process(static_cast<pid_t>(pid), file_name(p.image.path),
                                   std::chrono::seconds(10))) {
    logf("无法停止占用数据目录的进程 pid={}", pid);
  }
  return true;
}

}  // namespace

void run_framework(std::stop_token stop, const PreparedFramework& p,
                   const SuperviseOptions& options) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto pause = options.first_pause;
  for (;;) {
    if (stop.stop_requested()) return;
    if (!settle_holder(stop, p, options, mu, cv)) return;
    logf("启动框架 {} {}", p.bin, p.web_addr);
    // The token goes down a pipe that the framework reads once; the agent's end stays open
    // while the framework runs, and its closing (the agent ended) is how the framework learns.
    platform::Fd agent_end;
    auto start = [&]() -> Result<platform::Child> {
      TRY(check_framework_image(p.image));
      ASSIGN_OR_RETURN(auto pipe, platform::make_pipe());
      if (auto wrote = platform::write_all(pipe.second.get(), p.control_token + "\n")) {
        return make_error(ErrorCode::kInternal, "pipe: " + wrote.message());
      }
      platform::SpawnOptions spawn = p.spawn;
      spawn.pass_fd = pipe.first.get();
      // Windows: the inherited handle's value replaces the fixed descriptor number.
      spawn.pass_fd_env = "TALVIK_CONTROL_TOKEN_FD";
      ASSIGN_OR_RETURN(platform::Child started, platform::spawn(p.image.path, spawn));
      agent_end = std::move(pipe.second);
      return started;
    };
    Result<platform::Child> child = start();
    if (!child) {
      logf("框架启动失败: {}", child.error().message());
    } else {
      if (options.started) options.started();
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
  auto account = framework_account(bin);
  if (!account) {
    logf("框架账户不可用: {}", account.error().message());
    return;
  }
  auto prepared = prepare_framework(bin, web_addr, ctrl_tok, *account);
  if (!prepared) return;
  run_framework(std::move(stop), *prepared, options);
}

}  // namespace talvik::agent
