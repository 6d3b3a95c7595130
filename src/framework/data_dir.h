#pragma once
// The data folder holds the message log, the stored credentials and the key that seals them:
// it belongs to the account that runs the framework and to nobody else on the machine.

#include <filesystem>

#include "core/error.h"

namespace talvik::framework {

// Creates `data_dir` with its parents and keeps it to its owner: a new folder gets mode 0700,
// an existing one that group or others may enter is tightened to 0700 with a log line. The
// database `db` and its journal files are created 0600 (SQLite gives its journals the
// database's mode); existing ones that others may read are tightened the same way. The error
// is the folder that could not be made.
Status secure_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& db);

}  // namespace talvik::framework
