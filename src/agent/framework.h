#pragma once
// Supervision of the bot framework: its folder layout, the first configuration file, whether
// its web panel needs a token, and the run-and-restart loop.

#include <array>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace talvik::agent {

struct FrameworkPaths {
  std::string root;    // the parent of the executable's folder (or that folder, see below)
  std::string data;    // root/data
  std::string apps;    // root/apps
  std::string config;  // root/config.yaml
};

// The layout around the framework executable. With the launcher's layout the executable sits
// in the `run` folder of the settings folder, and the root is the settings folder. A path
// without a parent folder ("talvik", "run/talvik") uses the executable's own folder as root.
FrameworkPaths framework_paths(std::string_view bin);

// The first configuration file for the given data and apps folders.
std::string first_config_text(std::string_view data_dir, std::string_view apps_dir);

// Creates the data and apps folders and writes the first configuration file, unless anything
// already exists at its path: a configuration is never overwritten. Returns the file's path.
Result<std::string> ensureFrameworkConfig(std::string_view bin);

// Whether a web panel listening on `addr` is reachable from other machines and so needs a
// token: false for an empty host, 127.0.0.1, localhost and ::1.
bool webTokenNeeded(std::string_view addr);

// The command line after the program path: -c <config> --web <webAddr>.
std::vector<std::string> framework_args(std::string_view config, std::string_view web_addr);

// The TALVIK_ variables the framework reads (or that the agent hands it) and so inherits from
// the agent. Every other TALVIK_ variable is the agent's own (the node token above all, which
// would let any app loaded in the framework act as the node) and stays behind. Variables of
// other names pass on: the system's, and those a provider's config.yaml may name as ${NAME}.
inline constexpr std::array<std::string_view, 13> kFrameworkVariables = {
    "TALVIK_WEB_TOKEN",         "TALVIK_LAN_HOST",
    "TALVIK_PUBLIC_HOST",       "TALVIK_PUBLIC_URL",
    "TALVIK_PLATFORM_ENDPOINT", "TALVIK_PLATFORM_PUBKEY",
    "TALVIK_QQ_API_BASE",       "TALVIK_QQ_SANDBOX_API_BASE",
    "TALVIK_QQ_TOKEN_URL",      "TALVIK_SECRETBOX_KEY",
    "TALVIK_CLOUD_HOST",        "TALVIK_CONTROL_TOKEN",
    "TALVIK_CONTROL_ADDR",
};

// Whether an inherited "NAME=value" entry reaches the framework (see kFrameworkVariables).
bool framework_may_inherit(std::string_view entry);

// The agent's environment without its own variables, followed by the three entries the
// framework needs from the agent (TALVIK_CLOUD_HOST=1, TALVIK_CONTROL_TOKEN,
// TALVIK_CONTROL_ADDR), which replace any inherited value.
std::vector<std::string> framework_env(std::string_view ctrl_tok);

struct SuperviseOptions {
  // The first pause after an exit; it doubles while below 15 times itself, giving 1, 2, 4,
  // 8, 16, 16, ... seconds. Tests shrink it.
  std::chrono::milliseconds first_pause{1000};
};

// The pause after `pause`: doubled while below 15 times the first one.
std::chrono::milliseconds next_pause(std::chrono::milliseconds pause,
                                     const SuperviseOptions& options);

// The preparing step of supervision: writes the first configuration if needed, sets
// TALVIK_WEB_TOKEN in the agent's environment when the panel needs one and none is given, and
// assembles the command line and environment. Fails (after logging "写框架配置失败: %v")
// when the configuration cannot be written. Touches the agent's environment, so it runs
// before any other thread reads it.
std::optional<platform::SpawnOptions> prepare_framework(const std::string& bin,
                                                        const std::string& web_addr,
                                                        const std::string& ctrl_tok);

// The run-and-restart loop over a prepared command line: runs until `stop` is requested,
// killing the framework then. Blocks; the agent gives it a thread of its own.
void run_framework(std::stop_token stop, const std::string& bin, const std::string& web_addr,
                   const platform::SpawnOptions& spawn_options,
                   const SuperviseOptions& options = {});

// prepare_framework followed by run_framework. Returns at once when `bin` is empty.
void superviseFramework(std::stop_token stop, const std::string& bin, const std::string& web_addr,
                        const std::string& ctrl_tok, const SuperviseOptions& options = {});

}  // namespace talvik::agent
