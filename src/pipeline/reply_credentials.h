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
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "pipeline/convert.h"

namespace talvik::pipeline {

// "{bot}\n{id}", the key of the duplicate and the credential tables.
std::string table_key(std::string_view bot_id, std::string_view id);

// The same key text built on the stack for ids within the id cap, so that a lookup or an
// insert allocates only what the table keeps. Not copyable: the view points into itself.
class TableKey {
 public:
  TableKey(std::string_view bot_id, std::string_view id);
  TableKey(const TableKey&) = delete;
  TableKey& operator=(const TableKey&) = delete;
  std::string_view view() const noexcept { return view_; }

 private:
  std::array<char, 160> inline_;
  std::string spill_;  // keys longer than the inline room (long bot ids)
  std::string_view view_;
};

inline constexpr std::size_t kDefaultTableBytes = 64 * 1024 * 1024;

namespace internal {

// A key → value table that also keeps its entries in insertion order, for dropping the oldest
// when over a byte budget. Each entry is one allocation holding its key text; the hash map
// points at it by a view of that text, so the key is stored once and the order costs two
// pointers instead of a second copy. Erasing any entry is O(1), and so is dropping the oldest.
// `Value` must be trivially destructible. Not thread-safe: the owner's shard lock guards it.
template <class Value>
class OrderedTable {
 public:
  struct Node {
    Node* prev;
    Node* next;
    std::size_t hash;
    std::size_t size;
    Value value;
    std::string_view key() const noexcept {
      return {reinterpret_cast<const char*>(this + 1), size};
    }
  };
  struct Key {
    std::string_view text;
    std::size_t hash;
  };
  static std::size_t hash_of(std::string_view text) noexcept {
    return std::hash<std::string_view>{}(text);
  }
  // What one entry costs: its key once and the node, map node and bucket overheads.
  static std::size_t cost(std::size_t key_size) noexcept { return key_size + 96; }

  OrderedTable() = default;
  OrderedTable(const OrderedTable&) = delete;
  OrderedTable& operator=(const OrderedTable&) = delete;
  ~OrderedTable() {
    while (head_ != nullptr) free_node(unlink(head_));
  }

  Node* find(Key key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  // Appends an entry for a key that is not present (the caller looked first).
  Node* push_back(Key key, const Value& value) {
    static_assert(std::is_trivially_destructible_v<Value>);
    void* mem = ::operator new(sizeof(Node) + key.text.size());
    Node* n = ::new (mem) Node{nullptr, nullptr, key.hash, key.text.size(), value};
    if (!key.text.empty()) std::memcpy(n + 1, key.text.data(), key.text.size());
    try {
      map_.emplace(Key{n->key(), key.hash}, n);
    } catch (...) {
      ::operator delete(mem);
      throw;
    }
    link_back(n);
    bytes_ += cost(n->size);
    return n;
  }
  // Makes `n` the newest entry.
  void move_to_back(Node* n) {
    if (n == tail_) return;
    link_back(unlink(n));
  }
  void erase(Node* n) {
    map_.erase(Key{n->key(), n->hash});
    bytes_ -= cost(n->size);
    free_node(unlink(n));
  }
  Node* front() const noexcept { return head_; }
  Node* back() const noexcept { return tail_; }
  // Drops the oldest entries while the table is over `budget`.
  void trim(std::size_t budget) {
    while (bytes_ > budget && head_ != nullptr) erase(head_);
  }
  template <class Pred>
  void erase_if(Pred pred) {
    for (Node* n = head_; n != nullptr;) {
      Node* next = n->next;
      if (pred(n->value)) erase(n);
      n = next;
    }
  }
  std::size_t size() const noexcept { return map_.size(); }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
  };
  struct KeyEq {
    bool operator()(const Key& a, const Key& b) const noexcept { return a.text == b.text; }
  };
  void link_back(Node* n) noexcept {
    n->prev = tail_;
    n->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = n;
    tail_ = n;
  }
  Node* unlink(Node* n) noexcept {
    (n->prev != nullptr ? n->prev->next : head_) = n->next;
    (n->next != nullptr ? n->next->prev : tail_) = n->prev;
    return n;
  }
  static void free_node(Node* n) noexcept {
    n->~Node();
    ::operator delete(n);
  }

  std::unordered_map<Key, Node*, KeyHash, KeyEq> map_;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace internal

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
  };
  using Table = internal::OrderedTable<Credential>;
  struct Shard {
    mutable std::mutex mu;
    Table table;
  };
  static constexpr std::size_t kShards = 16;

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
  bool insert(std::string_view key, std::int64_t expires_at_ms);
  // Removes every key whose expiry <= now_ms.
  void purge(std::int64_t now_ms);
  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Seen {
    std::int64_t expires_at;
  };
  using Table = internal::OrderedTable<Seen>;
  struct Shard {
    mutable std::mutex mu;
    Table table;
    // Every entry expires no earlier than the one before it (the window is fixed, so this
    // holds unless the clock stepped back): a purge then stops at the first live entry.
    bool in_expiry_order = true;
  };
  static constexpr std::size_t kShards = 16;

  std::size_t shard_budget_;
  std::array<Shard, kShards> shards_;
};

inline constexpr std::int64_t kDuplicateWindowMs = 600'000;

}  // namespace talvik::pipeline
