#pragma once
// The two programs the launcher carries, and writing them into the run folder.

#include <cstddef>
#include <filesystem>
#include <span>

#include "core/error.h"

namespace talvik::launcher {

inline constexpr const char* kFrameworkImage = "talvik.exe";
inline constexpr const char* kAgentImage = "talvik-node-agent.exe";

// The complete executable images linked into this program; valid for the whole process.
std::span<const std::byte> frameworkBin() noexcept;
std::span<const std::byte> agentBin() noexcept;

struct Extracted {
  std::filesystem::path framework;  // full path of talvik.exe
  std::filesystem::path agent;      // full path of talvik-node-agent.exe
};

// Writes `image` to `path` unless the file already holds exactly these bytes, in which case
// it is not touched at all. Mode 0755.
Status writeIfChanged(const std::filesystem::path& path, std::span<const std::byte> image);

// Creates `dir` (mode 0755, with parents) and writes the framework, then the agent. A failure
// on the framework file leaves the agent file untouched.
Result<Extracted> extractPayload(const std::filesystem::path& dir);

// The same with explicit images, for builds and tests that carry other programs.
Result<Extracted> extractPayload(const std::filesystem::path& dir,
                                 std::span<const std::byte> framework,
                                 std::span<const std::byte> agent);

}  // namespace talvik::launcher
