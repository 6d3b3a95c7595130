#include "launcher/text.h"

#include <cstdint>

#include "core/utf8.h"

namespace talvik::launcher {
namespace {

bool is_space(char32_t cp) noexcept {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) noexcept {
  // A UTF-8 sequence is at most four bytes; try each start position.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t cp;
    if (core::utf8_decode(text, end - len, cp) == len) return is_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t len = core::utf8_decode(text, begin, cp);
    if (len == 0 || !is_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = space_before(text, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace talvik::launcher
