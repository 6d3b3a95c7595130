// Worker processes and their sandbox on Linux: posix_spawn with one extra descriptor, rlimits,
// Landlock (raw system calls: glibc 2.36 has no wrappers), namespaces, and a seccomp-bpf filter.
#include "platform/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

namespace talvik::platform {

namespace {

// This uses the GNU form of strerror_r, which returns a pointer that may lead to a static string
// instead of buf, so the text has to come from the return value and not from the buffer.
std::string errno_text(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace

std::string signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    case SIGSYS: return "SIGSYS";
    case SIGTERM: return "SIGTERM";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGXCPU: return "SIGXCPU";
    case SIGTRAP: return "SIGTRAP";
    default: return fmt::format("signal {}", sig);
  }
}

// ---- WorkerProcess ---------------------------------------------------------------------------

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      exit_(std::move(other.exit_)) {}

// The assignment destroys this object and rebuilds it in place with the move constructor. A worker
// held before is therefore killed, reaped and its channel closed before the new one is taken over.
// The self-check matters, since without it a self-assignment would kill its own worker.
WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    this->~WorkerProcess();
    new (this) WorkerProcess(std::move(other));
  }
  return *this;
}

// A worker that has not been waited for is killed and then reaped here, so destruction blocks
// until the kernel has let the process go and leaves no zombie. A moved-from object has -1 in both
// pid_ and fd_ and does nothing.
WorkerProcess::~WorkerProcess() {
  if (pid_ > 0 && !exit_) {
    kill();
    wait();
  }
  if (fd_ >= 0) ::close(fd_);
}

void WorkerProcess::kill() noexcept {
  // Until it is reaped the pid cannot pass to another process.
  if (pid_ > 0 && !exit_) ::kill(pid_, SIGKILL);
}

// The first call reaps the process and stores the outcome in exit_, and later calls return that
// copy. This is also what makes kill() and the destructor leave the pid alone afterwards, when the
// kernel may give the number to another process. Without a valid pid the default result is
// returned and nothing is stored.
WorkerExit WorkerProcess::wait() {
  if (exit_) return *exit_;
  WorkerExit result;
  if (pid_ <= 0) return result;
  int status = 0;
  pid_t r;
  do {
    // A signal handled in this process can interrupt the blocking call without the worker having
    // ended, so EINTR starts it again.
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    if (WIFSIGNALED(status)) {
      result.signalled = true;
      result.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    }
  }
  exit_ = result;
  return result;
}

// Reads the VmRSS line of the process's status file, which is in kB: "VmRSS: 5120 kB" gives 5120 *
// 1024 = 5242880. The result is 0 for a pid that is not positive, a process that is gone, or a
// zombie, which has no such line.
std::uint64_t resident_bytes(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Starts the program with one end of a socket pair as descriptor kWorkerChannelFd and returns the
// other end with the pid. The program path is used as it is, without a PATH search, and becomes
// argv[0]; args follow it. The worker gets just the variables in env and nothing of this process's
// environment.
Result<WorkerProcess> spawn_worker(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, bool inherit_stderr) {
  int sv[2];
  // Close-on-exec keeps both ends out of other programs started at the same time. A stray copy of
  // the worker's end would hold the channel open after the worker had died.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return make_error(ErrorCode::kInternal, fmt::format("socketpair: {}", errno_text(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 onto the same number would keep close-on-exec; the pair's ends are never 3 and 3 at
  // once, but the child's end may be 3 itself: move it out of the way first.
  int rc = posix_spawn_file_actions_adddup2(&actions, sv[1], kWorkerChannelFd);
  // File actions run in the order they were added. The channel is duplicated before 0, 1 and 2 are
  // opened because the pair may have landed on one of those numbers, and opening /dev/null there
  // first would replace it.
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && !inherit_stderr) {
    rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // This comes last and closes everything above the channel, so descriptors that lack
  // close-on-exec do not reach the worker either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerChannelFd + 1);
  // Blocked and ignored signals survive exec. An empty mask and default dispositions give the
  // worker a normal start, whatever this process or the calling thread has blocked or ignored.
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string path = program.string();
  // The arrays hold pointers into path, args and env, which outlive the posix_spawn call. The
  // casts are there because its signature takes char* and not const char*; both arrays must end
  // with a null pointer.
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno, so rc carries
  // the first failure from the file actions down to the error mapping below. After an earlier
  // failure no process is started.
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    ErrorCode code = ErrorCode::kInternal;
    if (rc == ENOENT || rc == ENOTDIR) code = ErrorCode::kNotFound;
    if (rc == EACCES || rc == EPERM || rc == ENOEXEC) code = ErrorCode::kPermissionDenied;
    return make_error(code, fmt::format("{}: {}", path, errno_text(rc)));
  }
  // From here the returned object owns both the pid and this end of the channel. The worker's end
  // was closed above on success too, so that reading here reports end of file once the worker is
  // gone.
  return WorkerProcess(pid, sv[0]);
}

// ---- The sandbox -----------------------------------------------------------------------------

std::string SandboxReport::summary() const {
  std::string s = fmt::format("seccomp={} files={}", seccomp ? "on" : "off", files());
  if (landlock_abi > 0) s += fmt::format(" (abi {})", landlock_abi);
  s += fmt::format(" memory_limit={}", memory_limit ? "on" : "off");
  if (nice > 0) s += fmt::format(" nice={}", nice);
  for (const auto& w : warnings) s += "; " + w;
  return s;
}

namespace {

// Soft and hard limit get the same value. An unprivileged process cannot raise a hard limit again,
// so code running later cannot undo this, even though prlimit64 stays on the seccomp list.
bool set_limit(int resource, std::uint64_t value) {
  rlimit rl{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  return ::setrlimit(resource, &rl) == 0;
}

// ---- Landlock

int landlock_create(const landlock_ruleset_attr* attr, std::size_t size, std::uint32_t flags) {
  return static_cast<int>(::syscall(__NR_landlock_create_ruleset, attr, size, flags));
}

constexpr std::uint64_t kFsReadOnly =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// ABI 1 has its rights in consecutive bits with MAKE_SYM as the highest, bit 12, so (1 << 13) - 1
// = 0x1fff covers them. Later rights are added just when the running kernel knows them, because it
// refuses a ruleset with unknown bits. The #ifdefs deal with older kernel headers at build time.
std::uint64_t fs_rights(int abi) {
  std::uint64_t all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // the 13 rights of ABI 1
#ifdef LANDLOCK_ACCESS_FS_REFER
  if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
  if (abi >= 3) all |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
  return all;
}

// Rights that make sense on a file (a rule on a file with directory rights is refused).
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
                                      | LANDLOCK_ACCESS_FS_TRUNCATE
#endif
    ;

// Allows access to path and, for a directory, to everything beneath it. O_PATH is enough to name
// the object and needs no read permission on it. The rights must be a subset of those the ruleset
// handles or the kernel rejects the rule. A path that does not exist gives false.
bool add_rule(int ruleset, const std::filesystem::path& path, std::uint64_t access) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) access &= kFileRights;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access;
  rule.parent_fd = fd;
  long rc = ::syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  ::close(fd);
  return rc == 0;
}

// The system paths every dynamically linked program reads: the loader's cache, the libraries,
// time zones. Nothing of /etc beyond those, nothing of /home, /var or /tmp.
std::vector<std::filesystem::path> system_paths() {
  return {
      "/usr/lib",  "/usr/lib64",          "/usr/lib32",       "/lib",
      "/lib64",    "/usr/share/zoneinfo", "/etc/ld.so.cache", "/etc/localtime",
      "/dev/null", "/dev/zero",           "/dev/urandom",     fmt::format("/proc/{}", ::getpid())};
}

// Returns the ABI version in force, or 0 with a warning when nothing was applied; enter_sandbox
// uses that 0 to decide on namespaces. A handled right is denied wherever no rule grants it, so a
// path left out of the policy is closed. no_new_privs must already be set, or an unprivileged
// process is refused at the last step.
int apply_landlock(const SandboxPolicy& p, SandboxReport& report) {
  // With a null attribute, size 0 and the version flag, the call creates nothing and returns the
  // kernel's ABI number. In the second call below the same function returns a descriptor.
  int abi = landlock_create(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi <= 0) {
    report.warnings.push_back(fmt::format("Landlock 不可用（{}）", errno_text(errno)));
    return 0;
  }
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = fs_rights(abi);
  int ruleset = landlock_create(&attr, sizeof attr, 0);
  if (ruleset < 0) {
    report.warnings.push_back(fmt::format("Landlock 规则集创建失败（{}）", errno_text(errno)));
    return 0;
  }
  // Results are ignored here because several of these paths, such as /usr/lib32, are absent on
  // many systems. Paths that the policy names do produce a warning.
  for (const auto& path : system_paths()) add_rule(ruleset, path, kFsReadOnly);
  for (const auto& path : p.read_only) {
    if (!add_rule(ruleset, path, kFsReadOnly)) {
      report.warnings.push_back(fmt::format("Landlock 无法放行 {}", path.string()));
    }
  }
  for (const auto& path : p.read_write) {
    if (!add_rule(ruleset, path, fs_rights(abi))) {
      report.warnings.push_back(fmt::format("Landlock 无法放行 {}", path.string()));
    }
  }
  long rc = ::syscall(__NR_landlock_restrict_self, ruleset, 0);
  // Saved at once, since close() may overwrite errno before the warning is written.
  const int err = errno;
  ::close(ruleset);
  if (rc != 0) {
    report.warnings.push_back(fmt::format("Landlock 未生效（{}）", errno_text(err)));
    return 0;
  }
  return abi;
}

// ---- Namespaces

bool write_file(const char* path, const std::string& text) {
  // There is no O_CREAT, as the targets are kernel files that already exist. The whole text goes
  // out in one write because an ID map accepts just one.
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A user and mount namespace of its own, where every hidden folder is an empty read-only
// tmpfs and the allowed paths beneath them are bound back. Paths outside the hidden folders
// stay as they are: this holds the node's own files, not the whole machine.
bool apply_namespaces(const SandboxPolicy& p, SandboxReport& report) {
  // Descriptors of what is bound back, opened while the paths are still visible.
  struct Keep {
    std::filesystem::path path;
    int fd;
    bool dir;
    bool writable;
  };
  std::vector<Keep> keep;
  // Keeps a path only if it lies in a hidden folder, judged by its text alone. With /srv/data
  // hidden, /srv/data/app gives "app" and is kept, while /srv/other gives "../other" and is
  // skipped. The hidden folder itself gives "." and is kept. One match is enough, so a path under
  // two hidden folders is recorded once.
  auto remember = [&](const std::filesystem::path& path, bool writable) {
    for (const auto& hidden : p.hidden) {
      auto rel = path.lexically_relative(hidden);
      if (rel.empty() || *rel.begin() == "..") continue;
      int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
      if (fd < 0) return;
      struct stat st {};
      ::fstat(fd, &st);
      keep.push_back({path, fd, S_ISDIR(st.st_mode), writable});
      return;
    }
  };
  for (const auto& path : p.read_only) remember(path, false);
  for (const auto& path : p.read_write) remember(path, true);
  auto close_all = [&] {
    for (auto& k : keep) ::close(k.fd);
  };

  // The IDs are read before unshare, because in a new user namespace without a map getuid and
  // getgid return the overflow ID.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // The kernel refuses a new user namespace to a process with more than one thread, so this has to
  // run before any thread is started.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    report.warnings.push_back(fmt::format("无法创建用户/挂载命名空间（{}）", errno_text(errno)));
    close_all();
    return false;
  }
  // An unprivileged process may write gid_map only after setgroups has been denied, so this write
  // must precede the two maps. Each map covers a single ID: for uid 1000 the text is "1000 1000
  // 1", which keeps the number the same inside and outside.
  write_file("/proc/self/setgroups", "deny");
  if (!write_file("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
      !write_file("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid)) ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report.warnings.push_back(fmt::format("命名空间设置失败（{}）", errno_text(errno)));
    close_all();
    return false;
  }
  // A mount that fails turns the result false and leaves a warning, but the remaining ones are
  // still attempted. The process stays in the new namespaces either way.
  bool ok = true;
  for (const auto& hidden : p.hidden) {
    if (::mount("tmpfs", hidden.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") !=
        0) {
      report.warnings.push_back(
          fmt::format("无法隐藏 {}（{}）", hidden.string(), errno_text(errno)));
      ok = false;
    }
  }
  for (auto& k : keep) {
    std::error_code ec;
    // The tmpfs starts out empty, so a mount point has to be made first, and of the same kind as
    // its source: the directory itself, or the parent folders and an empty file.
    std::filesystem::create_directories(k.dir ? k.path : k.path.parent_path(), ec);
    if (!k.dir) {
      int f = ::open(k.path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (f >= 0) ::close(f);
    }
    std::string source = fmt::format("/proc/self/fd/{}", k.fd);
    if (::mount(source.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      report.warnings.push_back(
          fmt::format("无法挂回 {}（{}）", k.path.string(), errno_text(errno)));
      ok = false;
    } else if (!k.writable) {
      ::mount(nullptr, k.path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    }
  }
  // Making the tmpfs read-only has to wait until now, since the loop above still creates mount
  // points in it.
  for (const auto& hidden : p.hidden) {
    ::mount(nullptr, hidden.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
            "size=64k");
  }
  close_all();
  return ok;
}

// ---- seccomp

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// Zero marks an architecture without a call list; apply_seccomp then installs no filter and
// reports that.
constexpr std::uint32_t kAuditArch = 0;
#endif

// Calls that run unconditionally. Everything that reaches outside the process (sockets, exec,
// fork, ptrace, other processes' memory, mounts, keys, modules, reboot, bpf, perf) is absent.
constexpr long kAllowed[] = {
    __NR_read,
    __NR_write,
    __NR_readv,
    __NR_writev,
    __NR_pread64,
    __NR_pwrite64,
    __NR_close,
    __NR_lseek,
    __NR_fstat,
    __NR_newfstatat,
    __NR_statx,
    __NR_openat,
    __NR_getdents64,
    __NR_mkdirat,
    __NR_unlinkat,
    __NR_renameat2,
    __NR_ftruncate,
    __NR_fsync,
    __NR_fdatasync,
    __NR_faccessat,
    __NR_faccessat2,
    __NR_readlinkat,
    __NR_fcntl,
    __NR_dup3,
    __NR_ioctl,
    __NR_getcwd,
    __NR_umask,
    __NR_fallocate,
    __NR_fchmod,
    __NR_utimensat,
    __NR_flock,
    __NR_mmap,
    __NR_munmap,
    __NR_mprotect,
    __NR_mremap,
    __NR_madvise,
    __NR_brk,
    __NR_msync,
    __NR_mincore,
    __NR_futex,
    __NR_set_robust_list,
    __NR_get_robust_list,
    __NR_set_tid_address,
    __NR_rseq,
    __NR_sched_yield,
    __NR_sched_getaffinity,
    __NR_sched_setaffinity,
    __NR_sched_getparam,
    __NR_sched_getscheduler,
    __NR_getpriority,
    __NR_membarrier,
    __NR_rt_sigaction,
    __NR_rt_sigprocmask,
    __NR_rt_sigreturn,
    __NR_rt_sigtimedwait,
    __NR_sigaltstack,
    __NR_exit,
    __NR_exit_group,
    __NR_getpid,
    __NR_gettid,
    __NR_getppid,
    __NR_getuid,
    __NR_geteuid,
    __NR_getgid,
    __NR_getegid,
    __NR_getresuid,
    __NR_getresgid,
    __NR_clock_gettime,
    __NR_clock_getres,
    __NR_clock_nanosleep,
    __NR_nanosleep,
    __NR_gettimeofday,
    __NR_getrandom,
    __NR_uname,
    __NR_sysinfo,
    __NR_getrusage,
    __NR_getrlimit,
    __NR_prlimit64,
    __NR_prctl,
    __NR_ppoll,
    __NR_pselect6,
    __NR_epoll_create1,
    __NR_epoll_ctl,
    __NR_epoll_pwait,
    __NR_eventfd2,
    __NR_pipe2,
    __NR_timerfd_create,
    __NR_timerfd_settime,
    __NR_timerfd_gettime,
    __NR_recvmsg,
    __NR_sendmsg,
    __NR_recvfrom,
    __NR_sendto,
    __NR_shutdown,
    __NR_restart_syscall,
    __NR_memfd_create,
#if defined(__x86_64__)
    __NR_open,
    __NR_stat,
    __NR_lstat,
    __NR_access,
    __NR_readlink,
    __NR_poll,
    __NR_select,
    __NR_epoll_wait,
    __NR_mkdir,
    __NR_unlink,
    __NR_rename,
    __NR_pipe,
    __NR_arch_prctl,
    __NR_time,
    __NR_dup,
    __NR_dup2,
    __NR_getdents,
    __NR_alarm,
    __NR_pause,
#endif
};

}  // namespace

// Turns a system call number into text for messages. The table holds calls that are absent from
// kAllowed, some of which the filter permits under conditions, such as clone for threads. Numbers
// differ between architectures, hence the macros; other numbers come out as "syscall" and the
// number.
std::string syscall_name(long nr) {
  static constexpr std::pair<long, const char*> kNames[] = {
    {__NR_socket, "socket"},
    {__NR_socketpair, "socketpair"},
    {__NR_connect, "connect"},
    {__NR_bind, "bind"},
    {__NR_execve, "execve"},
    {__NR_execveat, "execveat"},
    {__NR_ptrace, "ptrace"},
    {__NR_clone, "clone"},
    {__NR_clone3, "clone3"},
    {__NR_kill, "kill"},
    {__NR_tgkill, "tgkill"},
    {__NR_process_vm_readv, "process_vm_readv"},
    {__NR_mount, "mount"},
    {__NR_unshare, "unshare"},
    {__NR_setns, "setns"},
    {__NR_bpf, "bpf"},
    {__NR_perf_event_open, "perf_event_open"},
#if defined(__x86_64__)
    {__NR_fork, "fork"},
    {__NR_vfork, "vfork"},
#endif
  };
  for (const auto& [n, name] : kNames) {
    if (n == nr) return name;
  }
  return fmt::format("syscall {}", nr);
}

namespace {

// Builds the filter as a straight list that runs from top to bottom for each system call, and the
// first return reached decides. Jump offsets count the instructions to skip after the jump, so
// adding or removing an instruction inside a block means adjusting them. The filter binds the
// calling thread and threads created later, not ones that already exist.
bool apply_seccomp(SandboxReport& report) {
  if (kAuditArch == 0) {
    report.warnings.push_back("此架构没有 seccomp 白名单");
    return false;
  }
  // The pid is built into the filter as a constant. It stays right because the filter permits
  // clone only for threads, so no child process with another pid inherits it.
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  std::vector<sock_filter> f;
  auto stmt = [&](std::uint16_t code, std::uint32_t k) { f.push_back(BPF_STMT(code, k)); };
  auto jump = [&](std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    f.push_back(BPF_JUMP(code, k, jt, jf));
  };
  constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  // Each argument takes 8 bytes and a filter loads 32 bits at a time. This is the offset of the
  // low half on a little-endian machine, which holds the whole of a pid and the CLONE_THREAD bit.
  auto arg_lo = [](int i) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i);
  };
  // The architecture is checked before the number, because the same number means a different call
  // under another architecture's table.
  stmt(BPF_LD | BPF_W | BPF_ABS, kArch);
  jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  stmt(BPF_LD | BPF_W | BPF_ABS, kNr);
#if defined(__x86_64__)
  // The x32 numbers of the same arch would slip past the table.
  jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
#endif
  for (long nr : kAllowed) {
    // A match goes on to the allow below, anything else skips it. Pairs like this keep each jump
    // at one instruction; offsets in a filter are 8 bits wide, too few to reach a shared return
    // from the start of a long list.
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  }
  // clone3 passes its flags in memory the filter cannot see: fail it so that the C library
  // falls back to clone, whose flags it can.
  jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  // clone: threads only.
  jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4);
  stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(0));
  jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
  // Signals: only to this process (raise and abort use tgkill on themselves).
  for (long nr : {static_cast<long>(__NR_kill), static_cast<long>(__NR_tgkill)}) {
    // Both calls carry the target process in their first argument, so one block serves for each.
    // kill with 0 or a negative pid, which addresses groups, does not equal self and is trapped.
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 4);
    stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(0));
    jump(BPF_JMP | BPF_JEQ | BPF_K, self, 0, 1);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
  }
  // Whatever matched nothing above raises SIGSYS, whose signal information includes the call
  // number, instead of quietly returning an error. A socket call ends here.
  stmt(BPF_RET | BPF_K, SECCOMP_RET_TRAP);

  // The program is described only after the last push_back, since growing the vector may move its
  // data.
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    report.warnings.push_back(fmt::format("seccomp 未生效（{}）", errno_text(errno)));
    return false;
  }
  return true;
}

}  // namespace

// Restricts the calling process for good, and should run before it starts threads. A step that
// fails does not stop the ones after it; callers learn from the report what is in force. Zero for
// open files, file size, memory or nice leaves that setting as it is.
SandboxReport enter_sandbox(const SandboxPolicy& p) {
  SandboxReport report;
  // This has to come first: without it an unprivileged process may install neither the Landlock
  // ruleset nor the seccomp filter.
  report.no_new_privs = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  // Not dumpable: no core file, and no other process of the same user may attach to or read
  // this one through /proc.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  set_limit(RLIMIT_CORE, 0);
  if (p.open_files > 0 && !set_limit(RLIMIT_NOFILE, p.open_files)) {
    report.warnings.push_back("打开文件数限制未生效");
  }
  // A write that would pass this size raises SIGXFSZ, which ends the process unless it is handled
  // or ignored.
  if (p.file_size_bytes > 0) set_limit(RLIMIT_FSIZE, p.file_size_bytes);
  if (p.memory_bytes > 0) {
    // Data, not address space: the C library reserves address space it never uses (64 MiB per
    // malloc arena), which would count against an address-space limit thread by thread.
    report.memory_limit = set_limit(RLIMIT_DATA, p.memory_bytes);
    if (!report.memory_limit) report.warnings.push_back("内存限制未生效");
  }
  if (p.nice > 0) {
    // Before any thread exists, so that every thread the app gets inherits it.
    if (::setpriority(PRIO_PROCESS, 0, std::min(p.nice, 19)) == 0) {
      report.nice = std::min(p.nice, 19);
    } else {
      report.warnings.push_back(fmt::format("无法降低优先级（{}）", errno_text(errno)));
    }
  }
  if (p.landlock) report.landlock_abi = apply_landlock(p, report);
  // Namespaces are the fallback and are tried only when Landlock is not in force, whether it was
  // switched off, is unsupported or failed.
  if (report.landlock_abi == 0 && p.namespaces) report.namespaces = apply_namespaces(p, report);
  if (report.landlock_abi == 0 && !report.namespaces) {
    report.warnings.push_back("文件访问未受限：内核既不支持 Landlock 也不允许命名空间");
  }
  // The filter goes in last because the steps above use calls it traps, among them unshare, mount,
  // setpriority and the Landlock calls.
  if (p.seccomp) report.seccomp = apply_seccomp(report);
  return report;
}

// Tests whether a private writable mapping of this size can still be had, which is the kind of
// memory RLIMIT_DATA counts. The pages are never touched, so the test itself uses no memory. Other
// failures do not count as exhaustion: 0 bytes fails with EINVAL and gives false.
bool memory_exhausted(std::size_t bytes) noexcept {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return errno == ENOMEM;
  ::munmap(p, bytes);
  return false;
}

// If no descriptor can be had, fd_ is -1; arm and disarm then do nothing and wait returns false at
// once.
OneShotTimer::OneShotTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}

OneShotTimer::~OneShotTimer() {
  if (fd_ >= 0) ::close(fd_);
}

// Sets one expiry relative to now and replaces an earlier one. 2500000 microseconds become 2 s and
// 500000000 ns. The interval stays zero, so the timer does not repeat.
void OneShotTimer::arm(std::uint32_t microseconds) noexcept {
  if (fd_ < 0) return;
  itimerspec spec{};
  spec.it_value.tv_sec = microseconds / 1000000;
  spec.it_value.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
  // An all-zero time would disarm the timer and leave wait() blocked, so a delay of 0 becomes one
  // nanosecond and expires practically at once.
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  ::timerfd_settime(fd_, 0, &spec, nullptr);
}

// An all-zero time stops the timer and also discards an expiry nobody has read yet. A thread
// already blocked in wait() is not woken by this.
void OneShotTimer::disarm() noexcept {
  if (fd_ < 0) return;
  itimerspec spec{};
  ::timerfd_settime(fd_, 0, &spec, nullptr);
}

// Blocks until the timer expires, and returns true once the 8-byte expiry count has been read. The
// read clears the count, so one expiry satisfies one wait. An interrupting signal restarts the
// read; other errors give false.
bool OneShotTimer::wait() noexcept {
  if (fd_ < 0) return false;
  for (;;) {
    std::uint64_t ticks = 0;
    ssize_t n = ::read(fd_, &ticks, sizeof ticks);
    if (n == static_cast<ssize_t>(sizeof ticks)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

namespace {

bool write_file(const std::string& path, std::string_view text, int* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  ssize_t n = ::write(fd, text.data(), text.size());
  *err = n < 0 ? errno : 0;
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

// A file that cannot be opened gives an empty string, which the callers treat like a file that
// lists nothing.
std::string read_small(const std::string& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

// Finds word only as a whole entry. In "cpuset cpu io" the search for "cpu" first hits position 0,
// where an "s" follows, and goes on to position 7, where spaces stand on both sides.
bool lists_word(const std::string& list, std::string_view word) {
  std::size_t at = 0;
  while ((at = list.find(word, at)) != std::string::npos) {
    const bool start = at == 0 || list[at - 1] == ' ';
    const std::size_t end = at + word.size();
    if (start && (end == list.size() || list[end] == ' ' || list[end] == '\n')) return true;
    at = end;
  }
  return false;
}

// This process's own cgroup v2, with the cpu controller available to it, or why there is none.
struct CgroupBase {
  std::string dir;
  std::string reason;
};

CgroupBase find_cgroup_base() {
  std::string path;
  std::istringstream lines(read_small("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    // The cgroup v2 entry is the one that begins with "0::", and the rest of that line is the path
    // below the mount point. For the root group it is "/", which is dropped below so that joined
    // paths get no double slash.
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty()) return {{}, "没有 cgroup v2"};
  const std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
  if (!lists_word(read_small(dir + "/cgroup.controllers"), "cpu")) {
    return {{}, "所在 cgroup 没有 cpu 控制器（服务未委派 cgroup）"};
  }
  return {dir, {}};
}

// Hands the cpu controller to the children of `dir`; empty when it is. A cgroup with processes
// of its own cannot: this process moves into a leaf first (the workers are in theirs already).
std::string enable_cpu_below(const std::string& dir) {
  const std::string control = dir + "/cgroup.subtree_control";
  if (lists_word(read_small(control), "cpu")) return {};
  int err = 0;
  // EBUSY is the kernel's answer when the group still holds processes. Only then does this process
  // move, with all its threads, into the leaf and try again; other errors go straight to the check
  // below.
  if (!write_file(control, "+cpu", &err) && err == EBUSY) {
    const std::string leaf = dir + "/framework";
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) {
      return fmt::format("无法创建 cgroup {}（{}）", leaf, errno_text(errno));
    }
    if (!write_file(leaf + "/cgroup.procs", std::to_string(::getpid()), &err)) {
      return fmt::format("无法迁入 cgroup {}（{}）", leaf, errno_text(err));
    }
    write_file(control, "+cpu", &err);
  }
  // The file is read again and decides the outcome, not the result of the writes. err merely
  // supplies the reason for the message.
  if (!lists_word(read_small(control), "cpu")) {
    return fmt::format("无法为子 cgroup 启用 cpu 控制器（{}）", errno_text(err));
  }
  return {};
}

}  // namespace

// Puts the worker into a cgroup of its own below this process's group and writes its CPU quota
// there. A group left from an earlier run is reused. Each failure returns false with a reason, and
// the worker keeps running without the limit.
CpuLimit limit_worker_cpu(pid_t pid, std::string_view name, std::uint32_t percent) {
  static std::mutex mu;
  // The base is looked up once and kept, even when the lookup failed. It must not be looked up
  // again after enable_cpu_below has moved this process, since the answer would then be the
  // "framework" leaf. The lock also keeps two calls from changing the groups at the same time.
  static std::optional<CgroupBase> base;
  std::lock_guard lock(mu);
  if (!base) base = find_cgroup_base();
  if (base->dir.empty()) return {false, base->reason};
  // An app's name is a package name, but the path must not depend on that.
  std::string leaf = "app-";
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    // Other bytes become % and two hex digits, so "a/b" turns into "app-a%2fb" and a name cannot
    // lead out of the base directory. As % is encoded too, different names stay different. The
    // prefix keeps an app called "framework" away from that leaf.
    leaf += plain ? std::string(1, c) : fmt::format("%{:02x}", static_cast<unsigned char>(c));
  }
  const std::string dir = base->dir + "/" + leaf;
  int err = 0;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return {false, fmt::format("无法创建 cgroup {}（{}）", dir, errno_text(errno))};
  }
  // Into its leaf first: no process may stay beside the leaves once the controller is enabled.
  if (!write_file(dir + "/cgroup.procs", std::to_string(pid), &err)) {
    return {false, fmt::format("无法把工作进程迁入 {}（{}）", dir, errno_text(err))};
  }
  if (std::string why = enable_cpu_below(base->dir); !why.empty()) return {false, why};
  // cpu.max takes a quota and a period in microseconds. 50 percent gives "50000 100000", half a
  // core; 250 gives "250000 100000", two and a half cores; 0 gives "max 100000", no limit.
  const std::uint64_t period = 100000;
  const std::string max =
      percent == 0
          ? fmt::format("max {}", period)
          : fmt::format("{} {}",
                        std::max<std::uint64_t>(1000, std::uint64_t{percent} * period / 100),
                        period);
  // This must follow enable_cpu_below, because cpu.max does not exist in the leaf until the parent
  // has handed down the cpu controller.
  if (!write_file(dir + "/cpu.max", max, &err)) {
    return {false, fmt::format("无法写入 {}/cpu.max（{}）", dir, errno_text(err))};
  }
  return {true, fmt::format("cpu.max {}%（{}）", percent, dir)};
}

}  // namespace talvik::platform
