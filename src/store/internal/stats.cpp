/*
 * Splits a time range into whole hours and partial ends, and sums row counts into per-bot, per-app
 * and per-bucket figures. Both folds share one rule for what counts as an event, a reply or an
 * error, and remember the record they touched last, so a run of rows with the same key skips the
 * map lookup.
 */
#include "store/internal/stats.h"

#include <algorithm>
#include <limits>

#include "store/internal/schema.h"

namespace talvik::store::internal {
namespace {

using schema::hour_floor;
using schema::kHourMs;

void fold_counts(std::string_view direction, std::string_view status, std::int64_t n,
                 std::int64_t& events_in, std::int64_t& replies_out, std::int64_t& errors) {
  if (direction == "in") {
    events_in += n;
  } else if (direction == "out") {
    // A pending reply counts as a reply already; an outbound row with a status not named here
    // counts nowhere.
    if (status == "sent" || status == "pending") {
      replies_out += n;
    } else if (status == "error") {
      errors += n;
    }
  }
}

}  // namespace

RangeSplit split_range(std::int64_t from, std::int64_t to) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  RangeSplit r;
  const std::int64_t start = std::max<std::int64_t>(from, 0);
  // Rounding up from here would overflow, so the whole range is left to the rows.
  if (start > kMax - kHourMs) return r;
  // Rounds up to a full hour: 1 gives 3600000, and 3600000 stays as it is.
  r.lo = hour_floor(start + kHourMs - 1);
  // An hour is whole only if `to` reaches its last millisecond: 7199999 gives 7200000, but 7199998
  // gives 3600000.
  r.hi = to == kMax ? kMax : (to < 0 ? 0 : hour_floor(to + 1));
  return r;
}

void StatsFold::add(std::string_view bot_id, const std::string_view* app_name,
                    std::string_view direction, std::string_view status, std::int64_t n) {
  if (bot == nullptr || bot->bot_id != bot_id) {
    auto it = bots.find(bot_id);
    if (it == bots.end()) {
      it = bots.emplace(std::string(bot_id), BotStats{std::string(bot_id)}).first;
    }
    // Map nodes do not move on later inserts, so the kept pointer stays valid.
    bot = &it->second;
  }
  fold_counts(direction, status, n, bot->events_in, bot->replies_out, bot->errors);
  if (direction != "out" || app_name == nullptr) return;
  if (app == nullptr || app->app != *app_name) {
    auto it = apps.find(*app_name);
    if (it == apps.end()) {
      it = apps.emplace(std::string(*app_name), AppStats{std::string(*app_name)}).first;
    }
    app = &it->second;
  }
  std::int64_t events_in = 0;
  fold_counts(direction, status, n, events_in, app->replies_out, app->errors);
}

LogStats StatsFold::take() {
  LogStats stats;
  stats.bots.reserve(bots.size());
  // Moves the records out, so the fold must not be used afterwards.
  for (auto& [id, b] : bots) stats.bots.push_back(std::move(b));
  stats.apps.reserve(apps.size());
  for (auto& [name, a] : apps) stats.apps.push_back(std::move(a));
  return stats;
}

void SeriesFold::add(std::int64_t ts, std::string_view direction, std::string_view status,
                     std::int64_t n) {
  // Truncating division, as SQL's integer division does.
  const std::int64_t start = (ts / bucket_ms) * bucket_ms;
  if (b == nullptr || b->ts != start) {
    b = &buckets.try_emplace(start, SeriesBucket{start}).first->second;
  }
  fold_counts(direction, status, n, b->events_in, b->replies_out, b->errors);
}

std::vector<SeriesBucket> SeriesFold::take() const {
  std::vector<SeriesBucket> out;
  out.reserve(buckets.size());
  for (const auto& [start, bucket] : buckets) out.push_back(bucket);
  return out;
}

}  // namespace talvik::store::internal
