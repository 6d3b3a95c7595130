/*
 * Turns log records into single text lines and writes them to a C stream. Once install_line_log
 * has made LineLayer the only layer, each record passes through format_line and is written under
 * the layer's mutex. The stream is borrowed and not closed here, so it must stay open as long as
 * the layer is installed.
 */
#include "agent/agent_log.h"

#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>

namespace talvik::agent {
namespace {

class LineLayer final : public log::Layer {
 public:
  explicit LineLayer(std::FILE* out) : out_(out) {}
  void on_record(const log::Record& r) override {
    std::string line = format_line(r.ts_ms, r.message, r.fields);
    line.push_back('\n');
    // One write per line keeps lines from concurrent tasks whole.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    // Flushed per line, so a line does not wait in the stream's buffer.
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::mutex mu_;
};

// For example, "a", a line feed, "b" and a final line feed come out as the four characters a\nb.
void append_escaped(std::string& out, std::string_view text) {
  // A trailing line break (JSON encoders end their bodies with one) ends the line anyway.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  for (char c : text) {
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::string format_line(std::int64_t ts_ms, std::string_view message,
                        std::span<const log::Field> fields) {
  std::time_t secs = static_cast<std::time_t>(ts_ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out;
  // The date and time prefix with its trailing space is 20 characters long; fields may still grow
  // the string.
  out.reserve(20 + message.size());
  fmt::format_to(std::back_inserter(out), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  append_escaped(out, message);
  for (const auto& f : fields) {
    out.push_back(' ');
    out.append(f.key);
    out.push_back('=');
    append_escaped(out, f.value.to_string());
  }
  return out;
}

void install_line_log(std::FILE* out) {
  log::install(std::make_unique<log::Filter>(log::Level::kInfo),
               {std::make_shared<LineLayer>(out)});
}

}  // namespace talvik::agent
