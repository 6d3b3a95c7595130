#pragma once
// Texts that apps hand to the host: the UTF-8 helpers are core's, and so is the cut of a log
// line (core/log_hub.h).

#include "core/log_hub.h"
#include "core/utf8.h"

namespace talvik::host {

using core::utf8_char_count;
using core::utf8_lossy;
using core::utf8_prefix;
using log::cut_log_message;
using log::kLogMessageLimit;

}  // namespace talvik::host
