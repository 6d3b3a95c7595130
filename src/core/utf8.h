#pragma once
// UTF-8 for the whole tree: one decoder, and the checks and repairs built on it.
//
// A sequence is valid when it is the shortest form of a code point up to U+10FFFF that is not
// a surrogate; anything else (overlong forms, surrogates, stray continuation bytes, a sequence
// cut short by the end of the text) is invalid.

#include <cstddef>
#include <string>
#include <string_view>

namespace talvik::core {

// Length (1 to 4) of the valid sequence at `s[pos]` with its code point in `cp`, or 0 when the
// bytes there are not one (`cp` is then unspecified). `pos` must be below `s.size()`.
std::size_t utf8_decode(std::string_view s, std::size_t pos, char32_t& cp) noexcept;

// The same without the code point.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) noexcept;

// True when the whole of `s` is valid UTF-8.
bool valid_utf8(std::string_view s) noexcept;

// Number of code points, counting each byte of an invalid sequence as one.
std::size_t utf8_char_count(std::string_view s) noexcept;

// How `utf8_lossy` replaces what is not valid.
enum class Utf8Repair {
  // One U+FFFD per maximal invalid subpart, as the common "lossy" decoders do: a sequence cut
  // short is one replacement.
  kMaximalSubpart,
  // One U+FFFD per byte that starts no valid sequence, as Go's decoders do.
  kEachByte,
};

// `s` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s, Utf8Repair repair = Utf8Repair::kMaximalSubpart);

// The longest prefix of `s` that is at most `max_bytes` long and does not end inside a
// sequence (it backs off over continuation bytes).
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) noexcept;

}  // namespace talvik::core
