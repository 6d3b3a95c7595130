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
#include <vector>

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

namespace {

// The byte the lock takes, at 2^62: far past any note. A Windows byte-range lock also bars other
// handles from reading the bytes it covers, and the note must stay readable to lock_holder.
constexpr DWORD kLockOffsetHigh = 0x40000000;

bool lock_byte(HANDLE h, DWORD flags) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlock_byte(HANDLE h) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(h, 0, 1, 0, &at);
}

std::string read_note(HANDLE h) {
  std::string note;
  char buf[256];
  std::uint64_t at = 0;
  while (note.size() <= 4096) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, &where) || n == 0) break;
    note.append(buf, n);
    at += n;
  }
  while (!note.empty() && (note.back() == '\n' || note.back() == '\0')) note.pop_back();
  return note;
}

// The holder writes its note right after it takes the lock; a look in between finds the file
// still empty, so look again for a moment.
std::string holder_note(HANDLE h) {
  std::string holder;
  for (int i = 0; i < 50 && (holder = read_note(h)).empty(); ++i) Sleep(2);
  return holder;
}

std::string system_text(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

// A descriptor of the C runtime that owns `h` (closing it closes the handle); -1 on failure,
// the handle then closed.
int own_handle(HANDLE h, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

}  // namespace

Result<Fd> lock_file(const fs::path& path, std::string_view note) {
  const std::string name = path_to_utf8(path);
  // Not inheritable (no security attributes): a child never carries the lock.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return make_error(ErrorCode::kInternal,
                      fmt::format("{}: {}", name, windows_error(GetLastError()).message()));
  }
  // lock_holder looks by taking a shared lock for an instant (Windows cannot ask without
  // taking); a start that meets that instant tries again, and only a real holder stays.
  bool locked = false;
  for (int attempt = 0; attempt < 10 && !(locked = lock_byte(h, LOCKFILE_EXCLUSIVE_LOCK));
       ++attempt) {
    const DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      CloseHandle(h);
      return make_error(ErrorCode::kInternal, fmt::format("{}: {}", name, system_text(err)));
    }
    Sleep(1);
  }
  if (!locked) {
    std::string holder = holder_note(h);
    CloseHandle(h);
    return make_error(ErrorCode::kAlreadyExists, std::move(holder));
  }
  DWORD wrote = 0;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h) ||
      !WriteFile(h, note.data(), static_cast<DWORD>(note.size()), &wrote, nullptr) ||
      wrote != note.size()) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return make_error(ErrorCode::kInternal, fmt::format("{}: {}", name, system_text(err)));
  }
  const int fd = own_handle(h, _O_RDWR);
  if (fd < 0) return make_error(ErrorCode::kInternal, fmt::format("{}: no descriptor", name));
  return Fd(fd);
}

std::optional<std::string> lock_holder(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> holder;
  if (lock_byte(h, 0)) {
    unlock_byte(h);
  } else if (GetLastError() == ERROR_LOCK_VIOLATION) {
    holder = holder_note(h);
  }
  CloseHandle(h);
  return holder;
}

Result<std::pair<Fd, Fd>> make_pipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
    return make_error(ErrorCode::kInternal, "pipe: " + system_text(GetLastError()));
  }
  Fd r(own_handle(read_end, _O_RDONLY));
  Fd w(own_handle(write_end, _O_WRONLY));
  if (!r.valid() || !w.valid()) return make_error(ErrorCode::kInternal, "pipe: no descriptor");
  return std::pair<Fd, Fd>(std::move(r), std::move(w));
}

Result<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  for (;;) {
    char c = 0;
    // A pipe whose writers are all gone reads as its end (the C runtime maps a broken pipe so).
    const int n = ::_read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(ErrorCode::kInternal, "read: " + last_error().message());
    if (n == 0) return make_error(ErrorCode::kInvalidArgument, "the stream ended before a line");
    if (c == '\n') return line;
    if (line.size() >= limit) return make_error(ErrorCode::kInvalidArgument, "line too long");
    line.push_back(c);
  }
}

void wait_for_end(int fd) {
  char buf[256];
  for (;;) {
    const int n = ::_read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

Status set_cloexec(int fd) {
  const intptr_t h = ::_get_osfhandle(fd);
  if (h == -1 || !SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, 0)) {
    return make_error(ErrorCode::kInternal, "SetHandleInformation: " + system_text(GetLastError()));
  }
  return {};
}

int adopt_inherited_handle(std::uintptr_t value) noexcept {
  HANDLE h = reinterpret_cast<HANDLE>(value);
  DWORD flags = 0;
  if (value == 0 || !GetHandleInformation(h, &flags)) return -1;
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return ::_open_osfhandle(static_cast<intptr_t>(value), _O_BINARY);
}

bool writable_by_this_account(const fs::path& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  // The read-only attribute is left aside: whoever may write the file's data may also clear it.
  const SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  GetFileSecurityW(path.c_str(), what, nullptr, 0, &size);
  if (size == 0) return true;
  std::vector<unsigned char> sd(size);
  HANDLE token = nullptr;
  HANDLE impersonation = nullptr;
  if (!GetFileSecurityW(path.c_str(), what, sd.data(), size, &size) ||
      !OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token)) {
    return true;
  }
  const BOOL duplicated = DuplicateToken(token, SecurityImpersonation, &impersonation);
  CloseHandle(token);
  if (!duplicated) return true;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  DWORD wanted = FILE_WRITE_DATA;
  MapGenericMask(&wanted, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  const BOOL checked =
      AccessCheck(reinterpret_cast<PSECURITY_DESCRIPTOR>(sd.data()), impersonation, wanted,
                  &mapping, &privileges, &privileges_size, &granted, &allowed);
  CloseHandle(impersonation);
  return !checked || allowed != FALSE;
}

}  // namespace talvik::platform
