#pragma once
// The statistics folds: counts of message-log rows (each row, or an hourly counter standing for
// n of them) folded into per-bot, per-app and per-bucket figures, and where a range of times
// is read from. Plain C++: the SQL that feeds them stays with Store::log_stats and log_series.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace talvik::store::internal {

// Where a range of times is read from: whole hours from the hourly counters, the partial hours
// at either end from the rows themselves. Times before the epoch are always read from rows.
struct RangeSplit {
  std::int64_t lo = 0;  // counters cover [lo, hi); none when lo >= hi
  std::int64_t hi = 0;
  bool counters() const { return lo < hi; }
};

// `to` is inclusive; INT64_MAX means no upper bound.
RangeSplit split_range(std::int64_t from, std::int64_t to);

// Folds row counts into per-bot and per-app statistics; ordered maps give the records in bot
// and app order, std::less<> finds without copying.
struct StatsFold {
  std::map<std::string, BotStats, std::less<>> bots;
  std::map<std::string, AppStats, std::less<>> apps;
  BotStats* bot = nullptr;
  AppStats* app = nullptr;

  // `app_name` null: a row without an app.
  void add(std::string_view bot_id, const std::string_view* app_name, std::string_view direction,
           std::string_view status, std::int64_t n);
  LogStats take();
};

// Folds row counts into buckets of `bucket_ms` by their start.
struct SeriesFold {
  std::int64_t bucket_ms;
  std::map<std::int64_t, SeriesBucket> buckets;
  SeriesBucket* b = nullptr;

  void add(std::int64_t ts, std::string_view direction, std::string_view status, std::int64_t n);
  std::vector<SeriesBucket> take() const;
};

}  // namespace talvik::store::internal
