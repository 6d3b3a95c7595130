#pragma once
// Hands an upgraded server connection to the WebSocket implementation. Internal
// to net: only the HTTP server includes this, so the server-side stream type
// stays in websocket.cpp.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

#include "core/error.h"
#include "net/internal/resolve.h"
#include "net/internal/tls_stream.h"
#include "net/websocket.h"

namespace talvik::net::internal {

// Completes the server handshake for `request` on `stream`, whose operations
// all run on `strand` (the connection's strand).
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> accept_websocket(
    Strand strand, boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> request,
    std::size_t max_message_size);
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> accept_websocket(
    Strand strand, TlsStream stream,
    boost::beast::http::request<boost::beast::http::string_body> request,
    std::size_t max_message_size);

}  // namespace talvik::net::internal
