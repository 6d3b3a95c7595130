#pragma once

#include <string_view>

namespace talvik::core {

// A strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace talvik::core
