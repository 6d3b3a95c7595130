#pragma once
// The three programs the launcher carries, and writing them into the run folder.

#include <cstddef>
#include <filesystem>
#include <span>

#include "core/error.h"

namespace talvik::launcher {

inline constexpr const char* kFrameworkImage = "talvik.exe";
inline constexpr const char* kAgentImage = "talvik-node-agent.exe";
// Where the framework looks for it: beside itself, under the name it has on this system. It is
// never stopped by name: a worker ends with its framework (its channel closes; on Windows the
// framework's job object ends it), and the name is also that of the package's own workers.
#ifdef _WIN32
inline constexpr const char* kWorkerImage = "talvik-app-worker.exe";
#else
inline constexpr const char* kWorkerImage = "talvik-app-worker";
#endif

// The complete executable images linked into this program; valid for the whole process.
std::span<const std::byte> frameworkBin() noexcept;
std::span<const std::byte> agentBin() noexcept;
std::span<const std::byte> workerBin() noexcept;

struct Extracted {
  std::filesystem::path framework;  // full path of talvik.exe
  std::filesystem::path agent;      // full path of talvik-node-agent.exe
  std::filesystem::path worker;     // full path of the app worker; empty when none was written
};

// Writes `image` to `path` unless the file already holds exactly these bytes, in which case
// it is not touched at all. Mode 0755.
Status writeIfChanged(const std::filesystem::path& path, std::span<const std::byte> image);

// Creates `dir` (mode 0755, with parents) and writes the framework, its app worker, then the
// agent, which starts the others. A failure on one file leaves the files after it untouched.
Result<Extracted> extractPayload(const std::filesystem::path& dir);

// The same with explicit images, for builds and tests that carry other programs; an empty
// `worker` writes none.
Result<Extracted> extractPayload(const std::filesystem::path& dir,
                                 std::span<const std::byte> framework,
                                 std::span<const std::byte> agent,
                                 std::span<const std::byte> worker = {});

}  // namespace talvik::launcher
