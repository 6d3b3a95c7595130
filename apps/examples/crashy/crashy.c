/*
 * crashy: an app that faults on purpose, written in plain C with no protobuf library, to show
 * that the framework survives a crash in any entry point. Where it crashes is chosen by its
 * app name (InitConfig.app_name, decoded by hand below):
 *   "...init..."     talvik_app_init writes to a bad address
 *   "...event..."    talvik_app_on_event writes to a bad address
 *   "...abort..."    talvik_app_on_event calls abort()
 *   "...stack..."    talvik_app_on_event recurses until the stack runs out
 *   "...ui..."       talvik_app_on_ui_action writes to a bad address
 *   "...shutdown..." talvik_app_shutdown writes to a bad address
 *   "...kill..."     talvik_app_init kills the whole process (SIGKILL, which nothing can catch)
 *                    while the file "kill" exists in the app's data folder
 */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "talvik/app.h"

static char g_name[128];
static char g_kill_file[4096];

static int mode(const char* what) { return strstr(g_name, what) != NULL; }

/* A write to a small non-null address: a plain access violation, and not one that a null
 * pointer check would turn into something else first. */
static void fault(void) {
  volatile uintptr_t address = 16;
  *(volatile int*)address = 1;
}

static int recurse(int depth) {
  volatile char pad[4096];
  /* Both ends: a frame is larger than the guard page under a thread's stack, so touching one
   * end only could step over the guard into the stack of the thread below. */
  pad[sizeof pad - 1] = (char)depth;
  pad[0] = (char)depth;
  if (depth == -1) return 0; /* never true; keeps the recursion from looking endless */
  return recurse(depth + 1) + pad[0];
}

/* Reads fields 1 (app_name) and 2 (data_dir) of an InitConfig. */
static void read_app_name(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint64_t key = 0;
    int shift = 0;
    while (i < n) {
      uint8_t b = p[i++];
      key |= (uint64_t)(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    if ((key & 7) != 2) return; /* every InitConfig field is length-delimited */
    uint64_t len = 0;
    shift = 0;
    while (i < n) {
      uint8_t b = p[i++];
      len |= (uint64_t)(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    if (len > n - i) return;
    if ((key >> 3) == 1) {
      size_t copy = len < sizeof g_name - 1 ? (size_t)len : sizeof g_name - 1;
      memcpy(g_name, p + i, copy);
      g_name[copy] = '\0';
    }
    if ((key >> 3) == 2) {
      snprintf(g_kill_file, sizeof g_kill_file, "%.*s/kill", (int)len, (const char*)(p + i));
    }
    i += (size_t)len;
  }
}

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len) {
  (void)host;
  read_app_name(config, config_len);
  if (mode("init")) fault();
#ifdef _WIN32
  // What a kill from outside does: the process ends at once, no handler runs.
  if (mode("kill") && access(g_kill_file, F_OK) == 0) TerminateProcess(GetCurrentProcess(), 9);
#else
  if (mode("kill") && access(g_kill_file, F_OK) == 0) raise(SIGKILL);
#endif
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  (void)event;
  (void)event_len;
  if (mode("event")) fault();
  if (mode("abort")) abort();
  if (mode("stack")) (void)recurse(0);
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) {
  if (mode("shutdown")) fault();
}

TALVIK_APP_EXPORT int32_t talvik_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out,
                                                  size_t out_cap) {
  (void)req;
  (void)req_len;
  if (mode("ui")) fault();
  if (out_cap < 2) return 0;
  memcpy(out, "{}", 2);
  return 2;
}
