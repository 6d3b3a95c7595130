/* abi2: an app built for a newer ABI than the framework speaks (one past this header). The
 * host must refuse it before calling anything else. */
#include "talvik/app.h"

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION + 1u; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len) {
  (void)host;
  (void)config;
  (void)config_len;
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  (void)event;
  (void)event_len;
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) {}
