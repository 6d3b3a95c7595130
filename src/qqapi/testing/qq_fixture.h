#pragma once
// A QQ API client wired to a fake QQ platform on loopback, for this module's tests.

#include <gtest/gtest.h>

#include <memory>

#include "net/http_client.h"
#include "net/io_runner.h"
#include "qq/fake_qq.h"
#include "qqapi/qq_api_client.h"

namespace talvik::qqapi::testing {

class QqFixture : public ::testing::Test {
 protected:
  QqFixture() {
    qq_ = fakes::FakeQq::start(io_.executor()).value();
    http_ = net::HttpClient::create(io_.executor()).value();
    client_ = QqApiClient::create(http_, endpoints());
    client_->register_bot("1001", "secret", false);
  }

  // The sandbox is the same fake under the prefix "/sandbox".
  Endpoints endpoints() const {
    return Endpoints{qq_->base_url(), qq_->base_url() + "/sandbox", qq_->token_url()};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return io_.run(std::move(task));
  }

  net::IoRunner io_{2};
  std::unique_ptr<fakes::FakeQq> qq_;
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<QqApiClient> client_;
};

}  // namespace talvik::qqapi::testing
