/*
 * Turns an operation name, some ids and a JSON payload into an HTTP method, path and optional
 * body, then sends that through the API client. Planning is kept apart from sending: the two
 * coroutines at the end plan first and return a planning error without making a request. Group
 * operations are offered to four planners in turn, each answering nullopt for a name it does not
 * know, while guild operations are matched in one flat list. Some payloads are forwarded whole;
 * others are rebuilt from selected members or turned into a query string.
 */
#include "qqapi/admin.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <initializer_list>
#include <optional>

#include "core/json.h"
#include "net/encoding.h"

namespace talvik::qqapi {

namespace json = boost::json;

namespace {

// An empty payload is not an error but becomes a JSON null, in which member() finds no keys, so
// operations without arguments can leave it out. Malformed text comes back through ec instead of
// as an exception.
ApiResult<json::value> parse_payload(const std::string& bytes) {
  if (bytes.empty()) return json::value();
  boost::system::error_code ec;
  json::value v = json::parse(bytes, ec);
  if (ec)
    return std::unexpected(
        ApiError::invalid_argument(fmt::format("payload 非合法 JSON: {}", ec.message())));
  return v;
}

// Returns nullptr both for a missing key and for a payload that is not an object. A key that is
// present with the value null gives a valid pointer, so callers that treat null as absent must
// test for it. The pointer refers into payload and lives no longer than it.
const json::value* member(const json::value& payload, std::string_view key) {
  const auto* obj = payload.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

// A scalar as query or body text: a string unchanged, a number in decimal, a boolean as
// true/false; other values in their JSON form.
std::string as_text(const json::value& v) {
  // Strings are taken out first because their JSON form would carry quotes into the query or body
  // text.
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  return core::write_json(v);
}

// "?a=1&b=x" from the payload's members that are present, in the given order.
std::string query(const json::value& payload, std::initializer_list<std::string_view> keys) {
  net::Params pairs;
  for (auto key : keys) {
    const auto* v = member(payload, key);
    // A null member counts as absent: {"cursor":"a","limit":null} gives "?cursor=a".
    if (v != nullptr && !v->is_null()) pairs.emplace_back(std::string(key), as_text(*v));
  }
  // With nothing to send, the result is empty rather than a lone "?", so callers can append it to
  // a path without a check.
  if (pairs.empty()) return {};
  return "?" + net::form_encode(pairs);
}

ApiStatus required(const std::string& value, std::string_view field) {
  if (value.empty())
    return std::unexpected(ApiError::invalid_argument(fmt::format("缺少必填字段 {}", field)));
  return {};
}

// Checks the list but changes nothing; callers forward the payload as it came. The test for an
// empty array is needed because the loop below would accept one without looking at any item.
ApiStatus string_list(const json::value& payload, std::string_view key) {
  const auto* v = member(payload, key);
  bool ok = v != nullptr && v->is_array() && !v->get_array().empty();
  if (ok) {
    for (const auto& item : v->get_array()) ok = ok && item.is_string();
  }
  if (!ok)
    return std::unexpected(
        ApiError::invalid_argument(fmt::format("payload.{} 须为非空字符串数组", key)));
  return {};
}

// A missing or non-string op becomes an empty string, which matches no allowed value, so callers
// need just one comparison to reject it.
std::string payload_op(const json::value& payload) {
  const auto* v = member(payload, "op");
  return (v != nullptr && v->is_string()) ? std::string(v->get_string()) : std::string();
}

// Leaving body out means no body at all. Passing a payload sets it even when that payload is a
// JSON null.
AdminRequest req(std::string method, std::string path, std::optional<json::value> body = {}) {
  return AdminRequest{std::move(method), std::move(path), std::move(body)};
}

// Ids pass through here before they go into a path. Presence checks in the planners use the raw
// id, not this result.
std::string seg(const std::string& id) { return path_segment(id); }

// Operations on one group: its info, members, mute and blacklist.
std::optional<ApiResult<AdminRequest>> plan_group_scoped(const GroupCallRequest& r,
                                                         const std::string& op,
                                                         const json::value& payload) {
  const std::string g = seg(r.group_openid);
  // A lambda, so that the check runs just in a branch whose name matched. Running it up front
  // would report a missing group_openid for operations that belong to another planner.
  auto need_g = [&] { return required(r.group_openid, "group_openid"); };
  if (op == "group.info") {
    TRY(need_g());
    return req("GET", fmt::format("/v2/groups/{}/info", g));
  }
  if (op == "group.bot_state") {
    TRY(need_g());
    return req("GET", fmt::format("/v2/groups/{}/bot_state", g));
  }
  if (op == "group.members.get") {
    TRY(need_g());
    // The group is checked first, so when both ids are missing the error names group_openid.
    TRY(required(r.member_openid, "member_openid"));
    return req("GET", fmt::format("/v2/groups/{}/members/{}", g, seg(r.member_openid)));
  }
  if (op == "group.members.list") {
    TRY(need_g());
    return req("GET", fmt::format("/v2/groups/{}/members{}", g, query(payload, {"cursor"})));
  }
  if (op == "group.members.remove") {
    TRY(need_g());
    // member_openids is checked, but the whole payload is sent, so its other members reach the API
    // too.
    TRY(string_list(payload, "member_openids"));
    return req("POST", fmt::format("/v2/groups/{}/batch_remove_members", g), payload);
  }
  if (op == "group.mute.get") {
    TRY(need_g());
    return req("GET", fmt::format("/v2/groups/{}/restrict_chat_setting", g));
  }
  if (op == "group.mute.set") {
    TRY(need_g());
    return req("POST", fmt::format("/v2/groups/{}/restrict_chat_setting", g), payload);
  }
  if (op == "group.blacklist.get") {
    TRY(need_g());
    return req("GET", fmt::format("/v2/groups/{}/member_blacklist{}", g,
                                  query(payload, {"cursor", "limit"})));
  }
  if (op == "group.blacklist.set") {
    TRY(need_g());
    // op is checked before the list, so a payload wrong in both ways is reported for its op. If op
    // is missing, the message shows empty quotes.
    std::string sub = payload_op(payload);
    if (sub != "add" && sub != "del") {
      return std::unexpected(
          ApiError::invalid_argument(fmt::format("payload.op 仅允许 add/del（收到 \"{}\"）", sub)));
    }
    TRY(string_list(payload, "member_openids"));
    return req("POST", fmt::format("/v2/groups/{}/member_blacklist", g), payload);
  }
  // nullopt means the name is not handled here and the next planner should be asked. A rejected
  // argument is returned as a filled optional holding an error, which ends the search.
  return std::nullopt;
}

// Join requests of one group, listed or answered.
std::optional<ApiResult<AdminRequest>> plan_join_request(const GroupCallRequest& r,
                                                         const std::string& op,
                                                         const json::value& payload) {
  const std::string g = seg(r.group_openid);
  auto need_g = [&] { return required(r.group_openid, "group_openid"); };
  if (op == "join_request.list") {
    TRY(need_g());
    return req("GET", fmt::format("/v2/groups/{}/join_request_list{}", g,
                                  query(payload, {"cursor", "limit"})));
  }
  if (op == "join_request.approve") {
    std::string sub = payload_op(payload);
    if (sub != "approve" && sub != "decline") {
      return std::unexpected(ApiError::invalid_argument(
          fmt::format("payload.op 仅允许 approve/decline（收到 \"{}\"）", sub)));
    }
    // The body is built anew instead of forwarding the payload, so members that do not belong to
    // the decision are dropped: {"op":"approve","reject_reason":"x"} sends just {"op":"approve"}.
    json::object body{{"op", sub}};
    if (sub == "decline") {
      if (const auto* reason = member(payload, "reject_reason")) body["reject_reason"] = *reason;
      // Sent just for a real boolean true. False, the string "true" and the number 1 all leave the
      // member out.
      if (const auto* black = member(payload, "add_to_member_blacklist");
          black && black->is_bool() && black->get_bool()) {
        body["add_to_member_blacklist"] = true;
      }
    }
    // The ids are checked after op, so a bad op is the error reported when both are wrong.
    TRY(need_g());
    TRY(required(r.member_openid, "member_openid"));
    return req("POST",
               fmt::format("/v2/groups/{}/approval_join_request/{}", g, seg(r.member_openid)),
               json::value(std::move(body)));
  }
  return std::nullopt;
}

// The bot's join-approval strategies, not tied to one group.
std::optional<ApiResult<AdminRequest>> plan_join_strategy(const GroupCallRequest& r,
                                                          const std::string& op,
                                                          const json::value& payload) {
  // list and create come before the strategy_id handling because they address no existing
  // strategy.
  if (op == "join_strategy.list") {
    return req("GET", "/v2/groups/join_approval_strategy" + query(payload, {"cursor", "limit"}));
  }
  if (op == "join_strategy.create")
    return req("POST", "/v2/groups/join_approval_strategy", payload);
  // An unknown name with this prefix passes all the branches and reaches nullopt, so it ends as an
  // unknown operation, not as a missing strategy_id.
  if (op.starts_with("join_strategy.")) {
    const std::string s = seg(r.strategy_id);
    auto need_s = [&] { return required(r.strategy_id, "strategy_id"); };
    if (op == "join_strategy.update") {
      TRY(need_s());
      return req("PATCH", fmt::format("/v2/groups/join_approval_strategy/{}", s), payload);
    }
    if (op == "join_strategy.delete") {
      TRY(need_s());
      return req("DELETE", fmt::format("/v2/groups/join_approval_strategy/{}", s));
    }
    if (op == "join_strategy.execute") {
      TRY(need_s());
      return req("POST", fmt::format("/v2/groups/join_approval_strategy/{}/execute", s), payload);
    }
    if (op == "join_strategy.whitelist") {
      TRY(need_s());
      return req("POST", fmt::format("/v2/groups/join_approval_strategy/{}/whitelist_users", s),
                 payload);
    }
  }
  return std::nullopt;
}

// The bot's panels.
std::optional<ApiResult<AdminRequest>> plan_panel(const GroupCallRequest& r, const std::string& op,
                                                  const json::value& payload) {
  if (op == "panel.list") return req("GET", "/v2/panels");
  if (op == "panel.create") return req("POST", "/v2/panels", payload);
  // The remaining panel operations address one existing panel and need panel_id, unlike list and
  // create above.
  if (op.starts_with("panel.")) {
    const std::string p = seg(r.panel_id);
    auto need_p = [&] { return required(r.panel_id, "panel_id"); };
    if (op == "panel.get") {
      TRY(need_p());
      return req("GET", fmt::format("/v2/panels/{}", p));
    }
    if (op == "panel.update") {
      TRY(need_p());
      return req("PUT", fmt::format("/v2/panels/{}", p), payload);
    }
    if (op == "panel.delete") {
      TRY(need_p());
      return req("DELETE", fmt::format("/v2/panels/{}", p));
    }
    if (op == "panel.target") {
      TRY(need_p());
      return req("PUT", fmt::format("/v2/panels/{}/target", p), payload);
    }
  }
  return std::nullopt;
}

}  // namespace

ApiResult<AdminRequest> plan_group_call(const GroupCallRequest& r) {
  // The payload is parsed before op is looked at, so malformed JSON is reported even for
  // operations that take no payload, and ahead of an unknown name.
  ASSIGN_OR_RETURN(json::value payload, parse_payload(r.payload));
  const std::string& op = r.op;
  if (op == "menu.get") return req("GET", "/v2/menu");
  if (op == "menu.put") return req("PUT", "/v2/menu", payload);
  // The four share one signature, which lets the braced list hold them as function pointers. Their
  // name prefixes do not overlap, so the order does not affect the result. The first filled
  // optional wins, whether it holds a request or an error.
  for (auto plan : {plan_group_scoped, plan_join_request, plan_join_strategy, plan_panel}) {
    if (auto planned = plan(r, op, payload)) return std::move(*planned);
  }
  if (op == "share_link.create") return req("POST", "/v2/generate_url_link", payload);
  return std::unexpected(ApiError::invalid_argument(fmt::format("未知群管理操作: {}", op)));
}

ApiResult<AdminRequest> plan_guild_call(const GuildCallRequest& r) {
  ASSIGN_OR_RETURN(json::value payload, parse_payload(r.payload));
  const std::string& op = r.op;
  // Computed once for all branches, though each uses just a few. O comes from object_id and fills
  // the schedule position in schedule paths and the thread position in thread paths.
  const std::string G = seg(r.guild_id), C = seg(r.channel_id), U = seg(r.user_id),
                    R = seg(r.role_id), M = seg(r.message_id), O = seg(r.object_id);

  // Shared by mute.guild and mute.member. The two time values are sent as text, so a payload
  // number 600 becomes "600", while user_ids keeps its JSON form. Other members are dropped.
  auto mute_body = [&] {
    json::object b;
    for (std::string_view key : {"mute_seconds", "mute_end_timestamp"}) {
      if (const auto* v = member(payload, key)) b[key] = as_text(*v);
    }
    if (const auto* v = member(payload, "user_ids")) b["user_ids"] = *v;
    return json::value(std::move(b));
  };

  if (op == "guild.get") return req("GET", fmt::format("/guilds/{}", G));
  if (op == "guild.list")
    return req("GET", "/users/@me/guilds" + query(payload, {"after", "limit"}));
  if (op == "channel.list") return req("GET", fmt::format("/guilds/{}/channels", G));
  if (op == "channel.get") return req("GET", fmt::format("/channels/{}", C));
  if (op == "channel.create") return req("POST", fmt::format("/guilds/{}/channels", G), payload);
  if (op == "channel.update") return req("PATCH", fmt::format("/channels/{}", C), payload);
  if (op == "channel.delete") return req("DELETE", fmt::format("/channels/{}", C));
  if (op == "channel.online_nums") return req("GET", fmt::format("/channels/{}/online_nums", C));
  if (op == "channel_perm.get")
    return req("GET", fmt::format("/channels/{}/members/{}/permissions", C, U));
  if (op == "channel_perm.update") {
    json::object b;
    // Just these two members are sent, with their JSON types unchanged; anything else in the
    // payload is left out.
    for (std::string_view key : {"add", "remove"}) {
      if (const auto* v = member(payload, key)) b[key] = *v;
    }
    return req("PUT", fmt::format("/channels/{}/members/{}/permissions", C, U),
               json::value(std::move(b)));
  }
  if (op == "member.get") return req("GET", fmt::format("/guilds/{}/members/{}", G, U));
  if (op == "member.list") {
    // One page; QQ's defaults when the payload leaves them out (page size 1, from the start).
    const auto* limit = member(payload, "limit");
    const auto* after = member(payload, "after");
    // Both parameters are sent in every case, and null counts as left out. An empty payload gives
    // limit=1 and after=0.
    net::Params q{{"limit", limit && !limit->is_null() ? as_text(*limit) : "1"},
                  {"after", after && !after->is_null() ? as_text(*after) : "0"}};
    return req("GET", fmt::format("/guilds/{}/members?{}", G, net::form_encode(q)));
  }
  // The options travel in the query because this DELETE has no body: {"add_blacklist":true}
  // becomes "?add_blacklist=true".
  if (op == "member.kick") {
    return req("DELETE", fmt::format("/guilds/{}/members/{}{}", G, U,
                                     query(payload, {"add_blacklist", "delete_history_days"})));
  }
  if (op == "role.list") return req("GET", fmt::format("/guilds/{}/roles", G));
  if (op == "role.create") return req("POST", fmt::format("/guilds/{}/roles", G), payload);
  if (op == "role.update") return req("PATCH", fmt::format("/guilds/{}/roles/{}", G, R), payload);
  if (op == "role.delete") return req("DELETE", fmt::format("/guilds/{}/roles/{}", G, R));
  if (op == "role.members") {
    return req("GET", fmt::format("/guilds/{}/roles/{}/members{}", G, R,
                                  query(payload, {"after", "limit"})));
  }
  if (op == "role.member.add") {
    json::object b;
    // The flat channel_id is wrapped the way the body needs it: {"channel_id":"5"} becomes
    // {"channel":{"id":"5"}}. Without it an empty object is still sent as the body.
    if (const auto* ch = member(payload, "channel_id")) b["channel"] = json::object{{"id", *ch}};
    return req("PUT", fmt::format("/guilds/{}/members/{}/roles/{}", G, U, R),
               json::value(std::move(b)));
  }
  if (op == "role.member.remove")
    return req("DELETE", fmt::format("/guilds/{}/members/{}/roles/{}", G, U, R));
  if (op == "mute.guild") return req("PATCH", fmt::format("/guilds/{}/mute", G), mute_body());
  if (op == "mute.member")
    return req("PATCH", fmt::format("/guilds/{}/members/{}/mute", G, U), mute_body());
  if (op == "announce.create") return req("POST", fmt::format("/guilds/{}/announces", G), payload);
  if (op == "announce.delete") return req("DELETE", fmt::format("/guilds/{}/announces/{}", G, M));
  if (op == "pins.get") return req("GET", fmt::format("/channels/{}/pins", C));
  // The message id in the path says what to pin, so no body goes along and the payload is not
  // used.
  if (op == "pins.put") return req("PUT", fmt::format("/channels/{}/pins/{}", C, M));
  if (op == "pins.delete") return req("DELETE", fmt::format("/channels/{}/pins/{}", C, M));
  if (op == "schedule.list")
    return req("GET", fmt::format("/channels/{}/schedules{}", C, query(payload, {"since"})));
  if (op == "schedule.get") return req("GET", fmt::format("/channels/{}/schedules/{}", C, O));
  if (op == "schedule.create")
    return req("POST", fmt::format("/channels/{}/schedules", C), payload);
  if (op == "schedule.update")
    return req("PATCH", fmt::format("/channels/{}/schedules/{}", C, O), payload);
  if (op == "thread.list") return req("GET", fmt::format("/channels/{}/threads", C));
  if (op == "thread.get") return req("GET", fmt::format("/channels/{}/threads/{}", C, O));
  // Creating a thread uses PUT on the collection, unlike the other create operations here, which
  // use POST.
  if (op == "thread.create") return req("PUT", fmt::format("/channels/{}/threads", C), payload);
  if (op == "thread.delete") return req("DELETE", fmt::format("/channels/{}/threads/{}", C, O));
  return std::unexpected(ApiError::invalid_argument(fmt::format("未知频道管理操作: {}", op)));
}

// The request is taken by value so that it lives in the coroutine frame across the await. The
// client is held by reference and must outlive the call.
asio::awaitable<ApiResult<json::value>> group_call(QqApiClient& client, GroupCallRequest request) {
  CO_ASSIGN_OR_RETURN(AdminRequest plan, plan_group_call(request));
  // bot_id plays no part in planning and is moved out here, after the plan has finished reading
  // the request.
  co_return co_await client.call_json(std::move(request.bot_id), plan.method, std::move(plan.path),
                                      std::move(plan.body));
}

asio::awaitable<ApiResult<json::value>> guild_call(QqApiClient& client, GuildCallRequest request) {
  // The plan owns its strings and body, so nothing in it depends on the request once planning
  // returns. An error ends the coroutine here, before the client is used.
  CO_ASSIGN_OR_RETURN(AdminRequest plan, plan_guild_call(request));
  co_return co_await client.call_json(std::move(request.bot_id), plan.method, std::move(plan.path),
                                      std::move(plan.body));
}

}  // namespace talvik::qqapi
