/*
 * Wraps POSIX descriptors and builds on them whole-file reads, crash-safe writes, advisory locks,
 * pipes and stream helpers. A write goes through `write_temp`, which fills and syncs a sibling
 * file; a rename or hard link then gives it the final name, and `sync_parent` makes that name
 * durable. Locks live on the open descriptor, so `lock_file` hands back the `Fd` that carries one,
 * while `lock_holder` only queries. Failures are taken from errno through `last_error`, which has
 * to run before another call can overwrite it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace talvik::platform {
namespace fs = std::filesystem;
namespace {

// Flushes the directory entry, since fsync on a file does not cover its name. It is best effort:
// the new name is already in place when callers get here, so a failure is not reported. A bare
// name such as "a.json" has an empty parent and syncs "." instead.
void sync_parent(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// Writes a fully synced temporary file beside `path` and returns its name. The name is
// unguessable and opened O_EXCL | O_NOFOLLOW, so that nothing planted beside `path` is written.
std::expected<fs::path, std::error_code> write_temp(const fs::path& path, std::string_view bytes,
                                                    mode_t mode) {
  std::random_device rd;
  // Two 32-bit draws fill the 64 bits, printed as 16 hex digits. Appending to the full path keeps
  // the temporary file in the target's directory, and a later rename or link cannot cross file
  // systems.
  std::uint64_t rnd = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{:016x}", rnd);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return std::unexpected(last_error());
  std::error_code ec = write_all(fd.get(), bytes);
  // The data must reach the disk before the name is published; otherwise a crash could leave the
  // final name on an empty or partial file.
  if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
  // The close runs even after an earlier failure, but its error counts only if nothing failed
  // before it, so the first cause is reported.
  if (std::error_code close_ec = fd.close(); !ec) ec = close_ec;
  if (ec) {
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return tmp;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::error_code Fd::close() noexcept {
  // Ownership is dropped before the close, so the destructor cannot close the same number again
  // after a failure, when it may already belong to another open file.
  int fd = release();
  if (fd < 0) return {};
  return ::close(fd) == 0 ? std::error_code() : last_error();
}

std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

Fd open_for_read(const fs::path& path) noexcept {
  return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

Fd open_for_write(const fs::path& path, mode_t mode) noexcept {
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
}

Fd create_new(const fs::path& path, mode_t mode) noexcept {
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
}

std::FILE* open_stream_for_read(const fs::path& path) noexcept {
  return std::fopen(path.c_str(), "rbe");
}

long long read_some(int fd, void* data, std::size_t size) noexcept {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::error_code write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // After a short write the loop resumes at the first unwritten byte: if 4 of 10 bytes went out,
    // the view now holds the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    std::error_code ec = last_error();
    return make_error(
        ec == std::errc::no_such_file_or_directory ? ErrorCode::kNotFound : ErrorCode::kInternal,
        ec.message());
  }
  std::string out;
  struct stat st {};
  // The size is only a hint to avoid reallocations. The loop below reads until 0, so a file that
  // grows, or reports size 0, is still read to its end.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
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
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    std::error_code ec = last_error();
    ::unlink(tmp->c_str());
    return ec;
  }
  sync_parent(path);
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
  // A hard link publishes the finished file under its final name only if that name is free.
  std::error_code ec;
  // On success both names refer to the same file, and the unlink below removes just the temporary
  // one.
  if (::link(tmp->c_str(), path.c_str()) != 0) {
    ec = last_error();
    if (ec != std::errc::file_exists) {
      // File systems without hard links: fall back to a no-replace rename.
      if (std::error_code rn = rename_noreplace(*tmp, path); !rn) {
        sync_parent(path);
        return {};
      } else if (rn == std::errc::file_exists) {
        // Any other rename failure leaves the link error in `ec`, and that is what the caller
        // gets.
        ec = rn;
      }
    }
  }
  ::unlink(tmp->c_str());
  if (!ec) sync_parent(path);
  return ec;
}

std::error_code rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  std::error_code ec = last_error();
  // EINVAL means the file system rejects the flag, ENOSYS that the kernel lacks the call. Other
  // errors are real answers, "file exists" among them.
  if (ec != std::errc::invalid_argument && ec != std::errc::function_not_supported) return ec;
  // No RENAME_NOREPLACE on this file system: check, then rename. A directory that appears in
  // between is still caught when it is not empty, since rename(2) refuses to replace one.
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as a taken name.
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  // The walk stops at the first difference or at the end of either path. Reaching the end of `b`
  // means all of `outer` is a prefix; with outer "/a/b" and inner "/a" it stops at "b", and the
  // result is false.
  auto [mismatch, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return mismatch == b.end();
}

namespace {

struct flock whole_file(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 reaches to the end of the file however far it grows, so the lock also covers a note
  // written later.
  fl.l_len = 0;
  return fl;
}

// Reads from offset 0 with pread, leaving the file position alone, so callers can poll it.
// Trailing newlines and NULs are trimmed, hence a file holding nothing else reads as empty.
std::string read_note(int fd) {
  std::string note;
  char buf[256];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    // Bounds the note for a large file: with full 256-byte reads, 17 are kept (4352 bytes) and the
    // 18th is dropped.
    if (n <= 0 || note.size() > 4096) break;
    note.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  while (!note.empty() && (note.back() == '\n' || note.back() == '\0')) note.pop_back();
  return note;
}

}  // namespace

Result<Fd> lock_file(const fs::path& path, std::string_view note) {
  // O_TRUNC is left out on purpose: the lock is not held yet, and truncating here would wipe the
  // current holder's note.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return make_error(ErrorCode::kInternal,
                      fmt::format("{}: {}", path.string(), last_error().message()));
  }
  struct flock fl = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      // The holder writes its note right after it takes the lock; a look in between finds the
      // file still empty, so look again for a moment.
      std::string holder;
      // Up to 50 looks 2 ms apart, about 100 ms in all; after that the message is simply empty.
      for (int i = 0; i < 50 && (holder = read_note(fd.get())).empty(); ++i) {
        ::usleep(2000);
      }
      return make_error(ErrorCode::kAlreadyExists, holder);
    }
    return make_error(ErrorCode::kInternal,
                      fmt::format("{}: {}", path.string(), last_error().message()));
  }
  // Truncating first removes a longer old note: "99" written over "12345" would read "99345". On
  // failure `fd` closes on return, which also gives up the lock.
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), note.data(), note.size(), 0) != static_cast<ssize_t>(note.size())) {
    return make_error(ErrorCode::kInternal,
                      fmt::format("{}: {}", path.string(), last_error().message()));
  }
  return fd;
}

std::optional<std::string> lock_holder(const fs::path& path) {
  // The file lives in a folder another account may own (the agent asks about its framework's):
  // a FIFO put there must not hold the caller in open(), nor anything but a file be read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // F_OFD_GETLK asks whether a write lock could be had, without taking one.
  struct flock fl = whole_file(F_WRLCK);
  // The kernel overwrites `fl` with a conflicting lock, or sets F_UNLCK if none stands in the way.
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  std::string holder;
  for (int i = 0; i < 50 && (holder = read_note(fd.get())).empty(); ++i) ::usleep(2000);
  // May be empty, which still means the lock is held, unlike nullopt.
  return holder;
}

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  // pipe2 sets the flag as it creates the ends, leaving no gap in which another thread's fork and
  // exec could inherit them.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return make_error(ErrorCode::kInternal, "pipe: " + last_error().message());
  }
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

Result<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(ErrorCode::kInternal, "read: " + last_error().message());
    if (n == 0) return make_error(ErrorCode::kInvalidArgument, "the stream ended before a line");
    if (c == '\n') return line;
    // Tested after the line break, so a line of exactly `limit` bytes passes: with limit 3,
    // "abc\n" returns "abc", while "abcd" fails at "d", already consumed.
    if (line.size() >= limit) return make_error(ErrorCode::kInvalidArgument, "line too long");
    line.push_back(c);
  }
}

// On a pipe the end comes once every copy of the write end is closed, including those held by
// other processes.
void wait_for_end(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// access(2) checks the real user and group ids, not the effective ones; a missing file gives
// false.
bool writable_by_this_account(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

Status set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  // The existing flags are read first and kept, with FD_CLOEXEC added.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return make_error(ErrorCode::kInternal, "fcntl: " + last_error().message());
  }
  return {};
}

}  // namespace talvik::platform
