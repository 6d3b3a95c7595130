#pragma once
// The launcher's form: a title, an optional introduction, labelled single-line inputs, one
// button and a status line.
//
// On Windows this is a real window built on the Win32 window functions (win32/form.cpp). On
// other systems it is a terminal form (form_term.cpp) that shows the same texts, reads the
// field values from the terminal or the command line, and prints every status text.
//
// Thread safety: `Run` and the `OnStart` callback run on the thread that called `Run`;
// `SetStatus` may be called from any thread, before, during or after `Run`.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvik::launcher {

struct Field {
  std::string Label;        // caption shown above the input
  std::string Value;        // initial text of the input
  std::uintptr_t hwnd = 0;  // the input control, set by Run (Windows)
};

#ifndef _WIN32
// How the terminal form gets its values.
struct Console {
  std::istream* in = nullptr;   // standard input when null
  std::ostream* out = nullptr;  // standard output when null
  // Prompt for every value and let the user press again until the input ends; otherwise
  // take the values once, without a prompt, press once and return.
  bool interactive = false;
  // Values given on the command line, by field.
  std::vector<std::optional<std::string>> preset;
  // When not interactive, a field without a preset value is read as one line from `in` (the
  // end of the input keeps the field's `Value`); otherwise it keeps its `Value`.
  bool readMissing = false;
  // Called after each press, once OnStart has returned: waits until the start has settled,
  // so that its status texts appear before the next prompt or the end of Run.
  std::function<void()> AfterStart;
};
#endif

class Form {
 public:
  std::string Title;
  std::string Intro;  // empty: no introduction
  std::vector<Field> Fields;
  std::string Button;
  // Called on the UI thread when the button is pressed, with the current field texts.
  std::function<void(std::vector<std::string>)> OnStart;
#ifndef _WIN32
  Console console;
#endif

  // Shows the form and returns when it is closed (or at once if it cannot be shown).
  void Run();
  // Shows `text` in the status line. Several calls before the UI catches up show the last.
  void SetStatus(std::string text);

 private:
  void applyStatus();
  std::vector<std::string> values();
#ifdef _WIN32
  std::uintptr_t place(std::uintptr_t parent, const wchar_t* cls, const std::string& text, int x,
                       int y, int w, int h, std::uintptr_t font, int id);
  friend struct FormAccess;
#endif

  std::uintptr_t status = 0;  // the status line control (Windows)
  std::uintptr_t hwnd = 0;    // the main window (Windows)
  std::mutex mu;              // guards pending and the reading of hwnd in SetStatus
  std::string pending;
};

}  // namespace talvik::launcher
