/*
 * Converts between UTF-8 text and paths, and reads, compares and replaces whole files. Failures
 * come back as error values that name the path, except in the comparison, where they count as "not
 * the same". Replacing a file goes through a uniquely named sibling that is written, flushed,
 * closed and then renamed over the target, in that order; Windows and POSIX have their own
 * versions of this and of folder creation.
 */
#include "launcher/files.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvik::launcher {
namespace fs = std::filesystem;

namespace {

// The text reads like "read a.txt: No such file or directory": the operation, the path and the
// system's message.
std::unexpected<Error> io_error(std::string what, const fs::path& path, std::error_code ec) {
  return make_error(ErrorCode::kInternal, what + " " + utf8_from_path(path) + ": " + ec.message());
}

std::atomic<unsigned> tempCounter{0};

// The name stays in the target's folder so that the rename does not cross file systems. For
// "a.json" in process 42 the first one is ".a.json.tmp-42-0"; the counter keeps threads of one
// process apart.
fs::path temp_sibling(const fs::path& path) {
  std::string name = "." + utf8_from_path(path.filename()) + ".tmp-";
#ifdef _WIN32
  name += std::to_string(GetCurrentProcessId());
#else
  name += std::to_string(getpid());
#endif
  name += "-" + std::to_string(tempCounter.fetch_add(1));
  return path.parent_path() / path_from_utf8(name);
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_from_path(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return io_error("read", path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::string out;
  char buf[65536];
  // The last block is usually short: `read` then fails but `gcount` is above zero. A file of 70000
  // bytes comes in as 65536 and 4464.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (in.bad()) return io_error("read", path, std::make_error_code(std::errc::io_error));
  return out;
}

bool same_content(const fs::path& path, std::span<const std::byte> bytes) {
  std::error_code ec;
  // The size check settles most changes without reading the file. `ec` is tested last because
  // `file_size` sets it.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != bytes.size() || ec) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> buf(65536);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t want = std::min(buf.size(), bytes.size() - pos);
    if (!in.read(buf.data(), static_cast<std::streamsize>(want))) return false;
    if (std::memcmp(buf.data(), bytes.data() + pos, want) != 0) return false;
    pos += want;
  }
  // The file may have grown since its size was taken.
  return in.peek() == std::char_traits<char>::eof();
}

#ifdef _WIN32

Status mkdir_all(const fs::path& dir, unsigned /*mode*/) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_error("create folder", dir, ec);
  return {};
}

Status write_file_atomic(const fs::path& path, std::span<const std::byte> bytes, unsigned) {
  const fs::path tmp = temp_sibling(path);
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return io_error("write", path,
                    std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
  std::size_t pos = 0;
  DWORD err = 0;
  while (pos < bytes.size()) {
    // WriteFile takes a 32-bit count, so large contents go out in pieces of at most 1 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - pos, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + pos, chunk, &written, nullptr)) {
      err = GetLastError();
      break;
    }
    pos += written;
  }
  if (err == 0 && !FlushFileBuffers(h)) err = GetLastError();
  // The handle was opened without sharing, so it must be closed before the file can be moved.
  CloseHandle(h);
  if (err == 0 &&
      !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
  }
  // `err` was saved earlier because DeleteFileW may change the last error.
  if (err != 0) {
    DeleteFileW(tmp.c_str());
    return io_error("write", path, std::error_code(static_cast<int>(err), std::system_category()));
  }
  return {};
}

#else

Status mkdir_all(const fs::path& dir, unsigned mode) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    // The root is not created, and a trailing slash yields an empty last part. "/a/b/" thus
    // creates "/a" and then "/a/b".
    if (part == partial.root_path() || part.empty()) continue;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    // Saved before `stat` can overwrite it. Trying `mkdir` first and looking afterwards also copes
    // with another process creating the same folder in between.
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return io_error("create folder", partial, std::error_code(err, std::generic_category()));
  }
  return {};
}

Status write_file_atomic(const fs::path& path, std::span<const std::byte> bytes, unsigned mode) {
  const fs::path tmp = temp_sibling(path);
  // O_EXCL makes the open fail if the name is taken, so an existing file is not written into.
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return io_error("write", path, std::error_code(errno, std::generic_category()));
  int err = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + pos, bytes.size() - pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // `write` may take fewer bytes than asked for; the loop goes on from where it stopped.
    pos += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that after a crash the target's name does not point
  // to contents that never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after a failure, and an earlier error is kept over one from
  // `close`.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return io_error("write", path, std::error_code(err, std::generic_category()));
  }
  return {};
}

#endif

}  // namespace talvik::launcher
