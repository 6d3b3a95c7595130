// echo: answers every group @-message and every C2C message with a passive reply that repeats
// what was said. The smallest useful app: one event handler and one non-blocking send, whose
// outcome comes back to a callback on the same event thread. The handler returns at once, so
// the app keeps up however long QQ takes to answer each send.
//
// manifest.json:
//   {"name": "echo", "version": "1.0.0", "entry": "echo.so",
//    "subscribe": ["GROUP_AT_MESSAGE_CREATE", "C2C_MESSAGE_CREATE"], "capabilities": ["send"]}
#include <string>

#include "talvik/app.hpp"

namespace {

namespace app = talvik::app;
namespace v2 = talvik::app::v2;

std::string content_of(const v2::Event& e) {
  if (e.has_group_message()) return e.group_message().content();
  if (e.has_c2c_message()) return e.c2c_message().content();
  return {};
}

}  // namespace

extern "C" {

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len) {
  app::Host::init(host);
  v2::InitConfig init;
  if (!init.ParseFromArray(config, static_cast<int>(config_len))) return 1;
  app::Host::get().info("echo ready as " + init.app_name() + " (framework " +
                        init.framework_version() + ")");
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  v2::Event e;
  if (!e.ParseFromArray(event, static_cast<int>(event_len))) return;
  if (e.type() != v2::GROUP_AT_MESSAGE_CREATE && e.type() != v2::C2C_MESSAGE_CREATE) return;
  const app::Host& host = app::Host::get();
  // A passive reply: the host consumes one use of the message's reply credential.
  auto started =
      host.reply_async(e, "echo: " + content_of(e), [&host](app::Result<v2::SentMessage> sent) {
        if (!sent) host.warn("reply failed: " + sent.error().text());
      });
  // Nothing was started (the app has its limit of sends in flight): this message goes
  // unanswered, and the log says so.
  if (!started) host.warn("reply not sent: " + started.error().text());
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) { app::Host::reset(); }

}  // extern "C"
