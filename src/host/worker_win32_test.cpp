// Apps in worker processes on Windows (run under Wine): the real talvik-app-worker.exe, DLL apps
// built by the test build. What Wine does not enforce (the job's memory and process limits, the
// token's integrity) is read back from the worker's own report, never assumed; docs/windows.md
// says what only a real Windows machine shows.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/testing/host_fixture.h"
#include "host/worker_host.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/system.h"
#include "proto/app.h"

namespace talvik::host {
namespace {

namespace fs = std::filesystem;
namespace v2 = proto::v2;
using namespace std::chrono_literals;
using testing::HostFixture;

class Node {
 public:
  // In a folder named in Chinese: the worker gets its library and folder as UTF-8, never in the
  // ANSI code page.
  Node() {
    root_ =
        fs::temp_directory_path() /
        platform::path_from_utf8(fmt::format(
            "talvik-workers-应用-{:x}", std::random_device{}() ^ platform::current_process_id()));
    fs::create_directories(root_ / "data");
  }
  ~Node() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  WorkerOptions options(const std::string& name, const fs::path& library) const {
    WorkerOptions o;
    o.program = TALVIK_APP_WORKER_BIN;
    o.app_name = name;
    // A copy in the node's folder, as the host makes one.
    o.library = root_ / library.filename();
    std::error_code ec;
    fs::copy_file(library, o.library, fs::copy_options::overwrite_existing, ec);
    v2::InitConfig config;
    config.set_app_name(name);
    config.set_data_dir(platform::path_to_utf8(root_ / "data" / name));
    config.set_framework_version("test");
    o.config = config.SerializeAsString();
    o.data_dir = root_ / "data" / name;
    fs::create_directories(o.data_dir);
    o.memory_bytes = 64ull << 20;
    o.handler_limit = 1s;
    o.backoff_unit = 10ms;
    return o;
  }

 private:
  fs::path root_;
};

struct Seen {
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::string> replies;

  WorkerHooks hooks() {
    WorkerHooks h;
    h.call = [this](std::string_view bytes) {
      v2::FfiRequest req;
      v2::FfiResponse resp;
      if (req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
          req.has_send_message()) {
        std::lock_guard lock(mu);
        replies.push_back(req.send_message().msg_id());
        resp.mutable_send_message()->mutable_sent()->set_id("sent-1");
      }
      return resp.SerializeAsString();
    };
    h.log = [this](int, std::string message) {
      std::lock_guard lock(mu);
      logs.push_back(std::move(message));
    };
    return h;
  }
  bool replied(const std::string& msg_id) {
    std::lock_guard lock(mu);
    return std::find(replies.begin(), replies.end(), msg_id) != replies.end();
  }
  std::string all_logs() {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& l : logs) s += l + "\n";
    return s;
  }
};

std::shared_ptr<const std::string> event_bytes(const std::string& msg_id) {
  return std::make_shared<const std::string>(
      testing::group_event("bot-1", v2::GROUP_AT_MESSAGE_CREATE, msg_id).SerializeAsString());
}

TEST(WorkerWin32, ADllAppInAWorkerAnswersWithItsMsgId) {
  Node node;
  Seen seen;
  auto echo =
      AppWorker::create(node.options("echo", testing::example_library("echo")), seen.hooks());
  ASSERT_TRUE(echo->start().has_value());
  const WorkerStatus st = echo->status();
  EXPECT_EQ(st.state, WorkerState::kRunning);
  EXPECT_GT(st.pid, 0);
  EXPECT_NE(static_cast<std::uint64_t>(st.pid), platform::current_process_id());
  // The worker says what holds it; under Wine the job and the token are accepted but not
  // enforced, and the report says that rather than claiming them.
  EXPECT_NE(st.sandbox.find("job="), std::string::npos) << st.sandbox;
  EXPECT_NE(st.sandbox.find("files="), std::string::npos) << st.sandbox;
  ASSERT_TRUE(echo->post_event(event_bytes("m-1")));
  EXPECT_TRUE(HostFixture::eventually([&] { return seen.replied("m-1"); }));
  ASSERT_TRUE(echo->post_event(event_bytes("m-2")));
  EXPECT_TRUE(HostFixture::eventually([&] { return seen.replied("m-2"); }));
  echo->stop();
  EXPECT_EQ(echo->status().state, WorkerState::kStopped);
  EXPECT_EQ(echo->status().restarts, 0u);
}

// The worker sees the system's folders and nothing of the framework's environment.
TEST(WorkerWin32, TheWorkerGetsACleanEnvironment) {
  platform::set_env("TALVIK_TEST_TOKEN", "secret-env");
  Node node;
  Seen seen;
  auto w = AppWorker::create(node.options("hostile_environ", TALVIK_HOSTILE_APP), seen.hooks());
  ASSERT_TRUE(w->start().has_value());
  ASSERT_TRUE(w->post_event(event_bytes("e")));
  ASSERT_TRUE(HostFixture::eventually(
      [&] { return seen.all_logs().find("environ: ") != std::string::npos; }));
  const std::string logs = seen.all_logs();
  EXPECT_EQ(logs.find("secret-env"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("TALVIK"), std::string::npos) << logs;
  EXPECT_NE(logs.find("SystemRoot="), std::string::npos) << logs;
  w->stop();
}

// A handle the framework holds, inheritable, is not the worker's: only its channel and standard
// streams are handed down.
TEST(WorkerWin32, TheWorkerInheritsOnlyItsChannel) {
  Node node;
  Seen seen;
  WorkerOptions o = node.options("hostile_handle", TALVIK_HOSTILE_APP);
  const fs::path secret = o.data_dir.parent_path() / "secret.txt";
  std::ofstream(secret) << "secret-handle";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE held =
      CreateFileW(secret.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::ofstream(o.data_dir / "handle.txt")
      << fmt::format("{:x}", reinterpret_cast<std::uintptr_t>(held));
  auto w = AppWorker::create(o, seen.hooks());
  ASSERT_TRUE(w->start().has_value());
  ASSERT_TRUE(w->post_event(event_bytes("e")));
  ASSERT_TRUE(HostFixture::eventually(
      [&] { return seen.all_logs().find("handle: ") != std::string::npos; }));
  EXPECT_NE(seen.all_logs().find("handle: none"), std::string::npos) << seen.all_logs();
  EXPECT_EQ(seen.all_logs().find("secret"), std::string::npos) << seen.all_logs();
  w->stop();
  CloseHandle(held);
}

// A fault in the app's init, or in the DLL's own start-up code while the loader runs it, fails
// the start with the reason; nothing restarts it.
TEST(WorkerWin32, AFaultWhileLoadingOrInInitFailsTheStart) {
  struct Row {
    const char* name;
    const char* library;
    const char* reason;
  };
  const Row rows[] = {
      {"crash-init", "crashy",
       "应用初始化崩溃 code=0xc0000005 SIGSEGV，访问地址 0x10，位于 crashy.dll+0x"},
      {"ctorfault", "ctorfault", "动态库初始化代码崩溃（SIGSEGV），未加载: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Node node;
    Seen seen;
    auto w = AppWorker::create(node.options(row.name, testing::example_library(row.library)),
                               seen.hooks());
    auto st = w->start();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(row.reason), std::string::npos) << st.error().message();
    EXPECT_EQ(w->status().state, WorkerState::kFailed);
    EXPECT_EQ(w->status().restarts, 0u);
  }
}

struct HostileRow {
  const char* name;
  const char* reason;
};

class WorkerWin32Hostile : public ::testing::TestWithParam<HostileRow> {};

TEST_P(WorkerWin32Hostile, OnlyTheOffenderIsRestarted) {
  const HostileRow& row = GetParam();
  const std::uint64_t framework = platform::current_process_id();
  Node node;
  Seen bystander_seen, offender_seen;
  auto bystander = AppWorker::create(node.options("bystander", testing::example_library("echo")),
                                     bystander_seen.hooks());
  ASSERT_TRUE(bystander->start().has_value());
  auto offender = AppWorker::create(
      node.options(fmt::format("hostile_{}", row.name), TALVIK_HOSTILE_APP), offender_seen.hooks());
  ASSERT_TRUE(offender->start().has_value());
  const pid_t first_pid = offender->status().pid;

  ASSERT_TRUE(offender->post_event(event_bytes("bad")));
  ASSERT_TRUE(bystander->post_event(event_bytes("during")));
  EXPECT_TRUE(HostFixture::eventually([&] { return bystander_seen.replied("during"); }));
  ASSERT_TRUE(HostFixture::eventually([&] {
    auto s = offender->status();
    return s.restarts >= 1 && s.state == WorkerState::kRunning;
  })) << offender->status().last_fault;
  const WorkerStatus s = offender->status();
  EXPECT_NE(s.last_fault.find(row.reason), std::string::npos) << s.last_fault;
  EXPECT_NE(s.pid, first_pid);

  ASSERT_TRUE(bystander->post_event(event_bytes("after")));
  EXPECT_TRUE(HostFixture::eventually([&] { return bystander_seen.replied("after"); }));
  EXPECT_EQ(bystander->status().restarts, 0u);
  EXPECT_EQ(platform::current_process_id(), framework);
  offender->stop();
  bystander->stop();
}

// The reports read as a fault caught inside the framework does on Windows: the exception code,
// the address touched, the DLL and the offset of the instruction.
INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerWin32Hostile,
    ::testing::Values(
        HostileRow{"segv", "code=0xc0000005 SIGSEGV，访问地址 0x10，位于 hostile_win32.dll+0x"},
        HostileRow{"thread", "code=0xc0000005 SIGSEGV，访问地址 0x10，位于 hostile_win32.dll+0x"},
        HostileRow{"wild", "code=0xc0000005 SIGSEGV"},
        HostileRow{"abort", "code=0xc0000409 SIGABRT"}, HostileRow{"stack", "code=0xc00000fd"},
        HostileRow{"oom", "达到内存上限 64 MiB"}, HostileRow{"hang", "事件处理超过 1 秒未返回"},
        // A process the app left behind holds nothing that keeps the dead worker unnoticed.
        HostileRow{"orphan", "code=0xc0000005 SIGSEGV，访问地址 0x10，位于 hostile_win32.dll+0x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Through the app host: the framework's own route, a DLL app in a worker that crashes is
// restarted and then failed with the reason, and the other app gets every event meanwhile.
TEST(WorkerWin32Host, CrashingDllAppIsRestartedThenFailedAndTheOtherKeepsAnswering) {
  HostFixture f;
  auto& host = f.host([](AppHost::Options& o) {
    o.isolation = Isolation::kProcess;
    o.worker_backoff_unit = std::chrono::milliseconds(5);
  });
  auto subscribed = [](std::string_view name, std::string_view entry) {
    auto m = testing::manifest(name, entry);
    m["subscribe"] = boost::json::array{"GROUP_AT_MESSAGE_CREATE"};
    return m;
  };
  const fs::path hostile_dir = f.apps_dir() / "hostile_segv";
  fs::create_directories(hostile_dir);
  fs::copy_file(TALVIK_HOSTILE_APP, hostile_dir / "hostile.dll");
  std::ofstream(hostile_dir / "manifest.json")
      << boost::json::serialize(subscribed("hostile_segv", "hostile.dll"));
  ASSERT_TRUE(host.load_app(hostile_dir).has_value());
  ASSERT_TRUE(host.load_app(f.add_app("probe", "probe", subscribed("probe", "probe.dll"))));

  auto info = [&](std::string_view name) { return host.find_app(name).value(); };
  ASSERT_TRUE(info("hostile_segv").worker.has_value());
  EXPECT_EQ(info("hostile_segv").isolation, Isolation::kProcess);
  int sent = 0;
  ASSERT_TRUE(HostFixture::eventually([&] {
    host.dispatch(
        testing::group_event("1001", v2::GROUP_AT_MESSAGE_CREATE, fmt::format("m{}", ++sent)));
    return info("hostile_segv").state == AppState::kFailed;
  }));
  const AppInfo failed = info("hostile_segv");
  EXPECT_NE(failed.detail.find("10 分钟内崩溃 5 次，已停止重启：code=0xc0000005 SIGSEGV"),
            std::string::npos)
      << failed.detail;
  EXPECT_NE(failed.detail.find("hostile.dll+0x"), std::string::npos) << failed.detail;
  EXPECT_EQ(failed.worker->restarts, 4u);
  EXPECT_EQ(failed.worker->pid, -1);
  EXPECT_TRUE(
      HostFixture::eventually([&] { return f.probe("probe", "events") == std::to_string(sent); }));
  ASSERT_TRUE(host.reload_app("hostile_segv").has_value());
  EXPECT_EQ(info("hostile_segv").state, AppState::kRunning);
  EXPECT_EQ(info("hostile_segv").worker->restarts, 0u);
}

}  // namespace
}  // namespace talvik::host
