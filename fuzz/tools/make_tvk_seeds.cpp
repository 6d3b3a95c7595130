// Writes the seed packages of the tvk_package target, signed with its trusted key:
//   fuzz_make_tvk_seeds <corpus dir>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tvk/crypto.h"
#include "tvk/package.h"

namespace fs = std::filesystem;
using namespace talvik;

// Lays out each package as a folder under the temp directory, packs and signs it into the corpus
// folder, and stops with 1 at the first pack that fails.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  fs::path out = argv[1];
  std::array<std::uint8_t, 32> seed;
  // Must stay the same 32 bytes as in the target's trust(), or the seeds would carry a key its
  // store lacks.
  seed.fill(7);
  auto key = tvk::SigningKey::from_seed(seed).value();
  fs::path work = fs::temp_directory_path() / "talvik-tvk-seeds";
  // Clears what a run that ended at a failed pack left behind.
  fs::remove_all(work);
  struct App {
    const char* file;
    const char* manifest;
    std::vector<std::pair<const char*, const char*>> files;
  };
  // The split literal ends the hex escape: unsplit, \x7f would take in the E as another digit.
  const App apps[] = {
      {"minimal.tvk",
       R"({"name":"demo","version":"1.0.0","entry":"demo.so"})",
       {{"demo.so",
         "\x7f"
         "ELF not really"}}},
      {"nested.tvk",
       R"({"name":"toolbox","version":"2.1.0","entry":{"linux-x86_64":"lib/toolbox.so","windows-x86_64":"toolbox.dll"},"tvk":{"format":1,"min_framework":"1.0.0"}})",
       {{"lib/toolbox.so", "code"},
        {"ui/index.html", "<html></html>"},
        {"README.md", "# toolbox\n"}}},
  };
  for (const auto& app : apps) {
    fs::path dir = work / app.file;
    fs::create_directories(dir);
    // The unnamed stream closes with the statement, so the bytes are written out before pack_dir
    // runs.
    std::ofstream(dir / "manifest.json") << app.manifest;
    for (const auto& [name, body] : app.files) {
      // An ofstream creates no folders: "lib/toolbox.so" needs lib first.
      fs::create_directories((dir / name).parent_path());
      std::ofstream(dir / name, std::ios::binary) << body;
    }
    auto packed = tvk::pack_dir(dir, out / app.file, key);
    if (!packed) {
      std::fprintf(stderr, "%s: %s\n", app.file, packed.error().message().c_str());
      return 1;
    }
  }
  fs::remove_all(work);
  return 0;
}
