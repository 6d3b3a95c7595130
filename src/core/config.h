#pragma once
// The framework's configuration file: records, loading with ${NAME} expansion, checks, the
// intent groups of a bot, and the paths under the data folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvik::core {

struct LogConfig {
  std::string level = "info";   // filter directive, e.g. "info,talvik_pipeline=debug"
  std::string format = "text";  // "json" in any letter case selects JSON lines
  std::string file;             // empty: console only
};

struct FrameworkConfig {
  std::string data_dir;
  std::int64_t message_log_retention_days = 0;
  std::int64_t message_log_max_rows = 0;
  std::int64_t message_log_per_app_max_rows = 0;
  std::int64_t log_file_retention_days = 0;
  // The database's size budget in MiB, kept by pruning the oldest message-log rows: 0 is the
  // default, the smaller of 2 GiB and a tenth of the data folder's disk; negative turns it off.
  std::int64_t db_budget_mb = 0;
  LogConfig log;
};

// How QQ delivers a bot's events: its WebSocket gateway session, or HTTP callbacks that QQ
// POSTs to the panel listener (signed with a key derived from the AppSecret).
enum class BotTransport { kWebsocket, kWebhook };

// "websocket" or "webhook".
std::string_view transport_name(BotTransport transport) noexcept;
// The transport spelled exactly "websocket" or "webhook"; nullopt for anything else.
std::optional<BotTransport> parse_transport(std::string_view text) noexcept;

struct BotConfig {
  std::string id;      // QQ AppID, the bot id
  std::string secret;  // QQ AppSecret; empty for bots whose tokens are installed from outside
  bool sandbox = false;
  std::vector<std::string> intents;  // intent group names
  BotTransport transport = BotTransport::kWebsocket;

  bool operator==(const BotConfig&) const = default;
};

struct AppsConfig {
  std::string dir;
  // "process" or "inprocess": where apps run unless the operator set one otherwise; empty:
  // process in cloud-host mode, inprocess elsewhere.
  std::string isolation;
};

struct Config {
  FrameworkConfig framework;
  std::vector<BotConfig> bots;
  AppsConfig apps;
  // What the file got away with: one line per unknown key (with its path and line) and per
  // ${NAME} left unexpanded. The file still loads; the caller logs these at WARN once logging
  // is up.
  std::vector<std::string> warnings;
};

// Reads, expands, parses and checks the configuration file. Every failure (unreadable file,
// text that is not UTF-8, bad YAML, a missing or duplicated key, a value of the wrong type, a
// failed check of `validate_config`) comes back as an error whose message is the one Chinese
// line to show the user: "配置文件 <file> 第 L 行第 C 列 <key path>: <what>" where there is a
// position. Unknown keys are ignored, and listed in `warnings`.
Result<Config> load_config(const std::filesystem::path& path);

// Replaces every ${NAME} whose environment variable is set (and valid UTF-8) with its value.
// Unset references and an unclosed "${" stay as written; values are not expanded again.
std::string expand_env(std::string_view text);

// The same, also listing the references left as written (1-based line of each; references on
// lines that are YAML comments are not listed).
struct UnsetReference {
  std::string name;
  std::size_t line = 0;
};
std::string expand_env(std::string_view text, std::vector<UnsetReference>& unset);

// The checks made after parsing, in file order; the first failure is returned.
Status validate_config(const Config& config);

// "abc***xyz" for keep 3; "****" when the text has at most 2 * keep bytes. Cuts fall on
// UTF-8 character boundaries.
std::string mask_id(std::string_view text, std::size_t keep);

// The gateway intent groups a bot can subscribe to, in the order in which they are listed.
struct IntentGroup {
  std::string_view name;
  int bit;
};
inline constexpr std::array<IntentGroup, 12> kIntentGroups = {{
    {"guilds", 0},
    {"guild_members", 1},
    {"guild_messages", 9},
    {"guild_message_reactions", 10},
    {"direct_message", 12},
    {"group_member", 24},
    {"group_and_c2c", 25},
    {"interaction", 26},
    {"message_audit", 27},
    {"forums", 28},
    {"audio_action", 29},
    {"public_guild_messages", 30},
}};

// OR of the bits of the named groups; an empty list gives 0. An unknown name fails with the
// text that lists the valid names.
Result<std::uint32_t> intents_bits(const std::vector<std::string>& names);
// The names of the groups whose bits are set, in table order; other bits are dropped.
std::vector<std::string> intents_names(std::uint32_t bits);

// The two files under the data folder. Nothing else builds these names.
std::filesystem::path db_path(const std::filesystem::path& data_dir);
std::filesystem::path secretbox_key_path(const std::filesystem::path& data_dir);

}  // namespace talvik::core
