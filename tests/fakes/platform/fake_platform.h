#pragma once
// The cloud platform's node API, played on 127.0.0.1 for the node agent: login, heartbeat,
// jobs with accept / credential / status, pricing, overview, and the tunnel with a held poll
// that answers 204 when nothing is queued.
//
//   auto platform = fakes::FakePlatform::start(io.executor(), "node-token").value();
//   platform->set("GET", "/api/v1/node/agent/jobs", 200, R"({"jobs":[...]})");
//   ... run the agent against platform->base_url() ...
//   auto beats = platform->requests("POST", "/api/v1/node/agent/heartbeat");
//
// Every route but login wants "Authorization: Bearer <node token>" (401 otherwise). Canned
// answers set with `set` take precedence over everything, the token check included.
//
// Thread safety: every member may be called from any thread while the server runs.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace talvik::net {
class HttpServer;
struct ServerRequest;
struct ServerResponse;
}  // namespace talvik::net

namespace talvik::fakes {

struct PlatformRequest {
  std::string method;
  std::string target;  // raw request target, query included
  std::string path;    // decoded path
  std::string authorization;
  std::string content_type;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

class FakePlatform {
 public:
  static Result<std::unique_ptr<FakePlatform>> start(boost::asio::any_io_executor executor,
                                                     std::string node_token);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;
  std::uint16_t port() const;

  // A canned answer for exactly this method and decoded path, ahead of the built-in one,
  // given `delay` after the request arrived. Setting the route again changes the answer of
  // requests still waiting too: a long delay holds them until a shorter one releases them.
  void set(std::string method, std::string path, int status, std::string body,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void clear(const std::string& method, const std::string& path);
  // The body of the built-in overview answer.
  void set_overview(std::string json);
  // A job the built-in jobs answer lists, as the real platform moves it on: "pending" until the
  // node's accept for it has been answered (by the built-in answer), "accepted" after.
  void offer_job(std::int64_t id, std::int64_t user_id, std::string appid);

  // Tunnel: calls are handed out in order, one per poll; an empty poll is held this long.
  void queue_call(std::string call_json);
  void set_tunnel_hold(std::chrono::milliseconds hold);
  // The body posted for a call id, once it arrives.
  std::optional<std::string> wait_result(const std::string& id, std::chrono::milliseconds timeout);

  std::vector<PlatformRequest> requests() const;
  std::vector<PlatformRequest> requests(std::string_view method, std::string_view path) const;
  // Polls `pred` until it holds or the time is up; returns its last value.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  FakePlatform() = default;
  std::shared_ptr<State> state_;
  std::shared_ptr<net::HttpServer> server_;
};

}  // namespace talvik::fakes
