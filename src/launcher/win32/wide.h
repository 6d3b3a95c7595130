#pragma once
// The launcher's Windows code names the conversions without a namespace prefix.

#include "platform/wide.h"

namespace talvik::launcher {
using platform::narrow;
using platform::widen;
}  // namespace talvik::launcher
