#include "admin/env.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/metrics.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace talvik::admin {

constexpr std::string_view kEnvTarget = "talvik_admin::control";

namespace {

// The fallback covers only an unset variable; one set to "" yields "". The value is copied because
// a later setenv may invalidate getenv's pointer.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

}  // namespace

bool cloud_host_mode() {
  const char* v = std::getenv("TALVIK_CLOUD_HOST");
  return v && std::string_view(v) == "1";
}

bool behind_proxy() {
  const char* v = std::getenv("TALVIK_BEHIND_PROXY");
  return v && std::string_view(v) == "1";
}

namespace {

// Written once by take_control_token before other threads start; read-only afterwards.
std::optional<std::string>& taken_token() {
  static std::optional<std::string> token;
  return token;
}

}  // namespace

void take_control_token() {
  const char* fd_text = std::getenv("TALVIK_CONTROL_TOKEN_FD");
  if (fd_text == nullptr) return;
  const std::string text = fd_text;
  platform::unset_env("TALVIK_CONTROL_TOKEN_FD");
  platform::unset_env("TALVIK_CONTROL_TOKEN");
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3) {
    log::error(kEnvTarget, fmt::format("TALVIK_CONTROL_TOKEN_FD 非法: {}", text));
    taken_token() = std::string();
    return;
  }
#ifdef _WIN32
  // A Windows child inherits the pipe's handle under the value its parent had for it.
  fd = platform::adopt_inherited_handle(static_cast<std::uintptr_t>(fd));
  if (fd < 0) {
    log::error(kEnvTarget, fmt::format("TALVIK_CONTROL_TOKEN_FD 非法: {}", text));
    taken_token() = std::string();
    return;
  }
#else
  (void)platform::set_cloexec(fd);
#endif
  // Undumpable before the token is in memory at all.
  if (auto st = platform::forbid_inspection(); !st) {
    log::warn(kEnvTarget, st.error().message());
  }
  auto token = platform::read_line(fd, 4096);
  if (!token) {
    log::error(kEnvTarget, fmt::format("读取控制口令牌失败: {}", token.error().message()));
    taken_token() = std::string();
    return;
  }
  taken_token() = std::move(*token);
  static metrics::Gauge attached = metrics::gauge(
      "talvik_supervisor_attached", "1 while the node agent that started this framework runs");
  attached.set(1);
  std::thread([fd] {
    platform::wait_for_end(fd);
    attached.set(0);
    log::warn(kEnvTarget,
              "节点代理已退出：框架继续运行，等待新的代理接管（它会沿用同一控制口令牌）");
  }).detach();
}

ControlSettings control_settings() {
  std::string token = taken_token() ? *taken_token() : env_or("TALVIK_CONTROL_TOKEN", "");
  return {env_or("TALVIK_CONTROL_ADDR", "127.0.0.1:8091"), std::move(token)};
}

std::string lan_host() { return env_or("TALVIK_LAN_HOST", ""); }
std::string public_host() { return env_or("TALVIK_PUBLIC_HOST", ""); }
std::string public_url() { return env_or("TALVIK_PUBLIC_URL", ""); }

std::int64_t ready_reconnect_seconds() {
  const std::string v = env_or("TALVIK_READY_RECONNECT_SECONDS", "");
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) {
    return kDefaultReadyReconnectSeconds;
  }
  return n;
}

std::string platform_endpoint() {
  std::string v = env_or("TALVIK_PLATFORM_ENDPOINT", "");
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
  // Tested after trimming, so a value of only blanks also gets the default.
  if (v.empty()) v = std::string(kDefaultPlatformEndpoint);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace talvik::admin
