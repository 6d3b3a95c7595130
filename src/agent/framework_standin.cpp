// Stands in for the framework in the supervisor's tests. Each run leaves one file in
// $STANDIN_DIR with its start time (CLOCK_MONOTONIC, nanoseconds), its arguments and its
// environment, one per line; then it exits with $STANDIN_EXIT, or sleeps $STANDIN_SLEEP_MS.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long now = static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
  const char* dir = std::getenv("STANDIN_DIR");
  if (dir != nullptr) {
    std::string tmp = std::string(dir) + "/.run-" + std::to_string(getpid());
    std::string path =
        std::string(dir) + "/run-" + std::to_string(now) + "-" + std::to_string(getpid());
    if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
      std::fprintf(f, "time %lld\n", now);
      for (int i = 1; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
      for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "env %s\n", *e);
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
