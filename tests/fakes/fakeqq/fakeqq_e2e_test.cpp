// The local loop of docs/apps.md, with the real programs: talvik-fakeqq plays QQ, talvik-pack
// signs the app `talvik-pack new` writes with the framework's own trust directory, the
// framework runs it, and group messages pushed through the sandbox's HTTP control get passive
// replies (one of them counted in the app's key-value store) that the sandbox records.

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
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

  // The projects `talvik-pack new` wrote (C++ and C), built by this build, signed as the docs
  // say: with the framework's trust directory, so the key is trusted at start.
  Framework fw(dir.path(), {.bots = {{"102000001", "local-secret"}}, .env = env});
  for (const char* name : {"hello_cpp", "hello_c"}) {
    const std::string pack =
        fmt::format("'{}' pack '{}/{}' --trust-dir '{}' -o '{}' 2>&1", TALVIK_PACK_BIN,
                    TALVIK_HELLO_DIR, name, (fw.data_dir() / "trust").string(),
                    (fw.apps_dir() / (std::string(name) + ".tvk")).string());
    ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
  }
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("网关会话已建立"));

  Http http;
  // Pushed through the sandbox's control route; refused (409) until the session is up there.
  auto push = [&](std::string_view content) {
    json::value pushed;
    bool ok = eventually([&] {
      auto r = http.request(
          "POST", base + "/_fakeqq/group",
          json::serialize(json::object{{"group", "G1"}, {"member", "U1"}, {"content", content}}));
      if (!r || r->status != 200) return false;
      pushed = json::parse(r->body);
      return true;
    });
    EXPECT_TRUE(ok) << content;
    return ok ? std::string(pushed.at("id").as_string()) : std::string();
  };
  // The calls the sandbox recorded, once there are at least `n`.
  auto sent = [&](std::size_t n) {
    json::array calls;
    EXPECT_TRUE(eventually([&] {
      auto r = http.request("GET", base + "/_fakeqq/sent");
      if (!r || r->status != 200) return false;
      calls = json::parse(r->body).as_array();
      return calls.size() >= n;
    })) << fw.output();
    return calls;
  };

  // Both apps answer every message; the C++ one counts in its key-value store.
  struct Step {
    const char* content;
    const char* cpp_reply;
    const char* c_reply;
  };
  const Step steps[] = {
      {"ping", "pong", "pong"},
      {"hi", "message 1 here: hi", "you said: hi"},
      {"hi again", "message 2 here: hi again", "you said: hi again"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const std::string msg_id = push(steps[i].content);
    ASSERT_TRUE(msg_id.starts_with("fakeqq-msg-")) << msg_id;
    json::array calls = sent(2 * (i + 1));
    ASSERT_EQ(calls.size(), 2 * (i + 1)) << json::serialize(calls);
    std::multiset<std::string> replies;
    for (std::size_t k = calls.size() - 2; k < calls.size(); ++k) {
      const json::object& call = calls[k].as_object();
      EXPECT_EQ(call.at("method"), "POST");
      EXPECT_EQ(call.at("path"), "/v2/groups/G1/messages");
      EXPECT_EQ(call.at("body").at("msg_id").as_string(), msg_id);  // passive: the pushed id
      replies.insert(std::string(call.at("body").at("content").as_string()));
    }
    EXPECT_EQ(replies, (std::multiset<std::string>{steps[i].cpp_reply, steps[i].c_reply}))
        << steps[i].content;
  }

  // And the sandbox printed them for the author.
  EXPECT_TRUE(eventually([&] {
    return slurp(fake_out).find("[QQ API] POST /v2/groups/G1/messages") != std::string::npos;
  })) << slurp(fake_out);
  EXPECT_EQ(fw.terminate(), 0);
}

}  // namespace
}  // namespace talvik::e2e
