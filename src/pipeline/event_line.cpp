// The "EVENT {json}" line of each dispatch: the panel's event table reads it.

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <iterator>
#include <string>

#include "core/json.h"
#include "core/log.h"
#include "pipeline/convert.h"
#include "pipeline/internal/read_d.h"

namespace talvik::pipeline {
namespace {

using namespace internal;

// ---- the EVENT line -------------------------------------------------------------------------

std::string_view event_sender(const json::object* d) noexcept {
  const json::object* author = as_object(member(d, "author"));
  std::string_view s =
      first_nonempty(author, {"member_openid", "user_openid", "union_openid", "id"});
  if (!s.empty()) return s;
  return first_nonempty(d, {"user_openid", "operator_openid", "member_openid", "union_openid"});
}

// The first `n` characters of `s` (whole UTF-8 sequences).
std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    std::size_t len;
    decode_at(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

void append_summary(std::string& out, std::string_view t, const json::object* d) {
  const std::string_view content = trim_unicode(str(d, "content"));
  if (!content.empty()) {
    log::append_json_string(out, first_chars(content, kSummaryChars));
    return;
  }
  if (const json::value* v = member(d, "attachments")) {
    if (const json::array* a = v->if_array(); a != nullptr && !a->empty()) {
      log::append_json_string(out, fmt::format("[附件 ×{}]", a->size()));
      return;
    }
  }
  if (t == "INTERACTION_CREATE") {
    const json::value* type = member(d, "type");
    const std::int64_t n = type != nullptr && type->is_int64() ? type->get_int64() : 0;
    log::append_json_string(out, fmt::format("互动回调 type={}", n));
    return;
  }
  if (t == "MESSAGE_AUDIT_PASS" || t == "MESSAGE_AUDIT_REJECT") {
    log::append_json_string(out, fmt::format("audit_id={}", str(d, "audit_id")));
    return;
  }
  out.append("\"\"");
}

// The members of every object in `v`, nested ones included.
std::size_t count_members(const json::value& v) {
  std::size_t n = 0;
  if (const json::object* o = v.if_object()) {
    n += o->size();
    for (const auto& m : *o) n += count_members(m.value());
  } else if (const json::array* a = v.if_array()) {
    for (const auto& e : *a) n += count_members(e);
  }
  return n;
}

// Whether the escape at text[i] (a backslash) is the one the serialiser writes: \" and \\,
// the short forms of \b \f \n \r \t, and \u00xx in lower-case hex for the other control
// characters. `len` is set to the escape's length.
bool canonical_escape(std::string_view text, std::size_t i, std::size_t& len) {
  if (i + 1 >= text.size()) return false;
  switch (text[i + 1]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': len = 2; return true;
    case 'u': break;
    default: return false;
  }
  if (i + 6 > text.size() || text[i + 2] != '0' || text[i + 3] != '0') return false;
  const char hi = text[i + 4];
  const char lo = text[i + 5];
  if (hi != '0' && hi != '1') return false;
  int low;
  if (lo >= '0' && lo <= '9') {
    low = lo - '0';
  } else if (lo >= 'a' && lo <= 'f') {
    low = lo - 'a' + 10;
  } else {
    return false;
  }
  const int c = (hi - '0') * 16 + low;
  if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return false;
  len = 6;
  return true;
}

// Whether the integer written at text[i..] is written as the serialiser writes the value the
// parser makes of it (an int64 or uint64: no "-0", nothing beyond 64 bits). `len` is set to
// its length; a fraction or an exponent (a double) is never taken as written.
bool canonical_number(std::string_view text, std::size_t i, std::size_t& len) {
  std::size_t j = i;
  if (text[j] == '-') ++j;
  const std::size_t digits = j;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
  if (j < text.size() && (text[j] == '.' || text[j] == 'e' || text[j] == 'E')) return false;
  len = j - i;
  const std::string_view number = text.substr(i, len);
  if (number == "-0") return false;
  if (j - digits <= 18) return true;
  const char* end = number.data() + number.size();
  if (number.front() == '-') {
    std::int64_t v;
    auto [ptr, err] = std::from_chars(number.data(), end, v);
    return err == std::errc() && ptr == end;
  }
  std::uint64_t v;
  auto [ptr, err] = std::from_chars(number.data(), end, v);
  return err == std::errc() && ptr == end;
}

}  // namespace

bool is_compact_text_of(std::string_view text, const json::value& d) {
  // A repeated member name is the one thing the text alone does not show: the parser keeps
  // one of them, so the tree has fewer members than the text.
  std::size_t members = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end;) {
    const char c = *p;
    if (c == '"') {
      // Most of a payload is string bodies: they are skipped with memchr, and only an escape
      // stops the skip.
      ++p;
      for (;;) {
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
        if (quote == nullptr) return false;
        const auto* esc = static_cast<const char*>(std::memchr(p, '\\', quote - p));
        if (esc == nullptr) {
          p = quote + 1;
          break;
        }
        std::size_t len;
        if (!canonical_escape(text, static_cast<std::size_t>(esc - begin), len)) return false;
        p = esc + len;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t len;
      if (!canonical_number(text, static_cast<std::size_t>(p - begin), len)) return false;
      p += len;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    } else {
      if (c == ':') ++members;
      ++p;
    }
  }
  return members == count_members(d);
}

namespace {

// The raw member's value once the compact text of `d` is known: `text` itself up to the limit,
// else a JSON string of its head cut at a character boundary and marked with the full length.
void append_raw_text(std::string& out, std::string_view text) {
  if (text.size() <= kEventLineRawLimit) {
    out.append(text);
    return;
  }
  std::size_t cut = kEventLineRawLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string head(text.substr(0, cut));
  fmt::format_to(std::back_inserter(head), "…（载荷截断，原 {} 字节）", text.size());
  log::append_json_string(out, head);
}

void append_raw(std::string& out, const json::value& d, std::string_view d_text) {
  // The text as received is used when it is already the compact text (QQ sends compact JSON).
  if (!d_text.empty() && is_compact_text_of(d_text, d)) {
    append_raw_text(out, d_text);
    return;
  }
  // The compact text goes straight into `out`, written by the tree's one JSON writer (Boost's
  // own serializer writes a number too large for a double as "Infinity", which is not JSON). A
  // payload over the limit (rare) is taken back out and written as a JSON string instead.
  const std::size_t start = out.size();
  core::append_json(out, d);
  const std::size_t total = out.size() - start;
  if (total <= kEventLineRawLimit) return;
  std::string head = out.substr(start, kEventLineRawLimit + 1);
  out.resize(start);
  std::size_t cut = kEventLineRawLimit;
  while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
  head.resize(cut);
  fmt::format_to(std::back_inserter(head), "…（载荷截断，原 {} 字节）", total);
  log::append_json_string(out, head);
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  log::append_json_string(out, value);
  out.push_back(',');
}

}  // namespace

std::string event_line_json(std::string_view t, std::string_view bot_id, std::string_view event_id,
                            const ConvertedEvent& converted, const boost::json::value& d,
                            std::size_t prefix, std::string_view d_text) {
  const json::object* obj = d.if_object();
  const json::object* author = as_object(member(obj, "author"));
  std::string out;
  out.reserve(1024);
  out.assign(prefix, ' ');
  out.push_back('{');
  append_member(out, "t", t);
  append_member(out, "bot", bot_id);
  append_member(out, "id", event_id);
  append_member(out, "scene", converted.scene);
  append_member(out, "target", converted.target);
  append_member(out, "sender", event_sender(obj));
  append_member(out, "sender_name", str(author, "username"));
  out.append("\"summary\":");
  append_summary(out, t, obj);
  out.append(",\"raw\":");
  append_raw(out, d, d_text);
  out.push_back('}');
  return out;
}

}  // namespace talvik::pipeline
