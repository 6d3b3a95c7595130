// Developer tools of the host: packing a developer app and writing its metadata.
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "host/host.h"
#include "host/internal/host_impl.h"
#include "core/json.h"
#include "platform/files.h"

namespace talvik::host {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Exactly 524288 bytes still passes, since the check below refuses only what is larger.
constexpr std::size_t kIconLimit = 524288;

std::unexpected<Error> fail(std::string message) {
  return make_error(ErrorCode::kFailedPrecondition, std::move(message));
}

// An icon extension becomes part of a file name: letters and digits only, so that it can name
// nothing but a file in the app directory.
bool valid_icon_ext(std::string_view ext) {
  // The lambda takes unsigned char because isalnum is undefined for negative values, which the
  // bytes of non-ASCII text can be as plain char. "png" passes; "tar.gz" fails on its dot and
  // "a/b" on its slash.
  return !ext.empty() && ext.size() <= 10 &&
         std::ranges::all_of(ext, [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Sets `key` to `value`, or removes it when the value is empty.
void set_or_remove(json::object& obj, std::string_view key, const std::optional<std::string>& v) {
  // No value means the caller did not mention the field, so what the manifest holds stays.
  if (!v) return;
  if (v->empty()) {
    obj.erase(key);
  } else {
    obj[key] = json::string_view(*v);
  }
}

}  // namespace

// Each step returns on failure, so the audit entry is written only for a package that exists. The
// version has to be checked before the output path is built from it.
Result<PackedApp> AppHost::pack_dev_app(const fs::path& dev_dir, const fs::path& out_dir) {
  auto bytes = platform::read_file(dev_dir / "manifest.json");
  if (!bytes) return fail(fmt::format("缺少 manifest.json: {}", bytes.error().message()));
  auto info = tvk::read_package_info(*bytes);
  if (!info) return fail(fmt::format("清单解析失败: {}", info.error().message()));
  // The version becomes part of the package's file name; it must not lead out of `out_dir`.
  if (info->version.find_first_of("/\\") != std::string::npos || info->version == ".." ||
      info->version.find('\0') != std::string::npos) {
    return fail(fmt::format("打包失败: 版本号不能含路径分隔符: {}", info->version));
  }
  auto key = tvk::load_or_create_dev_key(impl_->trust_dir());
  if (!key) return fail(key.error().message());
  // Name "echo" and version "1.2.0" give "echo-1.2.0.tvk".
  fs::path out = out_dir / fmt::format("{}-{}.tvk", info->name, info->version);
  auto summary = tvk::pack_dir(dev_dir, out, *key);
  if (!summary) return fail(fmt::format("打包失败: {}", summary.error().message()));
  PackedApp packed{out, std::move(*summary), {}};
  // Read from `packed`, because the summary has been moved into it.
  packed.key_id = packed.summary.signature.key_id;
  impl_->shared->audit.record(
      "host", "app.dev.pack", info->name,
      fmt::format("开发中应用已打包: {}（{} 个文件，key {}）", out.filename().string(),
                  packed.summary.file_count, packed.key_id));
  return packed;
}

// Edits the parsed JSON object in place, so manifest keys this function does not know are kept.
// The icon file is put in place before the manifest that names it is written.
Status AppHost::set_dev_meta(std::string_view name, const DevMeta& meta) {
  ASSIGN_OR_RETURN(fs::path dir, dev_app_dir(name));
  if (auto ensured = ensure_dev_manifest(dir, name); !ensured) return ensured;
  fs::path file = dir / "manifest.json";
  auto bytes = platform::read_file(file);
  if (!bytes) return fail(fmt::format("读取清单失败: {}", bytes.error().message()));
  auto parsed = core::parse_json(*bytes);
  if (!parsed) return fail(fmt::format("清单解析失败: {}", parsed.error().message()));
  // Valid JSON such as [1, 2] gets this far but has no keys to set, and get_object below needs an
  // object.
  if (!parsed->is_object()) return fail("清单解析失败: manifest.json 不是 JSON 对象");
  json::object& obj = parsed->get_object();

  set_or_remove(obj, "nickname", meta.nickname);
  set_or_remove(obj, "author", meta.author);
  set_or_remove(obj, "description", meta.description);
  // A field counts when it was given at all, even if it is empty or equal to the old value.
  const bool text_changed = meta.nickname || meta.author || meta.description;

  std::string icon_note;
  // Icon bytes win when the caller gives both bytes and a path.
  if (meta.icon_data) {
    if (meta.icon_data->size() > kIconLimit) return fail("图标超过 512KB 上限");
    if (meta.icon_data->empty()) return fail("图标内容为空");
    if (!valid_icon_ext(meta.icon_ext))
      return fail(fmt::format("图标扩展名非法: {}", meta.icon_ext));
    std::string icon_name = fmt::format("icon.{}", meta.icon_ext);
    if (auto written = platform::write_file_atomic(dir / icon_name, *meta.icon_data); !written) {
      return fail(fmt::format("图标写入失败: {}", written.error().message()));
    }
    obj["icon"] = fmt::format("./{}", icon_name);
    icon_note = icon_name;
  } else if (meta.icon_path) {
    // A relative path is taken from the app directory, not from the working directory of the
    // process.
    fs::path src = meta.icon_path->is_absolute() ? *meta.icon_path : dir / *meta.icon_path;
    std::error_code ec;
    if (!fs::is_regular_file(src, ec)) {
      return fail(fmt::format("图标文件不存在: {}", meta.icon_path->string()));
    }
    // Both sides are canonical, so symlinks and ".." cannot disguise where the icon lies. With dir
    // /d/app, /d/app/img/a.png gives "img/a.png" and /d/pics/a.png gives "../pics/a.png".
    fs::path rel = fs::weakly_canonical(src, ec).lexically_relative(fs::weakly_canonical(dir, ec));
    // Compares the whole first path component, so a folder named "..icons" inside the app still
    // counts as inside.
    if (!ec && !rel.empty() && *rel.begin() != "..") {
      obj["icon"] = fmt::format("./{}", rel.generic_string());
      icon_note = rel.generic_string();
    } else {
      // An icon from elsewhere is copied in, so that packing takes it along.
      std::string ext = src.extension().string();
      if (!ext.empty()) ext.erase(0, 1);
      // Unlike icon bytes, a file with an odd or missing extension is not refused; only its name
      // changes, not its content.
      if (!valid_icon_ext(ext)) ext = "png";
      std::string icon_name = fmt::format("icon.{}", ext);
      // copy_file clears `ec` on success, so an error left by the path comparison above does not
      // fail the copy.
      fs::copy_file(src, dir / icon_name, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(fmt::format("图标写入失败: {}", ec.message()));
      obj["icon"] = fmt::format("./{}", icon_name);
      icon_note = icon_name;
    }
  }

  if (auto written = write_manifest_object(file, obj); !written) {
    return fail(fmt::format("清单写回失败: {}", written.error().message()));
  }
  if (text_changed) {
    impl_->shared->audit.record("host", "app.dev.meta", name, "开发中应用元数据已写入 manifest");
  }
  // The note is set only once an icon was accepted, so text-only edits leave no icon entry.
  if (!icon_note.empty()) {
    impl_->shared->audit.record("host", "app.dev.icon", name,
                                fmt::format("开发中应用图标已写入: {}", icon_note));
  }
  return {};
}

}  // namespace talvik::host
