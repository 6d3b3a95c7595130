#include "framework/cli.h"

#include <fmt/format.h>

#include <charconv>

namespace talvik::framework {

namespace asio = boost::asio;

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6 needs brackets
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  boost::system::error_code err;
  asio::ip::address addr;
  if (text.starts_with('[')) {
    addr = asio::ip::make_address_v6(std::string(host), err);
  } else {
    addr = asio::ip::make_address_v4(std::string(host), err);
  }
  if (err) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(value));
}

ParseOutcome parse_command_line(std::span<const std::string_view> args) {
  CommandLine cl;
  auto set_web = [&](std::string_view text) -> std::optional<BadWebAddress> {
    auto ep = parse_socket_address(text);
    if (!ep) {
      return BadWebAddress{fmt::format("--web 监听地址非法 \"{}\": {}（示例 127.0.0.1:8080）", text,
                                       "invalid socket address syntax")};
    }
    cl.web = *ep;
    return std::nullopt;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    bool has_next = i + 1 < args.size();
    if (a == "-h" || a == "--help") return ShowUsage{};
    if (a == "-c" || a == "--config") {
      if (has_next) cl.config_path = std::string(args[++i]);
    } else if (a == "--web") {
      if (has_next && !args[i + 1].starts_with('-')) {
        if (auto bad = set_web(args[++i])) return *bad;
      } else {
        (void)set_web("127.0.0.1:8080");
      }
    } else if (a.starts_with("--web=")) {
      if (auto bad = set_web(a.substr(6))) return *bad;
    } else if (a == "--web-token") {
      if (has_next) cl.web_token = std::string(args[++i]);
    } else if (a.starts_with("--web-token=")) {
      cl.web_token = std::string(a.substr(12));
    }
  }
  return cl;
}

}  // namespace talvik::framework
