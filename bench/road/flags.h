#pragma once
// The command line both road benchmarks share: positional arguments, then the flags that shape
// the road (QQ's answer delay, bots, groups, isolation), and those only one of them knows.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace talvik::road {

struct Flags {
  std::vector<std::string> positional;
  long latency_ms = 0;
  std::uint64_t bots = 1;
  std::uint64_t groups = 1;
  std::string isolation = "inprocess";

  // The i-th positional argument, or null when there are fewer.
  const char* at(std::size_t i) const {
    return i < positional.size() ? positional[i].c_str() : nullptr;
  }
};

// `extra(flag, value)` takes a flag only the calling benchmark has, calling `value()` for its
// value when it needs one, and answers false for a flag it does not know either. A missing
// value or an unknown flag ends the program with `program`'s name in the message.
template <class Extra>
Flags parse_flags(std::string_view program, int argc, char** argv, Extra&& extra) {
  auto die = [&](const std::string& what) {
    fmt::print(stderr, "{}: {}\n", program, what);
    std::exit(1);
  };
  Flags f;
  for (int a = 1; a < argc; ++a) {
    const std::string_view arg = argv[a];
    if (!arg.starts_with("--")) {
      f.positional.emplace_back(arg);
      continue;
    }
    auto value = [&]() -> const char* {
      if (a + 1 >= argc) die(fmt::format("{} needs a value", arg));
      return argv[++a];
    };
    if (arg == "--qq-latency-ms") {
      f.latency_ms = std::strtol(value(), nullptr, 10);
    } else if (arg == "--bots") {
      f.bots = std::max<std::uint64_t>(1, std::strtoull(value(), nullptr, 10));
    } else if (arg == "--groups") {
      f.groups = std::max<std::uint64_t>(1, std::strtoull(value(), nullptr, 10));
    } else if (arg == "--isolation") {
      f.isolation = value();
    } else if (!extra(arg, value)) {
      die(fmt::format("unknown flag {}", arg));
    }
  }
  return f;
}

}  // namespace talvik::road
