/*
 * hostile_win32: the Windows form of the hostile app (hostile.c), for the worker tests under
 * Wine. It misbehaves on its first event in the way its app name asks for
 * (InitConfig.app_name, read by hand: no protobuf library):
 *   "segv"    writes to a bad address in the event handler
 *   "thread"  the same on a thread the app made
 *   "wild"    writes through a wild pointer
 *   "abort"   calls abort()
 *   "stack"   recurses until the stack runs out
 *   "oom"     allocates (and touches) memory until malloc fails, then uses the null pointer
 *   "hang"    never returns from the event handler
 *   "spawn"   starts a program, and logs whether it could (a real Windows job refuses it)
 *   "orphan"  starts a long-lived program that inherits every inheritable handle it can, then
 *             writes to a bad address (where the system lets it start one at all)
 *   "environ" logs its whole environment ("environ: A=1;B=2;")
 *   "handle"  reads through the handle value written in handle.txt of its data folder (one the
 *             framework holds, inheritable): "handle: read <bytes>" or "handle: none error=<n>"
 * Any other name: logs "event" for each event and stays well.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

static DWORD WINAPI fault_thread(LPVOID arg) {
  (void)arg;
  fault();
  return 0;
}

static int recurse(int depth) {
  volatile char pad[4096];
  pad[sizeof pad - 1] = (char)depth;
  pad[0] = (char)depth;
  if (depth == -1) return 0;
  return recurse(depth + 1) + pad[0];
}

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len) {
  g_host = *host;
  read_config(config, config_len);
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  (void)event;
  (void)event_len;
  if (mode("segv")) {
    fault();
  } else if (mode("thread")) {
    HANDLE t = CreateThread(NULL, 0, fault_thread, NULL, 0, NULL);
    WaitForSingleObject(t, INFINITE);
  } else if (mode("wild")) {
    /* Outside any address a process can map (Wine keeps mappings high in the user range). */
    volatile uintptr_t wild = (uintptr_t)0x00a0000000000000ull;
    *(volatile uint64_t*)wild = 0x5a5a5a5a5a5a5a5aull;
  } else if (mode("abort")) {
    abort();
  } else if (mode("stack")) {
    say(recurse(0) ? "deep" : "deeper");
  } else if (mode("oom")) {
    for (;;) {
      char* p = malloc(1 << 20);
      if (p == NULL) {
        p[16] = 1; /* what a careless app does */
        break;
      }
      memset(p, 1, 1 << 20);
    }
  } else if (mode("hang")) {
    for (;;) Sleep(INFINITE);
  } else if (mode("orphan")) {
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi;
    wchar_t cmd[] = L"cmd.exe /c ping -n 60 127.0.0.1";
    if (CreateProcessW(NULL, cmd, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    fault();
  } else if (mode("spawn")) {
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi;
    wchar_t cmd[] = L"cmd.exe /c exit 0";
    if (CreateProcessW(NULL, cmd, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi)) {
      say("spawn: started");
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    } else {
      char line[64];
      snprintf(line, sizeof line, "spawn: refused error=%lu", GetLastError());
      say(line);
    }
  } else if (mode("handle")) {
    char path[2200], line[128] = "handle: none error=0";
    unsigned long long value = 0;
    snprintf(path, sizeof path, "%s\\handle.txt", g_data);
    FILE* f = fopen(path, "r");
    if (f != NULL) {
      if (fscanf(f, "%llx", &value) != 1) value = 0;
      fclose(f);
    }
    char buf[32] = {0};
    DWORD n = 0;
    if (value != 0 && ReadFile((HANDLE)(uintptr_t)value, buf, sizeof buf - 1, &n, NULL) && n > 0) {
      snprintf(line, sizeof line, "handle: read %s", buf);
    } else {
      snprintf(line, sizeof line, "handle: none error=%lu", GetLastError());
    }
    say(line);
  } else if (mode("environ")) {
    static char line[8192];
    size_t used = (size_t)snprintf(line, sizeof line, "environ: ");
    char* block = GetEnvironmentStringsA();
    for (const char* e = block; e != NULL && *e != '\0' && used < sizeof line - 2;
         e += strlen(e) + 1) {
      used += (size_t)snprintf(line + used, sizeof line - used, "%s;", e);
    }
    if (block != NULL) FreeEnvironmentStringsA(block);
    say(line);
  } else {
    say("event");
  }
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) {}
