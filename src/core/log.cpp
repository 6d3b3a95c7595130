/*
 * Filters log records, formats them and hands them to the installed layers. A record goes from
 * emit through the current filter to the on_record of each layer in turn, on the calling thread.
 * The filter and the layers form one configuration that is not changed once published: install,
 * add_layer and remove_layer build a new one under a mutex and swap the pointer, so logging
 * threads take no lock here. During dispatch a thread-local pointer leads text_line and
 * take_text_line to a line the layers share. Both output formats are built by append_record.
 */
#include "core/log.h"

#include "core/ascii.h"
#include "core/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>

namespace talvik::log {
namespace {

// One above kError (4), so the comparison in Filter::enabled fails for every level.
constexpr int kOff = 5;

// The numbers must stay equal to the values of Level, because Filter::enabled compares the two
// directly. Case is ignored, and unknown words give nullopt, which lets Filter::parse try the word
// as a target.
std::optional<int> parse_level(std::string_view s) {
  const std::string lower = core::lower(s);
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn" || lower == "warning") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

using core::trim;

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  // The parameter is unsigned char because std::isalnum is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  return std::ranges::all_of(t, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// The installed configuration. Published by pointer so that `enabled` costs one atomic load;
// replaced configurations are retired but never freed, since a reader may still hold one and
// installs happen a handful of times per process.
struct Dispatch {
  // Must not be null: emit and enabled dereference it unchecked.
  std::unique_ptr<Filter> filter;
  std::vector<std::shared_ptr<Layer>> layers;
};

class StderrLayer final : public Layer {
 public:
  void on_record(const Record& r) override {
    std::string line = format_record(r, Format::kText, false);
    line.push_back('\n');
    // Line and newline go out in a single call, so that lines from several threads do not mix
    // within a record.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

Dispatch* make_default() {
  auto* d = new Dispatch;
  d->filter = std::make_unique<Filter>(Level::kWarn);
  d->layers.push_back(std::make_shared<StderrLayer>());
  return d;
}

// Holds a complete configuration from its initialisation on and is never set to null, so readers
// use it without a check.
std::atomic<Dispatch*> g_dispatch{make_default()};
// Covers the whole load, copy and publish of an install. Without it, two add_layer calls could
// copy the same base and one of the layers would be lost.
std::mutex g_install_mu;

// Replaced configurations, kept (never freed, see Dispatch) where a leak checker can still
// reach them; the list itself is never destroyed, so it outlives every static destructor.
std::vector<Dispatch*>* const g_retired = new std::vector<Dispatch*>;

// Called under g_install_mu.
void publish(Dispatch* next) {
  // The release half makes the finished filter and layer list visible to readers that load with
  // acquire, so `next` must be fully built before this call and left alone afterwards.
  g_retired->push_back(g_dispatch.exchange(next, std::memory_order_acq_rel));
}

void append_time(std::string& out, std::int64_t ts_ms) {
  // Records come many to a second: the calendar part is worked out once per second and thread.
  struct Second {
    // No clamped time gives -1, so it marks the cache as empty.
    std::int64_t secs = -1;
    char text[20];  // "YYYY-MM-DDTHH:MM:SS"
  };
  thread_local Second last;
  if (ts_ms < 0) ts_ms = 0;  // held at the epoch, as emit holds the clock
  const std::int64_t secs = ts_ms / 1000;
  // Times 1500 and 1999 both give second 1 and share the cached text; 2000 gives second 2 and
  // formats anew.
  if (secs != last.secs) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const auto r = fmt::format_to_n(last.text, sizeof last.text,
                                    "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The usual text has 19 characters. format_to_n returns the full untruncated size, so a
    // five-digit year shows up here as 20.
    if (r.size != sizeof last.text - 1) {
      // Beyond year 9999: no cache, the long form.
      fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
      last.secs = -1;
    } else {
      last.secs = secs;
    }
  }
  // False only after the long form above, which has already written its text to `out`.
  if (last.secs == secs) out.append(last.text, sizeof last.text - 1);
  const int ms = static_cast<int>(ts_ms % 1000);
  // Three digits with leading zeros: 45 ms gives 0, 4 and 5, hence ".045Z".
  const char tail[] = {'.', static_cast<char>('0' + ms / 100),
                       static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10),
                       'Z'};
  out.append(tail, sizeof tail);
}

// The text line of a record while `emit` dispatches it (see text_line). It lives on emit's
// stack; the thread only points at it, so nothing here needs tearing down at thread exit.
struct EmitText {
  // Compared by address only, to tell whether a record is the one being dispatched.
  const Record* record = nullptr;
  bool ready = false;
  std::string line;
};
thread_local EmitText* t_emit_text = nullptr;

bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  // Bytes are compared unsigned, so UTF-8 text does not count as control characters and stays
  // unquoted.
  return std::ranges::any_of(s, [](unsigned char c) { return c <= ' ' || c == '"' || c == '='; });
}

// Strings stay bare where they can: abc is written as is, while an empty string or "a b" becomes a
// JSON string literal, so that the end of each value can be seen.
void append_value_text(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          if (needs_quotes(x)) {
            append_json_string(out, x);
          } else {
            out.append(x);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else {
          out.append(fmt::format_int(x).str());
        }
      },
      v.get());
}

void append_value_json(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          append_json_string(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          core::append_json_double(out, x, core::JsonDoubles::kShortest);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v.get());
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::kTrace: return "\x1b[35m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kError: return "\x1b[31m";
  }
  return "";
}

std::int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 yields 0, so a record made by emit never has a negative time.
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string Value::to_string() const {
  // Strings return here without quotes or escapes; numbers and booleans take their JSON form
  // below.
  if (const auto* s = std::get_if<std::string_view>(&v_)) return std::string(*s);
  std::string out;
  append_value_json(out, *this);
  return out;
}

// Splits at commas and skips empty parts, so "info," equals "info", but a text with no part at all
// gives nullptr. One bad part rejects the whole text. If several bare levels are given, the last
// one sets the default.
std::unique_ptr<Filter> Filter::parse(std::string_view directives) {
  auto filter = std::make_unique<Filter>(Level::kError);
  bool saw_any = false;
  bool saw_default = false;
  std::size_t pos = 0;
  // With `<=` an empty text or one ending in a comma runs one more round on an empty part; `pos`
  // then passes the size and the loop ends.
  while (pos <= directives.size()) {
    std::size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view part = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;
    saw_any = true;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Either a bare level (the default) or a bare target (everything for that target).
      if (auto lvl = parse_level(part)) {
        filter->default_ = *lvl;
        saw_default = true;
      } else if (valid_target(part)) {
        filter->directives_.push_back({std::string(part), 0});
      } else {
        return nullptr;
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto lvl = parse_level(trim(part.substr(eq + 1)));
    if (!lvl || !valid_target(target)) return nullptr;
    filter->directives_.push_back({std::string(target), *lvl});
  }
  if (!saw_any) return nullptr;
  (void)saw_default;
  // Longest first lets level_for stop at its first match. The sort is stable, so for
  // "a=debug,a=warn" the directive written first wins.
  std::ranges::stable_sort(filter->directives_, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return filter;
}

int Filter::level_for(std::string_view target) const noexcept {
  for (const auto& d : directives_) {
    if (target.size() < d.target.size()) continue;
    if (target.compare(0, d.target.size(), d.target) != 0) continue;
    // Match on module boundaries only: "talvik_host" must not catch "talvik_hostile".
    if (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")) {
      return d.level;
    }
  }
  return default_;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  return static_cast<int>(level) >= level_for(target);
}

// `filter` must not be null. Filter::parse returns nullptr for bad text, so callers have to check
// its result first.
void install(std::unique_ptr<Filter> filter, std::vector<std::shared_ptr<Layer>> layers) {
  std::lock_guard lock(g_install_mu);
  auto* d = new Dispatch;
  d->filter = std::move(filter);
  d->layers = std::move(layers);
  publish(d);
}

void add_layer(std::shared_ptr<Layer> layer) {
  std::lock_guard lock(g_install_mu);
  const Dispatch* cur = g_dispatch.load(std::memory_order_acquire);
  auto* d = new Dispatch;
  // Copied, not moved: other threads may still be reading the current configuration.
  d->filter = std::make_unique<Filter>(*cur->filter);
  d->layers = cur->layers;
  d->layers.push_back(std::move(layer));
  publish(d);
}

void remove_layer(const Layer* layer) {
  std::lock_guard lock(g_install_mu);
  const Dispatch* cur = g_dispatch.load(std::memory_order_acquire);
  auto* d = new Dispatch;
  d->filter = std::make_unique<Filter>(*cur->filter);
  d->layers = cur->layers;
  // The layer object lives on, since the retired configuration still shares ownership of it. An
  // emit that loaded the old pointer may still call it after this function returns. An unknown
  // pointer removes nothing.
  std::erase_if(d->layers, [&](const auto& l) { return l.get() == layer; });
  publish(d);
}

void flush_all() {
  // Reaches only the layers installed now; one removed earlier is not flushed here.
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  for (const auto& l : d->layers) l->flush();
}

bool enabled(Level level, std::string_view target) noexcept {
  return g_dispatch.load(std::memory_order_acquire)->filter->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) noexcept {
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  // Checked here as well, since callers may come straight to this overload with a span.
  if (!d->filter->enabled(level, target)) return;
  // The time is read once, so all layers see the same timestamp.
  Record r{level, now_ms(), target, message, fields};
  // A layer that logs itself dispatches a record of its own; the outer one keeps its line.
  EmitText text{&r};
  EmitText* const outer = std::exchange(t_emit_text, &text);
  for (const auto& l : d->layers) {
    try {
      l->on_record(r);
    } catch (...) {
      // A failing layer must not take the caller down; the other layers still get the record.
    }
  }
  // Must be reset before returning, because `text` lives on this stack frame.
  t_emit_text = outer;
}

std::string_view text_line(const Record& record, std::string& scratch) {
  EmitText* t = t_emit_text;
  // A copied record has another address, and another thread has its own pointer; both are
  // formatted into `scratch`.
  if (t == nullptr || t->record != &record) {
    scratch.clear();
    append_record(scratch, record, Format::kText, false);
    return scratch;
  }
  if (!t->ready) {
    t->line.clear();
    append_record(t->line, record, Format::kText, false);
    t->ready = true;
  }
  return t->line;
}

std::string take_text_line(const Record& record) {
  EmitText* t = t_emit_text;
  if (t != nullptr && t->record == &record && t->ready) {
    // Clearing the flag makes a later text_line rebuild the line instead of returning the emptied
    // string.
    t->ready = false;
    return std::exchange(t->line, std::string());
  }
  return format_record(record, Format::kText, false);
}

void append_json_string(std::string& out, std::string_view text) {
  core::append_json_string(out, text, core::JsonEscape::kLog);
}

std::string format_record(const Record& r, Format format, bool colour) {
  std::string out;
  append_record(out, r, format, colour);
  return out;
}

// Both formats start with the same time text. For example, a WARN record at 1500 ms with target a,
// message hi and field k=1 gives "1970-01-01T00:00:01.500Z  WARN a: hi k=1" as text.
void append_record(std::string& out, const Record& r, Format format, bool colour) {
  // One allocation for the usual line rather than a string that doubles its way up.
  std::size_t fields = 0;
  for (const auto& f : r.fields) {
    const auto* text = std::get_if<std::string_view>(&f.value.get());
    fields += f.key.size() + (text != nullptr ? text->size() : 20) + 8;
  }
  // Only an estimate: escapes can make the line longer, and the string then simply grows.
  out.reserve(out.size() + 96 + r.target.size() + r.message.size() + fields);
  if (format == Format::kJson) {
    out.append("{\"timestamp\":\"");
    append_time(out, r.ts_ms);
    out.append("\",\"level\":\"");
    out.append(level_name(r.level));
    out.append("\",\"fields\":{\"message\":");
    append_json_string(out, r.message);
    for (const auto& f : r.fields) {
      out.push_back(',');
      append_json_string(out, f.key);
      out.push_back(':');
      append_value_json(out, f.value);
    }
    out.append("},\"target\":");
    append_json_string(out, r.target);
    out.push_back('}');
    // JSON ends here, so `colour` has no effect on it.
    return;
  }
  if (colour) out.append("\x1b[2m");
  append_time(out, r.ts_ms);
  if (colour) out.append("\x1b[0m");
  out.push_back(' ');
  std::string_view name = level_name(r.level);
  if (colour) out.append(level_colour(r.level));
  // Pads on the left to five characters, the length of the longest names, so that messages line
  // up: "INFO" becomes " INFO".
  if (name.size() < 5) out.append(5 - name.size(), ' ');
  out.append(name);
  if (colour) out.append("\x1b[0m");
  out.push_back(' ');
  if (colour) out.append("\x1b[2m");
  out.append(r.target);
  out.push_back(':');
  if (colour) out.append("\x1b[0m");
  out.push_back(' ');
  out.append(r.message);
  for (const auto& f : r.fields) {
    out.push_back(' ');
    if (colour) out.append("\x1b[3m");
    out.append(f.key);
    if (colour) out.append("\x1b[0m");
    out.push_back('=');
    append_value_text(out, f.value);
  }
}

}  // namespace talvik::log
