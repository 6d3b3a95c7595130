/*
 * Turns outgoing message structs into QQ's JSON bodies and paths, sends them through QqApiClient
 * and reads the answers back into plain structs. A send runs from build_message_body through
 * `request` to parse_send_result, with send_message wrapped around it for timing and reply
 * metrics. Sends use `request` because they must inspect the raw status and code to tell a message
 * held for review from a failure; recall, upload, stream and interaction calls use `call_json`,
 * which already turns a non-2xx status into an error. Arguments are checked before the client is
 * called, so a refused call costs no request. The functions share no state of their own; what
 * persists between calls lives in the client and the metrics.
 */
#include "qqapi/send.h"

#include <fmt/format.h>

#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/string.hpp>

#include "core/metrics_series.h"
#include "net/encoding.h"

namespace talvik::qqapi {

namespace json = boost::json;

namespace {

json::array string_array(const std::vector<std::string>& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// Leaves the member out altogether when the value is empty, so QQ sees an absent key rather than
// "". Use it only where an empty string carries no meaning.
void put_if(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

// Literal content wins over a template: with both set, the template id and its params are dropped.
// With neither set the result is {} or just the force flag; nothing here refuses it.
json::object to_json(const Markdown& m) {
  json::object o;
  if (!m.content.empty()) {
    o["content"] = m.content;
  } else if (!m.custom_template_id.empty()) {
    o["custom_template_id"] = m.custom_template_id;
    json::array params;
    for (const auto& p : m.params)
      params.push_back(json::object{{"key", p.key}, {"values", string_array(p.values)}});
    // Written even when there are no params, so a template without any carries "params":[].
    o["params"] = std::move(params);
  }
  if (m.force_verify_image_resource) o["force_verify_image_resource"] = true;
  return o;
}

// A non-empty object list wins over the value. Otherwise "value" is written even when it is empty,
// so an entry has exactly one of "obj" and "value" next to its key.
json::object to_json(const ArkKv& kv) {
  json::object o{{"key", kv.key}};
  if (!kv.obj.empty()) {
    json::array objs;
    for (const auto& ob : kv.obj) {
      json::array pairs;
      for (const auto& p : ob.obj_kv)
        pairs.push_back(json::object{{"key", p.key}, {"value", p.value}});
      objs.push_back(json::object{{"obj_kv", std::move(pairs)}});
    }
    o["obj"] = std::move(objs);
  } else {
    o["value"] = kv.value;
  }
  return o;
}

json::object to_json(const Ark& a) {
  json::array kv;
  for (const auto& e : a.kv) kv.push_back(to_json(e));
  return json::object{{"template_id", a.template_id}, {"kv", std::move(kv)}};
}

json::object to_json(const Embed& e) {
  json::object o;
  put_if(o, "title", e.title);
  put_if(o, "prompt", e.prompt);
  if (!e.thumbnail_url.empty()) o["thumbnail"] = json::object{{"url", e.thumbnail_url}};
  if (!e.fields.empty()) {
    json::array fields;
    for (const auto& f : e.fields) fields.push_back(json::object{{"name", f}});
    o["fields"] = std::move(fields);
  }
  return o;
}

// An absent render or action leaves its whole member out, while a present one writes its integers
// even at 0. ButtonRender{} therefore still gives "render_data":{"style":0}.
json::object to_json(const Button& b) {
  json::object o;
  put_if(o, "id", b.id);
  if (b.render) {
    json::object r;
    put_if(r, "label", b.render->label);
    put_if(r, "visited_label", b.render->visited_label);
    r["style"] = b.render->style;
    o["render_data"] = std::move(r);
  }
  if (b.action) {
    const auto& a = *b.action;
    json::object act{{"type", a.type}};
    put_if(act, "data", a.data);
    // The flags are written only when true; false is expressed by absence.
    if (a.reply) act["reply"] = true;
    if (a.enter) act["enter"] = true;
    put_if(act, "unsupport_tips", a.unsupport_tips);
    // A present permission writes its type even at 0, but an id list only when it has entries.
    if (a.permission) {
      json::object p{{"type", a.permission->type}};
      if (!a.permission->specify_user_ids.empty()) {
        p["specify_user_ids"] = string_array(a.permission->specify_user_ids);
      }
      if (!a.permission->specify_role_ids.empty()) {
        p["specify_role_ids"] = string_array(a.permission->specify_role_ids);
      }
      act["permission"] = std::move(p);
    }
    o["action"] = std::move(act);
  }
  return o;
}

// A template id makes the rows irrelevant: they are not sent. With neither, the result is
// {"content":{"rows":[]}}.
json::object to_json(const Keyboard& k) {
  if (!k.template_id.empty()) return json::object{{"id", k.template_id}};
  json::array rows;
  for (const auto& row : k.rows) {
    json::array buttons;
    for (const auto& b : row.buttons) buttons.push_back(to_json(b));
    rows.push_back(json::object{{"buttons", std::move(buttons)}});
  }
  return json::object{{"content", json::object{{"rows", std::move(rows)}}}};
}

// The bases end in '/', so callers append the encoded id directly. upload_media shares them with
// send_path.
std::string_view send_base(TargetKind kind) {
  switch (kind) {
    case TargetKind::kUser: return "/v2/users/";
    case TargetKind::kGroup: return "/v2/groups/";
    case TargetKind::kChannel: return "/channels/";
    case TargetKind::kDirect: return "/dms/";
  }
  // Reached only for a value outside the enumerators, which is treated as a user target.
  return "/v2/users/";
}

// The error_code overload reports a path that does not resolve by returning null instead of
// throwing. The pointer refers into `v` and is valid only as long as `v` is.
const json::value* at_pointer(const json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// Copies the text out, so the result may outlive the JSON value and its storage. A missing path
// and a value of another type both give "".
std::string string_at(const json::value& v, std::string_view pointer) {
  const json::value* p = at_pointer(v, pointer);
  return (p != nullptr && p->is_string()) ? std::string(p->get_string()) : std::string();
}

}  // namespace

std::string send_path(const MessageTarget& target) {
  const std::string_view base = send_base(target.kind);
  constexpr std::string_view kTail = "/messages";
  std::string path;
  // Exact when the id needs no encoding: group "I" takes 11 + 1 + 9 = 21 characters.
  // Percent-encoding turns one byte into three, in which case the string may grow once more.
  path.reserve(base.size() + target.id.size() + kTail.size());
  path.append(base);
  append_path_segment(path, target.id);
  path.append(kTail);
  return path;
}

std::string recall_path(const MessageTarget& target, std::string_view message_id) {
  std::string path = fmt::format("{}/{}", send_path(target), path_segment(message_id));
  // The query is added after the id has been encoded, so its '?' stays a real separator while one
  // inside the id does not.
  if (!is_chat_kind(target.kind)) path += "?hidetip=false";
  return path;
}

// Picks the body member by the variant's alternative, then adds the parts common to all kinds. The
// chat kinds get a msg_type matching the alternative; the channel kinds get none. The returned
// object keeps using `storage`, so a caller passing a resource must keep it alive as long as the
// object.
std::expected<json::object, std::string> build_message_body(const OutgoingMessage& message,
                                                            TargetKind kind,
                                                            std::optional<std::uint32_t> msg_seq,
                                                            json::storage_ptr storage) {
  const bool chat = is_chat_kind(kind);
  // Room for every member a body can have, so the object is never rehashed as it grows.
  json::object o(8, std::move(storage));
  if (const auto* text = std::get_if<std::string>(&message.body)) {
    if (chat) o["msg_type"] = 0;
    o["content"] = *text;
  } else if (const auto* md = std::get_if<Markdown>(&message.body)) {
    if (chat) o["msg_type"] = 2;
    o["markdown"] = to_json(*md);
  } else if (const auto* ark = std::get_if<Ark>(&message.body)) {
    if (chat) o["msg_type"] = 3;
    o["ark"] = to_json(*ark);
  } else if (const auto* embed = std::get_if<Embed>(&message.body)) {
    if (chat) o["msg_type"] = 4;
    o["embed"] = to_json(*embed);
  } else if (const auto* media = std::get_if<MediaAttachment>(&message.body)) {
    // Checked before anything is written for media, since file_info is accepted only for the chat
    // kinds.
    if (!chat) {
      return std::unexpected(std::string(
          "频道场景富媒体请使用 image/file_image 直传（media.file_info 仅单聊/群聊有效）"));
    }
    o["msg_type"] = 7;
    o["media"] = json::object{{"file_info", media->file_info}};
  } else {
    // std::monostate, the state of a default OutgoingMessage, ends here whatever else the message
    // carries.
    return std::unexpected(std::string("缺少消息体"));
  }
  if (message.keyboard) o["keyboard"] = to_json(*message.keyboard);
  if (!message.reference_message_id.empty()) {
    o["message_reference"] = json::object{{"message_id", message.reference_message_id}};
  }
  // At most one credential is sent. For a user target, msg_id "m", event_id "e" and seq 1 give
  // msg_id and msg_seq without event_id; with event_id alone the sequence number is dropped.
  if (!message.msg_id.empty()) {
    o["msg_id"] = message.msg_id;
    if (chat && msg_seq) o["msg_seq"] = *msg_seq;
  } else if (!message.event_id.empty()) {
    o["event_id"] = message.event_id;
  }
  return o;
}

// Tolerates any JSON: members that are missing or of the wrong type leave their defaults, so a 2xx
// answer with an unexpected body still counts as sent.
SendResult parse_send_result(const json::value& answer) {
  SendResult r;
  if (const auto* obj = answer.if_object()) {
    if (const auto* id = obj->if_contains("id"); id && id->is_string())
      r.id = std::string(id->get_string());
    r.timestamp = qq_int(obj->if_contains("timestamp"));
  }
  r.ref_idx = string_at(answer, "/ext_info/ref_idx");
  return r;
}

static asio::awaitable<ApiResult<SendOutcome>> post_message(QqApiClient& client, std::string bot_id,
                                                            MessageTarget target,
                                                            OutgoingMessage message,
                                                            std::optional<std::uint32_t> msg_seq) {
  // The body and QQ's answer are built, read and dropped within this call: both live in one
  // scratch block (a text reply and its answer fit it) instead of a dozen heap blocks.
  alignas(std::max_align_t) unsigned char scratch[1024];
  // Declared after the buffer and before the body and answer, so it is destroyed after the JSON
  // that lives in it. Once the 1024 bytes are used up it takes further blocks from the heap.
  json::monotonic_resource memory(scratch, sizeof scratch);
  auto body = build_message_body(message, target.kind, msg_seq, &memory);
  if (!body) co_return std::unexpected(ApiError::invalid_argument(std::move(body).error()));
  CO_ASSIGN_OR_RETURN(ApiAnswer answer,
                      co_await client.request(std::move(bot_id), "POST", send_path(target),
                                              json::value(std::move(*body)), &memory));
  SendOutcome out;
  // `request` does not judge the status, so the 2xx rule has to be applied here.
  if (answer.status >= 200 && answer.status <= 299) {
    out.sent = parse_send_result(answer.body);
    co_return out;
  }
  ApiError err = api_error(answer.status, answer.body);
  // The code in the body decides, not the HTTP status. The audit id stays empty when the answer
  // has none, and `sent` keeps its defaults.
  if (err.code == kCodeAuditPending || err.code == kCodeAuditPendingAlt) {
    out.pending = true;
    out.audit_id = string_at(answer.body, "/data/message_audit/audit_id");
    co_return out;
  }
  co_return std::unexpected(std::move(err));
}

asio::awaitable<ApiResult<SendOutcome>> send_message(QqApiClient& client, std::string bot_id,
                                                     MessageTarget target, OutgoingMessage message,
                                                     std::optional<std::uint32_t> msg_seq) {
  const auto started = std::chrono::steady_clock::now();
  // `bot_id` is copied rather than moved because the metrics below still need it.
  auto r = co_await post_message(client, bot_id, std::move(target), std::move(message), msg_seq);
  // A body refused before any request is a failed reply but no round trip to time.
  const bool went_out = r || r.error().code != kCodeInvalidArgument;
  // A held message has a value in `r` and so counts with code 0, like a sent one. The -1 stands
  // for no duration, which keeps refused bodies out of the latency histogram.
  metrics::count_reply(bot_id, r ? 0 : r.error().code,
                       went_out ? metrics::seconds_since(started) : -1);
  co_return r;
}

asio::awaitable<ApiStatus> recall_message(QqApiClient& client, std::string bot_id,
                                          MessageTarget target, std::string message_id) {
  // An empty id would leave a path ending in "/messages/", which names no message.
  if (message_id.empty()) co_return std::unexpected(ApiError::invalid_argument("缺少 message_id"));
  CO_TRY(co_await client.call_json(std::move(bot_id), "DELETE", recall_path(target, message_id)));
  co_return ApiStatus{};
}

asio::awaitable<ApiResult<UploadedMedia>> upload_media(QqApiClient& client, std::string bot_id,
                                                       MessageTarget target, std::int32_t file_type,
                                                       std::string url, std::string file_data) {
  if (!is_chat_kind(target.kind)) {
    co_return std::unexpected(
        ApiError::invalid_argument("频道场景无需预上传（消息内直接携带 image/file_image）"));
  }
  // Both ends are included: 1 and 4 pass, 0 and 5 are refused.
  if (file_type < 1 || file_type > 4) {
    co_return std::unexpected(
        ApiError::invalid_argument("file_type 取值 1 图 / 2 视频 / 3 语音 / 4 文件"));
  }
  if (url.empty() && file_data.empty()) {
    co_return std::unexpected(ApiError::invalid_argument("url 与 file_data 至少提供一项"));
  }
  json::object body{{"file_type", file_type}, {"srv_send_msg", false}};
  // The url wins when both are given and the data is then ignored. `file_data` holds raw bytes and
  // is encoded here, so callers must not encode it first.
  if (!url.empty()) {
    body["url"] = std::move(url);
  } else {
    body["file_data"] = net::base64_encode(file_data);
  }
  std::string path = fmt::format("{}{}/files", send_base(target.kind), path_segment(target.id));
  CO_ASSIGN_OR_RETURN(json::value answer,
                      co_await client.call_json(std::move(bot_id), "POST", std::move(path),
                                                json::value(std::move(body))));
  UploadedMedia m;
  // Missing members are not an error: the caller gets empty strings and a ttl of 0. qq_int accepts
  // the ttl as a number or as decimal text.
  if (const auto* obj = answer.if_object()) {
    if (const auto* v = obj->if_contains("file_uuid"); v && v->is_string())
      m.file_uuid = std::string(v->get_string());
    if (const auto* v = obj->if_contains("file_info"); v && v->is_string())
      m.file_info = std::string(v->get_string());
    m.ttl = qq_int(obj->if_contains("ttl"));
  }
  co_return m;
}

asio::awaitable<ApiResult<json::value>> send_stream_chunk(QqApiClient& client, std::string bot_id,
                                                          MessageTarget target, StreamChunk chunk) {
  if (target.kind != TargetKind::kUser) {
    co_return std::unexpected(ApiError::invalid_argument("流式分片仅支持单聊场景（官方限制）"));
  }
  // Together with the next check this ties the id to the index: index 0 must come without
  // stream_msg_id, any other index with one.
  if (chunk.index == 0 && !chunk.stream_msg_id.empty()) {
    co_return std::unexpected(ApiError::invalid_argument("首片不应携带 stream_msg_id"));
  }
  if (chunk.index != 0 && chunk.stream_msg_id.empty()) {
    co_return std::unexpected(ApiError::invalid_argument("续片缺少 stream_msg_id"));
  }
  // Empty or zero settings are replaced by their defaults here, so a caller cannot send
  // input_state 0: it goes out as 1.
  json::object body{
      {"index", chunk.index},
      {"content_type", chunk.content_type.empty() ? std::string("text") : chunk.content_type},
      {"content_raw", chunk.content},
      {"input_mode", chunk.input_mode.empty() ? std::string("append") : chunk.input_mode},
      {"input_state", chunk.input_state == 0 ? 1 : chunk.input_state},
  };
  put_if(body, "stream_msg_id", chunk.stream_msg_id);
  if (chunk.is_wakeup) body["is_wakeup"] = true;
  // Unlike in build_message_body, msg_id and event_id are independent here: both are sent when
  // both are set, and msg_seq does not depend on msg_id.
  put_if(body, "msg_id", chunk.msg_id);
  if (chunk.msg_seq) body["msg_seq"] = *chunk.msg_seq;
  put_if(body, "event_id", chunk.event_id);
  std::string path = fmt::format("/v2/users/{}/stream_messages", path_segment(target.id));
  co_return co_await client.call_json(std::move(bot_id), "POST", std::move(path),
                                      json::value(std::move(body)));
}

asio::awaitable<ApiStatus> ack_interaction(QqApiClient& client, std::string bot_id,
                                           std::string interaction_id, std::int32_t code) {
  if (interaction_id.empty())
    co_return std::unexpected(ApiError::invalid_argument("缺少 interaction_id"));
  std::string path = fmt::format("/interactions/{}", path_segment(interaction_id));
  // Built outside the co_await: GCC 12 rejects a braced list with a string literal there.
  json::object body;
  // Written even at 0 and passed on without a range check.
  body["code"] = code;
  CO_TRY(co_await client.call_json(std::move(bot_id), "PUT", std::move(path),
                                   json::value(std::move(body))));
  co_return ApiStatus{};
}

}  // namespace talvik::qqapi
