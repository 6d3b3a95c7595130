#include "agent/ui.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

#include "agent/agent_log.h"
#include "agent/node_api.h"
#include "core/ascii.h"
#include "net/encoding.h"
#include "net/browser_guard.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace talvik::agent {
namespace {

using net::HostPort;
using net::split_host_port;

using core::lower;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

// Shared by the server's handler and its running requests, which keeps client, token and policy
// alive. The settings are only pointed to and belong to the caller.
struct UiState {
  std::shared_ptr<net::HttpClient> http;
  std::string base;
  std::string token;
  Settings* settings;
  OriginPolicy policy;
};

// The value a form field has for the page: the body's first (for a form-encoded body), else
// the query string's; empty when absent.
std::string form_value(const net::ServerRequest& req, std::string_view name) {
  std::string_view type = req.header("Content-Type");
  // Cuts off parameters such as "; charset=utf-8", which would defeat the comparison below.
  // Without a semicolon, find returns npos and the whole value is kept.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (net::iequals(type, "application/x-www-form-urlencoded")) {
    net::Params body = net::parse_form(req.body);
    // A field present in the body wins even when it is empty; the query is consulted only when the
    // body lacks the name.
    if (const std::string* v = net::find_param(body, name)) return *v;
  }
  net::Params query = net::parse_form(req.query);
  if (const std::string* v = net::find_param(query, name)) return *v;
  return {};
}

net::ServerResponse not_found() {
  auto res = net::ServerResponse::text(404, "404 page not found\n");
  res.headers.set("X-Content-Type-Options", "nosniff");
  return res;
}

net::ServerResponse refuse(int status, std::string_view text) {
  auto res = net::ServerResponse::text(status, std::string(text));
  res.headers.set("X-Content-Type-Options", "nosniff");
  return res;
}

net::ServerResponse method_not_allowed(std::string_view allow) {
  auto res = refuse(405, "405 method not allowed\n");
  res.headers.set("Allow", std::string(allow));
  return res;
}

// The state is taken by value so that the coroutine's frame holds a reference to it across each
// suspension.
asio::awaitable<net::ServerResponse> handle(std::shared_ptr<UiState> st, net::ServerRequest& req) {
  // Every route, reads included, answers only under the page's own names: a hostile name
  // pointed at this machine (DNS rebinding) would otherwise read the node's earnings and jobs
  // through the provider's browser.
  if (!st->policy.host_allows(req.header("Host"))) {
    co_return refuse(403, "403 只接受本机地址访问\n");
  }
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (req.path == "/api/overview") {
    if (!read) co_return method_not_allowed("GET, HEAD");
    Reply r = co_await getJSON(st->http, st->base + "/api/v1/node/agent/overview", st->token);
    // Any platform status but 200 becomes 502, yet the body is still passed on. For example, a 401
    // reaches the page as 502 with the platform's own text.
    co_return net::ServerResponse::text(r.status == 200 ? 200 : 502, std::move(r.body),
                                        "application/json; charset=utf-8");
  }
  if (req.path != "/") co_return not_found();
  if (req.method != "POST" && !read) co_return method_not_allowed("GET, HEAD, POST");
  if (req.method != "POST") {
    co_return net::ServerResponse::text(
        200,
        render_page(st->settings->capacity.load(), st->settings->seat_limit.load(),
                    st->settings->price_fen.load()),
        "text/html; charset=utf-8");
  }

  // The Host check above is not enough for a post: a form on another site can target this page's
  // address, and the browser then sends the right Host. Its Origin still names the other site.
  if (!st->policy.allows(req.header("Origin"), req.header("Host"))) {
    co_return refuse(403, "403 只接受本页提交的表单\n");
  }
  Settings& s = *st->settings;
  // Each field stands alone: one that is missing or does not parse leaves its setting as it was,
  // while the others are still stored.
  if (auto v = parse_count(form_value(req, "capacity"))) s.capacity.store(*v);
  if (auto v = parse_price_yuan(form_value(req, "price_yuan"))) s.price_fen.store(*v);
  if (auto v = parse_count(form_value(req, "seat_limit"))) s.seat_limit.store(*v);
  // Runs after the stores, so it sends the values now in force, including any the form left alone.
  // Its outcome is only logged: the browser is redirected either way, and the local values stay
  // even if the platform refused them.
  co_await pushCommercial(st->http, st->base, st->token, s.price_fen.load(), s.seat_limit.load());
  net::ServerResponse res;
  res.status = 303;
  res.headers.set("Location", "/");
  co_return res;
}

// The parameter keeps the server alive while it runs, even if the caller drops the returned
// pointer.
asio::awaitable<void> serve(std::shared_ptr<net::HttpServer> server) {
  Status st = co_await server->run();
  if (!st) logf("管理后台退出: {}", st.error().message());
}

Result<asio::ip::tcp::endpoint> resolve_listen(asio::any_io_executor executor,
                                               std::string_view addr) {
  HostPort hp = split_host_port(addr);
  if (!hp.ok || hp.port.empty()) {
    return make_error(ErrorCode::kInvalidArgument,
                      fmt::format("listen tcp {}: missing or malformed port", addr));
  }
  // An empty host listens on every interface, as ":8090" means.
  std::string host = hp.host.empty() ? "0.0.0.0" : hp.host;
  asio::ip::tcp::resolver resolver(executor);
  boost::system::error_code ec;
  // The synchronous resolve blocks the calling thread until it is done. It also accepts host names
  // and service names, and the first result alone is used.
  auto results = resolver.resolve(host, hp.port, asio::ip::resolver_base::passive, ec);
  if (ec || results.empty()) {
    return make_error(ErrorCode::kInvalidArgument,
                      fmt::format("listen tcp {}: {}", addr, ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

}  // namespace

OriginPolicy::OriginPolicy(std::string_view listen_addr, std::string machine_name) {
  HostPort hp = split_host_port(listen_addr);
  port_ = hp.port.empty() ? "80" : hp.port;
  std::string host = lower(hp.host);
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    any_ip_ = true;
    names_.insert("localhost");
    if (!machine_name.empty()) names_.insert(lower(machine_name));
    return;
  }
  names_.insert(host);
  if (net::is_loopback_name(host)) names_.insert({"localhost", "127.0.0.1", "::1"});
}

bool OriginPolicy::host_allowed(std::string_view host_port) const {
  HostPort hp = split_host_port(host_port);
  if (!hp.ok || hp.host.empty()) return false;
  if ((hp.port.empty() ? "80" : hp.port) != port_) return false;
  std::string host = lower(hp.host);
  if (names_.contains(host)) return true;
  // Literal addresses cannot be re-pointed by a hostile name server; names other than the
  // machine's own can, which is how a remote page would otherwise pass as this one.
  return any_ip_ && is_ip_literal(host);
}

bool OriginPolicy::host_allows(std::string_view host) const { return host_allowed(host); }

bool OriginPolicy::allows(std::string_view origin, std::string_view host) const {
  // Origin decides whenever it is present, even if Host is fine. Without one, the decision rests
  // on Host alone.
  if (!origin.empty()) {
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() ||
        !net::iequals(origin.substr(0, kScheme.size()), kScheme)) {
      return false;  // "null", https, or anything else
    }
    return host_allowed(origin.substr(kScheme.size()));
  }
  return host_allowed(host);
}

asio::awaitable<void> pushCommercial(std::shared_ptr<net::HttpClient> http, std::string base,
                                     std::string token, std::int64_t price_fen,
                                     std::int64_t seat_limit) {
  boost::json::object body{{"price_fen", price_fen}, {"seat_limit", seat_limit}};
  Reply r = co_await postJSON(std::move(http), base + "/api/v1/node/agent/pricing", token,
                              std::move(body));
  if (r.status != 200) {
    logf("定价同步失败 HTTP {} {}", r.status, r.body);
  } else {
    logf("定价已同步 price_fen={} seat_limit={}", price_fen, seat_limit);
  }
}

std::shared_ptr<net::HttpServer> startLocalUI(asio::any_io_executor executor,
                                              std::shared_ptr<net::HttpClient> http,
                                              std::string base, std::string token,
                                              Settings& settings, std::string listen_addr) {
  logf("管理后台 http://{}", listen_addr);
  auto endpoint = resolve_listen(executor, listen_addr);
  if (!endpoint) {
    logf("管理后台退出: {}", endpoint.error().message());
    return nullptr;
  }
  // The policy built here is provisional, since it still carries the port as written, which may be
  // 0.
  auto state = std::make_shared<UiState>(UiState{std::move(http), std::move(base), std::move(token),
                                                 &settings, OriginPolicy(listen_addr, hostname())});
  net::ServerOptions options;
  options.body_limit = 64 * 1024;  // three short form fields
  auto server =
      net::HttpServer::create(executor, *endpoint, options,
                              [state](net::ServerRequest& req) { return handle(state, req); });
  if (!server) {
    logf("管理后台退出: {}", server.error().message());
    return nullptr;
  }
  // Port 0 asks for any free port; the browser will name the one actually bound. Nothing is
  // served before `serve` starts below, so the handler never sees the policy change.
  HostPort hp = split_host_port(listen_addr);
  // Brackets are put around any host, not just IPv6, because the parser strips them again. An
  // empty host gives "[]:8090", which parses to an empty host and keeps the wildcard rule.
  state->policy =
      OriginPolicy(fmt::format("[{}]:{}", hp.host, (*server)->local_endpoint().port()), hostname());
  // The completion handler logs an exception that escapes the server's coroutine, so it is not
  // thrown into the thread that runs the executor.
  asio::co_spawn(executor, serve(*server), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logf("管理后台退出: {}", ex.what());
    }
  });
  return *server;
}

}  // namespace talvik::agent
