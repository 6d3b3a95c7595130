/*
 * Converts bytes to Base64 and back. Encoding packs three bytes into 24 bits and emits four 6-bit
 * digits; decoding checks the length first, then shifts digits into an accumulator and takes out a
 * byte whenever eight bits are ready. Both encode overloads share one implementation.
 */
#include "core/base64.h"

#include <cstdint>

#include <fmt/format.h>

namespace talvik::core {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes takes four characters, so 4 bytes need (4 + 2) / 3 * 4 = 8.
  // The writes below fill exactly this size.
  out.resize((bytes.size() + 2) / 3 * 4);
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = kB64[(v >> 6) & 63];
    out[o++] = kB64[v & 63];
  }
  // One byte left fills two digits, the second padded with four zero bits: "f" is 0x66, giving
  // digits 25 and 32, so "Zg==".
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = kB64[(v >> 6) & 63];
    out[o++] = '=';
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> base64_decode(std::string_view text, Base64Padding padding) {
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // Without padding a last group of one character cannot carry a whole byte.
  const bool whole = text.size() % 4 == 0 ||
                     (padding == Base64Padding::kOptional && pad == 0 && text.size() % 4 != 1);
  if (!whole)
    return make_error(ErrorCode::kInvalidArgument, fmt::format("invalid length {}", text.size()));

  const std::size_t len = text.size() - pad;
  std::string out;
  // Whole groups give three bytes each, and an unfinished one at most two.
  out.reserve(len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = base64_value(c);
    // At most two '=' were cut off the end, so any other one fails here as an invalid byte.
    if (v < 0)
      return make_error(ErrorCode::kInvalidArgument,
                        fmt::format("invalid byte 0x{:02x} at offset {}", c, i));
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Fewer than eight bits stay behind after each byte, so the 24-bit mask never drops one
      // still needed.
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, or two spellings would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return make_error(ErrorCode::kInvalidArgument, "invalid trailing bits");
  return out;
}

}  // namespace talvik::core
