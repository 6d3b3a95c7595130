/*
 * lanes: a blocking app for the host's `concurrency`, written against the C header alone.
 *   talvik_app_on_event  finds the message id in the event ("msg-" and the two characters
 *                        after it), notes "+<id>" when its handler starts, and, for a message
 *                        whose id starts with "a", waits while the file "block" exists in the
 *                        app's data folder (at most 60 s); then notes "-<id>".
 *   talvik_app_on_ui_action  "log" answers the notes so far, space-separated.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "talvik/app.h"

static char g_block[4096];
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static char g_log[65536];

static void note(char sign, const char* id) {
  pthread_mutex_lock(&g_mu);
  size_t n = strlen(g_log);
  if (n + 5 < sizeof g_log)
    snprintf(g_log + n, sizeof g_log - n, "%s%c%.2s", n ? " " : "", sign, id);
  pthread_mutex_unlock(&g_mu);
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
      snprintf(g_block, sizeof g_block, "%.*s/block", (int)len, (const char*)p + i);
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
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  char id[3] = "??";
  for (size_t i = 0; i + 6 <= event_len; ++i) {
    if (memcmp(event + i, "msg-", 4) == 0) {
      id[0] = (char)event[i + 4];
      id[1] = (char)event[i + 5];
      break;
    }
  }
  note('+', id);
  if (id[0] == 'a') {
    struct timespec ts = {0, 2000000L};
    for (int i = 0; i < 30000 && access(g_block, F_OK) == 0; ++i) nanosleep(&ts, NULL);
  }
  note('-', id);
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) {}

TALVIK_APP_EXPORT int32_t talvik_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out,
                                                  size_t out_cap) {
  if (req_len == 3 && memcmp(req, "log", 3) == 0) {
    pthread_mutex_lock(&g_mu);
    size_t n = strlen(g_log);
    if (n > out_cap) n = out_cap;
    memcpy(out, g_log, n);
    pthread_mutex_unlock(&g_mu);
    return (int32_t)n;
  }
  return 0;
}
