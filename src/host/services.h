#pragma once
// What the app host needs from the rest of the framework, gathered in one record so that the
// host links to interfaces rather than to the start-up code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "proto/app.h"

namespace talvik::store {
class Store;
}
namespace talvik::qqapi {
class QqApiClient;
}

namespace talvik::host {

// An error as the app interface reports it (FfiError).
struct FfiFailure {
  std::int32_t code = 0;
  std::string message;
  std::string detail;      // QQ trace id of a QQ API error; empty for host errors
  bool retryable = false;  // true for 1002 and 1003 of the host
  std::int32_t kind = 2;   // 1: reported by QQ; 2: raised inside the framework

  // An error raised by the host itself.
  static FfiFailure host(std::int32_t code, std::string message) {
    return {code, std::move(message), {}, code == 1002 || code == 1003, 2};
  }
};

// The event bus as the dispatcher reads it. `next` blocks until an event arrives, the feed
// reports lost events, or the feed is closed.
class EventFeed {
 public:
  struct Item {
    std::shared_ptr<const proto::v2::Event> event;  // null with lagged > 0 or closed
    std::uint64_t lagged = 0;                       // events lost before the next one
    bool closed = false;                            // no more events will come
  };
  virtual ~EventFeed() = default;
  virtual Item next() = 0;
  // Makes a blocked `next` return `closed` (called from another thread at shutdown).
  virtual void close() = 0;
};

// The platform's AI relay, reached only while the framework is logged in to the platform.
class AiRelay {
 public:
  virtual ~AiRelay() = default;
  virtual bool logged_in() const = 0;
  // The laid-out text.
  virtual boost::asio::awaitable<Result<std::string>> layout(std::string content,
                                                             std::string style_hint) = 0;
  // The answer to a conversation of (role, content) pairs.
  virtual boost::asio::awaitable<Result<std::string>> chat(
      std::vector<std::pair<std::string, std::string>> messages, std::int32_t max_tokens) = 0;
};

// The framework services the app interface uses, shared with every app's context.
struct ServiceLinks {
  std::shared_ptr<store::Store> store;
  // The QQ API client for sends, uploads, recalls and administration calls.
  std::shared_ptr<qqapi::QqApiClient> qq;
  // Consumes one use of a passive-reply credential: the msg_seq, or nullopt.
  std::function<std::optional<std::uint64_t>(std::string_view bot, std::string_view reply_id,
                                             std::int64_t now_ms)>
      consume_reply;
  // The configured bots (InitConfig.bot_ids of apps without a binding).
  std::function<std::vector<std::string>()> bot_ids;
  // Null: AI requests are answered 1302.
  std::shared_ptr<AiRelay> ai;
  // How long `call` waits for a request before answering 1003.
  std::chrono::milliseconds call_timeout{60000};
  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> clock;
};

}  // namespace talvik::host
