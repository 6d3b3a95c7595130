#pragma once
// Name resolution under a deadline, shared by the HTTP and WebSocket clients.
// Internal to net.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <optional>

#include "core/error.h"
#include "net/internal/url.h"

namespace talvik::net::internal {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Runs on `strand` (a strand, held type-erased or not). The resolver cannot be interrupted
// reliably, so an answer that comes after the deadline is left to finish on its own.
boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type>> resolve(
    boost::asio::any_io_executor strand, const ParsedUrl& u,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace talvik::net::internal
