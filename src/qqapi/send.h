#pragma once
// Sending on an app's behalf: message bodies for the four kinds of destination, send, recall,
// media upload, streamed C2C messages and interaction acknowledgement. Every call goes through
// QqApiClient::request / call_json (token, base URL, 401 retry, error decoding).
//
// Argument errors are refused with code 1004 before any request. All functions may be called
// from any executor; `client` must outlive the call.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qqapi/api_error.h"
#include "qqapi/qq_api_client.h"

namespace talvik::qqapi {

enum class TargetKind {
  kUser,     // C2C: id is the user's openid
  kGroup,    // id is the group's openid
  kChannel,  // id is the channel id
  kDirect,   // direct message: id is the guild id of the DM session
};

struct MessageTarget {
  TargetKind kind = TargetKind::kUser;
  std::string id;
};

// User and group are the chat kinds; channel and direct the channel kinds.
constexpr bool is_chat_kind(TargetKind k) noexcept {
  return k == TargetKind::kUser || k == TargetKind::kGroup;
}

// "/v2/users/{id}/messages", "/v2/groups/{id}/messages", "/channels/{id}/messages",
// "/dms/{id}/messages".
std::string send_path(const MessageTarget& target);
// The send path + "/{message_id}", with "?hidetip=false" for the channel kinds.
std::string recall_path(const MessageTarget& target, std::string_view message_id);

// Rich content, mirroring QQ's message objects. Empty strings and absent parts are left out
// of the JSON; integers of a present part are always written (0 is meaningful to QQ).
struct TemplateParam {
  std::string key;
  std::vector<std::string> values;
};
struct Markdown {
  std::string content;             // either this ...
  std::string custom_template_id;  // ... or a template with params
  std::vector<TemplateParam> params;
  bool force_verify_image_resource = false;
};
struct ArkObjKv {
  std::string key;
  std::string value;
};
struct ArkObj {
  std::vector<ArkObjKv> obj_kv;
};
struct ArkKv {
  std::string key;
  std::string value;        // either a value ...
  std::vector<ArkObj> obj;  // ... or a list of objects
};
struct Ark {
  std::int64_t template_id = 0;
  std::vector<ArkKv> kv;
};
struct Embed {
  std::string title;
  std::string prompt;
  std::string thumbnail_url;
  std::vector<std::string> fields;  // each becomes {"name": ...}
};
struct MediaAttachment {
  std::string file_info;
};
struct ButtonPermission {
  std::int32_t type = 0;
  std::vector<std::string> specify_user_ids;
  std::vector<std::string> specify_role_ids;
};
struct ButtonRender {
  std::string label;
  std::string visited_label;
  std::int32_t style = 0;
};
struct ButtonAction {
  std::int32_t type = 0;
  std::string data;
  bool reply = false;
  bool enter = false;
  std::string unsupport_tips;
  std::optional<ButtonPermission> permission;
};
struct Button {
  std::string id;
  std::optional<ButtonRender> render;  // "render_data"
  std::optional<ButtonAction> action;
};
struct KeyboardRow {
  std::vector<Button> buttons;
};
struct Keyboard {
  std::string template_id;  // {"id": ...} when set, else {"content": {"rows": ...}}
  std::vector<KeyboardRow> rows;
};

using MessageBody =
    std::variant<std::monostate, std::string /*text*/, Markdown, Ark, Embed, MediaAttachment>;

struct OutgoingMessage {
  MessageBody body;
  std::optional<Keyboard> keyboard;
  std::string reference_message_id;  // quoted message, "message_reference"
  std::string msg_id;                // passive-reply credentials: msg_id wins over event_id
  std::string event_id;
};

// The JSON body of a send, or the refusal text ("缺少消息体", or the media-in-channel text).
// `msg_seq` is added next to `msg_id` for the chat kinds only. The object's memory comes from
// `storage` (default: the heap).
std::expected<boost::json::object, std::string> build_message_body(
    const OutgoingMessage& message, TargetKind kind, std::optional<std::uint32_t> msg_seq,
    boost::json::storage_ptr storage = {});

struct SendResult {
  std::string id;              // empty when QQ gave none
  std::int64_t timestamp = 0;  // a number or a decimal string; 0 otherwise
  std::string ref_idx;         // "/ext_info/ref_idx"
};

// What a send produced: the message went out, or QQ holds it for content review.
struct SendOutcome {
  SendResult sent;       // empty while held for review
  bool pending = false;  // QQ answered 304023 / 304024
  std::string audit_id;  // "/data/message_audit/audit_id" of QQ's answer when pending
};

SendResult parse_send_result(const boost::json::value& answer);

// POST send_path(target) with build_message_body. A refused body is code 1004 with its text.
// The review codes 304023 / 304024 are an outcome (pending), not an error.
asio::awaitable<ApiResult<SendOutcome>> send_message(QqApiClient& client, std::string bot_id,
                                                     MessageTarget target, OutgoingMessage message,
                                                     std::optional<std::uint32_t> msg_seq = {});

// DELETE recall_path(target, message_id). Empty message id: 1004 "缺少 message_id".
asio::awaitable<ApiStatus> recall_message(QqApiClient& client, std::string bot_id,
                                          MessageTarget target, std::string message_id);

struct UploadedMedia {
  std::string file_uuid;
  std::string file_info;  // what a later MediaAttachment carries
  std::int64_t ttl = 0;
};

// POST /v2/users/{}/files or /v2/groups/{}/files. file_type 1 image, 2 video, 3 voice, 4 file.
// With a url the url is sent, else `file_data` in standard Base64. Refusals (1004): a channel
// kind target, a bad file type, neither url nor data.
asio::awaitable<ApiResult<UploadedMedia>> upload_media(QqApiClient& client, std::string bot_id,
                                                       MessageTarget target, std::int32_t file_type,
                                                       std::string url, std::string file_data);

struct StreamChunk {
  std::int32_t index = 0;        // 0 for the first chunk
  std::string content_type;      // default "text"
  std::string content;           // sent as content_raw
  std::string input_mode;        // default "append"
  std::int32_t input_state = 0;  // 0 is sent as 1; 10 marks the last chunk
  std::string stream_msg_id;     // required from the second chunk on, refused on the first
  bool is_wakeup = false;
  std::string msg_id;
  std::optional<std::uint32_t> msg_seq;
  std::string event_id;
};

// POST /v2/users/{}/stream_messages; user targets only. Returns QQ's answer as it is (its
// `id` is the stream_msg_id of later chunks).
asio::awaitable<ApiResult<boost::json::value>> send_stream_chunk(QqApiClient& client,
                                                                 std::string bot_id,
                                                                 MessageTarget target,
                                                                 StreamChunk chunk);

// PUT /interactions/{id} with {"code": code}. Empty id: 1004 "缺少 interaction_id".
asio::awaitable<ApiStatus> ack_interaction(QqApiClient& client, std::string bot_id,
                                           std::string interaction_id, std::int32_t code);

}  // namespace talvik::qqapi
