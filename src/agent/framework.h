#pragma once
// Supervision of the bot framework: its folder layout, the first configuration file, whether
// its web panel needs a token, and the run-and-restart loop.

#include <array>
#include <chrono>
#include <functional>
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
// would let any app loaded in the framework act as the node) and stays behind, and so does
// the control token, which reaches the framework by a pipe (see framework_env). Variables of
// other names pass on: the system's, and those a provider's config.yaml may name as ${NAME}.
inline constexpr std::array<std::string_view, 12> kFrameworkVariables = {
    "TALVIK_WEB_TOKEN",         "TALVIK_LAN_HOST",
    "TALVIK_PUBLIC_HOST",       "TALVIK_PUBLIC_URL",
    "TALVIK_PLATFORM_ENDPOINT", "TALVIK_PLATFORM_PUBKEY",
    "TALVIK_QQ_API_BASE",       "TALVIK_QQ_SANDBOX_API_BASE",
    "TALVIK_QQ_TOKEN_URL",      "TALVIK_SECRETBOX_KEY",
    "TALVIK_CLOUD_HOST",        "TALVIK_CONTROL_ADDR",
};

// The descriptor on which the framework finds the control token (its first line).
inline constexpr int kControlTokenFd = 3;

// Whether an inherited "NAME=value" entry reaches the framework (see kFrameworkVariables).
bool framework_may_inherit(std::string_view entry);

// The agent's environment without its own variables, followed by the three entries the
// framework needs from the agent (TALVIK_CLOUD_HOST=1, TALVIK_CONTROL_ADDR and
// TALVIK_CONTROL_TOKEN_FD=3), which replace any inherited value. The control token itself is
// not among them: an environment is inherited by every child of the framework and shown by
// /proc to every process of the account. Each start hands it over a pipe on descriptor 3
// instead; the agent keeps the pipe's other end open for as long as it runs, so the framework
// also learns when its agent has gone.
std::vector<std::string> framework_env();

struct SuperviseOptions {
  // The first pause after an exit; it doubles while below 15 times itself, giving 1, 2, 4,
  // 8, 16, 16, ... seconds. Tests shrink it.
  std::chrono::milliseconds first_pause{1000};
  // Asked, on the supervisor's thread, when a framework this agent did not start holds the
  // data folder (one left running by an agent before this one): true when it answers this
  // agent's control token, and is then taken over and watched instead of started; false (or
  // none given) has it stopped (SIGTERM, SIGKILL after 10 s) before a framework of this
  // agent's own starts. Never two on one folder, and never one that ignores this agent.
  std::function<bool(long pid)> adopt;
  // Called on the supervisor's thread after each framework it started: a framework that has
  // none of the bots the one before it ran (the job loop brings them back).
  std::function<void()> started;
};

// The framework program as the agent runs it: the path it executes and the digest it checks.
// The given path may be a link (the package links node/run/talvik to /usr/bin/talvik) or a
// copy in a folder the framework's own account can write (the launcher's layout). A link is
// resolved once, at start-up, so that replacing it later changes nothing; a file the agent's
// account may write is executed only while its SHA-256 is the one it had at start-up (or the
// one TALVIK_FRAMEWORK_SHA256 names), so an app that rewrote it does not get its code run by
// the next restart.
struct FrameworkImage {
  std::string path;    // what is executed
  std::string sha256;  // lowercase hex; empty: not writable by this account, not checked
};
Result<FrameworkImage> framework_image(const std::string& bin);
// Ok when `image` may be started now; otherwise why not (logged by the caller).
Status check_framework_image(const FrameworkImage& image);

// The pause after `pause`: doubled while below 15 times the first one.
std::chrono::milliseconds next_pause(std::chrono::milliseconds pause,
                                     const SuperviseOptions& options);

// The preparing step of supervision: writes the first configuration if needed, sets
// TALVIK_WEB_TOKEN in the agent's environment when the panel needs one and none is given, and
// assembles the command line and environment. Fails (after logging "写框架配置失败: %v")
// when the configuration cannot be written. Touches the agent's environment, so it runs
// before any other thread reads it.
struct PreparedFramework {
  std::string bin;  // as given
  std::string web_addr;
  std::string control_token;
  FrameworkPaths paths;
  FrameworkImage image;
  platform::SpawnOptions spawn;
};
std::optional<PreparedFramework> prepare_framework(
    const std::string& bin, const std::string& web_addr, const std::string& ctrl_tok,
    const std::optional<platform::Account>& account = std::nullopt);

// The account the framework runs under, when the agent has one of its own
// (TALVIK_FRAMEWORK_USER names it; unset or empty: nullopt, the agent's own account). The
// framework's apps run inside it, so the agent's files, memory and environment are out of
// their reach. The agent cannot hand folders to another account, so the data and apps folders
// around `bin` must exist and belong to that account already (the unit creates them);
// otherwise kFailedPrecondition saying what to run. kNotFound for an unknown account.
Result<std::optional<platform::Account>> framework_account(const std::string& bin);

// The pid of the process that holds the framework's data folder (its lock file), or nullopt
// when none does; 0 for a holder that has not written its pid yet.
std::optional<long> data_dir_holder(const std::string& data_dir);

// The run-and-restart loop over a prepared framework: runs until `stop` is requested,
// killing the framework then (an adopted one is left running). Blocks; the agent gives it a
// thread of its own.
void run_framework(std::stop_token stop, const PreparedFramework& prepared,
                   const SuperviseOptions& options = {});

// prepare_framework followed by run_framework. Returns at once when `bin` is empty.
void superviseFramework(std::stop_token stop, const std::string& bin, const std::string& web_addr,
                        const std::string& ctrl_tok, const SuperviseOptions& options = {});

}  // namespace talvik::agent
