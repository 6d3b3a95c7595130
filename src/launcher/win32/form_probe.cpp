// Looks at the launcher's running form from another process, as a test needs to:
//   form_probe layout                 the window and every control, one line each
//   form_probe wait-status TEXT MS    waits until the status line shows TEXT (exit 1 if not)
//   form_probe set-field N TEXT       puts TEXT into the N-th input (from 0)
//   form_probe press-start            presses 启动 as a click does (no screen needed)
//   form_probe close                  asks the window to close
// Texts are printed as UTF-8.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/win32/wide.h"

namespace {

using talvik::launcher::narrow;
using talvik::launcher::widen;

// The class name must match the one Form::Run registers. The window is looked for before the time
// check, so a wait of 0 still looks once, and 5000 looks up to 51 times.
HWND find_form(int wait_ms) {
  for (int waited = 0;; waited += 100) {
    if (HWND h = FindWindowW(L"TalvikWinForm", nullptr)) return h;
    if (waited >= wait_ms) return nullptr;
    Sleep(100);
  }
}

std::string text_of(HWND h) {
  wchar_t buf[4096];
  // WM_GETTEXT is sent directly because GetWindowTextW cannot read a control's text in another
  // process. The result is the length without the terminator.
  const LRESULT n = SendMessageW(h, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buf));
  return narrow(std::wstring_view(buf, static_cast<std::size_t>(n)));
}

// The callers rely on getting the controls in the order the form created them: set-field counts
// inputs, and status_line takes the last label.
std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  EnumChildWindows(
      parent,
      [](HWND h, LPARAM p) -> BOOL {
        // The lambda captures nothing, so that it can convert to a plain callback; the vector
        // travels through the LPARAM. TRUE continues the enumeration.
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

std::string upper_class(HWND h) {
  wchar_t cls[64];
  GetClassNameW(h, cls, 64);
  std::string out = narrow(cls);
  // Windows reports its own classes as "Edit" or "Static", while callers compare with capitals.
  // The unsigned char cast matters because toupper is undefined for negative values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void put(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed line by line, so that a test reading through a pipe sees each line at once.
  std::fflush(stdout);
}

int layout(HWND form) {
  RECT outer, client;
  GetWindowRect(form, &outer);
  GetClientRect(form, &client);
  POINT origin{0, 0};
  ClientToScreen(form, &origin);
  put("title=" + text_of(form));
  put("outer=" + std::to_string(outer.right - outer.left) + "x" +
      std::to_string(outer.bottom - outer.top) + " at " + std::to_string(outer.left) + "," +
      std::to_string(outer.top));
  // A client rectangle starts at 0,0, so right and bottom are already its width and height.
  put("client=" + std::to_string(client.right) + "x" + std::to_string(client.bottom) + " at " +
      std::to_string(origin.x) + "," + std::to_string(origin.y));
  char style[32];
  std::snprintf(style, sizeof style, "%08lx",
                static_cast<unsigned long>(GetWindowLongW(form, GWL_STYLE)));
  put(std::string("style=") + style);
  for (HWND c : children(form)) {
    RECT r;
    GetWindowRect(c, &r);
    // Treats the rectangle as two points and moves them from screen to client coordinates, giving
    // the same x and y that Form::place was called with, such as 16,16 for the intro.
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&r), 2);
    char buf[160];
    std::snprintf(buf, sizeof buf, "control=%s id=%d x=%ld y=%ld w=%ld h=%ld style=%08lx ex=%08lx",
                  upper_class(c).c_str(), GetDlgCtrlID(c), r.left, r.top, r.right - r.left,
                  r.bottom - r.top, static_cast<unsigned long>(GetWindowLongW(c, GWL_STYLE)),
                  static_cast<unsigned long>(GetWindowLongW(c, GWL_EXSTYLE)));
    // The text is appended outside the fixed buffer, since it can be far longer than 160 bytes.
    put(std::string(buf) + " text=" + text_of(c));
  }
  return 0;
}

// The status line is the last static control.
HWND status_line(HWND form) {
  HWND last = nullptr;
  for (HWND c : children(form)) {
    if (upper_class(c) == "STATIC") last = c;
  }
  return last;
}

}  // namespace

int main() {
  // The arguments as UTF-8 from the wide command line: `argv` holds the ANSI code page's text,
  // which has no room for the status texts.
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  std::vector<const char*> pointers;
  for (const auto& a : args) pointers.push_back(a.c_str());
  const char* const* argv = pointers.data();
  const std::string cmd = argc > 1 ? argv[1] : "";
  HWND form = find_form(cmd == "layout" ? 60000 : 5000);
  if (form == nullptr) {
    put("no form window");
    return 2;
  }
  if (cmd == "layout") return layout(form);
  if (cmd == "wait-status" && argc > 3) {
    const std::string want = argv[2];
    const int wait_ms = std::atoi(argv[3]);
    std::string got;
    for (int waited = 0; waited <= wait_ms; waited += 100) {
      got = text_of(status_line(form));
      if (got == want) break;
      Sleep(100);
    }
    put("status=" + got);
    return got == want ? 0 : 1;
  }
  if (cmd == "set-field" && argc > 3) {
    const int want = std::atoi(argv[2]);
    int index = 0;
    for (HWND c : children(form)) {
      if (upper_class(c) != "EDIT") continue;
      if (index++ == want) {
        const std::wstring text = widen(argv[3]);
        SendMessageW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        return 0;
      }
    }
    put("no such input");
    return 1;
  }
  if (cmd == "press-start") {
    HWND button = GetDlgItem(form, 1);
    if (button == nullptr) {
      put("no start button");
      return 1;
    }
    PostMessageW(form, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    return 0;
  }
  if (cmd == "close") {
    PostMessageW(form, WM_CLOSE, 0, 0);
    return 0;
  }
  put("usage: form_probe layout | wait-status TEXT MS | set-field N TEXT | press-start | close");
  return 2;
}
