#pragma once
// Files for the whole tree: an owned descriptor, whole-file reads, and writes that never leave a
// half-written or briefly over-readable file under the final name. POSIX systems (files.cpp)
// and Windows (files_win32.cpp, where a descriptor is the C runtime's and the replace is
// MoveFileExW) share this interface.
//
// The functions that return `std::error_code` are the building blocks for callers that word
// their own errors; `read_file` and `write_file_atomic` are the plain edge, with the system's
// text as the message.
//
// Thread safety: the free functions may be called from any thread; an `Fd` is owned by one.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.h"

namespace talvik::platform {

// Paths from and to UTF-8 text. On Windows a path made from a narrow string is read in the
// ANSI code page, which mangles every character outside it (a folder named 应用, say); text
// that names a file (settings, command lines, messages) is UTF-8 throughout this tree.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

#ifdef _WIN32
// A Windows error code as an error_code that compares with std::errc where one fits
// (file_exists, no_such_file_or_directory, permission_denied, ...).
std::error_code windows_error(unsigned long code) noexcept;
#endif

// A file descriptor closed when it goes out of scope. -1 holds nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership; the caller closes the result.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and says whether the close succeeded (a write error can surface only here).
  std::error_code close() noexcept;

 private:
  int fd_;
};

// errno as an error_code.
std::error_code last_error() noexcept;

// Opens an existing file for reading. An invalid Fd (last_error() says why) on failure.
Fd open_for_read(const std::filesystem::path& path) noexcept;
// Creates `path` (with `mode`) or truncates it, for writing; a symbolic link at `path` is
// refused, never followed (POSIX; Windows makes no link without privileges an app lacks).
Fd open_for_write(const std::filesystem::path& path, mode_t mode) noexcept;
// Creates `path` (with `mode`) only if nothing is there; errno EEXIST otherwise.
Fd create_new(const std::filesystem::path& path, mode_t mode) noexcept;
// A C stream reading `path` in binary, not inherited by children; nullptr with errno set.
std::FILE* open_stream_for_read(const std::filesystem::path& path) noexcept;
// Reads up to `size` bytes, retrying EINTR: the count, 0 at the end, -1 on failure.
long long read_some(int fd, void* data, std::size_t size) noexcept;

// Writes all of `bytes`, retrying short writes and EINTR.
std::error_code write_all(int fd, std::string_view bytes) noexcept;

// The whole file. kNotFound when it does not exist, kInternal otherwise.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to a new temporary file beside `path` (created with `mode`, so the bytes are
// never readable by more than `mode` allows), flushes it to disk, renames it over `path` and
// flushes the folder. A reader sees the old file or the new one, never a part.
std::error_code write_file_replace(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode);
// The same as a Status (kInternal, with the system's text).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0644);

// Like write_file_replace, but fails with errc::file_exists, writing nothing, when `path`
// already exists (also when another process creates it at the same moment).
std::error_code write_file_new(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode);

// Renames to a name that must not exist yet; errc::file_exists if it does.
std::error_code rename_noreplace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Whether `inner` is `outer` or lies below it once both are resolved: symbolic links and ".."
// followed as far as the paths exist, then compared element by element (so "/a/bc" is not
// inside "/a/b"). False when either cannot be resolved. The one containment check for paths
// that outside input names.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// An exclusive lock on the whole of `path` (created 0600 when missing), held for as long as the
// returned descriptor stays open. The kernel drops it when the holder ends, however it ends, so
// the file a SIGKILLed process leaves behind never blocks the next one. The lock belongs to the
// open file (Linux open-file-description locks): a second `lock_file` on the same path fails
// even inside the same process, and it is not inherited across exec (the descriptor is
// close-on-exec). On success the file holds `note` (the caller writes its pid there).
// Windows: LockFileEx on one byte far past the note (a Windows lock also bars reading the bytes
// it covers, and the note must stay readable); the lock belongs to the handle, so the same holds.
// Fails with kAlreadyExists when another holder has it, the message being that holder's note;
// kInternal with the system's text otherwise.
Result<Fd> lock_file(const std::filesystem::path& path, std::string_view note);

// The note of whoever holds the lock on `path`, or nullopt when nobody does (or the file does
// not exist). Looks without taking the lock, so it never gets in a holder's way.
std::optional<std::string> lock_holder(const std::filesystem::path& path);

// A pipe, both ends close-on-exec (Windows: not inheritable): {read end, write end}.
Result<std::pair<Fd, Fd>> make_pipe();

// The bytes up to the first line break (not included) read from `fd`, at most `limit` of them;
// fails (kInvalidArgument) when the stream ends or the limit passes before a line break, and
// kInternal on a read error. Reads one byte at a time, so nothing after the line is consumed.
Result<std::string> read_line(int fd, std::size_t limit);

// Blocks until reading `fd` reports the end of the stream (or fails), discarding what it reads.
void wait_for_end(int fd);

// Sets close-on-exec on a descriptor the process inherited (Windows: makes its handle
// non-inheritable).
Status set_cloexec(int fd);

#ifdef _WIN32
// A descriptor for a handle this process inherited, given by the value its parent passed on
// (see SpawnOptions::pass_fd_env), made non-inheritable so that it goes no further. -1 when the
// value names no open handle.
int adopt_inherited_handle(std::uintptr_t value) noexcept;
#endif

// Whether this account may write the file at `path` (POSIX: access(W_OK); Windows: the file's
// access rules checked against this process's token). Windows answers true when it cannot
// tell, so that a caller guarding a file against writers errs on the guarded side.
bool writable_by_this_account(const std::filesystem::path& path);

}  // namespace talvik::platform
