#include "launcher/process.h"

#include <array>

namespace talvik::launcher {
namespace {

bool sameName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
#else
  return a == b;
#endif
}

}  // namespace

std::vector<std::string> agentEnvironment(const std::vector<std::string>& inherited,
                                          std::string_view token, std::string_view panel,
                                          std::string_view framework, std::string_view web) {
  const std::array<std::string, 5> added = {
      std::string("TALVIK_NODE_TOKEN=").append(token),
      std::string("TALVIK_PANEL_URL=").append(panel),
      std::string("TALVIK_FRAMEWORK_BIN=").append(framework),
      std::string("TALVIK_WEB_ADDR=").append(web),
      std::string("TALVIK_CONTROL_ADDR=127.0.0.1:8091"),
  };
  std::vector<std::string> out;
  out.reserve(inherited.size() + added.size());
  for (const std::string& entry : inherited) {
    // Windows keeps per-drive folders in entries named "=C:"; the name ends at the first '='
    // after the first character.
    const std::size_t eq = entry.find('=', 1);
    const std::string_view name =
        std::string_view(entry).substr(0, eq == std::string::npos ? entry.size() : eq);
    bool overridden = false;
    for (const std::string& a : added) {
      if (sameName(name, std::string_view(a).substr(0, a.find('=')))) overridden = true;
    }
    if (!overridden) out.push_back(entry);
  }
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

}  // namespace talvik::launcher
