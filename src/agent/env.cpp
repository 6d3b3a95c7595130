#include "agent/env.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/system.h"

#ifndef TALVIK_AGENT_CLOUD_URL
// A build can define this macro itself; read_config uses it when TALVIK_CLOUD_URL is unset or
// empty.
#define TALVIK_AGENT_CLOUD_URL "https://cloud.talvik.cn"
#endif

namespace talvik::agent {
namespace {

// Length of the UTF-8 white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Bytes past the end read as 0, which matches no sequence below, so a cut-off character does not
  // count as white space.
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    // These are U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and U+202F.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the UTF-8 white-space character at the end of `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  // Tries the last one, two and three bytes, and accepts only a character that fills the whole
  // suffix. For a text ending in C2 A0, length 1 sees a lone A0 and fails, and length 2 matches.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (leading_space(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// Units of duration text, in nanoseconds.
std::optional<std::uint64_t> unit_ns(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike, so both spellings are taken.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace

std::string env(std::string_view name, std::string_view fallback) {
  std::optional<std::string> v = platform::get_env(name);
  if (!v || v->empty()) return std::string(fallback);
  return *std::move(v);
}

void set_env(std::string_view name, std::string_view value) { platform::set_env(name, value); }

// The result points into `text`, whose buffer must outlive it; panelMode keeps `raw` in a variable
// for this.
std::string_view trim_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string panelMode() {
  std::string raw = env("TALVIK_PANEL_URL");
  std::string_view v = trim_space(raw);
  // The comparison is case-sensitive, so "TUNNEL" is passed on unchanged as if it were a URL.
  if (v.empty() || v == "tunnel" || v == kTunnelPanel) return std::string(kTunnelPanel);
  return std::string(v);
}

std::string control_url() {
  if (std::string url = env("TALVIK_CONTROL_URL"); !url.empty()) return url;
  if (std::string addr = env("TALVIK_CONTROL_ADDR"); !addr.empty()) return "http://" + addr;
  return std::string(kDefaultControlUrl);
}

Result<std::string> randomToken() {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return make_error(ErrorCode::kInternal, "随机数生成失败");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x3F becomes "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string control_token_for(std::string_view node_token) {
  static constexpr std::string_view kLabel = "talvik control token";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), node_token.data(), static_cast<int>(node_token.size()),
       reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len && out.size() < 48; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  return out;
}

std::string hostname() {
  std::string name = platform::host_name();
  return name.empty() ? "node-agent" : name;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  // The sign is taken off by hand: from_chars refuses a plus, and for an unsigned target also a
  // minus, so "+-5" fails at the second sign.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, 10);
  // The end check refuses leftovers: "1.0" parses as 1 but stops at the point.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // The negative range reaches one further than the positive. That last magnitude, 2^63, cannot
    // be negated as a signed value, so the minimum is returned directly.
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string word = lower(s);
  if (word == "inf" || word == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // from_chars alone would also take a second sign, "inf" spellings and hexadecimal; only
  // plain decimal digits, a point and an exponent get this far.
  if (!std::isdigit(static_cast<unsigned char>(s[0])) && s[0] != '.') return std::nullopt;
  // This filter checks characters, not their order. "1e" passes it and is refused below, because
  // from_chars stops before the "e".
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' &&
        c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  // 2^63 nanoseconds is the magnitude of the most negative result and one more than the largest
  // positive one.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!s.empty()) {
    // The whole-number part; at least one digit here or after the point.
    if (!(s[0] == '.' || std::isdigit(static_cast<unsigned char>(s[0])))) return std::nullopt;
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      // Checked before multiplying: the largest value let through, times ten plus nine, still fits
      // in 64 unsigned bits, so the comparison after it sees the true number.
      if (whole > (kLimit - 1) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return std::nullopt;
    }
    bool had_whole = i > 0;
    s.remove_prefix(i);

    // The fraction keeps only the digits that still fit; later ones cannot change the result
    // by a whole nanosecond.
    std::uint64_t frac = 0;
    // Ten to the power of the fraction digits kept. "1.5m" gives frac 5 and scale 10, so 5 * (60e9
    // / 10) adds 30 seconds to the whole minute.
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])); ++j) {
        // Digits that no longer fit are still consumed, so that the unit is found after them.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      had_frac = j > 0;
      s.remove_prefix(j);
    }
    if (!had_whole && !had_frac) return std::nullopt;

    // The unit runs up to the next digit or point, which splits "1m30s" into two parts. In "1 s"
    // it is " s", which unit_ns does not know.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    if (u == 0) return std::nullopt;  // a unit is required
    auto unit = unit_ns(s.substr(0, u));
    if (!unit) return std::nullopt;
    s.remove_prefix(u);

    // Dividing the limit avoids an overflowing product: 2562047h passes and 2562048h is refused.
    if (whole > kLimit / *unit) return std::nullopt;
    std::uint64_t v = whole * *unit;
    if (frac > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (neg) {
    return std::chrono::nanoseconds(total == kLimit ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(total));
  }
  // Without a minus sign, 2^63 itself is one too many.
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

Config read_config() {
  Config c;
  c.base = env("TALVIK_CLOUD_URL", TALVIK_AGENT_CLOUD_URL);
  c.token = env("TALVIK_NODE_TOKEN");
  // A number that does not parse takes its default, and " 5" is such a case because parse_int does
  // not trim. One that parses is kept whatever its size or sign.
  c.capacity = parse_int(env("TALVIK_NODE_CAPACITY")).value_or(kDefaultCapacity);
  c.price_fen = parse_int(env("TALVIK_NODE_PRICE_FEN")).value_or(0);
  c.seat_limit = parse_int(env("TALVIK_NODE_SEAT_LIMIT")).value_or(0);
  c.endpoint = env("TALVIK_NODE_ENDPOINT");
  if (c.endpoint.empty()) c.endpoint = hostname();
  c.interval = kDefaultInterval;
  // A shorter interval is not raised to the minimum but replaced by the default: "4.9s" gives 20
  // seconds, "5s" gives 5.
  if (auto d = parse_duration(env("TALVIK_NODE_HEARTBEAT")); d && *d >= kMinInterval) {
    c.interval = *d;
  }
  c.framework_bin = env("TALVIK_FRAMEWORK_BIN");
  return c;
}

}  // namespace talvik::agent
