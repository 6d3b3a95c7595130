#pragma once
// ASCII text helpers for protocol text (header names, settings, tokens). No locale is consulted,
// and bytes above 0x7f pass through untouched, so UTF-8 text stays intact.
//
//   core::trim("  v \n")          == "v"      (C's white space: space \t \n \v \f \r)
//   core::trim_blanks("\t v ")    == "v"      (HTTP's optional white space: space and tab)
//   core::lower("Content-Type")   == "content-type"
//   core::iequals("Host", "HOST") == true
//
// HTML's white space (no \v) is the settings page's own rule and stays there.

#include <string>
#include <string_view>

namespace talvik::core {

constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace talvik::core
