// The parts of the process layer that are the same on every system.
#include "platform/process.h"

#include <algorithm>

namespace talvik::platform {
namespace {

std::string_view env_name(std::string_view entry) {
  // Windows keeps per-drive folders in entries named "=C:": the name ends at the first '='
  // after the first character.
  auto eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool same_name(std::string_view a, std::string_view b) {
#ifdef _WIN32
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return upper(x) == upper(y); });
#else
  return a == b;
#endif
}

}  // namespace

std::vector<std::string> environment_with(std::vector<std::string> base,
                                          const std::vector<std::string>& extra) {
  // `extra` is a handful of entries: a scan per entry of `base` costs less than a set.
  std::erase_if(base, [&](const std::string& e) {
    return std::any_of(extra.begin(), extra.end(),
                       [&](const std::string& x) { return same_name(env_name(e), env_name(x)); });
  });
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

}  // namespace talvik::platform
