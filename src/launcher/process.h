#pragma once
// Stopping running copies of the two programs and starting the node agent.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvik::launcher {

// Ends every process whose executable file name equals `image` (a file name without folder)
// and waits until they are gone. Windows: `taskkill /F /IM image` with no window, waited for.
// Elsewhere: a scan of /proc, SIGKILL, and a wait for each one's exit. Failures, including
// "no such process", are not reported: a kill of a program that is not running is normal.
void stopImage(std::string_view image);

// Starts the agent detached, hidden, with no wait: working directory the agent's folder,
// standard streams on the null device, the launcher's environment plus the five entries of
// `agent_environment`. Returns the error of process creation; the agent outlives the launcher.
Status startAgent(const std::filesystem::path& agent, const std::filesystem::path& framework,
                  std::string_view token, std::string_view panel, std::string_view web);

// The agent's environment as NAME=value entries: `inherited` in its order without the five
// names set here, then TALVIK_NODE_TOKEN, TALVIK_PANEL_URL, TALVIK_FRAMEWORK_BIN,
// TALVIK_WEB_ADDR and TALVIK_CONTROL_ADDR. Names compare without regard to case on Windows
// (as Windows does) and exactly elsewhere.
std::vector<std::string> agent_environment(const std::vector<std::string>& inherited,
                                           std::string_view token, std::string_view panel,
                                           std::string_view framework, std::string_view web);

}  // namespace talvik::launcher
