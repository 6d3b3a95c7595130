#pragma once
// Child processes for the agent and the launcher: start one with a given command line and
// environment, wait for it or kill it, and kill every running copy of a program by its image
// (file) name. POSIX systems and Windows (the launcher's cross build) share this interface.
//
//   platform::SpawnOptions opt{.args = {"-c", cfg}, .env = platform::environment_with(extra)};
//   ASSIGN_OR_RETURN(platform::Child child, platform::spawn(bin, opt));
//   int status = child.wait();
//
// The child never inherits the caller's descriptors beyond the three standard streams (and the
// one SpawnOptions::pass_fd names): a long-lived child (the framework outlives the agent) must
// not keep the agent's listening sockets open, or a restarted agent could not bind them again.
//
// On Windows every child starts without a window (the launcher is a window program, and a
// console child would otherwise open a console of its own). A child started without
// `new_session` joins a job object that ends it when the caller ends, however the caller ends
// (a supervised framework never outlives its agent by accident); one with `new_session` gets a
// process group of its own and outlives the caller (the launcher's agent).
//
// Thread safety: the free functions may be called from any thread. A `Child` is owned by one
// thread at a time, except that `kill` may be called while another thread is in `wait`.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvik::platform {

// A system account a child can be started under (POSIX): its user and primary group.
struct Account {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The account called `name`, from the system's user database. kNotFound when there is none.
// Windows: kUnimplemented (a child there always runs under the caller's account).
Result<Account> find_account(std::string_view name);

// Empties the calling thread's ambient capability set, so that programs it starts no longer
// receive what a service manager granted it. Each thread has its own set; threads started
// afterwards inherit the emptied one. Windows: does nothing.
Status clear_ambient_capabilities();

// Whether `account` owns the file or folder at `path` (false when there is none).
// Windows: false.
bool owned_by(const std::filesystem::path& path, const Account& account);

enum class Stdio {
  kInherit,  // the caller's own stream
  kNull,     // the null device
  kFile,     // appended to the file named in SpawnOptions (created 0644 if missing)
             // (not for standard input)
};

struct SpawnOptions {
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  // Full environment as "NAME=value" entries; nullopt inherits the caller's.
  std::optional<std::vector<std::string>> env;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kInherit;
  Stdio err = Stdio::kInherit;
  std::filesystem::path out_file;  // for out == kFile
  std::filesystem::path err_file;  // for err == kFile
  // A new session and process group, detached from the caller's terminal: the child is not
  // hit by the caller's Ctrl+C or hang-up. This is what "hidden" means on this platform.
  bool new_session = false;
  // Empty: the caller's working directory. A relative program path is still taken from the
  // caller's working directory.
  std::filesystem::path cwd;
  // POSIX: a descriptor of the caller's (3 or above) that the child gets as its descriptor 3,
  // the one exception to "no descriptor beyond the standard streams". -1: none.
  // Windows: the child inherits a handle to what the descriptor refers to; handles keep their
  // value across inheritance, so the child learns it from `pass_fd_env`.
  int pass_fd = -1;
  // Windows: the name of an environment variable set in the child to the value of the handle
  // it inherits for `pass_fd` (the child reads it with platform::adopt_inherited_handle). POSIX
  // ignores it: the descriptor is always 3 there, which the caller's environment says itself.
  std::string pass_fd_env;
  // POSIX: the child runs under this account instead of the caller's: its user, its primary
  // group and no supplementary groups, with no capability left in its ambient set, so nothing
  // the caller was granted (the right to change accounts, to signal another account's
  // processes) reaches the program. Needs CAP_SETUID and CAP_SETGID, or fails with
  // kPermissionDenied before anything runs. Windows: kUnimplemented.
  std::optional<Account> account;
};

// A started child. Moving transfers ownership; destroying one that was never waited for
// leaves the process running (see `detach`).
class Child {
 public:
  Child() = default;

  pid_t pid() const noexcept;

  // Blocks until the child ends. Returns its exit status, or 128 + the signal number when a
  // signal ended it, as shells report it (Windows: the exit code). Fails
  // (kFailedPrecondition) when there is no child or it was already reaped.
  Result<int> wait();
  // Sends SIGKILL (Windows: terminates it with exit code 1); a child that has already ended
  // is not an error. Safe against a concurrent `wait`: a reaped child's process id is never
  // signalled, since it may have been reused.
  Status kill();
  // Stops owning the child; a background thread reaps it when it ends, so that a
  // long-running caller leaves no zombie behind. The child keeps running.
  void detach();

  struct State;

 private:
  friend Result<Child> spawn(const std::filesystem::path&, const SpawnOptions&);
  std::shared_ptr<State> state_;
};

// Starts `program` (a path; not looked up on PATH). The child starts with every signal at its
// default disposition and none blocked, whatever the caller set for itself. Fails with
// kNotFound when the program does not exist, kPermissionDenied when it cannot be executed,
// kInternal otherwise; the message is "{program}: {the system's reason}".
Result<Child> spawn(const std::filesystem::path& program, const SpawnOptions& options);

// The caller's environment as "NAME=value" entries, in the order the system keeps them.
std::vector<std::string> current_environment();

// `base` with every entry of `extra` appended in order; an entry of `base` whose name is set
// again in `extra` is removed, so the appended value wins even for readers that take the
// first match. A name ends at the first '=' after its first character (Windows keeps
// per-drive folders in entries named "=C:"), and an entry without '=' is all name. Names
// compare without regard to case on Windows, as Windows does, and exactly elsewhere.
std::vector<std::string> environment_with(std::vector<std::string> base,
                                          const std::vector<std::string>& extra);

// Kills (SIGKILL) every process that the caller may signal whose executable file is named `name`
// (the last path component), except the caller itself, and waits up to `wait` until every one
// of them is gone (a zombie counts as gone). A binary replaced on disk while it runs still
// counts under its old name; a process id that passes to another program between the scan and
// the signal is left alone. An empty name or one with a path separator matches nothing.
// Returns how many processes were signalled.
//
// Windows: runs the system's `taskkill /F /IM name` and waits for it to end, whatever `wait`
// says; taskkill tells no count, so the result is 1 when it ended something and 0 otherwise.
int kill_by_image_name(std::string_view name,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Ends the process `pid` if, and only if, it runs a program whose file is named
// `image_name` (the test of kill_by_image_name, made on a pinned process, so a reused id is
// never signalled): SIGTERM, up to `grace` for it to end, then SIGKILL and up to 5 seconds
// more. True when no such process runs any more (also when none ran); false when it was not
// the program named, could not be signalled, or outlived the wait.
// Windows: the process handle pins it and its image name is compared without regard to case;
// it is ended at once (TerminateProcess), `grace` unused, since Windows has no polite stop to
// send a windowless process of another console; then up to 5 seconds for it to end.
bool terminate_process(pid_t pid, std::string_view image_name, std::chrono::milliseconds grace);

// Makes this process undumpable: other processes of the same user can no longer
// read its memory or its environment (/proc/<pid>/environ, /proc/<pid>/mem, ptrace); only a
// process with CAP_SYS_PTRACE still can. Also ends core dumps. Lasts until exec.
// Windows: does nothing (see process_win32.cpp for why).
Status forbid_inspection();

}  // namespace talvik::platform
