// Group and channel administration: the op tables, validation before any request, the query
// encoding and the mute body; two calls end to end against the fake QQ platform.

#include "qqapi/admin.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qqapi/testing/qq_fixture.h"

namespace talvik::qqapi {
namespace {

namespace json = boost::json;
using fakes::Answer;

// Each id field gets its own letter, so a plan that puts the wrong id into a path shows up as a
// wrong letter. The values are matched to fields by declaration order, and all are strings, so
// reordering the fields of `GroupCallRequest` would still compile and quietly mix them up.
GroupCallRequest group(std::string op, std::string payload = {}) {
  return GroupCallRequest{"1001", std::move(op), "G", "M", "S", "P", std::move(payload)};
}
// Here "M" is the message id and "U" the user, unlike in `group`, where "M" is the member. "O" is
// the object id, used by the schedule and thread rows.
GuildCallRequest guild(std::string op, std::string payload = {}) {
  return GuildCallRequest{"1001", std::move(op), "G", "C", "U", "R", "M", "O", std::move(payload)};
}

// One row serves as both input and expectation: `op` and `payload` build the request, while
// `method`, `path` and `body` are what the plan must contain.
struct Expect {
  std::string op;
  std::string method;
  std::string path;
  std::string payload = {};
  const char* body = nullptr;  // JSON, or nullptr for none
};

// A failed ASSERT returns from this helper only, so a table loop goes on to its next row. `e.op`
// is not compared, which lets callers leave it empty.
void check(const ApiResult<AdminRequest>& plan, const Expect& e) {
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->method, e.method);
  EXPECT_EQ(plan->path, e.path);
  if (e.body == nullptr) {
    // The streamed text is evaluated only when the expectation fails, that is, when there is a
    // body, so the dereference never touches an empty optional.
    EXPECT_FALSE(plan->body.has_value()) << json::serialize(*plan->body);
  } else {
    ASSERT_TRUE(plan->body.has_value());
    // Comparing parsed values ignores key order and spacing but keeps types apart: the string "60"
    // does not equal the number 60.
    EXPECT_EQ(*plan->body, json::parse(e.body)) << json::serialize(*plan->body);
  }
}

TEST(GroupCall, EveryOpMapsToItsRequest) {
  const std::string p = R"({"x":1})";
  // Some rows pin down what is dropped or changed on the way. `group.members.list` loses `limit`
  // and keeps only `cursor`. `group.blacklist.get` writes `cursor` before `limit` whatever the
  // payload order, with a space as "+" and "&" as "%26". `join_request.approve` keeps
  // `reject_reason` only for "decline", and sends `add_to_member_blacklist` only when it is true
  // and the op is "decline". The join strategy, menu, panel and share link paths carry no group
  // id.
  Expect table[] = {
      {"menu.get", "GET", "/v2/menu"},
      {"menu.put", "PUT", "/v2/menu", p, R"({"x":1})"},
      {"group.info", "GET", "/v2/groups/G/info"},
      {"group.bot_state", "GET", "/v2/groups/G/bot_state"},
      {"group.members.get", "GET", "/v2/groups/G/members/M"},
      {"group.members.list", "GET", "/v2/groups/G/members?cursor=abc",
       R"({"cursor":"abc","limit":5})"},
      {"group.members.list", "GET", "/v2/groups/G/members"},
      {"group.members.remove", "POST", "/v2/groups/G/batch_remove_members",
       R"({"member_openids":["a"]})", R"({"member_openids":["a"]})"},
      {"group.mute.get", "GET", "/v2/groups/G/restrict_chat_setting"},
      {"group.mute.set", "POST", "/v2/groups/G/restrict_chat_setting", p, R"({"x":1})"},
      {"group.blacklist.get", "GET", "/v2/groups/G/member_blacklist?cursor=a+b%26c&limit=5",
       R"({"limit":5,"cursor":"a b&c"})"},
      {"group.blacklist.set", "POST", "/v2/groups/G/member_blacklist",
       R"({"op":"del","member_openids":["a","b"]})", R"({"op":"del","member_openids":["a","b"]})"},
      {"join_request.list", "GET", "/v2/groups/G/join_request_list?cursor=abc&limit=5",
       R"({"cursor":"abc","limit":5})"},
      {"join_request.approve", "POST", "/v2/groups/G/approval_join_request/M",
       R"({"op":"decline","reject_reason":"x","add_to_member_blacklist":false})",
       R"({"op":"decline","reject_reason":"x"})"},
      {"join_request.approve", "POST", "/v2/groups/G/approval_join_request/M",
       R"({"op":"decline","add_to_member_blacklist":true})",
       R"({"op":"decline","add_to_member_blacklist":true})"},
      {"join_request.approve", "POST", "/v2/groups/G/approval_join_request/M",
       R"({"op":"approve","reject_reason":"x","add_to_member_blacklist":true})",
       R"({"op":"approve"})"},
      {"join_strategy.list", "GET", "/v2/groups/join_approval_strategy?limit=true",
       R"({"limit":true})"},
      {"join_strategy.create", "POST", "/v2/groups/join_approval_strategy", p, R"({"x":1})"},
      {"join_strategy.update", "PATCH", "/v2/groups/join_approval_strategy/S", p, R"({"x":1})"},
      {"join_strategy.delete", "DELETE", "/v2/groups/join_approval_strategy/S"},
      {"join_strategy.execute", "POST", "/v2/groups/join_approval_strategy/S/execute", p,
       R"({"x":1})"},
      {"join_strategy.whitelist", "POST", "/v2/groups/join_approval_strategy/S/whitelist_users", p,
       R"({"x":1})"},
      {"panel.list", "GET", "/v2/panels"},
      {"panel.get", "GET", "/v2/panels/P"},
      {"panel.create", "POST", "/v2/panels", p, R"({"x":1})"},
      {"panel.update", "PUT", "/v2/panels/P", p, R"({"x":1})"},
      {"panel.delete", "DELETE", "/v2/panels/P"},
      {"panel.target", "PUT", "/v2/panels/P/target", p, R"({"x":1})"},
      {"share_link.create", "POST", "/v2/generate_url_link", p, R"({"x":1})"},
  };
  for (const auto& e : table) {
    // Some ops have several rows, so the payload is part of the trace to tell which one failed.
    SCOPED_TRACE(e.op + " " + e.payload);
    check(plan_group_call(group(e.op, e.payload)), e);
  }
  // An empty payload is null, sent as it is.
  auto null_body = plan_group_call(group("menu.put"));
  // The body optional must be filled here, holding JSON null. That differs from the GET rows,
  // where there is no body at all.
  ASSERT_TRUE(null_body.has_value());
  EXPECT_TRUE(null_body->body->is_null());
}

TEST(GuildCall, EveryOpMapsToItsRequest) {
  const std::string p = R"({"x":1})";
  // Several rows reshape the payload. `channel_perm.update` and `mute.guild` drop unknown keys
  // such as "x" and "z", `mute.member` turns the number 60 into the string "60", and
  // `role.member.add` wraps `channel_id` as {"channel":{"id":"c1"}} but sends {} when there is no
  // payload. `member.list` without a payload falls back to limit=1&after=0, while `thread.list`
  // and `guild.get` add no query. Query keys follow an order set by the op: `member.kick` puts
  // `add_blacklist` first although the payload names it last.
  Expect table[] = {
      {"guild.get", "GET", "/guilds/G"},
      {"guild.list", "GET", "/users/@me/guilds?after=9&limit=100", R"({"limit":100,"after":"9"})"},
      {"channel.list", "GET", "/guilds/G/channels"},
      {"channel.get", "GET", "/channels/C"},
      {"channel.create", "POST", "/guilds/G/channels", p, R"({"x":1})"},
      {"channel.update", "PATCH", "/channels/C", p, R"({"x":1})"},
      {"channel.delete", "DELETE", "/channels/C"},
      {"channel.online_nums", "GET", "/channels/C/online_nums"},
      {"channel_perm.get", "GET", "/channels/C/members/U/permissions"},
      {"channel_perm.update", "PUT", "/channels/C/members/U/permissions",
       R"({"add":"1","remove":"2","x":3})", R"({"add":"1","remove":"2"})"},
      {"member.get", "GET", "/guilds/G/members/U"},
      {"member.list", "GET", "/guilds/G/members?limit=50&after=u9", R"({"limit":50,"after":"u9"})"},
      {"member.list", "GET", "/guilds/G/members?limit=1&after=0"},
      {"member.kick", "DELETE", "/guilds/G/members/U?add_blacklist=true&delete_history_days=-1",
       R"({"delete_history_days":-1,"add_blacklist":true})"},
      {"role.list", "GET", "/guilds/G/roles"},
      {"role.create", "POST", "/guilds/G/roles", p, R"({"x":1})"},
      {"role.update", "PATCH", "/guilds/G/roles/R", p, R"({"x":1})"},
      {"role.delete", "DELETE", "/guilds/G/roles/R"},
      {"role.members", "GET", "/guilds/G/roles/R/members?limit=10", R"({"limit":10})"},
      {"role.member.add", "PUT", "/guilds/G/members/U/roles/R", R"({"channel_id":"c1"})",
       R"({"channel":{"id":"c1"}})"},
      {"role.member.add", "PUT", "/guilds/G/members/U/roles/R", "", "{}"},
      {"role.member.remove", "DELETE", "/guilds/G/members/U/roles/R"},
      {"mute.guild", "PATCH", "/guilds/G/mute",
       R"({"mute_end_timestamp":"1700000000","user_ids":["a"],"z":1})",
       R"({"mute_end_timestamp":"1700000000","user_ids":["a"]})"},
      {"mute.member", "PATCH", "/guilds/G/members/U/mute", R"({"mute_seconds":60})",
       R"({"mute_seconds":"60"})"},
      {"announce.create", "POST", "/guilds/G/announces", p, R"({"x":1})"},
      {"announce.delete", "DELETE", "/guilds/G/announces/M"},
      {"pins.get", "GET", "/channels/C/pins"},
      {"pins.put", "PUT", "/channels/C/pins/M"},
      {"pins.delete", "DELETE", "/channels/C/pins/M"},
      {"schedule.list", "GET", "/channels/C/schedules?since=1700000000000",
       R"({"since":1700000000000})"},
      {"schedule.get", "GET", "/channels/C/schedules/O"},
      {"schedule.create", "POST", "/channels/C/schedules", p, R"({"x":1})"},
      {"schedule.update", "PATCH", "/channels/C/schedules/O", p, R"({"x":1})"},
      {"thread.list", "GET", "/channels/C/threads"},
      {"thread.get", "GET", "/channels/C/threads/O"},
      {"thread.create", "PUT", "/channels/C/threads", p, R"({"x":1})"},
      {"thread.delete", "DELETE", "/channels/C/threads/O"},
  };
  for (const auto& e : table) {
    SCOPED_TRACE(e.op + " " + e.payload);
    check(plan_guild_call(guild(e.op, e.payload)), e);
  }
  // Channel ids are not required: an empty one stays empty in the path.
  GuildCallRequest empty{.bot_id = "1001", .op = "guild.get"};
  // The group calls differ: there an empty `group_openid` is refused, as `ValidationFailures`
  // checks.
  check(plan_guild_call(empty), {"guild.get", "GET", "/guilds/"});
}

// The missing-id requests start complete and lose exactly one id, so the message can only be about
// that field. The other cases keep all ids and break the payload or the op name.
TEST(AdminCall, ValidationFailures) {
  GroupCallRequest no_group = group("group.info");
  no_group.group_openid.clear();
  GroupCallRequest no_member = group("group.members.get");
  no_member.member_openid.clear();
  GroupCallRequest no_strategy = group("join_strategy.delete");
  no_strategy.strategy_id.clear();
  GroupCallRequest no_panel = group("panel.get");
  no_panel.panel_id.clear();
  // The payload is valid, so the empty member id is the only reason left for a refusal.
  GroupCallRequest approve_no_member = group("join_request.approve", R"({"op":"approve"})");
  approve_no_member.member_openid.clear();
  // The plans are computed while the array is being initialised; the loop below only inspects the
  // stored results.
  struct Case {
    ApiResult<AdminRequest> plan;
    std::string message;
  } cases[] = {
      {plan_group_call(no_group), "缺少必填字段 group_openid"},
      {plan_group_call(no_member), "缺少必填字段 member_openid"},
      {plan_group_call(no_strategy), "缺少必填字段 strategy_id"},
      {plan_group_call(no_panel), "缺少必填字段 panel_id"},
      {plan_group_call(approve_no_member), "缺少必填字段 member_openid"},
      {plan_group_call(group("group.blacklist.set", R"({"op":"remove","member_openids":["a"]})")),
       "payload.op 仅允许 add/del（收到 \"remove\"）"},
      {plan_group_call(group("group.blacklist.set", R"({"op":"add","member_openids":[]})")),
       "payload.member_openids 须为非空字符串数组"},
      {plan_group_call(group("group.members.remove", R"({"member_openids":["a",1]})")),
       "payload.member_openids 须为非空字符串数组"},
      {plan_group_call(group("group.members.remove")), "payload.member_openids 须为非空字符串数组"},
      {plan_group_call(group("join_request.approve", R"({"op":"maybe"})")),
       "payload.op 仅允许 approve/decline（收到 \"maybe\"）"},
      {plan_group_call(group("join_request.approve", R"({})")),
       "payload.op 仅允许 approve/decline（收到 \"\"）"},
      {plan_group_call(group("group.nuke")), "未知群管理操作: group.nuke"},
      {plan_guild_call(guild("guild.nuke")), "未知频道管理操作: guild.nuke"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.plan.has_value()) << c.message;
    // Whole records are compared, so code 1004, the cleared `retryable` and `from_api` flags and
    // the empty trace id are checked along with the text.
    EXPECT_EQ(c.plan.error(), ApiError::invalid_argument(c.message));
  }
  // Neither op needs a payload, yet both calls fail: the JSON is parsed for these ops too, not
  // just for those that send it.
  for (auto plan : {plan_group_call(group("group.info", "{nope")),
                    plan_guild_call(guild("guild.get", "{nope"))}) {
    ASSERT_FALSE(plan.has_value());
    // Only the fixed start of the message is checked; the detail after it is left open.
    EXPECT_TRUE(plan.error().message.starts_with("payload 非合法 JSON: ")) << plan.error().message;
    EXPECT_EQ(plan.error().code, kCodeInvalidArgument);
  }
}

// Slashes and "@" in an id are percent-encoded, so the hostile-looking id remains a single segment
// between "groups" and "info" instead of climbing to another endpoint.
TEST(AdminCall, IdsStayInsideTheirSegment) {
  GroupCallRequest r = group("group.info");
  r.group_openid = "../../users/@me";
  check(plan_group_call(r), {"", "GET", "/v2/groups/..%2F..%2Fusers%2F%40me/info"});
}

// The fixture supplies the fake platform `qq_`, the client `client_` and `run`, which drives a
// call to its result. The planning tests above need none of these and use plain TEST.
class AdminTest : public testing::QqFixture {};

TEST_F(AdminTest, CallsGoThroughTheClient) {
  qq_->on("PATCH", "/guilds/G/members/U/mute", Answer::json(204, ""));
  auto mute = run(guild_call(*client_, guild("mute.member", R"({"mute_seconds":60})")));
  ASSERT_TRUE(mute.has_value()) << mute.error().to_string();
  // An empty 204 answer reaches the caller as an empty object, not as null.
  EXPECT_EQ(*mute, json::object());
  EXPECT_EQ(qq_->requests("PATCH", "/guilds/G/members/U/mute").at(0).json(),
            json::parse(R"({"mute_seconds":"60"})"));

  qq_->on("GET", "/v2/groups/G/members", Answer::json(200, R"({"members":[],"next_cursor":""})"));
  auto list =
      run(group_call(*client_, group("group.members.list", R"({"cursor":"abc","limit":5})")));
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  // The fake keeps the query apart from the path, so the request is looked up by path alone.
  // `limit` was dropped during planning and must not appear on the wire.
  EXPECT_EQ(qq_->requests("GET", "/v2/groups/G/members").at(0).query, "cursor=abc");

  GroupCallRequest bad = group("group.info");
  bad.group_openid.clear();
  auto refused = run(group_call(*client_, bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "缺少必填字段 group_openid");
  // The two requests are the mute and the member list; the call without a group id added none.
  EXPECT_EQ(qq_->api_requests(), 2u);
}

}  // namespace
}  // namespace talvik::qqapi
