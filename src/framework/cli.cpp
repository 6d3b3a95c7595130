/*
 * Walks the arguments once from left to right into a CommandLine; the first help flag or malformed
 * --web address ends the walk at once and drops what was gathered.
 */
#include "framework/cli.h"

#include <fmt/format.h>

#include "net/socket_address.h"

namespace talvik::framework {

ParseOutcome parse_command_line(std::span<const std::string_view> args) {
  CommandLine cl;
  auto set_web = [&](std::string_view text) -> std::optional<BadWebAddress> {
    auto ep = net::parse_socket_address(text, net::SocketAddressSyntax::kLenient);
    if (!ep) {
      return BadWebAddress{fmt::format("--web 监听地址非法 \"{}\": {}（示例 127.0.0.1:8080）", text,
                                       ep.error().message())};
    }
    cl.web = *ep;
    return std::nullopt;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    bool has_next = i + 1 < args.size();
    if (a == "-h" || a == "--help") return ShowUsage{};
    if (a == "-c" || a == "--config") {
      // Takes the next argument whatever it looks like: "-c --web" names a file "--web" and starts
      // no panel.
      if (has_next) cl.config_path = std::string(args[++i]);
    } else if (a == "--web") {
      // The address is optional, so a following argument that starts with '-' is left for its own
      // turn: "--web -c c.yaml" gets the default address and still reads c.yaml.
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
