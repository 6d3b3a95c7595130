// echo_blocking: the echo app as it was written for the first host table (ABI version 1): it
// replies with the blocking `call`, so its event thread waits for QQ's answer before it takes
// the next message. It reports version 1 and never touches the members version 2 added, which
// is how every app built before them still loads and runs. For a new app see ../echo.
//
// manifest.json:
//   {"name": "echo", "version": "1.0.0", "entry": "echo_blocking.so",
//    "subscribe": ["GROUP_AT_MESSAGE_CREATE", "C2C_MESSAGE_CREATE"], "capabilities": ["send"]}
#include <cstring>
#include <string>

#include "talvik/app.h"
#include "talvik/app/v2/app.pb.h"

namespace {

namespace v2 = talvik::app::v2;

// Copied from the table talvik_app_init receives; valid until talvik_app_shutdown returns.
talvik_host_table g_host{};

void log_line(int32_t level, const std::string& text) {
  if (g_host.log != nullptr) {
    g_host.log(g_host.ctx, level, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
}

// Sends one request and returns the decoded response; false when nothing came back.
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

void reply(const std::string& bot, v2::Target target, const std::string& msg_id,
           const std::string& content) {
  v2::FfiRequest request;
  v2::SendMessageRequest* send = request.mutable_send_message();
  send->set_bot_id(bot);
  *send->mutable_target() = std::move(target);
  send->set_text("echo: " + content);
  send->set_msg_id(msg_id);  // a passive reply: the host consumes one use of its credential

  v2::FfiResponse response;
  if (!call_host(request, response)) {
    log_line(TALVIK_LOG_ERROR, "host call failed");
    return;
  }
  // Errors found before the send are in `error`; a failed send is in the result's own error.
  const v2::FfiError* error = nullptr;
  if (response.has_error()) error = &response.error();
  if (response.has_send_message() && response.send_message().has_error()) {
    error = &response.send_message().error();
  }
  if (error != nullptr) {
    log_line(TALVIK_LOG_WARN,
             "reply failed: " + std::to_string(error->code()) + " " + error->message());
    return;
  }
  log_line(TALVIK_LOG_INFO, "replied " + response.send_message().sent().id());
}

}  // namespace

extern "C" {

// The table this app was written against: the first one.
TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return 1u; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len) {
  g_host = *host;
  v2::InitConfig init;
  if (!init.ParseFromArray(config, static_cast<int>(config_len))) return 1;
  log_line(TALVIK_LOG_INFO,
           "echo ready as " + init.app_name() + " (framework " + init.framework_version() + ")");
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  v2::Event e;
  if (!e.ParseFromArray(event, static_cast<int>(event_len))) return;
  v2::Target target;
  switch (e.type()) {
    case v2::GROUP_AT_MESSAGE_CREATE: {
      const auto& m = e.group_message();
      target.set_group(m.group_openid());
      reply(m.bot_id(), std::move(target), m.message_id(), m.content());
      break;
    }
    case v2::C2C_MESSAGE_CREATE: {
      const auto& m = e.c2c_message();
      target.set_c2c(m.user_openid());
      reply(m.bot_id(), std::move(target), m.message_id(), m.content());
      break;
    }
    default: break;
  }
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) { g_host = talvik_host_table{}; }

}  // extern "C"
