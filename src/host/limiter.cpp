/*
 * Limits active messages with a fixed window per key, remembers streamed messages for a bounded
 * time, and sums usage per app. The three tables are independent: each has its own mutex, held for
 * a whole public call, and the caller passes in the time where it matters. Cleanup has no timer;
 * it runs inside the calls that add entries.
 */
#include "host/limiter.h"

#include <fmt/format.h>

#include <algorithm>

namespace talvik::host {

ActiveQuota active_quota(TargetKind kind) noexcept {
  switch (kind) {
    case TargetKind::kUser: return {60000, 20};
    case TargetKind::kGroup: return {60000, 20};
    case TargetKind::kChannel: return {1000, 5};
    case TargetKind::kDirect: return {86400000, 2};
  }
  return {60000, 20};
}

bool ActiveLimiter::admit(std::string_view bot, TargetKind kind, std::string_view target_id,
                          std::int64_t now_ms) {
  // The key is unambiguous: bot ids are decimal, the kind is one digit, and '\n' separates.
  std::string key = fmt::format("{}\n{}\n{}", bot, static_cast<int>(kind), target_id);
  ActiveQuota quota = active_quota(kind);
  std::lock_guard lock(mu_);
  // Sweeping comes before the emplace, so the iterator and the reference taken below cannot be
  // invalidated by it.
  if (windows_.size() >= sweep_at_) sweep_locked(now_ms);
  auto [it, fresh] = windows_.try_emplace(std::move(key), Window{now_ms, 0, kind});
  Window& w = it->second;
  // A fresh window has count 0 and passes straight to the increment. For a group, start 0 and
  // count 20 refuse at 59999 ms; at 60000 the window restarts and admits.
  if (!fresh && now_ms - w.start_ms >= quota.window_ms) {
    w.start_ms = now_ms;
    w.count = 0;
  } else if (w.count >= quota.limit) {
    return false;
  }
  ++w.count;
  return true;
}

void ActiveLimiter::sweep_locked(std::int64_t now_ms) {
  std::erase_if(windows_, [&](const auto& kv) {
    return now_ms - kv.second.start_ms >= active_quota(kv.second.kind).window_ms;
  });
  // Doubling the survivors keeps full scans rare: 3000 left gives 6000, 100 left gives the floor
  // of 4096.
  sweep_at_ = std::max<std::size_t>(4096, windows_.size() * 2);
}

void StreamTable::insert(std::string stream_msg_id, Origin origin, std::int64_t now_ms) {
  origin.inserted_ms = now_ms;
  std::lock_guard lock(mu_);
  // An entry exactly 600000 ms old stays.
  std::erase_if(entries_,
                [&](const auto& kv) { return now_ms - kv.second.inserted_ms > kMaxAgeMs; });
  entries_.insert_or_assign(std::move(stream_msg_id), std::move(origin));
}

std::optional<StreamTable::Origin> StreamTable::find(std::string_view stream_msg_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(stream_msg_id);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy, since the entry may be erased once the lock is released.
  return it->second;
}

void StreamTable::remove(std::string_view stream_msg_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(stream_msg_id);
  if (it != entries_.end()) entries_.erase(it);
}

std::size_t StreamTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void UsageCounters::add(std::string_view app, std::uint64_t qty) {
  if (qty == 0) return;
  std::lock_guard lock(mu_);
  auto it = counts_.find(app);
  if (it == counts_.end()) it = counts_.emplace(std::string(app), 0).first;
  it->second += qty;
}

std::uint64_t UsageCounters::get(std::string_view app) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(app);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace talvik::host
