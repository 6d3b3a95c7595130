#pragma once
// The launcher's start flow: the form's content, the start handler behind its button, and the
// start task that writes the programs, saves the settings and starts the node agent.
//
// Thread safety: `on_start` runs on the UI thread (inside the form's callback); the start task
// runs on a thread of its own. They share only the guard flag (atomic) and the form's status
// line, which `Form::SetStatus` guards itself.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "launcher/form.h"
#include "launcher/payload.h"
#include "launcher/settings.h"

namespace talvik::launcher {

// The system operations the start flow drives; the defaults are the real ones.
struct Ops {
  std::function<Result<Extracted>(const std::filesystem::path&)> extract =
      [](const std::filesystem::path& dir) { return extractPayload(dir); };
  std::function<void(std::string_view)> stop;
  std::function<Status(const std::filesystem::path& agent, const std::filesystem::path& framework,
                       std::string_view token, std::string_view panel, std::string_view web)>
      start;
  // The pause after the kills, so that Windows has released the programs' files.
  std::chrono::milliseconds pause{400};

  Ops();
};

// Fills `form` with the launcher's texts and the saved values (OnStart is left to the caller).
void build_form(Form& form, const Saved& saved);

class Launcher {
 public:
  enum class Outcome { kNone, kFailed, kStarted };

  // `folder` is the settings folder, `file` the settings file in it.
  Launcher(Form& form, std::filesystem::path folder, std::filesystem::path file, Ops ops = {});
  // Waits for a start task that is still running, so that no file is left half-done.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The start handler: one text per field, the token first and the inbound address second.
  void on_start(const std::vector<std::string>& values);

  // Blocks until the current start task, if any, has ended.
  void wait();

  // How the last start task ended.
  Outcome outcome() const noexcept { return outcome_.load(); }

 private:
  void start_task(std::string token, std::string access, std::string panel, std::string web);

  Form& form_;
  const std::filesystem::path folder_;
  const std::filesystem::path file_;
  Ops ops_;
  std::atomic<bool> starting{false};  // the guard flag
  std::atomic<Outcome> outcome_{Outcome::kNone};
  std::thread task_;
};

}  // namespace talvik::launcher
