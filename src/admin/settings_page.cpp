#include "admin/settings_page.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "core/ascii.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace talvik::admin {

namespace fs = std::filesystem;

namespace {

// Every refusal of a page is the operator's to fix (a missing file, a path outside the folder,
// a size over its cap).
std::unexpected<Error> fault(std::string message) {
  return make_error(ErrorCode::kFailedPrecondition, std::move(message));
}

using core::iequals;
using core::lower;

// Needs `at` <= s.size(): the subtraction is unsigned and would wrap for a larger `at`, after
// which substr would throw.
bool istarts_with(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && iequals(s.substr(at, prefix.size()), prefix);
}

// HTML's white space: C's without \v.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Position of the next `needle` at or after `from`, ignoring ASCII case.
std::size_t ifind(std::string_view s, std::string_view needle, std::size_t from) {
  if (needle.empty() || s.size() < needle.size()) return std::string_view::npos;
  // The bound is written as a sum, so a `from` near the end gives no iterations instead of an
  // unsigned underflow.
  for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (istarts_with(s, i, needle)) return i;
  }
  return std::string_view::npos;
}

// A tag name match at `at` ("<script" must not match "<scripts").
bool starts_tag(std::string_view s, std::size_t at, std::string_view open) {
  if (!istarts_with(s, at, open)) return false;
  std::size_t next = at + open.size();
  // A name that runs into the end of the page is not a tag, so a final "<script" is copied as
  // plain text.
  return next < s.size() && (is_space(s[next]) || s[next] == '>' || s[next] == '/');
}

struct Attr {
  std::string_view name;
  // Empty both for an attribute without a value and for one written as `a=""`.
  std::string_view value;
  std::string_view raw;  // the attribute as written, for copying it onto a new element
};

struct Tag {
  std::vector<Attr> attrs;
  std::size_t end = 0;  // just after the closing '>'

  // The first of several equal names wins. The pointer leads into `attrs`, so it lasts only as
  // long as this Tag and its unchanged vector.
  const Attr* find(std::string_view name) const {
    for (const auto& a : attrs) {
      if (iequals(a.name, name)) return &a;
    }
    return nullptr;
  }
};

// Reads the attributes of the tag whose name ends at `from`, up to its '>'. Values are read
// in double or single quotes, or up to white space when unquoted. Nullopt when the tag never
// closes.
std::optional<Tag> parse_tag(std::string_view s, std::size_t from) {
  Tag tag;
  std::size_t i = from;
  while (i < s.size()) {
    while (i < s.size() && (is_space(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
    Attr a;
    a.name = s.substr(start, i - start);
    // j looks ahead for '=' while i stays at the end of the name. For `async src=x` the lookahead
    // meets 's', so async gets no value and its raw text is just "async".
    std::size_t j = i;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j < s.size() && s[j] == '=') {
      ++j;
      while (j < s.size() && is_space(s[j])) ++j;
      if (j >= s.size()) return std::nullopt;
      if (s[j] == '"' || s[j] == '\'') {
        char q = s[j];
        // Only the same quote character ends the value, so a '>' or the other kind of quote inside
        // it does not end the tag or the value.
        std::size_t close = s.find(q, j + 1);
        if (close == std::string_view::npos) return std::nullopt;
        a.value = s.substr(j + 1, close - j - 1);
        i = close + 1;
      } else {
        // A '/' does not end an unquoted value, so src=js/app.js is read whole.
        std::size_t v = j;
        while (j < s.size() && !is_space(s[j]) && s[j] != '>') ++j;
        a.value = s.substr(v, j - v);
        i = j;
      }
    }
    a.raw = s.substr(start, i - start);
    if (a.name.empty()) {
      ++i;  // a stray character such as '='; step over it
      continue;
    }
    tag.attrs.push_back(a);
  }
  return std::nullopt;
}

// The closing tag "</name ... >" at or after `from`: its start and the position after it.
struct Close {
  std::size_t start = std::string_view::npos;
  std::size_t end = std::string_view::npos;
};
// Only white space may stand between the name and '>'. With the name "script", "</SCRIPT >"
// matches, while "</scripts>" is passed over and the search goes on behind it. Both fields stay
// npos when nothing matches.
Close find_close(std::string_view s, std::string_view name, std::size_t from) {
  std::string needle = "</" + std::string(name);
  std::size_t at = from;
  while ((at = ifind(s, needle, at)) != std::string_view::npos) {
    std::size_t k = at + needle.size();
    while (k < s.size() && is_space(s[k])) ++k;
    if (k < s.size() && s[k] == '>') return {at, k + 1};
    at += needle.size();
  }
  return {};
}

// Any "</name" inside inlined text would end the element early; "<\/name" reads the same to
// JavaScript (and to CSS inside strings) but not to the HTML parser.
std::string escape_close(std::string_view text, std::string_view name) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = ifind(text, "</", pos);
    // Skips "</" in front of other names, so "</p>" in a script stays as it is. The index at + 2
    // is at most text.size(), which istarts_with needs.
    while (at != std::string_view::npos && !istarts_with(text, at + 2, name)) {
      at = ifind(text, "</", at + 2);
    }
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append("<\\/");
    // Continues at the name itself, which is copied with the next piece and so keeps its case:
    // "</SCRIPT>" becomes "<\/SCRIPT>". Each replacement makes the text one byte longer.
    pos = at + 2;
  }
  out.append(text.substr(pos));
  return out;
}

// The last test covers both "/x.js" and "//host/x.js". A reference that matches none of these is
// taken as a file path relative to the page's folder.
bool is_external(std::string_view ref) {
  ref = trim(ref);
  return istarts_with(ref, 0, "http://") || istarts_with(ref, 0, "https://") ||
         istarts_with(ref, 0, "data:") || ref.starts_with("/");
}

// Reads at most `limit` + 1 bytes, so an oversized file is recognised without reading it
// whole. The error is the system's text.
Result<std::string> read_bounded(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fault(ec.message());
  // A FIFO or device would block or never end.
  if (!fs::is_regular_file(status)) return fault(std::string("不是普通文件"));
  std::FILE* f = platform::open_stream_for_read(path);
  if (!f) return fault(std::string(std::strerror(errno)));
  std::string out;
  out.resize(std::min<std::uintmax_t>(fs::file_size(path, ec), limit) + 1);
  std::size_t got = 0;
  while (got < limit + 1) {
    if (got == out.size()) out.resize(std::min(out.size() * 2, limit + 1));
    std::size_t n = std::fread(out.data() + got, 1, out.size() - got, f);
    got += n;
    if (n == 0) {
      if (std::ferror(f)) {
        int err = errno;
        std::fclose(f);
        return fault(std::string(std::strerror(err)));
      }
      break;
    }
  }
  std::fclose(f);
  out.resize(got);
  return out;
}

class Inliner {
 public:
  Inliner(std::string_view page, fs::path base) : page_(page), base_(std::move(base)) {}

  Result<std::string> run() {
    std::size_t pos = 0;
    while (pos < page_.size()) {
      std::size_t lt = page_.find('<', pos);
      if (lt == std::string_view::npos) break;
      emit(page_.substr(pos, lt - pos));
      pos = lt;
      if (page_.compare(lt, 4, "<!--") == 0) {
        std::size_t end = page_.find("-->", lt + 4);
        std::size_t stop = end == std::string_view::npos ? page_.size() : end + 3;
        emit(page_.substr(lt, stop - lt));
        pos = stop;
      } else if (starts_tag(page_, lt, "<script")) {
        auto next = script(lt);
        if (!next) return fault(fmt::format("面板资源内联失败: {}", next.error().message()));
        pos = *next;
      } else if (starts_tag(page_, lt, "<link")) {
        auto next = link(lt);
        if (!next) return fault(fmt::format("面板资源内联失败: {}", next.error().message()));
        pos = *next;
      } else if (starts_tag(page_, lt, "<style")) {
        // Style text is copied untouched, so a "<link" inside it is never taken for a tag.
        pos = copy_element(lt, "style");
      } else {
        emit(page_.substr(lt, 1));
        pos = lt + 1;
      }
    }
    if (pos < page_.size()) emit(page_.substr(pos));
    if (total_ > kSettingsResultMaxBytes) {
      return fault(fmt::format("面板内联后总量超过 8MB 上限（{} 字节）", total_));
    }
    return std::move(out_);
  }

 private:
  // Copies an element through its closing tag (or to the end when it never closes).
  std::size_t copy_element(std::size_t lt, std::string_view name) {
    auto tag = parse_tag(page_, lt + 1 + name.size());
    // The search for the closing tag starts behind the opening tag's '>', so a closing tag inside
    // an attribute value is not taken for the end.
    std::size_t from = tag ? tag->end : page_.size();
    Close close = find_close(page_, name, from);
    std::size_t stop = close.end == std::string_view::npos ? page_.size() : close.end;
    emit(page_.substr(lt, stop - lt));
    return stop;
  }

  Result<std::size_t> script(std::size_t lt) {
    auto tag = parse_tag(page_, lt + 7);
    if (!tag) {
      emit(page_.substr(lt));
      return page_.size();
    }
    const Attr* src = tag->find("src");
    if (!src || is_external(src->value)) return copy_element(lt, "script");

    Close close = find_close(page_, "script", tag->end);
    if (close.start == std::string_view::npos) {
      return fault(std::string("含 src 的 <script> 缺少 </script> 闭合"));
    }
    if (!trim(page_.substr(tag->end, close.start - tag->end)).empty()) {
      return fault(std::string("含 src 的 <script> 不应同时写内联代码"));
    }
    std::string head = "<script";
    for (const auto& a : tag->attrs) {
      if (&a == src) continue;
      head.push_back(' ');
      head.append(a.raw);
    }
    head.push_back('>');
    emit(head);
    if (auto r = resource(src->value, "script"); !r) return std::unexpected(std::move(r).error());
    emit("</script>");
    return close.end;
  }

  Result<std::size_t> link(std::size_t lt) {
    auto tag = parse_tag(page_, lt + 5);
    if (!tag) {
      emit(page_.substr(lt));
      return page_.size();
    }
    const Attr* rel = tag->find("rel");
    const Attr* href = tag->find("href");
    if (!rel || !iequals(rel->value, "stylesheet") || !href || is_external(href->value)) {
      emit(page_.substr(lt, tag->end - lt));
      return tag->end;
    }
    std::string head = "<style";
    if (const Attr* media = tag->find("media")) {
      head.push_back(' ');
      head.append(media->raw);
    }
    head.push_back('>');
    emit(head);
    if (auto r = resource(href->value, "style"); !r) return std::unexpected(std::move(r).error());
    emit("</style>");
    return tag->end;
  }

  // Emits the referenced file's text, escaped for the element it goes into.
  Status resource(std::string_view ref, std::string_view element) {
    std::error_code ec;
    fs::path canon = fs::canonical(base_ / fs::path(std::string(trim(ref))), ec);
    if (ec) return fault(fmt::format("资源 {} 不存在或不可读: {}", ref, ec.message()));
    if (!platform::path_within(canon, base_)) {
      return fault(fmt::format("资源 {} 越出入口目录（禁止 ../ 穿越）", ref));
    }
    std::string key = canon.string() + '\n' + std::string(element);
    if (overflow_) {
      // Past the limit only the length still matters; read each file once.
      if (auto it = sizes_.find(key); it != sizes_.end()) {
        total_ += it->second;
        return {};
      }
    }
    auto text = read_bounded(canon, kSettingsResourceMaxBytes);
    if (!text) return fault(fmt::format("读取资源 {} 失败: {}", ref, text.error().message()));
    if (text->size() > kSettingsResourceMaxBytes) {
      return fault(fmt::format("资源 {} 超过 4MB 上限", ref));
    }
    if (!core::valid_utf8(*text)) return fault(fmt::format("资源 {} 非 UTF-8 编码", ref));
    std::string escaped = escape_close(*text, element);
    if (overflow_) sizes_.emplace(std::move(key), escaped.size());
    emit(escaped);
    return {};
  }

  void emit(std::string_view s) {
    // Counted even after the overflow, so total_ ends as the length the full result would have
    // had.
    total_ += s.size();
    if (overflow_) return;
    if (total_ > kSettingsResultMaxBytes) {
      overflow_ = true;
      // Swapping with an empty string gives the buffer's memory back, which clear() need not do.
      std::string().swap(out_);
      return;
    }
    out_.append(s);
  }

  // Borrowed from the caller: inline_page keeps the text alive until run returns.
  std::string_view page_;
  fs::path base_;
  std::string out_;
  std::size_t total_ = 0;
  bool overflow_ = false;
  // Escaped lengths of files read since the overflow; it stays empty while the result is still
  // within the limit.
  std::map<std::string, std::size_t> sizes_;
};

Result<std::string> inline_page(const fs::path& page) {
  auto html = read_bounded(page, kSettingsPageMaxBytes);
  if (!html) return fault(fmt::format("读取设置面板失败: {}", html.error().message()));
  if (html->size() > kSettingsPageMaxBytes) {
    return fault(std::string("设置面板入口 HTML 超过 1MB 上限"));
  }
  if (!core::valid_utf8(*html)) return fault(std::string("设置面板 HTML 非 UTF-8 编码"));
  std::error_code ec;
  fs::path base =
      fs::canonical(page.parent_path().empty() ? fs::path(".") : page.parent_path(), ec);
  if (ec) return fault(std::string("面板入口目录解析失败"));
  return Inliner(*html, std::move(base)).run();
}

}  // namespace

Result<std::string> inline_settings_page(const fs::path& page) { return inline_page(page); }

}  // namespace talvik::admin
