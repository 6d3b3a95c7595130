#include "core/utf8.h"

namespace talvik::core {
namespace {

// The bounds of the second byte of a sequence led by `c`; the bytes after it are always
// 0x80..0xBF. Narrower bounds rule out overlong forms, surrogates and code points past U+10FFFF.
struct Lead {
  std::size_t len;  // 0: `c` leads no sequence
  unsigned char lo, hi;
};

constexpr Lead lead(unsigned char c) noexcept {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes at `s[pos]` belong to a (possibly cut short) well-formed prefix of a sequence:
// the maximal subpart an invalid sequence is replaced as a whole. At least 1.
std::size_t subpart(std::string_view s, std::size_t pos) noexcept {
  const Lead l = lead(static_cast<unsigned char>(s[pos]));
  std::size_t n = 1;
  while (n < l.len && pos + n < s.size()) {
    auto b = static_cast<unsigned char>(s[pos + n]);
    unsigned char lo = n == 1 ? l.lo : 0x80, hi = n == 1 ? l.hi : 0xBF;
    if (b < lo || b > hi) break;
    ++n;
  }
  return n;
}

}  // namespace

std::size_t utf8_decode(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
  const auto c = static_cast<unsigned char>(s[pos]);
  const Lead l = lead(c);
  if (l.len <= 1) {
    cp = c;
    return l.len;
  }
  if (s.size() - pos < l.len) return 0;
  cp = c & (0x7F >> l.len);
  for (std::size_t i = 1; i < l.len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    unsigned char lo = i == 1 ? l.lo : 0x80, hi = i == 1 ? l.hi : 0xBF;
    if (b < lo || b > hi) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return l.len;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) noexcept {
  char32_t cp;
  return utf8_decode(s, pos, cp);
}

bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_char_count(std::string_view s) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t n = utf8_sequence_length(s, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string utf8_lossy(std::string_view s, Utf8Repair repair) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence_length(s, i);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += repair == Utf8Repair::kEachByte ? 1 : subpart(s, i);
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace talvik::core
