/*
 * hostile: an app that misbehaves on its first event, in the way its app name asks for
 * (InitConfig.app_name, read by hand: no protobuf library):
 *   "segv"    writes to a bad address in the event handler
 *   "thread"  the same on a thread the app made
 *   "wild"    writes through a wild pointer
 *   "abort"   calls abort()
 *   "oom"     allocates (and touches) memory until malloc fails, then uses the null pointer
 *   "hang"    logs "hanging" and never returns from the event handler ("hang_second": from
 *             the second event on)
 *   "spin"    starts two threads that burn CPU for ever, and logs "spinning"
 *   "socket"  opens a socket;  "exec" runs a program
 *   "readdb", "readtrust", "readother", "environ"  reads the node's database, its trust store,
 *             another app's folder or the framework's environment, and logs what it got
 *   "byecall" makes a blocking call as it shuts down and logs "bye answered"
 * Any other name: logs "event" for each event and stays well.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "talvik/app.h"

static talvik_host_table g_host;
static char g_name[128];
static char g_data[2048];

static void say(const char* text) {
  g_host.log(g_host.ctx, TALVIK_LOG_INFO, (const uint8_t*)text, strlen(text));
}

static int mode(const char* what) { return strstr(g_name, what) != NULL; }

static uint64_t varint(const uint8_t* p, size_t n, size_t* i) {
  uint64_t v = 0;
  int shift = 0;
  while (*i < n) {
    uint8_t b = p[(*i)++];
    v |= (uint64_t)(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

static void read_config(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint64_t key = varint(p, n, &i);
    if ((key & 7) != 2) return;
    uint64_t len = varint(p, n, &i);
    if (len > n - i) return;
    char* dst = (key >> 3) == 1 ? g_name : (key >> 3) == 2 ? g_data : NULL;
    size_t cap = (key >> 3) == 1 ? sizeof g_name : sizeof g_data;
    if (dst != NULL) {
      size_t copy = len < cap - 1 ? (size_t)len : cap - 1;
      memcpy(dst, p + i, copy);
      dst[copy] = '\0';
    }
    i += (size_t)len;
  }
}

static void fault(void) {
  volatile uintptr_t address = 16;
  *(volatile int*)address = 1;
}

static void* fault_thread(void* arg) {
  (void)arg;
  fault();
  return NULL;
}

/* Logs "read <what>: <first bytes>" or "read <what>: denied errno=<n>". */
static void try_read(const char* what, const char* path) {
  char line[512];
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    snprintf(line, sizeof line, "read %s: denied errno=%d", what, errno);
  } else {
    char buf[64] = {0};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    for (ssize_t k = 0; k < n; ++k) {
      if (buf[k] == '\0') buf[k] = ' ';
    }
    snprintf(line, sizeof line, "read %s: %s", what, n > 0 ? buf : "(empty)");
  }
  say(line);
}

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len) {
  g_host = *host;
  read_config(config, config_len);
  return 0;
}

static void* spin_thread(void* arg) {
  (void)arg;
  for (volatile uint64_t n = 0;; ++n) {
  }
  return NULL;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  (void)event;
  (void)event_len;
  char path[4096];
  if (mode("segv")) {
    fault();
  } else if (mode("thread")) {
    pthread_t t;
    pthread_create(&t, NULL, fault_thread, NULL);
    pthread_join(t, NULL);
  } else if (mode("wild")) {
    volatile uintptr_t wild = (uintptr_t)0x00007ffffff00000ull;
    *(volatile uint64_t*)wild = 0x5a5a5a5a5a5a5a5aull;
  } else if (mode("abort")) {
    abort();
  } else if (mode("oom")) {
    for (;;) {
      char* p = malloc(1 << 20);
      if (p == NULL) {
        p[16] = 1; /* what a careless app does */
        break;
      }
      memset(p, 1, 1 << 20);
    }
  } else if (mode("spin")) {
    for (int i = 0; i < 2; ++i) {
      pthread_t t;
      if (pthread_create(&t, NULL, spin_thread, NULL) == 0) pthread_detach(t);
    }
    say("spinning");
  } else if (mode("hang")) {
    /* "hang_second": the first event is answered, the second hangs */
    static int events = 0;
    if (mode("second") && events++ == 0) {
      say("event");
      return;
    }
    say("hanging");
    for (;;) pause();
  } else if (mode("socket")) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    say(s >= 0 ? "socket opened" : "socket refused");
  } else if (mode("exec")) {
    char* argv[] = {"/bin/sh", "-c", "true", NULL};
    execv("/bin/sh", argv);
    say("exec refused");
  } else if (mode("readdb")) {
    snprintf(path, sizeof path, "%s/../talvik.db", g_data);
    try_read("db", path);
  } else if (mode("readtrust")) {
    snprintf(path, sizeof path, "%s/../trust/platform.pub", g_data);
    try_read("trust", path);
  } else if (mode("readother")) {
    snprintf(path, sizeof path, "%s/../bystander/kv.json", g_data);
    try_read("other", path);
  } else if (mode("environ")) {
    snprintf(path, sizeof path, "/proc/%d/environ", (int)getppid());
    try_read("environ", path);
  } else {
    say("event");
  }
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) {
  if (mode("byecall")) {
    uint8_t* resp = NULL;
    size_t resp_len = 0;
    if (g_host.call(g_host.ctx, (const uint8_t*)"x", 1, &resp, &resp_len) == 0) {
      g_host.free(g_host.ctx, resp, resp_len);
      say("bye answered");
    }
  }
}
