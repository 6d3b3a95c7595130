// Stands in for the node agent inside launchers built for tests: records how it was started
// (folder, session, standard streams, environment) in `standin-agent.txt` in its working
// folder, then lingers for TALVIK_STANDIN_LINGER_MS milliseconds (at most a minute) so that a
// test can find and stop it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
extern char** environ;
#endif

namespace {

#ifdef _WIN32
std::string narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}
#else
std::string fd_target(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("closed");
}
#endif

}  // namespace

int main() {
  namespace fs = std::filesystem;
#ifndef _WIN32
  // Before this program opens anything itself.
  std::string fds;
  for (int fd = 0; fd < 4; ++fd) fds += "fd" + std::to_string(fd) + '=' + fd_target(fd) + '\n';
#endif
  const fs::path report = fs::current_path() / "standin-agent.txt";
  const fs::path tmp = fs::current_path() / "standin-agent.txt.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "cwd=" << fs::current_path().string() << '\n';
#ifdef _WIN32
    out << "pid=" << GetCurrentProcessId() << '\n';
    out << "env:\n";
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; p != nullptr && *p != 0; p += wcslen(p) + 1) {
      out << narrow(p) << '\n';
    }
    FreeEnvironmentStringsW(block);
#else
    out << "pid=" << ::getpid() << '\n';
    out << "session_leader=" << (::getsid(0) == ::getpid() ? 1 : 0) << '\n';
    out << fds;
    out << "env:\n";
    for (char** e = environ; *e != nullptr; ++e) out << *e << '\n';
#endif
  }
  fs::rename(tmp, report);
  if (const char* linger = std::getenv("TALVIK_STANDIN_LINGER_MS")) {
    const long ms = std::min(std::strtol(linger, nullptr, 10), 60000L);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return 0;
}
