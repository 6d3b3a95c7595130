// The channel's blocking I/O on Windows, where a channel is a pair of pipe handles the platform
// layer keeps under a number (platform/sandbox.h).
#include "host/worker/channel.h"
#include "platform/sandbox.h"

namespace talvik::host::worker {

Status write_all(int fd, std::string_view bytes) { return platform::channel_write(fd, bytes); }

Result<std::size_t> read_some(int fd, char* buf, std::size_t cap) {
  return platform::channel_read(fd, buf, cap);
}

}  // namespace talvik::host::worker
