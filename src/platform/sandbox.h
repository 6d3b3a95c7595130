#pragma once
// Worker processes and their sandbox: start a program whose only descriptor beyond the null
// standard streams is one end of a socket pair, with exactly the environment it is given, and
// (inside that program) shut the process in before it runs code nobody vouched for.
//
//   // The framework:
//   ASSIGN_OR_RETURN(platform::WorkerProcess w, platform::spawn_worker(bin, {"--app", n}, {}));
//   write(w.channel(), ...);          // descriptor 3 in the worker
//   // The worker, before it loads the app's library:
//   platform::SandboxReport r = platform::enter_sandbox(policy);
//   send(r.summary());
//
// `enter_sandbox` applies, in this order: no new privileges and no core dumps; resource limits
// (memory, open files, file size); file access limited to `read_only` and `read_write` paths
// through Landlock, else through a user and mount namespace that hides `hidden` (an empty
// tmpfs over each) and binds the allowed paths back, else nothing (and the report says so);
// last, a seccomp-bpf allow-list. Whatever the kernel refuses is reported, never fatal: the
// caller decides whether a weaker sandbox is acceptable and tells the operator.
//
// The allow-list is what a worker, the SDK and the example apps need: memory, threads (clone
// with CLONE_THREAD only), futexes, signals to the process itself, time, file calls on paths
// the file rules allow, and reads and writes on descriptors the process already has. Never:
// new sockets, exec, fork, ptrace, reading another process's memory, signals to others,
// mounts, module or kernel calls. A call outside the list raises SIGSYS with the call's number
// in `si_syscall`, and the call does not run.
//
// On Windows the framework shuts the worker in as it starts it (sandbox_win32.cpp): the channel
// is a pair of anonymous pipes whose worker ends are the only handles it inherits (their values
// on its command line), a clean environment, a job object of its own (the memory limit, no new
// processes, killed with the framework), and a restricted token at low integrity where the
// system grants one. `enter_sandbox` there reports what is in force, as seen from inside.
//
// Thread safety: `spawn_worker` may be called from any thread. `enter_sandbox` must be called
// while the process has one thread (seccomp and Landlock apply to the calling thread and the
// threads it creates later, and a namespace can only be entered single-threaded).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvik::platform {

// The descriptor number the worker finds its channel on. On Windows a channel is a pair of pipe
// handles that this layer keeps under a number: the worker's own under this one, once
// `adopt_worker_channel` has taken them from its command line.
inline constexpr int kWorkerChannelFd = 3;

struct WorkerExit {
  bool signalled = false;
  int signal = 0;     // when signalled
  int exit_code = 0;  // otherwise
};

// "SIGSEGV" and the like, "signal <n>" for others.
std::string signal_text(int sig);

// A started worker: its process id and the framework's end of the channel. Owned by one
// thread at a time. Destroying it kills the worker (SIGKILL), reaps it and closes the channel.
class WorkerProcess {
 public:
  WorkerProcess() = default;
  WorkerProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
#ifdef _WIN32
  // The process, its job and the wait that ends the job with the process (HANDLEs), owned from
  // here on.
  WorkerProcess(pid_t pid, int fd, void* process, void* job, void* watch)
      : pid_(pid), fd_(fd), process_(process), job_(job), watch_(watch) {}
#endif
  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  ~WorkerProcess();

  pid_t pid() const noexcept { return pid_; }
  int channel() const noexcept { return fd_; }
  // Sends SIGKILL unless the worker was already reaped.
  void kill() noexcept;
  // Blocks until the worker ends and reaps it (once; later calls return the same result).
  WorkerExit wait();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<WorkerExit> exit_;
#ifdef _WIN32
  void* process_ = nullptr;
  void* job_ = nullptr;
  void* watch_ = nullptr;
#endif
};

// Ends a worker that has not been reaped yet, from any thread, also while another waits for it
// (SIGKILL; Windows: TerminateProcess, the pid pinned by the handle its WorkerProcess holds).
void kill_worker(pid_t pid) noexcept;

// As send(2) with MSG_DONTWAIT | MSG_NOSIGNAL on a channel: the bytes taken now, or -1 with errno
// (EAGAIN when taking any would wait). Windows: a pipe has no write that never waits, so it is
// always -1 with EAGAIN and the caller's writer thread sends.
long channel_send_nowait(int channel, const char* data, std::size_t size) noexcept;

#ifdef _WIN32
// Blocking I/O on a channel this layer keeps: `channel_write` sends everything or fails,
// `channel_read` returns 0 at the end of the stream (the other side closed its end or died).
Status channel_write(int channel, std::string_view bytes);
Result<std::size_t> channel_read(int channel, char* buf, std::size_t cap);
// The worker: takes the pipe handles the framework passed (`--channel <in>,<out>` on the
// command line) as channel kWorkerChannelFd. False when the command line names none.
bool adopt_worker_channel();
// The worker's clean environment: the system's folders (SystemRoot, windir, PATH) and nothing of
// the framework's.
std::vector<std::string> worker_environment();
// talvik-app-worker.exe in the running program's folder.
std::filesystem::path worker_program_beside_self();
#endif

// Resident memory of a process in bytes, from /proc; 0 when it is gone or unknown.
std::uint64_t resident_bytes(pid_t pid);

// Starts `program` with `args` (argv[1..]) and exactly `env` ("NAME=value"), its standard
// streams on the null device (standard error on the caller's when `inherit_stderr`), every
// signal at its default and none blocked, and a socket pair's end as descriptor 3 (the
// caller's end is close-on-exec and blocking). Errors as `spawn`'s.
Result<WorkerProcess> spawn_worker(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& env,
                                   bool inherit_stderr = false);

// What the framework itself holds a worker to where the system limits it from outside (Windows:
// the job object and the token). POSIX ignores it: the worker limits itself (`enter_sandbox`).
struct WorkerJob {
  std::uint64_t memory_bytes = 0;  // committed memory of the process; 0: none
  // Folders the worker may write at low integrity (labelled so before it starts).
  std::vector<std::filesystem::path> writable;
};
#ifdef _WIN32
// Windows: the worker starts suspended, joins a job of its own (`job.memory_bytes` as the
// process memory limit, one active process, killed when the job's last handle closes) and runs
// under a restricted token (DISABLE_MAX_PRIVILEGE) at low integrity; what the system refuses of
// the token is left out (the worker reports what it got), a refused job fails the start.
Result<WorkerProcess> spawn_worker(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, bool inherit_stderr,
                                   const WorkerJob& job);
#else
inline Result<WorkerProcess> spawn_worker(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& env, bool inherit_stderr,
                                          const WorkerJob&) {
  return spawn_worker(program, args, env, inherit_stderr);
}
#endif

struct SandboxPolicy {
  std::uint64_t memory_bytes = 512ull << 20;  // private writable memory (RLIMIT_DATA); 0: none
  std::uint64_t open_files = 64;
  std::uint64_t file_size_bytes = 1ull << 30;
  std::vector<std::filesystem::path> read_only;   // files or folders, with what lies beneath
  std::vector<std::filesystem::path> read_write;  // the same, writable
  // What the namespace fallback hides (the framework's data and apps folders).
  std::vector<std::filesystem::path> hidden;
  bool seccomp = true;
  // Lowers the process's scheduling priority (0-19) where no cgroup holds its CPU: threads made
  // later inherit it, and the allow-list has no call to raise it again.
  int nice = 0;
  // Skip Landlock (to exercise the fallback).
  bool landlock = true;
  bool namespaces = true;
};

struct SandboxReport {
  bool no_new_privs = false;
  bool memory_limit = false;
  bool seccomp = false;
  int landlock_abi = 0;        // 0: not applied
  bool namespaces = false;     // the fallback was applied
  bool low_integrity = false;  // Windows: the token is at low integrity (writes held, reads not)
  int nice = 0;                // the priority it runs at, when lowered
  std::vector<std::string> warnings;
  // "landlock" / "namespaces" / "low-integrity" / "none": how file access is held.
  std::string_view files() const noexcept {
    return landlock_abi > 0 ? "landlock"
           : namespaces     ? "namespaces"
           : low_integrity  ? "low-integrity"
                            : "none";
  }
  // One line for the log and the panel.
  std::string summary() const;
};

SandboxReport enter_sandbox(const SandboxPolicy& policy);

// The CPU a worker may use. Where this process runs in a cgroup v2 tree it may manage (a
// systemd unit with `Delegate=yes`), each worker gets a cgroup of its own below it,
// `<base>/app-<name>`, whose `cpu.max` allows `percent` of one core (100: one core, 200: two;
// 0: no limit, the worker in its cgroup all the same, so that none stays beside the leaves);
// the framework itself then moves into `<base>/framework`, since a cgroup that hands a
// controller to its children may hold no process. Elsewhere nothing is applied, and `reason`
// says why: the caller falls back to a lower priority. Called by the framework right after
// `spawn_worker`, before the worker runs code of the app's.
struct CpuLimit {
  bool cgroup = false;
  std::string text;            // what holds the worker, or why no cgroup does
  bool lower_priority = true;  // without a cgroup: the worker lowers its priority (Linux)
};
CpuLimit limit_worker_cpu(pid_t pid, std::string_view name, std::uint32_t percent);

// The name of a system call of this architecture that the allow-list refuses ("socket",
// "execve"...), or "syscall <n>".
std::string syscall_name(long nr);

// A one-shot timer that one thread waits on while another arms and disarms it: a worker's
// event thread arms it as it starts app code and disarms it when the code returns, which costs
// two system calls and wakes nobody; only code that runs past the delay wakes the waiter.
// Disarming also forgets an expiry nobody has waited for yet. A timer that could not be made
// (`valid()` false) never fires, and `wait` then returns false at once.
class OneShotTimer {
 public:
  OneShotTimer();
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  bool valid() const noexcept { return fd_ >= 0; }
  void arm(std::uint32_t microseconds) noexcept;
  void disarm() noexcept;
  // Blocks until the timer fires; false when it cannot.
  bool wait() noexcept;

 private:
  int fd_ = -1;
};

// True when the mapping of `bytes` more bytes would fail now (the process is at its memory
// limit). Async-signal-safe.
bool memory_exhausted(std::size_t bytes) noexcept;

}  // namespace talvik::platform
