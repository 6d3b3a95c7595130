/*
 * Words file errors as the path, a colon and the reason, whether that comes from the system or
 * from an Error.
 */
#include "tvk/internal/file_util.h"

#include <fmt/format.h>

namespace talvik::tvk::internal {

std::string io_detail(const std::filesystem::path& path, const std::error_code& ec) {
  return fmt::format("{}: {}", path.string(), ec.message());
}

std::string io_detail(const std::filesystem::path& path, const Error& error) {
  return fmt::format("{}: {}", path.string(), error.message());
}

}  // namespace talvik::tvk::internal
