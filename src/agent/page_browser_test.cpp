// The page's script, run by a real browser against the agent's page server and the fake
// platform's overview. Skipped where no headless Chromium is installed.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "agent/test_util.h"
#include "agent/ui.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "platform/fake_platform.h"

namespace talvik::agent {
namespace {

namespace fs = std::filesystem;

// Returns the first candidate this process may execute, or an empty string, which makes the test
// skip itself.
std::string find_chromium() {
  for (const char* p :
       {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// The DOM after the page's script has run, as the browser serialises it.
std::string dump_dom(const std::string& chromium, const std::string& url) {
  // The process id keeps test processes running side by side from sharing a profile.
  fs::path profile = fs::temp_directory_path() / ("talvik-chromium-" + std::to_string(getpid()));
  // Ids are reused, so a leftover directory could otherwise bring old browser state into this run.
  fs::remove_all(profile);
  // The virtual time budget gives the page's fetch time to finish before the DOM is dumped, and
  // the outer timeout ends a browser that hangs. Standard error is dropped so that it does not
  // clutter the test output.
  std::string cmd = "timeout 120 " + chromium +
                    " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage"
                    " --disable-background-networking --disable-component-update --disable-sync"
                    " --no-first-run --user-data-dir=" +
                    profile.string() + " --virtual-time-budget=10000 --dump-dom '" + url +
                    "' 2>/dev/null";
  std::string out;
  // If the command cannot be started, out stays empty and the caller's check for "</html>" fails.
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // Done after pclose, which waits for the command to end.
  fs::remove_all(profile);
  return out;
}

// The inner HTML of the element with this id (no nesting of the same tag inside).
std::string inner(const std::string& dom, const std::string& id) {
  std::smatch m;
  // The lazy group stops at the first closing div, h1 or tbody, whichever comes first. [\s\S] is
  // used because "." does not match line breaks. The id goes in as regex text, so it must hold no
  // special characters.
  std::regex re("id=\"" + id + "\"[^>]*>([\\s\\S]*?)</(div|h1|tbody)>");
  // This text equals no expected value and names the id, so a failed comparison explains itself.
  if (!std::regex_search(dom, m, re)) return "<missing " + id + ">";
  return m[1];
}

// One platform answer and what the page should show for it. The status also picks how the answer
// is installed, and want may list just some of the elements.
struct Case {
  const char* name;
  int status;
  std::string overview;
  std::map<std::string, std::string> want;  // element id -> inner HTML
};

TEST(PageBrowserTest, ScriptRendersTheOverview) {
  std::string chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "no headless Chromium installed";

  // Declared before the runner and servers, so it is destroyed after them and still captures what
  // they log while shutting down.
  testing::LogCapture logs;
  net::IoRunner io(2);
  auto http = net::HttpClient::create(io.executor()).value();
  auto platform = fakes::FakePlatform::start(io.executor(), "tok").value();
  Settings settings;
  // Port 0 lets the system pick a free port; the real number is read from the server for the URL.
  auto server =
      startLocalUI(io.executor(), http, platform->base_url(), "tok", settings, "127.0.0.1:0");
  ASSERT_NE(server, nullptr);
  std::string url = "http://127.0.0.1:" + std::to_string(server->local_endpoint().port()) + "/";

  // The seat figures cover each branch of the script: limit 3 with capacity 4 shows 3, limit 0
  // means no limit and shows the capacity 5, and limit 10 is held to the capacity 4. The text
  // "abc" as an amount counts as 0.
  Case cases[] = {
      {"running node with jobs",
       200,
       R"({"name":"华东一号","status":"active","online":true,"share_percent":70,)"
       R"("seat_limit":3,"capacity":4,"used":1,"price_fen":150,"pending_fen":1234,)"
       R"("paid_fen":5600,"jobs":[{"appid":"102","status":"running","detail":"websocket up"},)"
       R"({"appid":"103","status":"accepted","detail":")" +
           std::string("<b>bold</b><img src=x onerror=\\\"document.title='pwned'\\\">") +
           R"("},)"
           R"({"status":"pending"}]})",
       {{"name", "华东一号"},
        {"sub", "运行中 · 分成 70%"},
        {"seats", "1 / 3"},
        {"price", "¥1.50"},
        {"pending", "¥12.34"},
        {"paid", "¥56.00"}}},
      {"approved but silent, nothing set",
       200,
       R"({"name":"","status":"active","online":false,"capacity":5,"seat_limit":0,)"
       R"("price_fen":0,"paid_fen":"abc","jobs":[]})",
       {{"name", "节点"},
        {"sub", "已授权，等待心跳 · 分成 0%"},
        {"seats", "0 / 5"},
        {"price", "未设置"},
        {"pending", "¥0.00"},
        {"paid", "¥0.00"}}},
      {"awaiting review, seats above capacity",
       200,
       R"({"status":"pending","online":true,"share_percent":62.5,"seat_limit":10,"capacity":4,)"
       R"("used":2,"price_fen":99})",
       {{"sub", "等待平台审核 · 分成 62.5%"}, {"seats", "2 / 4"}, {"price", "¥0.99"}}},
      {"platform unreachable",
       502,
       "dial tcp 127.0.0.1:1: connect: connection refused",
       {{"sub", "暂时连不上 Talvik，请检查令牌和网络"}, {"name", "节点管理"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 200) {
      // Clears the path first, so a 200 case does not depend on running before the 502 one.
      platform->clear("GET", "/api/v1/node/agent/overview");
      platform->set_overview(c.overview);
    } else {
      // The script should end in its catch branch here, which writes only "sub"; "name" keeps the
      // heading from the static markup.
      platform->set("GET", "/api/v1/node/agent/overview", c.status, c.overview);
    }
    std::string dom = dump_dom(chromium, url);
    // Stops at an empty or cut dump and prints it, instead of reporting every element as missing.
    ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;
    for (const auto& [id, text] : c.want) EXPECT_EQ(inner(dom, id), text) << id;
    EXPECT_NE(dom.find("<title>Talvik 节点管理</title>"), std::string::npos);

    std::string jobs = inner(dom, "jobs");
    // Checks are chosen by case name, so renaming a case means changing it here too. The
    // string_view makes this compare text, not pointers.
    if (std::string_view(c.name) == "running node with jobs") {
      // Markup from the platform shows as text: escaped in the DOM, no element made from it.
      EXPECT_NE(jobs.find("<td>103</td><td>accepted</td><td>&lt;b&gt;bold&lt;/b&gt;&lt;img src=x "
                          "onerror=\"document.title='pwned'\"&gt;</td>"),
                std::string::npos)
          << jobs;
      EXPECT_EQ(jobs.find("<b>"), std::string::npos);
      EXPECT_EQ(jobs.find("<img"), std::string::npos);
      EXPECT_NE(jobs.find("<td>102</td><td>running</td><td>websocket up</td>"), std::string::npos);
      EXPECT_NE(jobs.find("<td></td><td>pending</td><td></td>"), std::string::npos);  // no appid
      // The onerror handler in the job's detail would set this title if the browser had built the
      // image element.
      EXPECT_EQ(dom.find("pwned</title>"), std::string::npos);
    } else if (std::string_view(c.name) != "platform unreachable") {
      // An empty job list and a missing "jobs" key both lead to the single placeholder row across
      // three columns.
      EXPECT_NE(jobs.find("colspan=\"3\""), std::string::npos) << jobs;
      EXPECT_NE(jobs.find("还没有托管任务"), std::string::npos) << jobs;
    }
  }
  server->stop();
}

}  // namespace
}  // namespace talvik::agent
