#include "admin/env.h"

#include <charconv>
#include <cstdlib>

namespace talvik::admin {

namespace {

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

ControlSettings control_settings() {
  return {env_or("TALVIK_CONTROL_ADDR", "127.0.0.1:8091"), env_or("TALVIK_CONTROL_TOKEN", "")};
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
  if (v.empty()) v = std::string(kDefaultPlatformEndpoint);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace talvik::admin
