#pragma once
// Passive-reply credentials: which message or event may still be answered, how many more
// times, and the `msg_seq` of the next answer.
//
// Keys are "{bot id}\n{message or event id}". The table is sharded; each operation locks one
// shard for a few map operations and never across I/O.
//
// Thread safety: every member function may be called from any thread. `consume_reply` is
// called by the app interface's threads while the pipeline registers new credentials and the
// housekeeping tick purges old ones.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pipeline/convert.h"

namespace talvik::pipeline {

// "{bot}\n{id}", the key of the duplicate and the credential tables.
std::string table_key(std::string_view bot_id, std::string_view id);

class ReplyCredentials {
 public:
  ReplyCredentials() = default;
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

 private:
  struct Credential {
    std::int64_t expires_at;
    std::uint64_t next_seq;  // guarded by the shard lock, which makes the increment atomic
    std::int32_t remaining;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Credential> map;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_for(std::string_view key);

  std::array<Shard, kShards> shards_;
};

// Event ids seen recently. An id stays "seen" until the housekeeping purge after its expiry,
// so a repeat is caught for at least the window and at most one tick longer.
//
// Thread safety: every member function may be called from any thread.
class DuplicateTable {
 public:
  DuplicateTable() = default;
  DuplicateTable(const DuplicateTable&) = delete;
  DuplicateTable& operator=(const DuplicateTable&) = delete;

  // Records the key with its expiry; false (and nothing changes) when it is already present.
  bool insert(std::string key, std::int64_t expires_at_ms);
  // Removes every key whose expiry <= now_ms.
  void purge(std::int64_t now_ms);
  std::size_t size() const;

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::int64_t> map;
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> shards_;
};

inline constexpr std::int64_t kDuplicateWindowMs = 600'000;

}  // namespace talvik::pipeline
