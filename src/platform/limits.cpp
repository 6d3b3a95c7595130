#include "platform/limits.h"

#if defined(_WIN32)

namespace talvik::platform {
std::uint64_t raise_open_file_limit() { return 0; }
std::uint64_t open_file_limit() { return 0; }
}  // namespace talvik::platform

#else

#include <sys/resource.h>

namespace talvik::platform {

std::uint64_t open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    // macOS refuses more than OPEN_MAX even when the hard limit says unlimited; keep what we
    // had then.
    (void)setrlimit(RLIMIT_NOFILE, &want);
  }
  return open_file_limit();
}

}  // namespace talvik::platform

#endif
