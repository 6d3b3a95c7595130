#pragma once
// Texts that apps hand to the host: the UTF-8 helpers are core's; the app-log cut is the host's.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace talvik::host {

using core::utf8_char_count;
using core::utf8_lossy;
using core::utf8_prefix;

// The app-log cut: texts longer than 8192 bytes are cut at the last character boundary at or
// before byte 8192 and "…[truncated]" is appended.
inline constexpr std::size_t kLogMessageLimit = 8192;
std::string cut_log_message(std::string_view s);

}  // namespace talvik::host
