#pragma once
// In-memory tables of the app interface: the active-message limiter, the stream table and the
// usage counters. All start empty at process start and are shared by every app.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qqapi/send.h"

namespace talvik::host {

// The kinds of destination an active message may go to: the QQ client's own.
using TargetKind = qqapi::TargetKind;

struct ActiveQuota {
  std::int64_t window_ms;
  std::uint32_t limit;
};
// user and group: 20 per 60 s; channel: 5 per 1 s; direct: 2 per 24 h.
ActiveQuota active_quota(TargetKind kind) noexcept;

// Fixed windows per (bot, target kind, target id). A window opens with the first message
// counted in it; once `window_ms` has passed since then, the next message opens a new one.
class ActiveLimiter {
 public:
  // Counts one message at `now_ms` and returns true, or returns false (changing nothing) when
  // the window is full. The check and the count happen under one lock, so two concurrent
  // senders never both take the last place.
  bool admit(std::string_view bot, TargetKind kind, std::string_view target_id,
             std::int64_t now_ms);

 private:
  struct Window {
    std::int64_t start_ms;
    std::uint32_t count;
    TargetKind kind;
  };
  // Windows that have ended are dropped now and then, so the table follows the targets
  // messaged recently rather than every target ever messaged.
  void sweep_locked(std::int64_t now_ms);

  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  std::size_t sweep_at_ = 4096;
};

// stream_msg_id (QQ's id of a streamed message) -> the credential of its first chunk.
class StreamTable {
 public:
  static constexpr std::int64_t kMaxAgeMs = 600000;

  struct Origin {
    std::string msg_id;
    std::string event_id;
    std::uint64_t msg_seq = 0;
    std::int64_t inserted_ms = 0;
  };

  // Drops entries older than 10 minutes, then records `stream_msg_id`.
  void insert(std::string stream_msg_id, Origin origin, std::int64_t now_ms);
  std::optional<Origin> find(std::string_view stream_msg_id) const;
  void remove(std::string_view stream_msg_id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Origin, std::less<>> entries_;
};

// Usage counters per app (meter reports and capability calls).
class UsageCounters {
 public:
  void add(std::string_view app, std::uint64_t qty);
  std::uint64_t get(std::string_view app) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

}  // namespace talvik::host
