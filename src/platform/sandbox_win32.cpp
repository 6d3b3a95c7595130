// App workers on Windows: the framework starts the worker shut in from outside, since a Windows
// process cannot take rights from itself the way a Linux one does.
//
// The channel is two anonymous pipes, one each way. Windows has no socketpair, and a sockets
// handle does not inherit reliably through layered providers, while a pipe is a plain kernel
// handle that the handle list can name. Each direction has a handle of its own because a
// synchronous handle serialises its I/O: one duplex handle would hold a write behind the read
// that waits on it. Ending the worker closes its ends, so the framework's blocking read returns
// at the end of the stream as it does on a socket.
//
// The worker inherits exactly its two pipe ends and its standard streams
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), starts suspended, and runs only once it is in a job of its
// own: committed memory up to the app's limit, one active process (no child can be created),
// every process ended when the job's last handle closes (the framework's, however the framework
// ends), and no error box for a fault. Its token is the caller's with every privilege but
// SeChangeNotify removed, at low integrity: it cannot write what the node's account owns at
// medium integrity; its data folder is labelled low for it. Reading is not held (low integrity
// only stops writing up); see docs/windows.md.
#include <windows.h>

#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/sandbox.h"
#include "platform/wide.h"

namespace talvik::platform {
namespace {

std::string windows_error(DWORD code) {
  return fmt::format("error {}: {}", code, std::system_category().message(static_cast<int>(code)));
}

std::unexpected<Error> last_error(std::string what) {
  const DWORD code = GetLastError();
  ErrorCode ec = ErrorCode::kInternal;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ec = ErrorCode::kNotFound;
  if (code == ERROR_ACCESS_DENIED || code == ERROR_BAD_EXE_FORMAT) {
    ec = ErrorCode::kPermissionDenied;
  }
  return make_error(ec, fmt::format("{}: {}", what, windows_error(code)));
}

// ---- Channels: pipe handle pairs under a number

struct Channel {
  HANDLE read = nullptr, write = nullptr;
  ~Channel() {
    if (read != nullptr) CloseHandle(read);
    if (write != nullptr) CloseHandle(write);
  }
};

std::mutex g_channels_mu;
std::map<int, std::shared_ptr<Channel>> g_channels;
int g_next_channel = kWorkerChannelFd + 1;

int add_channel(HANDLE read, HANDLE write, int number = -1) {
  auto c = std::make_shared<Channel>();
  c->read = read;
  c->write = write;
  std::lock_guard lock(g_channels_mu);
  if (number < 0) number = g_next_channel++;
  g_channels[number] = std::move(c);
  return number;
}

std::shared_ptr<Channel> find_channel(int number) {
  std::lock_guard lock(g_channels_mu);
  auto it = g_channels.find(number);
  return it == g_channels.end() ? nullptr : it->second;
}

void drop_channel(int number) {
  std::shared_ptr<Channel> gone;  // closed outside the lock
  std::lock_guard lock(g_channels_mu);
  auto it = g_channels.find(number);
  if (it == g_channels.end()) return;
  gone = std::move(it->second);
  g_channels.erase(it);
}

// ---- Starting a worker

struct Handles {
  std::vector<HANDLE> owned;
  HANDLE keep(HANDLE h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) owned.push_back(h);
    return h;
  }
  void release(HANDLE h) { std::erase(owned, h); }
  ~Handles() {
    for (HANDLE h : owned) CloseHandle(h);
  }
};

// The caller's token without its privileges, at low integrity; nullptr where the system
// refuses (the worker then runs with the caller's token and says so).
HANDLE worker_token() {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY |
                            TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                        &own)) {
    return nullptr;
  }
  HANDLE restricted = nullptr;
  const BOOL ok = CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr, 0,
                                        nullptr, &restricted);
  CloseHandle(own);
  if (!ok) return nullptr;
  SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID low = nullptr;
  if (AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0, &low)) {
    TOKEN_MANDATORY_LABEL tml{};
    tml.Label.Sid = low;
    tml.Label.Attributes = SE_GROUP_INTEGRITY;
    // Refused: the token keeps the caller's integrity, and the worker reports it.
    (void)SetTokenInformation(restricted, TokenIntegrityLevel, &tml,
                              sizeof tml + GetLengthSid(low));
    FreeSid(low);
  }
  return restricted;
}

// Lets a low-integrity process write beneath `dir` (its files are labelled low as they are
// made). False where the system refuses.
bool label_low(const std::filesystem::path& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"S:(ML;OICI;NW;;;LW)", SDDL_REVISION_1,
                                                            &sd, nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL sacl = nullptr;
  bool ok = GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted) && present;
  if (ok) {
    std::wstring path = dir.wstring();
    ok = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr,
                               nullptr, nullptr, sacl) == ERROR_SUCCESS;
  }
  LocalFree(sd);
  return ok;
}

// The worker ended: whatever it left in its job (where the system let it start anything) ends
// too, so that no process of the job keeps the worker's end of the channel open and the
// framework sees the end of the stream.
void CALLBACK end_job(void* job, BOOLEAN) { TerminateJobObject(static_cast<HANDLE>(job), 1); }

HANDLE open_null(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// This process's job limits as the worker sees them (null: its own job).
bool job_limits(JOBOBJECT_EXTENDED_LIMIT_INFORMATION& out) {
  BOOL in_job = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) || !in_job) return false;
  return QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &out, sizeof out,
                                   nullptr) != 0;
}

}  // namespace

std::string signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTERM: return "SIGTERM";
    default: return fmt::format("signal {}", sig);
  }
}

std::string syscall_name(long nr) { return fmt::format("syscall {}", nr); }

// ---- WorkerProcess

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      exit_(std::move(other.exit_)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)),
      watch_(std::exchange(other.watch_, nullptr)) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    this->~WorkerProcess();
    new (this) WorkerProcess(std::move(other));
  }
  return *this;
}

WorkerProcess::~WorkerProcess() {
  if (process_ != nullptr && !exit_) {
    kill();
    wait();
  }
  // Waits for a callback that is running: it uses the job's handle.
  if (watch_ != nullptr) UnregisterWaitEx(static_cast<HANDLE>(watch_), INVALID_HANDLE_VALUE);
  if (fd_ >= 0) drop_channel(fd_);
  if (process_ != nullptr) CloseHandle(static_cast<HANDLE>(process_));
  // The last handle of the job: whatever is still in it ends now.
  if (job_ != nullptr) CloseHandle(static_cast<HANDLE>(job_));
}

void WorkerProcess::kill() noexcept {
  if (process_ != nullptr && !exit_) TerminateProcess(static_cast<HANDLE>(process_), 1);
}

WorkerExit WorkerProcess::wait() {
  if (exit_) return *exit_;
  WorkerExit result;
  if (process_ == nullptr) return result;
  WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
  result.exit_code = static_cast<int>(code);
  exit_ = result;
  return result;
}

void kill_worker(pid_t pid) noexcept {
  if (pid <= 0) return;
  // The WorkerProcess holds the process's handle until it is reaped, so the id names it still.
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}

long channel_send_nowait(int, const char*, std::size_t) noexcept {
  errno = EAGAIN;
  return -1;
}

Status channel_write(int channel, std::string_view bytes) {
  auto c = find_channel(channel);
  if (!c) return make_error(ErrorCode::kUnavailable, "通道写入失败: 通道已关闭");
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(c->write, bytes.data(), chunk, &n, nullptr)) {
      return make_error(ErrorCode::kUnavailable,
                        fmt::format("通道写入失败: {}", windows_error(GetLastError())));
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Result<std::size_t> channel_read(int channel, char* buf, std::size_t cap) {
  auto c = find_channel(channel);
  if (!c) return std::size_t{0};
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(cap, 1u << 30));
  if (!ReadFile(c->read, buf, chunk, &n, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return make_error(ErrorCode::kUnavailable, fmt::format("通道读取失败: {}", windows_error(err)));
  }
  return static_cast<std::size_t>(n);
}

bool adopt_worker_channel() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return false;
  bool ok = false;
  for (int i = 1; i + 1 < argc && !ok; ++i) {
    if (std::wstring_view(argv[i]) != L"--channel") continue;
    unsigned long long in = 0, out = 0;
    if (swscanf(argv[i + 1], L"%llx,%llx", &in, &out) == 2 && in != 0 && out != 0) {
      auto* read = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(in));
      auto* write = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(out));
      // Inherited handles stay inheritable: a process the app started (where the system lets
      // it) would keep the channel open after the worker died, and the framework would not see
      // the end.
      SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
      SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
      add_channel(read, write, kWorkerChannelFd);
      ok = true;
    }
  }
  LocalFree(argv);
  return ok;
}

std::vector<std::string> worker_environment() {
  wchar_t root[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  std::string dir = n > 0 && n < MAX_PATH ? narrow(root) : std::string("C:\\Windows");
  return {"SystemRoot=" + dir, "windir=" + dir, "PATH=" + dir + "\\System32;" + dir};
}

std::filesystem::path worker_program_beside_self() {
  std::wstring self(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (n == 0 || n >= self.size()) return L"talvik-app-worker.exe";
  self.resize(n);
  return std::filesystem::path(self).parent_path() / L"talvik-app-worker.exe";
}

std::uint64_t resident_bytes(pid_t pid) {
  if (pid <= 0) return 0;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return 0;
  PROCESS_MEMORY_COUNTERS pmc{};
  const BOOL ok = GetProcessMemoryInfo(h, &pmc, sizeof pmc);
  CloseHandle(h);
  return ok ? pmc.WorkingSetSize : 0;
}

Result<WorkerProcess> spawn_worker(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, bool inherit_stderr) {
  return spawn_worker(program, args, env, inherit_stderr, WorkerJob{});
}

Result<WorkerProcess> spawn_worker(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, bool inherit_stderr,
                                   const WorkerJob& limits) {
  Handles h;
  // The worker's ends inherit (for this child alone: the handle list), the framework's do not.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE to_r = nullptr, to_w = nullptr, from_r = nullptr, from_w = nullptr;
  constexpr DWORD kPipeBuffer = 1u << 20;
  if (!CreatePipe(&to_r, &to_w, &sa, kPipeBuffer)) return last_error("CreatePipe");
  h.keep(to_r);
  h.keep(to_w);
  if (!CreatePipe(&from_r, &from_w, &sa, kPipeBuffer)) return last_error("CreatePipe");
  h.keep(from_r);
  h.keep(from_w);
  SetHandleInformation(to_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(from_r, HANDLE_FLAG_INHERIT, 0);

  HANDLE null_in = h.keep(open_null(false));
  HANDLE null_out = h.keep(open_null(true));
  if (null_in == INVALID_HANDLE_VALUE || null_out == INVALID_HANDLE_VALUE) {
    return last_error("NUL");
  }
  HANDLE err = null_out;
  if (inherit_stderr) {
    HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE dup = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      err = h.keep(dup);
    }
  }

  std::wstring command = quote_argument(program.wstring());
  for (const auto& a : args) command += L" " + quote_argument(widen(a));
  command += widen(fmt::format(" --channel {:x},{:x}", reinterpret_cast<std::uintptr_t>(to_r),
                               reinterpret_cast<std::uintptr_t>(from_w)));

  std::vector<wchar_t> block;
  for (const auto& e : env) {
    const std::wstring w = widen(e);
    block.insert(block.end(), w.begin(), w.end());
    block.push_back(0);
  }
  if (env.empty()) block.push_back(0);
  block.push_back(0);

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return last_error("CreateJobObject");
  h.keep(job);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
  li.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                        JOB_OBJECT_LIMIT_ACTIVE_PROCESS |
                                        JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  li.BasicLimitInformation.ActiveProcessLimit = 1;
  if (limits.memory_bytes > 0) {
    li.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    li.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memory_bytes);
  }
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &li, sizeof li)) {
    return last_error("SetInformationJobObject");
  }

  HANDLE token = h.keep(worker_token());
  if (token != nullptr) {
    for (const auto& dir : limits.writable) (void)label_low(dir);
  }

  HANDLE list[] = {null_in, null_out, to_r, from_w, err};
  const std::size_t listed = err == null_out ? 4 : 5;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = null_in;
  si.StartupInfo.hStdOutput = null_out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
    return last_error("attribute list");
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListGuard() { DeleteProcThreadAttributeList(l); }
  } list_guard{si.lpAttributeList};
  if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                 listed * sizeof(HANDLE), nullptr, nullptr)) {
    return last_error("attribute list");
  }
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  const std::wstring path = program.wstring();
  PROCESS_INFORMATION pi{};
  BOOL started = FALSE;
  if (token != nullptr) {
    started = CreateProcessAsUserW(token, path.c_str(), command.data(), nullptr, nullptr, TRUE,
                                   flags, block.data(), nullptr, &si.StartupInfo, &pi);
  }
  if (!started) {
    // No restricted token for this account (or none could be made): the worker starts with the
    // caller's and reports so.
    started = CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                             block.data(), nullptr, &si.StartupInfo, &pi);
  }
  if (!started) return last_error(narrow(path));
  // It runs only once it is in the job.
  if (!AssignProcessToJobObject(job, pi.hProcess) || ResumeThread(pi.hThread) == DWORD(-1)) {
    auto e = last_error("AssignProcessToJobObject");
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return e;
  }
  CloseHandle(pi.hThread);
  // The framework keeps its own ends; the worker's are the worker's alone now.
  h.release(to_w);
  h.release(from_r);
  h.release(job);
  const int channel = add_channel(from_r, to_w);
  HANDLE watch = nullptr;
  if (!RegisterWaitForSingleObject(&watch, pi.hProcess, end_job, job, INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    watch = nullptr;  // the job still ends with the framework's handle
  }
  return WorkerProcess(static_cast<pid_t>(pi.dwProcessId), channel, pi.hProcess, job, watch);
}

// ---- Inside the worker

std::string SandboxReport::summary() const {
  std::string s = fmt::format("job={} memory_limit={} files={}", no_new_privs ? "on" : "off",
                              memory_limit ? "on" : "off", files());
  for (const auto& w : warnings) s += "; " + w;
  return s;
}

// `no_new_privs` stands for the job's one-process limit here: what keeps the worker from
// starting anything.
SandboxReport enter_sandbox(const SandboxPolicy&) {
  SandboxReport r;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
  if (job_limits(li)) {
    const DWORD f = li.BasicLimitInformation.LimitFlags;
    r.no_new_privs = (f & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) != 0 &&
                     li.BasicLimitInformation.ActiveProcessLimit == 1;
    r.memory_limit = (f & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0 && li.ProcessMemoryLimit > 0;
  }
  if (!r.no_new_privs) r.warnings.push_back("作业对象未限制新进程");
  if (!r.memory_limit) r.warnings.push_back("作业对象未设内存上限，由工作进程自行监视");
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    alignas(TOKEN_MANDATORY_LABEL) unsigned char buf[256];
    DWORD len = 0;
    if (GetTokenInformation(token, TokenIntegrityLevel, buf, sizeof buf, &len)) {
      PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf)->Label.Sid;
      const DWORD rid = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
      r.low_integrity = rid <= SECURITY_MANDATORY_LOW_RID;
    }
    alignas(TOKEN_PRIVILEGES) unsigned char privs[4096];
    if (GetTokenInformation(token, TokenPrivileges, privs, sizeof privs, &len) &&
        reinterpret_cast<TOKEN_PRIVILEGES*>(privs)->PrivilegeCount > 1) {
      r.warnings.push_back("令牌未去除特权");
    }
    CloseHandle(token);
  }
  if (!r.low_integrity)
    r.warnings.push_back("完整性级别未降为低");
  else
    r.warnings.push_back("低完整性只拦写入，读取未受限");
  return r;
}

bool memory_exhausted(std::size_t bytes) noexcept {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
  if (!job_limits(li) || li.ProcessMemoryLimit == 0) return false;
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                            sizeof pmc)) {
    return false;
  }
  // The commit charge (PagefileUsage is the same figure as PrivateUsage, which Wine leaves 0).
  return pmc.PagefileUsage + bytes >= li.ProcessMemoryLimit;
}

// No hand-over timer here: the worker's main thread reads the channel for every lane.
OneShotTimer::OneShotTimer() = default;
OneShotTimer::~OneShotTimer() = default;
void OneShotTimer::arm(std::uint32_t) noexcept {}
void OneShotTimer::disarm() noexcept {}
bool OneShotTimer::wait() noexcept { return false; }

// A job object could cap the CPU rate (JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP); not built yet.
CpuLimit limit_worker_cpu(pid_t, std::string_view, std::uint32_t) {
  return {false, "Windows 上尚未限制工作进程的 CPU", false};
}

}  // namespace talvik::platform
