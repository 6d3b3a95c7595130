/*
 * Serves a scripted token endpoint and bot API over loopback HTTP or TLS, with all script and
 * record state in one Impl behind a mutex. For each request the handler logs it and chooses an
 * answer while holding the lock, then releases the lock before it waits, replies or runs a custom
 * handler. Tokens made by the token endpoint go into the set that the bot API checks, which ties
 * the two halves together. Test calls change the script at any time, and the next request sees the
 * change.
 */
#include "qq/fake_qq.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace talvik::fakes {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {
constexpr std::string_view kTokenPath = "/app/getAppAccessToken";
using RouteKey = std::pair<std::string, std::string>;  // method, path
}  // namespace

// The body is sent as given and is not checked, so a test can script malformed JSON.
Answer Answer::json(int status, std::string body) {
  Answer a{status, std::move(body)};
  a.headers.add("Content-Type", "application/json");
  return a;
}

Answer Answer::from_json(int status, const boost::json::value& body) {
  return json(status, json::serialize(body));
}

Answer Answer::text(int status, std::string body, std::string content_type) {
  Answer a{status, std::move(body)};
  a.headers.add("Content-Type", std::move(content_type));
  return a;
}

// A body holding a literal null gives the same result as one that fails to parse; compare the body
// text where that matters.
boost::json::value RecordedRequest::json() const {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value() : v;
}

// The server and the TLS flag are set before the server starts and then only read, so they need no
// lock. The mutex guards the fields declared after it.
struct FakeQq::Impl {
  std::shared_ptr<net::HttpServer> server;
  bool tls = false;

  mutable std::mutex mu;
  std::vector<RecordedRequest> log;
  std::map<std::string, std::string> secrets;
  std::string lifetime = "7200";
  std::optional<Answer> token_answer;
  std::deque<Answer> token_queue;
  // Counts every POST to the token endpoint, scripted answers included, while `issued` counts only
  // the tokens made by issue_token().
  std::size_t token_count = 0;
  std::size_t issued = 0;
  std::string last_token;
  std::set<std::string> valid_tokens;
  bool auth = true;
  std::map<RouteKey, Answer> standing;
  std::map<RouteKey, std::deque<Answer>> queued;
  std::map<RouteKey, net::Handler> handlers;

  static net::ServerResponse respond(const Answer& a) {
    net::ServerResponse r;
    r.status = a.status;
    r.headers = a.headers;
    r.body = a.body;
    return r;
  }

  // Zero or less returns without creating a timer. With as_tuple the timer's error comes back as a
  // value instead of an exception.
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // The token endpoint's own answer for this request.
  Answer issue_token(const std::string& body) {
    // The caller holds `mu`, since this reads the secrets and changes the issued tokens.
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    // A body that is no JSON object, or a field that is not a string, leaves the value empty, so a
    // missing appId ends in the "appid invalid" answer.
    const json::object* o = ec ? nullptr : v.if_object();
    std::string app_id, secret;
    if (o != nullptr) {
      if (auto* a = o->if_contains("appId"); a && a->is_string()) app_id = a->get_string();
      if (auto* s = o->if_contains("clientSecret"); s && s->is_string()) secret = s->get_string();
    }
    if (app_id.empty()) return Answer::json(200, R"({"code":100007,"message":"appid invalid"})");
    // An app without a secret set is accepted with any secret. Both refusals carry status 200, so
    // a client has to read the code in the body.
    if (auto it = secrets.find(app_id); it != secrets.end() && it->second != secret) {
      return Answer::json(200, R"({"code":100016,"message":"invalid appid or secret"})");
    }
    // The counter is shared by all apps: two requests for app A and one for B give "tok-A-1",
    // "tok-A-2" and "tok-B-3". Earlier tokens remain valid until revoke_tokens().
    std::string token = fmt::format("tok-{}-{}", app_id, ++issued);
    valid_tokens.insert(token);
    last_token = token;
    return Answer::from_json(200, json::object{{"access_token", token}, {"expires_in", lifetime}});
  }

  asio::awaitable<net::ServerResponse> handle(net::ServerRequest& req) {
    std::optional<Answer> answer;
    net::Handler custom;
    {
      std::lock_guard lk(mu);
      log.push_back(RecordedRequest{req.method, req.path, req.query, req.headers, req.body});
      if (req.path == kTokenPath && req.method == "POST") {
        ++token_count;
        if (!token_queue.empty()) {
          answer = std::move(token_queue.front());
          token_queue.pop_front();
        } else if (token_answer) {
          answer = token_answer;
        } else {
          answer = issue_token(req.body);
        }
      } else {
        RouteKey key{req.method, req.path};
        std::string_view auth_header = req.header("Authorization");
        // "QQBot " is six characters long, and the remainder must match a known token exactly. A
        // refused request takes nothing from the queue, so its scripted answer is still there for
        // the retry.
        bool authorised = !auth || (auth_header.starts_with("QQBot ") &&
                                    valid_tokens.contains(std::string(auth_header.substr(6))));
        if (!authorised) {
          answer =
              Answer::json(401, R"({"code":11241,"message":"wrong token","trace_id":"fake-401"})");
        } else if (auto q = queued.find(key); q != queued.end() && !q->second.empty()) {
          // The emptied queue stays in the map, which is why the condition also tests for
          // emptiness before falling back to the standing answer.
          answer = std::move(q->second.front());
          q->second.pop_front();
        } else if (auto s = standing.find(key); s != standing.end()) {
          answer = s->second;
        } else if (auto h = handlers.find(key); h != handlers.end()) {
          // Copied, so route() can replace the handler while this one is running.
          custom = h->second;
        } else {
          answer = Answer::from_json(
              404, json::object{{"code", 11244},
                                {"message",
                                 fmt::format("no scripted answer for {} {}", req.method, req.path)},
                                {"trace_id", "fake-404"}});
        }
      }
    }
    // Runs unlocked, so a handler may call the fake's own methods or keep its connection open for
    // long without stalling other requests.
    if (custom) co_return co_await custom(req);
    // The answer was fixed at arrival, so calling on() during the delay does not alter this reply.
    co_await pause(answer->delay);
    co_return respond(*answer);
  }
};

Result<std::unique_ptr<FakeQq>> FakeQq::start(boost::asio::any_io_executor executor) {
  return start(std::move(executor), StartOptions{});
}

Result<std::unique_ptr<FakeQq>> FakeQq::start(boost::asio::any_io_executor executor,
                                              StartOptions options) {
  auto impl = std::make_shared<Impl>();
  // Read before the certificate is moved into the server options below.
  impl->tls = !options.tls_cert_pem.empty();
  net::ServerOptions server_options;
  server_options.max_connections = std::size_t{1} << 20;
  server_options.max_connections_per_peer = 0;
  server_options.max_connections_per_group = 0;
  server_options.tls_cert_pem = std::move(options.tls_cert_pem);
  server_options.tls_key_pem = std::move(options.tls_key_pem);
  // Impl owns the server and the server owns the handler, so a strong pointer here would form a
  // cycle and keep both alive. Locking it per request keeps Impl alive until that request is
  // answered.
  std::weak_ptr<Impl> weak = impl;
  auto handler = [weak](net::ServerRequest& req) -> asio::awaitable<net::ServerResponse> {
    auto self = weak.lock();
    if (!self) co_return net::ServerResponse::text(503, "gone");
    co_return co_await self->handle(req);
  };
  // If listening fails, the error is returned before a FakeQq exists, which lets the destructor
  // use the server without a null check.
  ASSIGN_OR_RETURN(impl->server, net::HttpServer::create(
                                     executor, {asio::ip::make_address("127.0.0.1"), options.port},
                                     server_options, std::move(handler)));
  impl->server->start();
  return std::unique_ptr<FakeQq>(new FakeQq(std::move(impl)));
}

FakeQq::FakeQq(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeQq::~FakeQq() { impl_->server->stop(); }

void FakeQq::stop() { impl_->server->stop(); }

std::size_t FakeQq::open_connections() const { return impl_->server->live_connections(); }

std::string FakeQq::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http",
                     impl_->server->local_endpoint().port());
}
unsigned short FakeQq::port() const { return impl_->server->local_endpoint().port(); }
std::string FakeQq::token_url() const { return base_url() + std::string(kTokenPath); }

void FakeQq::set_secret(std::string app_id, std::string secret) {
  std::lock_guard lk(impl_->mu);
  impl_->secrets[std::move(app_id)] = std::move(secret);
}
void FakeQq::set_token_lifetime(std::string expires_in) {
  std::lock_guard lk(impl_->mu);
  impl_->lifetime = std::move(expires_in);
}
void FakeQq::on_token(Answer answer) {
  std::lock_guard lk(impl_->mu);
  impl_->token_answer = std::move(answer);
}
// Drops the queued answers too, so the endpoint goes back to issuing tokens itself.
void FakeQq::clear_token_answer() {
  std::lock_guard lk(impl_->mu);
  impl_->token_answer.reset();
  impl_->token_queue.clear();
}
void FakeQq::enqueue_token(Answer answer) {
  std::lock_guard lk(impl_->mu);
  impl_->token_queue.push_back(std::move(answer));
}
std::size_t FakeQq::token_requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->token_count;
}
// Empty until issue_token() has made one. A token inside a scripted answer is not noted here and
// is not valid for the API until accept() is given it.
std::string FakeQq::last_issued_token() const {
  std::lock_guard lk(impl_->mu);
  return impl_->last_token;
}
void FakeQq::revoke_tokens() {
  std::lock_guard lk(impl_->mu);
  // The counter is kept, so tokens issued afterwards have new names and do not bring a revoked one
  // back.
  impl_->valid_tokens.clear();
}
void FakeQq::check_auth(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->auth = on;
}
// Takes the bare token, without the "QQBot " prefix.
void FakeQq::accept(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->valid_tokens.insert(std::move(token));
}
void FakeQq::on(std::string method, std::string path, Answer answer) {
  std::lock_guard lk(impl_->mu);
  impl_->standing.insert_or_assign(RouteKey{std::move(method), std::move(path)}, std::move(answer));
}
void FakeQq::clear_standing(std::string_view method, std::string_view path) {
  std::lock_guard lk(impl_->mu);
  impl_->standing.erase(RouteKey{std::string(method), std::string(path)});
}
void FakeQq::enqueue(std::string method, std::string path, Answer answer) {
  std::lock_guard lk(impl_->mu);
  impl_->queued[RouteKey{std::move(method), std::move(path)}].push_back(std::move(answer));
}
// The handler is reached only after the token check has passed and when neither a queued nor a
// standing answer exists for the route.
void FakeQq::route(std::string method, std::string path, net::Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handlers.insert_or_assign(RouteKey{std::move(method), std::move(path)},
                                   std::move(handler));
}

std::vector<RecordedRequest> FakeQq::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}
std::vector<RecordedRequest> FakeQq::requests(std::string_view method,
                                              std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}
std::size_t FakeQq::api_requests() const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  // Adds 1 for each path other than the token path, whatever the method.
  for (const auto& r : impl_->log) n += r.path != kTokenPath;
  return n;
}
void FakeQq::clear_requests() {
  std::lock_guard lk(impl_->mu);
  // Leaves the count behind token_requests() as it was.
  impl_->log.clear();
}
std::size_t FakeQq::connections() const { return impl_->server->accepted_connections(); }

}  // namespace talvik::fakes
