/*
 * Carries out an app's QQ requests through the framework's QQ API client. Each operation converts
 * its protobuf or host arguments to qqapi types, awaits the client call, and turns the answer or
 * the error back into the host's types. The conversions copy field by field and do not check
 * contents, so what counts as a valid message is not decided here. The operations keep no state
 * between calls beyond the shared client and the optional executor.
 */
#include "host/qq_ops.h"

#include <algorithm>
#include <limits>

#include "qqapi/admin.h"

namespace talvik::host {
namespace asio = boost::asio;
namespace json = boost::json;
namespace v2 = proto::v2;

namespace {

// Every operation of ClientOps reports failure through this, so trace id, retry flag and origin
// reach the caller in the same way.
QqError from_api(const qqapi::ApiError& e) {
  return QqError{static_cast<std::int32_t>(e.code), e.message, e.trace_id, e.retryable,
                 e.from_api};
}

qqapi::MessageTarget to_target(const QqTarget& t) {
  // The starting value also covers a kind outside the four cases. There is no default label, so
  // compilers that warn about unhandled enumerators can point here when a kind is added.
  qqapi::TargetKind kind = qqapi::TargetKind::kUser;
  switch (t.kind) {
    case TargetKind::kUser: kind = qqapi::TargetKind::kUser; break;
    case TargetKind::kGroup: kind = qqapi::TargetKind::kGroup; break;
    case TargetKind::kChannel: kind = qqapi::TargetKind::kChannel; break;
    case TargetKind::kDirect: kind = qqapi::TargetKind::kDirect; break;
  }
  return qqapi::MessageTarget{kind, t.id};
}

// msg_seq counts replies to one message; QQ takes it as a 32-bit number.
std::optional<std::uint32_t> seq32(std::optional<std::uint64_t> seq) {
  // No number stays no number; turning it into 0 would lose the difference between absent and
  // zero.
  if (!seq) return std::nullopt;
  // The minimum is taken in 64 bits before the cast. 4294967296 becomes 4294967295, where a bare
  // cast would wrap it to 0.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*seq, std::numeric_limits<std::uint32_t>::max()));
}

// Makes copies, so the result does not depend on the lifetime of the protobuf message.
std::vector<std::string> strings(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return {r.begin(), r.end()};
}

// Rows and buttons keep their order. Render, action and permission are set only if the app sent
// them, so an absent part stays distinct from one sent with empty fields.
qqapi::Keyboard to_keyboard(const v2::Keyboard& k) {
  qqapi::Keyboard out;
  out.template_id = k.template_id();
  for (const auto& row : k.rows()) {
    qqapi::KeyboardRow r;
    for (const auto& b : row.buttons()) {
      qqapi::Button button;
      button.id = b.id();
      if (b.has_render()) {
        button.render = qqapi::ButtonRender{b.render().label(), b.render().visited_label(),
                                            b.render().style()};
      }
      if (b.has_action()) {
        const auto& a = b.action();
        qqapi::ButtonAction action;
        action.type = a.type();
        action.data = a.data();
        action.reply = a.reply();
        action.enter = a.enter();
        action.unsupport_tips = a.unsupport_tips();
        // Permission is nested in the action, so it is looked at only for a button that has one.
        if (a.has_permission()) {
          action.permission = qqapi::ButtonPermission{a.permission().type(),
                                                      strings(a.permission().user_ids()),
                                                      strings(a.permission().role_ids())};
        }
        // Moved in last, once the permission is filled; a change to `action` after this would not
        // reach the button.
        button.action = std::move(action);
      }
      r.buttons.push_back(std::move(button));
    }
    out.rows.push_back(std::move(r));
  }
  return out;
}

// The operations are member coroutines that use client_ through `this`, so the object must outlive
// any awaitable it has handed out. Their own arguments are taken by value and live in the
// coroutine frame, which keeps them valid across suspension.
class ClientOps final : public QqOps {
 public:
  ClientOps(std::shared_ptr<qqapi::QqApiClient> client,
            std::optional<asio::any_io_executor> executor)
      : client_(std::move(client)), executor_(std::move(executor)) {}

  // Reports the stored executor; the operations below do not switch to it themselves.
  std::optional<asio::any_io_executor> executor() const override { return executor_; }

  asio::awaitable<QqResult<QqSent>> send_message(std::string bot, QqTarget target,
                                                 v2::SendMessageRequest message,
                                                 std::optional<std::uint64_t> seq) override {
    // Built before the await and kept as a local, so it stays alive for the whole send.
    qqapi::OutgoingMessage out = to_outgoing(message);
    auto r = co_await qqapi::send_message(*client_, std::move(bot), to_target(target), out,
                                          seq32(seq));
    if (!r) co_return std::unexpected(from_api(r.error()));
    // A pending message is a success here, not an error: the flag and the audit id travel with the
    // result, so callers must look at `pending` before treating it as delivered.
    co_return QqSent{std::move(r->sent.id), r->sent.timestamp, std::move(r->sent.ref_idx),
                     r->pending, std::move(r->audit_id)};
  }

  asio::awaitable<QqResult<json::value>> send_stream_chunk(
      std::string bot, std::string user, v2::StreamSendMessageRequest c,
      std::optional<std::uint64_t> seq) override {
    // Chunks are copied as they come; index, state and stream id are the caller's to keep
    // consistent from one chunk to the next.
    qqapi::StreamChunk chunk;
    chunk.index = c.index();
    chunk.content_type = c.content_type();
    chunk.content = c.content();
    chunk.input_mode = c.input_mode();
    chunk.input_state = c.input_state();
    chunk.stream_msg_id = c.stream_msg_id();
    chunk.is_wakeup = c.is_wakeup();
    chunk.msg_id = c.msg_id();
    // The sequence number comes from the separate argument, clamped as for ordinary messages, and
    // not from the chunk.
    chunk.msg_seq = seq32(seq);
    chunk.event_id = c.event_id();
    // The target kind is fixed to user, so `user` must be a user's id, not a group or channel one.
    auto r = co_await qqapi::send_stream_chunk(
        *client_, std::move(bot), qqapi::MessageTarget{qqapi::TargetKind::kUser, std::move(user)},
        chunk);
    if (!r) co_return std::unexpected(from_api(r.error()));
    co_return std::move(*r);
  }

  asio::awaitable<QqResult<json::value>> upload_media(std::string bot, QqTarget target,
                                                      std::int32_t file_type, std::string url,
                                                      std::string data) override {
    // Both `url` and `data` are passed on as given; no choice between them is made here.
    auto r = co_await qqapi::upload_media(*client_, std::move(bot), to_target(target), file_type,
                                          std::move(url), std::move(data));
    if (!r) co_return std::unexpected(from_api(r.error()));
    // Boost.JSON turns a list made up of string-keyed pairs into an object, so this gives one
    // object with three members, not an array.
    co_return json::value{{"file_uuid", r->file_uuid}, {"file_info", r->file_info},
                          {"ttl", r->ttl}};
  }

  asio::awaitable<QqResult<void>> recall_message(std::string bot, QqTarget target,
                                                 std::string message_id) override {
    auto r = co_await qqapi::recall_message(*client_, std::move(bot), to_target(target),
                                            std::move(message_id));
    if (!r) co_return std::unexpected(from_api(r.error()));
    // A value-initialised result is the success state; there is nothing else to return.
    co_return QqResult<void>{};
  }

  asio::awaitable<QqResult<json::value>> group_call(v2::GroupCallRequest g) override {
    // Filled by position, so the order must follow the fields of qqapi::GroupCallRequest. Several
    // neighbours are ids, and swapping two of the same type would still compile.
    qqapi::GroupCallRequest req{g.bot_id(),      g.op(),       g.group_openid(),
                                g.member_openid(), g.strategy_id(), g.panel_id(),
                                g.payload()};
    auto r = co_await qqapi::group_call(*client_, std::move(req));
    if (!r) co_return std::unexpected(from_api(r.error()));
    co_return std::move(*r);
  }

  asio::awaitable<QqResult<json::value>> guild_call(v2::GuildCallRequest g) override {
    // Positional like the group request, with even more ids in a row; a field added to the struct
    // in the middle shifts the values after it.
    qqapi::GuildCallRequest req{g.bot_id(),  g.op(),         g.guild_id(),  g.channel_id(),
                                g.user_id(), g.role_id(),    g.message_id(), g.object_id(),
                                g.payload()};
    auto r = co_await qqapi::guild_call(*client_, std::move(req));
    if (!r) co_return std::unexpected(from_api(r.error()));
    co_return std::move(*r);
  }

 private:
  // Shared ownership keeps the client alive for as long as these operations exist, whatever the
  // creator does with its own pointer.
  std::shared_ptr<qqapi::QqApiClient> client_;
  std::optional<asio::any_io_executor> executor_;
};

}  // namespace

qqapi::OutgoingMessage to_outgoing(const v2::SendMessageRequest& m) {
  qqapi::OutgoingMessage out;
  // The body is a protobuf oneof, so at most one case applies. With none set the default leaves
  // out.body as constructed, and the fields after the switch are still copied.
  switch (m.body_case()) {
    case v2::SendMessageRequest::kText: out.body = m.text(); break;
    case v2::SendMessageRequest::kMarkdown: {
      qqapi::Markdown md;
      // Content and template id are both copied, with no preference for either.
      md.content = m.markdown().content();
      md.custom_template_id = m.markdown().template_id();
      for (const auto& p : m.markdown().params()) {
        md.params.push_back(qqapi::TemplateParam{p.key(), strings(p.values())});
      }
      md.force_verify_image_resource = m.markdown().force_verify_image_resource();
      out.body = std::move(md);
      break;
    }
    case v2::SendMessageRequest::kArk: {
      qqapi::Ark ark;
      ark.template_id = m.ark().template_id();
      for (const auto& kv : m.ark().kv()) {
        // A pair may carry a plain value, a list of objects or both; the list starts empty and is
        // filled below, one inner object per `obj` entry.
        qqapi::ArkKv k{kv.key(), kv.value(), {}};
        for (const auto& o : kv.obj()) {
          qqapi::ArkObj obj;
          for (const auto& okv : o.obj_kv()) obj.obj_kv.push_back({okv.key(), okv.value()});
          k.obj.push_back(std::move(obj));
        }
        ark.kv.push_back(std::move(k));
      }
      out.body = std::move(ark);
      break;
    }
    case v2::SendMessageRequest::kEmbed: {
      qqapi::Embed e{m.embed().title(), m.embed().prompt(), m.embed().thumbnail_url(), {}};
      // A field is reduced to its name.
      for (const auto& f : m.embed().fields()) e.fields.push_back(f.name());
      out.body = std::move(e);
      break;
    }
    case v2::SendMessageRequest::kMedia:
      out.body = qqapi::MediaAttachment{m.media().file_info()};
      break;
    default: break;
  }
  // Tested for presence so that a message without a keyboard does not gain an empty one.
  if (m.has_keyboard()) out.keyboard = to_keyboard(m.keyboard());
  // Needs no presence test: protobuf returns a default instance for an unset reference, which
  // gives an empty id.
  out.reference_message_id = m.reference().message_id();
  // Both reply ids are copied even when both are set; neither takes precedence here.
  out.msg_id = m.msg_id();
  out.event_id = m.event_id();
  return out;
}

std::shared_ptr<QqOps> make_qq_ops(std::shared_ptr<qqapi::QqApiClient> client,
                                   std::optional<asio::any_io_executor> executor) {
  // Returned as the interface, which keeps ClientOps private to this translation unit.
  return std::make_shared<ClientOps>(std::move(client), std::move(executor));
}

}  // namespace talvik::host
