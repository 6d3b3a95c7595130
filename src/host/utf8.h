#pragma once
// UTF-8 helpers for texts that apps hand to the host.

#include <cstddef>
#include <string>
#include <string_view>

namespace talvik::host {

// Number of code points, counting each byte of an invalid sequence as one.
std::size_t utf8_char_count(std::string_view s) noexcept;

// `s` with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart,
// as the common "lossy" decoders do).
std::string utf8_lossy(std::string_view s);

// The longest prefix of `s` that is at most `max_bytes` long and ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) noexcept;

// The app-log cut: texts longer than 8192 bytes are cut at the last character boundary at or
// before byte 8192 and "…[truncated]" is appended.
inline constexpr std::size_t kLogMessageLimit = 8192;
std::string cut_log_message(std::string_view s);

}  // namespace talvik::host
