#pragma once
// Text helpers shared by the launcher's start flow and its forms.

#include <string>
#include <string_view>

namespace talvik::launcher {

// Removes leading and trailing white space, Unicode white space included: a token pasted from
// a Chinese web page often carries an ideographic space (U+3000) or a no-break space.
// Bytes that are not valid UTF-8 are never treated as white space.
std::string_view trim_space(std::string_view text) noexcept;

}  // namespace talvik::launcher
