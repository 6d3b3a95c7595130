/*
 * Bounds a log message by bytes; a shortened one ends in a visible marker.
 */
#include "host/utf8.h"

namespace talvik::host {

std::string cut_log_message(std::string_view s) {
  if (s.size() <= kLogMessageLimit) return std::string(s);
  std::string out(utf8_prefix(s, kLogMessageLimit));
  out.append("…[truncated]");
  return out;
}

}  // namespace talvik::host
