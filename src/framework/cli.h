#pragma once
// The framework's command line.

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace talvik::framework {

inline constexpr std::string_view kUsage =
    "用法: talvik [-c config.yaml] [--web [addr]] [--web-token <token>]\n"
    "  --web         启动内嵌 Web 管理面（缺省 127.0.0.1:8080，回环免认证）\n"
    "  --web-token   Web 访问令牌（非回环必填；亦可用环境变量 TALVIK_WEB_TOKEN）";

struct CommandLine {
  std::string config_path = "config.yaml";
  std::optional<boost::asio::ip::tcp::endpoint> web;
  std::optional<std::string> web_token;
};

struct ShowUsage {};
// A --web address that is not an IP socket address; `message` is the line to print.
struct BadWebAddress {
  std::string message;
};

using ParseOutcome = std::variant<CommandLine, ShowUsage, BadWebAddress>;

// Arguments without the program name. Processed left to right; later occurrences win; unknown
// arguments and a trailing -c/--config/--web-token without a value are ignored.
ParseOutcome parse_command_line(std::span<const std::string_view> args);

}  // namespace talvik::framework
