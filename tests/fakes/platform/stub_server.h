#pragma once
// A loopback HTTP server that records every request and answers through a function: plays
// the framework's control API and web panel opposite the node agent.
//
//   auto stub = fakes::StubServer::start(io.executor(), [](const net::ServerRequest& r) {
//     return net::ServerResponse::json(200, R"({"ok":true})");
//   }).value();
//
// Thread safety: every member may be called from any thread while the server runs.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/http_server.h"
#include "platform/fake_platform.h"

namespace talvik::fakes {

class StubServer {
 public:
  using Answer = std::function<net::ServerResponse(const net::ServerRequest&)>;

  static Result<std::unique_ptr<StubServer>> start(boost::asio::any_io_executor executor,
                                                   Answer answer);
  ~StubServer();

  std::string base_url() const;
  std::uint16_t port() const;
  std::vector<net::ServerRequest> requests() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  StubServer() = default;
  std::shared_ptr<State> state_;
  std::shared_ptr<net::HttpServer> server_;
};

}  // namespace talvik::fakes
