#pragma once
// What the app host needs from the rest of the framework, gathered in one record so that the
// host links to interfaces rather than to the start-up code.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "host/limiter.h"
#include "proto/app.h"

namespace talvik::store {
class Store;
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

// Where a message goes on QQ: the kind of destination and its id (user openid, group openid,
// channel id, or the guild id of a direct-message session).
struct QqTarget {
  TargetKind kind = TargetKind::kUser;
  std::string id;
};

// A failed QQ API operation, as the QQ client reports it.
struct QqError {
  std::int32_t code = 0;  // QQ's code, an HTTP status, or the client's own 1001-1004
  std::string message;
  std::string trace_id;
  bool retryable = false;
  bool from_api = false;  // decoded from QQ's answer
};
template <class T>
using QqResult = std::expected<T, QqError>;

// What a send produced: the message went out, or QQ holds it for content review (its answer
// 304023 or 304024, which is not a failure).
struct QqSent {
  std::string id;
  std::int64_t timestamp = 0;
  std::string ref_idx;   // "/ext_info/ref_idx" of the answer
  bool pending = false;
  std::string audit_id;  // "/data/message_audit/audit_id" of the answer while pending
};

// The QQ bot API operations the app interface performs for apps. The framework adapts its QQ
// API client to this; every call adds the bot's token and retries once after a 401.
class QqOps {
 public:
  virtual ~QqOps() = default;
  // Where these calls are best started: the executor that owns the HTTP connections, so that
  // an app's request reaches the client without a further thread hop. None: the host-call
  // runtime.
  virtual std::optional<boost::asio::any_io_executor> executor() const { return std::nullopt; }
  // POST to the target's message path with the body built from `message` (and `msg_seq` for a
  // passive reply).
  virtual boost::asio::awaitable<QqResult<QqSent>> send_message(
      std::string bot_id, QqTarget target, proto::v2::SendMessageRequest message,
      std::optional<std::uint64_t> msg_seq) = 0;
  // One chunk of a streamed C2C message; QQ's JSON answer.
  virtual boost::asio::awaitable<QqResult<boost::json::value>> send_stream_chunk(
      std::string bot_id, std::string user_openid, proto::v2::StreamSendMessageRequest chunk,
      std::optional<std::uint64_t> msg_seq) = 0;
  // Uploads media for a later message; QQ's JSON answer (file_uuid, file_info, ttl).
  virtual boost::asio::awaitable<QqResult<boost::json::value>> upload_media(
      std::string bot_id, QqTarget target, std::int32_t file_type, std::string url,
      std::string file_data) = 0;
  virtual boost::asio::awaitable<QqResult<void>> recall_message(std::string bot_id,
                                                                QqTarget target,
                                                                std::string message_id) = 0;
  // Administration calls; QQ's JSON answer.
  virtual boost::asio::awaitable<QqResult<boost::json::value>> group_call(
      proto::v2::GroupCallRequest request) = 0;
  virtual boost::asio::awaitable<QqResult<boost::json::value>> guild_call(
      proto::v2::GuildCallRequest request) = 0;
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
  // Sends, uploads, recalls and administration calls. Null: those requests answer 1003.
  std::shared_ptr<QqOps> qq;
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
