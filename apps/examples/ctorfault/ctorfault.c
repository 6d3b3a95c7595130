/*
 * ctorfault: an app whose library faults in its own constructor, before the framework calls
 * any entry point. The loader runs constructors, so no guard around an entry point sees it.
 */
#include <stdint.h>

#include "talvik/app.h"

__attribute__((constructor)) static void fault_on_load(void) {
  volatile uintptr_t address = 16;
  *(volatile int*)address = 1;
}

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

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
