// The local loop of docs/apps.md, with the real programs: talvik-fakeqq plays QQ, talvik-pack
// signs an app with the framework's own trust directory, the framework runs it, a group
// message pushed through the sandbox's HTTP control gets a passive reply that the sandbox
// records.

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace talvik::e2e {
namespace {

namespace json = boost::json;

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(FakeQqProgram, AppAnswersAPushedGroupMessage) {
  TempDir dir("fakeqq");
  const fs::path env_file = dir.path() / "fakeqq.env";
  const fs::path fake_out = dir.path() / "fakeqq.out";

  platform::SpawnOptions opt;
  opt.args = {"--env-file", env_file.string()};
  opt.env = clean_environment();
  opt.out = platform::Stdio::kFile;
  opt.err = platform::Stdio::kFile;
  opt.out_file = fake_out;
  opt.err_file = fake_out;
  auto fake = platform::spawn(TALVIK_FAKEQQ_BIN, opt);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();
  struct Reaper {
    platform::Child& child;
    ~Reaper() {
      (void)child.kill();
      (void)child.wait();
    }
  } reaper{*fake};
  ASSERT_TRUE(eventually([&] { return read_lines(env_file).size() == 3; })) << slurp(fake_out);
  const std::vector<std::string> env = read_lines(env_file);
  std::string base;
  for (const auto& e : env) {
    if (e.starts_with("TALVIK_QQ_API_BASE=")) base = e.substr(e.find('=') + 1);
  }
  ASSERT_FALSE(base.empty()) << slurp(env_file);

  // Signed as the docs say: the framework's trust directory, so its key is trusted at start.
  Framework fw(dir.path(), {.bots = {{"102000001", "local-secret"}}, .env = env});
  const fs::path app = dir.path() / "echo-src";
  fs::create_directories(app);
  fs::copy_file(example_library("echo"), app / "echo.so");
  std::ofstream(app / "manifest.json")
      << R"({"name":"echo","version":"1.0.0","entry":"echo.so",)"
      << R"("subscribe":["GROUP_AT_MESSAGE_CREATE"],"capabilities":["send"]})";
  const std::string pack = fmt::format("'{}' pack '{}' --trust-dir '{}' -o '{}' >/dev/null 2>&1",
                                       TALVIK_PACK_BIN, app.string(),
                                       (fw.data_dir() / "trust").string(),
                                       (fw.apps_dir() / "echo-1.0.0.tvk").string());
  ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("网关会话已建立"));

  Http http;
  // Pushed through the sandbox's control route; refused (409) until the session is up there.
  json::value pushed;
  ASSERT_TRUE(eventually([&] {
    auto r = http.request("POST", base + "/_fakeqq/group",
                          R"({"group":"G1","member":"U1","content":"ping"})");
    if (!r || r->status != 200) return false;
    pushed = json::parse(r->body);
    return true;
  }));
  const std::string msg_id(pushed.at("id").as_string());
  EXPECT_TRUE(msg_id.starts_with("fakeqq-msg-")) << json::serialize(pushed);

  json::value sent;
  ASSERT_TRUE(eventually([&] {
    auto r = http.request("GET", base + "/_fakeqq/sent");
    if (!r || r->status != 200) return false;
    sent = json::parse(r->body);
    return !sent.as_array().empty();
  })) << fw.output();
  const json::object& call = sent.as_array().front().as_object();
  EXPECT_EQ(call.at("method"), "POST");
  EXPECT_EQ(call.at("path"), "/v2/groups/G1/messages");
  EXPECT_EQ(call.at("body").at("content"), "echo: ping");
  EXPECT_EQ(call.at("body").at("msg_id"), msg_id);  // a passive reply to the pushed message

  // And the sandbox printed it for the author.
  EXPECT_TRUE(eventually([&] { return slurp(fake_out).find("[QQ API] POST /v2/groups/G1/messages") !=
                                      std::string::npos; }))
      << slurp(fake_out);
  EXPECT_EQ(fw.terminate(), 0);
}

}  // namespace
}  // namespace talvik::e2e
