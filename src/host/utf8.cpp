#include "host/utf8.h"

namespace talvik::host {
namespace {

// Length of the valid sequence at s[i], or 0 when the bytes there are not one.
std::size_t valid_sequence(std::string_view s, std::size_t i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 2) return 0;
    unsigned char c1 = b(1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 2) return 0;
    unsigned char c1 = b(1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal subpart of an invalid sequence at s[i] (at least 1).
std::size_t invalid_subpart(std::string_view s, std::size_t i) noexcept {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  std::size_t n = 1;
  while (n < need && i + n < s.size()) {
    auto d = static_cast<unsigned char>(s[i + n]);
    bool ok = (d & 0xC0) == 0x80;
    if (n == 1) {
      if (c == 0xE0) ok = d >= 0xA0 && d <= 0xBF;
      if (c == 0xED) ok = d >= 0x80 && d <= 0x9F;
      if (c == 0xF0) ok = d >= 0x90 && d <= 0xBF;
      if (c == 0xF4) ok = d >= 0x80 && d <= 0x8F;
    }
    if (!ok) break;
    ++n;
  }
  return n;
}

}  // namespace

std::size_t utf8_char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = valid_sequence(s, i);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = valid_sequence(s, i);
    if (len != 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_subpart(s, i);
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

std::string cut_log_message(std::string_view s) {
  if (s.size() <= kLogMessageLimit) return std::string(s);
  std::string out(utf8_prefix(s, kLogMessageLimit));
  out.append("…[truncated]");
  return out;
}

}  // namespace talvik::host
