#pragma once
// The file-system steps of `unpack_into`, replaceable so that tests can make the rename or the
// copy fallback fail on purpose.

#include <filesystem>
#include <functional>
#include <system_error>

#include "tvk/package.h"

namespace talvik::tvk::internal {

struct StagingOps {
  // Moves the staging directory to its final name; errc::file_exists if that name is taken.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;
  // Creates `to` (errc::file_exists, creating nothing, if it exists) and copies the tree of
  // `from` into it. On another error `to` may hold a partial copy.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      copy_tree;
};

// The operations `unpack_into` uses: a no-replace rename and a recursive copy.
StagingOps default_staging_ops();

// Copies regular files and directories below `from` into the new directory `to`.
std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

PackageResult<UnpackResult> unpack_into_with(const std::filesystem::path& dest_dir,
                                             const std::filesystem::path& tvk_file,
                                             const TrustStore& trust, const UnpackLimits& limits,
                                             const StagingOps& ops);

}  // namespace talvik::tvk::internal
