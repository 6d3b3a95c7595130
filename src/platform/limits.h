#pragma once
// The process's open-file limit. A node holds a socket per bot, per panel client and per
// outbound call: the default soft limit (often 1024) is far below what the hard limit allows.
//
// Thread safety: both functions may be called from any thread.

#include <cstdint>

namespace talvik::platform {

// Raises the soft open-file limit to the hard limit (programs call this first thing in main).
// Returns the soft limit now in force; 0 where the platform has no such limit.
std::uint64_t raise_open_file_limit();

// The soft open-file limit in force; 0 where the platform has no such limit or it is unlimited.
std::uint64_t open_file_limit();

}  // namespace talvik::platform
