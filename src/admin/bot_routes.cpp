// Panel routes of the overview, the statistics, the event list, bot management, the QQ
// credential check, the developer-mode switch and debug injection.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <map>

#include "admin/env.h"
#include "admin/internal/routes.h"
#include "admin/sysinfo.h"
#include "core/bot_id.h"
#include "core/config.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "core/secretbox.h"
#include "gateway/manager.h"
#include "host/host.h"
#include "pipeline/pipeline.h"
#include "store/store.h"
#include "webhook/callback.h"

namespace talvik::admin::internal {

namespace {

// The routes that change, control or feed an existing bot give this answer before they look the id
// up or touch the bot.
constexpr std::string_view kNotYours = "这不是当前账号的机器人";
constexpr std::string_view kBadTransport = "transport 只能是 websocket 或 webhook";

// Turns group names into the bit set the panel works with; core::intents_names goes the other way
// in bots_create and bots_update. A group whose bit is 3 adds 8. A repeated name changes nothing,
// and an unknown one adds no bit.
std::uint32_t intents_of(const std::vector<std::string>& names) {
  std::uint32_t bits = 0;
  for (const auto& n : names) {
    for (const auto& g : core::kIntentGroups) {
      if (g.name == n) bits |= 1u << g.bit;
    }
  }
  return bits;
}

std::string masked(std::string_view id) { return core::mask_id(id, 3); }

// The "username" and "avatar" texts of a stored profile, or empty texts.
std::pair<std::string, std::string> profile_texts(const json::object* profile) {
  // A null pointer stands for a bot without a stored profile. A member that is missing or not a
  // string gives an empty text, so the panel gets both members in any case.
  if (!profile) return {};
  auto member = [&](std::string_view key) {
    const json::value* m = profile->if_contains(key);
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  return {member("username"), member("avatar")};
}

std::string override_key(std::string_view id) { return fmt::format("bot.override.{}", id); }

// Whether the platform mounted this bot through the control API (it has an owner there).
bool platform_mounted(const Services& s, std::string_view id) {
  if (!s.store) return false;
  auto owner = s.store->config_get(fmt::format("cloud.owner.{}", id));
  return owner && owner->has_value();
}
std::string deleted_key(std::string_view id) { return fmt::format("bot.deleted.{}", id); }

// The stored form of a bot made or changed in the panel, from which start-up rebuilds it.
std::string override_text(const Services& s, const core::BotConfig& bot) {
  // Holds the whole configuration, not a difference, and replaces the earlier text. Callers
  // therefore pass the complete bot as it is after the change, even when a single field was
  // edited.
  json::object o;
  o["appid"] = bot.id;
  // Start-up opens it again with the same key (bot list of the program entry).
  o["app_secret"] = s.credential_key ? core::seal(*s.credential_key, bot.secret) : bot.secret;
  o["sandbox"] = bot.sandbox;
  // Stored as a bit set, the form in which the panel sends intents, and not as the names kept in
  // BotConfig.
  o["intents"] = intents_of(bot.intents);
  o["transport"] = core::transport_name(bot.transport);
  return json::serialize(o);
}

// Writes the bot settings of one panel change in one transaction. A refused write is the
// caller's answer: a change the next start would not see must not be reported as made.
Status save_bot_settings(const Services& s, std::string_view id,
                         std::vector<store::Store::ConfigChange> changes) {
  if (!s.store) return {};
  auto st = s.store->config_apply(changes);
  if (st) return {};
  log::warn(kApiTarget, "机器人配置保存失败", {{"bot", id}, {"error", st.error().message()}});
  return make_error(st.error().code(), fmt::format("保存失败: {}", st.error().message()));
}

json::object sys_block(const Services& s, bool node_wide) {
  SystemSnapshot snap;
  if (s.sysinfo) snap = s.sysinfo->refresh();
  json::object o{{"cpu_percent", snap.cpu_percent},
                 {"cpu_cores", snap.cpu_cores},
                 {"mem_total", snap.mem_total},
                 {"mem_used", snap.mem_used},
                 {"proc_mem", snap.proc_mem},
                 {"proc_cpu", snap.proc_cpu},
                 {"os", snap.os}};
  // The database against its size budget, as the maintenance last measured them (every
  // minute): the overview is polled too often to ask SQLite each time. The whole node's
  // database is the operator's to see.
  if (s.store && node_wide) {
    const auto seen = s.store->budget_seen();
    o["db_used_bytes"] = seen.used_bytes;
    o["db_budget_bytes"] = seen.budget_bytes;
  }
  return o;
}

}  // namespace

asio::awaitable<PanelResult> overview(Request& r) {
  const Services& s = *r.s;
  std::vector<host::AppInfo> apps;
  if (s.host) apps = s.host->list_apps();

  json::object out;
  out["framework_version"] = kFrameworkVersion;
  out["uptime_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - s.started)
                         .count();
  out["apps_dir"] = s.apps_dir.string();
  out["dev_mode"] = s.dev_mode;

  auto profiles = config_objects(s, "bot.profile.");
  json::array bots;
  for (const auto& bot : s.bots->list()) {
    if (!can_access_bot(s, bot.id, r.call.cloud_user)) continue;
    json::object b;
    b["bot_id"] = bot.id;
    std::optional<gateway::BotState> state;
    if (s.manager) state = s.manager->bot_state(bot.id);
    b["state"] = state ? state->name() : std::string_view("stopped");
    b["detail"] =
        state && state->kind == gateway::BotState::Kind::kFatal ? state->reason : std::string();
    b["sandbox"] = bot.sandbox;
    b["intents"] = intents_of(bot.intents);
    b["transport"] = core::transport_name(bot.transport);
    if (bot.transport == core::BotTransport::kWebhook) {
      b["callback_path"] = webhook::callback_path(bot.id);
    }
    auto profile = profiles.find(bot.id);
    auto [nickname, avatar] = profile_texts(profile == profiles.end() ? nullptr : &profile->second);
    b["nickname"] = nickname;
    b["avatar"] = avatar;
    json::array names;
    for (const auto& app : apps) {
      // A refused package was never installed: it serves no bot.
      if (app.refused) continue;
      if (app.bots.empty() ||
          std::find(app.bots.begin(), app.bots.end(), bot.id) != app.bots.end()) {
        names.emplace_back(app.name);
      }
    }
    b["apps"] = std::move(names);
    bots.emplace_back(std::move(b));
  }
  out["bots"] = std::move(bots);

  json::array entries;
  const bool node_wide = caller_of(r.call.cloud_user, r.call.presented_token) == Caller::kOperator;
  const bool own_bots_only = !node_wide;
  std::map<std::string, json::object, std::less<>> metas, sources;
  std::map<std::string, std::string, std::less<>> in_flight, cpu_percent;
  if (!apps.empty()) {
    metas = config_objects(s, "app.meta.");
    sources = config_objects(s, "app.source.");
    if (node_wide) {
      in_flight = config_texts(s, kInFlightPrefix);
      cpu_percent = config_texts(s, kCpuPercentPrefix);
    }
  }
  const json::object none;
  for (auto& app : apps) {
    // A tenant sees the apps that serve its bots, bound to its bots only: other tenants' bot
    // ids are theirs. An app without bindings serves every bot.
    if (own_bots_only && !app.bots.empty()) {
      std::erase_if(app.bots,
                    [&](const std::string& b) { return !can_access_bot(s, b, r.call.cloud_user); });
      if (app.bots.empty()) continue;
    }
    auto meta = metas.find(app.name);
    auto source = sources.find(app.name);
    auto text_of = [&](const auto& texts) {
      auto it = texts.find(app.name);
      return it == texts.end() ? std::string_view() : std::string_view(it->second);
    };
    entries.emplace_back(app_entry(s, app, meta == metas.end() ? none : meta->second,
                                   source == sources.end() ? none : source->second,
                                   {text_of(in_flight), text_of(cpu_percent)}, node_wide));
  }
  out["apps"] = std::move(entries);
  out["sys"] = sys_block(s, node_wide);
  co_return json::value(std::move(out));
}

// Reads the counters for the requested time span, with 0 passed for a bound that is absent, and
// then cuts them down to what the caller may see.
asio::awaitable<PanelResult> stats(Request& r) {
  std::int64_t from = query_int(r.call.query, "from_ms").value_or(0);
  std::int64_t to = query_int(r.call.query, "to_ms").value_or(0);
  auto st = r.s->store->log_stats(from, to);
  // A failed read is returned as the error of the PanelResult and not as an answer with ok set to
  // false, unlike refusals in the bot routes below.
  if (!st) co_return std::unexpected(std::move(st).error());
  // In cloud-host mode a tenant's figures are its own bots'; the per-app counters mix every
  // tenant's traffic and are the operator's.
  const bool filtered = cloud_host_mode();
  const bool node_wide = caller_of(r.call.cloud_user, r.call.presented_token) == Caller::kOperator;
  json::array bots;
  for (const auto& b : st->bots) {
    if (filtered && !can_access_bot(*r.s, b.bot_id, r.call.cloud_user)) continue;
    bots.emplace_back(json::object{{"bot_id", b.bot_id},
                                   {"events_in", b.events_in},
                                   {"replies_out", b.replies_out},
                                   {"errors", b.errors}});
  }
  json::array apps;
  // For other callers the loop runs over an empty vector, so "apps" is still present in the
  // answer. The conditional yields a temporary, which the range-based for keeps alive until the
  // loop ends.
  for (const auto& a : node_wide ? st->apps : std::vector<store::AppStats>{}) {
    apps.emplace_back(
        json::object{{"app", a.app}, {"replies_out", a.replies_out}, {"errors", a.errors}});
  }
  co_return json::value(json::object{{"bots", std::move(bots)}, {"apps", std::move(apps)}});
}

asio::awaitable<PanelResult> stats_series(Request& r) {
  // Without a parameter the buckets are one hour wide: 3,600,000 ms.
  std::int64_t bucket = query_int(r.call.query, "bucket_ms").value_or(3600000);
  std::int64_t from = query_int(r.call.query, "from_ms").value_or(0);
  std::int64_t to = query_int(r.call.query, "to_ms").value_or(0);
  // The series counts every bot of the node; in cloud-host mode that is the operator's.
  if (caller_of(r.call.cloud_user, r.call.presented_token) != Caller::kOperator) {
    // The same shape with no buckets, so the panel can treat it like a period without traffic.
    co_return json::value(json::object{{"buckets", json::array()}});
  }
  auto series = r.s->store->log_series(bucket, from, to);
  if (!series) co_return std::unexpected(std::move(series).error());
  json::array buckets;
  buckets.reserve(series->size());
  for (const auto& b : *series) {
    buckets.emplace_back(json::object{{"ts", b.ts},
                                      {"events_in", b.events_in},
                                      {"replies_out", b.replies_out},
                                      {"errors", b.errors}});
  }
  co_return json::value(json::object{{"buckets", std::move(buckets)}});
}

namespace {

// The bots `cloud_user` owns (can_access_bot's rule, for every bot at once); none without one.
Result<std::vector<std::string>> owned_bots(const Services& s,
                                            const std::optional<std::string>& cloud_user) {
  std::vector<std::string> ids;
  if (!cloud_user || !s.store) return ids;
  constexpr std::string_view kOwnerPrefix = "cloud.owner.";
  ASSIGN_OR_RETURN(auto owners, s.store->config_list(kOwnerPrefix));
  for (auto& [key, owner] : owners) {
    if (!owner.empty() && owner == *cloud_user && key.size() > kOwnerPrefix.size()) {
      ids.push_back(key.substr(kOwnerPrefix.size()));
    }
  }
  return ids;
}

}  // namespace

asio::awaitable<PanelResult> events_recent(Request& r) {
  const Services& s = *r.s;
  const std::string& q = r.call.query;
  // One millisecond short of now: a row stored later in this millisecond belongs to the next
  // poll, so polls that pass server_now_ms back as after_ms neither miss nor repeat a row.
  std::int64_t cut = s.now_ms() - 1;
  store::LogFilter f;
  f.since = query_int(q, "after_ms");
  f.until = cut;
  f.bot_id = query_param(q, "bot_id");
  f.app = query_param(q, "app");
  f.direction = query_param(q, "direction");
  f.scene = query_param(q, "scene");
  f.correlation_id = query_param(q, "correlation_id");
  f.audit_id = query_param(q, "audit_id");
  auto limit = query_int(q, "limit");
  f.limit = limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 30;

  if (cloud_host_mode()) {
    // A tenant's bots, chosen in the query itself: filtered after its limit, another tenant's
    // burst would leave this one an empty page.
    auto owned = owned_bots(s, r.call.cloud_user);
    if (!owned) co_return std::unexpected(std::move(owned).error());
    f.bot_ids = std::move(*owned);
  }
  auto rows = s.store->log_query(f);
  if (!rows) co_return std::unexpected(std::move(rows).error());

  // The whole answer lives in one arena that goes with it: a page of 200 rows is some 2,000
  // small strings, and this is the route every open panel polls.
  json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
  auto text = [&](const std::optional<std::string>& v) {
    return v ? json::value(json::string_view(*v), sp) : json::value(nullptr, sp);
  };
  json::array out(sp);
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    json::object& o = out.emplace_back(json::object(sp)).get_object();
    o.reserve(10);
    o.emplace("ts", row.ts);
    o.emplace("bot_id", json::string_view(row.bot_id));
    o.emplace("app", text(row.app));
    o.emplace("direction", json::string_view(row.direction));
    o.emplace("scene", json::string_view(row.scene));
    o.emplace("target", json::string_view(row.target));
    o.emplace("status", json::string_view(row.status));
    o.emplace("detail", text(row.detail));
    o.emplace("correlation_id", text(row.correlation_id));
    o.emplace("audit_id", text(row.audit_id));
  }
  json::object answer_obj(sp);
  answer_obj.emplace("rows", std::move(out));
  answer_obj.emplace("server_now_ms", cut);
  co_return json::value(std::move(answer_obj));
}

asio::awaitable<PanelResult> bots_create(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  auto id_in = f.text("bot_id");
  auto secret = f.text("app_secret");
  auto sandbox = f.boolean("sandbox");
  auto intents = f.unsigned_int("intents");
  auto transport_in = f.text("transport");
  if (!f.ok()) co_return bad_request(f.error());

  if (cloud_host_mode()) co_return answer(false, "云服务商机器上的机器人由挂载产生");
  std::string id(trim(id_in.value_or("")));
  if (id.empty()) co_return answer(false, "bot_id 不能为空");
  if (!accept_bot_id(id, "panel")) co_return answer(false, core::kBadBotId);
  if (!secret || secret->empty()) co_return answer(false, "app_secret 不能为空");
  if (s.bots->contains(id)) co_return answer(false, fmt::format("机器人 {} 已存在", masked(id)));
  auto transport = core::parse_transport(transport_in.value_or("websocket"));
  if (!transport) co_return answer(false, kBadTransport);

  core::BotConfig bot;
  bot.id = id;
  bot.secret = *secret;
  bot.sandbox = sandbox.value_or(false);
  bot.transport = *transport;
  // The panel always sends a bit set; without one the bot gets the groups the panel offers
  // by default for a new bot.
  bot.intents = intents
                    ? core::intents_names(static_cast<std::uint32_t>(*intents))
                    : std::vector<std::string>{"group_member", "group_and_c2c", "message_audit"};

  if (!s.bots->insert(bot)) {
    // Another create for the same id won the race.
    co_return answer(false, fmt::format("机器人 {} 已存在", masked(id)));
  }
  if (auto saved = save_bot_settings(
          s, id, {{override_key(id), override_text(s, bot)}, {deleted_key(id), std::nullopt}});
      !saved) {
    s.bots->remove(id);
    co_return answer(false, saved.error().message());
  }
  qq_register_bot(s, bot);

  std::string detail;
  bool ok = true;
  if (auto started = s.manager->start_bot(bot); started) {
    detail = "已创建并启动会话";
  } else {
    ok = false;
    detail = fmt::format("机器人配置已保存但启动失败，可修正后重试: {}", started.error().message());
  }
  audit(s, "bot.create", id, detail.empty() ? std::string_view("机器人创建结果未知") : detail);
  co_return answer(ok, detail);
}

asio::awaitable<PanelResult> bots_update(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  std::string id(trim(f.text("bot_id").value_or("")));
  auto secret = f.text("app_secret");
  auto sandbox = f.boolean("sandbox");
  auto intents = f.unsigned_int("intents");
  auto transport_in = f.text("transport");
  if (!f.ok()) co_return bad_request(f.error());

  if (!accept_bot_id(id, "panel")) co_return answer(false, core::kBadBotId);
  if (!can_access_bot(s, id, r.call.cloud_user)) co_return answer(false, kNotYours);
  if (!secret && !sandbox && !intents && !transport_in) {
    co_return answer(false, "app_secret/sandbox/intents/transport 至少提供一项");
  }
  // A bot the platform mounted runs on the platform's token and belongs to the platform's job:
  // a secret or transport of the tenant's would keep it answering after the platform stopped
  // it, and a panel setting of it would bring it back after a restart as a bot of the node's
  // own, without an owner. Its other settings change for the running session only.
  const bool mounted = platform_mounted(s, id);
  if (mounted && (secret || transport_in)) {
    co_return answer(false, "平台托管的机器人不能修改 app_secret 或 transport");
  }
  std::optional<core::BotTransport> transport;
  if (transport_in) {
    transport = core::parse_transport(*transport_in);
    if (!transport) co_return answer(false, kBadTransport);
  }
  std::vector<std::string> changed;
  core::BotConfig before;
  auto updated = s.bots->modify(id, [&](core::BotConfig& bot) {
    before = bot;
    if (secret) {
      bot.secret = *secret;
      changed.emplace_back("app_secret");
    }
    if (sandbox) {
      bot.sandbox = *sandbox;
      changed.emplace_back("sandbox");
    }
    if (intents) {
      bot.intents = core::intents_names(static_cast<std::uint32_t>(*intents));
      changed.emplace_back("intents");
    }
    if (transport) {
      bot.transport = *transport;
      changed.emplace_back("transport");
    }
  });
  if (!updated) co_return answer(false, fmt::format("机器人 {} 未在配置中", masked(id)));
  if (auto saved = mounted
                       ? Status{}
                       : save_bot_settings(s, id, {{override_key(id), override_text(s, *updated)}});
      !saved) {
    s.bots->modify(id, [&](core::BotConfig& bot) { bot = before; });
    co_return answer(false, saved.error().message());
  }
  qq_register_bot(s, *updated);

  std::string outcome = "未运行";
  std::string restart_error;
  if (s.manager->bot_state(id)) {
    (void)co_await s.manager->stop_bot(id);
    if (auto started = s.manager->start_bot(*updated); started) {
      outcome = "已重建会话";
    } else {
      restart_error = started.error().message();
      outcome = fmt::format("会话重建失败: {}", restart_error);
    }
  }
  std::string fields = fmt::format("{}", fmt::join(changed, ","));
  audit(s, "bot.update", id, fmt::format("热更新字段: {}（{}）", fields, outcome));
  std::string detail = fmt::format("已更新: {}", fields);
  // The change is saved either way; a session that could not be rebuilt must not pass
  // unnoticed.
  if (!restart_error.empty()) detail += fmt::format("；会话重建失败: {}", restart_error);
  co_return answer(true, detail);
}

asio::awaitable<PanelResult> bots_delete(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  std::string id(trim(f.text("bot_id").value_or("")));
  if (!f.ok()) co_return bad_request(f.error());

  if (!accept_bot_id(id, "panel")) co_return answer(false, core::kBadBotId);
  if (!can_access_bot(s, id, r.call.cloud_user)) co_return answer(false, kNotYours);
  if (!s.bots->contains(id))
    co_return answer(false, fmt::format("机器人 {} 未在配置中", masked(id)));
  // Stored first: a bot whose deletion was not saved keeps running, as it would come back
  // at the next start.
  if (auto saved =
          save_bot_settings(s, id, {{override_key(id), std::nullopt}, {deleted_key(id), "1"}});
      !saved) {
    co_return answer(false, saved.error().message());
  }
  (void)co_await s.manager->stop_bot(id);
  s.bots->remove(id);
  qq_unregister_bot(s, id);
  audit(s, "bot.delete", id, "配置已删除，会话已停止");
  co_return answer(true, "已删除");
}

asio::awaitable<PanelResult> bots_control(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  std::string id(trim(f.text("bot_id").value_or("")));
  std::string action = f.text("action").value_or("");
  if (!f.ok()) co_return bad_request(f.error());

  if (!accept_bot_id(id, "panel")) co_return answer(false, core::kBadBotId);
  if (!can_access_bot(s, id, r.call.cloud_user)) co_return answer(false, kNotYours);
  if (action == "start") {
    auto bot = s.bots->find(id);
    if (!bot) co_return answer(false, fmt::format("机器人 {} 未在配置中", masked(id)));
    if (auto started = s.manager->start_bot(*bot); !started) {
      co_return answer(false, started.error().message());
    }
    audit(s, "bot.start", id, "会话启动");
    co_return answer(true, "已启动");
  }
  if (action == "stop") {
    auto begun = std::chrono::steady_clock::now();
    auto stopped = co_await s.manager->stop_bot(id);
    if (!stopped) co_return answer(false, stopped.error().message());
    // The manager aborts a session that outlives its five seconds and still reports success.
    if (std::chrono::steady_clock::now() - begun >= std::chrono::seconds(5)) {
      co_return answer(false, "停止超时（5s 未退出）");
    }
    audit(s, "bot.stop", id, "会话停止");
    co_return answer(true, "已停止");
  }
  co_return answer(false, fmt::format("未知动作: {}（start/stop）", action));
}

asio::awaitable<PanelResult> qq_credential_check(Request& r) {
  Fields f(r.body);
  std::string id(trim(f.text("bot_id").value_or("")));
  std::string secret(trim(f.text("app_secret").value_or("")));
  if (!f.ok()) co_return bad_request(f.error());
  if (id.empty()) co_return answer(false, "QQ AppID 不能为空");
  if (!accept_bot_id(id, "panel")) co_return answer(false, core::kBadBotId);
  if (secret.empty()) co_return answer(false, "QQ AppSecret 不能为空");

  const std::string caller = r.call.cloud_user ? "tenant:" + *r.call.cloud_user : "operator";
  // Each check is a call to QQ's token endpoint: a caller may neither flood it from the node
  // nor use the node to try secrets in bulk.
  if (std::int64_t wait = r.s->credential_checks->take(caller, r.s->now_ms()); wait > 0) {
    static log::Throttle limited;
    std::uint64_t since_last = 0;
    if (limited.count(&since_last)) {
      log::warn(kApiTarget, "QQ 凭证验证过于频繁，已拒绝",
                {{"caller", r.call.cloud_user ? "tenant" : "operator"}, {"count", since_last}});
    }
    co_return answer(false, fmt::format("QQ 凭证验证过于频繁，请 {} 秒后再试", wait));
  }
  auto checked = co_await qq_check_credentials(*r.s, id, secret);
  if (checked) co_return answer(true, "QQ 凭证验证成功");
  const std::string lower = core::lower(checked.error().message());
  if (checked.error().message().find("凭证无效") != std::string::npos ||
      lower.find("invalid appid") != std::string::npos) {
    co_return answer(false, "QQ AppID 或 AppSecret 无效，请检查后重试");
  }
  log::warn(kApiTarget, "QQ 凭证验证未完成", {{"error", checked.error().message()}});
  co_return answer(false, "暂时无法验证 QQ 凭证，请检查网络连接后重试");
}

// Stores the switch for the next start and leaves the running process as it is. A request without
// "enabled" turns the mode off.
asio::awaitable<PanelResult> dev_mode(Request& r) {
  const Services& s = *r.s;
  Fields f(r.body);
  bool enabled = f.boolean("enabled").value_or(false);
  if (!f.ok()) co_return bad_request(f.error());
  if (auto st = s.store->config_set("fw.dev_mode", enabled ? "1" : "0"); !st) {
    co_return answer(false, fmt::format("保存失败: {}", st.error().message()));
  }
  std::string detail =
      enabled ? "开发者模式已开启（重启框架后生效）" : "开发者模式已关闭（重启框架后生效）";
  audit(s, "config.dev_mode", "fw", detail);
  json::object o;
  o["ok"] = true;
  o["detail"] = detail;
  // The stored and the running value, side by side. After switching on in a process started
  // without the mode, pending is true and active is false until the restart.
  o["dev_mode_pending"] = enabled;
  o["dev_mode_active"] = s.dev_mode;
  co_return json::value(std::move(o));
}

asio::awaitable<PanelResult> debug_inject(Request& r) {
  const Services& s = *r.s;
  const json::object& b = r.body;
  auto text_of = [&](std::string_view key) {
    const json::value* v = b.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string bot_id = text_of("bot_id");
  std::string event_type = text_of("event_type");
  if (bot_id.empty() || event_type.empty()) {
    co_return answer(false, "bot_id 与 event_type 不能为空");
  }
  if (!accept_bot_id(bot_id, "panel")) co_return answer(false, core::kBadBotId);
  // An injected event reaches the apps as this bot's event, and their replies go out as the
  // bot: in cloud-host mode only the bot's owner may do that.
  if (!can_access_bot(s, bot_id, r.call.cloud_user)) co_return answer(false, kNotYours);
  std::string id = text_of("id");
  if (id.size() > proto::kMaxIdBytes || bot_id.size() > proto::kMaxIdBytes) {
    co_return answer(false, fmt::format("id 超过 {} 字节，已拒绝", proto::kMaxIdBytes));
  }
  if (id.empty()) id = fmt::format("debug-{}", s.now_ms());
  const json::value* data = b.if_contains("data");
  // The pipeline would drop such an event without a trace: say so here instead of "injected".
  if (data != nullptr) {
    if (auto refused = pipeline::check_event_ids(id, *data))
      co_return answer(false, refused->message());
  }

  gateway::DispatchEvent ev{event_type, id, data ? *data : json::value(nullptr)};
  if (auto st = s.manager->inject_event(bot_id, std::move(ev)); !st) {
    co_return answer(false, st.error().message());
  }
  audit(s, "debug.inject", bot_id, fmt::format("注入事件 {} ({})", event_type, id));
  json::object o;
  o["ok"] = true;
  o["detail"] = fmt::format("事件 {} 已注入管道", event_type);
  o["id"] = id;
  co_return json::value(std::move(o));
}

}  // namespace talvik::admin::internal
