// talvik-fakeqq: QQ's open platform on loopback for app authors — the token endpoint, the bot
// API and the WebSocket gateway — so that a framework with a bot and an app can run on one
// machine without QQ. Every call the framework makes is printed as it arrives; events are
// pushed by typing a command or by an HTTP call.
//
//   talvik-fakeqq [--port <n>] [--env-file <file>]
//
// Commands on standard input (and the same as HTTP on the printed address):
//   group <group_openid> <member_openid> <text…>   a group @-message (POST /_fakeqq/group)
//   c2c <user_openid> <text…>                       a C2C message     (POST /_fakeqq/c2c)
//   sent                                            the API calls so far (GET /_fakeqq/sent)
//   help | quit
//
// Any AppID and secret get a token. Everything listens on 127.0.0.1 only.

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "fake_gateway.h"
#include "net/io_runner.h"
#include "qq/fake_qq.h"

namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using talvik::fakes::Answer;
using talvik::fakes::FakeGateway;
using talvik::fakes::FakeQq;
using talvik::fakes::RecordedRequest;

constexpr std::string_view kControl = "/_fakeqq/";

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::string now_iso8601() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  if (s.size() > 2) s.insert(s.size() - 2, ":");  // +0800 -> +08:00, as QQ writes it
  return s;
}

// What the framework sent and the sandbox did not make up itself.
bool is_app_traffic(const RecordedRequest& r) {
  return !r.path.starts_with(kControl) && r.path != "/app/getAppAccessToken" &&
         r.path != "/gateway" && r.path != "/gateway/bot" && r.path != "/users/@me";
}

class Sandbox {
 public:
  explicit Sandbox(unsigned short port) {
    qq_ = FakeQq::start(io_.executor(), FakeQq::StartOptions{.port = port}).value();
    gateway_ = std::make_unique<FakeGateway>(io_.executor());
    // The control routes below share the API's server; the sandbox does not play QQ's token
    // checks.
    qq_->check_auth(false);
    qq_->on("GET", "/gateway", Answer::from_json(200, json::object{{"url", gateway_->url()}}));
    qq_->on("GET", "/gateway/bot",
            Answer::from_json(200, json::object{{"url", gateway_->url()}, {"shards", 1}}));
    qq_->on("GET", "/users/@me",
            Answer::json(200, R"({"id":"fakeqq-bot","username":"fakeqq","avatar":""})"));
    control("POST", "group", [this](const json::object& o) {
      return push_group(text(o, "group"), text(o, "member"), text(o, "content"), text(o, "id"));
    });
    control("POST", "c2c", [this](const json::object& o) {
      return push_c2c(text(o, "user"), text(o, "content"), text(o, "id"));
    });
    control("GET", "sent", [this](const json::object&) { return sent_json(); });
  }

  ~Sandbox() {
    gateway_.reset();
    qq_.reset();
    io_.stop();
  }

  std::string base_url() const { return qq_->base_url(); }
  std::string token_url() const { return qq_->token_url(); }

  std::vector<std::string> env() const {
    return {"TALVIK_QQ_API_BASE=" + base_url(), "TALVIK_QQ_SANDBOX_API_BASE=" + base_url(),
            "TALVIK_QQ_TOKEN_URL=" + token_url()};
  }

  // A group @-message as QQ's gateway delivers it; the answer names the ids used.
  json::value push_group(std::string group, std::string member, std::string content,
                         std::string id) {
    if (group.empty() || member.empty()) return error("group 与 member 不能为空");
    if (id.empty()) id = next_id("msg");
    // A reply to this group is accepted as QQ accepts one.
    qq_->on("POST", "/v2/groups/" + group + "/messages", sent_answer());
    json::object d{{"id", id},
                   {"group_openid", group},
                   {"group_id", group},
                   {"content", content},
                   {"timestamp", now_iso8601()},
                   {"author", json::object{{"member_openid", member}, {"id", member}}}};
    return dispatch("GROUP_AT_MESSAGE_CREATE", std::move(d), id);
  }

  json::value push_c2c(std::string user, std::string content, std::string id) {
    if (user.empty()) return error("user 不能为空");
    if (id.empty()) id = next_id("msg");
    qq_->on("POST", "/v2/users/" + user + "/messages", sent_answer());
    json::object d{{"id", id},
                   {"content", content},
                   {"timestamp", now_iso8601()},
                   {"author", json::object{{"user_openid", user}, {"id", user}}}};
    return dispatch("C2C_MESSAGE_CREATE", std::move(d), id);
  }

  json::array sent_json() const {
    json::array out;
    for (const auto& r : qq_->requests()) {
      if (!is_app_traffic(r)) continue;
      json::value body = r.json();
      out.push_back(json::object{{"method", r.method},
                                 {"path", r.path},
                                 {"body", body.is_null() ? json::value(r.body) : body}});
    }
    return out;
  }

  // Prints what arrived since the last call: the framework's API calls and bot sessions.
  void print_new() {
    auto requests = qq_->requests();
    for (std::size_t i = printed_requests_; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.path == "/app/getAppAccessToken") {
        json::value body = r.json();
        const json::value* app = body.is_object() ? body.as_object().if_contains("appId") : nullptr;
        say(fmt::format("[token] 机器人 {} 取得 access token",
                        app != nullptr && app->is_string() ? std::string(app->as_string()) : "?"));
      } else if (is_app_traffic(r)) {
        say(fmt::format("[QQ API] {} {} {}", r.method, r.path, r.body));
      }
    }
    printed_requests_ = requests.size();
    int connections = gateway_->connections();
    for (; printed_connections_ < connections; ++printed_connections_) {
      say(fmt::format("[gateway] 第 {} 个网关连接", printed_connections_ + 1));
    }
  }

  // One command line; false for "quit".
  bool command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    auto rest = [&in] {
      std::string s;
      std::getline(in, s);
      std::size_t start = s.find_first_not_of(' ');
      return start == std::string::npos ? std::string() : s.substr(start);
    };
    if (verb.empty()) return true;
    if (verb == "quit" || verb == "exit") return false;
    if (verb == "group") {
      std::string group, member;
      in >> group >> member;
      say(json::serialize(push_group(group, member, rest(), "")));
    } else if (verb == "c2c") {
      std::string user;
      in >> user;
      say(json::serialize(push_c2c(user, rest(), "")));
    } else if (verb == "sent") {
      for (const auto& r : sent_json()) say(json::serialize(r));
    } else {
      say(help());
    }
    return true;
  }

  std::string help() const {
    return fmt::format(
        "命令: group <group_openid> <member_openid> <文本>   推送群 @ 消息\n"
        "      c2c <user_openid> <文本>                       推送单聊消息\n"
        "      sent                                           列出框架发往 QQ API 的请求\n"
        "      quit\n"
        "HTTP: curl -d '{{\"group\":\"G1\",\"member\":\"U1\",\"content\":\"ping\"}}' "
        "{0}/_fakeqq/group\n"
        "      curl -d '{{\"user\":\"U1\",\"content\":\"ping\"}}' {0}/_fakeqq/c2c\n"
        "      curl {0}/_fakeqq/sent",
        base_url());
  }

  static void say(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  static std::string text(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  static json::value error(std::string message) {
    return json::object{{"ok", false}, {"error", std::move(message)}};
  }
  static Answer sent_answer() {
    return Answer::from_json(
        200, json::object{{"id", "fakeqq-sent"},
                          {"timestamp", static_cast<std::int64_t>(std::time(nullptr))}});
  }

  std::string next_id(std::string_view kind) {
    std::lock_guard lock(mu_);
    return fmt::format("fakeqq-{}-{}", kind, ++counter_);
  }

  json::value dispatch(std::string type, json::object d, const std::string& id) {
    if (gateway_->live_connections() == 0) {
      return error("没有机器人连上网关：先启动框架（环境变量见启动输出）并等它连上");
    }
    std::string event_id = next_id("evt");
    gateway_->dispatch(type, std::move(d), event_id);
    return json::object{{"ok", true}, {"type", type}, {"id", id}, {"event_id", event_id}};
  }

  template <class F>
  void control(std::string method, std::string_view name, F f) {
    qq_->route(
        method, std::string(kControl) + std::string(name),
        [f](talvik::net::ServerRequest& req) -> asio::awaitable<talvik::net::ServerResponse> {
          json::object body;
          if (!req.body.empty()) {
            boost::system::error_code ec;
            json::value v = json::parse(req.body, ec);
            if (ec || !v.is_object()) {
              co_return talvik::net::ServerResponse::json(
                  400, R"({"ok":false,"error":"请求体须为 JSON 对象"})");
            }
            body = std::move(v.as_object());
          }
          json::value answer = f(body);
          const json::value* ok =
              answer.is_object() ? answer.as_object().if_contains("ok") : nullptr;
          int status = ok != nullptr && ok->is_bool() && !ok->as_bool() ? 409 : 200;
          co_return talvik::net::ServerResponse::json(status, json::serialize(answer));
        });
  }

  talvik::net::IoRunner io_{2, "fakeqq"};
  std::unique_ptr<FakeQq> qq_;
  std::unique_ptr<FakeGateway> gateway_;
  std::mutex mu_;
  unsigned counter_ = 0;
  std::size_t printed_requests_ = 0;
  int printed_connections_ = 0;
};

int usage(std::FILE* to, int rc) {
  std::fputs(
      "用法: talvik-fakeqq [--port <端口>] [--env-file <文件>]\n"
      "  在 127.0.0.1 上扮演 QQ 开放平台（凭证接口、机器人 API、WebSocket 网关），\n"
      "  打印让框架连过来的环境变量，并打印框架发来的每个 API 请求。\n"
      "  --port      API 端口（默认由系统分配）\n"
      "  --env-file  把环境变量写入该文件（KEY=VALUE 每行一个）\n",
      to);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  std::optional<std::string> env_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return usage(stdout, 0);
    if (a == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::stoul(argv[++i]));
    } else if (a == "--env-file" && i + 1 < argc) {
      env_file = argv[++i];
    } else {
      return usage(stderr, 2);
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::unique_ptr<Sandbox> sandbox;
  try {
    sandbox = std::make_unique<Sandbox>(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "talvik-fakeqq: 启动失败: %s\n", e.what());
    return 1;
  }

  Sandbox::say(fmt::format("talvik-fakeqq 已在 {} 就绪。让框架连过来:", sandbox->base_url()));
  for (const auto& e : sandbox->env()) Sandbox::say("  export " + e);
  if (env_file) {
    std::ofstream out(*env_file, std::ios::trunc);
    for (const auto& e : sandbox->env()) out << e << '\n';
    if (!out) {
      std::fprintf(stderr, "talvik-fakeqq: 写入 %s 失败\n", env_file->c_str());
      return 1;
    }
  }
  Sandbox::say(sandbox->help());

  // Standard input may be closed (run in the background): then only HTTP and signals count.
  std::thread reader([&sandbox] {
    std::string line;
    while (!g_stop && std::getline(std::cin, line)) {
      if (!sandbox->command(line)) g_stop = 1;
    }
  });
  reader.detach();
  while (!g_stop) {
    sandbox->print_new();
    // The tool's print interval for a person watching, not a test's wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sandbox->print_new();
  sandbox.reset();
  std::fflush(stdout);
  // The reader may still sit in a blocking read of standard input.
  std::_Exit(0);
}
