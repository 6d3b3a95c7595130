// Every seed and every reproducer of a crash the fuzzers found, run through its target in the
// normal (GCC, ASan+UBSan) test build. Reproducers live in fuzz/regressions/<target>/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.h"

namespace talvik::fuzz {
namespace {
namespace fs = std::filesystem;

using Target = int (*)(const std::uint8_t*, std::size_t);

struct Case {
  const char* name;
  Target run;
};

// Applied to the list in targets.h, so that config becomes Case{"config", &config} and a target
// added there is tested here too.
#define TALVIK_FUZZ_CASE(name) Case{#name, &name},
const Case kCases[] = {TALVIK_FUZZ_TARGETS(TALVIK_FUZZ_CASE)};
#undef TALVIK_FUZZ_CASE

// A missing folder is skipped, so a target may have no regressions. Paths are sorted because a
// directory gives its entries in no fixed order.
std::vector<fs::path> inputs_of(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    fs::path dir = fs::path(TALVIK_FUZZ_DIR) / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzInputs : public ::testing::TestWithParam<Case> {};

TEST_P(FuzzInputs, EverySeedAndReproducerRunsClean) {
  const Case& c = GetParam();
  auto files = inputs_of(c.name);
  // Without this a target with no inputs would pass by running nothing.
  ASSERT_FALSE(files.empty()) << "no seeds for " << c.name;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A broken property does not show up here: fail() aborts the whole test program.
    EXPECT_EQ(c.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

// GoogleTest allows only letters, digits and underscores in these names, which the function names
// satisfy.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace talvik::fuzz
