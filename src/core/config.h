#pragma once
// The framework's configuration file: records, loading with ${NAME} expansion, checks, the
// intent groups of a bot, and the paths under the data folder.

#include <cstdint>
#include <filesystem>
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
  LogConfig log;
};

struct BotConfig {
  std::string id;      // QQ AppID, the bot id
  std::string secret;  // QQ AppSecret; empty for bots whose tokens are installed from outside
  bool sandbox = false;
  std::vector<std::string> intents;  // intent group names

  bool operator==(const BotConfig&) const = default;
};

struct AppsConfig {
  std::string dir;
};

struct Config {
  FrameworkConfig framework;
  std::vector<BotConfig> bots;
  AppsConfig apps;
};

}  // namespace talvik::core
