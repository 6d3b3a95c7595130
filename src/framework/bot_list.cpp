/*
 * Builds the start-up bot list in three passes over one vector: overlay stored settings on the
 * file's bots, drop the deleted ones, then append bots that exist only in the store. The first and
 * last passes both read stored JSON through the decoder, so encoder and decoder must agree on
 * field names and key. The set of ids already listed is taken after the deletions and steers the
 * last pass. A setting that cannot be read costs at most its own overlay or restored bot, not the
 * whole list.
 */
#include "framework/bot_list.h"

#include <boost/json.hpp>

#include <unordered_set>

#include "core/log.h"
#include "store/store.h"

namespace talvik::framework {

namespace json = boost::json;

namespace {
constexpr std::string_view kTarget = "talvik";
constexpr std::string_view kOverride = "bot.override.";
constexpr std::string_view kDeleted = "bot.deleted.";

std::string setting(std::string_view prefix, std::string_view id) {
  std::string key(prefix);
  key += id;
  return key;
}
}  // namespace

std::string encode_bot_override(const core::BotConfig& bot, const core::CredentialKey* key) {
  auto bits = core::intents_bits(bot.intents);
  json::object o;
  o["appid"] = bot.id;
  // Without a key the secret is written as plain text, which the decoder accepts back only when it
  // too has no key or when unsealing lets plain values through.
  o["app_secret"] = key != nullptr ? core::seal(*key, bot.secret) : bot.secret;
  o["sandbox"] = bot.sandbox;
  o["intents"] = bits ? *bits : 0u;
  o["transport"] = core::transport_name(bot.transport);
  return json::serialize(o);
}

// The id comes from the setting's name; the object's own "appid" is not consulted. Fields that are
// missing or of the wrong type are passed over, while an unknown transport name or a secret that
// does not open rejects the whole object.
std::optional<core::BotConfig> decode_bot_override(std::string_view id, std::string_view text,
                                                   const core::CredentialKey* key,
                                                   core::BotTransport fallback) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  core::BotConfig bot;
  bot.id = std::string(id);
  bot.transport = fallback;
  if (const auto* t = o.if_contains("transport"); t != nullptr && t->is_string()) {
    auto transport = core::parse_transport(t->get_string());
    if (!transport) return std::nullopt;
    bot.transport = *transport;
  }
  if (const auto* s = o.if_contains("app_secret"); s != nullptr && s->is_string()) {
    std::string_view stored = s->get_string();
    if (key != nullptr) {
      auto plain = core::unseal(*key, stored);
      if (!plain) return std::nullopt;
      bot.secret = std::move(*plain);
    } else if (core::is_sealed(stored)) {
      // Without a key, sealed text must be refused here, or the ciphertext itself would be used as
      // the secret.
      return std::nullopt;
    } else {
      bot.secret = std::string(stored);
    }
  }
  if (const auto* s = o.if_contains("sandbox"); s != nullptr && s->is_bool())
    bot.sandbox = s->get_bool();
  if (const auto* i = o.if_contains("intents"); i != nullptr) {
    std::uint64_t bits = 0;
    if (i->is_uint64()) bits = i->get_uint64();
    // Boost.JSON parses a non-negative number that fits as int64, so 1174405120 arrives here;
    // uint64 appears only above the int64 range. Negative, fractional or non-numeric values leave
    // the bits at 0.
    if (i->is_int64() && i->get_int64() >= 0) bits = static_cast<std::uint64_t>(i->get_int64());
    bot.intents = core::intents_names(static_cast<std::uint32_t>(bits));
  }
  return bot;
}

std::vector<core::BotConfig> build_bot_list(const std::vector<core::BotConfig>& file_bots,
                                            store::Store& store, const core::CredentialKey* key) {
  std::vector<core::BotConfig> out;
  out.reserve(file_bots.size());
  std::size_t overlaid = 0;
  for (const auto& bot : file_bots) {
    core::BotConfig b = bot;
    // The outer test covers a failed read, the inner one an absent setting; both keep the file's
    // values.
    if (auto stored = store.config_get(setting(kOverride, bot.id)); stored && *stored) {
      if (auto o = decode_bot_override(bot.id, **stored, key, bot.transport)) {
        b.secret = std::move(o->secret);
        b.sandbox = o->sandbox;
        b.intents = std::move(o->intents);
        b.transport = o->transport;
        ++overlaid;
      } else {
        log::warn(kTarget, "管理面配置覆盖无法读取，沿用配置文件", {{"bot", bot.id}});
      }
    }
    out.push_back(std::move(b));
  }
  if (overlaid > 0) log::info(kTarget, "已回填管理面配置覆盖", {{"count", overlaid}});

  // The marker's presence is what counts, not its text. A failed read counts as not deleted, so
  // the bot stays.
  std::erase_if(out, [&](const core::BotConfig& b) {
    auto deleted = store.config_get(setting(kDeleted, b.id));
    return deleted && deleted->has_value();
  });

  std::unordered_set<std::string> present;
  for (const auto& b : out) present.insert(b.id);
  std::size_t restored = 0;
  if (auto all = store.config_list(kOverride)) {
    for (const auto& [k, value] : *all) {
      std::string id = k.substr(kOverride.size());
      if (id.empty() || present.contains(id)) continue;
      // A file bot removed above is no longer in `present`, so without this check its leftover
      // override would bring it back.
      auto deleted = store.config_get(setting(kDeleted, id));
      if (deleted && deleted->has_value()) continue;
      // A bot the platform mounted comes back through the node agent, with the platform's
      // token, or not at all: a panel setting of it (left by an older version) does not make
      // it a bot of the node's own.
      auto owner = store.config_get(setting("cloud.owner.", id));
      if (owner && owner->has_value()) {
        log::warn(kTarget, "平台托管机器人的管理面配置不予恢复", {{"bot", id}});
        continue;
      }
      auto bot = decode_bot_override(id, value, key);
      if (!bot) {
        log::warn(kTarget, "管理面配置覆盖无法读取，跳过", {{"bot", id}});
        continue;
      }
      // Recording the id keeps a repeated key from adding the same bot twice.
      present.insert(id);
      out.push_back(std::move(*bot));
      ++restored;
    }
  }
  if (restored > 0) log::info(kTarget, "已恢复管理面创建的实例", {{"count", restored}});
  return out;
}

}  // namespace talvik::framework
