#include "admin/panel_server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <deque>
#include <optional>

#include "admin/control.h"
#include "admin/env.h"
#include "admin/event_stream.h"
#include "admin/internal/routes.h"
#include "admin/internal/sse.h"
#include "admin/internal/webhook_route.h"
#include "admin/ops_routes.h"
#include "admin/panel_api.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_hub.h"
#include "core/logging.h"
#include "core/log_throttle.h"
#include "host/app_log.h"
#include "net/browser_guard.h"
#include "net/encoding.h"
#include "net/http_client.h"
#include "net/socket_address.h"
#include "store/store.h"
#include "webhook/callback.h"

namespace talvik::admin {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kUnauthorized = "未授权：缺少或错误的访问令牌";
constexpr std::string_view kRevealedKey = "panel.token_revealed";
constexpr std::string_view kImagePrefix = "/api/media/images/";
constexpr std::size_t kImageMaxBytes = 8 * 1024 * 1024;
constexpr std::size_t kReservedConnections = 16;
// Records of the log stream are written in batches of about this size.
// How long the log stream trusts what it learnt about a bot's owner; the control API may hand
// the bot to another user meanwhile.
constexpr auto kOwnerRecheck = std::chrono::seconds(5);

constexpr std::string_view kForeignHost =
    "拒绝访问：没有访问令牌的面板只接受本机地址（localhost、127.0.0.1、[::1]）";
constexpr std::string_view kForeignOrigin = "拒绝跨站请求：Origin 不是面板自己的地址";
constexpr std::string_view kNotJson = "请求体须为 application/json";

// Paths that are no panel page and keep their own rules: they skip the browser boundary and
// the token check below (an outside service calls them with its own credentials).
constexpr std::array<std::string_view, 0> kOutsidePanelRules = {};

// The image proxy's answers, kept a while: a panel page shows the same icons again and again,
// and each miss is a call to the platform. Small and bounded: entries over kMaxEntryBytes are
// never kept, the oldest go first.
class ImageCache {
 public:
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxEntryBytes = 512 * 1024;
  static constexpr std::int64_t kHitMs = 10 * 60 * 1000;  // an image
  static constexpr std::int64_t kMissMs = 30 * 1000;      // the platform said no

  struct Entry {
    bool found = false;  // false: a remembered refusal, answered 502 without asking again
    std::string type;
    std::string body;
  };

  std::optional<Entry> get(const std::string& path, std::int64_t now_ms) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.until_ms <= now_ms) {
      drop(it);
      return std::nullopt;
    }
    return it->second.entry;
  }

  void put(const std::string& path, Entry e, std::int64_t now_ms) {
    if (e.body.size() > kMaxEntryBytes) return;
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(path); it != entries_.end()) drop(it);
    while (!order_.empty() &&
           (entries_.size() >= kMaxEntries || bytes_ + e.body.size() > kMaxBytes)) {
      if (auto it = entries_.find(order_.front()); it != entries_.end())
        drop(it);
      else
        order_.pop_front();
    }
    bytes_ += e.body.size();
    const std::int64_t until = now_ms + (e.found ? kHitMs : kMissMs);
    entries_.emplace(path, Stored{std::move(e), until});
    order_.push_back(path);
  }

 private:
  struct Stored {
    Entry entry;
    std::int64_t until_ms;
  };
  void drop(std::map<std::string, Stored>::iterator it) {
    bytes_ -= it->second.entry.body.size();
    std::erase(order_, it->first);
    entries_.erase(it);
  }
  std::mutex mu_;
  std::map<std::string, Stored> entries_;
  std::deque<std::string> order_;  // oldest first
  std::size_t bytes_ = 0;
};

struct PanelState {
  std::shared_ptr<Services> services;
  PanelOptions options;
  ImageCache images;
  // The image proxy's failures: a line a second at most, with the count.
  log::Throttle image_unreachable;
  log::Throttle image_refused;
  // Once the setting is known to be "1" it never changes back while the process runs; this
  // spares every API call a storage round trip.
  std::atomic<bool> revealed{false};
};

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

net::ServerResponse plain(int status, std::string_view text) {
  return net::ServerResponse::text(status, std::string(text));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "localhost", "127.0.0.1" or "[::1]", with any port or none (net/browser_guard.h).
using net::loopback_host;

// "host[:port]" in lower case, without the scheme's default port.
std::string authority_key(std::string_view scheme, std::string_view authority) {
  std::string a = lower(trim(authority));
  std::string_view default_port = scheme == "https" ? ":443" : ":80";
  if (a.ends_with(default_port)) a.resize(a.size() - default_port.size());
  return a;
}

// The Origin names the address the request was sent to: the Host, the host a reverse proxy
// says it forwarded (X-Forwarded-Host, only where the operator says a proxy is in front), or
// the public address the panel was given.
bool same_origin(const net::ServerRequest& req, std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and the like
  std::string scheme = lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view auth = origin.substr(sep + 3);
  if (auth.empty() || auth.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string key = authority_key(scheme, auth);
  if (std::string_view host = req.header("host"); !host.empty()) {
    if (authority_key(scheme, host) == key) return true;
  }
  if (std::string_view fwd = req.header("x-forwarded-host"); !fwd.empty() && behind_proxy()) {
    if (authority_key(scheme, fwd.substr(0, fwd.find(','))) == key) return true;
  }
  std::string url(trim(public_url()));
  if (auto at = url.find("://"); at != std::string::npos) {
    std::string_view rest = std::string_view(url).substr(at + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (lower(std::string_view(url).substr(0, at)) == scheme &&
        authority_key(scheme, rest) == key) {
      return true;
    }
  }
  return false;
}

bool json_content_type(std::string_view type) {
  type = trim(type.substr(0, type.find(';')));
  return net::iequals(type, "application/json");
}

bool changes_state(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

std::optional<std::string> cloud_user(const Services& s, const net::ServerRequest& req);

net::ServerResponse method_not_allowed(std::string_view allow) {
  auto r = plain(405, "Method Not Allowed");
  r.headers.set("Allow", std::string(allow));
  return r;
}

// Any of the four places a token may come from matches it exactly.
bool token_presented(const net::ServerRequest& req, std::string_view token) {
  for (const auto& h : req.headers) {
    if (net::iequals(h.name, "authorization")) {
      std::string_view v = h.value;
      if (visible_ascii(v) && (v.starts_with("Bearer ") || v.starts_with("bearer ")) &&
          secret_equals(v.substr(7), token)) {
        return true;
      }
    } else if (net::iequals(h.name, "x-panel-token")) {
      if (visible_ascii(h.value) && secret_equals(h.value, token)) return true;
    } else if (net::iequals(h.name, "cookie") && visible_ascii(h.value)) {
      std::string_view rest = h.value;
      while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(pair.substr(0, eq)) != kPanelCookie) continue;
        if (secret_equals(net::percent_decode(pair.substr(eq + 1), false), token)) return true;
      }
    }
  }
  auto q = query_param(req.query, "token");
  return q && secret_equals(*q, token);
}

// --- Log stream -----------------------------------------------------------------------------

// Which records of the log stream a caller sees: outside cloud-host mode every record; in it a
// record about a bot goes to that bot's owner only, and a record about no bot to the operator
// only.
struct StreamView {
  bool everything = true;
  bool node_lines = false;
  std::optional<std::string> user;
  std::shared_ptr<Services> services;
  std::map<std::string, std::pair<bool, std::chrono::steady_clock::time_point>, std::less<>> owners;

  asio::awaitable<bool> admits(const log::HubRecord& r) {
    if (everything) co_return true;
    if (r.bot.empty()) co_return node_lines;
    if (!user) co_return false;
    auto now = std::chrono::steady_clock::now();
    auto it = owners.find(r.bot);
    if (it != owners.end() && now - it->second.second < kOwnerRecheck) co_return it->second.first;
    // The owner is a setting: read it on the store's pool, off the sockets' threads.
    auto check = [services = services, bot = r.bot, user = *user] {
      return can_access_bot(*services, bot, user);
    };
    bool ok = co_await net::on_store_call(*services->blocking, std::move(check));
    owners.insert_or_assign(r.bot, std::make_pair(ok, now));
    co_return ok;
  }
};

net::ServerResponse log_stream(const PanelState& st, const net::ServerRequest& req,
                               std::shared_ptr<StreamView> view) {
  auto hub = st.services->log_hub;
  // Nothing to follow: an empty stream that only keeps the connection alive.
  if (!hub) hub = std::make_shared<log::LogHub>();
  return internal::sse_stream(std::move(hub), internal::last_event_id(req), std::move(view),
                              st.options.stream_ping);
}

// --- Image proxy ----------------------------------------------------------------------------

// Letters, digits and "-_." in segments joined by "/"; no empty, "." or ".." segment. The path
// goes into the platform's URL as it is, so nothing in it may change which resource is asked.
bool valid_image_path(std::string_view p) {
  if (p.empty() || p.size() > 512) return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

net::ServerResponse image_answer(const ImageCache::Entry& e) {
  if (!e.found) return plain(502, "图标暂时取不到");
  net::ServerResponse r;
  r.status = 200;
  r.headers.set("Content-Type", e.type);
  // The bytes come from elsewhere but are served from the panel's origin: they must never run
  // as a page there, whatever their type claims.
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.headers.set("Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  r.headers.set("Cache-Control", "public, max-age=3600");
  r.body = e.body;
  return r;
}

asio::awaitable<net::ServerResponse> image_proxy(PanelState& st, std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (!valid_image_path(rest)) co_return plain(400, "图片路径不合法");
  const std::string path(rest);
  const std::int64_t now = st.services->now_ms();
  if (auto kept = st.images.get(path, now)) co_return image_answer(*kept);

  std::uint64_t since_last = 0;
  auto http = st.services->http;
  if (!http) {
    if (st.image_unreachable.count(&since_last)) {
      log::warn(kPanelTarget, "无法连接平台服务: 没有可用的 HTTP 客户端", {{"count", since_last}});
    }
    co_return plain(502, "图标暂时取不到");
  }
  net::Request up;
  up.url = fmt::format("{}/api/v1/images/{}", platform_endpoint(), rest);
  up.timeout = std::chrono::seconds(10);
  up.body_limit = kImageMaxBytes;
  auto got = co_await http->send(std::move(up));
  if (!got) {
    // Not remembered: the platform may be back at the next request.
    if (st.image_unreachable.count(&since_last)) {
      log::warn(kPanelTarget, fmt::format("无法连接平台服务: {}", got.error().message()),
                {{"count", since_last}});
    }
    co_return plain(502, "图标暂时取不到");
  }
  ImageCache::Entry e;
  if (got->status < 200 || got->status > 299) {
    if (st.image_refused.count(&since_last)) {
      log::warn(kPanelTarget, fmt::format("图片 HTTP {}", got->status), {{"count", since_last}});
    }
  } else {
    e.found = true;
    std::string_view type = got->header("content-type");
    e.type = type.empty() ? std::string("image/png") : std::string(type);
    e.body = std::move(got->body);
  }
  net::ServerResponse r = image_answer(e);
  st.images.put(path, std::move(e), now);
  co_return r;
}

// --- Front end ------------------------------------------------------------------------------

net::ServerResponse embedded_file(const net::ServerRequest& req, const frontend::EmbeddedFile& f,
                                  std::string_view content_type) {
  std::string etag = fmt::format("\"{}\"", f.sha256);
  net::ServerResponse r;
  r.headers.set("ETag", etag);
  // Built assets carry a content hash in their names; the page itself must be revalidated.
  r.headers.set("Cache-Control",
                f.path.find("/assets/") != std::string_view::npos || f.path.starts_with("assets/")
                    ? "public, max-age=31536000, immutable"
                    : "no-cache");
  r.headers.set("X-Content-Type-Options", "nosniff");
  if (!f.sha256.empty() && req.header("if-none-match") == etag) {
    r.status = 304;
    return r;
  }
  r.status = 200;
  r.headers.set("Content-Type", std::string(content_type));
  r.body.assign(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  return r;
}

net::ServerResponse front_end(const PanelState& st, const net::ServerRequest& req) {
  std::string path = req.path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty()) path = "index.html";
  auto find = [&](std::string_view p) {
    return st.options.find_file ? st.options.find_file(p) : frontend::find_embedded(p);
  };
  if (const auto* f = find(path)) return embedded_file(req, *f, f->content_type);
  // Client-side routes and missing assets alike get the page.
  if (const auto* index = find("index.html")) {
    return embedded_file(req, *index, "text/html; charset=utf-8");
  }
  return plain(404, "前端资源未内嵌（请先构建 frontend）");
}

// --- API envelope ---------------------------------------------------------------------------

net::ServerResponse json_answer(const json::value& v) {
  net::ServerResponse r;
  r.status = 200;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.headers.set("Cache-Control", "no-store");
  r.body = core::write_json(v, core::kPanelJson);
  return r;
}

// A header a proxy adds when it forwards a request (the de-facto ones and RFC 7239's).
bool forwarding_header(std::string_view name) {
  std::string n = lower(name);
  return n == "forwarded" || n.starts_with("x-forwarded-") || n == "x-real-ip" || n == "via" ||
         n == "x-client-ip" || n == "true-client-ip" || n == "cf-connecting-ip";
}

json::value bootstrap(PanelState& st, const net::ServerRequest& req) {
  std::string token = st.services->effective_web_token();
  if (token.empty()) return json::object{{"needs_token", false}};
  // Only the machine's own browser, on the machine's own address, may be shown the token: a
  // LAN peer, a page that rebinds a name to 127.0.0.1, or a platform user whose request the
  // agent relays from loopback must read it from the log instead. A proxy on this machine
  // forwards from loopback and may keep a loopback Host: a request that carries any header a
  // proxy adds may have come from anywhere.
  bool forwarded = false;
  for (const auto& h : req.headers) forwarded = forwarded || forwarding_header(h.name);
  if (cloud_host_mode() || forwarded || !req.remote.address().is_loopback() ||
      !loopback_host(req.header("host"))) {
    return json::object{{"needs_token", true}, {"revealed", false}};
  }
  bool revealed = st.revealed.load(std::memory_order_acquire);
  if (!revealed && st.services->store) {
    auto v = st.services->store->config_get(kRevealedKey);
    revealed = v && *v && **v == "1";
  }
  if (revealed) return json::object{{"needs_token", true}, {"revealed", true}};
  return json::object{{"needs_token", true}, {"revealed", false}, {"token", token}};
}

void mark_revealed(PanelState& st) {
  if (st.revealed.load(std::memory_order_acquire) || !st.services->store) return;
  auto v = st.services->store->config_get(kRevealedKey);
  if (v && *v && **v == "1") {
    st.revealed.store(true, std::memory_order_release);
    return;
  }
  if (auto set = st.services->store->config_set(kRevealedKey, "1"); set) {
    st.revealed.store(true, std::memory_order_release);
  } else {
    log::warn(kPanelTarget, "令牌展示标记保存失败", {{"error", set.error().message()}});
  }
}

std::optional<std::string> cloud_user(const Services& s, const net::ServerRequest& req) {
  if (!cloud_host_mode()) return std::nullopt;
  auto user = req.headers.find("x-talvik-cloud-user");
  if (!user || user->empty() || !visible_ascii(*user)) return std::nullopt;
  std::string_view job = req.header("x-talvik-cloud-job");
  std::string_view sig = req.header("x-talvik-cloud-sig");
  if (!verify_cloud_sig(s, *user, job, sig)) return std::nullopt;
  return std::string(*user);
}

std::string cookie(std::string_view value, std::string_view max_age) {
  // The front end never reads it: scripts have no business with the token in it, and no other
  // site's request may carry it.
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", kPanelCookie, value,
                     max_age);
}

// The browser boundary, checked before anything else on every panel route. A web page the
// operator happens to visit must not drive the panel through the operator's browser:
//   - a panel without a token answers only to the loopback names, so a hostile name that
//     resolves to 127.0.0.1 (DNS rebinding) reaches nothing;
//   - a state-changing request that names another site as its Origin is refused (a missing
//     Origin is allowed: the agent's tunnel and scripts send none); a request the platform
//     signed for a cloud user is vouched for by the signature;
//   - a POST under /api/ must say it carries JSON, which no plain form or "simple" cross-site
//     request can.
std::optional<net::ServerResponse> browser_boundary(const PanelState& st,
                                                    const net::ServerRequest& req,
                                                    const std::string& token) {
  if (token.empty()) {
    std::string_view host = req.header("host");
    if (!host.empty() && !loopback_host(host)) return plain(403, kForeignHost);
  }
  if (changes_state(req.method)) {
    std::string_view origin = req.header("origin");
    if (!origin.empty() && !same_origin(req, origin) && !cloud_user(*st.services, req)) {
      return plain(403, kForeignOrigin);
    }
    if (req.method == "POST" && req.path.starts_with("/api/") &&
        !json_content_type(req.header("content-type"))) {
      return plain(415, kNotJson);
    }
  }
  return std::nullopt;
}

// --- Top-level routes -----------------------------------------------------------------------

// One request as the top-level handlers see it: the token is the panel's (empty: none set), and
// `presented` says whether the request carried it.
struct TopCall {
  PanelState& st;
  net::ServerRequest& req;
  const std::string& token;
  bool presented = false;
};

using TopHandler = asio::awaitable<net::ServerResponse> (*)(TopCall&);

asio::awaitable<net::ServerResponse> logs_route(TopCall& c) {
  auto view = std::make_shared<StreamView>();
  if (cloud_host_mode()) {
    view->everything = false;
    view->user = cloud_user(*c.st.services, c.req);
    view->node_lines = caller_of(view->user, c.presented) == Caller::kOperator;
    view->services = c.st.services;
  }
  co_return log_stream(c.st, c.req, std::move(view));
}

asio::awaitable<net::ServerResponse> metrics_route(TopCall& c) {
  // The figures read /proc and the data folder's file system: off the socket threads.
  auto render = [services = c.st.services] { return metrics_answer(*services); };
  co_return co_await net::on_store_call(*c.st.services->blocking, std::move(render));
}

asio::awaitable<net::ServerResponse> health_route(TopCall& c) {
  co_return co_await health_answer(c.st.services);
}

asio::awaitable<net::ServerResponse> ready_route(TopCall& c) {
  co_return ready_answer(*c.st.services);
}

asio::awaitable<net::ServerResponse> events_route(TopCall& c) {
  co_return event_stream(c.st.services, c.req, cloud_user(*c.st.services, c.req),
                         c.st.options.stream_ping);
}

asio::awaitable<net::ServerResponse> images_route(TopCall& c) {
  co_return co_await image_proxy(c.st, std::string_view(c.req.path).substr(kImagePrefix.size()));
}

asio::awaitable<net::ServerResponse> bootstrap_route(TopCall& c) {
  // It reads the store: on its pool, never on this socket's thread.
  auto boot = [&c] { return bootstrap(c.st, c.req); };
  json::value answer = co_await net::on_store_call(*c.st.services->blocking, std::move(boot));
  co_return json_answer(answer);
}

asio::awaitable<net::ServerResponse> logout_route(TopCall&) {
  auto r = json_answer(json::object{{"ok", true}});
  r.headers.add("Set-Cookie", cookie("", "0"));
  co_return r;
}

// Everything else under /api/: panel_api.cpp's own table has the methods and the caller rules.
asio::awaitable<net::ServerResponse> api_route(TopCall& c) {
  PanelState& st = c.st;
  if (!st.revealed.load(std::memory_order_acquire)) {
    // It reads the store: on its pool, never on this socket's thread.
    auto reveal = [&st] {
      mark_revealed(st);
      return true;
    };
    (void)co_await net::on_store_call(*st.services->blocking, std::move(reveal));
  }
  ApiCall call;
  call.method = c.req.method;
  call.path = c.req.path;
  call.query = c.req.query;
  call.cloud_user = cloud_user(*st.services, c.req);
  call.presented_token = c.presented;
  if (auto refused = refuse_access(call)) {
    // An action answers {ok, detail} whatever happens: the platform's own panel reaches this one
    // through the agent's tunnel and reads a refusal from that form. A refused read stays a 403.
    if (call.method == "POST") co_return json_answer(internal::answer(false, *refused));
    co_return plain(403, *refused);
  }
  call.body = std::move(c.req.body);
  PanelResult result = co_await handle_api(st.services, std::move(call));
  if (!result) co_return plain(http_status(result.error().code()), result.error().message());
  co_return json_answer(*result);
}

asio::awaitable<net::ServerResponse> page_route(TopCall& c) { co_return front_end(c.st, c.req); }

// Who may reach a top-level route, checked after the browser boundary and before the method.
enum class Gate {
  kOpen,             // the page, the bootstrap answer, logging out
  kToken,            // the panel's token, when one is set: 401 without it
  kTokenOffMachine,  // the token only from another machine: probes on this one ask without it
  kOperator,         // the token, and in cloud-host mode the operator alone: 403 for the others
};

// The panel's top level: the first entry whose path matches serves the request. Every entry
// is checked in one order: its gate (who), then its method (how), then the handler. A caller
// who may not use a route learns nothing more about it, whatever method it tried; that is also
// the order of the API below /api/, where the token comes before panel_api.cpp's routes.
struct TopRoute {
  std::string_view path;
  bool prefix = false;
  std::string_view method;  // empty: any; the handler's own table decides
  Gate gate;
  TopHandler handler;
};

constexpr std::array kTopRoutes = {
    TopRoute{"/api/logs/stream", false, "GET", Gate::kToken, &logs_route},
    // The figures span every tenant's bots.
    TopRoute{"/metrics", false, "GET", Gate::kOperator, &metrics_route},
    // Service managers and load balancers on this machine ask without a token.
    TopRoute{"/healthz", false, "GET", Gate::kTokenOffMachine, &health_route},
    TopRoute{"/readyz", false, "GET", Gate::kTokenOffMachine, &ready_route},
    TopRoute{"/api/events/stream", false, "GET", Gate::kToken, &events_route},
    // Each miss is a call to the platform: behind the token like the API.
    TopRoute{kImagePrefix, true, "GET", Gate::kToken, &images_route},
    // A browser asks before it has the token.
    TopRoute{"/api/panel/bootstrap", false, "", Gate::kOpen, &bootstrap_route},
    TopRoute{"/api/panel/logout", false, "POST", Gate::kOpen, &logout_route},
    TopRoute{"/api/", true, "", Gate::kToken, &api_route},
    // Client-side routes and assets.
    TopRoute{"", true, "GET", Gate::kOpen, &page_route},
};

const TopRoute& find_top_route(std::string_view path) {
  for (const auto& r : kTopRoutes) {
    if (r.prefix ? path.starts_with(r.path) : path == r.path) return r;
  }
  std::abort();  // the last entry matches every path
}

std::optional<net::ServerResponse> refuse_gate(const TopCall& c, Gate gate) {
  if (gate == Gate::kOpen) return std::nullopt;
  bool let_in = c.token.empty() || c.presented ||
                (gate == Gate::kTokenOffMachine && c.req.remote.address().is_loopback());
  if (!let_in) return plain(401, kUnauthorized);
  if (gate == Gate::kOperator && cloud_host_mode() &&
      caller_of(cloud_user(*c.st.services, c.req), c.presented) != Caller::kOperator) {
    return plain(403, kOperatorOnly);
  }
  return std::nullopt;
}

asio::awaitable<net::ServerResponse> route(PanelState& st, net::ServerRequest& req,
                                           const std::string& token) {
  TopCall call{st, req, token, !token.empty() && token_presented(req, token)};
  const TopRoute& r = find_top_route(req.path);
  if (auto refused = refuse_gate(call, r.gate)) co_return std::move(*refused);
  if (!r.method.empty() && req.method != r.method) co_return method_not_allowed(r.method);
  co_return co_await r.handler(call);
}

}  // namespace

net::Handler make_panel_handler(std::shared_ptr<Services> services, PanelOptions options) {
  auto st = std::make_shared<PanelState>();
  st->services = std::move(services);
  st->options = std::move(options);
  return [st](net::ServerRequest& req) -> asio::awaitable<net::ServerResponse> {
    // QQ's callbacks carry no panel token and come through any Host: their signature is their
    // only authority, checked by the route itself.
    if (internal::is_webhook_path(req.path)) {
      co_return co_await internal::webhook_callback(st->services, req);
    }
    std::string token = st->services->effective_web_token();
    for (std::string_view prefix : kOutsidePanelRules) {
      if (req.path.starts_with(prefix)) co_return co_await route(*st, req, token);
    }
    net::ServerResponse r;
    if (auto refused = browser_boundary(*st, req, token)) {
      r = std::move(*refused);
    } else {
      auto q = token.empty() ? std::nullopt : query_param(req.query, "token");
      r = co_await route(*st, req, token);
      // A link with "?token=" logs the browser in for 30 days.
      if (q && secret_equals(*q, token)) {
        r.headers.add("Set-Cookie", cookie(net::percent_encode(token), "2592000"));
      }
    }
    // No other site may frame the panel (clickjacking), and no answer is ever sniffed into
    // something it does not say it is.
    if (!r.headers.contains("content-security-policy")) {
      r.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
    }
    r.headers.set("X-Frame-Options", "DENY");
    r.headers.set("X-Content-Type-Options", "nosniff");
    co_return r;
  };
}

void log_panel_links(std::uint16_t port, std::string_view token, bool loopback_only) {
  // The token is a password: a log (file, journal, the panel's own log page) never holds it.
  // A person at the terminal that started the framework is shown the links with it, once.
  std::string query = token.empty() ? std::string() : fmt::format("?token={}", token);
  std::vector<std::string> shown;
  log::info(kPanelTarget, fmt::format("本机面板: http://127.0.0.1:{}/", port));
  shown.push_back(fmt::format("本机面板: http://127.0.0.1:{}/{}", port, query));
  // A panel on loopback has no address on the network to advertise.
  std::string lan = lan_host();
  if (!loopback_only) {
    if (!lan.empty()) {
      log::info(kPanelTarget, fmt::format("内网面板: http://{}:{}/", lan, port));
      shown.push_back(fmt::format("内网面板: http://{}:{}/{}", lan, port, query));
    } else {
      log::info(kPanelTarget,
                fmt::format(
                    "内网面板: http://<局域网IP>:{}/  （设置环境变量 TALVIK_LAN_HOST=本机局域网 IP "
                    "后日志打印完整链接）",
                    port));
    }
  }
  std::string url(trim(public_url()));
  std::string host = public_host();
  if (!url.empty()) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    log::info(kPanelTarget, fmt::format("外网面板: {}", url));
    if (!token.empty() && url.find("token=") == std::string::npos) {
      url += url.find('?') == std::string::npos ? '?' : '&';
      url += "token=" + net::percent_encode(token);
    }
    shown.push_back(fmt::format("外网面板: {}", url));
  } else if (!host.empty()) {
    log::info(kPanelTarget, fmt::format("外网面板: http://{}:{}/", host, port));
    shown.push_back(fmt::format("外网面板: http://{}:{}/{}", host, port, query));
  } else if (!loopback_only) {
    log::info(kPanelTarget,
              "外网面板: 设置 TALVIK_PUBLIC_HOST 或 TALVIK_PUBLIC_URL 后日志会打印完整链接");
  }
  if (!token.empty()) {
    log::info(kPanelTarget,
              "访问令牌: 已设置（日志中不记录；见 --web-token-file、TALVIK_WEB_TOKEN 或其来源；"
              "本机浏览器首次打开面板时自动填入）");
    std::string text;
    for (const auto& line : shown) text += line + "\n";
    text += fmt::format("访问令牌: {}  （裸地址打开时在页面输入；可勾选记住本机）\n", token);
    core::write_to_terminal(text);
  }
}

Result<std::shared_ptr<net::HttpServer>> start_panel(asio::any_io_executor executor,
                                                     std::shared_ptr<Services> services,
                                                     asio::ip::tcp::endpoint endpoint,
                                                     PanelOptions options) {
  std::string token = services->effective_web_token();
  net::ServerOptions server_options;
  server_options.body_limit = options.body_limit;
  // QQ's callbacks have their own, smaller limit, refused from the head.
  server_options.body_limit_for = [](std::string_view, std::string_view path) -> std::size_t {
    return internal::is_webhook_path(path) ? webhook::kBodyLimit : 0;
  };
  // Connections kept for the agent's tunnel (signed by the platform), the operator (the token)
  // and health probes, however many others hold the panel's slots.
  server_options.reserved_connections = kReservedConnections;
  server_options.may_use_reserve = [services](const net::ServerRequest& head) {
    if (head.path == "/healthz" || head.path == "/readyz") return true;
    std::string token = services->effective_web_token();
    if (!token.empty() && token_presented(head, token)) return true;
    return cloud_user(*services, head).has_value();
  };
  auto server =
      net::HttpServer::create(executor, endpoint, server_options,
                              make_panel_handler(std::move(services), std::move(options)));
  if (!server) return std::unexpected(std::move(server).error());
  if (endpoint.address().is_loopback()) {
    log::warn(
        kPanelTarget,
        "仅监听回环地址；如需局域网/公网访问请显式指定 --web 0.0.0.0:端口 并配置 --web-token");
  }
  log_panel_links((*server)->local_endpoint().port(), token, endpoint.address().is_loopback());
  log::info(kPanelTarget, "Web 管理面已启动",
            {{"addr", net::format_endpoint((*server)->local_endpoint())}});
  return server;
}

asio::awaitable<Status> serve_panel(std::shared_ptr<Services> services,
                                    asio::ip::tcp::endpoint endpoint, PanelOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto server = start_panel(executor, std::move(services), endpoint, std::move(options));
  if (!server) co_return std::unexpected(std::move(server).error());
  co_return co_await (*server)->run();
}

}  // namespace talvik::admin
