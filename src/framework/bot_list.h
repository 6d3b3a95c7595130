#pragma once
// The bot list at start: the configuration file's bots, overlaid with what the panel changed
// (stored as framework settings), minus the bots deleted in the panel, plus the bots created
// there.

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/secretbox.h"

namespace talvik::store {
class Store;
}

namespace talvik::framework {

// The stored form of a bot created or edited in the panel: the JSON object of the setting
// "bot.override.<id>" with appid, app_secret, sandbox, intents (a bit set) and transport
// ("websocket" or "webhook"). The secret is sealed with the credential key when one is given.
std::string encode_bot_override(const core::BotConfig& bot, const core::CredentialKey* key);
// nullopt when the text is not such an object, its secret does not open with the key or its
// transport is not a known name. An object stored before transports existed has none and
// gets `fallback` (the configuration file's choice when it overlays a file's bot).
std::optional<core::BotConfig> decode_bot_override(
    std::string_view id, std::string_view json, const core::CredentialKey* key,
    core::BotTransport fallback = core::BotTransport::kWebsocket);

// Builds the list and logs "已回填管理面配置覆盖" / "已恢复管理面创建的实例" with their
// counts. Storage errors while reading settings leave the file's bots as they are.
std::vector<core::BotConfig> build_bot_list(const std::vector<core::BotConfig>& file_bots,
                                            store::Store& store, const core::CredentialKey* key);

}  // namespace talvik::framework
