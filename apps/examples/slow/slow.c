/*
 * slow: an app whose handlers take their time, for the host's queue and time limits.
 *   talvik_app_on_event  blocks until the file "release" exists in the app's data folder
 *                        (at most 60 s), then counts the event.
 *   talvik_app_on_ui_action  "count" answers the number of events handled so far; "entered" the
 *                        number of events whose handler has started (so a test knows the
 *                        host's thread has taken an event off the queue); "sleep:<ms>"
 *                        sleeps that long first (so capability calls can outlast the host's
 *                        bound) and then answers {"ok":true,"data":null}; "hang" blocks like
 *                        an event does, until "release" exists (at most 60 s).
 */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "talvik/app.h"

static char g_release[4096];
static atomic_int g_events;
static atomic_int g_entered;

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* Reads field 2 (data_dir) of an InitConfig: every field there is length-delimited. */
static void read_data_dir(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i + 1 < n) {
    uint8_t key = p[i++];
    uint64_t len = 0;
    int shift = 0;
    while (i < n) {
      uint8_t b = p[i++];
      len |= (uint64_t)(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    if (len > n - i) return;
    if (key == ((2 << 3) | 2)) {
      snprintf(g_release, sizeof g_release, "%.*s/release", (int)len, (const char*)p + i);
      return;
    }
    i += (size_t)len;
  }
}

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len) {
  (void)host;
  read_data_dir(config, config_len);
  atomic_store(&g_events, 0);
  atomic_store(&g_entered, 0);
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  (void)event;
  (void)event_len;
  atomic_fetch_add(&g_entered, 1);
  for (int waited = 0; waited < 6000 && access(g_release, F_OK) != 0; ++waited) sleep_ms(10);
  atomic_fetch_add(&g_events, 1);
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) {}

TALVIK_APP_EXPORT int32_t talvik_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out,
                                                  size_t out_cap) {
  char text[256];
  size_t n = req_len < sizeof text - 1 ? req_len : sizeof text - 1;
  memcpy(text, req, n);
  text[n] = '\0';
  const char* sleep = strstr(text, "sleep:");
  if (sleep != NULL) sleep_ms(strtol(sleep + 6, NULL, 10));
  if (strstr(text, "hang") != NULL) {
    for (int waited = 0; waited < 6000 && access(g_release, F_OK) != 0; ++waited) sleep_ms(10);
  }
  char answer[64];
  int len;
  if (sleep != NULL) {
    len = snprintf(answer, sizeof answer, "{\"ok\":true,\"data\":null}");
  } else if (strstr(text, "entered") != NULL) {
    len = snprintf(answer, sizeof answer, "%d", atomic_load(&g_entered));
  } else {
    len = snprintf(answer, sizeof answer, "%d", atomic_load(&g_events));
  }
  if (len < 0 || (size_t)len > out_cap) return 0;
  memcpy(out, answer, (size_t)len);
  return len;
}
