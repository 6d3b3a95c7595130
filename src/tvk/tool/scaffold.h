#pragma once
// `talvik-pack new`: a new app project that builds as it comes and packs with `talvik-pack pack`.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tvk/error.h"

namespace talvik::tvk::tool {

enum class Lang { kC, kCpp };

struct ScaffoldFile {
  std::string path;  // relative to the project folder
  std::string text;
};

// The files of a new project named `name`: manifest, source, CMakeLists.txt (which finds the
// SDK through TALVIK_SDK_DIR or the install prefixes, never a path of this machine), ignore
// files and a default icon.
std::vector<ScaffoldFile> scaffold_files(std::string_view name, Lang lang);

// Whether `name` suits a new project: a letter, then up to 63 letters, digits, `_` or `-`
// (it names the app, its library file and its CMake target).
bool valid_project_name(std::string_view name);

// Writes the project into `dir`, which must not exist or be empty. Fails with `Format` for a
// non-empty folder and with `Io` for a write that fails.
PackageStatus write_scaffold(const std::filesystem::path& dir,
                             const std::vector<ScaffoldFile>& files);

}  // namespace talvik::tvk::tool
