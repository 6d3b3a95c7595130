#pragma once
// Structured logging for the framework.
//
// A record has a level, a target named after its module (`talvik_pipeline`,
// `talvik_gateway::session`), a message and named fields. Records pass a process-wide filter
// ("info,talvik_pipeline=debug") and then go to every installed layer: the console (text or
// JSON lines), the daily log file, and extra layers such as the app host's log hub.
//
//   log::info("talvik_gateway::session", "网关会话已建立", {{"bot", bot_id}, {"session", sid}});
//   if (log::enabled(log::Level::kInfo, "talvik_pipeline")) { ...build an expensive line... }
//
// Thread safety: every function here may be called from any thread. Layers receive records
// concurrently and must synchronise themselves.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace talvik::log {

enum class Level : std::uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// A field value as written at the call site. Text is borrowed for the duration of the call.
class Value {
 public:
  using Variant = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  Value(std::string_view v) : v_(v) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(const char* v) : v_(std::string_view(v ? v : "")) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }

  const Variant& get() const noexcept { return v_; }
  // The value as plain text (strings unquoted).
  std::string to_string() const;

 private:
  Variant v_;
};

struct Field {
  std::string_view key;
  Value value;
};

// What a layer receives. Every view is valid only during the `on_record` call.
struct Record {
  Level level;
  std::int64_t ts_ms;  // milliseconds since the Unix epoch
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// A receiver of filtered records.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_record(const Record& record) = 0;
  // Called when the process drains its logs; buffered layers write out what they hold.
  virtual void flush() {}
};

// A parsed filter: a default level plus per-target overrides. A directive names a target
// prefix on `::` boundaries; the longest matching directive wins.
class Filter {
 public:
  // Parses "info", "debug,talvik_pipeline=trace", "talvik_gateway=warn", "off". Returns
  // nullptr when the text does not parse. A text with only target directives leaves the
  // default at ERROR, as the usual directive syntax does.
  static std::unique_ptr<Filter> parse(std::string_view directives);
  explicit Filter(Level default_level) : default_(static_cast<int>(default_level)) {}

  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;
    int level;  // Level value, or 5 for "off"
  };
  int level_for(std::string_view target) const noexcept;
  int default_;                        // Level value, or 5 for "off"
  std::vector<Directive> directives_;  // longest target first
};

// Installs the process-wide filter and layers, replacing what was there. Before the first
// call, records at WARN and above go to standard error as plain text, so that tests and
// tools that never set logging up still see failures.
void install(std::unique_ptr<Filter> filter, std::vector<std::shared_ptr<Layer>> layers);

// Adds one more layer to what is installed (the app host's log hub, a test capture).
void add_layer(std::shared_ptr<Layer> layer);
void remove_layer(const Layer* layer);

// Flushes every layer; called at exit by the guard that `init_logging` returns.
void flush_all();

bool enabled(Level level, std::string_view target) noexcept;
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) noexcept;

inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  if (enabled(level, target))
    emit(level, target, message, std::span(fields.begin(), fields.size()));
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::kTrace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::kDebug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::kInfo, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::kWarn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::kError, target, message, fields);
}

// Record formatting shared by the console, the file and any layer that wants lines.
enum class Format { kText, kJson };
// One line without the trailing newline. `colour` adds ANSI colours (text format only).
std::string format_record(const Record& record, Format format, bool colour);
// Appends the same line to `out`.
void append_record(std::string& out, const Record& record, Format format, bool colour);

// The plain text line of a record (format_record(record, kText, false)), formatted once
// however many layers ask for it while `emit` dispatches the record; valid until that layer's
// `on_record` returns. A record that did not come from `emit` is formatted into `scratch`.
// `take_text_line` hands the line over, for a layer that keeps it; layers after it get the
// line formatted again.
std::string_view text_line(const Record& record, std::string& scratch);
std::string take_text_line(const Record& record);

// Appends `text` as a JSON string literal (with quotes) to `out`, in the log lines' escapes
// (core::JsonEscape::kLog).
void append_json_string(std::string& out, std::string_view text);

}  // namespace talvik::log
