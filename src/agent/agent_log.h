#pragma once
// The agent's log lines: one line per message on standard error, prefixed with the local date
// and time ("2024/05/01 13:04:05 节点已登录 {...}"), with no level and no target.
//
// The agent logs through the shared facade like every other module; `install_line_log`
// replaces the facade's layers with this format, so that lines from shared libraries (the
// HTTP client, say) come out the same way.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace talvik::agent {

inline constexpr std::string_view kLogTarget = "talvik_node_agent";

// "2024/05/01 13:04:05 message" (local time) without the trailing newline. Line breaks inside
// the message become the two characters "\n" (or "\r"), so that text received from outside
// (a platform answer) cannot forge further log lines. Fields, if any, follow as key=value.
std::string format_line(std::int64_t ts_ms, std::string_view message,
                        std::span<const log::Field> fields = {});

// Makes the line format the process's only log layer, at level INFO, writing to `out`.
void install_line_log(std::FILE* out = stderr);

// logf("已接单 job={} appid={}", id, appid)
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  if (!log::enabled(log::Level::kInfo, kLogTarget)) return;
  log::info(kLogTarget, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace talvik::agent
