// The requests of the app interface that reach QQ: sending, streaming, uploads, recalls and
// administration calls, with their checks, the passive-reply credentials, the active-message
// limiter, the stream table and the outbound rows of the message log.
#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "host/internal/ffi_handlers.h"
#include "qqapi/qq_api_client.h"
#include "store/store.h"

namespace talvik::host::ffi {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "talvik_host::ffi";

using qqapi::MessageTarget;
using qqapi::TargetKind;

// Turns a QQ API error into the failure form that the handlers below put in the error field of
// their own result.
FfiFailure from_qq(const qqapi::ApiError& e) { return FfiFailure::from_qq(e); }

// Shared answer for a null QqOps. It carries the retryable code, so an app can tell it apart from
// a request that was refused for its content.
FfiFailure no_qq() { return host_error(TALVIK_ERR_RETRYABLE, "QQ 接口未就绪"); }

// Gives null both when the value is not an object and when the key is absent, so callers need one
// test. The pointer points into v and is valid only as long as v is.
const json::value* member(const json::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// The destination of a Target, or nullopt when it names no scene.
std::optional<MessageTarget> target_of(const v2::Target& t) {
  // For a channel target the direct flag decides which id is used: with direct set, guild "G" and
  // channel "C" give kDirect with "G"; without it they give kChannel with "C". Only the scene is
  // tested here, not the id inside it.
  switch (t.scene_case()) {
    case v2::Target::kC2C: return MessageTarget{TargetKind::kUser, t.c2c()};
    case v2::Target::kGroup: return MessageTarget{TargetKind::kGroup, t.group()};
    case v2::Target::kChannel:
      if (t.channel().direct()) return MessageTarget{TargetKind::kDirect, t.channel().guild_id()};
      return MessageTarget{TargetKind::kChannel, t.channel().channel_id()};
    default: return std::nullopt;
  }
}

// The label goes into the scene field of the log row. The switch has no default, so the return
// after it covers a kind outside the listed ones.
std::string_view scene_label(const std::optional<MessageTarget>& t) {
  if (!t) return "unknown";
  switch (t->kind) {
    case TargetKind::kUser: return "c2c";
    case TargetKind::kGroup: return "group";
    case TargetKind::kChannel: return "channel";
    case TargetKind::kDirect: return "direct";
  }
  return "unknown";
}

// Uses up one reply on a msg_id or event_id and returns the sequence number to send with it. An
// uninstalled consume_reply link also gives nullopt, which callers treat as a refused credential,
// so without the link no passive reply goes out.
std::optional<std::uint64_t> consume(const AppContext& ctx, std::string_view bot,
                                     std::string_view reply_id) {
  const auto& consume_reply = ctx.shared()->links.consume_reply;
  if (!consume_reply) return std::nullopt;
  return consume_reply(bot, reply_id, ctx.shared()->now_ms());
}

// Logging is best effort: without a store nothing is written, and a failed write only leaves a
// warning. Neither changes the answer the app gets, since the send has already been decided by
// then.
void record_outbound(const AppContext& ctx, const v2::SendMessageRequest& req,
                     const std::optional<MessageTarget>& target, std::string status,
                     std::optional<std::string> detail, std::optional<std::string> audit_id) {
  const auto& store = ctx.shared()->links.store;
  if (!store) return;
  store::LogEntry entry;
  entry.bot_id = req.bot_id();
  entry.app = ctx.name();
  entry.direction = "out";
  entry.scene = std::string(scene_label(target));
  entry.target = target ? target->id : std::string();
  entry.status = std::move(status);
  entry.detail = std::move(detail);
  // A reply is tied to the message (or event) it answers.
  if (!req.msg_id().empty()) {
    // The message id wins over the event id, in the same order in which send_message picks the
    // credential. An active message has neither, and its correlation_id stays unset.
    entry.correlation_id = req.msg_id();
  } else if (!req.event_id().empty()) {
    entry.correlation_id = req.event_id();
  }
  // An empty audit id counts as none, so the row does not carry a blank value.
  if (audit_id && !audit_id->empty()) entry.audit_id = std::move(audit_id);
  if (auto written = store->log_record(std::move(entry)); !written) {
    log::warn(kTarget, "出站消息记录失败",
              {{"app", ctx.name()}, {"error", written.error().message()}});
  }
}

}  // namespace

// The request is held by reference across the co_await, so the caller must keep it alive until the
// coroutine ends, while ctx and qq are kept alive by their own shared pointers. Refusals by the
// host's own checks return through top_error and write no log row; once QQ has been called, each
// outcome writes one row.
asio::awaitable<v2::FfiResponse> send_message(std::shared_ptr<AppContext> ctx,
                                              std::shared_ptr<QqOps> qq,
                                              const v2::SendMessageRequest& req) {
  if (auto f = check_binding(*ctx, req.bot_id())) co_return top_error(*f);
  if (auto f = check_capability(*ctx, kCapSend, "send")) co_return top_error(*f);
  std::optional<MessageTarget> target = target_of(req.target());
  // Checked before any credential is used: a message with nowhere to go cannot be sent.
  if (!target) co_return top_error(host_error(TALVIK_ERR_INVALID_REQUEST, "缺少发送目标"));
  // The sizes are bytes, not characters, and an id of exactly kMaxIdBytes passes. Testing before
  // consume means an oversized id does not cost a reply credential.
  if (target->id.size() > proto::kMaxIdBytes || req.msg_id().size() > proto::kMaxIdBytes ||
      req.event_id().size() > proto::kMaxIdBytes) {
    co_return top_error(
        host_error(TALVIK_ERR_INVALID_REQUEST,
                   fmt::format("发送目标或被动消息 id 超过 {} 字节", proto::kMaxIdBytes)));
  }

  std::optional<std::uint64_t> msg_seq;
  // Exactly one of three paths is taken: msg_id, then event_id, then the active-message limiter.
  // With both ids set only msg_id is consumed, and its refusal does not fall back to the event.
  // msg_seq stays empty on the limiter path.
  if (!req.msg_id().empty()) {
    msg_seq = consume(*ctx, req.bot_id(), req.msg_id());
    if (!msg_seq)
      co_return top_error(
          host_error(TALVIK_ERR_REPLY_CREDENTIAL, "被动凭证无效（过期/超次/不存在）"));
  } else if (!req.event_id().empty()) {
    msg_seq = consume(*ctx, req.bot_id(), req.event_id());
    if (!msg_seq)
      co_return top_error(
          host_error(TALVIK_ERR_REPLY_CREDENTIAL, "事件被动凭证无效（过期/超次/不存在）"));
  } else {
    // Counted before the send: a send that then fails still used its place.
    if (!ctx->shared()->limiter.admit(req.bot_id(), target->kind, target->id,
                                      ctx->shared()->now_ms())) {
      co_return top_error(host_error(TALVIK_ERR_ACTIVE_QUOTA, "主动消息配额已满（稍后再试）"));
    }
  }

  if (!qq) co_return top_error(no_qq());
  auto answer = co_await qq->send_message(req.bot_id(), *target, req, msg_seq);

  v2::FfiResponse r;
  v2::SendMessageResult* result = r.mutable_send_message();
  // A successful answer has two forms: delivered, with QQ's id and timestamp, or pending, with
  // only an audit id. The pending test must come after the test of answer itself, as a failed
  // answer holds no value to read.
  if (answer && !answer->pending) {
    v2::SentMessage* sent = result->mutable_sent();
    sent->set_id(std::move(answer->sent.id));
    sent->set_timestamp(answer->sent.timestamp);
    sent->set_ref_idx(std::move(answer->sent.ref_idx));
    record_outbound(*ctx, req, target, "sent", std::nullopt, std::nullopt);
  } else if (answer) {
    v2::SentMessage* sent = result->mutable_sent();
    // The audit id is copied here rather than moved, because the log row below still needs it.
    sent->set_audit_id(answer->audit_id);
    sent->set_pending(true);
    record_outbound(*ctx, req, target, "pending", std::string("等待 QQ 内容审核"),
                    answer->audit_id);
  } else {
    // A failure reported by QQ goes into the send result's own error field, not through top_error,
    // so the app can see that the call reached the QQ client.
    set_error(*result->mutable_error(), from_qq(answer.error()));
    log::warn(kTarget, fmt::format("出站回复失败: {}", answer.error().message),
              {{"app", ctx->name()},
               {"bot", req.bot_id()},
               {"code", static_cast<std::int64_t>(answer.error().code)}});
    record_outbound(*ctx, req, target, "error", answer.error().message, std::nullopt);
  }
  co_return r;
}

// The first chunk (index 0) consumes the reply credential and, once QQ returns a stream id, stores
// its origin in the stream table. Later chunks look the origin up by that id and reuse its
// sequence number: if consume gave 3, chunks 1 and 2 are also sent with 3.
asio::awaitable<v2::FfiResponse> stream_send(std::shared_ptr<AppContext> ctx,
                                             std::shared_ptr<QqOps> qq,
                                             const v2::StreamSendMessageRequest& in) {
  // Later chunks take the first chunk's ids in.
  v2::StreamSendMessageRequest req = in;
  if (auto f = check_binding(*ctx, req.bot_id())) co_return top_error(*f);
  if (auto f = check_capability(*ctx, kCapSend, "send")) co_return top_error(*f);
  if (req.target().scene_case() != v2::Target::kC2C) {
    co_return top_error(
        host_error(TALVIK_ERR_INVALID_REQUEST, "流式分片仅支持单聊场景（官方限制）"));
  }
  // The stream id comes from the answer to the first chunk, so index 0 cannot have one yet and any
  // other index must carry it. The two tests together make the later branches on index sufficient.
  if (req.index() == 0 && !req.stream_msg_id().empty()) {
    co_return top_error(host_error(TALVIK_ERR_INVALID_REQUEST, "首片不应携带 stream_msg_id"));
  }
  if (req.index() != 0 && req.stream_msg_id().empty()) {
    co_return top_error(host_error(TALVIK_ERR_INVALID_REQUEST, "续片缺少 stream_msg_id"));
  }

  StreamTable& streams = ctx->shared()->streams;
  std::optional<std::uint64_t> msg_seq;
  if (req.index() == 0) {
    // A first chunk without either id skips consume and is sent with an empty msg_seq.
    const std::string& reply_id = !req.msg_id().empty() ? req.msg_id() : req.event_id();
    if (!reply_id.empty()) {
      msg_seq = consume(*ctx, req.bot_id(), reply_id);
      if (!msg_seq)
        co_return top_error(
            host_error(TALVIK_ERR_REPLY_CREDENTIAL, "被动凭证无效（过期/超次/不存在）"));
    }
  } else if (auto origin = streams.find(req.stream_msg_id())) {
    // Later chunks ride on the first chunk's credential without using it again.
    if (req.msg_id().empty()) req.set_msg_id(origin->msg_id);
    // Ids that the app did fill in are kept; only empty ones are taken from the stored origin. If
    // the table has no entry, the chunk goes out with the ids it came with and no msg_seq.
    if (req.event_id().empty()) req.set_event_id(origin->event_id);
    msg_seq = origin->msg_seq;
  }

  if (!qq) co_return top_error(no_qq());
  const std::string user = req.target().c2c();
  auto answer = co_await qq->send_stream_chunk(req.bot_id(), user, req, msg_seq);

  v2::FfiResponse r;
  v2::StreamSendResult* result = r.mutable_stream_send();
  // Returning here leaves the stream table untouched, so a failed chunk does not remove the stored
  // origin.
  if (!answer) {
    set_error(*result->mutable_error(), from_qq(answer.error()));
    co_return r;
  }
  std::string id;
  // A missing id, or one that is not a string, leaves id empty. Nothing is then stored for the
  // stream, and the app receives an empty stream_msg_id.
  if (const json::value* v = member(*answer, "id"); v != nullptr && v->is_string()) {
    id = std::string(v->get_string());
  }
  // Only a stream that consumed a credential is stored, since there is nothing to pass on to later
  // chunks otherwise.
  if (req.index() == 0 && msg_seq && !id.empty()) {
    streams.insert(id, StreamTable::Origin{req.msg_id(), req.event_id(), *msg_seq, 0},
                   ctx->shared()->now_ms());
  }
  // The origin was already looked up before the send, so this chunk still carried the credential;
  // removal affects only chunks that follow. The key is the id from the request, the same one used
  // for the lookup.
  if (req.input_state() == 10 && !req.stream_msg_id().empty()) {
    streams.remove(req.stream_msg_id());
  }
  v2::StreamChunkResult* chunk = result->mutable_chunk();
  chunk->set_stream_msg_id(id);
  chunk->set_index(req.index());
  // A key missing from the answer reaches qq_int as a null pointer.
  chunk->set_timestamp(qqapi::qq_int(member(*answer, "timestamp")));
  chunk->set_remain_msg_len(qqapi::qq_int(member(*answer, "remain_msg_len")));
  co_return r;
}

asio::awaitable<v2::FfiResponse> upload_media(std::shared_ptr<AppContext> ctx,
                                              std::shared_ptr<QqOps> qq,
                                              const v2::UploadMediaRequest& req) {
  if (auto f = check_binding(*ctx, req.bot_id())) co_return top_error(*f);
  if (auto f = check_capability(*ctx, kCapMedia, "media")) co_return top_error(*f);
  // Zero, which protobuf returns for an unset number, is refused along with anything above 4.
  if (req.file_type() < 1 || req.file_type() > 4) {
    co_return top_error(
        host_error(TALVIK_ERR_INVALID_REQUEST, "file_type 取值 1 图 / 2 视频 / 3 语音 / 4 文件"));
  }
  // Giving both is accepted, and both are passed on to the QQ client.
  if (req.url().empty() && req.file_data().empty()) {
    co_return top_error(host_error(TALVIK_ERR_INVALID_REQUEST, "url 与 file_data 至少提供一项"));
  }
  std::optional<MessageTarget> target = target_of(req.target());
  // The target is tested for presence first because the kind is read before the missing-target
  // check below. Channel and direct scenes get their own message, as they need no upload.
  if (target && (target->kind == TargetKind::kChannel || target->kind == TargetKind::kDirect)) {
    co_return top_error(host_error(TALVIK_ERR_INVALID_REQUEST,
                                   "频道场景无需预上传（消息内直接携带 image/file_image）"));
  }
  if (!target) co_return top_error(host_error(TALVIK_ERR_INVALID_REQUEST, "缺少发送目标"));

  if (!qq) co_return top_error(no_qq());
  auto answer =
      co_await qq->upload_media(req.bot_id(), *target, req.file_type(), req.url(), req.file_data());
  v2::FfiResponse r;
  v2::UploadMediaResult* result = r.mutable_upload_media();
  if (!answer) {
    set_error(*result->mutable_error(), from_qq(answer.error()));
    co_return r;
  }
  v2::UploadedMedia* media = result->mutable_media();
  media->set_file_uuid(std::move(answer->file_uuid));
  media->set_ttl(answer->ttl);
  media->set_file_info(std::move(answer->file_info));
  co_return r;
}

asio::awaitable<v2::FfiResponse> recall_message(std::shared_ptr<AppContext> ctx,
                                                std::shared_ptr<QqOps> qq,
                                                const v2::RecallMessageRequest& req) {
  if (auto f = check_binding(*ctx, req.bot_id())) co_return top_error(*f);
  if (auto f = check_capability(*ctx, kCapRecall, "recall")) co_return top_error(*f);
  if (req.message_id().empty())
    co_return top_error(host_error(TALVIK_ERR_INVALID_REQUEST, "缺少 message_id"));
  std::optional<MessageTarget> target = target_of(req.target());
  if (!target) co_return top_error(host_error(TALVIK_ERR_INVALID_REQUEST, "缺少发送目标"));
  if (!qq) co_return top_error(no_qq());
  auto done = co_await qq->recall_message(req.bot_id(), *target, req.message_id());
  v2::FfiResponse r;
  // Taking the mutable result marks it present even when nothing is written to it, so a successful
  // recall is an empty AckResult without an error.
  v2::AckResult* result = r.mutable_recall_message();
  if (!done) set_error(*result->mutable_error(), from_qq(done.error()));
  co_return r;
}

// The whole request is handed to the QQ client; only the bot binding and the guild capability are
// checked here, and no target is resolved.
asio::awaitable<v2::FfiResponse> guild_call(std::shared_ptr<AppContext> ctx,
                                            std::shared_ptr<QqOps> qq,
                                            const v2::GuildCallRequest& req) {
  if (auto f = check_binding(*ctx, req.bot_id())) co_return top_error(*f);
  if (auto f = check_capability(*ctx, kCapGuild, "guild")) co_return top_error(*f);
  if (!qq) co_return top_error(no_qq());
  auto answer = co_await qq->guild_call(req);
  v2::FfiResponse r;
  v2::CallResult* result = r.mutable_guild_call();
  if (!answer) {
    set_error(*result->mutable_error(), from_qq(answer.error()));
  } else {
    // The JSON answer is returned as text, so its shape is left for the app to parse.
    result->set_data(core::write_json(*answer));
  }
  co_return r;
}

// Runs the same steps as guild_call, but behind the admin capability: holding the guild capability
// does not open this call.
asio::awaitable<v2::FfiResponse> group_call(std::shared_ptr<AppContext> ctx,
                                            std::shared_ptr<QqOps> qq,
                                            const v2::GroupCallRequest& req) {
  if (auto f = check_binding(*ctx, req.bot_id())) co_return top_error(*f);
  if (auto f = check_capability(*ctx, kCapAdmin, "admin")) co_return top_error(*f);
  if (!qq) co_return top_error(no_qq());
  auto answer = co_await qq->group_call(req);
  v2::FfiResponse r;
  v2::CallResult* result = r.mutable_group_call();
  if (!answer) {
    set_error(*result->mutable_error(), from_qq(answer.error()));
  } else {
    result->set_data(core::write_json(*answer));
  }
  co_return r;
}

}  // namespace talvik::host::ffi
