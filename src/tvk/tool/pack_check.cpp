/*
 * Decides whether an app directory may be signed, and collects what its author should know on the
 * way. check_app_dir reads the manifest and the list of packable files, works out which library
 * the host would load and hands each one to check_entry, which inspects its format and exported
 * symbols. Findings about the content land in one shared PackCheck, so a single run can report
 * several problems. Paths from the manifest are normalized first, because they are matched against
 * the file list by plain string equality.
 */
#include "tvk/tool/pack_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "core/ascii.h"
#include "tvk/exports.h"
#include "tvk/internal/file_util.h"
#include "tvk/manifest.h"
#include "tvk/package.h"

namespace talvik::tvk::tool {
namespace fs = std::filesystem;
namespace {

// Symbols the linker defines in every shared library; not the app's doing.
constexpr std::string_view kLinkerSymbols[] = {"_init", "_fini", "_edata", "_end", "__bss_start"};

// Strips leading "./" only: "././a.so" becomes "a.so", while "a/./b.so" stays as it is and will
// not match a listed "a/b.so".
std::string normalize(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return std::string(path);
}

// With ten names and a limit of 8 the result shows eight of them, then the total of 10, not the 2
// left out.
std::string join(const std::vector<std::string>& names, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > limit) out += fmt::format(" …（共 {} 个）", names.size());
  return out;
}

bool has_extension(std::string_view file, std::string_view ext) {
  // Keeps the substr offset below from wrapping, and means a file called just ".so" does not count
  // as a library.
  if (file.size() <= ext.size()) return false;
  return core::iequals(file.substr(file.size() - ext.size()), ext);
}

// The library the host picks when the manifest names none: `<name>.so`, `lib<name>.so`, or
// the only `.so` at the top of the directory.
std::optional<std::string> default_entry(const std::string& name,
                                         const std::vector<std::string>& files,
                                         std::string& problem) {
  // `<name>.so` wins when both files exist. The match is exact, so case matters here but not in
  // the search below.
  for (const std::string& candidate : {name + ".so", "lib" + name + ".so"}) {
    if (std::ranges::find(files, candidate) != files.end()) return candidate;
  }
  std::vector<std::string> found;
  for (const auto& f : files) {
    if (f.find('/') == std::string::npos && has_extension(f, ".so")) found.push_back(f);
  }
  if (found.size() == 1) return found.front();
  problem = found.empty()
                ? "清单缺少 entry 且目录内未找到 .so 产物：在 manifest.json 写明 \"entry\""
                : fmt::format(
                      "entry 未声明: 目录内多个 .so 产物无法定夺（{}），请在 manifest "
                      "显式声明 entry",
                      join(found, 8));
  return std::nullopt;
}

// One entry library: in the package, a library of the expected kind, exporting what the host
// looks up.
void check_entry(const fs::path& app_dir, const std::string& platform, const std::string& entry,
                 const std::vector<std::string>& files, PackCheck& out) {
  const std::string label = platform.empty() ? fmt::format("入口 {}", entry)
                                             : fmt::format("入口 ({}) {}", platform, entry);
  // Has to precede `app_dir / entry`: joining an absolute path with operator/ drops the left side
  // and would read outside the app directory.
  if (!validate_package_path(entry)) {
    out.errors.push_back(fmt::format("{}: 须为应用目录内的相对路径", label));
    return;
  }
  if (std::ranges::find(files, entry) == files.end()) {
    out.errors.push_back(
        fmt::format("{}: 文件不在包内（不存在，或被 .tvkignore 排除；先构建再打包）", label));
    return;
  }
  auto exports = read_library_exports(app_dir / entry);
  if (!exports) {
    out.errors.push_back(fmt::format("{}: {}", label, exports.error().message()));
    return;
  }
  const bool elf = exports->format == LibraryFormat::kElf;
  if (platform == "linux" && !elf) {
    out.errors.push_back(fmt::format("{}: 是 Windows 库（PE），Linux 节点无法加载", label));
    return;
  }
  if (platform == "windows" && elf) {
    out.errors.push_back(fmt::format("{}: 是 Linux 库（ELF），Windows 节点无法加载", label));
    return;
  }
  // With no single platform named, a PE library may still suit some hosts, so it is only a warning
  // here, whereas under "linux" it was refused above.
  if ((platform.empty() || platform == "*") && !elf) {
    out.warnings.push_back(fmt::format("{}: 是 Windows 库（PE），Linux 节点无法加载此包", label));
  }
  const std::vector<std::string>& names = exports->names;
  std::vector<std::string> missing;
  for (std::string_view required : kRequiredExports) {
    // binary_search relies on names being sorted; on an unsorted list a symbol that is present
    // could be reported missing.
    if (!std::ranges::binary_search(names, required)) missing.emplace_back(required);
  }
  if (!missing.empty()) {
    out.errors.push_back(fmt::format(
        "{}: 缺少必需导出 {}（检查函数名拼写、extern \"C\"、默认可见性与导出表 app.map）", label,
        join(missing, 8)));
    return;
  }
  std::vector<std::string> others;
  for (const auto& n : names) {
    if (std::ranges::find(kRequiredExports, n) != std::end(kRequiredExports)) continue;
    if (n == kOptionalExport) continue;
    if (std::ranges::find(kLinkerSymbols, n) != std::end(kLinkerSymbols)) continue;
    others.push_back(n);
  }
  if (!others.empty()) {
    out.warnings.push_back(fmt::format(
        "{}: 还导出了入口以外的 {} 个符号: {}（可能与框架或其他应用冲突；用 app.map 只导出入口）",
        label, others.size(), join(others, 6)));
  }
  // Added only after every refusing check has passed; talvik-pack hands this list to objcopy for
  // --strip.
  if (elf) out.elf_entries.push_back(entry);
  if (exports->debug_bytes > 0) {
    // Rounds up, so 1 byte shows as 1 KiB and 1025 bytes as 2 KiB.
    out.notes.push_back(
        fmt::format("{}: 含调试信息 {} KiB；pack --strip 打包时去掉（目录里的库不变）", label,
                    (exports->debug_bytes + 1023) / 1024));
  }
  const bool ui = std::ranges::binary_search(names, kOptionalExport);
  out.checked.push_back(fmt::format("{}: {}，必需导出齐全{}", label, elf ? "ELF" : "PE",
                                    ui ? "，含 talvik_app_on_ui_action" : ""));
}

}  // namespace

// A broken manifest ends the run early with a single error inside a normal result, since the
// checks below need its fields; from the entry checks on, findings accumulate.
PackageResult<PackCheck> check_app_dir(const fs::path& app_dir) {
  auto manifest = internal::read_file(app_dir / "manifest.json");
  if (!manifest) {
    return std::unexpected(PackageError::format(
        "缺少 manifest.json: " + internal::io_detail(app_dir / "manifest.json", manifest.error())));
  }
  ASSIGN_OR_RETURN(std::vector<std::string> files, list_app_files(app_dir));

  PackCheck out;
  // The host's own checks first: a package it would refuse at load time is refused here.
  auto parsed = parse_package_manifest(*manifest);
  if (!parsed) {
    out.errors.push_back("manifest.json: " + parsed.error().message());
    return out;
  }
  if (auto valid = validate_manifest(*parsed); !valid) {
    out.errors.push_back("manifest.json: " + valid.error().message());
    return out;
  }
  auto info = read_package_info(*manifest);
  if (!info) {
    out.errors.push_back(info.error().message());
    return out;
  }
  out.name = info->name;
  out.version = info->version;

  std::set<std::string> needed;
  // An empty list falls through to the last branch and is treated as no entry at all. Of a longer
  // list only the first file is checked and counted as needed.
  if (const auto* list = std::get_if<EntryList>(&info->entry); list && !list->files.empty()) {
    std::string entry = normalize(list->files.front());
    needed.insert(entry);
    check_entry(app_dir, "", entry, files, out);
  } else if (const auto* map = std::get_if<EntryMap>(&info->entry)) {
    if (map->by_platform.empty()) out.errors.push_back("entry 平台映射为空");
    for (const auto& [platform, file] : map->by_platform) {
      std::string entry = normalize(file);
      needed.insert(entry);
      check_entry(app_dir, platform, entry, files, out);
    }
  } else {
    std::string problem;
    if (auto entry = default_entry(parsed->name, files, problem)) {
      needed.insert(*entry);
      // Checked as "linux", so a PE file under a .so name is an error here, not the warning an
      // unnamed platform gets.
      check_entry(app_dir, "linux", *entry, files, out);
    } else {
      out.errors.push_back(problem);
    }
  }

  if (!parsed->settings_ui.empty()) {
    std::string ui = normalize(parsed->settings_ui);
    needed.insert(ui);
    if (std::ranges::find(files, ui) == files.end()) {
      out.errors.push_back(fmt::format("settings_ui 文件不在包内: {}", ui));
    }
  }
  if (!parsed->icon.empty()) {
    std::string icon = normalize(parsed->icon);
    needed.insert(icon);
    if (std::ranges::find(files, icon) == files.end()) {
      out.warnings.push_back(fmt::format("icon 文件不在包内: {}", icon));
    }
  } else {
    out.warnings.push_back(
        "未声明 icon：面板与商店将显示默认图标（把图片放进应用目录，在 manifest.json 写 "
        "\"icon\": \"icon.png\"）");
  }
  if (parsed->subscribe.empty()) {
    out.warnings.push_back(
        "subscribe 为空：应用收不到任何事件（例如写 [\"GROUP_AT_MESSAGE_CREATE\"]）");
  }
  for (const auto& f : files) {
    if (!needed.contains(f)) out.extra_files.push_back(f);
  }
  return out;
}

}  // namespace talvik::tvk::tool
