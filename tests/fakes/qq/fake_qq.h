#pragma once
// QQ's open platform played on 127.0.0.1: the app-access-token endpoint and the bot API, with
// scripted answers and a record of every request.
//
//   auto qq = fakes::FakeQq::start(io.executor()).value();
//   qq->on("GET", "/gateway", fakes::Answer::json(200, R"({"url":"ws://..."})"));
//   qq->enqueue("POST", "/v2/groups/G/messages", fakes::Answer::json(500, "{}"));  // once
//   auto client = qqapi::QqApiClient::create(http, {qq->base_url(), qq->base_url(),
//   qq->token_url()});
//   ... calls ...
//   auto sent = qq->requests("POST", "/v2/groups/G/messages");
//
// Tokens: POST /app/getAppAccessToken issues "tok-<appId>-<n>" with expires_in "7200" unless
// scripted otherwise (`on_token`, `enqueue_token`). A secret set with `set_secret` must match,
// else the answer is QQ's {"code":100016,"message":"invalid appid or secret"}.
//
// The bot API checks "Authorization: QQBot <token>" against the tokens it issued or was told to
// `accept` (401 with QQ's error body otherwise), unless `check_auth(false)`. Then, per method
// and path (the query is not part of the match): the next queued answer, else the standing one
// set with `on`, else a custom handler set with `route`, else 404 with a QQ-style body.
//
// Thread safety: every member may be called from any thread while the server runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/headers.h"
#include "net/http_server.h"

namespace talvik::fakes {

struct Answer {
  int status = 200;
  std::string body;
  net::Headers headers;
  std::chrono::milliseconds delay{0};  // wait before answering

  static Answer json(int status, std::string body);
  static Answer from_json(int status, const boost::json::value& body);
  static Answer text(int status, std::string body, std::string content_type = "text/html");
};

struct RecordedRequest {
  std::string method;
  std::string path;   // decoded
  std::string query;  // raw, without '?'
  net::Headers headers;
  std::string body;

  // The body parsed as JSON; null when it does not parse.
  boost::json::value json() const;
};

class FakeQq {
 public:
  struct StartOptions {
    // Both set: the API and the token endpoint speak TLS (https://).
    std::string tls_cert_pem;
    std::string tls_key_pem;
    // Listens on 127.0.0.1:`port` (0: a port the system picks).
    unsigned short port = 0;
  };
  static Result<std::unique_ptr<FakeQq>> start(boost::asio::any_io_executor executor);
  static Result<std::unique_ptr<FakeQq>> start(boost::asio::any_io_executor executor,
                                               StartOptions options);
  ~FakeQq();
  FakeQq(const FakeQq&) = delete;
  FakeQq& operator=(const FakeQq&) = delete;

  // "http://127.0.0.1:<port>" ("https://" with TLS)
  std::string base_url() const;
  // base_url() + "/app/getAppAccessToken"
  std::string token_url() const;
  unsigned short port() const;

  // --- token endpoint
  void set_secret(std::string app_id, std::string secret);
  void set_token_lifetime(std::string expires_in);  // the issued `expires_in` text
  void on_token(Answer answer);                     // a standing scripted answer
  void clear_token_answer();
  void enqueue_token(Answer answer);  // one-shot, before the standing one
  std::size_t token_requests() const;
  std::string last_issued_token() const;
  // Forgets every issued or accepted token: the next API call gets 401.
  void revoke_tokens();

  // --- bot API
  void check_auth(bool on);
  void accept(std::string token);  // a token installed from outside
  void on(std::string method, std::string path, Answer answer);
  // Forgets the standing answer for one method and path (a `route` then takes over).
  void clear_standing(std::string_view method, std::string_view path);
  void enqueue(std::string method, std::string path, Answer answer);
  // A handler of its own for one method and path (a WebSocket upgrade, say).
  void route(std::string method, std::string path, net::Handler handler);

  // Every request received, token requests included, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t api_requests() const;  // all but token requests
  void clear_requests();

  std::size_t connections() const;       // TCP connections accepted
  std::size_t open_connections() const;  // those still open

  // Closes the listener and every connection, as the destructor does, without waiting.
  void stop();

  struct Impl;

 private:
  explicit FakeQq(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvik::fakes
