#include "frontend/embedded_assets.h"

#include <algorithm>

namespace talvik::frontend {
namespace detail {
// Defined by the generated table, or by the empty table of a build without the front end.
std::span<const EmbeddedFile> table();
}  // namespace detail

std::span<const EmbeddedFile> embedded_files() { return detail::table(); }

const EmbeddedFile* find_embedded(std::string_view path) {
  if (path.empty()) return nullptr;
  // Entries are stored with their leading "/"; compare the rest so that both forms match.
  if (path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return nullptr;
  const auto files = detail::table();
  const auto rest = [](const EmbeddedFile& f) { return f.path.substr(1); };
  auto it =
      std::lower_bound(files.begin(), files.end(), path,
                       [&](const EmbeddedFile& f, std::string_view p) { return rest(f) < p; });
  if (it == files.end() || rest(*it) != path) return nullptr;
  return &*it;
}

}  // namespace talvik::frontend
