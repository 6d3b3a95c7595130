#pragma once
// The launcher's settings folder and its `provider.json`.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::launcher {

// What the form remembers between starts, as entered (trimmed, not normalised).
struct Saved {
  std::string Token;
  std::string Access;
};

// The user's configuration directory: the roaming application-data folder on Windows;
// $XDG_CONFIG_HOME (when absolute) or $HOME/.config elsewhere. Empty when none is known,
// which puts the settings folder under the current working directory.
std::filesystem::path user_config_dir();

// `TalvikProvider` under the user's configuration directory.
std::filesystem::path settings_folder();

// Decodes a settings file. Never fails: malformed JSON leaves both members empty, and a
// member of the wrong type is left empty.
Saved decode_saved(std::string_view json);

// A missing or unreadable file gives empty members.
Saved load_saved(const std::filesystem::path& file);

// The exact file content: two-space indented JSON, "token" then "access", no trailing newline.
std::string encode_saved(const Saved& saved);

// Writes the file with mode 0600, replacing it whole.
Status write_saved(const std::filesystem::path& file, const Saved& saved);

}  // namespace talvik::launcher
