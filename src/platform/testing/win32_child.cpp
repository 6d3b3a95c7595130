// The child the Windows process tests start (there is no /bin/sh to play it):
//   win32_child exit <code>                exits with <code>
//   win32_child report <file> [args...]    writes its arguments, TALVIK_CHILD_VALUE, its
//                                          folder, whether it has a console window and
//                                          whether it is in a job, one per line, then exits 0
//   win32_child print <text>               writes <text> to standard output and error
//   win32_child sleep <ms>                 sleeps
//   win32_child supervise <file> <self>    starts `<self> sleep 600000` as an attached child,
//                                          writes its process id to <file>, then sleeps
//   win32_child lock <lock> <file>         holds <lock> (lock_file, noting its pid), writes
//                                          <file>, then sleeps
//   win32_child passed <file>              reads a line from the handle TALVIK_PASSED_FD
//                                          names, writes it to <file>, then reads to the end
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/wide.h"

using namespace talvik;

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::narrow(argv[i]));
  if (args.empty()) return 2;
  const std::string& what = args[0];
  if (what == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (what == "print" && args.size() == 2) {
    std::fputs((args[1] + "\n").c_str(), stdout);
    std::fputs((args[1] + "\n").c_str(), stderr);
    return 0;
  }
  if (what == "sleep" && args.size() == 2) {
    Sleep(static_cast<DWORD>(std::atol(args[1].c_str())));
    return 0;
  }
  if (what == "report" && args.size() >= 2) {
    std::string text;
    for (std::size_t i = 2; i < args.size(); ++i) text += "arg=" + args[i] + "\n";
    wchar_t value[256] = {};
    const DWORD n = GetEnvironmentVariableW(L"TALVIK_CHILD_VALUE", value, 256);
    text += "value=" + (n > 0 && n < 256 ? platform::narrow(value) : std::string("-")) + "\n";
    wchar_t dir[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, dir);
    text += "cwd=" + platform::narrow(dir) + "\n";
    text += std::string("console=") + (GetConsoleWindow() != nullptr ? "1" : "0") + "\n";
    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
    text += std::string("job=") + (in_job ? "1" : "0") + "\n";
    return platform::write_file_atomic(platform::path_from_utf8(args[1]), text) ? 0 : 3;
  }
  if (what == "lock" && args.size() == 3) {
    auto held = platform::lock_file(platform::path_from_utf8(args[1]),
                                    std::to_string(GetCurrentProcessId()));
    if (!held) return 6;
    if (!platform::write_file_atomic(platform::path_from_utf8(args[2]), "locked")) return 7;
    Sleep(600000);
    return 0;
  }
  if (what == "passed" && args.size() == 2) {
    const char* value = std::getenv("TALVIK_PASSED_FD");
    if (value == nullptr) return 8;
    const int fd = platform::adopt_inherited_handle(std::strtoull(value, nullptr, 10));
    if (fd < 0) return 9;
    auto line = platform::read_line(fd, 100);
    if (!line || !platform::write_file_atomic(platform::path_from_utf8(args[1]), *line)) return 10;
    platform::wait_for_end(fd);
    return 0;
  }
  if (what == "supervise" && args.size() == 3) {
    platform::SpawnOptions opt;
    opt.args = {"sleep", "600000"};
    auto child = platform::spawn(platform::path_from_utf8(args[2]), opt);
    if (!child) return 4;
    if (!platform::write_file_atomic(platform::path_from_utf8(args[1]),
                                     std::to_string(child->pid()))) {
      return 5;
    }
    Sleep(600000);
    return 0;
  }
  return 2;
}
