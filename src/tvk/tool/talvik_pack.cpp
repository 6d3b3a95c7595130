// talvik-pack: the app developer's tool for `.tvk` packages.
//
//   talvik-pack pack <app-dir> --trust-dir <dir> [-o <file.tvk>]
//   talvik-pack verify <file.tvk> --trust-dir <dir>
//   talvik-pack info <file.tvk>
//   talvik-pack key --trust-dir <dir>
//   talvik-pack trust <pubkey-base64> --name <label> --trust-dir <dir>
//
// Exit status: 0 on success, 1 when the operation fails, 2 on a usage error.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tvk/package.h"
#include "tvk/trust.h"

namespace {

namespace fs = std::filesystem;
using namespace talvik::tvk;

constexpr std::string_view kUsage =
    "用法:\n"
    "  talvik-pack pack <应用目录> --trust-dir <目录> [-o <输出.tvk>]\n"
    "      用开发者密钥（<目录>/dev_key.json，缺失时生成）签名打包；\n"
    "      默认输出为当前目录下的 <name>-<version>.tvk\n"
    "  talvik-pack verify <包.tvk> --trust-dir <目录>\n"
    "      按信任库（<目录>/keys.json）验签并校验全部文件，打印签名者与文件清单\n"
    "  talvik-pack info <包.tvk>\n"
    "      打印包声明的签名者与文件清单（不验签）\n"
    "  talvik-pack key --trust-dir <目录>\n"
    "      打印开发者密钥的 key_id 与公钥（缺失时生成），供他人加入信任库\n"
    "  talvik-pack trust <公钥base64> --name <名称> --trust-dir <目录>\n"
    "      把公钥加入信任库\n";

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::optional<std::string> trust_dir;
  std::optional<std::string> out;
  std::optional<std::string> name;
};

std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args args;
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= argc) return false;
      slot = argv[++i];
      return true;
    };
    if (a == "--trust-dir") {
      if (!value(args.trust_dir)) return std::nullopt;
    } else if (a == "-o" || a == "--out") {
      if (!value(args.out)) return std::nullopt;
    } else if (a == "--name") {
      if (!value(args.name)) return std::nullopt;
    } else if (a.starts_with("-") && a.size() > 1) {
      return std::nullopt;
    } else {
      args.positional.emplace_back(a);
    }
  }
  return args;
}

int fail(const PackageError& e) {
  fmt::print(stderr, "错误: {}\n", e.message());
  return 1;
}

void print_package(const UnpackResult& r) {
  fmt::print("应用: {} {}\n", r.info.name, r.info.version);
  if (auto entry = resolve_entry(r.info.entry, "windows")) fmt::print("入口 (windows): {}\n", *entry);
  fmt::print("签名者: {} ({})\n", r.signature.key_id, r.signature.pubkey);
  fmt::print("签名时间: {}\n", r.signature.signed_at);
  fmt::print("文件 ({}):\n", r.signature.files.size());
  for (const FileHash& f : r.signature.files) fmt::print("  {}  {}\n", f.sha256, f.path);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) return std::nullopt;
  return out;
}

int cmd_pack(const Args& args) {
  if (args.positional.size() != 1 || !args.trust_dir) return 2;
  const fs::path app_dir = args.positional[0];
  fs::path out;
  if (args.out) {
    out = *args.out;
  } else {
    // Named after the manifest, as the framework's own packer names developer packages.
    auto manifest = read_text(app_dir / "manifest.json");
    if (!manifest) return fail(PackageError::format("缺少 manifest.json: " + (app_dir / "manifest.json").string()));
    auto info = read_package_info(*manifest);
    if (!info) return fail(info.error());
    out = info->version.empty() ? fmt::format("{}.tvk", info->name)
                                : fmt::format("{}-{}.tvk", info->name, info->version);
  }
  auto key = load_or_create_dev_key(*args.trust_dir);
  if (!key) return fail(key.error());
  auto summary = pack_dir(app_dir, out, *key);
  if (!summary) return fail(summary.error());
  fmt::print("已打包 {}（{} 个文件，key {}）\n", out.string(), summary->file_count, key->key_id());
  return 0;
}

int cmd_verify(const Args& args) {
  if (args.positional.size() != 1 || !args.trust_dir) return 2;
  auto store = TrustStore::load(*args.trust_dir);
  if (!store) return fail(store.error());
  auto result = verify_package(args.positional[0], *store, UnpackLimits{});
  if (!result) return fail(result.error());
  fmt::print("验签通过\n");
  print_package(*result);
  return 0;
}

int cmd_info(const Args& args) {
  if (args.positional.size() != 1) return 2;
  auto result = inspect_package(args.positional[0]);
  if (!result) return fail(result.error());
  fmt::print("未验签（仅显示包内声明）\n");
  print_package(*result);
  return 0;
}

int cmd_key(const Args& args) {
  if (!args.positional.empty() || !args.trust_dir) return 2;
  auto key = load_or_create_dev_key(*args.trust_dir);
  if (!key) return fail(key.error());
  fmt::print("key_id: {}\npubkey: {}\n", key->key_id(), base64_encode(key->public_key()));
  return 0;
}

int cmd_trust(const Args& args) {
  if (args.positional.size() != 1 || !args.trust_dir || !args.name) return 2;
  auto store = TrustStore::load(*args.trust_dir);
  if (!store) return fail(store.error());
  auto decoded = decode_public_key(args.positional[0]);
  if (!decoded) return fail(decoded.error());
  std::string key_id = store->add(*decoded, *args.name);
  if (auto r = store->save(); !r) return fail(r.error());
  fmt::print("已信任 {}（{}）\n", key_id, *args.name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  int rc = 2;
  if (args) {
    if (args->command == "pack") rc = cmd_pack(*args);
    else if (args->command == "verify") rc = cmd_verify(*args);
    else if (args->command == "info") rc = cmd_info(*args);
    else if (args->command == "key") rc = cmd_key(*args);
    else if (args->command == "trust") rc = cmd_trust(*args);
  }
  if (rc == 2) fmt::print(stderr, "{}", kUsage);
  return rc;
}
