// talvik-provider: the hosting provider's launcher. Shows the form, and on "启动" writes the two
// carried programs, stops running copies and starts the node agent in the background.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/files.h"
#include "launcher/form.h"
#include "launcher/launcher.h"
#include "launcher/settings.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using namespace talvik::launcher;

#ifndef _WIN32
constexpr const char* kUsage =
    "用法: talvik-provider [--access 入站地址] [--token 节点令牌]\n"
    "  节点令牌请用环境变量 TALVIK_NODE_TOKEN 或标准输入给出：\n"
    "    TALVIK_NODE_TOKEN=令牌 talvik-provider --access 1.2.3.4:8080\n"
    "    talvik-provider < 令牌文件       （第一行是令牌，第二行是入站地址）\n"
    "  --token 也可用，但命令行参数会出现在本机的进程列表里，其他用户看得到。\n"
    "  在终端里运行时逐项询问；给出参数、TALVIK_NODE_TOKEN 或标准输入不是终端时不询问，\n"
    "  启动一次后退出：没给出令牌且标准输入不是终端时，从标准输入读第一行作为节点令牌，\n"
    "  再读一行作为入站地址。\n"
    "  成功启动返回 0，否则返回 1。\n";

// Said when the launcher runs on Linux without a terminal, which is how a server runs it: a
// server is served better by the package's service, which systemd restarts and starts at boot.
constexpr const char* kServerHint =
    "提示：Linux 服务器不需要这个启动器。安装 talvik 的 Debian 软件包，把节点令牌写进\n"
    "  /etc/talvik/node.env（TALVIK_NODE_TOKEN=令牌），再运行\n"
    "    sudo systemctl enable --now talvik-node-agent\n"
    "  节点代理由 systemd 看护，开机自启、出错重启。\n";

bool linux_without_terminal() {
#ifdef __linux__
  return ::isatty(STDIN_FILENO) == 0;
#else
  return false;
#endif
}

// Fills the console settings from the command line; returns an exit status to stop with.
std::optional<int> parse_args(int argc, char** argv, Console& console) {
  console.preset.resize(2);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<std::string>* slot = nullptr;
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (name == "--token") {
      slot = &console.preset[0];
    } else if (name == "--access") {
      slot = &console.preset[1];
    } else if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      if (linux_without_terminal()) std::fputs(kServerHint, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "未知参数：%s\n%s", argv[i], kUsage);
      return 2;
    }
    if (inline_value) {
      *slot = std::string(*inline_value);
    } else if (i + 1 < argc) {
      *slot = std::string(argv[++i]);
    } else {
      std::fprintf(stderr, "%s 后面缺少值\n", argv[i]);
      return 2;
    }
  }
  if (console.preset[0]) {
    std::fputs("提示：--token 会出现在进程列表里；可改用环境变量 TALVIK_NODE_TOKEN 或标准输入。\n",
               stderr);
  } else if (const char* env = std::getenv("TALVIK_NODE_TOKEN"); env != nullptr && *env != '\0') {
    console.preset[0] = std::string(env);
  }
  const bool given = console.preset[0] || console.preset[1];
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  console.interactive = !given && terminal;
  console.readMissing = !terminal;
  if (linux_without_terminal()) std::fputs(kServerHint, stderr);
  return std::nullopt;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  (void)argc, (void)argv;
  const std::filesystem::path folder = settings_folder();
  (void)mkdir_all(folder, 0700);
  const std::filesystem::path file = folder / "provider.json";

  Form form;
  build_form(form, load_saved(file));
#ifndef _WIN32
  if (const std::optional<int> stop = parse_args(argc, argv, form.console)) return *stop;
#endif
  Launcher launcher(form, folder, file);
  form.OnStart = [&launcher](std::vector<std::string> values) { launcher.on_start(values); };
#ifndef _WIN32
  form.console.AfterStart = [&launcher] { launcher.wait(); };
  form.Run();
  launcher.wait();
  if (form.console.interactive) return 0;
  return launcher.outcome() == Launcher::Outcome::kStarted ? 0 : 1;
#else
  form.Run();
  return 0;
#endif
}
