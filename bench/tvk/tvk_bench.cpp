// Package throughput on real files in a temporary folder: pack_dir, verify_package and
// unpack_into over an app of many files, half of them incompressible.
// Usage: tvk_bench [megabytes] [files]   (default 64 MiB in 200 files)

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tvk/package.h"
#include "tvk/trust.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace talvik::tvk;

// CPU seconds of this process: on a shared machine the wall clock also counts other
// programs' turns, so both figures are printed.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs f once between two readings of each clock. The rate divides by CPU time, so 64 MiB in 0.5 s
// of CPU prints 128.0 MiB/s however long the wall clock ran; a false from f only adds FAILED to
// the line.
template <class F>
void measure(const char* what, double mib, F&& f) {
  auto wall0 = Clock::now();
  double cpu0 = cpu_seconds();
  bool ok = f();
  double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  double cpu = cpu_seconds() - cpu0;
  fmt::print("{:<16} {:>8.3f} s wall {:>8.3f} s cpu {:>8.1f} MiB/s (cpu){}\n", what, wall, cpu,
             mib / cpu, ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
  const std::size_t files = argc > 2 ? std::stoul(argv[2]) : 200;
  // mkdtemp() replaces the X's in place, so it needs a writable string, and root can be taken from
  // it only after the call.
  std::string tmpl = (fs::temp_directory_path() / "tvk-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;

  // A fixed seed writes the same bytes in every run, which keeps runs comparable.
  std::mt19937_64 rng(42);
  // Integer division drops the remainder: 64 MiB in 200 files gives 335544 bytes each, and
  // total_mib below is counted from that rounded size.
  const std::size_t per_file = mib * 1024 * 1024 / files;
  fs::create_directories(root / "app/lib");
  std::ofstream(root / "app/manifest.json")
      << R"({"name":"bench","version":"1.0.0","entry":"app.dll"})";
  std::string buf(per_file, '\0');
  for (std::size_t i = 0; i < files; ++i) {
    if (i % 2 == 0) {
      for (std::size_t j = 0; j + 8 <= buf.size(); j += 8) {
        std::uint64_t r = rng();
        std::memcpy(buf.data() + j, &r, 8);
      }
    } else {
      // The letters repeat every 13 bytes, which compresses well: file 1 starts with b, i, c, from
      // 1, 8 and 15 % 13.
      for (std::size_t j = 0; j < buf.size(); ++j)
        buf[j] = static_cast<char>('a' + (j * 7 + i) % 13);
    }
    std::ofstream(root / fmt::format("app/lib/f{:05}.bin", i), std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  const double total_mib = static_cast<double>(per_file * files) / (1024.0 * 1024.0);
  fmt::print("app: {} files, {:.1f} MiB\n", files, total_mib);

  auto key = SigningKey::generate();
  TrustStore store;
  store.add(key->public_key(), "bench");
  const fs::path pkg = root / "bench.tvk";

  // The order matters: pack_dir writes the package whose size is printed and which the next two
  // steps read.
  measure("pack_dir", total_mib, [&] { return pack_dir(root / "app", pkg, *key).has_value(); });
  fmt::print("package: {:.1f} MiB\n", static_cast<double>(fs::file_size(pkg)) / (1024.0 * 1024.0));
  measure("verify_package", total_mib, [&] { return verify_package(pkg, store, {}).has_value(); });
  measure("unpack_into", total_mib,
          [&] { return unpack_into(root / "out", pkg, store, {}).has_value(); });

  fs::remove_all(root);
  return 0;
}
