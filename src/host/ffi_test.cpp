// The host table as a real app library sees it: requests go through the probe app's `call`.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "host/host.h"
#include "host/testing/host_fixture.h"

namespace talvik::host {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace v2 = proto::v2;
using testing::HostFixture;
using testing::manifest;

// The error that a response carries, wherever it sits.
const v2::FfiError* error_of(const v2::FfiResponse& r) {
  // A top-level error comes first; after that only the five answer kinds below are searched. For
  // the others, such as kv_list or meter_report, the result is null even if they hold an error, so
  // tests check their fields directly.
  if (r.has_error()) return &r.error();
  switch (r.result_case()) {
    case v2::FfiResponse::kKvGet: return r.kv_get().has_error() ? &r.kv_get().error() : nullptr;
    case v2::FfiResponse::kKvSet: return r.kv_set().has_error() ? &r.kv_set().error() : nullptr;
    case v2::FfiResponse::kCapCall:
      return r.cap_call().has_error() ? &r.cap_call().error() : nullptr;
    case v2::FfiResponse::kToolCall:
      return r.tool_call().has_error() ? &r.tool_call().error() : nullptr;
    case v2::FfiResponse::kListTools:
      return r.list_tools().has_error() ? &r.list_tools().error() : nullptr;
    default: return nullptr;
  }
}

// Gives "ok" or "<code> <message>", for example "1004 空 FfiRequest". Tests compare just the
// beginning where the message ends in text from a parser.
std::string verdict(const v2::FfiResponse& r) {
  const v2::FfiError* e = error_of(r);
  return e == nullptr ? "ok" : fmt::format("{} {}", e->code(), e->message());
}

// Loads the probe library under as many app names as a test needs, so that apps can call one
// another through the host.
class Ffi : public ::testing::Test {
 protected:
  // Loads the probe library as app `name` with the given capabilities (and optional tools).
  void load(std::string_view name, std::initializer_list<std::string_view> caps,
            json::array tools = {}) {
    json::object m = manifest(name, "probe.so");
    json::array c;
    for (auto cap : caps) c.emplace_back(cap);
    m["capabilities"] = std::move(c);
    // The key is written only when there are tools, so for other apps the manifest keeps whatever
    // the helper put there.
    if (!tools.empty()) m["tools"] = std::move(tools);
    fs::path dir = f_.add_app(name, "probe", m);
    // tweak_ is handed over here, so a test that changes the options must set it before its first
    // load().
    auto loaded = f_.host(tweak_).load_app(dir);
    // A fatal assertion in a helper leaves just the helper: GoogleTest marks the test as failed,
    // but its body runs on.
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  v2::FfiResponse call(std::string_view app, const v2::FfiRequest& req) {
    return f_.call(app, req);
  }

  HostFixture f_;
  std::function<void(AppHost::Options&)> tweak_;
};

// Without a valid context or a place for the answer, no FfiError can be delivered, so the return
// code is the sole report. For a null context the probe also confirms that its out parameter was
// left untouched.
TEST_F(Ffi, NullOrUnknownContextAndNullOutParametersAnswerMinusOne) {
  load("p", {});
  EXPECT_EQ(f_.probe("p", "nullctx"), "rc=-1 untouched=1");
  EXPECT_EQ(f_.probe("p", "nullout"), "rc=-1");
  EXPECT_EQ(f_.probe("p", "badctx"), "rc=-1");
}

TEST_F(Ffi, MalformedRequestsGetTheirDecodeError) {
  load("p", {});
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;  // prefix of the verdict
  };
  // Lengths are given explicitly because some of these byte strings contain zeros, at which a
  // plain C string would end. A request of an unknown kind decodes without error but selects
  // nothing, so it gets the same answer as an empty one.
  const Case cases[] = {
      {"empty", "", "1004 空 FfiRequest"},
      {"unknown kind 17", std::string("\x8a\x01\x00", 3), "1004 空 FfiRequest"},
      {"truncated", std::string("\x2a\x05\x0a", 3), "1004 FfiRequest 解码失败: "},
      {"bad varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11),
       "1004 FfiRequest 解码失败: "},
      {"key not UTF-8", std::string("\x2a\x03\x0a\x01\xff", 5),
       "1004 FfiRequest 解码失败: invalid string value: data is not UTF-8 encoded"},
      {"tag 0", std::string("\x00\x00", 2), "1004 FfiRequest 解码失败: "},
      // Whatever sits inside ListToolsRequest is unknown and skipped.
      {"list tools with content", std::string("\x7a\x02\x08\x01", 4), "ok"},
  };
  for (const auto& c : cases) {
    v2::FfiResponse r = f_.call("p", c.bytes);
    // Compared by prefix, since the decoder's own wording may follow the colon.
    EXPECT_TRUE(verdict(r).starts_with(c.expected)) << c.what << ": " << verdict(r);
    if (const v2::FfiError* e = error_of(r)) {
      // Decoding the same bytes again cannot help, so these errors are marked as not retryable.
      // The "ok" case carries no error and skips this block.
      EXPECT_EQ(e->kind(), 2);
      EXPECT_FALSE(e->retryable());
      EXPECT_EQ(e->detail(), "");
    }
  }
}

// Apps "a" and "b" use the same key "k", and a value written by one must stay invisible to the
// other. "nokv" lacks the capability and is refused before its request is served.
TEST_F(Ffi, KeyValueIsNamespacedPerApp) {
  load("a", {"kv"});
  load("b", {"kv"});
  load("nokv", {});
  v2::FfiRequest set;
  set.mutable_kv_set()->set_key("k");
  set.mutable_kv_set()->set_value("va");
  EXPECT_EQ(verdict(call("a", set)), "ok");
  v2::FfiRequest get;
  get.mutable_kv_get()->set_key("k");
  auto got = call("a", get);
  EXPECT_TRUE(got.kv_get().ok());
  EXPECT_EQ(got.kv_get().data(), "va");
  auto other = call("b", get);
  // A missing key is answered as an ordinary kv_get with ok false, not as a top-level error.
  EXPECT_EQ(other.result_case(), v2::FfiResponse::kKvGet);
  EXPECT_FALSE(other.kv_get().ok());
  EXPECT_EQ(verdict(call("nokv", get)), "1201 未声明 kv 能力组（manifest.capabilities）");

  for (const char* k : {"k1", "k2", "k3"}) {
    // Only the key changes; the value "va" set earlier stays in the request.
    set.mutable_kv_set()->set_key(k);
    ASSERT_EQ(verdict(call("a", set)), "ok");
  }
  v2::FfiRequest list;
  list.mutable_kv_list()->set_prefix("k");
  // Four keys match the prefix: k, k1, k2 and k3. A limit of 2 returns k and k1, and the cursor is
  // the last key returned, "k1".
  list.mutable_kv_list()->set_limit(2);
  auto page = call("a", list);
  EXPECT_EQ(page.kv_list().keys_size(), 2);
  EXPECT_EQ(page.kv_list().keys(0), "k");
  EXPECT_EQ(page.kv_list().next_cursor(), "k1");

  v2::FfiRequest del;
  del.mutable_kv_delete()->set_key("k");
  EXPECT_EQ(call("a", del).result_case(), v2::FfiResponse::kKvDelete);
  EXPECT_FALSE(call("a", get).kv_get().ok());

  set.mutable_kv_set()->set_key("big");
  // Exactly 1 MiB (1024 * 1024 bytes) is still accepted. One byte more is refused, and the message
  // names the actual size.
  set.mutable_kv_set()->set_value(std::string(1048576, 'x'));
  EXPECT_EQ(verdict(call("a", set)), "ok");
  set.mutable_kv_set()->set_value(std::string(1048577, 'x'));
  EXPECT_EQ(verdict(call("a", set)), "1004 KV 值超限: 1048577 字节 > 1MB");
}

TEST_F(Ffi, MeterReportsCount) {
  load("p", {});
  // Both ends of the range are covered: 0 and 100001 are just outside it, and 100000 is the
  // largest value accepted.
  const std::pair<int, std::string> cases[] = {{0, "1004 qty 须为 1-100000"},
                                               {100001, "1004 qty 须为 1-100000"},
                                               {-3, "1004 qty 须为 1-100000"},
                                               {100000, "ok"},
                                               {7, "ok"}};
  for (const auto& [qty, expected] : cases) {
    v2::FfiRequest req;
    req.mutable_meter_report()->set_qty(qty);
    auto r = call("p", req);
    EXPECT_EQ(verdict(r), expected) << qty;
    if (expected == "ok") {
      // verdict() does not search meter answers, so the flag is checked separately.
      EXPECT_TRUE(r.meter_report().ok());
    }
  }
  // 100000 + 7: the three refused reports added nothing.
  EXPECT_EQ(f_.host().usage("p"), 100007u);
}

// App "a" calls capabilities of "b" by name. The cases cover the checks on the request, refusals
// by the callee, and what is counted as usage.
TEST_F(Ffi, CapabilityCalls) {
  load("a", {});
  load("b", {});
  struct Case {
    const char* what;
    std::string app;
    std::string action;
    std::string payload;
    std::string expected;  // verdict, or "data:<json>"
  };
  // The longest action name allowed. It gets as far as the callee, whose reply shows that the host
  // itself puts "cap:" in front; that is why callers may not send the prefix.
  const std::string action64(64, 'a');
  // The oversized payload is 256 * 1024 + 1 blanks, which would not parse as JSON either. Getting
  // the size message therefore shows that the size is checked before parsing.
  const Case cases[] = {
      {"echo", "b", "echo", R"({"x":[1,2]})", R"(data:{"x":[1,2]})"},
      {"no payload is null", "b", "echo", "", "data:null"},
      {"meter removed from data", "b", "meter5", "", R"(data:{"a":1})"},
      {"callee refuses", "b", "fail", "", "1301 b: boom"},
      {"callee refuses silently", "b", "fail-silent", "", "1301 b: 被调方处理失败"},
      {"callee answers garbage", "b", "notjson", "", "1301 应用 b 回包非 JSON: "},
      {"unknown callee", "ghost", "echo", "", "1301 应用 ghost 不存在"},
      {"missing app", "", "echo", "", "1004 缺少目标应用名或能力动作名"},
      {"missing action", "b", "", "", "1004 缺少目标应用名或能力动作名"},
      {"prefixed action", "b", "cap:x", "", "1004 能力动作名非法（勿含 cap: 前缀，≤64 字符）"},
      {"action of 64", "b", action64, "", "1301 b: unknown action cap:" + action64},
      {"action of 65", "b", action64 + "a", "", "1004 能力动作名非法（勿含 cap: 前缀，≤64 字符）"},
      {"payload not JSON", "b", "echo", "{", "1004 payload 非合法 JSON: "},
      {"payload too big", "b", "echo", std::string(262145, ' '), "1004 payload 超限（≤256KB）"},
      {"self call", "a", "echo", "", "1004 不允许自调用（应用不能调用自己的能力）"},
      {"callee without UI export", "noui", "echo", "",
       "1301 应用 noui 未处理设置面板动作（缺少 talvik_app_on_ui_action 导出）"},
  };
  // "noui" is the echo library, which has no UI export.
  f_.add_app("noui", "echo", manifest("noui", "echo.so"));
  // Loaded by hand because load() uses the probe library for each app.
  ASSERT_TRUE(f_.host().load_app(f_.apps_dir() / "noui"));
  for (const auto& c : cases) {
    v2::FfiRequest req;
    req.mutable_cap_call()->set_app(c.app);
    req.mutable_cap_call()->set_action(c.action);
    req.mutable_cap_call()->set_payload(c.payload);
    auto r = call("a", req);
    if (c.expected.starts_with("data:")) {
      EXPECT_EQ(verdict(r), "ok") << c.what;
      EXPECT_TRUE(r.cap_call().ok()) << c.what;
      // Drops the five characters of "data:" and compares the rest exactly, so the key order and
      // spacing of the returned JSON matter here.
      EXPECT_EQ(r.cap_call().data(), c.expected.substr(5)) << c.what;
    } else {
      EXPECT_TRUE(verdict(r).starts_with(c.expected)) << c.what << ": " << verdict(r);
    }
  }
  // Each successful call counts 1 for the callee, except meter5 which counts 5.
  EXPECT_EQ(f_.host().usage("b"), 1u + 1u + 5u);
}

TEST_F(Ffi, ToolsAreListedSortedAndCalledThroughTheProvider) {
  load("caller", {});
  v2::FfiRequest list;
  // The request has no fields to fill in, but touching it selects the request kind; otherwise the
  // host would see an empty request.
  list.mutable_list_tools();
  auto empty = call("caller", list);
  EXPECT_EQ(empty.result_case(), v2::FfiResponse::kListTools);
  EXPECT_EQ(empty.list_tools().tools_size(), 0);
  // With no tools the answer has no content and serializes to zero bytes, so the result kind alone
  // tells it from no answer.
  EXPECT_EQ(empty.list_tools().SerializeAsString(), "");

  json::array tools{
      json::object{{"name", "zeta"}, {"description", "z"}},
      json::object{{"name", "alpha"},
                   {"description", "a"},
                   {"parameters", {{"type", "object"}, {"additionalProperties", false}}}}};
  load("provider", {}, tools);
  // "late" declares a tool name that is already taken. It still loads, but the first provider
  // keeps "alpha", so the list below has two entries and not three.
  load("late", {}, json::array{json::object{{"name", "alpha"}, {"description", "dup"}}});
  auto listed = call("caller", list);
  ASSERT_EQ(listed.list_tools().tools_size(), 2);
  EXPECT_EQ(listed.list_tools().tools(0).name(), "alpha");
  EXPECT_EQ(listed.list_tools().tools(0).app(), "provider");
  // The keys come out in alphabetical order, although the manifest gave "type" first. A tool
  // without parameters has an empty string here.
  EXPECT_EQ(listed.list_tools().tools(0).parameters(),
            R"({"additionalProperties":false,"type":"object"})");
  EXPECT_EQ(listed.list_tools().tools(1).parameters(), "");

  struct Case {
    const char* who;
    std::string tool;
    std::string args;
    std::string expected;
  };
  // The name and size limits are each passed by one: 65 characters against 64, and 262145 bytes
  // against 256 * 1024. The provider may not call its own tool through the host either.
  const Case cases[] = {
      {"caller", "alpha", R"({"q":1})", R"(data:{"tool":"alpha","args":{"q":1}})"},
      {"caller", "ghost", "", "1303 工具未注册: ghost（不存在或提供方已卸载）"},
      {"provider", "zeta", "", "1301 不允许自调用（应用不能调用自己注册的工具 zeta）"},
      {"caller", "", "", "1004 工具名非法（非空，≤64 字符）"},
      {"caller", std::string(65, 't'), "", "1004 工具名非法（非空，≤64 字符）"},
      {"caller", "alpha", std::string(262145, ' '), "1004 入参超限（≤256KB）"},
  };
  for (const auto& c : cases) {
    v2::FfiRequest req;
    req.mutable_tool_call()->set_name(c.tool);
    req.mutable_tool_call()->set_arguments(c.args);
    auto r = call(c.who, req);
    if (c.expected.starts_with("data:")) {
      EXPECT_EQ(r.tool_call().data(), c.expected.substr(5));
    } else {
      EXPECT_EQ(verdict(r), c.expected) << c.tool;
    }
  }
  // Unloading the provider takes its tools away.
  ASSERT_TRUE(f_.host().unload_app("provider"));
  v2::FfiRequest req;
  req.mutable_tool_call()->set_name("alpha");
  EXPECT_EQ(verdict(call("caller", req)), "1303 工具未注册: alpha（不存在或提供方已卸载）");
}

TEST_F(Ffi, SlowRequestsEndAtTheBound) {
  // Shortens the bound to 300 ms so that the test need not wait for the normal one. It must be set
  // before load(), which passes it on.
  tweak_ = [](AppHost::Options& o) { o.links.call_timeout = std::chrono::milliseconds(300); };
  load("a", {});
  load("b", {});
  v2::FfiRequest req;
  req.mutable_cap_call()->set_app("b");
  req.mutable_cap_call()->set_action("sleep");
  // The callee sleeps far longer than the bound, so the host gives up on the call and answers by
  // itself with a top-level error.
  req.mutable_cap_call()->set_payload("1500");
  auto r = call("a", req);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code(), 1003);
  // The text is fixed and does not follow the configured timeout, so it names 60s even with a
  // bound of 300 ms.
  EXPECT_EQ(r.error().message(), "宿主调用超时（60s）");
  EXPECT_TRUE(r.error().retryable());
  req.mutable_cap_call()->set_payload("10");
  // The same two apps must still be able to talk after a call that timed out.
  EXPECT_EQ(verdict(call("a", req)), "ok");
}

// A logged-in relay whose replies reflect their input: layout puts the content in brackets and
// chat tells the number of messages. A test can thus see that the request really came through.
class FakeAi : public AiRelay {
 public:
  bool logged_in() const override { return true; }
  boost::asio::awaitable<Result<std::string>> layout(std::string content, std::string) override {
    co_return "[" + content + "]";
  }
  boost::asio::awaitable<Result<std::string>> chat(
      std::vector<std::pair<std::string, std::string>> messages, std::int32_t) override {
    co_return fmt::format("{} messages", messages.size());
  }
};

v2::FfiRequest chat_request(std::vector<std::pair<std::string, std::string>> messages) {
  v2::FfiRequest req;
  for (auto& [role, content] : messages) {
    auto* m = req.mutable_ai_chat()->add_messages();
    m->set_role(role);
    m->set_content(content);
  }
  // With an empty message list the loop never runs, and without this line no request kind would be
  // selected. The host would then report an empty request instead of an empty conversation.
  req.mutable_ai_chat();
  return req;
}

TEST_F(Ffi, AiWithoutPlatformLoginIsRefusedFirst) {
  load("p", {});
  // These messages break the later rules on purpose, with 21 entries, a bad role and no content.
  // The answer is still 1302, so the login check comes before the others.
  std::vector<std::pair<std::string, std::string>> many(21, {"bad", ""});
  EXPECT_EQ(verdict(call("p", chat_request(many))), "1302 AI 问答未启用（框架未登录平台）");
  v2::FfiRequest layout;
  layout.mutable_ai_layout();
  EXPECT_EQ(verdict(call("p", layout)), "1302 AI 排版未启用（框架未登录平台）");
}

TEST_F(Ffi, AiRequestsAreCheckedThenRelayed) {
  tweak_ = [](AppHost::Options& o) { o.links.ai = std::make_shared<FakeAi>(); };
  load("p", {});
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  // One limit is broken at a time: 21 messages against 20, and 4001 characters against 4000. Roles
  // are case-sensitive, so "User" is refused, and the message number in the error counts from 1,
  // which makes the second entry 2.
  const std::pair<Msgs, std::string> cases[] = {
      {{}, "1004 对话消息不能为空"},
      {Msgs(21, {"user", "x"}), "1004 对话消息 ≤20 条"},
      {{{"user", "x"}, {"User", "y"}}, "1004 第 2 条 role 非法（\"User\"）"},
      {{{"system", ""}}, "1004 第 1 条内容不能为空"},
      {{{"assistant", std::string(4001, 'x')}}, "1004 第 1 条内容 ≤4000 字符"},
      {Msgs(20, {"user", "x"}), "ok"},
  };
  for (const auto& [msgs, expected] : cases) {
    auto r = call("p", chat_request(msgs));
    EXPECT_EQ(verdict(r), expected);
    if (expected == "ok") {
      EXPECT_EQ(r.ai_chat().content(), "20 messages");
    }
  }
  v2::FfiRequest layout;
  EXPECT_EQ(verdict(call("p",
                         [&] {
                           // Selects the layout request without giving it content. The lambda
                           // changes the outer variable, so the steps below build on the same
                           // request.
                           layout.mutable_ai_layout();
                           return layout;
                         }())),
            "1004 待排版内容不能为空");
  layout.mutable_ai_layout()->set_content("hi");
  // One character over the limit of 200; the content is valid by now, so the hint is what gets
  // refused.
  layout.mutable_ai_layout()->set_style_hint(std::string(201, 's'));
  EXPECT_EQ(verdict(call("p", layout)), "1004 风格提示 ≤200 字符");
  // An empty hint is allowed, so the request goes through to the relay, which returns the content
  // in brackets.
  layout.mutable_ai_layout()->set_style_hint("");
  auto r = call("p", layout);
  EXPECT_EQ(r.ai_layout().data(), "[hi]");
}

// Apps can pass odd levels, broken text, null and wrong pointers to these calls. The probe must
// come back with "ok" each time, and the log is inspected afterwards.
TEST_F(Ffi, LogAndFreeNeverHurtTheHost) {
  load("p", {});
  EXPECT_EQ(f_.probe("p", "log:2:careful"), "ok");
  EXPECT_EQ(f_.probe("p", "log:9:plain"), "ok");
  EXPECT_EQ(f_.probe("p", "log:0:bad \xff byte"), "ok");
  EXPECT_EQ(f_.probe("p", "log:3:" + std::string(70000, 'z')), "ok");
  EXPECT_EQ(f_.probe("p", "lognull"), "ok");
  // Releases a buffer twice, and then a pointer that the host did not hand out. Neither may bring
  // the process down.
  EXPECT_EQ(f_.probe("p", "free-twice"), "ok");
  EXPECT_EQ(f_.probe("p", "free-bogus"), "ok");
  auto recent = f_.host().app_log().recent();
  // One entry for each of the four "log:" commands. The null message and the two free commands add
  // none.
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[0].level, "WARN");
  EXPECT_EQ(recent[0].message, "careful");
  EXPECT_EQ(recent[0].app, "p");
  // Level 9 is not a known level and is recorded as INFO.
  EXPECT_EQ(recent[1].level, "INFO");
  EXPECT_EQ(recent[2].level, "DEBUG");
  // The invalid byte is replaced by U+FFFD, written here as its three UTF-8 bytes, so the stored
  // message is valid UTF-8.
  EXPECT_EQ(recent[2].message, "bad \xEF\xBF\xBD byte");
  // Of the 70000 characters the first 8192 are kept, and a marker is added to show the cut.
  EXPECT_EQ(recent[3].message, std::string(8192, 'z') + "…[truncated]");
}

}  // namespace
}  // namespace talvik::host
