#pragma once
// An app's settings page made self-contained: the panel shows it in a sandboxed frame that
// can load nothing from the app's folder, so every local script and style sheet the page
// references is copied into the page itself.
//
// Local references are resolved inside the page's own folder only: a reference that leaves it
// (by "../" or through a symbolic link) is refused, so a page can never pull in other files of
// the machine.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::admin {

inline constexpr std::size_t kSettingsPageMaxBytes = 1048576;      // the page itself
inline constexpr std::size_t kSettingsResourceMaxBytes = 4194304;  // one inlined file
inline constexpr std::size_t kSettingsResultMaxBytes = 8388608;    // the whole result

// The page with its local scripts and style sheets inlined, or the refusal as the panel shows
// it ("设置面板入口 HTML 超过 1MB 上限", "面板资源内联失败: 资源 ../x.js 越出入口目录（禁止 ../
// 穿越）", ...).
// The error is kFailedPrecondition: the app's page, not the caller, is at fault.
Result<std::string> inline_settings_page(const std::filesystem::path& page);

}  // namespace talvik::admin
