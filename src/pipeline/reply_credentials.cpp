/*
 * Keeps two sharded, byte-budgeted tables: one hands out numbered replies until a time window or a
 * count runs out, the other remembers keys until a purge after their expiry. An operation on a key
 * holds its shard's lock from lookup through change, so checking and updating are one step for
 * other threads. The caller passes in the time, and expiry is judged against that value alone.
 * Purges and totals lock one shard after another.
 */
#include "pipeline/reply_credentials.h"

namespace talvik::pipeline {

std::string table_key(std::string_view bot_id, std::string_view id) {
  std::string key;
  key.reserve(bot_id.size() + 1 + id.size());
  key.append(bot_id);
  key.push_back('\n');
  key.append(id);
  return key;
}

TableKey::TableKey(std::string_view bot_id, std::string_view id) {
  const std::size_t size = bot_id.size() + 1 + id.size();
  // The separator counts towards the 160 bytes: a 9-byte bot id with a 150-byte id just fits, one
  // byte more spills.
  if (size > inline_.size()) {
    spill_ = table_key(bot_id, id);
    view_ = spill_;
    return;
  }
  char* p = inline_.data();
  // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!bot_id.empty()) std::memcpy(p, bot_id.data(), bot_id.size());
  p[bot_id.size()] = '\n';
  if (!id.empty()) std::memcpy(p + bot_id.size() + 1, id.data(), id.size());
  view_ = std::string_view(p, size);
}

// One hash per key serves both the shard choice and the shard's map.
void ReplyCredentials::register_reply(std::string_view bot_id, std::string_view reply_id,
                                      ReplyKind kind, std::int64_t now_ms) {
  const TableKey key(bot_id, reply_id);
  const Table::Key k{key.view(), Table::hash_of(key.view())};
  Shard& s = shards_[k.hash % kShards];
  const Credential fresh{now_ms + reply_window_ms(kind), 1, reply_limit(kind)};
  std::lock_guard lock(s.mu);
  // A replaced credential counts as new for the budget, the way a fresh one would.
  if (Table::Node* n = s.table.find(k)) {
    n->value = fresh;
    // Overwriting the value leaves the node at its old place in the list, where trim would soon
    // drop it as one of the oldest.
    s.table.move_to_back(n);
  } else {
    s.table.push_back(k, fresh);
  }
  // Runs last because it may drop even the entry just stored, if that alone exceeds the shard's
  // budget.
  s.table.trim(shard_budget_);
}

std::optional<std::uint64_t> ReplyCredentials::consume_reply(std::string_view bot_id,
                                                             std::string_view reply_id,
                                                             std::int64_t now_ms) {
  const TableKey key(bot_id, reply_id);
  const Table::Key k{key.view(), Table::hash_of(key.view())};
  Shard& s = shards_[k.hash % kShards];
  std::lock_guard lock(s.mu);
  Table::Node* n = s.table.find(k);
  if (n == nullptr) return std::nullopt;
  Credential& c = n->value;
  if (c.expires_at > now_ms && c.remaining > 0) {
    // The last permitted reply leaves the entry at zero remaining; the next call or a purge
    // removes it.
    --c.remaining;
    return c.next_seq++;
  }
  s.table.erase(n);
  return std::nullopt;
}

void ReplyCredentials::purge(std::int64_t now_ms) {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    // Windows differ by kind, so insertion order says nothing about expiry and the whole list is
    // walked.
    s.table.erase_if(
        [&](const Credential& c) { return c.expires_at <= now_ms || c.remaining <= 0; });
    s.table.trim(shard_budget_);
  }
}

std::size_t ReplyCredentials::bytes() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    // Shards are read at different moments, so under concurrent changes the sum is not a snapshot.
    std::lock_guard lock(s.mu);
    n += s.table.bytes();
  }
  return n;
}

std::size_t ReplyCredentials::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.table.size();
  }
  return n;
}

bool DuplicateTable::insert(std::string_view key, std::int64_t expires_at_ms) {
  const Table::Key k{key, Table::hash_of(key)};
  Shard& s = shards_[k.hash % kShards];
  std::lock_guard lock(s.mu);
  // A repeat does not extend the first expiry.
  if (s.table.find(k) != nullptr) return false;
  // While the flag holds, the newest entry has the latest expiry, so one comparison suffices.
  // Expiries 605000 then 600000 clear it; equal ones do not.
  if (const Table::Node* last = s.table.back(); last && last->value.expires_at > expires_at_ms) {
    s.in_expiry_order = false;
  }
  s.table.push_back(k, Seen{expires_at_ms});
  s.table.trim(shard_budget_);
  return true;
}

void DuplicateTable::purge(std::int64_t now_ms) {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    if (s.in_expiry_order) {
      // Oldest first is soonest first: stop at the first entry still within its window.
      while (const Table::Node* n = s.table.front()) {
        if (n->value.expires_at > now_ms) break;
        s.table.erase(s.table.front());
      }
    } else {
      s.table.erase_if([&](const Seen& e) { return e.expires_at <= now_ms; });
      // What is left may be back in order (the clock's step has aged out of the window).
      bool ordered = true;
      for (const Table::Node* n = s.table.front(); n && n->next; n = n->next) {
        if (n->value.expires_at > n->next->value.expires_at) {
          ordered = false;
          break;
        }
      }
      s.in_expiry_order = ordered;
    }
    s.table.trim(shard_budget_);
  }
}

std::size_t DuplicateTable::bytes() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.table.bytes();
  }
  return n;
}

std::size_t DuplicateTable::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.table.size();
  }
  return n;
}

}  // namespace talvik::pipeline
