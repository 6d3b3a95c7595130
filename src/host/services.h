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
#include "qqapi/api_error.h"
#include "qqapi/send.h"
#include "talvik/app.h"

namespace talvik::store {
class Store;
}
namespace talvik::net {
class HttpClient;
}

namespace talvik::host {

// An error as the app interface reports it (FfiError).
struct FfiFailure {
  std::int32_t code = 0;
  std::string message;
  std::string detail;      // QQ trace id of a QQ API error; empty for host errors
  bool retryable = false;  // true for TALVIK_ERR_CREDENTIAL and TALVIK_ERR_RETRYABLE of the host
  std::int32_t kind = 2;   // 1: reported by QQ; 2: raised inside the framework

  // An error raised by the host itself (a TALVIK_ERR_* code).
  static FfiFailure host(std::int32_t code, std::string message) {
    return {code,
            std::move(message),
            {},
            code == TALVIK_ERR_CREDENTIAL || code == TALVIK_ERR_RETRYABLE,
            2};
  }
  // A failed QQ API operation: QQ's code (or the client's own, which share the app's code
  // space) and text; kind 1 when QQ said it.
  static FfiFailure from_qq(const qqapi::ApiError& e) {
    return {static_cast<std::int32_t>(e.code), e.message, e.trace_id, e.retryable,
            e.from_api ? 1 : 2};
  }
};

// The QQ bot API operations the app interface performs for apps, in the QQ client's own
// terms (targets, outcomes and errors of qqapi). The framework adapts its QQ API client to
// this; every call adds the bot's token and retries once after a 401.
class QqOps {
 public:
  virtual ~QqOps() = default;
  // An app's request runs on the app's own thread, on an io_context that thread runs while it
  // waits. These two let the HTTP connections live there too, so that no other thread is woken
  // for a reply. `local_http`: a client of the calling thread's `executor` with the settings of
  // the one these operations send through (the host keeps one per thread); `through`: these
  // operations sending through such a client (tokens, bots and base URLs shared), kept by the
  // host for that thread's later calls and used only while these operations live. Null from
  // either: the operations run on the app's thread as they are.
  virtual std::shared_ptr<net::HttpClient> local_http(boost::asio::any_io_executor executor) const {
    (void)executor;
    return nullptr;
  }
  virtual std::shared_ptr<QqOps> through(std::shared_ptr<net::HttpClient> http) const {
    (void)http;
    return nullptr;
  }
  // POST to the target's message path with the body built from `message` (and `msg_seq` for a
  // passive reply). `message` is read before the call first suspends; it must stay alive
  // until the call is done all the same (the caller awaits it).
  virtual boost::asio::awaitable<qqapi::ApiResult<qqapi::SendOutcome>> send_message(
      std::string bot_id, qqapi::MessageTarget target, const proto::v2::SendMessageRequest& message,
      std::optional<std::uint64_t> msg_seq) = 0;
  // One chunk of a streamed C2C message; QQ's JSON answer.
  virtual boost::asio::awaitable<qqapi::ApiResult<boost::json::value>> send_stream_chunk(
      std::string bot_id, std::string user_openid, proto::v2::StreamSendMessageRequest chunk,
      std::optional<std::uint64_t> msg_seq) = 0;
  // Uploads media for a later message.
  virtual boost::asio::awaitable<qqapi::ApiResult<qqapi::UploadedMedia>> upload_media(
      std::string bot_id, qqapi::MessageTarget target, std::int32_t file_type, std::string url,
      std::string file_data) = 0;
  virtual boost::asio::awaitable<qqapi::ApiStatus> recall_message(std::string bot_id,
                                                                  qqapi::MessageTarget target,
                                                                  std::string message_id) = 0;
  // Administration calls; QQ's JSON answer.
  virtual boost::asio::awaitable<qqapi::ApiResult<boost::json::value>> group_call(
      proto::v2::GroupCallRequest request) = 0;
  virtual boost::asio::awaitable<qqapi::ApiResult<boost::json::value>> guild_call(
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
