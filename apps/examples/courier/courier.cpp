// courier: a test instrument for the non-blocking call, written against the C header alone.
// Its UI action is a small command language:
//   "send:<n>:<bytes>"  call_async(ctx, bytes) n times, each with a token of its own (freed by
//                       its completion); answers "ok=<a> full=<b> refused=<c>" by return code
//   "stats"             "done=<n> off_thread=<k> overlapped=<m> pending=<p>": completions run,
//                       those that ran on another thread than the event handlers, those that ran
//                       while a handler was running, and tokens not yet completed
//   "order"             the tokens in the order their completions ran, comma-separated
//   "resp:<i>"          the raw FfiResponse bytes of the i-th completion
//   "report:<path>"     at shutdown, write "owed=<p> done=<n>" to <path>; a completion that ran
//                       after shutdown appends " late"
//   "events"            how many events arrived
//   "crash-next"        the next completion writes to a wild address
// Every event is counted; the handler marks itself running so that completions can tell.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talvik/app.h"

namespace {

talvik_host_table g_host{};
std::atomic<int> g_events{0};
std::atomic<bool> g_in_handler{false};
std::atomic<bool> g_shut{false};
std::atomic<long> g_next{1};
std::atomic<long> g_pending{0};
std::atomic<bool> g_crash_next{false};

std::mutex g_mu;
std::thread::id g_event_thread;
bool g_have_event_thread = false;
long g_done = 0;
long g_off_thread = 0;
long g_overlapped = 0;
std::vector<long> g_order;
std::vector<std::string> g_responses;
std::string g_report;

struct Token {
  long seq;
};

int32_t answer(const std::string& text, uint8_t* out, size_t cap) {
  size_t n = text.size() < cap ? text.size() : cap;
  std::memcpy(out, text.data(), n);
  return static_cast<int32_t>(n);
}

void completed(void* user, const uint8_t* resp, size_t resp_len) {
  auto* token = static_cast<Token*>(user);
  const bool overlapped = g_in_handler.load();
  {
    std::lock_guard lock(g_mu);
    ++g_done;
    if (!g_have_event_thread || std::this_thread::get_id() != g_event_thread) ++g_off_thread;
    if (overlapped) ++g_overlapped;
    g_order.push_back(token->seq);
    g_responses.emplace_back(reinterpret_cast<const char*>(resp), resp_len);
    if (g_shut.load() && !g_report.empty()) {
      if (FILE* f = std::fopen(g_report.c_str(), "a")) {
        std::fputs(" late", f);
        std::fclose(f);
      }
    }
  }
  delete token;
  g_pending.fetch_sub(1);
  // After the token is freed, so that the crash leaks nothing; a wild address rather than null,
  // which the sanitizers of a test build would stop at first.
  if (g_crash_next.exchange(false)) *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1;
}

}  // namespace

extern "C" {

TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void) { return TALVIK_APP_ABI_VERSION; }

TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t*, size_t) {
  g_host = *host;
  return 0;
}

TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t*, size_t) {
  g_in_handler.store(true);
  {
    std::lock_guard lock(g_mu);
    g_event_thread = std::this_thread::get_id();
    g_have_event_thread = true;
  }
  g_events.fetch_add(1);
  g_in_handler.store(false);
}

TALVIK_APP_EXPORT void talvik_app_shutdown(void) {
  g_shut.store(true);
  std::lock_guard lock(g_mu);
  if (g_report.empty()) return;
  if (FILE* f = std::fopen(g_report.c_str(), "w")) {
    std::fprintf(f, "owed=%ld done=%ld", g_pending.load(), g_done);
    std::fclose(f);
  }
}

TALVIK_APP_EXPORT int32_t talvik_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out,
                                                  size_t out_cap) {
  std::string r(reinterpret_cast<const char*>(req), req_len);
  if (r.rfind("send:", 0) == 0) {
    size_t colon = r.find(':', 5);
    long n = std::strtol(r.substr(5, colon - 5).c_str(), nullptr, 10);
    std::string bytes = colon == std::string::npos ? std::string() : r.substr(colon + 1);
    long ok = 0, full = 0, refused = 0;
    for (long i = 0; i < n; ++i) {
      auto* token = new Token{g_next.fetch_add(1)};
      g_pending.fetch_add(1);
      int32_t rc = g_host.call_async(g_host.ctx, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size(), &completed, token);
      if (rc == 0) {
        ++ok;
        continue;
      }
      delete token;
      g_pending.fetch_sub(1);
      if (rc == TALVIK_ERR_TOO_MANY_IN_FLIGHT) {
        ++full;
      } else {
        ++refused;
      }
    }
    return answer("ok=" + std::to_string(ok) + " full=" + std::to_string(full) +
                      " refused=" + std::to_string(refused),
                  out, out_cap);
  }
  std::lock_guard lock(g_mu);
  if (r == "stats") {
    return answer("done=" + std::to_string(g_done) + " off_thread=" + std::to_string(g_off_thread) +
                      " overlapped=" + std::to_string(g_overlapped) +
                      " pending=" + std::to_string(g_pending.load()),
                  out, out_cap);
  }
  if (r == "order") {
    std::string text;
    for (long seq : g_order) text += (text.empty() ? "" : ",") + std::to_string(seq);
    return answer(text, out, out_cap);
  }
  if (r.rfind("resp:", 0) == 0) {
    size_t i = std::strtoul(r.c_str() + 5, nullptr, 10);
    return answer(i < g_responses.size() ? g_responses[i] : std::string(), out, out_cap);
  }
  if (r.rfind("report:", 0) == 0) {
    g_report = r.substr(7);
    return answer("ok", out, out_cap);
  }
  if (r == "events") return answer(std::to_string(g_events.load()), out, out_cap);
  if (r == "crash-next") {
    g_crash_next.store(true);
    return answer("ok", out, out_cap);
  }
  return answer("unknown command", out, out_cap);
}

}  // extern "C"
