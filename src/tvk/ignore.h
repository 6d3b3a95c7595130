#pragma once
// `.tvkignore`: the files of an app directory that packing leaves out (build trees, sources,
// generated code), written the way `.gitignore` is.
//
// One pattern per line; blank lines and lines starting with `#` are skipped and trailing
// spaces dropped. A pattern without a `/` (other than a trailing one) matches a file or
// directory name at any depth; one with a `/` matches a path from the app directory (a
// leading `/` only anchors). `*` and `?` match within one path segment, `**` across segments,
// `[abc]` / `[a-z]` / `[!a]` one character of a set. A trailing `/` matches directories only.
// `!pattern` takes a path back in; the last matching line wins. A directory that is left out
// is left out whole.
//
// Thread safety: a parsed `IgnoreRules` is immutable.

#include <string>
#include <string_view>
#include <vector>

namespace talvik::tvk {

inline constexpr std::string_view kIgnoreFile = ".tvkignore";

class IgnoreRules {
 public:
  IgnoreRules() = default;
  static IgnoreRules parse(std::string_view text);

  // Whether `path` (relative, `/`-separated, no leading `/`) is left out by the rules
  // themselves; the caller walks directories top-down and so sees a left-out parent first.
  bool ignored(std::string_view path, bool is_dir) const;
  bool empty() const noexcept { return rules_.empty(); }

 private:
  struct Rule {
    std::string pattern;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole path, not only the last segment
  };
  std::vector<Rule> rules_;
};

// Glob match of `text` against `pattern` with the rules above (`*` and `?` stop at `/`).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace talvik::tvk
