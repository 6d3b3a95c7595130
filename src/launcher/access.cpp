#include "launcher/access.h"

#include <optional>

namespace talvik::launcher {
namespace {

constexpr std::string_view kFormatMessage = "写成 公网IP:端口，例如 1.2.3.4:8080。没有公网就留空。";
constexpr std::string_view kBadAddressMessage = "地址不对。没有公网就留空，由平台转发。";

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// A host:port pair split at the last colon; a host holding colons must be bracketed, and
// brackets anywhere else make the pair unusable.
std::optional<HostPort> split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t brackets_from = 0;  // no '[' may appear from here on
  std::size_t closing_from = 0;   // no ']' may appear from here on
  if (text.front() == '[') {
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = text.substr(1, end - 1);
    brackets_from = 1;
    closing_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (text.find('[', brackets_from) != std::string_view::npos) return std::nullopt;
  if (text.find(']', closing_from) != std::string_view::npos) return std::nullopt;
  return HostPort{host, text.substr(colon + 1)};
}

// Digits only: a sign would survive into the URL ("http://1.2.3.4:+80"), since the port text
// is used as typed.
bool valid_port(std::string_view port) {
  if (port.empty()) return false;
  unsigned long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace

Access accessMode(std::string_view text) {
  if (text.empty()) return {std::string(kTunnelPanel), "127.0.0.1:18080", {}};
  if (text.starts_with("http://")) text.remove_prefix(7);
  if (text.starts_with("https://")) text.remove_prefix(8);
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);

  const std::optional<HostPort> pair = split_host_port(text);
  if (!pair) return {{}, {}, std::string(kFormatMessage)};
  const auto [host, port] = *pair;
  if (!valid_port(port) || host.empty() || host == "127.0.0.1" || host == "localhost") {
    return {{}, {}, std::string(kBadAddressMessage)};
  }

  Access out;
  out.panel = "http://";
  if (host.find(':') != std::string_view::npos) {
    out.panel.append("[").append(host).append("]");
  } else {
    out.panel.append(host);
  }
  out.panel.append(":").append(port);
  out.web = std::string("0.0.0.0:").append(port);
  return out;
}

}  // namespace talvik::launcher
