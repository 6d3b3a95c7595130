// kvcount: the power-cut test's app. For every group @-message it stores the message's text
// under "n:<text>" in its key-value store and, only once the host has answered that write
// with success, replies "stored <text>". A reply that reached QQ is therefore proof that the
// app saw the write acknowledged.
//
// manifest.json:
//   {"name": "kvcount", "version": "1.0.0", "entry": "kvcount.so",
//    "subscribe": ["GROUP_AT_MESSAGE_CREATE"], "capabilities": ["send", "kv"]}
#include <string>

#include "talvik/app.h"
#include "talvik/app/v2/app.pb.h"

namespace {

namespace v2 = talvik::app::v2;

talvik_host_table g_host{};

bool call_host(const v2::FfiRequest& request, v2::FfiResponse& response) {
  std::string bytes = request.SerializeAsString();
  uint8_t* out = nullptr;
  size_t out_len = 0;
  if (g_host.call(g_host.ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out,
                  &out_len) != 0) {
    return false;
  }
  bool ok = response.ParseFromArray(out, static_cast<int>(out_len));
  g_host.free(g_host.ctx, out, out_len);
  return ok;
}

bool store(const std::string& text) {
  v2::FfiRequest request;
  request.mutable_kv_set()->set_key("n:" + text);
  request.mutable_kv_set()->set_value(text);
  v2::FfiResponse response;
  if (!call_host(request, response) || response.has_error()) return false;
  return response.has_kv_set() && !response.kv_set().has_error();
}

void reply(const v2::GroupMessageEvent& m, const std::string& text) {
  v2::FfiRequest request;
  v2::SendMessageRequest* send = request.mutable_send_message();
  send->set_bot_id(m.bot_id());
  send->mutable_target()->set_group(m.group_openid());
  send->set_text(text);
  send->set_msg_id(m.message_id());
  v2::FfiResponse response;
  (void)call_host(request, response);
}

}  // namespace

extern "C" {

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t*, size_t) {
  g_host = *host;
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  v2::Event e;
  if (!e.ParseFromArray(event, static_cast<int>(event_len))) return;
  if (e.type() != v2::GROUP_AT_MESSAGE_CREATE) return;
  const auto& m = e.group_message();
  if (store(m.content())) reply(m, "stored " + m.content());
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) { g_host = talvik_host_table{}; }

}  // extern "C"
