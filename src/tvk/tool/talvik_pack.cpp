// talvik-pack: the app developer's tool for `.tvk` packages.
//
//   talvik-pack new <name> [--lang c|cpp] [-o <dir>]
//   talvik-pack pack <app-dir> [--trust-dir <dir>] [-o <file.tvk>]
//   talvik-pack verify <file.tvk> [--trust-dir <dir>]
//   talvik-pack info <file.tvk>
//   talvik-pack key [--trust-dir <dir>]
//   talvik-pack trust <pubkey-base64> --name <label> --trust-dir <dir>
//   talvik-pack --help
//
// Without --trust-dir, pack, verify and key use the author's own store in
// $XDG_CONFIG_HOME/talvik/trust (~/.config/talvik/trust): a signing key belongs to a person,
// not to a project folder, so every package of one author carries the same signer, and a key
// that is a private key file never lands in a source tree. `trust` changes a store and is
// nearly always aimed at a framework's, so it keeps naming it.
//
// Exit status: 0 on success, 1 when the operation fails, 2 on a usage error. Help asked for
// goes to standard output; usage printed for a mistake goes to standard error.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/system.h"

#include "tvk/tool/pack_check.h"
#include "tvk/tool/scaffold.h"
#include "tvk/package.h"
#include "tvk/trust.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace talvik::tvk;

#if defined(_WIN32)
constexpr std::string_view kPlatform = "windows";
#else
constexpr std::string_view kPlatform = "linux";
#endif

constexpr std::string_view kUsage =
    "用法:\n"
    "  talvik-pack new <名称> [--lang c|cpp] [-o <目录>]\n"
    "      生成一个可直接构建的应用工程（清单、回复消息的源码、CMakeLists.txt、.tvkignore）；\n"
    "      默认 C++，目录默认为 ./<名称>\n"
    "  talvik-pack pack <应用目录> [--trust-dir <目录>] [-o <输出.tvk>] [--strip]\n"
    "      先检查（清单规则与框架加载时一致、入口库导出齐全、列出清单未用到的文件），\n"
    "      再用开发者密钥（<目录>/dev_key.json，缺失时生成）签名打包；.tvkignore 中的文件不打包；\n"
    "      默认输出为当前目录下的 <name>-<version>.tvk；--strip 打包去掉调试信息的入口库副本\n"
    "      （objcopy --strip-debug；目录里的库不变）\n"
    "  talvik-pack verify <包.tvk> [--trust-dir <目录>]\n"
    "      按信任库（<目录>/keys.json）验签并校验全部文件，打印签名者与文件清单\n"
    "  talvik-pack info <包.tvk>\n"
    "      打印包声明的入口、签名者、签名时间与文件清单（不验签）\n"
    "  talvik-pack key [--trust-dir <目录>]\n"
    "      打印开发者密钥的 key_id 与公钥（缺失时生成），供他人加入信任库\n"
    "  talvik-pack trust <公钥base64> --name <名称> --trust-dir <目录>\n"
    "      把公钥加入信任库（框架的信任库是 <data_dir>/trust，重启框架后生效）\n"
    "  talvik-pack --help\n"
    "      显示本帮助\n"
    "\n"
    "--trust-dir: pack、verify、key 省略时用本用户的信任库 $XDG_CONFIG_HOME/talvik/trust\n"
    "（未设置 XDG_CONFIG_HOME 时为 ~/.config/talvik/trust）；用它签的包要框架信任这把公钥\n"
    "才会加载（pack 会打印所需的 trust 命令）。用框架自己的信任库签名\n"
    "（--trust-dir <data_dir>/trust）则该框架立即信任。trust 必须写明 --trust-dir。\n"
    "\n"
    "退出码: 0 成功，1 操作失败，2 用法错误。详见 docs/apps.md。\n";

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::optional<std::string> trust_dir;
  std::optional<std::string> out;
  std::optional<std::string> name;
  std::optional<std::string> lang;
  bool help = false;
  bool strip = false;
};

std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= argc) return false;
      slot = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      args.help = true;
    } else if (a == "--strip") {
      args.strip = true;
    } else if (a == "--trust-dir") {
      if (!value(args.trust_dir)) return std::nullopt;
    } else if (a == "-o" || a == "--out") {
      if (!value(args.out)) return std::nullopt;
    } else if (a == "--name") {
      if (!value(args.name)) return std::nullopt;
    } else if (a == "--lang") {
      if (!value(args.lang)) return std::nullopt;
    } else if (a.starts_with("-") && a.size() > 1) {
      return std::nullopt;
    } else if (args.command.empty()) {
      args.command = a;
    } else {
      args.positional.emplace_back(a);
    }
  }
  if (args.command == "help") args.help = true;
  return args;
}

// The author's own store, used when --trust-dir is not given; nothing when there is no home
// to put it in.
std::optional<fs::path> default_trust_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "talvik" / "trust";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".config" / "talvik" / "trust";
  return std::nullopt;
}

struct TrustDir {
  fs::path path;
  bool defaulted = false;
};

// The store named on the command line, or the author's own one, created owner-only: it holds
// a private key.
std::optional<TrustDir> trust_dir_of(const Args& args) {
  if (args.trust_dir) return TrustDir{talvik::platform::path_from_utf8(*args.trust_dir), false};
  auto dir = default_trust_dir();
  if (!dir) {
    fmt::print(stderr, "错误: 未给 --trust-dir，且 HOME 未设置，无处存放开发者密钥\n");
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::exists(*dir, ec)) {
    fs::create_directories(*dir, ec);
    if (!ec) fs::permissions(*dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      fmt::print(stderr, "错误: 无法创建信任库目录 {}: {}\n", dir->string(), ec.message());
      return std::nullopt;
    }
  }
  return TrustDir{*dir, true};
}

int fail(const PackageError& e) {
  fmt::print(stderr, "错误: {}\n", e.message());
  return 1;
}

// A mistake in what was asked (a name, a folder), not in a package: said without the package
// error's "包格式错误" lead.
int fail_usage(std::string_view text) {
  fmt::print(stderr, "错误: {}\n", text);
  return 1;
}

// Unix seconds as ISO 8601 in UTC: "2026-12-15T13:20:00Z".
std::string iso8601(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void print_package(const UnpackResult& r) {
  fmt::print("应用: {} {}\n", r.info.name, r.info.version);
  if (auto entry = resolve_entry(r.info.entry, kPlatform)) {
    fmt::print("入口 ({}): {}\n", kPlatform, *entry);
  } else if (std::holds_alternative<std::monostate>(r.info.entry)) {
    fmt::print("入口 ({}): 未声明（框架按 <name>.so、lib<name>.so、唯一的 .so 查找）\n", kPlatform);
  } else {
    fmt::print("入口 ({}): 无（此包不含本平台的库）\n", kPlatform);
  }
  if (const auto* map = std::get_if<EntryMap>(&r.info.entry)) {
    for (const auto& [platform, file] : map->by_platform) {
      if (platform != kPlatform) fmt::print("入口 ({}): {}\n", platform, file);
    }
  }
  fmt::print("签名者: {} ({})\n", r.signature.key_id, r.signature.pubkey);
  fmt::print("签名时间: {}\n", iso8601(r.signature.signed_at));
  fmt::print("文件 ({}):\n", r.signature.files.size());
  for (const FileHash& f : r.signature.files) fmt::print("  {}  {}\n", f.sha256, f.path);
}

// A copy of an app folder for packing, removed with this object.
struct Staging {
  fs::path path;
  Staging() = default;
  explicit Staging(fs::path p) : path(std::move(p)) {}
  Staging(Staging&& other) noexcept : path(std::exchange(other.path, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The first `name` in PATH that is a file, as a shell would find it.
std::optional<fs::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (std::error_code ec; fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

talvik::Result<Staging> stage_stripped(const fs::path& app_dir,
                                       const std::vector<std::string>& entries) {
  auto objcopy = find_in_path("objcopy");
  if (!objcopy)
    return talvik::make_error(talvik::ErrorCode::kFailedPrecondition,
                              "--strip 需要 objcopy（Debian: apt-get install binutils）");
  auto files = list_app_files(app_dir);
  if (!files)
    return talvik::make_error(talvik::ErrorCode::kFailedPrecondition, files.error().message());
  std::random_device rd;
  Staging staging(fs::temp_directory_path() / fmt::format("talvik-pack-{:08x}{:08x}", rd(), rd()));
  std::error_code ec;
  fs::create_directories(staging.path, ec);
  if (ec)
    return talvik::make_error(
        talvik::ErrorCode::kFailedPrecondition,
        fmt::format("无法创建临时目录 {}: {}", staging.path.string(), ec.message()));
  std::vector<std::string> names = *files;
  names.emplace_back("manifest.json");
  for (const auto& f : names) {
    fs::create_directories((staging.path / f).parent_path(), ec);
    if (!ec) fs::copy_file(app_dir / f, staging.path / f, ec);
    if (ec)
      return talvik::make_error(talvik::ErrorCode::kFailedPrecondition,
                                fmt::format("复制 {} 失败: {}", f, ec.message()));
  }
  for (const auto& e : entries) {
    auto child =
        talvik::platform::spawn(*objcopy, {.args = {"--strip-debug", (staging.path / e).string()},
                                           .err = talvik::platform::Stdio::kInherit});
    if (!child)
      return talvik::make_error(talvik::ErrorCode::kFailedPrecondition,
                                fmt::format("objcopy 未能启动: {}", child.error().message()));
    auto status = child->wait();
    if (!status || *status != 0) {
      return talvik::make_error(talvik::ErrorCode::kFailedPrecondition,
                                fmt::format("objcopy --strip-debug {} 失败", e));
    }
  }
  return staging;
}

int cmd_new(const Args& args) {
  if (args.positional.size() != 1 || args.trust_dir || args.name) return 2;
  const std::string& name = args.positional[0];
  tool::Lang lang = tool::Lang::kCpp;
  if (args.lang) {
    if (*args.lang == "c")
      lang = tool::Lang::kC;
    else if (*args.lang != "cpp" && *args.lang != "c++")
      return 2;
  }
  if (!tool::valid_project_name(name)) {
    return fail_usage(
        fmt::format("应用名须以字母开头，仅含字母、数字、_ 与 -，至多 64 个字符: {}", name));
  }
  const fs::path dir = args.out ? talvik::platform::path_from_utf8(*args.out)
                                : talvik::platform::path_from_utf8(name);
  if (auto written = tool::write_scaffold(dir, tool::scaffold_files(name, lang)); !written) {
    if (written.error().kind() == PackageError::Kind::Format) {
      return fail_usage(written.error().detail());
    }
    return fail(written.error());
  }
  fmt::print("已创建 {}/（{}）\n", dir.string(), lang == tool::Lang::kC ? "C" : "C++");
  fmt::print(
      "下一步:\n"
      "  cd {0}\n"
      "  cmake -S . -B build && cmake --build build   # 生成 {1}.so（找不到 SDK 时设置 "
      "TALVIK_SDK_DIR）\n"
      "  talvik-pack pack . --trust-dir <data_dir>/trust -o <apps 目录>/{1}-0.1.0.tvk\n"
      "      # 用该框架的信任库签名，框架立即信任；省略 --trust-dir 则用你自己的密钥，\n"
      "      # 并打印框架信任它所需的 talvik-pack trust 命令\n"
      "本地试运行见 docs/apps.md 的 \"Run it locally\" 一节。\n",
      dir.string(), name);
  // Where this tool's SDK is, said once here rather than written into the project: a path of
  // this machine in CMakeLists.txt breaks the project everywhere else.
#ifdef TALVIK_SDK_SOURCE_DIR
  if (std::error_code ec;
      fs::exists(fs::path(TALVIK_SDK_SOURCE_DIR) / "TalvikSDKConfig.cmake", ec)) {
    fmt::print("SDK: 本机的 SDK 在 {0}；未安装 talvik 包时先 export TALVIK_SDK_DIR={0}\n",
               TALVIK_SDK_SOURCE_DIR);
  }
#endif
  return 0;
}

int cmd_pack(const Args& args) {
  if (args.positional.size() != 1) return 2;
  const fs::path app_dir = talvik::platform::path_from_utf8(args.positional[0]);
  std::error_code ec;
  if (!fs::is_directory(app_dir, ec)) {
    return fail_usage(fmt::format("应用目录不存在: {}", app_dir.string()));
  }
  if (!fs::exists(app_dir / "manifest.json", ec)) {
    return fail_usage(
        fmt::format("{} 下没有 manifest.json：pack 要的是含 manifest.json 与构建出的库的应用目录"
                    "（新工程用 talvik-pack new 生成）",
                    app_dir.string()));
  }

  auto check = tool::check_app_dir(app_dir);
  if (!check) return fail(check.error());
  for (const auto& line : check->checked) fmt::print(stderr, "检查: {}\n", line);
  for (const auto& w : check->warnings) fmt::print(stderr, "警告: {}\n", w);
  if (!check->extra_files.empty()) {
    fmt::print(stderr, "清单未用到、但会打包的文件 ({}):\n", check->extra_files.size());
    for (const auto& f : check->extra_files) fmt::print(stderr, "  {}\n", f);
    fmt::print(stderr, "  （应用运行时要读的文件可以保留；其余写入 {}/.tvkignore）\n",
               app_dir.string());
  }
  if (!check->errors.empty()) {
    for (const auto& e : check->errors) fmt::print(stderr, "错误: {}\n", e);
    fmt::print(stderr, "未打包：请先修正以上 {} 个问题\n", check->errors.size());
    return 1;
  }

  for (const auto& n : check->notes) fmt::print(stderr, "提示: {}\n", n);

  // --strip packs a copy of the folder whose ELF entries lost their debug information; the
  // author's own build keeps it for the debugger.
  std::optional<Staging> staging;
  fs::path source = app_dir;
  if (args.strip) {
    auto staged = stage_stripped(app_dir, check->elf_entries);
    if (!staged) return fail_usage(staged.error().message());
    staging.emplace(std::move(*staged));
    source = staging->path;
  }

  // Named after the manifest, as the framework's own packer names developer packages.
  fs::path out = args.out ? talvik::platform::path_from_utf8(*args.out)
                 : check->version.empty()
                     ? fs::path(fmt::format("{}.tvk", check->name))
                     : fs::path(fmt::format("{}-{}.tvk", check->name, check->version));
  auto trust = trust_dir_of(args);
  if (!trust) return 1;
  auto key = load_or_create_dev_key(trust->path);
  if (!key) return fail(key.error());
  auto summary = pack_dir(source, out, *key);
  if (!summary) return fail(summary.error());
  fmt::print("已打包 {}（{} 个文件，key {}）\n", out.string(), summary->file_count, key->key_id());
  if (trust->defaulted) {
    // Without this the first load of the package fails with "签名者密钥不在信任库".
    fmt::print(stderr,
               "签名密钥: {}（本用户的默认信任库）。框架需先信任这把公钥才会加载此包:\n"
               "  talvik-pack trust {} --name {} --trust-dir <data_dir>/trust\n",
               (trust->path / "dev_key.json").string(), base64_encode(key->public_key()),
               check->name);
  }
  return 0;
}

int cmd_verify(const Args& args) {
  if (args.positional.size() != 1) return 2;
  auto trust = trust_dir_of(args);
  if (!trust) return 1;
  auto store = TrustStore::load(trust->path);
  if (!store) return fail(store.error());
  auto result =
      verify_package(talvik::platform::path_from_utf8(args.positional[0]), *store, UnpackLimits{});
  if (!result) return fail(result.error());
  fmt::print("验签通过\n");
  print_package(*result);
  return 0;
}

int cmd_info(const Args& args) {
  if (args.positional.size() != 1) return 2;
  auto result = inspect_package(talvik::platform::path_from_utf8(args.positional[0]));
  if (!result) return fail(result.error());
  fmt::print("未验签（仅显示包内声明）\n");
  print_package(*result);
  return 0;
}

int cmd_key(const Args& args) {
  if (!args.positional.empty()) return 2;
  auto trust = trust_dir_of(args);
  if (!trust) return 1;
  auto key = load_or_create_dev_key(trust->path);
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
  fmt::print("已信任 {}（{}），信任库 {}\n", key_id, *args.name,
             (talvik::platform::path_from_utf8(*args.trust_dir) / "keys.json").string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as UTF-8 (Windows hands `main` the ANSI code page's text).
  std::vector<std::string> utf8 = talvik::platform::utf8_arguments(argc, argv);
  std::vector<char*> argp{argc > 0 ? argv[0] : nullptr};
  for (std::string& a : utf8) argp.push_back(a.data());
  auto args = parse_args(static_cast<int>(argp.size()), argp.data());
  if (args && args->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  int rc = 2;
  if (args) {
    if (args->command == "new")
      rc = cmd_new(*args);
    else if (args->command == "pack")
      rc = cmd_pack(*args);
    else if (args->command == "verify")
      rc = cmd_verify(*args);
    else if (args->command == "info")
      rc = cmd_info(*args);
    else if (args->command == "key")
      rc = cmd_key(*args);
    else if (args->command == "trust")
      rc = cmd_trust(*args);
  }
  if (rc == 2) fmt::print(stderr, "{}", kUsage);
  return rc;
}
