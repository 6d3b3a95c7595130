/*
 * Checks the submitted token and address on the calling thread, stops running copies there, then
 * hands extraction, saving and starting to a worker thread. Refused input returns before anything
 * is stopped. A failed task clears the guard flag so the button works again, while success leaves
 * it set and later presses are ignored.
 */
#include "launcher/launcher.h"

#include "launcher/access.h"
#include "launcher/process.h"
#include "launcher/text.h"

namespace talvik::launcher {
namespace fs = std::filesystem;

Ops::Ops() : stop(stopImage), start(startAgent) {}

void build_form(Form& form, const Saved& saved) {
  form.Title = "Talvik 服务商版";
  form.Intro = "节点令牌从服务商后台复制。没有公网时，下面这一项留空。";
  // on_start reads the values by position, so the token must stay first and the address second.
  form.Fields = {
      Field{"节点令牌", saved.Token},
      Field{"入站地址（没有公网就留空）", saved.Access},
  };
  form.Button = "启动";
}

Launcher::Launcher(Form& form, fs::path folder, fs::path file, Ops ops)
    : form_(form), folder_(std::move(folder)), file_(std::move(file)), ops_(std::move(ops)) {}

Launcher::~Launcher() { wait(); }

void Launcher::wait() {
  if (task_.joinable()) task_.join();
}

void Launcher::on_start(const std::vector<std::string>& values) {
  if (starting.load()) return;
  // Trimmed before the empty check, so a token of blanks alone is refused.
  const std::string token(trim_space(values.size() > 0 ? values[0] : std::string()));
  const std::string access(trim_space(values.size() > 1 ? values[1] : std::string()));
  if (token.empty()) {
    form_.SetStatus("请填写节点令牌。");
    return;
  }
  Access mode = accessMode(access);
  if (!mode.message.empty()) {
    form_.SetStatus(std::move(mode.message));
    return;
  }
  form_.SetStatus("正在准备，请稍等。");
  ops_.stop(kAgentImage);
  ops_.stop(kFrameworkImage);
  std::this_thread::sleep_for(ops_.pause);
  // Set before the thread exists: set later, it could overwrite the false stored by a task that
  // fails quickly, and block every retry.
  starting.store(true);
  // A previous task has failed and ended (or is just returning); collect its thread.
  wait();
  task_ = std::thread(&Launcher::start_task, this, token, access, std::move(mode.panel),
                      std::move(mode.web));
}

void Launcher::start_task(std::string token, std::string access, std::string panel,
                          std::string web) {
  // Comes before the save, so a failed extraction leaves the earlier settings file as it was.
  const Result<Extracted> paths = ops_.extract(folder_ / "run");
  if (!paths) {
    form_.SetStatus("准备程序失败。");
    outcome_.store(Outcome::kFailed);
    // Cleared after the status, so the failure line is printed before a new press can report.
    starting.store(false);
    return;
  }
  // Losing the settings only costs retyping them next time; it never stops the start.
  (void)write_saved(file_, Saved{token, access});

  if (!ops_.start(paths->agent, paths->framework, token, panel, web)) {
    form_.SetStatus("启动失败。");
    outcome_.store(Outcome::kFailed);
    starting.store(false);
    return;
  }
  if (panel == kTunnelPanel) {
    form_.SetStatus("已用平台转发启动，不需要公网。这个窗口可以关掉。");
  } else {
    form_.SetStatus("已在 " + panel + " 启动。安全组放行这一个端口即可。窗口可以关掉。");
  }
  outcome_.store(Outcome::kStarted);
}

}  // namespace talvik::launcher
