/*
 * Carries out the host's QQ requests by rebuilding each protobuf message as the QQ client's own
 * structs and returning the client's awaitable as it comes. The operations are plain functions,
 * not coroutines, so conversion is done at the call, before anything is awaited. Their only state
 * is a shared pointer to the client. A thread gets an HTTP client for its executor from local_http
 * and hands it to through, which answers with another QqOps that sends over it.
 */
#include "framework/qq_ops.h"

#include <algorithm>
#include <limits>

#include "qqapi/admin.h"

namespace talvik::framework {
using namespace talvik::host;  // the adapter speaks the host's interface throughout
namespace asio = boost::asio;
namespace json = boost::json;
namespace v2 = proto::v2;

namespace {

// msg_seq counts replies to one message; QQ takes it as a 32-bit number.
std::optional<std::uint32_t> seq32(std::optional<std::uint64_t> seq) {
  // No number stays no number, so the client can tell it from a real 0.
  if (!seq) return std::nullopt;
  // Clamps instead of letting the cast wrap: 4294967296 becomes 4294967295, where a bare cast
  // would give 0, a number from the start of the range.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*seq, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<std::string> strings(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return {r.begin(), r.end()};
}

// Copies the keyboard level by level, rows then buttons, keeping their order. Render, action and
// permission are filled only when the message carries them; otherwise they stay as the client's
// struct starts out, so an absent part is not mistaken for one with empty fields.
qqapi::Keyboard to_keyboard(const v2::Keyboard& k) {
  qqapi::Keyboard out;
  out.template_id = k.template_id();
  for (const auto& row : k.rows()) {
    qqapi::KeyboardRow r;
    for (const auto& b : row.buttons()) {
      qqapi::Button button;
      button.id = b.id();
      if (b.has_render()) {
        button.render =
            qqapi::ButtonRender{b.render().label(), b.render().visited_label(), b.render().style()};
      }
      if (b.has_action()) {
        const auto& a = b.action();
        qqapi::ButtonAction action;
        action.type = a.type();
        action.data = a.data();
        action.reply = a.reply();
        action.enter = a.enter();
        action.unsupport_tips = a.unsupport_tips();
        // A permission is looked for only inside a present action, and its two id lists are copied
        // out of protobuf's containers by strings().
        if (a.has_permission()) {
          action.permission =
              qqapi::ButtonPermission{a.permission().type(), strings(a.permission().user_ids()),
                                      strings(a.permission().role_ids())};
        }
        button.action = std::move(action);
      }
      r.buttons.push_back(std::move(button));
    }
    out.rows.push_back(std::move(r));
  }
  return out;
}

// The QQ client behind QqOps: its targets, outcomes and errors pass through untouched.
class ClientOps final : public QqOps {
 public:
  explicit ClientOps(std::shared_ptr<qqapi::QqApiClient> client) : client_(std::move(client)) {}

  std::shared_ptr<net::HttpClient> local_http(asio::any_io_executor executor) const override {
    // The sibling comes from this client's HTTP client but is bound to the caller's executor, so
    // its work runs there.
    return client_->http()->sibling(std::move(executor));
  }
  // Borrowed: the host keeps the result for the thread's later calls, and a strong share of
  // the token manager would keep this client's connections past the end of their io_context.
  std::shared_ptr<QqOps> through(std::shared_ptr<net::HttpClient> http) const override {
    return std::make_shared<ClientOps>(client_->borrowed_over(std::move(http)));
  }

  asio::awaitable<qqapi::ApiResult<qqapi::SendOutcome>> send_message(
      std::string bot, qqapi::MessageTarget target, const v2::SendMessageRequest& message,
      std::optional<std::uint64_t> seq) override {
    // to_outgoing reads the whole message here, while the caller's reference is certainly valid,
    // and not when the awaitable is first resumed.
    return qqapi::send_message(*client_, std::move(bot), std::move(target), to_outgoing(message),
                               seq32(seq));
  }

  asio::awaitable<qqapi::ApiResult<json::value>> send_stream_chunk(
      std::string bot, std::string user, v2::StreamSendMessageRequest c,
      std::optional<std::uint64_t> seq) override {
    // The request was taken by value, so its strings can be moved out through the mutable
    // accessors; each is read once, as a moved-from string has no dependable content.
    qqapi::StreamChunk chunk;
    chunk.index = c.index();
    chunk.content_type = std::move(*c.mutable_content_type());
    chunk.content = std::move(*c.mutable_content());
    chunk.input_mode = std::move(*c.mutable_input_mode());
    chunk.input_state = c.input_state();
    chunk.stream_msg_id = std::move(*c.mutable_stream_msg_id());
    chunk.is_wakeup = c.is_wakeup();
    chunk.msg_id = std::move(*c.mutable_msg_id());
    // The number comes from the seq argument, clamped like that of an ordinary message, and not
    // from the request.
    chunk.msg_seq = seq32(seq);
    chunk.event_id = std::move(*c.mutable_event_id());
    // Streaming goes to a single user, so the target kind is fixed here and not left to the
    // caller.
    return qqapi::send_stream_chunk(*client_, std::move(bot),
                                    qqapi::MessageTarget{qqapi::TargetKind::kUser, std::move(user)},
                                    std::move(chunk));
  }

  asio::awaitable<qqapi::ApiResult<qqapi::UploadedMedia>> upload_media(std::string bot,
                                                                       qqapi::MessageTarget target,
                                                                       std::int32_t file_type,
                                                                       std::string url,
                                                                       std::string data) override {
    return qqapi::upload_media(*client_, std::move(bot), std::move(target), file_type,
                               std::move(url), std::move(data));
  }

  asio::awaitable<qqapi::ApiStatus> recall_message(std::string bot, qqapi::MessageTarget target,
                                                   std::string message_id) override {
    return qqapi::recall_message(*client_, std::move(bot), std::move(target),
                                 std::move(message_id));
  }

  asio::awaitable<qqapi::ApiResult<json::value>> group_call(v2::GroupCallRequest g) override {
    // The values are matched by position, so their order must follow the struct's; swapping two of
    // the same type would still compile.
    qqapi::GroupCallRequest req{g.bot_id(),      g.op(),       g.group_openid(), g.member_openid(),
                                g.strategy_id(), g.panel_id(), g.payload()};
    return qqapi::group_call(*client_, std::move(req));
  }

  asio::awaitable<qqapi::ApiResult<json::value>> guild_call(v2::GuildCallRequest g) override {
    qqapi::GuildCallRequest req{g.bot_id(),     g.op(),        g.guild_id(),
                                g.channel_id(), g.user_id(),   g.role_id(),
                                g.message_id(), g.object_id(), g.payload()};
    return qqapi::guild_call(*client_, std::move(req));
  }

 private:
  // The operations are handed *client_ and not a share of it, so keep this object until their
  // awaitables have finished.
  std::shared_ptr<qqapi::QqApiClient> client_;
};

}  // namespace

qqapi::OutgoingMessage to_outgoing(const v2::SendMessageRequest& m) {
  qqapi::OutgoingMessage out;
  // The body is a protobuf oneof, so at most one case applies and the rest of the message is
  // handled after the switch.
  switch (m.body_case()) {
    case v2::SendMessageRequest::kText: out.body = m.text(); break;
    case v2::SendMessageRequest::kMarkdown: {
      qqapi::Markdown md;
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
        // Ark data nests: an entry has a key, a value and a list of objects, each a list of
        // key/value pairs. The object list starts empty and is filled below, so a plain entry
        // keeps just its value.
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
      for (const auto& f : m.embed().fields()) e.fields.push_back(f.name());
      out.body = std::move(e);
      break;
    }
    case v2::SendMessageRequest::kMedia:
      out.body = qqapi::MediaAttachment{m.media().file_info()};
      break;
    // With no body set, out.body keeps its initial value; the keyboard and ids are still copied.
    default: break;
  }
  if (m.has_keyboard()) out.keyboard = to_keyboard(m.keyboard());
  // An unset reference needs no check: protobuf's getter then returns a default instance, whose
  // message id is empty.
  out.reference_message_id = m.reference().message_id();
  out.msg_id = m.msg_id();
  out.event_id = m.event_id();
  return out;
}

std::shared_ptr<QqOps> make_qq_ops(std::shared_ptr<qqapi::QqApiClient> client) {
  return std::make_shared<ClientOps>(std::move(client));
}

}  // namespace talvik::framework
