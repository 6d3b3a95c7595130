// Installing a signed package: verified and unpacked beside the installed app, checked as a
// load would check it, then swapped in; and the app names bound to the keys that signed them.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/ascii.h"
#include "core/json.h"
#include "core/log.h"
#include "host/host.h"
#include "host/internal/host_impl.h"
#include "platform/files.h"
#include "store/store.h"

namespace talvik::host {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "talvik_host";

using platform::path_within;

// Versions compare as triples of unsigned decimals; anything unreadable counts as 0.
std::array<std::uint64_t, 3> version_triple(std::string_view text) {
  text = core::trim(text);
  std::array<std::uint64_t, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t v = 0;
    bool ok = !part.empty();
    for (char c : part) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out[i] = ok ? v : 0;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool valid_stem(std::string_view stem) {
  if (stem.empty() || stem.size() > 128 || stem.front() == '.') return false;
  return std::ranges::all_of(
      stem, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The name of a package's cache folder: the file's stem, refused when it could name anything
// but a folder of its own.
Result<std::string> package_stem(const fs::path& tvk_file) {
  if (!tvk_file.has_filename() || tvk_file.filename() == "." || tvk_file.filename() == "..") {
    return precondition_failed(fmt::format("非法 .tvk 文件名: {}", tvk_file.string()));
  }
  std::string stem = tvk_file.stem().string();
  if (!valid_stem(stem)) {
    return precondition_failed(fmt::format(
        ".tvk 文件名 stem 非法（仅允许字母数字与 . _ -，≤128 字符，不得以 . 开头）: {}", stem));
  }
  return stem;
}

void remove_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// How an operator comes to trust the key a package is signed with.
std::string trust_fix(const fs::path& tvk_file, const fs::path& trust_dir) {
  auto claimed = tvk::inspect_package(tvk_file);
  std::string pubkey = claimed ? claimed->signature.pubkey : std::string("<开发者公钥>");
  return fmt::format(
      "若信任该开发者，运行 talvik-pack trust {} --name <名称> --trust-dir {}，"
      "再在面板启用此包（或重启框架）",
      pubkey, trust_dir.string());
}

// The staged manifest names only the library this platform loads (none when none resolved).
Status pin_entry(const fs::path& manifest_file, const std::optional<std::string>& resolved) {
  auto bytes = platform::read_file(manifest_file);
  if (!bytes) {
    return precondition_failed(fmt::format("读取缓存清单失败: {}", bytes.error().message()));
  }
  auto parsed = core::parse_json(*bytes);
  if (!parsed) {
    return precondition_failed(fmt::format("缓存清单解析失败: {}", parsed.error().message()));
  }
  if (!parsed->is_object()) {
    return precondition_failed("缓存清单解析失败: manifest.json 不是 JSON 对象");
  }
  json::object& obj = parsed->get_object();
  json::array entry_list;
  if (resolved) entry_list.emplace_back(json::string_view(*resolved));
  obj["entry"] = std::move(entry_list);
  if (auto written = write_manifest_object(manifest_file, obj); !written) {
    return precondition_failed(fmt::format("写回缓存清单失败: {}", written.error().message()));
  }
  return {};
}

// What the host will check at load time is checked now, while refusing still costs nothing.
Status check_loadable(const fs::path& staging) {
  auto manifest = read_manifest(staging / "manifest.json");
  if (!manifest) return std::unexpected(manifest.error());
  auto lib = discover_library(staging, manifest->name, manifest->entry);
  if (!lib) return precondition_failed(lib.error().message());
  if (std::error_code fec; !fs::is_regular_file(*lib, fec)) {
    return precondition_failed(
        fmt::format("包内缺少动态库: {}", lib->lexically_relative(staging).string()));
  }
  return {};
}

// An installed app's name belongs to the key that signed it (`app.signer.<name>`, Base64):
// with the name come the app's key-value namespace and data folder, so another developer's
// package under the same name would inherit both. The binding goes when the operator removes
// the package that holds it (see release_signer_bindings).
constexpr std::string_view kSignerPrefix = "app.signer.";

std::string signer_key(std::string_view name) { return fmt::format("{}{}", kSignerPrefix, name); }

// The refusal of a package whose name is bound to another key; nullopt when it may go on.
std::optional<std::string> foreign_signer(const std::shared_ptr<store::Store>& store,
                                          const tvk::UnpackResult& package) {
  const tvk::PackageInfo& info = package.info;
  if (!store) return std::nullopt;
  auto bound = store->config_get(signer_key(info.name));
  if (!bound || !*bound || (*bound)->empty() || **bound == package.signature.pubkey)
    return std::nullopt;
  std::string bound_id = "?";
  if (auto key = tvk::decode_public_key(**bound)) bound_id = tvk::key_id_of(*key);
  return fmt::format(
      "应用名 {} 已属于密钥 {} 签名的应用，此包由另一密钥 {} 签名，已拒绝（不会接管其数据）",
      info.name, bound_id, package.signature.key_id);
}

// The swap, under the host's ops lock (install_tvk holds it). The running instance goes first
// (its library is a private copy, so its files may move under it); the old folder is kept until
// the new app is running.
Status swap_in(AppHost::Impl& h, const fs::path& staging, const fs::path& cache,
               const fs::path& previous, AppHost::Impl::InstallNotes& out) REQUIRES(h.ops_mu) {
  std::error_code ec;
  std::vector<std::string> occupants;
  for (const auto& e : *h.records()) {
    if (e->loaded() && same_dir(e->dir, cache)) occupants.push_back(e->name);
  }
  for (const auto& n : occupants) (void)h.unload_app_locked(n);
  fs::remove_all(previous, ec);
  bool had_previous = false;
  if (fs::exists(cache, ec)) {
    fs::rename(cache, previous, ec);
    if (ec) {
      remove_quietly(staging);
      if (!occupants.empty()) (void)h.load_app_locked(cache);
      return precondition_failed(
          fmt::format("替换旧缓存失败 {}: {}", cache.string(), ec.message()));
    }
    had_previous = true;
  }
  fs::rename(staging, cache, ec);
  if (ec) {
    remove_quietly(staging);
    if (had_previous) fs::rename(previous, cache, ec);
    if (!occupants.empty()) (void)h.load_app_locked(cache);
    return precondition_failed(fmt::format("启用新缓存失败 {}: {}", cache.string(), ec.message()));
  }
  out.reached = true;
  if (auto loaded = h.load_app_locked(cache); !loaded) {
    // A package that verified but does not start must not cost the app that ran before it.
    if (had_previous && !occupants.empty()) {
      std::error_code rec;
      fs::remove_all(cache, rec);
      fs::rename(previous, cache, rec);
      if (!rec && h.load_app_locked(cache)) {
        return precondition_failed(
            fmt::format("新包加载失败，已恢复原来的版本: {}", loaded.error().message()));
      }
    }
    fs::remove_all(previous, ec);
    return std::unexpected(loaded.error());
  }
  fs::remove_all(previous, ec);
  return {};
}

}  // namespace

Result<std::string> AppHost::Impl::install_tvk(const fs::path& tvk_file, InstallNotes* notes) {
  InstallNotes ignored_notes;
  InstallNotes& out = notes != nullptr ? *notes : ignored_notes;
  core::MutexLock ops(ops_mu);
  auto checked_stem = package_stem(tvk_file);
  if (!checked_stem) return std::unexpected(checked_stem.error());
  const std::string& stem = *checked_stem;
  const fs::path cache_root = options.apps_dir / ".tvk-cache";
  const fs::path cache = cache_root / stem;
  // Stems never start with a dot, so neither folder can be another package's cache.
  const fs::path staging = cache_root / fmt::format(".stage-{}", stem);
  const fs::path previous = cache_root / fmt::format(".prev-{}", stem);

  auto trust = tvk::TrustStore::load(trust_dir());
  if (!trust) {
    return precondition_failed(fmt::format("信任库加载失败: {}", trust.error().message()));
  }

  // Everything about the new package is checked in a staging folder while the installed app
  // keeps running; only a package that passed replaces it.
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) {
    return precondition_failed(
        fmt::format("清理暂存目录失败 {}: {}", staging.string(), ec.message()));
  }
  auto unpacked = tvk::unpack_into(staging, tvk_file, *trust, tvk::UnpackLimits{2000, 209715200});
  if (!unpacked) {
    if (unpacked.error().kind() == tvk::PackageError::Kind::UntrustedKey) {
      out.fix = trust_fix(tvk_file, trust_dir());
    }
    return precondition_failed(fmt::format("验签/解包失败: {}", unpacked.error().message()));
  }
  const std::shared_ptr<store::Store>& store = shared->links.store;
  if (auto foreign = foreign_signer(store, *unpacked)) {
    remove_quietly(staging);
    out.fix = fmt::format("若确要换用此包，先从应用目录移除原应用 {} 的 .tvk 并重启框架",
                          unpacked->info.name);
    return precondition_failed(*foreign);
  }

  if (const auto& min = unpacked->info.tvk.min_framework) {
    if (version_triple(kFrameworkVersion) < version_triple(*min)) {
      remove_quietly(staging);
      out.fix = "升级框架，或换用声明的 min_framework 不高于当前版本的包";
      return precondition_failed(fmt::format("需要框架 ≥ {}（当前 {}）", *min, kFrameworkVersion));
    }
  }

  std::optional<std::string> resolved = tvk::resolve_entry(unpacked->info.entry, kPlatformName);
  if (resolved) {
    // A signed package vouches only for its own files; a library outside the package would
    // run code nobody signed.
    fs::path target = fs::path(*resolved).is_absolute() ? fs::path(*resolved) : staging / *resolved;
    if (!path_within(target, staging)) {
      remove_quietly(staging);
      return precondition_failed(fmt::format("entry 越出包目录: {}", *resolved));
    }
  }

  if (auto pinned = pin_entry(staging / "manifest.json", resolved); !pinned) {
    remove_quietly(staging);
    return std::unexpected(pinned.error());
  }
  if (auto loadable = check_loadable(staging); !loadable) {
    remove_quietly(staging);
    return std::unexpected(loadable.error());
  }

  if (auto swapped = swap_in(*this, staging, cache, previous, out); !swapped) {
    return std::unexpected(swapped.error());
  }
  if (store) {
    if (auto bound = store->config_set(signer_key(unpacked->info.name), unpacked->signature.pubkey);
        !bound) {
      log::warn(kTarget, "应用签名者绑定保存失败",
                {{"app", unpacked->info.name}, {"error", bound.error().message()}});
    }
  }
  return unpacked->info.name;
}

void release_signer_bindings(AppHost::Impl& h, const std::vector<fs::path>& packages) {
  const auto& store = h.shared->links.store;
  if (!store) return;
  auto bound = store->config_list(kSignerPrefix);
  if (!bound || bound->empty()) return;
  std::set<std::pair<std::string, std::string>> present;  // (name, signer)
  for (const auto& p : packages) {
    if (auto claimed = tvk::inspect_package(p)) {
      present.emplace(claimed->info.name, claimed->signature.pubkey);
    }
  }
  for (const auto& [key, pubkey] : *bound) {
    std::string name = key.substr(kSignerPrefix.size());
    if (present.contains({name, pubkey})) continue;
    if (auto dropped = store->config_delete(key); dropped) {
      log::info(kTarget, "应用名的签名者绑定已解除：原应用的包已移除", {{"app", name}});
    }
  }
}

}  // namespace talvik::host
