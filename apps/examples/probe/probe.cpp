// probe: a test instrument. Its UI action is a small command language that lets a test drive
// the host table from inside a real loaded library and see what an app sees:
//   "ffi:<bytes>"      call(ctx, bytes) and answer the raw FfiResponse bytes
//   "wildreq" / "wildlen" / "wildout" / "wildlog"
//                      hand the host table a wild request pointer, a length past the
//                      request's buffer, a wild out-parameter, a wild log message
//   "nullctx"          call with a null ctx; answers "rc=<n> untouched=<0|1>"
//   "nullout"          call with null out-parameters; answers "rc=<n>"
//   "badctx"           call with a ctx the host never handed out; answers "rc=<n>"
//   "log:<level>:<m>"  log(ctx, level, m); "lognull" logs with a null ctx
//   "free-twice"       makes a call and gives its buffer back twice; "free-bogus" frees a
//                      pointer the host never handed out; both answer "ok"
//   "ret:<n>"          fills the output with 'x' and returns n (UI size limits)
//   "loop:<n>:<bytes>" makes the same call n times (for timing round trips); answers the
//                      last response's size
//   "inits"            how many times talvik_app_init ran in this copy of the library
//   "events"           how many events arrived; "last-event" the bytes of the last one
//   {"action":"cap:..."} capability calls: cap:echo, cap:meter5, cap:fail, cap:fail-silent,
//                      cap:notjson, cap:sleep (data = milliseconds), cap:t_<tool>
#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "talvik/app.h"

namespace {

namespace json = boost::json;

talvik_host_table g_host{};
std::atomic<int> g_inits{0};
std::atomic<int> g_events{0};
std::mutex g_last_mu;
std::string g_last_event;

int32_t answer(std::string_view text, uint8_t* out, size_t cap) {
  size_t n = std::min(text.size(), cap);
  std::memcpy(out, text.data(), n);
  return static_cast<int32_t>(n);
}

std::string capability(std::string_view request) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(request.data(), request.size()), ec);
  if (ec || !v.is_object()) return R"({"ok":false,"error":"not a JSON object"})";
  const json::object& o = v.get_object();
  std::string action(o.contains("action") && o.at("action").is_string()
                         ? std::string_view(o.at("action").get_string())
                         : "");
  json::value data = o.contains("data") ? o.at("data") : json::value(nullptr);
  json::object reply;
  if (action == "cap:echo") {
    reply["ok"] = true;
    reply["data"] = data;
  } else if (action == "cap:meter5") {
    reply["ok"] = true;
    reply["data"] = {{"a", 1}, {"meter_qty", 5}};
  } else if (action == "cap:fail") {
    reply["ok"] = false;
    reply["error"] = "boom";
  } else if (action == "cap:fail-silent") {
    reply["ok"] = false;
  } else if (action == "cap:notjson") {
    return "not json";
  } else if (action == "cap:sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(data.is_int64() ? data.get_int64() : 0));
    reply["ok"] = true;
    reply["data"] = "slept";
  } else if (action.starts_with("cap:t_")) {
    reply["ok"] = true;
    reply["data"] = {{"tool", action.substr(6)}, {"args", data}};
  } else {
    reply["ok"] = false;
    reply["error"] = "unknown action " + action;
  }
  return json::serialize(reply);
}

}  // namespace

extern "C" {

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t*, size_t) {
  g_host = *host;
  g_inits.fetch_add(1);
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len) {
  {
    std::lock_guard lock(g_last_mu);
    g_last_event.assign(reinterpret_cast<const char*>(event), event_len);
  }
  g_events.fetch_add(1);
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) {}

TALVIK_APP_EXPORT int32_t talvik_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out,
                                                  size_t out_cap) {
  std::string_view r(reinterpret_cast<const char*>(req), req_len);
  if (r.starts_with("ffi:")) {
    r.remove_prefix(4);
    uint8_t* resp = nullptr;
    size_t resp_len = 0;
    int32_t rc = g_host.call(g_host.ctx, reinterpret_cast<const uint8_t*>(r.data()), r.size(),
                             &resp, &resp_len);
    if (rc != 0) return answer("rc=" + std::to_string(rc), out, out_cap);
    int32_t n =
        answer(std::string_view(reinterpret_cast<const char*>(resp), resp_len), out, out_cap);
    g_host.free(g_host.ctx, resp, resp_len);
    return n;
  }
  if (r.starts_with("loop:")) {
    r.remove_prefix(5);
    size_t colon = r.find(':');
    long n = std::strtol(std::string(r.substr(0, colon)).c_str(), nullptr, 10);
    std::string_view bytes = colon == std::string_view::npos ? "" : r.substr(colon + 1);
    size_t last = 0;
    for (long i = 0; i < n; ++i) {
      uint8_t* resp = nullptr;
      size_t resp_len = 0;
      if (g_host.call(g_host.ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                      &resp, &resp_len) != 0) {
        return answer("rc!=0", out, out_cap);
      }
      last = resp_len;
      g_host.free(g_host.ctx, resp, resp_len);
    }
    return answer(std::to_string(last), out, out_cap);
  }
  // Wrong pointers and lengths handed to the host table: each faults while reading or writing
  // the app's own memory, which must count as the app's fault, not the framework's.
  if (r == "wildreq" || r == "wildlen" || r == "wildout" || r == "wildlog") {
    uint8_t* resp = nullptr;
    size_t resp_len = 0;
    const auto* wild = reinterpret_cast<const uint8_t*>(std::uintptr_t{16});
    static const uint8_t one = 0;
    if (r == "wildreq") (void)g_host.call(g_host.ctx, wild, 8, &resp, &resp_len);
    if (r == "wildlen") {
      // One readable byte at the end of a page whose successor may not be read.
#ifdef _WIN32
      SYSTEM_INFO si{};
      GetSystemInfo(&si);
      long page = static_cast<long>(si.dwPageSize);
      void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(2 * page), MEM_RESERVE | MEM_COMMIT,
                             PAGE_READWRITE);
      if (p == nullptr) return answer("no memory", out, out_cap);
      DWORD old_protect = 0;
      VirtualProtect(static_cast<char*>(p) + page, static_cast<SIZE_T>(page), PAGE_NOACCESS,
                     &old_protect);
#else
      long page = sysconf(_SC_PAGESIZE);
      void* p = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return answer("no memory", out, out_cap);
      mprotect(static_cast<char*>(p) + page, static_cast<size_t>(page), PROT_NONE);
#endif
      const auto* last = static_cast<const uint8_t*>(p) + page - 1;
      (void)g_host.call(g_host.ctx, last, static_cast<size_t>(page), &resp, &resp_len);
    }
    if (r == "wildout") {
      (void)g_host.call(g_host.ctx, &one, 1, reinterpret_cast<uint8_t**>(std::uintptr_t{16}),
                        &resp_len);
    }
    if (r == "wildlog") g_host.log(g_host.ctx, 1, wild, 8);
    return answer("survived", out, out_cap);
  }
  if (r == "nullctx") {
    uint8_t* sentinel = reinterpret_cast<uint8_t*>(0x1);
    uint8_t* resp = sentinel;
    size_t resp_len = 77;
    int32_t rc = g_host.call(nullptr, reinterpret_cast<const uint8_t*>("x"), 1, &resp, &resp_len);
    bool untouched = resp == sentinel && resp_len == 77;
    return answer("rc=" + std::to_string(rc) + " untouched=" + (untouched ? "1" : "0"), out,
                  out_cap);
  }
  if (r == "badctx") {
    static int not_a_context;
    uint8_t* resp = nullptr;
    size_t resp_len = 0;
    int32_t rc =
        g_host.call(&not_a_context, reinterpret_cast<const uint8_t*>(""), 0, &resp, &resp_len);
    g_host.log(&not_a_context, 1, reinterpret_cast<const uint8_t*>("x"), 1);
    return answer("rc=" + std::to_string(rc), out, out_cap);
  }
  if (r == "nullout") {
    int32_t rc =
        g_host.call(g_host.ctx, reinterpret_cast<const uint8_t*>("z"), 1, nullptr, nullptr);
    return answer("rc=" + std::to_string(rc), out, out_cap);
  }
  if (r.starts_with("log:")) {
    r.remove_prefix(4);
    size_t colon = r.find(':');
    int32_t level = std::atoi(std::string(r.substr(0, colon)).c_str());
    std::string_view msg = colon == std::string_view::npos ? "" : r.substr(colon + 1);
    g_host.log(g_host.ctx, level, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    return answer("ok", out, out_cap);
  }
  if (r == "lognull") {
    g_host.log(nullptr, 1, reinterpret_cast<const uint8_t*>("x"), 1);
    return answer("ok", out, out_cap);
  }
  if (r == "free-twice") {
    // An empty FfiRequest: the host answers it, which gives a buffer to return.
    uint8_t* resp = nullptr;
    size_t resp_len = 0;
    g_host.call(g_host.ctx, reinterpret_cast<const uint8_t*>(""), 0, &resp, &resp_len);
    g_host.free(g_host.ctx, resp, resp_len);
    g_host.free(g_host.ctx, resp, resp_len);
    g_host.free(g_host.ctx, nullptr, 10);
    return answer("ok", out, out_cap);
  }
  if (r == "free-bogus") {
    static uint8_t not_ours[16];
    g_host.free(g_host.ctx, not_ours, sizeof not_ours);
    return answer("ok", out, out_cap);
  }
  if (r.starts_with("ret:")) {
    long n = std::strtol(std::string(r.substr(4)).c_str(), nullptr, 10);
    std::memset(out, 'x', std::min<size_t>(out_cap, n > 0 ? static_cast<size_t>(n) : 0));
    return static_cast<int32_t>(n);
  }
  if (r == "inits") return answer(std::to_string(g_inits.load()), out, out_cap);
  if (r == "events") return answer(std::to_string(g_events.load()), out, out_cap);
  if (r == "last-event") {
    std::lock_guard lock(g_last_mu);
    return answer(g_last_event, out, out_cap);
  }
  return answer(capability(r), out, out_cap);
}

}  // extern "C"
