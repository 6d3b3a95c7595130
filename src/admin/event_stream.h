#pragma once
// The panel's live event stream: GET /api/events/stream, server-sent events fed by the event
// pipeline through the host's EventHub, independent of the log level.
//
// Each event is "id: {seq}\ndata: {json}\n\n" with the JSON object of EventHub::to_json; a
// client that reconnects with Last-Event-ID gets what it missed while the hub still holds it.
// The access rule is the log stream's (the panel token, checked by the router); in cloud-host
// mode a tunnelled caller sees only the events of the bots it owns (can_access_bot).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/http_server.h"

namespace talvik::admin {

struct Services;

net::ServerResponse event_stream(std::shared_ptr<Services> services, const net::ServerRequest& req,
                                 std::optional<std::string> cloud_user,
                                 std::chrono::milliseconds ping);

}  // namespace talvik::admin
