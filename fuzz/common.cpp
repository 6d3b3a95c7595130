/*
 * Gives the targets a folder of their own, made on first use and removed by a static destructor
 * that a run ended by abort() skips.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "targets.h"

namespace talvik::fuzz {
namespace fs = std::filesystem;

namespace {
struct Scratch {
  Scratch() {
    path = fs::temp_directory_path() / ("talvik-fuzz-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~Scratch() {
    // The overload that throws would end the process from inside a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};
}  // namespace

const fs::path& scratch() {
  static Scratch s;
  return s.path;
}

void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz target: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace talvik::fuzz
