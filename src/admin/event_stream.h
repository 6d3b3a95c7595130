#pragma once
// The panel's live event stream: GET /api/events/stream, server-sent events fed by the event
// pipeline through the host's EventHub, independent of the log level.
//
// Each event is "id: {seq}\ndata: {json}\n\n" with the JSON object of EventHub::to_json; a
// client that reconnects with Last-Event-ID gets what it missed while the hub still holds it.
// The access rule is the log stream's (the panel token, checked by the router); in cloud-host
// mode only the verified cloud user that owns a bot sees its events (can_access_bot, rechecked
// every few seconds), as the log stream shows records of a bot.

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
