#pragma once
// Child processes for the agent and the launcher: start one with a given command line and
// environment, wait for it or kill it, and kill every running copy of a program by its image
// (file) name.
//
//   platform::SpawnOptions opt{.args = {"-c", cfg}, .env = platform::environment_with(extra)};
//   ASSIGN_OR_RETURN(platform::Child child, platform::spawn(bin, opt));
//   int status = child.wait();
//
// The child never inherits the caller's descriptors beyond the three standard streams: a
// long-lived child (the framework outlives the agent) must not keep the agent's listening
// sockets open, or a restarted agent could not bind them again.
//
// Thread safety: the free functions may be called from any thread. A `Child` is owned by one
// thread at a time, except that `kill` may be called while another thread is in `wait`.

#include <sys/types.h>

#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvik::platform {

enum class Stdio {
  kInherit,  // the caller's own stream
  kNull,     // the null device
  kFile,     // appended to the file named in SpawnOptions (created 0644 if missing)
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
  std::filesystem::path cwd;  // empty: the caller's working directory
};

// A started child. Moving transfers ownership; destroying one that was never waited for
// leaves the process running (see `detach`).
class Child {
 public:
  Child() = default;

  pid_t pid() const noexcept;

  // Blocks until the child ends. Returns its exit status, or 128 + the signal number when a
  // signal ended it, as shells report it. Fails (kFailedPrecondition) when there is no child
  // or it was already reaped.
  Result<int> wait();
  // Sends SIGKILL; a child that has already ended is not an error. Safe against a concurrent
  // `wait`: a reaped child's process id is never signalled, since it may have been reused.
  Status kill();
  // Stops owning the child; a background thread reaps it when it ends, so that a
  // long-running caller leaves no zombie behind.
  void detach();

  struct State;

 private:
  friend Result<Child> spawn(const std::filesystem::path&, const SpawnOptions&);
  std::shared_ptr<State> state_;
};

// Starts `program` (a path; not looked up on PATH). Fails with kNotFound when the program does
// not exist, kPermissionDenied when it cannot be executed, kInternal otherwise; the message
// carries the system's reason.
Result<Child> spawn(const std::filesystem::path& program, const SpawnOptions& options);

// The caller's environment as "NAME=value" entries, in the order the system keeps them.
std::vector<std::string> current_environment();

// `base` with every entry of `extra` appended in order; an entry of `base` whose name is set
// again in `extra` is removed, so the appended value wins even for readers that take the
// first match.
std::vector<std::string> environment_with(std::vector<std::string> base,
                                          const std::vector<std::string>& extra);

// Kills (SIGKILL) every process that the caller may signal whose executable file is named `name`
// (the last path component), except the caller itself. A binary replaced on disk while it
// runs still counts under its old name. Returns how many processes were signalled.
int kill_by_image_name(std::string_view name);

}  // namespace talvik::platform
