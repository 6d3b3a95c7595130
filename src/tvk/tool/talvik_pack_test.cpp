// talvik-pack driven as a child process, with real shared libraries built by the test build:
// what `pack` refuses before signing, what it warns about, and the other commands' output.

#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "tvk/exports.h"
#include "tvk/package.h"
#include "tvk/testing/fixtures.h"
#include "tvk/trust.h"

namespace talvik::tvk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Both paths come from macros that the build must define as string literals. kBin goes into shell
// commands through q, and kLibs is the folder that lib searches.
const std::string kBin = TALVIK_PACK_BIN;
const fs::path kLibs = TALVIK_ENTRY_LIBS;

// rc and out belong to the first of run's two executions and all to the second, so a command that
// changes the disk can show a different outcome in all than rc reports.
struct Cmd {
  int rc;
  std::string out;  // standard output
  std::string all;  // standard output and error
};

// Quotes a path as one POSIX shell word. Nothing can be escaped inside single quotes, so each
// quote in the path closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. Every path put into a command line has to go through here, or a space in the
// temporary folder's name would split it.
std::string q(const fs::path& p) {
  std::string s = "'";
  for (char c : p.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

// Runs cmd through the shell and returns its standard output. Standard error is not collected
// unless cmd redirects it. rc is the exit code, or -1 when the pipe could not be opened or the
// shell did not exit normally, so -1 never equals an exit code a test expects.
std::string capture(const std::string& cmd, int& rc) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    rc = -1;
    return "popen failed";
  }
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The loop above has read to end of file before this point, so the child is not left blocked on
  // a full pipe while pclose waits for it.
  int status = ::pclose(p);
  rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The tool with `args`, run in `cwd` (the test's own folder when empty). Twice: once for
// standard output alone, once for both streams as a person sees them.
// `env` is put in front of the tool as `env(1)` arguments ("-u HOME X=1").
Cmd run(const std::string& args, const fs::path& cwd = {}, const std::string& env = {}) {
  // The && keeps the tool from running in the wrong folder: if cd fails, the shell returns cd's
  // failure code instead.
  const std::string cd = cwd.empty() ? std::string() : "cd " + q(cwd) + " && ";
  const std::string tool = (env.empty() ? std::string() : "env " + env + " ") + q(kBin);
  Cmd c{};
  // The second exit code is dropped on purpose of the order: rc describes the run that met the
  // untouched folder. A command such as `new` succeeds the first time and finds its own folder the
  // second time, while pack finds the key and package that the first run left.
  int rc2 = 0;
  c.out = capture(cd + tool + " " + args + " 2>/dev/null", c.rc);
  c.all = capture(cd + tool + " " + args + " 2>&1", rc2);
  return c;
}

// Whether `text` has a line "{label}YYYY-MM-DDTHH:MM:SSZ".
bool iso8601_line(const std::string& text, const std::string& label) {
  // Only the first occurrence of label is examined. In shape, d stands for any digit and every
  // other character must match itself, so the value has to be 21 characters including the newline.
  // Ranges are not checked: month 99 would pass.
  std::size_t at = text.find(label);
  if (at == std::string::npos) return false;
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ\n";
  std::string value = text.substr(at + label.size(), shape.size());
  // substr shortens its result at the end of the text, so a truncated value is caught here before
  // the loop indexes it.
  if (value.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(value[i])) != 0
                              : value[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Maps a variant name to a prebuilt library, for example "full" to full.so under kLibs. The
// variants differ in what they export: omit_init lacks talvik_app_init, and extra_export adds
// leaked_helper.
fs::path lib(std::string_view variant) { return kLibs / (std::string(variant) + ".so"); }

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The lookups use binary_search, which is valid only on a sorted range, so this test depends on
// read_library_exports returning names in ascending order. PeExportTable checks that order
// directly.
TEST(ReadLibraryExports, ElfDynamicSymbolsOnly) {
  auto full = read_library_exports(lib("full"));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->format, LibraryFormat::kElf);
  for (const char* name : {"talvik_app_abi_version", "talvik_app_init", "talvik_app_on_event",
                           "talvik_app_shutdown"}) {
    EXPECT_TRUE(std::ranges::binary_search(full->names, std::string(name))) << name;
  }
  // Hidden definitions and imports are not exports.
  EXPECT_FALSE(std::ranges::binary_search(full->names, std::string("hidden_helper")));
  auto missing = read_library_exports(lib("omit_init"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(std::ranges::binary_search(missing->names, std::string("talvik_app_init")));
  auto extra = read_library_exports(lib("extra_export"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(std::ranges::binary_search(extra->names, std::string("leaked_helper")));
}

// Separates two refusals: bytes that match no known library format, and bytes that start like one
// but whose structure cannot be followed. Both must be Format errors, and only the message
// differs.
TEST(ReadLibraryExports, RefusesWhatIsNotALibrary) {
  TempDir dir;
  const std::string elf = testing::read_file(lib("full"));
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // 64 bytes is exactly an ELF64 header, so the tables it refers to are gone. The MZ case is 102
  // bytes, long enough to hold the PE offset field at 0x3C; that field is zero, so it leads back
  // to "MZ" instead of a PE signature.
  const Case cases[] = {
      {"text", "hello", "不是可识别的动态库（ELF/PE）"},
      {"empty", "", "不是可识别的动态库（ELF/PE）"},
      {"ELF head only", elf.substr(0, 64), "动态库结构损坏"},
      {"ELF cut in half", elf.substr(0, elf.size() / 2), "动态库结构损坏"},
      {"MZ without a PE header", "MZ" + std::string(100, '\0'), "动态库结构损坏"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the .so name stays constant and only the contents can
    // decide the result.
    write_file(dir / "lib.so", c.bytes);
    auto r = read_library_exports(dir / "lib.so");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), PackageError::Kind::Format) << c.what;
    EXPECT_TRUE(contains(r.error().message(), c.message)) << c.what << ": " << r.error().message();
  }
}

// A minimal PE32+ DLL: headers, one section holding an export directory that names `names`.
std::string pe_dll(const std::vector<std::string>& names) {
  // 0x400 bytes: 0x200 for the headers and 0x200 for the single section. The directory, the name
  // table and all names with their terminators must fit in the second half, so 40 + 4 * count +
  // the sum of (length + 1) may not exceed 512.
  std::string f(0x400, '\0');
  // PE fields are little-endian. Writing byte by byte gives the same file whatever the byte order
  // of the host, and needs no alignment.
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    f[at] = static_cast<char>(v & 0xff);
    f[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  f[0] = 'M';
  f[1] = 'Z';
  put32(0x3C, 0x40);  // e_lfanew
  // The explicit length 4 is needed because a string built from the bare literal would stop at the
  // first zero byte and lose half the signature.
  f.replace(0x40, 4, std::string("PE\0\0", 4));
  // The COFF header follows the 4-byte signature at 0x40 and is 20 bytes long, which puts the
  // optional header at 0x58.
  const std::size_t coff = 0x44, opt = coff + 20;
  put16(coff, 0x8664);    // machine
  put16(coff + 2, 1);     // one section
  put16(coff + 16, 240);  // optional header size
  put16(opt, 0x20b);      // PE32+
  // The PE32+ optional header has 112 bytes of fixed fields, then 16 directories of 8 bytes: 112 +
  // 128 = 240, the size declared above. The export directory is the first entry, hence offset 112.
  put32(opt + 108, 16);   // data directories
  // The section is loaded at 0x1000 but stored at 0x200, so a reader must translate each address:
  // 0x1028 in memory is 0x228 in the file. Pointers written into the file use rva, while the put
  // calls use raw.
  const std::uint32_t rva = 0x1000, raw = 0x200;
  put32(opt + 112, rva);  // export directory RVA
  put32(opt + 116, 0x100);
  const std::size_t sec = opt + 240;
  f.replace(sec, 6, ".edata");
  put32(sec + 8, 0x200);   // virtual size
  put32(sec + 12, rva);    // virtual address
  put32(sec + 16, 0x200);  // raw size
  put32(sec + 20, raw);    // raw pointer
  // Export directory at the section start; the name table after it, the names after that.
  put32(raw + 24, static_cast<std::uint32_t>(names.size()));
  // The export directory itself takes 40 bytes, so the table of name addresses starts right behind
  // it. The name count is at offset 24 of the directory and the table's address at offset 32.
  const std::uint32_t table = 40;
  put32(raw + 32, rva + table);
  // Offset of the next name within the section. With three names it starts at 40 + 12 = 52, so the
  // first entry holds 0x1034; if that name is talvik_app_init, 15 characters plus a terminator
  // move the next one to 68.
  std::uint32_t text = table + 4 * static_cast<std::uint32_t>(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    put32(raw + table + 4 * i, rva + text);
    f.replace(raw + text, names[i].size() + 1, names[i] + std::string(1, '\0'));
    text += static_cast<std::uint32_t>(names[i].size() + 1);
  }
  return f;
}

// The names are handed over out of order and expected back sorted by byte value, where the capital
// D of DllMain comes before the lowercase names.
TEST(ReadLibraryExports, PeExportTable) {
  TempDir dir;
  write_file(dir / "app.dll", pe_dll({"talvik_app_init", "talvik_app_abi_version", "DllMain"}));
  auto r = read_library_exports(dir / "app.dll");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->format, LibraryFormat::kPe);
  EXPECT_EQ(r->names,
            (std::vector<std::string>{"DllMain", "talvik_app_abi_version", "talvik_app_init"}));
  // A name table that points past the end of the file.
  std::string cut = pe_dll({"talvik_app_init"});
  // Keeps the 40-byte directory and the one 4-byte table entry, and drops the text. The entry
  // holds 0x102C, which translates to file offset 0x22C, exactly the new file size, so the reader
  // must check the name's position as well as the table's.
  cut.resize(0x200 + 44);
  write_file(dir / "cut.dll", cut);
  auto broken = read_library_exports(dir / "cut.dll");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(contains(broken.error().message(), "动态库结构损坏")) << broken.error().message();
}

// googletest builds a new fixture for each test, so every test starts with an empty temporary
// folder. The trust store and the packages sit beside the app folder, not in it, so they are never
// packed and they survive a call to app.
class TalvikPack : public ::testing::Test {
 protected:
  // An app folder with `manifest` and the stand-in library `variant` as `library`.
  fs::path app(const std::string& manifest, std::string_view variant = "full",
               const std::string& library = "app.so") {
    const fs::path dir = dir_ / "app";
    // Every call rebuilds the same folder, so nothing from an earlier case is left in it. Extra
    // files must therefore be written after app returns.
    fs::remove_all(dir);
    write_file(dir / "manifest.json", manifest);
    // The manifest is written first because copy_file does not create the destination folder. An
    // empty variant leaves the library out, for cases that supply their own files or none.
    if (!variant.empty()) fs::copy_file(lib(variant), dir / library);
    return dir;
  }
  fs::path trust() const { return dir_ / "trust"; }
  // Only builds the argument string; the caller passes it to run. Naming the trust store keeps
  // these tests away from the store of whoever runs them.
  std::string pack(const fs::path& dir, const fs::path& out) {
    return fmt::format("pack {} --trust-dir {} -o {}", q(dir), q(trust()), q(out));
  }

  TempDir dir_;
};

TEST_F(TalvikPack, RefusesBeforeSigning) {
  // The fields shared by most manifests, without braces, so each case can append its own and close
  // the object. It already holds a version, which is why appending another one produces the
  // repeated key case.
  const std::string good_head =
      R"("name":"app","version":"1.0.0","subscribe":["C2C_MESSAGE_CREATE"])";
  struct Case {
    const char* what;
    std::string manifest;
    std::string variant;
    std::vector<std::pair<std::string, std::string>> files;  // further files
    std::string message;
  };
  // Each case is broken in one respect, so the expected message points to a single check. The
  // first four keep the manifest and change the library; most of the others keep the full library
  // and change the manifest.
  const std::vector<Case> cases = {
      {"no talvik_app_abi_version",
       "{" + good_head + R"(,"entry":"app.so"})",
       "omit_abi",
       {},
       "入口 app.so: 缺少必需导出 talvik_app_abi_version"},
      {"no talvik_app_init",
       "{" + good_head + R"(,"entry":"app.so"})",
       "omit_init",
       {},
       "入口 app.so: 缺少必需导出 talvik_app_init"},
      {"no talvik_app_on_event",
       "{" + good_head + R"(,"entry":"app.so"})",
       "omit_event",
       {},
       "入口 app.so: 缺少必需导出 talvik_app_on_event"},
      {"no talvik_app_shutdown",
       "{" + good_head + R"(,"entry":"app.so"})",
       "omit_shutdown",
       {},
       "入口 app.so: 缺少必需导出 talvik_app_shutdown"},
      {"export missing from the Linux library of a platform map",
       "{" + good_head + R"(,"entry":{"linux":"app.so"}})",
       "omit_init",
       {},
       "入口 (linux) app.so: 缺少必需导出 talvik_app_init"},
      {"unknown event",
       R"({"name":"app","entry":"app.so","subscribe":["GROUP_AT_MESSAGE"]})",
       "full",
       {},
       "manifest.json: 未知订阅事件: GROUP_AT_MESSAGE"},
      {"unknown capability",
       "{" + good_head + R"(,"entry":"app.so","capabilities":["net"]})",
       "full",
       {},
       "manifest.json: 未知能力组: net（合法值: send, media, recall, kv, guild, admin）"},
      {"concurrency out of range",
       "{" + good_head + R"(,"entry":"app.so","concurrency":300})",
       "full",
       {},
       "manifest.json: concurrency 须为 1-256 的整数: 300"},
      {"name that walks out",
       R"({"name":"..","entry":"app.so"})",
       "full",
       {},
       "manifest.json: 非法应用名: .."},
      {"missing name", R"({"entry":"app.so"})", "full", {}, "manifest.json: missing field `name`"},
      {"repeated key",
       "{" + good_head + R"(,"entry":"app.so","version":"2"})",
       "full",
       {},
       "manifest.json: duplicate field `version`"},
      {"wrong type",
       "{" + good_head + R"(,"entry":"app.so","persist":"yes"})",
       "full",
       {},
       "manifest.json: invalid type: string \"yes\", expected a boolean (`persist`)"},
      {"bad tool name",
       "{" + good_head + R"(,"entry":"app.so","tools":[{"name":"a b","description":""}]})",
       "full",
       {},
       "manifest.json: 工具名非法: \"a b\""},
      {"settings page outside",
       "{" + good_head + R"(,"entry":"app.so","settings_ui":"../x.html"})",
       "full",
       {},
       "manifest.json: settings_ui 必须是应用目录内的相对路径: ../x.html"},
      {"settings page missing",
       "{" + good_head + R"(,"entry":"app.so","settings_ui":"ui.html"})",
       "full",
       {},
       "settings_ui 文件不在包内: ui.html"},
      {"unsupported package format",
       "{" + good_head + R"(,"entry":"app.so","tvk":{"format":2}})",
       "full",
       {},
       "包格式错误: 不支持的包格式版本: 2"},
      {"entry file missing",
       "{" + good_head + R"(,"entry":"nope.so"})",
       "full",
       {},
       "入口 nope.so: 文件不在包内"},
      {"entry left out by .tvkignore",
       "{" + good_head + R"(,"entry":"app.so"})",
       "full",
       {{".tvkignore", "*.so\n"}},
       "入口 app.so: 文件不在包内"},
      {"entry outside the folder",
       "{" + good_head + R"(,"entry":"../app.so"})",
       "full",
       {},
       "入口 ../app.so: 须为应用目录内的相对路径"},
      {"entry not a library",
       "{" + good_head + R"(,"entry":"app.so"})",
       "",
       {{"app.so", "text"}},
       "入口 app.so: 包格式错误: 不是可识别的动态库（ELF/PE）"},
      {"Windows entry that is a Linux library",
       "{" + good_head + R"(,"entry":{"windows":"app.so"}})",
       "full",
       {},
       "入口 (windows) app.so: 是 Linux 库（ELF），Windows 节点无法加载"},
      {"no entry and no library",
       "{" + good_head + "}",
       "",
       {},
       "清单缺少 entry 且目录内未找到 .so 产物"},
      // (with a library named after the app, that one would be taken)
      {"no entry and two libraries",
       "{" + good_head + "}",
       "",
       {{"a.so", "x"}, {"b.so", "x"}},
       "entry 未声明: 目录内多个 .so 产物无法定夺（a.so, b.so）"},
  };
  for (const auto& c : cases) {
    const fs::path dir = app(c.manifest, c.variant);
    for (const auto& [path, bytes] : c.files) write_file(dir / path, bytes);
    const fs::path out = dir_ / "out.tvk";
    // Exit code 1 means the input was refused. HelpAndUsage expects 2 for a command line that is
    // itself wrong.
    Cmd r = run(pack(dir, out));
    EXPECT_EQ(r.rc, 1) << c.what << "\n" << r.all;
    EXPECT_TRUE(contains(r.all, "错误: " + c.message)) << c.what << "\n" << r.all;
    EXPECT_TRUE(contains(r.all, "未打包：请先修正以上")) << c.what << "\n" << r.all;
    EXPECT_EQ(r.out, "") << c.what;  // nothing on standard output: nothing was made
    // The output path and the trust store are shared by all cases. No case may create either one,
    // so a file left by one case would also make the later ones fail.
    EXPECT_FALSE(fs::exists(out)) << c.what;
    EXPECT_FALSE(fs::exists(trust() / "dev_key.json")) << c.what << ": no key before the checks";
  }
}

// The manifest names an icon that does not exist, subscribes to nothing, and uses a library with
// one extra export. All three only warn, so the exit code stays 0 and the package is written.
TEST_F(TalvikPack, WarnsListsAndPacksWhatIsLeft) {
  const fs::path dir =
      app(R"({"name":"app","version":"1.0.0","entry":"app.so","icon":"icon.png","subscribe":[]})",
          "extra_export");
  // No manifest field refers to this file, yet the app may open it by name, so it has to be
  // reported and still packed. The ignored folders below must appear neither in the report nor in
  // the package.
  write_file(dir / "data/words.txt", "read at run time");
  write_file(dir / "src/app.c", "source");
  write_file(dir / "build/app.o", "object");
  write_file(dir / ".tvkignore", "src/\nbuild/\n");
  const fs::path out = dir_ / "app.tvk";
  Cmd r = run(pack(dir, out));
  ASSERT_EQ(r.rc, 0) << r.all;
  EXPECT_TRUE(contains(r.all, "检查: 入口 app.so: ELF，必需导出齐全")) << r.all;
  EXPECT_TRUE(contains(r.all, "警告: 入口 app.so: 还导出了入口以外的 1 个符号: leaked_helper"))
      << r.all;
  EXPECT_TRUE(contains(r.all, "警告: icon 文件不在包内: icon.png")) << r.all;
  EXPECT_TRUE(contains(r.all, "警告: subscribe 为空")) << r.all;
  EXPECT_TRUE(contains(r.all, "清单未用到、但会打包的文件 (1):\n  data/words.txt\n")) << r.all;
  EXPECT_FALSE(contains(r.all, "src/app.c")) << r.all;
  // Must come after the pack: by now the store holds the key the tool made, and this call loads
  // it. Called against an empty store it would create a key of its own.
  auto dev = load_or_create_dev_key(trust());
  ASSERT_TRUE(dev.has_value());
  // Standard output holds only the result line.
  EXPECT_EQ(r.out, fmt::format("已打包 {}（2 个文件，key {}）\n", out.string(), dev->key_id()));

  auto store = TrustStore::load(trust());
  ASSERT_TRUE(store.has_value());
  // Checks the package through the library rather than the tool, using the trust store that the
  // child process wrote. Success also shows that packing made the store trust its own key.
  auto verified = verify_package(out, *store, {});
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  // Has to be an ASSERT, since the next lines index both entries.
  ASSERT_EQ(verified->signature.files.size(), 2u);
  EXPECT_EQ(verified->signature.files[0].path, "app.so");
  EXPECT_EQ(verified->signature.files[1].path, "data/words.txt");
}

// Follows one package through the commands in order: pack, verify, info, then a second trust store
// that first refuses the signer and accepts it after `trust`. Later steps need the package and key
// made by the earlier ones.
TEST_F(TalvikPack, DefaultNameVerifyInfoKeyAndTrust) {
  const fs::path dir = app(
      R"({"name":"hello","version":"0.3.0","subscribe":["C2C_MESSAGE_CREATE"],
          "entry":{"linux":"hello.so","windows":"hello.dll"}})",
      "full", "hello.so");
  // Every platform the map names must have its library in the package.
  Cmd missing_dll = run(fmt::format("pack app --trust-dir {}", q(trust())), dir_.path());
  EXPECT_EQ(missing_dll.rc, 1);
  EXPECT_TRUE(contains(missing_dll.all, "入口 (windows) hello.dll: 文件不在包内"))
      << missing_dll.all;

  // Replaces the manifest alone and leaves hello.so in place. With the Windows entry gone, the
  // same command now succeeds.
  write_file(dir / "manifest.json",
             R"({"name":"hello","version":"0.3.0","subscribe":["C2C_MESSAGE_CREATE"],
                 "entry":{"linux":"hello.so"}})");
  // Without -o the package is named after the manifest, in the current folder.
  Cmd packed = run(fmt::format("pack app --trust-dir {}", q(trust())), dir_.path());
  ASSERT_EQ(packed.rc, 0) << packed.all;
  // Name and version from the manifest joined by a hyphen: hello and 0.3.0 give hello-0.3.0.tvk.
  // It lands in dir_ because run changed to that folder first.
  const fs::path pkg = dir_ / "hello-0.3.0.tvk";
  ASSERT_TRUE(fs::exists(pkg)) << packed.all;
  auto dev = load_or_create_dev_key(trust());
  ASSERT_TRUE(dev.has_value());

  Cmd verify = run(fmt::format("verify {} --trust-dir {}", q(pkg), q(trust())));
  EXPECT_EQ(verify.rc, 0) << verify.all;
  EXPECT_TRUE(contains(verify.out, "验签通过\n")) << verify.out;
  EXPECT_TRUE(contains(verify.out, "签名者: " + dev->key_id())) << verify.out;
  EXPECT_TRUE(contains(verify.out, "入口 (linux): hello.so\n")) << verify.out;

  // info gets no trust store, so it can describe the package but has to say that the signature was
  // not checked.
  Cmd info = run("info " + q(pkg));
  EXPECT_EQ(info.rc, 0) << info.all;
  EXPECT_TRUE(contains(info.out, "未验签")) << info.out;
  EXPECT_TRUE(contains(info.out, "应用: hello 0.3.0\n")) << info.out;
  EXPECT_TRUE(contains(info.out, "入口 (linux): hello.so\n")) << info.out;
  EXPECT_TRUE(iso8601_line(info.out, "签名时间: ")) << info.out;

  // Against another machine's trust store the signer is unknown, until trusted.
  const fs::path other = dir_ / "other";
  Cmd stranger = run(fmt::format("verify {} --trust-dir {}", q(pkg), q(other)));
  EXPECT_EQ(stranger.rc, 1);
  // Compares the whole combined output, so the refusal must be this one line with no package
  // details before it.
  EXPECT_EQ(stranger.all, "错误: 签名者密钥不在信任库: " + dev->key_id() + "\n");
  Cmd key = run(fmt::format("key --trust-dir {}", q(trust())));
  EXPECT_EQ(key.out, fmt::format("key_id: {}\npubkey: {}\n", dev->key_id(),
                                 base64_encode(dev->public_key())));
  // The encoded key is passed without quotes because the base64 alphabet has no character that the
  // shell treats specially here.
  Cmd add = run(fmt::format("trust {} --name friend --trust-dir {}",
                            base64_encode(dev->public_key()), q(other)));
  EXPECT_EQ(add.rc, 0) << add.all;
  EXPECT_EQ(run(fmt::format("verify {} --trust-dir {}", q(pkg), q(other))).rc, 0);
  // AAAA is valid base64 but decodes to 3 bytes, so the refusal comes from the length check, not
  // from decoding.
  Cmd bad = run(fmt::format("trust AAAA --name x --trust-dir {}", q(trust())));
  EXPECT_EQ(bad.rc, 1);
  EXPECT_EQ(bad.all, "错误: 包格式错误: 公钥长度非 32 字节\n");
}

// Without --trust-dir the author's own store is used (and made private); the framework does not
// know that key, so pack says what to run.
TEST_F(TalvikPack, DefaultTrustDirIsTheAuthorsOwn) {
  const fs::path home = dir_ / "home";
  const fs::path xdg = dir_ / "xdg";
  // Only home is created. The xdg folder and the store's parent folders are left for the tool to
  // make.
  fs::create_directories(home);
  struct Case {
    const char* what;
    std::string env;
    fs::path store;  // empty: no store can be chosen
  };
  // The env strings are arguments of env(1), where -u removes a variable inherited from the test
  // process. Without it, an XDG_CONFIG_HOME set on the developer's machine would override the HOME
  // case.
  const Case cases[] = {
      {"HOME", fmt::format("-u XDG_CONFIG_HOME HOME={}", q(home)), home / ".config/talvik/trust"},
      {"XDG_CONFIG_HOME first", fmt::format("HOME={} XDG_CONFIG_HOME={}", q(home), q(xdg)),
       xdg / "talvik/trust"},
      {"a relative XDG_CONFIG_HOME is ignored", fmt::format("HOME={} XDG_CONFIG_HOME=rel", q(home)),
       home / ".config/talvik/trust"},
      {"no home at all", "-u XDG_CONFIG_HOME -u HOME", {}},
  };
  for (const auto& c : cases) {
    const fs::path dir = app(R"({"name":"hello","version":"0.1.0",
                                 "subscribe":["C2C_MESSAGE_CREATE"],"entry":"hello.so"})",
                             "full", "hello.so");
    const fs::path out = dir_ / "hello.tvk";
    Cmd packed = run(fmt::format("pack {} -o {}", q(dir), q(out)), {}, c.env);
    if (c.store.empty()) {
      EXPECT_EQ(packed.rc, 1) << c.what << "\n" << packed.all;
      EXPECT_TRUE(contains(packed.all, "HOME 未设置")) << c.what << "\n" << packed.all;
      EXPECT_FALSE(fs::exists(out)) << c.what;
      continue;
    }
    ASSERT_EQ(packed.rc, 0) << c.what << "\n" << packed.all;
    auto dev = load_or_create_dev_key(c.store);
    ASSERT_TRUE(dev.has_value()) << c.what;
    // The mask keeps only the permission bits, so a set-group-ID or sticky bit on the folder does
    // not matter. What is left must be 0700.
    EXPECT_EQ(fs::status(c.store).permissions() & fs::perms::all, fs::perms::owner_all) << c.what;
    EXPECT_TRUE(contains(packed.all, fmt::format("  talvik-pack trust {} --name hello --trust-dir "
                                                 "<data_dir>/trust\n",
                                                 base64_encode(dev->public_key()))))
        << c.what << "\n"
        << packed.all;
    // The same environment is passed again, so verify and key must choose the same store as pack
    // did without being told where it is.
    EXPECT_EQ(run(fmt::format("verify {}", q(out)), {}, c.env).rc, 0) << c.what;
    EXPECT_TRUE(contains(run("key", {}, c.env).out, "key_id: " + dev->key_id() + "\n")) << c.what;
    // A trust store that is changed is always named.
    EXPECT_EQ(run(fmt::format("trust {} --name x", base64_encode(dev->public_key())), {}, c.env).rc,
              2)
        << c.what;
    // Needed for the last case, which asserts that the package does not exist. A file left by an
    // earlier case would make that check fail.
    fs::remove(out);
  }
  // A named store still wins, and no hint is printed: that store already trusts its own key.
  const fs::path dir = app(R"({"name":"hello","version":"0.1.0",
                               "subscribe":["C2C_MESSAGE_CREATE"],"entry":"hello.so"})",
                           "full", "hello.so");
  Cmd named = run(pack(dir, dir_ / "named.tvk"), {}, fmt::format("HOME={}", q(home)));
  EXPECT_EQ(named.rc, 0) << named.all;
  EXPECT_FALSE(contains(named.all, "talvik-pack trust")) << named.all;
  // This is the first use of trust() in this test, so the key can only come from the run above,
  // which shows that --trust-dir took precedence over HOME.
  EXPECT_TRUE(fs::exists(trust() / "dev_key.json"));
}

// The Windows library is generated by pe_dll, so both formats are checked on one host. The first
// version lacks talvik_app_shutdown; the Linux line must still be reported although the Windows
// entry fails.
TEST_F(TalvikPack, ChecksEveryPlatformOfAMap) {
  const fs::path dir = app(R"({"name":"app","subscribe":["C2C_MESSAGE_CREATE"],
                              "entry":{"linux":"app.so","windows":"app.dll"}})");
  write_file(dir / "app.dll",
             pe_dll({"talvik_app_abi_version", "talvik_app_init", "talvik_app_on_event"}));
  Cmd r = run(pack(dir, dir_ / "app.tvk"));
  EXPECT_EQ(r.rc, 1) << r.all;
  EXPECT_TRUE(contains(r.all, "检查: 入口 (linux) app.so: ELF，必需导出齐全")) << r.all;
  EXPECT_TRUE(contains(r.all, "错误: 入口 (windows) app.dll: 缺少必需导出 talvik_app_shutdown"))
      << r.all;

  // Only the DLL is replaced. It now has the four required exports plus talvik_app_on_ui_action,
  // which is optional: the check line mentions it when present, and the full ELF case passes
  // without such a mention.
  write_file(dir / "app.dll",
             pe_dll({"talvik_app_abi_version", "talvik_app_init", "talvik_app_on_event",
                     "talvik_app_shutdown", "talvik_app_on_ui_action"}));
  r = run(pack(dir, dir_ / "app.tvk"));
  EXPECT_EQ(r.rc, 0) << r.all;
  EXPECT_TRUE(
      contains(r.all, "检查: 入口 (windows) app.dll: PE，必需导出齐全，含 talvik_app_on_ui_action"))
      << r.all;
  // On Linux the package shows its Linux entry first.
  Cmd info = run("info " + q(dir_ / "app.tvk"));
  EXPECT_TRUE(contains(info.out, "入口 (linux): app.so\n入口 (windows): app.dll\n")) << info.out;
}

// Help that was asked for goes to standard output with exit code 0. Usage printed because of a
// wrong command line goes to standard error with code 2, so it cannot be mistaken for a result in
// a pipe.
TEST_F(TalvikPack, HelpAndUsage) {
  struct Case {
    const char* args;
    int rc;
    bool usage_on_stdout;
  };
  const Case cases[] = {
      {"--help", 0, true},          {"-h", 0, true},   {"help", 0, true},
      {"pack --help", 0, true},     {"", 2, false},    {"frobnicate", 2, false},
      {"pack", 2, false},           {"new", 2, false}, {"new x --lang go", 2, false},
      {"pack . --bogus", 2, false},
  };
  for (const auto& c : cases) {
    Cmd r = run(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args;
    // Comparing for equality also checks the negative cases: for a wrong command line the text
    // must be absent from standard output, while the next check still finds it in the combined
    // output.
    EXPECT_EQ(contains(r.out, "用法"), c.usage_on_stdout) << c.args;
    EXPECT_TRUE(contains(r.all, "用法")) << c.args;
  }
}

TEST_F(TalvikPack, NewWritesAProjectAndRefusesToOverwrite) {
  const fs::path project = dir_ / "hello";
  Cmd made = run(fmt::format("new hello --lang c -o {}", q(project)));
  // rc comes from the first run, which created the folder. The text in made.all is from the second
  // run, which found that folder already filled.
  ASSERT_EQ(made.rc, 0) << made.all;
  for (const char* f : {"manifest.json", "CMakeLists.txt", "src/hello.c", ".tvkignore"}) {
    EXPECT_TRUE(fs::exists(project / f)) << f;
  }
  const std::string manifest = testing::read_file(project / "manifest.json");
  EXPECT_TRUE(contains(manifest, R"("entry": "hello.so")")) << manifest;
  EXPECT_TRUE(contains(testing::read_file(project / "CMakeLists.txt"),
                       "talvik_app(NAME hello SOURCES src/hello.c)"));

  // The folder now holds the generated project, so both runs of this command must refuse it.
  Cmd again = run(fmt::format("new hello -o {}", q(project)));
  EXPECT_EQ(again.rc, 1);
  EXPECT_TRUE(contains(again.all, "目录已存在且非空")) << again.all;
  // The name starts with a digit. The check has to come before any writing, since the target
  // folder must not exist afterwards.
  Cmd bad = run(fmt::format("new 9lives -o {}", q(dir_ / "x")));
  EXPECT_EQ(bad.rc, 1);
  EXPECT_TRUE(contains(bad.all, "应用名须以字母开头")) << bad.all;
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  // Without --lang the project is C++: the source gets a .cpp suffix and the CMake call adds
  // PROTO, which the C project above does not have.
  Cmd cpp = run(fmt::format("new hello2 -o {}", q(dir_ / "hello2")));
  ASSERT_EQ(cpp.rc, 0) << cpp.all;
  EXPECT_TRUE(contains(testing::read_file(dir_ / "hello2/CMakeLists.txt"),
                       "talvik_app(NAME hello2 SOURCES src/hello2.cpp PROTO)"));
  EXPECT_TRUE(contains(testing::read_file(dir_ / "hello2/src/hello2.cpp"), "talvik/app.hpp"));
}

}  // namespace
}  // namespace talvik::tvk
