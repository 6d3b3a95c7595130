/*
 * Prepares the data folder, claims it for one process and works out how large the database may
 * grow. The lock file lives inside the folder, so the folder has to be made before the lock is
 * taken. Failing to create the folder or take the lock is returned to the caller, while
 * permissions that cannot be tightened are only logged.
 */
#include "framework/data_dir.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/log.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvik::framework {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "talvik";

#ifndef _WIN32
// Drops every group and other bit of an existing path; logs what it changed.
void tighten(const fs::path& path, mode_t keep) {
  struct stat st {};
  // A missing path needs no work. Symbolic links are left alone because chmod would follow them
  // and change the target.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  mode_t mode = st.st_mode & 07777;
  if ((mode & ~keep) == 0) return;
  // Masking only removes bits: with keep 0600, 0644 becomes 0600, while 0400 passes the test above
  // and stays as it is.
  mode_t want = mode & keep;
  if (::chmod(path.c_str(), want) != 0) {
    log::warn(kTarget, "数据文件权限无法收紧",
              {{"path", path.string()}, {"error", std::generic_category().message(errno)}});
    return;
  }
  log::warn(kTarget, fmt::format("数据文件权限已收紧为 {:04o}（原为 {:04o}）", want, mode),
            {{"path", path.string()}});
}
#endif

}  // namespace

Status secure_data_dir(const fs::path& data_dir, const fs::path& db) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    if (data_dir.has_parent_path()) fs::create_directories(data_dir.parent_path(), ec);
    // An error from making the parents is dropped, since creating the folder itself then fails and
    // gives the error to report.
    ec.clear();
#ifndef _WIN32
    // Passing 0700 here means the folder is never open to others, even briefly. EEXIST may mean a
    // plain file of that name, which the check below turns into an error.
    if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
    }
#else
    fs::create_directory(data_dir, ec);
#endif
    if (!ec && !fs::is_directory(data_dir)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      return make_error(ErrorCode::kInternal,
                        fmt::format("创建数据目录失败 {}: {}", data_dir.string(), ec.message()));
    }
  }
#ifndef _WIN32
  // A folder made by an older version or by hand may be open to everyone.
  tighten(data_dir, 0700);
  // O_EXCL: create the database with its final mode, never widen one that exists. SQLite then
  // opens the empty file as a new database.
  int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // No descriptor is the normal result when the database already exists; the loop below then
  // corrects its mode.
  if (fd >= 0) ::close(fd);
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    tighten(fs::path(db.string() + std::string(suffix)), 0600);
  }
#endif
  return {};
}

Result<platform::Fd> lock_data_dir(const fs::path& data_dir) {
  auto fd = platform::lock_file(data_dir / kDataDirLockName, std::to_string(::getpid()));
  if (fd) return fd;
  // Only a lock held elsewhere gets the special message, where the error's text is the holder's
  // pid; other errors pass through unchanged.
  if (fd.error().code() != ErrorCode::kAlreadyExists) return fd;
  const std::string& note = fd.error().message();
  return make_error(ErrorCode::kAlreadyExists,
                    fmt::format("数据目录已被另一个 talvik 进程使用（pid {}）: {}",
                                note.empty() ? "?" : note, data_dir.string()));
}

std::int64_t db_budget_bytes(std::int64_t configured_mb, const fs::path& data_dir) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  constexpr std::int64_t kDefault = 2048 * kMiB;
  if (configured_mb < 0) return 0;
  // Values above INT64_MAX / kMiB would overflow when multiplied, so they are capped; 512 gives
  // 536870912.
  if (configured_mb > 0)
    return configured_mb > (INT64_MAX / kMiB) ? INT64_MAX : configured_mb * kMiB;
  std::error_code ec;
  const fs::space_info disk = fs::space(data_dir, ec);
  if (ec || disk.capacity == 0 || disk.capacity == static_cast<std::uintmax_t>(-1)) return kDefault;
  // Uses total capacity, not free space: a 10 GiB disk gives 1 GiB, and from 20 GiB upwards the 2
  // GiB limit applies.
  return std::min<std::int64_t>(kDefault, static_cast<std::int64_t>(disk.capacity / 10));
}

}  // namespace talvik::framework
