/*
 * Forwards each pipeline request to the QQ client inside a coroutine, waits for the outcome, and
 * turns a failed ApiError into the pipeline's Error through to_error, so callers meet no qqapi
 * type. A successful acknowledgement yields an empty Status; a profile request yields the JSON.
 */
#include "framework/qq_calls.h"

#include <boost/json/value.hpp>

#include "qqapi/qq_api_client.h"
#include "qqapi/send.h"

namespace talvik::framework {
using namespace talvik::pipeline;  // the adapter speaks the pipeline's interface throughout
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The retryable flag alone picks the code; the details of the failure travel only in the text.
Error to_error(const qqapi::ApiError& e) {
  return Error(e.retryable ? ErrorCode::kUnavailable : ErrorCode::kFailedPrecondition,
               e.to_string());
}

class ClientCalls final : public QqCalls {
 public:
  explicit ClientCalls(std::shared_ptr<qqapi::QqApiClient> client) : client_(std::move(client)) {}

  asio::awaitable<Status> ack_interaction(std::string bot_id, std::string interaction_id,
                                          std::int32_t code) override {
    auto r = co_await qqapi::ack_interaction(*client_, std::move(bot_id), std::move(interaction_id),
                                             code);
    if (!r) co_return std::unexpected(to_error(r.error()));
    co_return Status{};
  }

  asio::awaitable<Result<json::value>> bot_profile(std::string bot_id) override {
    auto r = co_await client_->call_json(std::move(bot_id), "GET", "/users/@me");
    if (!r) co_return std::unexpected(to_error(r.error()));
    // *r is an lvalue: without the move the whole JSON tree would be copied.
    co_return std::move(*r);
  }

 private:
  std::shared_ptr<qqapi::QqApiClient> client_;
};

}  // namespace

std::shared_ptr<QqCalls> make_qq_calls(std::shared_ptr<qqapi::QqApiClient> client) {
  return std::make_shared<ClientCalls>(std::move(client));
}

}  // namespace talvik::framework
