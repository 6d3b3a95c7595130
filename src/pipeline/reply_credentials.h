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
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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
// when over a byte budget. Each entry is one allocation holding its key text; the index holds
// its full hash and a pointer to it and the order is a list through the entries, so the key is
// stored once and an insert allocates once. Erasing any entry is O(1), and so is dropping the
// oldest. `Value` must be trivially destructible. Not thread-safe: the owner's shard lock
// guards it.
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
  // What one entry costs at most: its key once, the entry's node with the allocator's header,
  // and its share of an index between a quarter and half full (two to four slots).
  static std::size_t cost(std::size_t key_size) noexcept {
    return key_size + sizeof(Node) + 16 + 4 * sizeof(Slot);
  }

  OrderedTable() = default;
  OrderedTable(const OrderedTable&) = delete;
  OrderedTable& operator=(const OrderedTable&) = delete;
  ~OrderedTable() {
    while (head_ != nullptr) free_node(unlink(head_));
  }

  Node* find(Key key) const noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(key.hash);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.node == nullptr) return nullptr;
      if (s.hash == key.hash && s.node->key() == key.text) return s.node;
    }
  }
  // Appends an entry for a key that is not present (the caller looked first).
  Node* push_back(Key key, const Value& value) {
    static_assert(std::is_trivially_destructible_v<Value>);
    void* mem = ::operator new(sizeof(Node) + key.text.size());
    Node* n = ::new (mem) Node{nullptr, nullptr, key.hash, key.text.size(), value};
    if (!key.text.empty()) std::memcpy(n + 1, key.text.data(), key.text.size());
    try {
      if (2 * (size_ + 1) > slots_.size()) grow();
    } catch (...) {
      ::operator delete(mem);
      throw;
    }
    std::size_t i = home(key.hash);
    while (slots_[i].node != nullptr) i = (i + 1) & mask();
    slots_[i] = Slot{key.hash, n};
    ++size_;
    link_back(n);
    bytes_ += cost(n->size);
    return n;
  }
  // Makes `n` the newest entry.
  void move_to_back(Node* n) {
    if (n == tail_) return;
    link_back(unlink(n));
  }
  void erase(Node* n) noexcept {
    remove_slot(n);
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
  std::size_t size() const noexcept { return size_; }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  // The index: open addressing with linear probing, at most half full, so that a lookup
  // reads one run of slots and touches an entry's text only when the full hash matches.
  struct Slot {
    std::size_t hash;
    Node* node;  // null: free
  };
  std::size_t mask() const noexcept { return slots_.size() - 1; }
  // Fibonacci hashing spreads every bit of the hash: the shard already took the low ones.
  std::size_t home(std::size_t hash) const noexcept {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow() {
    const std::size_t cap = slots_.empty() ? 16 : 2 * slots_.size();
    std::vector<Slot> old(cap, Slot{0, nullptr});
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    for (const Slot& s : old) {
      if (s.node == nullptr) continue;
      std::size_t i = home(s.hash);
      while (slots_[i].node != nullptr) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }
  // Frees the slot of `n` and moves later entries of its run back, so that no lookup needs
  // markers of removed entries.
  void remove_slot(const Node* n) noexcept {
    std::size_t i = home(n->hash);
    while (slots_[i].node != n) i = (i + 1) & mask();
    for (std::size_t j = (i + 1) & mask(); slots_[j].node != nullptr; j = (j + 1) & mask()) {
      // The entry at j may fill the hole at i unless its home lies cyclically in (i, j].
      const std::size_t k = home(slots_[j].hash);
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = Slot{0, nullptr};
    --size_;
  }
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

  std::vector<Slot> slots_;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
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
