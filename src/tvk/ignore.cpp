/*
 * Turns ignore text into an ordered list of rules and decides for one path at a time whether they
 * leave it out. Parsing moves each line's markers into flags and keeps the bare pattern; a query
 * runs through the whole list, matching either the full path or its last segment, and the last
 * match decides. The matcher walks pattern and text together, recursing for stars and using a
 * helper for bracket sets. Parent directories are not consulted, so callers must test those first.
 */
#include "tvk/ignore.h"

namespace talvik::tvk {
namespace {

// One `[...]` set at the start of `p`; returns the length of the set, 0 when it is not one.
std::size_t match_set(std::string_view p, char c, bool& matched) {
  // The caller has checked that p[0] is '['.
  std::size_t i = 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a'.
  bool first = true;
  for (; i < p.size(); ++i) {
    if (p[i] == ']' && !first) {
      // The '/' test keeps a negated set such as "[!a]" from crossing a segment.
      matched = hit != negate && c != '/';
      return i + 1;
    }
    first = false;
    // A '-' just before the closing bracket is no range, so "[a-]" matches 'a' or '-'.
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      if (p[i] <= c && c <= p[i + 2]) hit = true;
      i += 2;
    } else if (p[i] == c) {
      hit = true;
    }
  }
  return 0;  // no closing bracket: the '[' is an ordinary character
}

}  // namespace

bool glob_match(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    if (p.starts_with("**")) {
      // "**/" also matches nothing at all ("a/**/b" matches "a/b").
      std::string_view rest = p.substr(2);
      if (rest.starts_with('/')) {
        if (glob_match(rest.substr(1), t)) return true;
      }
      // `i` runs up to t.size() so that the empty tail is tried too and a final "**" can take
      // everything.
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob_match(rest, t.substr(i))) return true;
      }
      return false;
    }
    if (p[0] == '*') {
      std::string_view rest = p.substr(1);
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob_match(rest, t.substr(i))) return true;
        if (i < t.size() && t[i] == '/') break;
      }
      return false;
    }
    // Comes after the stars, which can match empty text, and protects the t[0] reads below.
    if (t.empty()) return false;
    if (p[0] == '?') {
      if (t[0] == '/') return false;
      p.remove_prefix(1);
      t.remove_prefix(1);
      continue;
    }
    if (p[0] == '[') {
      bool matched = false;
      if (std::size_t n = match_set(p, t[0], matched); n > 0) {
        if (!matched) return false;
        p.remove_prefix(n);
        t.remove_prefix(1);
        continue;
      }
    }
    // The escaped character is compared literally; a lone backslash at the end stands for itself.
    if (p[0] == '\\' && p.size() > 1) p.remove_prefix(1);
    if (p[0] != t[0]) return false;
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    Rule r;
    if (line.front() == '!') {
      r.negate = true;
      line.remove_prefix(1);
    }
    // The trailing slash must go before the search for '/' below, or "build/" would become
    // anchored.
    if (line.ends_with('/')) {
      r.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.starts_with('/')) {
      r.anchored = true;
      line.remove_prefix(1);
    }
    if (line.find('/') != std::string_view::npos) r.anchored = true;
    if (line.empty()) continue;
    r.pattern.assign(line);
    out.rules_.push_back(std::move(r));
  }
  return out;
}

bool IgnoreRules::ignored(std::string_view path, bool is_dir) const {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool out = false;
  for (const Rule& r : rules_) {
    if (r.dir_only && !is_dir) continue;
    // No early exit: with "*.log" then "!keep.log", keep.log goes true, then false.
    if (glob_match(r.pattern, r.anchored ? path : base)) out = !r.negate;
  }
  return out;
}

}  // namespace talvik::tvk
