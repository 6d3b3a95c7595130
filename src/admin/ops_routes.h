#pragma once
// The panel listener's answers for monitoring and service managers. Who may call them is the
// panel server's decision (see panel_server.cpp); these only build the answers.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "admin/services.h"
#include "net/http_server.h"

namespace talvik::admin {

// GET /metrics: every series of the process in the Prometheus text format, with the bots'
// states, the message-log writer's figures and the process's memory, descriptors and threads
// read at the time of the call.
net::ServerResponse metrics_answer(const Services& services);

// GET /healthz: 200 "ok" when the store takes a write, 503 with the reason otherwise.
boost::asio::awaitable<net::ServerResponse> health_answer(std::shared_ptr<Services> services);

// GET /readyz: 200 "ok" when every configured bot is running, reconnecting within its back-off
// or stopped by the operator; 503 listing the bots still starting or failed otherwise.
net::ServerResponse ready_answer(const Services& services);

}  // namespace talvik::admin
