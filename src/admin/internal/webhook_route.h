#pragma once
// The route of QQ's HTTP callbacks on the panel listener: POST "/webhook/qq" and
// "/webhook/qq/{appid}". It stands outside the panel's token, Host and Origin rules: QQ
// knows none of them, and the callback's only authority is its Ed25519 signature.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "admin/services.h"
#include "net/http_server.h"

namespace talvik::admin::internal {

// True for the paths this route serves (any method: the route answers 405 itself).
bool is_webhook_path(std::string_view path) noexcept;

// Makes talvik_webhook_refused_total at 0 for every reason, so that the first refusal shows
// in a rate.
void webhook_series_at_zero();

// Checks the callback and answers it; a verified dispatch is offered to the bot manager's
// event channel before the acknowledgement goes out. Refusals are logged without the body,
// at most one line per second with their count.
boost::asio::awaitable<net::ServerResponse> webhook_callback(std::shared_ptr<Services> services,
                                                             net::ServerRequest& req);

}  // namespace talvik::admin::internal
