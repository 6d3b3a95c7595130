// The terminal form, for systems without the Win32 window functions.
#include <iostream>

#include "launcher/form.h"

namespace talvik::launcher {
namespace {

// A final line without a newline still counts, and an empty line returns true, so Run can tell a
// bare Enter from the end of input.
bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  // getline drops only the '\n', so "tok\r\n" would otherwise leave "tok\r" in the field.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

void Form::SetStatus(std::string text) {
  std::ostream& out = console.out != nullptr ? *console.out : std::cout;
  // The lock keeps lines from the start task and the prompts whole.
  std::lock_guard lock(mu);
  pending = std::move(text);
  out << pending << '\n' << std::flush;
}

std::vector<std::string> Form::values() {
  std::vector<std::string> out;
  out.reserve(Fields.size());
  for (const Field& f : Fields) out.push_back(f.Value);
  return out;
}

void Form::Run() {
  std::istream& in = console.in != nullptr ? *console.in : std::cin;
  std::ostream& out = console.out != nullptr ? *console.out : std::cout;
  auto press = [&] {
    if (OnStart) OnStart(values());
    if (console.AfterStart) console.AfterStart();
  };
  {
    std::lock_guard lock(mu);
    out << Title << '\n';
    if (!Intro.empty()) out << Intro << '\n';
    out << std::flush;
  }

  if (!console.interactive) {
    // A preset uses up no input: with only the second field preset, the first input line goes to
    // the first field. A blank line read here empties the saved value, while at end of input the
    // value stays.
    for (std::size_t i = 0; i < Fields.size(); ++i) {
      if (i < console.preset.size() && console.preset[i]) {
        Fields[i].Value = *console.preset[i];
      } else if (std::string line; console.readMissing && read_line(in, line)) {
        Fields[i].Value = std::move(line);
      }
    }
    // Called without holding mu, because SetStatus takes it when the handler reports.
    press();
    return;
  }

  {
    std::lock_guard lock(mu);
    out << "（直接回车保留方括号里的值，输入 - 清空；Ctrl+D 关闭）\n" << std::flush;
  }
  // Each round offers the values left by the one before, so a retry after a refusal needs only the
  // wrong field retyped.
  for (;;) {
    {
      std::lock_guard lock(mu);
      out << '\n';
    }
    for (Field& f : Fields) {
      {
        std::lock_guard lock(mu);
        out << f.Label;
        if (!f.Value.empty()) out << " [" << f.Value << ']';
        out << "：" << std::flush;
      }
      std::string line;
      // Ending input midway leaves without pressing, so a half-answered round is not submitted.
      if (!read_line(in, line)) {
        std::lock_guard lock(mu);
        out << '\n' << std::flush;
        return;
      }
      if (line == "-") {
        f.Value.clear();
      } else if (!line.empty()) {
        f.Value = std::move(line);
      }
    }
    {
      std::lock_guard lock(mu);
      out << '[' << Button << "]\n" << std::flush;
    }
    press();
  }
}

}  // namespace talvik::launcher
