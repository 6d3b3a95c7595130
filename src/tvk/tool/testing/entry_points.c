/* A stand-in app library for the packer's checks: every entry point unless one is left out
 * with OMIT_<NAME>, and one export too many with EXTRA_EXPORT. */
#include "talvik/app.h"

#ifndef OMIT_ABI
TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }
#endif

#ifndef OMIT_INIT
TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len) {
  (void)host;
  (void)config;
  (void)config_len;
  return 0;
}
#endif

#ifndef OMIT_EVENT
TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  (void)event;
  (void)event_len;
}
#endif

#ifndef OMIT_SHUTDOWN
TALVIK_APP_EXPORT void talvik_app_shutdown(void) {}
#endif

#ifdef EXTRA_EXPORT
__attribute__((visibility("default"))) int leaked_helper(void) { return 7; }
#endif

/* Hidden: must never count as an export. */
int hidden_helper(void) { return 1; }
