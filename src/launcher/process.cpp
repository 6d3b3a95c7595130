#include "launcher/process.h"

#include <chrono>
#include <system_error>

#include "launcher/files.h"
#include "platform/process.h"

namespace talvik::launcher {
namespace fs = std::filesystem;

namespace {

// How long stopImage waits for the killed processes to be gone. A kill lands at once unless a
// process is stuck in the kernel; the start must not hang on one forever.
constexpr auto kStopWait = std::chrono::seconds(10);

}  // namespace

void stopImage(std::string_view image) { (void)platform::kill_by_image_name(image, kStopWait); }

Status startAgent(const fs::path& agent_in, const fs::path& framework, std::string_view token,
                  std::string_view panel, std::string_view web) {
  std::error_code ec;
  const fs::path agent = fs::absolute(agent_in, ec);
  if (ec) return make_error(ErrorCode::kInternal, "agent path: " + ec.message());

  platform::SpawnOptions options;
  options.env = agent_environment(platform::current_environment(), token, panel,
                                  utf8_from_path(framework), web);
  options.in = platform::Stdio::kNull;
  options.out = platform::Stdio::kNull;
  options.err = platform::Stdio::kNull;
  // A session of its own: closing the launcher's terminal must not end the agent.
  options.new_session = true;
  options.cwd = agent.parent_path();
  Result<platform::Child> child = platform::spawn(agent, options);
  if (!child) {
    return make_error(child.error().code(), "start " + std::string(child.error().message()));
  }
  // The launcher keeps no contact with the agent, which outlives it.
  child->detach();
  return {};
}

std::vector<std::string> agent_environment(const std::vector<std::string>& inherited,
                                           std::string_view token, std::string_view panel,
                                           std::string_view framework, std::string_view web) {
  return platform::environment_with(inherited,
                                    {
                                        std::string("TALVIK_NODE_TOKEN=").append(token),
                                        std::string("TALVIK_PANEL_URL=").append(panel),
                                        std::string("TALVIK_FRAMEWORK_BIN=").append(framework),
                                        std::string("TALVIK_WEB_ADDR=").append(web),
                                        std::string("TALVIK_CONTROL_ADDR=127.0.0.1:8091"),
                                    });
}

}  // namespace talvik::launcher
