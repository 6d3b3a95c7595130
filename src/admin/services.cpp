#include "admin/services.h"

#include <algorithm>
#include <cmath>

namespace talvik::admin {

std::vector<core::BotConfig> BotList::list() const {
  std::shared_lock lock(mu_);
  return bots_;
}

std::vector<std::string> BotList::ids() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(bots_.size());
  for (const auto& b : bots_) out.push_back(b.id);
  return out;
}

std::optional<core::BotConfig> BotList::find(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const auto& b : bots_) {
    if (b.id == id) return b;
  }
  return std::nullopt;
}

bool BotList::contains(std::string_view id) const {
  std::shared_lock lock(mu_);
  return std::any_of(bots_.begin(), bots_.end(), [&](const auto& b) { return b.id == id; });
}

std::size_t BotList::size() const {
  std::shared_lock lock(mu_);
  return bots_.size();
}

void BotList::upsert(core::BotConfig bot) {
  std::unique_lock lock(mu_);
  for (auto& b : bots_) {
    if (b.id == bot.id) {
      // Assigning in place keeps the bot's position in the list.
      b = std::move(bot);
      return;
    }
  }
  bots_.push_back(std::move(bot));
}

// The search and the append share one exclusive lock, so two concurrent inserts of the same new id
// cannot both succeed.
bool BotList::insert(core::BotConfig bot) {
  std::unique_lock lock(mu_);
  for (const auto& b : bots_) {
    if (b.id == bot.id) return false;
  }
  bots_.push_back(std::move(bot));
  return true;
}

bool BotList::remove(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(bots_.begin(), bots_.end(), [&](const auto& b) { return b.id == id; });
  if (it == bots_.end()) return false;
  bots_.erase(it);
  return true;
}

// `change` must not call back into this list: the mutex is not recursive. It should also leave the
// id alone, as duplicates are not checked again here.
std::optional<core::BotConfig> BotList::modify(
    std::string_view id, const std::function<void(core::BotConfig&)>& change) {
  std::unique_lock lock(mu_);
  for (auto& b : bots_) {
    if (b.id == id) {
      change(b);
      return b;
    }
  }
  return std::nullopt;
}

std::int64_t RateLimiter::take(const std::string& caller, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  // Callers are verified tenants and the operator; still, the table never grows unbounded.
  if (buckets_.size() > 10'000) buckets_.clear();
  Bucket& b = buckets_.try_emplace(caller, Bucket{burst_, now_ms}).first->second;
  if (now_ms > b.at_ms) {
    b.tokens = std::min(burst_, b.tokens + static_cast<double>(now_ms - b.at_ms) / refill_ms_);
    b.at_ms = now_ms;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  return static_cast<std::int64_t>(std::ceil((1 - b.tokens) * refill_ms_ / 1000.0));
}

std::int64_t Services::now_ms() const {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Services::effective_web_token() const {
  std::string token = web_token ? web_token->get() : std::string();
  bool blank = std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
  // An empty token counts as blank too, since all_of is true for an empty range. Otherwise the
  // text is returned untrimmed: " ab " keeps its spaces.
  return blank ? std::string() : token;
}

}  // namespace talvik::admin
