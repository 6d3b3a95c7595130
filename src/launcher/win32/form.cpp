// The launcher's Windows form, built directly on the Win32 window functions. Every window
// function is looked up by name in user32, gdi32 and kernel32 at first use, so the program
// has no import of user32 or gdi32 at all.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/form.h"
#include "launcher/win32/wide.h"

namespace talvik::launcher {
namespace {

class Dll {
 public:
  // With constexpr constructors here and in Proc, the globals below are set up before any dynamic
  // initialiser runs.
  explicit constexpr Dll(const wchar_t* name) : name_(name) {}
  HMODULE get() {
    // No lock is needed: two threads that both see null both load the library and get the same
    // handle. A failed load stores null again, so the next call retries.
    HMODULE h = handle_.load(std::memory_order_acquire);
    if (h == nullptr) {
      // From the system folder only: never a look-alike beside the launcher.
      h = LoadLibraryExW(name_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      handle_.store(h, std::memory_order_release);
    }
    return h;
  }

 private:
  const wchar_t* name_;
  std::atomic<HMODULE> handle_{nullptr};
};

Dll user32(L"user32.dll");
Dll gdi32(L"gdi32.dll");
Dll kernel32(L"kernel32.dll");

// One window function, resolved on its first call. These functions exist on every Windows
// the launcher runs on; one that is missing is a broken system, not an error to report.
template <class F>
class Proc {
 public:
  constexpr Proc(Dll& dll, const char* name) : dll_(dll), name_(name) {}
  // Arguments are deduced by value, so a null pointer has to be passed as nullptr; a literal 0
  // would arrive as an int and not convert to a pointer parameter.
  template <class... A>
  auto operator()(A... args) {
    F f = fn_.load(std::memory_order_acquire);
    if (f == nullptr) {
      HMODULE h = dll_.get();
      f = h != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(h, name_)))
                       : nullptr;
      if (f == nullptr) std::abort();
      fn_.store(f, std::memory_order_release);
    }
    return f(args...);
  }

 private:
  Dll& dll_;
  const char* name_;
  std::atomic<F> fn_{nullptr};
};

// TALVIK_PROC(user32, GetMessageW) declares pGetMessageW. The type comes from the declaration in
// windows.h through decltype, which does not evaluate its operand and so creates no import.
#define TALVIK_PROC(dll, name) Proc<decltype(&::name)> p##name(dll, #name)
TALVIK_PROC(user32, RegisterClassExW);
TALVIK_PROC(user32, CreateWindowExW);
TALVIK_PROC(user32, DefWindowProcW);
TALVIK_PROC(user32, GetMessageW);
TALVIK_PROC(user32, TranslateMessage);
TALVIK_PROC(user32, DispatchMessageW);
TALVIK_PROC(user32, PostQuitMessage);
TALVIK_PROC(user32, SendMessageW);
TALVIK_PROC(user32, PostMessageW);
TALVIK_PROC(user32, GetWindowTextW);
TALVIK_PROC(user32, SetWindowTextW);
TALVIK_PROC(user32, LoadCursorW);
TALVIK_PROC(user32, GetSystemMetrics);
TALVIK_PROC(user32, GetSysColorBrush);
TALVIK_PROC(user32, MessageBoxW);
TALVIK_PROC(gdi32, CreateFontW);
TALVIK_PROC(gdi32, SetBkMode);
TALVIK_PROC(kernel32, GetModuleHandleW);
#undef TALVIK_PROC

constexpr UINT kStatusMessage = 0x8001;  // WM_APP + 1: the status hand-over
constexpr int kButtonId = 1;

Form* current = nullptr;  // the running form; UI thread only
// A system brush, set in Run before the window exists; it belongs to Windows and must not be
// deleted.
HBRUSH windowBrush = nullptr;

HWND as_hwnd(std::uintptr_t h) { return reinterpret_cast<HWND>(h); }
std::uintptr_t from_hwnd(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

HFONT makeFont() {
  // A negative height asks for that character height, without the internal leading that a positive
  // cell height includes.
  return pCreateFontW(-18, 0, 0, 0, 400, FALSE, FALSE, FALSE, 1, 0, 0, 0, 0, L"Microsoft YaHei UI");
}

LRESULT CALLBACK wndProc(HWND h, UINT msg, WPARAM w, LPARAM l);

}  // namespace

// The window procedure reaches the form's private operations through this.
struct FormAccess {
  static void applyStatus(Form& f) { f.applyStatus(); }
  static std::vector<std::string> values(Form& f) { return f.values(); }
};

namespace {

LRESULT CALLBACK wndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // The message carries no text. It only tells the UI thread to fetch the latest one from the
  // form.
  if (msg == kStatusMessage && current != nullptr) {
    FormAccess::applyStatus(*current);
    return 0;
  }
  if (msg == WM_CTLCOLORSTATIC) {
    // Static controls ask their parent for colours before they paint. Transparent text over the
    // window's own brush makes the labels blend in with the background.
    pSetBkMode(reinterpret_cast<HDC>(w), TRANSPARENT);
    return reinterpret_cast<LRESULT>(windowBrush);
  }
  // Inputs also send WM_COMMAND, for instance on each edit, but they are created with id 0, so
  // only the button gets through. OnStart runs on the UI thread: the window does not respond until
  // it returns.
  if (msg == WM_COMMAND && current != nullptr && LOWORD(w) == kButtonId) {
    if (current->OnStart) current->OnStart(FormAccess::values(*current));
    return 0;
  }
  // Closing reaches this through DefWindowProcW, which destroys the window on WM_CLOSE. The quit
  // message then ends the loop in Run.
  if (msg == WM_DESTROY) {
    pPostQuitMessage(0);
    return 0;
  }
  return pDefWindowProcW(h, msg, w, l);
}

}  // namespace

std::uintptr_t Form::place(std::uintptr_t parent, const wchar_t* cls, const std::string& text,
                           int x, int y, int w, int h, std::uintptr_t font, int id) {
  // Copied into a wstring so that the comparisons below look at characters and not at pointers.
  const std::wstring c = cls;
  DWORD style = (c == L"EDIT" || c == L"BUTTON") ? 0x50010000 : 0x50000000;
  DWORD ex_style = 0;
  if (c == L"EDIT") {
    style |= 0x80;
    ex_style = 0x200;
  }
  // For a child window the menu argument carries the control id, which comes back in the low word
  // of WM_COMMAND's wParam.
  HWND ctl =
      pCreateWindowExW(ex_style, cls, widen(text).c_str(), style, x, y, w, h, as_hwnd(parent),
                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  // A control does not take ownership of its font, so one font serves them all and has to outlive
  // them.
  pSendMessageW(ctl, WM_SETFONT, static_cast<WPARAM>(font), 1);
  return from_hwnd(ctl);
}

// Results keep the order of Fields, so a callback can match values to fields by index.
std::vector<std::string> Form::values() {
  std::vector<std::string> out;
  out.reserve(Fields.size());
  wchar_t buf[512];
  for (const Field& f : Fields) {
    // Leaves an empty string if the call copies nothing. The limit of 512 includes the terminator,
    // so at most 511 UTF-16 units are taken from each input.
    buf[0] = 0;
    pGetWindowTextW(as_hwnd(f.hwnd), buf, 512);
    out.push_back(narrow(std::wstring_view(buf)));
  }
  return out;
}

// Can be called off the UI thread: the lock covers the text and the window handle, and posting
// does not wait for the window. If two calls come before the UI thread reacts, both messages show
// the second text. Without a window the text is only stored.
void Form::SetStatus(std::string text) {
  std::uintptr_t h;
  {
    std::lock_guard lock(mu);
    pending = std::move(text);
    h = hwnd;
  }
  if (h != 0) pPostMessageW(as_hwnd(h), kStatusMessage, 0, 0);
}

// Runs on the UI thread. The text is copied out first, so that the lock is not held while the
// control is updated.
void Form::applyStatus() {
  std::string text;
  {
    std::lock_guard lock(mu);
    text = pending;
  }
  if (status != 0) pSetWindowTextW(as_hwnd(status), widen(text).c_str());
}

void Form::Run() {
  // Must be set before the window is created, because wndProc already receives messages during
  // CreateWindowExW.
  current = this;
  HINSTANCE instance = pGetModuleHandleW(nullptr);
  windowBrush = pGetSysColorBrush(COLOR_WINDOW);
  HCURSOR cursor = pLoadCursorW(nullptr, MAKEINTRESOURCEW(0x7F00));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = instance;
  wc.hCursor = cursor;
  // A class background may be a colour index plus one; the offset keeps index 0 distinct from a
  // null brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = L"TalvikWinForm";
  // The class stays registered after the form closes, so a second Run fails here and goes on with
  // the existing class.
  pRegisterClassExW(&wc);

  const int n = static_cast<int>(Fields.size());
  const int width = 520;
  // Must leave room for the layout below. With an intro and two fields the window is 420 high; the
  // fields start at 102 and 164, the button at 226, and the status line runs from 272 to 320.
  const int height = 280 + 70 * n;
  const int x = (pGetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (pGetSystemMetrics(SM_CYSCREEN) - height) / 2;
  HWND window = pCreateWindowExW(0, L"TalvikWinForm", widen(Title).c_str(), 0x10CA0000, x, y, width,
                                 height, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    pMessageBoxW(nullptr, L"窗口没有打开，请重新解压后再试。", widen(Title).c_str(), 0x10);
    current = nullptr;
    return;
  }
  {
    std::lock_guard lock(mu);
    hwnd = from_hwnd(window);
  }
  const auto font = reinterpret_cast<std::uintptr_t>(makeFont());

  int top = 16;
  if (!Intro.empty()) {
    place(hwnd, L"STATIC", Intro, 16, 16, 470, 78, font, 0);
    top = 102;
  }
  for (Field& f : Fields) {
    place(hwnd, L"STATIC", f.Label, 16, top, 470, 22, font, 0);
    f.hwnd = place(hwnd, L"EDIT", f.Value, 16, top + 22, 470, 28, font, 0);
    top += 62;
  }
  place(hwnd, L"BUTTON", Button, 16, top, 160, 36, font, kButtonId);
  // Has to stay the last static control created, since form_probe finds the status line by that
  // position.
  status = place(hwnd, L"STATIC", "", 16, top + 46, 470, 48, font, 0);

  MSG msg;
  // GetMessageW returns 0 for the quit message and -1 on an error; both end the loop.
  while (pGetMessageW(&msg, nullptr, 0, 0) > 0) {
    pTranslateMessage(&msg);
    pDispatchMessageW(&msg);
  }
  // The window is gone; its handle may be given to another window later, which must never
  // receive a late status message.
  {
    std::lock_guard lock(mu);
    hwnd = 0;
  }
  status = 0;
  current = nullptr;
}

}  // namespace talvik::launcher
