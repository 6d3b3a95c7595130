#pragma once
// What `talvik-pack pack` checks before it signs an app directory: the manifest passes the
// checks the app host applies at load time, every entry library is in the package and exports
// the required entry points, and the files the manifest does not need are named.

#include <filesystem>
#include <string>
#include <vector>

#include "tvk/error.h"

namespace talvik::tvk::tool {

struct PackCheck {
  std::string name;
  std::string version;
  std::vector<std::string> errors;       // refusals: nothing is signed while there is one
  std::vector<std::string> warnings;     // worth a look, packed anyway
  std::vector<std::string> checked;      // one line per entry library that passed
  std::vector<std::string> extra_files;  // packed, but not named by the manifest
  std::vector<std::string> notes;        // hints that need no change (debug information)
  std::vector<std::string> elf_entries;  // the entry libraries that are ELF (what --strip strips)
};

// Checks `app_dir` as `pack_dir` would pack it (`.tvkignore` applied). Fails only when the
// directory cannot be read at all (`Io`, or `Format` for a missing manifest.json); every
// finding about its content is in the result.
PackageResult<PackCheck> check_app_dir(const std::filesystem::path& app_dir);

}  // namespace talvik::tvk::tool
