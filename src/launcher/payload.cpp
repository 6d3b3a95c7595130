#include "launcher/payload.h"

#include "launcher/files.h"

// Defined by the embedded-image object (payload.S) that the program links.
extern "C" {
extern const unsigned char talvik_framework_bin_start[];
extern const unsigned char talvik_framework_bin_end[];
extern const unsigned char talvik_agent_bin_start[];
extern const unsigned char talvik_agent_bin_end[];
extern const unsigned char talvik_worker_bin_start[];
extern const unsigned char talvik_worker_bin_end[];
}

namespace talvik::launcher {
namespace fs = std::filesystem;

namespace {

std::span<const std::byte> span(const unsigned char* begin, const unsigned char* end) noexcept {
  // Both symbols must bound the same image, start first: a negative difference would turn into a
  // huge size.
  return {reinterpret_cast<const std::byte*>(begin), static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::span<const std::byte> frameworkBin() noexcept {
  return span(talvik_framework_bin_start, talvik_framework_bin_end);
}

std::span<const std::byte> agentBin() noexcept {
  return span(talvik_agent_bin_start, talvik_agent_bin_end);
}

std::span<const std::byte> workerBin() noexcept {
  return span(talvik_worker_bin_start, talvik_worker_bin_end);
}

Status writeIfChanged(const fs::path& path, std::span<const std::byte> image) {
  if (same_content(path, image)) return {};
  return write_file_atomic(path, image, 0755);
}

Result<Extracted> extractPayload(const fs::path& dir, std::span<const std::byte> framework,
                                 std::span<const std::byte> agent,
                                 std::span<const std::byte> worker) {
  // Full paths: the agent gets the framework's path and runs in a folder of its own.
  std::error_code ec;
  const fs::path full = fs::absolute(dir, ec);
  if (ec) return make_error(ErrorCode::kInternal, "run folder: " + ec.message());
  TRY(mkdir_all(full, 0755));
  Extracted out{full / kFrameworkImage, full / kAgentImage, {}};
  TRY(writeIfChanged(out.framework, framework));
  if (!worker.empty()) {
    out.worker = full / kWorkerImage;
    TRY(writeIfChanged(out.worker, worker));
  }
  TRY(writeIfChanged(out.agent, agent));
  return out;
}

Result<Extracted> extractPayload(const fs::path& dir) {
  return extractPayload(dir, frameworkBin(), agentBin(), workerBin());
}

}  // namespace talvik::launcher
