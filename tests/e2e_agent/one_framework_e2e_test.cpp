// One framework per data folder: two on one folder would answer every event twice and fight
// over the gateway sessions. The second one started on a folder in use ends at once, before it
// binds anything, whatever port it was given; a folder whose framework was killed outright is
// free for the next one.

#include <signal.h>

#include <cctype>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace talvik::e2e {
namespace {

struct SecondStart {
  const char* what;
  bool same_port;
  bool kill_first;  // SIGKILL the first one before the second starts
  bool second_runs;
};

class OneFrameworkPerDataDir : public ::testing::TestWithParam<SecondStart> {};

TEST_P(OneFrameworkPerDataDir, SecondStart) {
  const SecondStart& c = GetParam();
  TempDir dir{"one-framework"};
  QqWorld world;
  const std::string first_web = fmt::format("127.0.0.1:{}", free_port());
  Framework first(dir.path(), {.env = world.env(), .web = first_web});
  first.start();
  ASSERT_TRUE(first.wait_for_output("Talvik 框架运行中")) << first.output();
  if (c.kill_first) first.kill_now();

  // The same configuration and data folder, by hand, as an operator or a second agent would.
  platform::SpawnOptions opt;
  opt.args = {"-c", (dir.path() / "config.yaml").string(),
              "--web=" + (c.same_port ? first_web : fmt::format("127.0.0.1:{}", free_port()))};
  opt.env = platform::environment_with(clean_environment(), world.env());
  opt.out = platform::Stdio::kFile;
  opt.err = platform::Stdio::kFile;
  opt.out_file = dir.path() / "second.out";
  opt.err_file = dir.path() / "second.out";
  auto second = platform::spawn(framework_binary(), opt);
  ASSERT_TRUE(second) << second.error().message();

  if (c.second_runs) {
    EXPECT_TRUE(eventually([&] {
      return slurp(dir.path() / "second.out").find("Talvik 框架运行中") != std::string::npos;
    })) << slurp(dir.path() / "second.out");
    ::kill(second->pid(), SIGTERM);
    EXPECT_EQ(second->wait().value_or(-1), 0) << slurp(dir.path() / "second.out");
    return;
  }
  auto status = second->wait();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  const std::string out = slurp(dir.path() / "second.out");
  EXPECT_NE(out.find(fmt::format("数据目录已被另一个 talvik 进程使用（pid {}）", first.pid())),
            std::string::npos)
      << out;
  // It stopped before the store and the listeners: no bind failure, the first one untouched.
  EXPECT_EQ(out.find("内嵌存储已打开"), std::string::npos) << out;
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OneFrameworkPerDataDir,
                         ::testing::Values(SecondStart{"same port", true, false, false},
                                           SecondStart{"other port", false, false, false},
                                           SecondStart{"stale lock after SIGKILL", true, true,
                                                       true}),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace talvik::e2e
