#pragma once
// The data folder holds the message log, the stored credentials and the key that seals them:
// it belongs to the account that runs the framework and to nobody else on the machine.

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/files.h"

namespace talvik::framework {

// Creates `data_dir` with its parents and keeps it to its owner: a new folder gets mode 0700,
// an existing one that group or others may enter is tightened to 0700 with a log line. The
// database `db` and its journal files are created 0600 (SQLite gives its journals the
// database's mode); existing ones that others may read are tightened the same way. The error
// is the folder that could not be made.
Status secure_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& db);

// The lock file in a data folder. It holds the pid of the framework that uses the folder (the
// node agent looks there for a framework it did not start).
inline constexpr std::string_view kDataDirLockName = "talvik.lock";

// Takes the data folder for this process: one framework per folder, since two would answer
// every event twice and fight over the gateway sessions. Held while the returned descriptor
// stays open (for the life of the process); a holder that died, even by SIGKILL, holds it no
// more. Fails with kAlreadyExists and "数据目录已被另一个 talvik 进程使用（pid N）: <folder>"
// when another process has it.
Result<platform::Fd> lock_data_dir(const std::filesystem::path& data_dir);

// The database's size budget in bytes for `framework.db_budget_mb`: that many MiB when
// positive; for 0 the smaller of 2 GiB and a tenth of the disk that holds `data_dir` (2 GiB
// when the disk's size cannot be read); 0 (no budget) when negative.
std::int64_t db_budget_bytes(std::int64_t configured_mb, const std::filesystem::path& data_dir);

}  // namespace talvik::framework
