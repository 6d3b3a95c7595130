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
std::filesystem::path userConfigDir();

// `TalvikProvider` under the user's configuration directory.
std::filesystem::path settingsFolder();

// Decodes a settings file. Never fails: malformed JSON leaves both members empty, and a
// member of the wrong type is left empty.
Saved decodeSaved(std::string_view json);

// A missing or unreadable file gives empty members.
Saved loadSaved(const std::filesystem::path& file);

// The exact file content: two-space indented JSON, "token" then "access", no trailing newline.
std::string encodeSaved(const Saved& saved);

// Writes the file with mode 0600, replacing it whole.
Status writeSaved(const std::filesystem::path& file, const Saved& saved);

}  // namespace talvik::launcher
