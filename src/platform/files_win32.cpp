// Files on Windows: wide paths throughout (a narrow path would go through the ANSI code page
// and lose every character outside it), the C runtime's descriptors for Fd, and MoveFileExW
// for the atomic replace.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/wide.h"

namespace talvik::platform {
namespace fs = std::filesystem;

// The generic condition of a Windows error, so that callers compare with std::errc as on
// POSIX (file_exists, no_such_file_or_directory, permission_denied).
std::error_code windows_error(unsigned long code) noexcept {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return std::make_error_code(std::errc::permission_denied);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_DIR_NOT_EMPTY: return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return std::make_error_code(std::errc::invalid_argument);
    case ERROR_FILENAME_EXCED_RANGE: return std::make_error_code(std::errc::filename_too_long);
    default: return {static_cast<int>(code), std::system_category()};
  }
}

namespace {

// A rename over a file that a reader (an antivirus scan, the indexer, a backup) holds open for a
// moment fails with a sharing violation; it succeeds once they let go.
bool move_file(const fs::path& from, const fs::path& to, DWORD flags, std::error_code& ec) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD err = GetLastError();
    ec = windows_error(err);
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 20) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
  }
}

// The CRT's permission bits carry only "read-only": a mode without the owner's write bit makes
// a read-only file, as chmod would.
int crt_mode(mode_t mode) { return (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD; }

std::expected<fs::path, std::error_code> write_temp(const fs::path& path, std::string_view bytes,
                                                    mode_t mode) {
  std::random_device rd;
  std::uint64_t rnd = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{:016x}", rnd);
  Fd fd(::_wopen(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 crt_mode(mode | 0200)));
  if (!fd.valid()) return std::unexpected(last_error());
  std::error_code ec = write_all(fd.get(), bytes);
  if (!ec && ::_commit(fd.get()) != 0) ec = last_error();
  if (std::error_code close_ec = fd.close(); !ec) ec = close_ec;
  if (!ec && (mode & 0200) == 0 && ::_wchmod(tmp.c_str(), _S_IREAD) != 0) ec = last_error();
  if (ec) {
    ::_wunlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return tmp;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::_close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::error_code Fd::close() noexcept {
  int fd = release();
  if (fd < 0) return {};
  return ::_close(fd) == 0 ? std::error_code() : last_error();
}

std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

Fd open_for_read(const fs::path& path) noexcept {
  return Fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
}

Fd open_for_write(const fs::path& path, mode_t mode) noexcept {
  return Fd(::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                     crt_mode(mode)));
}

Fd create_new(const fs::path& path, mode_t mode) noexcept {
  return Fd(::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                     crt_mode(mode)));
}

std::FILE* open_stream_for_read(const fs::path& path) noexcept {
  // "N": the C runtime's no-inherit flag.
  return ::_wfopen(path.c_str(), L"rbN");
}

long long read_some(int fd, void* data, std::size_t size) noexcept {
  const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    int n = ::_read(fd, data, chunk);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::error_code write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    int n = ::_write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  Fd fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  // A file that another writer is replacing this instant (MoveFileExW over it) refuses to open
  // until the replace is done; POSIX readers never see that moment.
  // (A folder refuses the same way, for good.)
  const auto is_folder = [&] {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  for (int attempt = 0; !fd.valid() && errno == EACCES && attempt < 20 && !is_folder(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
    fd = Fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  }
  if (!fd.valid()) {
    std::error_code ec = last_error();
    return make_error(
        ec == std::errc::no_such_file_or_directory ? ErrorCode::kNotFound : ErrorCode::kInternal,
        ec.message());
  }
  std::string out;
  struct _stat64 st {};
  if (::_fstat64(fd.get(), &st) == 0 && (st.st_mode & _S_IFREG) != 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    int n = ::_read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(ErrorCode::kInternal, last_error().message());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::error_code write_file_replace(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto tmp = write_temp(path, bytes, mode);
  if (!tmp) return tmp.error();
  std::error_code ec;
  if (!move_file(*tmp, path, MOVEFILE_REPLACE_EXISTING, ec)) {
    ::_wunlink(tmp->c_str());
    return ec;
  }
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (std::error_code ec = write_file_replace(path, bytes, mode)) {
    return make_error(ErrorCode::kInternal, ec.message());
  }
  return {};
}

std::error_code write_file_new(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto tmp = write_temp(path, bytes, mode);
  if (!tmp) return tmp.error();
  // Without MOVEFILE_REPLACE_EXISTING the move publishes the file only if the name is free.
  std::error_code ec;
  if (!move_file(*tmp, path, 0, ec)) {
    ::_wunlink(tmp->c_str());
    return ec;
  }
  return {};
}

std::error_code rename_noreplace(const fs::path& from, const fs::path& to) {
  // A move onto the very same name counts as done for MoveFileExW; here the name is taken.
  if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return std::make_error_code(std::errc::file_exists);
  }
  std::error_code ec;
  if (!move_file(from, to, 0, ec)) return ec;
  return {};
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  // Windows compares names without regard to case.
  auto same = [](const fs::path& x, const fs::path& y) {
    return CompareStringOrdinal(x.c_str(), -1, y.c_str(), -1, TRUE) == CSTR_EQUAL;
  };
  auto [mismatch, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end(), same);
  return mismatch == b.end();
}

}  // namespace talvik::platform
