// The process layer on Windows: CreateProcessW, every child without a window, a job object
// that ends the caller's attached children with it, and the system's taskkill for ending
// programs by name.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/wide.h"

namespace talvik::platform {
namespace fs = std::filesystem;

struct Child::State {
  HANDLE process = nullptr;
  DWORD id = 0;
  std::mutex mu;
  bool reaped = false;  // under mu; once set, the handle is closed

  ~State() {
    if (!reaped && process != nullptr) CloseHandle(process);
  }
};

namespace {

std::unexpected<Error> lastError(std::string what) {
  const DWORD code = GetLastError();
  ErrorCode ec = ErrorCode::kInternal;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ec = ErrorCode::kNotFound;
  if (code == ERROR_ACCESS_DENIED || code == ERROR_BAD_EXE_FORMAT) {
    ec = ErrorCode::kPermissionDenied;
  }
  return make_error(ec, what + ": " + std::system_category().message(static_cast<int>(code)));
}

// Handles this call opened for the child's standard streams, closed when the call ends.
struct StdHandles {
  HANDLE std[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> owned;
  ~StdHandles() {
    for (HANDLE h : owned) CloseHandle(h);
  }
};

// Programs are started without a window and with standard handles that are either the
// listed ones or not set. Only the listed handles are inherited, never whatever else the
// caller happens to hold open.
Result<PROCESS_INFORMATION> createHidden(const std::wstring& program, std::wstring command,
                                         const wchar_t* dir, std::vector<wchar_t>* env,
                                         const StdHandles* handles, DWORD extra_flags = 0,
                                         HANDLE passed = nullptr) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | extra_flags;
  BOOL inherit = FALSE;
  std::vector<unsigned char> attr_buf;
  std::vector<HANDLE> list;
  if (handles != nullptr) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = handles->std[0];
    si.StartupInfo.hStdOutput = handles->std[1];
    si.StartupInfo.hStdError = handles->std[2];
    for (HANDLE h : handles->std) {
      if (h != nullptr && std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
    }
  }
  if (passed != nullptr && std::find(list.begin(), list.end(), passed) == list.end()) {
    list.push_back(passed);
  }
  if (!list.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_buf.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
      return lastError("attribute list");
    }
    if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   list.data(), list.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(si.lpAttributeList);
      return lastError("attribute list");
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, inherit, flags,
                                 env != nullptr ? env->data() : nullptr, dir, &si.StartupInfo, &pi);
  const DWORD err = GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) {
    SetLastError(err);
    return lastError(narrow(program));
  }
  return pi;
}

// Opens the child's standard handles, all inheritable. Where every stream is the caller's
// own, nothing is set and the child takes the caller's the usual way.
Result<bool> openStdHandles(const SpawnOptions& options, StdHandles& out) {
  const Stdio modes[3] = {options.in, options.out, options.err};
  // A passed handle makes the child inherit a list of handles; its standard ones must then be
  // on the list too, or it would start without them.
  if (options.pass_fd < 0 && std::all_of(std::begin(modes), std::end(modes),
                                         [](Stdio m) { return m == Stdio::kInherit; })) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null_device = nullptr;
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::kInherit: {
        // The caller's own handle may not be inheritable: the child gets a copy that is.
        HANDLE own = GetStdHandle(std_ids[i]);
        HANDLE dup = nullptr;
        if (own != nullptr && own != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &dup, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
          out.owned.push_back(dup);
          out.std[i] = dup;
        }
        break;
      }
      case Stdio::kNull:
        if (null_device == nullptr) {
          null_device =
              CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &sa, OPEN_EXISTING, 0, nullptr);
          if (null_device == INVALID_HANDLE_VALUE) return lastError("open NUL");
          out.owned.push_back(null_device);
        }
        out.std[i] = null_device;
        break;
      case Stdio::kFile: {
        const fs::path& file = i == 1 ? options.out_file : options.err_file;
        if (i == 0 || file.empty()) {
          return make_error(ErrorCode::kInternal, "standard stream: no file to write to");
        }
        HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return lastError(narrow(file.wstring()));
        out.owned.push_back(h);
        out.std[i] = h;
        break;
      }
    }
  }
  return true;
}

// The job every attached child (one started without `new_session`) joins: Windows closes the
// job's handle when this process ends, however it ends, and the job then ends its processes. A
// supervised framework so never outlives a crashed or killed agent by accident. Null when the
// system refuses a job (the child then runs without one, as before).
HANDLE attached_job() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  return job;
}

}  // namespace

Result<Account> find_account(std::string_view name) {
  return make_error(ErrorCode::kUnimplemented,
                    fmt::format("账户 {}: 在 Windows 上子进程总以本账户运行", name));
}

bool owned_by(const fs::path& /*path*/, const Account& /*account*/) { return false; }

Status clear_ambient_capabilities() { return {}; }

Result<Child> spawn(const fs::path& program_in, const SpawnOptions& options) {
  if (options.account) {
    return make_error(ErrorCode::kUnimplemented,
                      fmt::format("{}: 在 Windows 上子进程总以本账户运行", program_in.string()));
  }
  fs::path program = program_in;
  if (!options.cwd.empty() && program.is_relative()) {
    std::error_code ec;
    program = fs::absolute(program_in, ec);
    if (ec)
      return make_error(ErrorCode::kInternal, narrow(program_in.wstring()) + ": " + ec.message());
  }
  std::wstring command = quote_argument(program.wstring());
  for (const std::string& a : options.args) command += L" " + quote_argument(widen(a));

  // The passed descriptor's handle, duplicated inheritable for this child alone (the handle list
  // below keeps every other child from it); the child finds it under the same value.
  HANDLE passed = nullptr;
  std::optional<std::vector<std::string>> env = options.env;
  if (options.pass_fd >= 0) {
    const intptr_t own = ::_get_osfhandle(options.pass_fd);
    if (own == -1 ||
        !DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(own), GetCurrentProcess(),
                         &passed, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return lastError(narrow(program.wstring()) + ": passed descriptor");
    }
    if (!options.pass_fd_env.empty()) {
      env = environment_with(
          env ? *env : current_environment(),
          {options.pass_fd_env + "=" + std::to_string(reinterpret_cast<std::uintptr_t>(passed))});
    }
  }
  // Closed once the child has its copy (or failed to start).
  struct CloseLater {
    HANDLE h;
    ~CloseLater() {
      if (h != nullptr) CloseHandle(h);
    }
  } passed_guard{passed};

  std::vector<wchar_t> block;
  if (env) {
    for (const std::string& entry : *env) {
      const std::wstring w = widen(entry);
      block.insert(block.end(), w.begin(), w.end());
      block.push_back(0);
    }
    if (env->empty()) block.push_back(0);
    block.push_back(0);
  }

  StdHandles handles;
  Result<bool> set = openStdHandles(options, handles);
  if (!set) return std::unexpected(std::move(set).error());
  const std::wstring dir = options.cwd.wstring();
  // A detached child gets a process group of its own, so that Ctrl+C in the caller's console
  // does not reach it; an attached one starts suspended until it is in the job.
  HANDLE job = options.new_session ? nullptr : attached_job();
  const DWORD extra =
      options.new_session ? CREATE_NEW_PROCESS_GROUP : (job != nullptr ? CREATE_SUSPENDED : 0);
  Result<PROCESS_INFORMATION> pi =
      createHidden(program.wstring(), std::move(command), dir.empty() ? nullptr : dir.c_str(),
                   env ? &block : nullptr, *set ? &handles : nullptr, extra, passed);
  if (!pi) return std::unexpected(std::move(pi).error());
  if (job != nullptr) {
    // A caller that is itself in a job that forbids nesting keeps its child outside ours.
    (void)AssignProcessToJobObject(job, pi->hProcess);
    ResumeThread(pi->hThread);
  }
  CloseHandle(pi->hThread);
  Child child;
  child.state_ = std::make_shared<Child::State>();
  child.state_->process = pi->hProcess;
  child.state_->id = pi->dwProcessId;
  return child;
}

pid_t Child::pid() const noexcept { return state_ ? static_cast<pid_t>(state_->id) : -1; }

Result<int> Child::wait() {
  if (!state_) return make_error(ErrorCode::kFailedPrecondition, "no child process");
  HANDLE process = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return make_error(ErrorCode::kFailedPrecondition, "child already reaped");
    process = state_->process;
  }
  // The handle stays open until the reaping below, so a concurrent `kill` stays harmless.
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return lastError("wait");
  std::lock_guard lock(state_->mu);
  DWORD code = 0;
  const BOOL ok = GetExitCodeProcess(process, &code);
  const DWORD err = GetLastError();
  CloseHandle(process);
  state_->reaped = true;
  if (!ok) {
    SetLastError(err);
    return lastError("exit code");
  }
  return static_cast<int>(code);
}

Status Child::kill() {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return {};
  // A process that has already ended refuses with access denied; that is no error here.
  if (!TerminateProcess(state_->process, 1) &&
      WaitForSingleObject(state_->process, 0) != WAIT_OBJECT_0) {
    return lastError("kill");
  }
  return {};
}

void Child::detach() {
  // Windows keeps no zombies: letting go of the handle is all.
  state_.reset();
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != 0;) {
    const std::wstring entry(p);
    out.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

int kill_by_image_name(std::string_view name, std::chrono::milliseconds) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return 0;
  // The system's own taskkill, never one found in the caller's or the current folder.
  wchar_t system_dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  const std::wstring program = std::wstring(system_dir) + L"\\taskkill.exe";
  const std::wstring command = quote_argument(program) + L" /F /IM " + quote_argument(widen(name));
  Result<PROCESS_INFORMATION> pi = createHidden(program, command, nullptr, nullptr, nullptr);
  if (!pi) return 0;
  WaitForSingleObject(pi->hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi->hProcess, &code);
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return code == 0 ? 1 : 0;
}

bool terminate_process(pid_t pid, std::string_view image_name, std::chrono::milliseconds) {
  if (pid <= 0 || static_cast<DWORD>(pid) == GetCurrentProcessId()) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         static_cast<DWORD>(pid));
  // No process under that id any more.
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  // Pinned by the handle: what runs under this id now is what gets ended.
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return true;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(h, 0, image.data(), &size)) return false;
  image.resize(size);
  const std::wstring file = fs::path(image).filename().wstring();
  const std::wstring wanted = widen(image_name);
  if (wanted.empty() ||
      CompareStringOrdinal(file.c_str(), -1, wanted.c_str(), -1, TRUE) != CSTR_EQUAL) {
    return false;
  }
  if (!TerminateProcess(h, 1)) return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  return WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
}

// Windows has no "undumpable": a process of the same user opens this one with PROCESS_VM_READ
// because the token's default DACL grants its user full access. A tighter DACL on the process
// object would not hold either, since the owner may always rewrite it (WRITE_DAC); what keeps
// the control token from other programs there is running the node under an account of its own.
Status forbid_inspection() { return {}; }

}  // namespace talvik::platform
