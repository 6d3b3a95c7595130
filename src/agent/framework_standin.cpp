// Stands in for the framework in the supervisor's tests. Each run leaves one file in
// $STANDIN_DIR with its start time (CLOCK_MONOTONIC, nanoseconds), its arguments, its
// environment and the line it read from the descriptor TALVIK_CONTROL_TOKEN_FD names, one per
// line; then it exits with $STANDIN_EXIT, or sleeps $STANDIN_SLEEP_MS. With $STANDIN_LOCK it
// first holds that file as the framework holds its data folder (and writes its pid there).

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include "platform/files.h"
#endif

extern char** environ;

int main(int argc, char** argv) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long now = static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
  if (const char* lock = std::getenv("STANDIN_LOCK")) {
#ifdef _WIN32
    // Held until the process ends, as the framework holds its data folder.
    static auto held = talvik::platform::lock_file(lock, std::to_string(getpid()));
    if (!held) return 99;
#else
    int fd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) return 99;
    std::string pid = std::to_string(getpid());
    if (ftruncate(fd, 0) != 0 || write(fd, pid.data(), pid.size()) < 0) return 98;
#endif
  }
  std::string piped = "<none>";
  if (const char* fd_text = std::getenv("TALVIK_CONTROL_TOKEN_FD")) {
    int fd = std::atoi(fd_text);
#ifdef _WIN32
    // The inherited pipe handle's value, as the agent passed it.
    fd = talvik::platform::adopt_inherited_handle(static_cast<std::uintptr_t>(fd));
#endif
    piped.clear();
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') piped.push_back(c);
  }
  const char* dir = std::getenv("STANDIN_DIR");
  if (dir != nullptr) {
    std::string tmp = std::string(dir) + "/.run-" + std::to_string(getpid());
    std::string path =
        std::string(dir) + "/run-" + std::to_string(now) + "-" + std::to_string(getpid());
    if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
      std::fprintf(f, "time %lld\n", now);
      for (int i = 1; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
      for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "env %s\n", *e);
      std::fprintf(f, "pipe %s\n", piped.c_str());
#ifndef _WIN32
      std::fprintf(f, "uid %u\n", static_cast<unsigned>(getuid()));
#endif
      std::fclose(f);
      // Readers see whole records only.
      std::rename(tmp.c_str(), path.c_str());
    }
  }
  if (const char* ms = std::getenv("STANDIN_SLEEP_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
  }
  const char* code = std::getenv("STANDIN_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
