#include "admin/env.h"

#include <fmt/format.h>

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

ControlSettings control_settings() {
  return {env_or("TALVIK_CONTROL_ADDR", "127.0.0.1:8091"), env_or("TALVIK_CONTROL_TOKEN", "")};
}

std::string lan_host() { return env_or("TALVIK_LAN_HOST", ""); }
std::string public_host() { return env_or("TALVIK_PUBLIC_HOST", ""); }
std::string public_url() { return env_or("TALVIK_PUBLIC_URL", ""); }

std::string platform_endpoint() {
  std::string v = env_or("TALVIK_PLATFORM_ENDPOINT", "");
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
  if (v.empty()) v = std::string(kDefaultPlatformEndpoint);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  auto bad = [] {
    return make_error(ErrorCode::kInvalidArgument, "invalid socket address syntax");
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address must be bracketed when a port follows.
    if (host.find(':') != std::string_view::npos) return bad();
  }
  if (port.empty() || port.size() > 5) return bad();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad();

  boost::system::error_code aec;
  boost::asio::ip::address addr;
  if (text.starts_with('[')) {
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), aec);
    if (aec || v6.scope_id() != 0) return bad();
    addr = v6;
  } else {
    // Four dotted decimals only: inet_pton-style forms such as "127.1" are not addresses here.
    int dots = 0;
    for (char c : host) {
      if (c == '.') {
        ++dots;
      } else if (c < '0' || c > '9') {
        return bad();
      }
    }
    if (dots != 3) return bad();
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), aec);
    if (aec) return bad();
    addr = v4;
  }
  return boost::asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(value));
}

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto addr = endpoint.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
  return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

}  // namespace talvik::admin
