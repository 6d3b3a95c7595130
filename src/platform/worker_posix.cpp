// The two worker calls the framework's supervisor makes on POSIX systems (platform/sandbox.h).
#include <signal.h>
#include <sys/socket.h>

#include "platform/sandbox.h"

namespace talvik::platform {

void kill_worker(pid_t pid) noexcept {
  if (pid > 0) ::kill(pid, SIGKILL);
}

long channel_send_nowait(int channel, const char* data, std::size_t size) noexcept {
  return static_cast<long>(::send(channel, data, size, MSG_DONTWAIT | MSG_NOSIGNAL));
}

}  // namespace talvik::platform
