/*
 * Converts between raw bytes and the escaped text of URLs and forms, keeping no state and
 * reporting no errors. parse_form cuts the text at its separators first and decodes each piece
 * afterwards, so an escaped '&' or '=' stays data. form_encode goes the other way with its own
 * serializer, because percent_encode would write a space as %20 and escape '*'.
 */
#include "net/encoding.h"

namespace talvik::net {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: in "100%" the '%' is at index 3 of 4, so it falls
    // through and is copied.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A guess at the size; if every byte is escaped the result is three times the input and the
  // string grows.
  out.reserve(text.size() * 3 / 2);
  // Unsigned, so bytes from 0x80 up give table indexes of 0 to 15: 0xE4 becomes 14 and 4, hence
  // "%E4".
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Params parse_form(std::string_view text) {
  Params out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' splits, so "a=b=c" is the name "a" with the value "b=c".
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(pair, true), std::string());
    } else {
      out.emplace_back(percent_decode(pair.substr(0, eq), true),
                       percent_decode(pair.substr(eq + 1), true));
    }
  }
  return out;
}

namespace {
// The application/x-www-form-urlencoded byte serializer: ALPHA / DIGIT / "*-._"
// stay, a space becomes '+', everything else is %XX.
void form_encode_component(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}
}  // namespace

std::string form_encode(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Even a pair with empty name and value leaves its '=' in the output, so non-empty output
    // means a pair came before.
    if (!out.empty()) out.push_back('&');
    form_encode_component(out, name);
    out.push_back('=');
    form_encode_component(out, value);
  }
  return out;
}

const std::string* find_param(const Params& params, std::string_view name) noexcept {
  for (const auto& [n, v] : params) {
    // The pointer leads into `params` and is good only while that element stays in place.
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace talvik::net
