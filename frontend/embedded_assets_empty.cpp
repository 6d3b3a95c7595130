// The table of a build without the front end.
#include "frontend/embedded_assets.h"

namespace talvik::frontend::detail {
std::span<const EmbeddedFile> table() { return {}; }
}  // namespace talvik::frontend::detail
