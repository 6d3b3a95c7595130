/*
 * Starts and stops programs on Windows, in both cases through createHidden, which launches a
 * process without a window. stopImage runs the system's taskkill and waits for it, with no
 * standard handles set. startAgent builds an environment block, opens the null device as an
 * inheritable handle for all three streams, and lets the new process go without waiting. Errors
 * travel through the thread's last-error value, so it has to be read before another system call
 * can replace it.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "launcher/files.h"
#include "launcher/process.h"
#include "launcher/win32/wide.h"

namespace talvik::launcher {
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> lastError(std::string what) {
  const DWORD code = GetLastError();
  return make_error(ErrorCode::kInternal,
                    what + ": " + std::system_category().message(static_cast<int>(code)));
}

// A program argument quoted the way the C runtime splits command lines.
std::wstring quoteArg(const std::wstring& arg) {
  // An empty argument must be quoted or it would vanish from the command line. Backslashes alone
  // need no quoting, as they are special only in front of a quote.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote, so one backslash and
    // a quote become three backslashes and a quote. Before any other character they stay as they
    // are.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

// Both programs are started without a window and with standard handles that are either the
// null device or not set. Only the listed handles are inherited, never whatever else the
// launcher happens to hold open.
Result<PROCESS_INFORMATION> createHidden(const std::wstring& program, std::wstring command,
                                         const wchar_t* dir, std::vector<wchar_t>* env,
                                         HANDLE null_device) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  BOOL inherit = FALSE;
  std::vector<unsigned char> attr_buf;
  if (null_device != nullptr) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_device;
    si.StartupInfo.hStdOutput = null_device;
    si.StartupInfo.hStdError = null_device;
    SIZE_T size = 0;
    // This call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_buf.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
      return lastError("attribute list");
    }
    // The list keeps the address of null_device, not its value, so the variable must live until
    // the list is deleted.
    if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   &null_device, sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(si.lpAttributeList);
      return lastError("attribute list");
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    // The handle list only narrows inheritance, which must still be switched on here.
    inherit = TRUE;
  }
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, which is why command is a private, mutable
  // copy.
  const BOOL ok = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, inherit,
                                 flags, env != nullptr ? env->data() : nullptr, dir,
                                 &si.StartupInfo, &pi);
  const DWORD err = GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) {
    // Deleting the attribute list may have changed the error code that lastError reads.
    SetLastError(err);
    return lastError("start " + narrow(program));
  }
  // The caller now owns both the process and the thread handle and must close them.
  return pi;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block is a row of zero-terminated strings ended by an empty one. For A=1 the step is 3 + 1
  // = 4 characters, to the start of the next entry.
  for (const wchar_t* p = block; *p != 0;) {
    const std::wstring entry(p);
    out.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace

void stopImage(std::string_view image) {
  // The system's own taskkill, never one found in the launcher's or the current folder.
  wchar_t system_dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  // On success n is the length without the terminator; if the buffer is too small it is the size
  // needed, and the buffer holds no usable path.
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring program = std::wstring(system_dir) + L"\\taskkill.exe";
  const std::wstring command =
      quoteArg(program) + L" /F /IM " + quoteArg(widen(image));
  Result<PROCESS_INFORMATION> pi = createHidden(program, command, nullptr, nullptr, nullptr);
  if (!pi) return;
  // The exit code is not read, so a name that matches no process ends the same way as a successful
  // kill.
  WaitForSingleObject(pi->hProcess, INFINITE);
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
}

Status startAgent(const fs::path& agent_in, const fs::path& framework, std::string_view token,
                  std::string_view panel, std::string_view web) {
  std::error_code ec;
  const fs::path agent = fs::absolute(agent_in, ec);
  if (ec) return make_error(ErrorCode::kInternal, "agent path: " + ec.message());
  const std::wstring dir = agent.parent_path().wstring();

  std::vector<wchar_t> block;
  for (const std::string& entry :
       agentEnvironment(currentEnvironment(), token, panel, utf8FromPath(framework), web)) {
    const std::wstring w = widen(entry);
    block.insert(block.end(), w.begin(), w.end());
    block.push_back(0);
  }
  // The extra zero is the empty string that ends the whole block.
  block.push_back(0);

  // TRUE makes the handle inheritable, which the handle list in createHidden requires.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                   nullptr);
  if (null_device == INVALID_HANDLE_VALUE) return lastError("open NUL");
  Result<PROCESS_INFORMATION> pi =
      createHidden(agent.wstring(), quoteArg(agent.wstring()), dir.c_str(), &block, null_device);
  // The agent has its own inherited copy by now, so this one can go whether or not the start
  // succeeded.
  CloseHandle(null_device);
  if (!pi) return std::unexpected(std::move(pi).error());
  // Closing these handles does not end the agent; it only gives up the launcher's hold on it.
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

}  // namespace talvik::launcher
