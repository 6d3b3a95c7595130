#pragma once
// The package layer's file helpers: platform's, and the wording of their errors.

#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.h"
#include "platform/files.h"

namespace talvik::tvk::internal {

using platform::read_file;
using platform::rename_noreplace;
using platform::write_file_new;
using platform::write_file_replace;

// "{path}: {reason}" — the text of an `Io` error.
std::string io_detail(const std::filesystem::path& path, const std::error_code& ec);
std::string io_detail(const std::filesystem::path& path, const Error& error);

}  // namespace talvik::tvk::internal
