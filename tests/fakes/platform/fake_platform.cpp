/*
 * Runs a loopback HTTP server whose handler coroutine and the test's own threads meet in one
 * shared State behind a mutex. A request is logged first, then answered from a canned entry if its
 * method and path have one, and otherwise passes through login, the token check and the remaining
 * built-in routes. Test calls put jobs, tunnel calls and canned answers into that State and read
 * back the log and the posted results. start() must store the token before the server runs,
 * because handlers read it without the lock.
 */
#include "platform/fake_platform.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <thread>

#include <fmt/format.h>

#include "core/testing/eventually.h"
#include "net/http_server.h"

namespace talvik::fakes {

namespace asio = boost::asio;

constexpr std::string_view kPrefix = "/api/v1/node/agent/";

// Held by shared_ptr from both FakePlatform and the server's handler, so a request still being
// answered keeps it alive after the fake itself is gone.
struct FakePlatform::State {
  std::string token;
  mutable std::mutex mu;
  std::condition_variable cv;
  struct Canned {
    int status;
    std::string body;
    std::chrono::milliseconds delay;
  };
  // Keyed by method and full decoded path, prefix included, so a path outside the agent API can be
  // canned as well.
  std::map<std::pair<std::string, std::string>, Canned> canned;
  std::string overview = R"({"name":"测试节点","status":"active","online":true,)"
                         R"("share_percent":70,"seat_limit":3,"capacity":4,"used":1,)"
                         R"("price_fen":150,"pending_fen":1234,"paid_fen":5600,"jobs":[]})";
  std::deque<std::string> calls;
  std::chrono::milliseconds hold{200};
  std::map<std::string, std::string> results;
  std::vector<PlatformRequest> log;
  struct Offered {
    std::int64_t id;
    std::int64_t user_id;
    std::string appid;
    bool accepted = false;
  };
  std::vector<Offered> offered;
};

namespace {

net::ServerResponse json_answer(int status, std::string body) {
  return net::ServerResponse::text(status, std::move(body), "application/json");
}

// Yields nothing unless the body is a JSON object with a string token. An empty optional compares
// unequal to any string, so login answers such a body with 401.
std::optional<std::string> login_token(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* t = v.get_object().if_contains("token");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return std::string(t->get_string());
}

asio::awaitable<net::ServerResponse> handle(std::shared_ptr<FakePlatform::State> st,
                                            net::ServerRequest& req) {
  std::optional<FakePlatform::State::Canned> canned;
  {
    std::lock_guard lock(st->mu);
    st->log.push_back({req.method, req.target, req.path, std::string(req.header("Authorization")),
                       std::string(req.header("Content-Type")), req.body,
                       std::chrono::steady_clock::now()});
    // The entry is copied so that the lock is released before any waiting. Holding it across a
    // co_await would block set(), the very call that can shorten the delay.
    auto it = st->canned.find({req.method, req.path});
    if (it != st->canned.end()) canned = it->second;
  }
  st->cv.notify_all();
  if (canned) {
    // The delay counts from the request's arrival and is read again as it runs, so a test can
    // hold an answer until something has happened and then release it with a shorter one.
    const auto arrived = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        auto it = st->canned.find({req.method, req.path});
        // If clear() has removed the entry meanwhile, the copy read last stays in force and is
        // still sent.
        if (it != st->canned.end()) canned = it->second;
      }
      // Tested before the timer is armed, so a zero delay answers without suspending.
      if (std::chrono::steady_clock::now() - arrived >= canned->delay) break;
      timer.expires_after(std::chrono::milliseconds(5));
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return json_answer(canned->status, std::move(canned->body));
  }

  if (!req.path.starts_with(kPrefix)) co_return json_answer(404, R"({"error":"not found"})");
  std::string_view route = std::string_view(req.path).substr(kPrefix.size());

  // Login has to come before the bearer check, since its token travels in the body.
  if (route == "login" && req.method == "POST") {
    if (login_token(req.body) == st->token)
      co_return json_answer(200, R"({"node_id":1,"ok":true})");
    co_return json_answer(401, R"({"error":"invalid node token"})");
  }
  if (req.header("Authorization") != "Bearer " + st->token) {
    co_return json_answer(401, R"({"error":"unauthorized"})");
  }
  if (route == "heartbeat" && req.method == "POST") co_return json_answer(200, R"({"ok":true})");
  if (route == "jobs" && req.method == "GET") {
    std::string jobs;
    std::lock_guard lock(st->mu);
    for (const auto& j : st->offered) {
      // The first placeholder is the separator, empty for the first job. Job 7 of user 42 with
      // appid "a" gives {"id":7,"user_id":42,"appid":"a","status":"pending"}, and doubled braces
      // are fmt's escape for single ones.
      jobs += fmt::format(R"({}{{"id":{},"user_id":{},"appid":"{}","status":"{}"}})",
                          jobs.empty() ? "" : ",", j.id, j.user_id, j.appid,
                          j.accepted ? "accepted" : "pending");
    }
    co_return json_answer(200, fmt::format(R"({{"jobs":[{}]}})", jobs));
  }
  if (route == "pricing" && req.method == "POST") co_return json_answer(200, R"({"ok":true})");
  if (route == "overview" && req.method == "GET") {
    std::lock_guard lock(st->mu);
    co_return json_answer(200, st->overview);
  }
  if (route.starts_with("jobs/") && req.method == "POST") {
    // Skips the five characters of "jobs/". For "jobs/7/accept" the rest is "7/accept", which
    // splits into id "7" and step "accept". Without a second slash, or with another step, the
    // request ends in the 404 below.
    std::string_view rest = route.substr(5);
    auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
      std::string_view id = rest.substr(0, slash);
      std::string_view step = rest.substr(slash + 1);
      if (step == "token") {
        co_return json_answer(
            200, fmt::format(R"({{"access_token":"qq-token-{}","expires_in":7200}})", id));
      }
      if (step == "accept") {
        std::lock_guard lock(st->mu);
        // Ids are compared as text, and every job with that id is marked. An accepted job stays
        // accepted, and an id that was not offered changes nothing yet still gets the 200 below.
        for (auto& j : st->offered) j.accepted = j.accepted || std::to_string(j.id) == id;
      }
      if (step == "accept" || step == "status") co_return json_answer(200, R"({"ok":true})");
    }
  }
  if (route == "tunnel" && req.method == "GET") {
    auto deadline = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(st->mu);
      // The hold is read once per poll, so set_tunnel_hold() affects polls that start later and
      // not one already waiting.
      deadline += st->hold;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        // The queue is looked at before the deadline, so even a zero hold hands out a waiting
        // call. The call leaves the queue here, before the answer is sent, and is not offered
        // again.
        if (!st->calls.empty()) {
          std::string call = std::move(st->calls.front());
          st->calls.pop_front();
          co_return json_answer(200, std::move(call));
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      timer.expires_after(std::chrono::milliseconds(5));
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    net::ServerResponse none;
    none.status = 204;
    co_return none;
  }
  if (route.starts_with("tunnel/") && req.method == "POST") {
    {
      std::lock_guard lock(st->mu);
      // Skips the seven characters of "tunnel/"; what remains is the call id. A second post for
      // the same id replaces the first body.
      st->results[std::string(route.substr(7))] = req.body;
    }
    // Wakes wait_result(), which must find the body already stored when it checks again.
    st->cv.notify_all();
    co_return json_answer(200, R"({"ok":true})");
  }
  // Also reached by a known route with the wrong method. Under the prefix the token check comes
  // first, so a bad token gives 401 here rather than 404.
  co_return json_answer(404, R"({"error":"not found"})");
}

}  // namespace

Result<std::unique_ptr<FakePlatform>> FakePlatform::start(asio::any_io_executor executor,
                                                          std::string node_token) {
  std::unique_ptr<FakePlatform> fake(new FakePlatform);
  fake->state_ = std::make_shared<State>();
  fake->state_->token = std::move(node_token);
  auto st = fake->state_;
  // Port 0 lets the system choose, and port() reads the choice back. The lambda captures the State
  // and not the fake, so handlers do not depend on the fake's lifetime.
  auto server = net::HttpServer::create(executor, {asio::ip::make_address("127.0.0.1"), 0}, {},
                                        [st](net::ServerRequest& req) { return handle(st, req); });
  if (!server) return std::unexpected(server.error());
  fake->server_ = *server;
  fake->server_->start();
  return fake;
}

FakePlatform::~FakePlatform() {
  // The pointer is null when start() could not create the server and discards the half-built fake.
  if (server_) server_->stop();
}

std::uint16_t FakePlatform::port() const { return server_->local_endpoint().port(); }

std::string FakePlatform::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

void FakePlatform::set(std::string method, std::string path, int status, std::string body,
                       std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->canned[{std::move(method), std::move(path)}] = {status, std::move(body), delay};
}

void FakePlatform::clear(const std::string& method, const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->canned.erase({method, path});
}

void FakePlatform::offer_job(std::int64_t id, std::int64_t user_id, std::string appid) {
  std::lock_guard lock(state_->mu);
  state_->offered.push_back({id, user_id, std::move(appid)});
}

void FakePlatform::set_overview(std::string json) {
  std::lock_guard lock(state_->mu);
  state_->overview = std::move(json);
}

void FakePlatform::queue_call(std::string call_json) {
  std::lock_guard lock(state_->mu);
  state_->calls.push_back(std::move(call_json));
}

void FakePlatform::set_tunnel_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(state_->mu);
  state_->hold = hold;
}

std::optional<std::string> FakePlatform::wait_result(const std::string& id,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The wait releases the mutex, so handlers can store results meanwhile. A result that came
  // before the call returns at once.
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->results.contains(id); })) {
    return std::nullopt;
  }
  // Copied and left in the map, so waiting again for the same id succeeds immediately.
  return state_->results[id];
}

std::vector<PlatformRequest> FakePlatform::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<PlatformRequest> FakePlatform::requests(std::string_view method,
                                                    std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<PlatformRequest> out;
  for (const auto& r : state_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

bool FakePlatform::wait_until(const std::function<bool()>& pred,
                              std::chrono::milliseconds timeout) const {
  // The lock is not taken here, so the predicate may call requests(). With the non-recursive mutex
  // held, that call would deadlock.
  return core::testing::eventually(pred, timeout);
}

}  // namespace talvik::fakes
