/*
 * Records each request on a loopback HTTP server and hands it to a function given at start, whose
 * return value is the reply. The handler and the test's threads share one State, in which the
 * mutex guards the log while the function is set before the server starts and then left alone.
 */
#include "platform/stub_server.h"

#include <boost/asio/ip/address.hpp>

#include <thread>

#include <fmt/format.h>

#include "core/testing/eventually.h"

namespace talvik::fakes {

struct StubServer::State {
  Answer answer;
  mutable std::mutex mu;
  std::vector<net::ServerRequest> log;
};

namespace {

boost::asio::awaitable<net::ServerResponse> handle(std::shared_ptr<StubServer::State> st,
                                                   net::ServerRequest& req) {
  {
    std::lock_guard lock(st->mu);
    st->log.push_back(req);
  }
  // Runs without the lock, so the function may call requests(). If several threads run the
  // executor, it must guard its own shared data.
  co_return st->answer(req);
}

}  // namespace

Result<std::unique_ptr<StubServer>> StubServer::start(boost::asio::any_io_executor executor,
                                                      Answer answer) {
  std::unique_ptr<StubServer> stub(new StubServer);
  stub->state_ = std::make_shared<State>();
  stub->state_->answer = std::move(answer);
  auto st = stub->state_;
  auto server =
      net::HttpServer::create(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}, {},
                              [st](net::ServerRequest& req) { return handle(st, req); });
  if (!server) return std::unexpected(server.error());
  stub->server_ = *server;
  stub->server_->start();
  return stub;
}

StubServer::~StubServer() {
  // Null when start() failed to create the server.
  if (server_) server_->stop();
}

std::uint16_t StubServer::port() const { return server_->local_endpoint().port(); }

std::string StubServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::vector<net::ServerRequest> StubServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

bool StubServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return core::testing::eventually(
      [&] {
        std::lock_guard lock(state_->mu);
        // The log does not shrink, so n counts from the server's start.
        return state_->log.size() >= n;
      },
      timeout);
}

}  // namespace talvik::fakes
