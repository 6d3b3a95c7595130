#pragma once
// Base64 for the whole tree (standard alphabet, RFC 4648 §4). Decoding is strict: white space,
// bytes outside the alphabet, misplaced padding and non-zero trailing bits are refused, so that
// every byte string has exactly one accepted spelling.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::core {

// With '=' padding, no line breaks.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

enum class Base64Padding {
  // Length a multiple of 4, the last group padded with '=' (keys, signatures, seeds).
  kRequired,
  // The '=' padding may also be left out ("Zm8" for "fo"), as browsers and some peers send it;
  // padding that is there must still be right.
  kOptional,
};

// The decoded bytes. Failures are kInvalidArgument and name the first fault: "invalid length 5",
// "invalid byte 0x2d at offset 2", "invalid trailing bits".
Result<std::string> base64_decode(std::string_view text,
                                  Base64Padding padding = Base64Padding::kRequired);

}  // namespace talvik::core
