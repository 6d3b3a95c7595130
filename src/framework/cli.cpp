/*
 * Turns the argument list into settings, a usage request or an address error, and separately
 * settles which panel token applies. Parsing touches no files: it only records the token file's
 * path, and the second function opens it when no direct token was given. An error from that file
 * ends the search instead of falling through to the environment.
 */
#include "framework/cli.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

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
    // Returns at once, so a bad address after --help goes unreported, while one before it has
    // already ended the parse.
    if (a == "-h" || a == "--help") return ShowUsage{};
    if (a == "-c" || a == "--config") {
      if (has_next) cl.config_path = std::string(args[++i]);
    } else if (a == "--web") {
      // A following word that starts with '-' is the next option, not an address: "--web -c
      // c.yaml" uses the default address and still reads -c.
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
      // 12 is the length of "--web-token="; the cut must match the prefix tested above, as with 6
      // and 17 for the other two.
      cl.web_token = std::string(a.substr(12));
    } else if (a == "--web-token-file") {
      if (has_next) cl.web_token_file = std::string(args[++i]);
    } else if (a.starts_with("--web-token-file=")) {
      cl.web_token_file = std::string(a.substr(17));
    } else {
      cl.unknown.emplace_back(a);
    }
  }
  return cl;
}

Result<std::optional<std::string>> resolve_web_token(const CommandLine& cl, const char* env_token) {
  if (cl.web_token) return cl.web_token;
  if (cl.web_token_file) {
    // On Linux a directory can be opened for reading and fails only at the read, which would be
    // reported as an empty first line.
    std::error_code ec;
    if (std::filesystem::is_directory(*cl.web_token_file, ec)) {
      return make_error(ErrorCode::kInvalidArgument,
                        fmt::format("无法读取 --web-token-file {}: {}", *cl.web_token_file,
                                    std::strerror(EISDIR)));
    }
    // Cleared so that the message cannot show an error left by an earlier call; ENOENT stands in
    // when the stream sets none.
    errno = 0;
    std::ifstream in(*cl.web_token_file, std::ios::binary);
    if (!in) {
      const int err = errno != 0 ? errno : ENOENT;
      return make_error(
          ErrorCode::kInvalidArgument,
          fmt::format("无法读取 --web-token-file {}: {}", *cl.web_token_file, std::strerror(err)));
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      return make_error(
          ErrorCode::kInvalidArgument,
          fmt::format("--web-token-file {} 的第一行为空：文件里应是访问令牌", *cl.web_token_file));
    }
    return std::optional<std::string>(std::move(line));
  }
  if (env_token != nullptr && *env_token != '\0') return std::optional<std::string>(env_token);
  return std::optional<std::string>();
}

}  // namespace talvik::framework
