#pragma once
// The framework's command line.

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace talvik::framework {

inline constexpr std::string_view kUsage =
    "用法: talvik [-c config.yaml] [--web [addr]] [--web-token <token>]\n"
    "  --web         启动内嵌 Web 管理面（缺省 127.0.0.1:8080，回环免认证）\n"
    "  --web-token   Web 访问令牌（非回环必填；亦可用环境变量 TALVIK_WEB_TOKEN）\n"
    "  --web-token-file <file>  从文件读取 Web 访问令牌（命令行上的令牌本机其他用户可经 ps 看到）";

struct CommandLine {
  std::string config_path = "config.yaml";
  std::optional<boost::asio::ip::tcp::endpoint> web;
  std::optional<std::string> web_token;
  std::optional<std::string> web_token_file;  // read by `resolve_web_token`
  // Arguments that mean nothing here, in order: ignored, and named in a warning.
  std::vector<std::string> unknown;
};

struct ShowUsage {};
// A --web address that is not an IP socket address; `message` is the line to print.
struct BadWebAddress {
  std::string message;
};

using ParseOutcome = std::variant<CommandLine, ShowUsage, BadWebAddress>;

// Arguments without the program name. Processed left to right; later occurrences win; unknown
// arguments (listed in `unknown`) and a trailing -c/--config/--web-token without a value are
// ignored.
ParseOutcome parse_command_line(std::span<const std::string_view> args);

// The panel token in effect: --web-token, else the first line of --web-token-file (without its
// line break), else `env_token` (TALVIK_WEB_TOKEN) when it is non-empty; nullopt when none is
// given. A token file that cannot be read fails with the one line to print.
Result<std::optional<std::string>> resolve_web_token(const CommandLine& cl, const char* env_token);

}  // namespace talvik::framework
