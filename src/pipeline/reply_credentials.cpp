#include "pipeline/reply_credentials.h"

#include <functional>

namespace talvik::pipeline {
namespace {

std::size_t shard_index(std::string_view key, std::size_t shards) {
  return std::hash<std::string_view>{}(key) % shards;
}

}  // namespace

std::string table_key(std::string_view bot_id, std::string_view id) {
  std::string key;
  key.reserve(bot_id.size() + 1 + id.size());
  key.append(bot_id);
  key.push_back('\n');
  key.append(id);
  return key;
}

std::uint64_t InsertionOrder::push(const std::string& key) {
  const std::uint64_t ticket = next_ticket_++;
  items_.push_back(Item{key, ticket});
  bytes_ += cost(key);
  return ticket;
}

void InsertionOrder::pop() {
  bytes_ -= cost(items_.front().key);
  items_.pop_front();
}

namespace {

// Drops entries from the front of `order` that no longer stand for a live entry of `map`, and
// then, while the shard is over `budget`, the oldest live ones as well.
template <class Map>
void trim_shard(Map& map, InsertionOrder& order, std::size_t budget) {
  while (!order.empty()) {
    const auto& front = order.front();
    auto it = map.find(front.key);
    const bool live = it != map.end() && it->second.ticket == front.ticket;
    if (live && order.bytes() <= budget) break;
    if (live) map.erase(it);
    order.pop();
  }
}

}  // namespace

ReplyCredentials::Shard& ReplyCredentials::shard_for(std::string_view key) {
  return shards_[shard_index(key, kShards)];
}

void ReplyCredentials::register_reply(std::string_view bot_id, std::string_view reply_id,
                                      ReplyKind kind, std::int64_t now_ms) {
  std::string key = table_key(bot_id, reply_id);
  Shard& s = shard_for(key);
  std::lock_guard lock(s.mu);
  const Credential fresh{now_ms + reply_window_ms(kind), 1, reply_limit(kind), s.order.push(key)};
  s.map.insert_or_assign(std::move(key), fresh);
  trim(s, shard_budget_);
}

void ReplyCredentials::trim(Shard& s, std::size_t budget) { trim_shard(s.map, s.order, budget); }

std::optional<std::uint64_t> ReplyCredentials::consume_reply(std::string_view bot_id,
                                                             std::string_view reply_id,
                                                             std::int64_t now_ms) {
  const std::string key = table_key(bot_id, reply_id);
  Shard& s = shard_for(key);
  std::lock_guard lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  Credential& c = it->second;
  if (c.expires_at > now_ms && c.remaining > 0) {
    --c.remaining;
    return c.next_seq++;
  }
  s.map.erase(it);
  return std::nullopt;
}

void ReplyCredentials::purge(std::int64_t now_ms) {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    std::erase_if(s.map, [&](const auto& kv) {
      return kv.second.expires_at <= now_ms || kv.second.remaining <= 0;
    });
    trim(s, shard_budget_);
  }
}

std::size_t ReplyCredentials::bytes() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.order.bytes();
  }
  return n;
}

std::size_t ReplyCredentials::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.map.size();
  }
  return n;
}

bool DuplicateTable::insert(std::string key, std::int64_t expires_at_ms) {
  Shard& s = shards_[shard_index(key, kShards)];
  std::lock_guard lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(std::move(key), Seen{expires_at_ms, 0});
  if (!inserted) return false;
  it->second.ticket = s.order.push(it->first);
  trim(s, shard_budget_);
  return true;
}

void DuplicateTable::trim(Shard& s, std::size_t budget) { trim_shard(s.map, s.order, budget); }

void DuplicateTable::purge(std::int64_t now_ms) {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    std::erase_if(s.map, [&](const auto& kv) { return kv.second.expires_at <= now_ms; });
    trim(s, shard_budget_);
  }
}

std::size_t DuplicateTable::bytes() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.order.bytes();
  }
  return n;
}

std::size_t DuplicateTable::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.map.size();
  }
  return n;
}

}  // namespace talvik::pipeline
