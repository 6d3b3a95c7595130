#pragma once
// Reading a dispatch's `d` in place, for the converter and the EVENT line builder: missing
// members, members of another type and a null object all read as absent (nullptr or "").

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace talvik::pipeline::internal {

namespace json = boost::json;

inline const json::object* as_object(const json::value* v) noexcept {
  return v != nullptr ? v->if_object() : nullptr;
}

inline const json::value* member(const json::object* o, std::string_view key) noexcept {
  return o != nullptr ? o->if_contains(key) : nullptr;
}

inline std::string_view as_str(const json::value* v) noexcept {
  if (v == nullptr) return {};
  if (const json::string* s = v->if_string()) return {s->data(), s->size()};
  return {};
}

inline std::string_view str(const json::object* o, std::string_view key) noexcept {
  return as_str(member(o, key));
}

inline std::string_view first_nonempty(const json::object* o,
                                       std::initializer_list<std::string_view> keys) noexcept {
  for (std::string_view k : keys) {
    std::string_view s = str(o, k);
    if (!s.empty()) return s;
  }
  return {};
}

// Decodes the code point starting at s[i]; `len` gets its byte length. Malformed bytes decode
// as themselves with length 1, which is never white space.
inline char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80             ? 1
                  : (c & 0xE0) == 0xC0 ? 2
                  : (c & 0xF0) == 0xE0 ? 3
                  : (c & 0xF8) == 0xF0 ? 4
                                       : 1;
  if (n > s.size() - i) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return c;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  len = n;
  return cp;
}

}  // namespace talvik::pipeline::internal
