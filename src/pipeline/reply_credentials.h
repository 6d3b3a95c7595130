#pragma once
// Passive-reply credentials: which message or event may still be answered, how many more
// times, and the `msg_seq` of the next answer.
//
// Keys are "{bot id}\n{message or event id}". The table is sharded; each operation locks one
// shard for a few map operations and never across I/O. Both tables here hold at most a byte
// budget (keys plus bookkeeping); past it the oldest entries are dropped first, so a flood of
// events shortens how long an entry lives instead of growing memory.
//
// Thread safety: every member function may be called from any thread. `consume_reply` is
// called by the app interface's threads while the pipeline registers new credentials and the
// housekeeping tick purges old ones.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pipeline/convert.h"

namespace talvik::pipeline {

// "{bot}\n{id}", the key of the duplicate and the credential tables.
std::string table_key(std::string_view bot_id, std::string_view id);

inline constexpr std::size_t kDefaultTableBytes = 64 * 1024 * 1024;

// Insertion order of a shard's keys with their memory cost, for dropping the oldest entries
// when the shard is over its budget. Each entry carries the ticket its key was stored with, so
// an entry whose key was since removed or stored again is recognised as stale.
class InsertionOrder {
 public:
  struct Item {
    std::string key;
    std::uint64_t ticket;
  };
  std::uint64_t push(const std::string& key);
  std::size_t bytes() const noexcept { return bytes_; }
  bool empty() const noexcept { return items_.empty(); }
  const Item& front() const { return items_.front(); }
  void pop();
  // What one entry costs: the key twice (table and order) and the node overheads.
  static std::size_t cost(std::string_view key) noexcept { return 2 * key.size() + 96; }

 private:
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  std::uint64_t next_ticket_ = 1;
};

class ReplyCredentials {
 public:
  explicit ReplyCredentials(std::size_t max_bytes = kDefaultTableBytes)
      : shard_budget_(std::max<std::size_t>(max_bytes / kShards, 1)) {}
  ReplyCredentials(const ReplyCredentials&) = delete;
  ReplyCredentials& operator=(const ReplyCredentials&) = delete;

  // Puts or replaces the credential for (bot, reply id): valid while now < now_ms + window,
  // for `reply_limit(kind)` replies numbered from 1.
  void register_reply(std::string_view bot_id, std::string_view reply_id, ReplyKind kind,
                      std::int64_t now_ms);

  // The `msg_seq` for one more reply to (bot, reply id): 1 for the first, 2 for the second,
  // and so on. nullopt when there is no credential, when now_ms >= its expiry, or when its
  // replies are used up; an expired or used-up credential is removed. Two callers never get
  // the same number.
  std::optional<std::uint64_t> consume_reply(std::string_view bot_id, std::string_view reply_id,
                                             std::int64_t now_ms);

  // Removes every credential that has expired (expiry <= now_ms) or is used up.
  void purge(std::int64_t now_ms);

  std::size_t size() const;
  // What the table holds, by its own accounting.
  std::size_t bytes() const;

 private:
  struct Credential {
    std::int64_t expires_at;
    std::uint64_t next_seq;  // guarded by the shard lock, which makes the increment atomic
    std::int32_t remaining;
    std::uint64_t ticket;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Credential> map;
    InsertionOrder order;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_for(std::string_view key);
  static void trim(Shard& s, std::size_t budget);

  std::size_t shard_budget_;
  std::array<Shard, kShards> shards_;
};

// Event ids seen recently. An id stays "seen" until the housekeeping purge after its expiry,
// so a repeat is caught for at least the window and at most one tick longer.
//
// Thread safety: every member function may be called from any thread.
class DuplicateTable {
 public:
  explicit DuplicateTable(std::size_t max_bytes = kDefaultTableBytes)
      : shard_budget_(std::max<std::size_t>(max_bytes / kShards, 1)) {}
  DuplicateTable(const DuplicateTable&) = delete;
  DuplicateTable& operator=(const DuplicateTable&) = delete;

  // Records the key with its expiry; false (and nothing changes) when it is already present.
  bool insert(std::string key, std::int64_t expires_at_ms);
  // Removes every key whose expiry <= now_ms.
  void purge(std::int64_t now_ms);
  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Seen {
    std::int64_t expires_at;
    std::uint64_t ticket;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Seen> map;
    InsertionOrder order;
  };
  static constexpr std::size_t kShards = 16;
  static void trim(Shard& s, std::size_t budget);

  std::size_t shard_budget_;
  std::array<Shard, kShards> shards_;
};

inline constexpr std::int64_t kDuplicateWindowMs = 600'000;

}  // namespace talvik::pipeline
