#pragma once
// Tunnel forwarding: a node without a public address serves its framework's web panel to
// users through the platform. Workers poll the platform for queued panel requests, replay each
// against the local panel and post the answer back.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent/nodetunnel.h"

namespace talvik::net {
class HttpClient;
}

namespace talvik::agent {

namespace asio = boost::asio;

inline constexpr int kTunnelWorkers = 4;
// A poll answer is read up to 3 MiB + 4 KiB: the largest call, with its body in Base64.
inline constexpr std::size_t kPollBodyLimit = 3 * 1024 * 1024 + 4 * 1024;
// Largest local panel answer body that is forwarded; a longer one is answered with 502 and a
// reason instead (cut short, it would reach the user as a broken page or unreadable JSON).
inline constexpr std::size_t kLocalBodyLimit = 3 * 1024 * 1024;
inline constexpr int kLocalMaxRedirects = 10;
// Every local call must end within this: one that does not holds one of the four workers, and
// four of them would stop the tunnel. No ordinary panel call comes near it.
inline constexpr std::chrono::seconds kLocalTimeout{60};
// Answer to calls that only end when the user leaves (the log stream, any server-sent event
// route): the tunnel answers them at once with this status and never replays them.
inline constexpr int kStreamRefusedStatus = 501;

struct TunnelOptions {
  // Each poll and each result post must finish within this; the platform holds an empty
  // poll for less.
  std::chrono::milliseconds request_timeout{25'000};
  // The pause after a failed poll or a status other than 200 and 204.
  std::chrono::milliseconds retry_pause{2'000};
  std::chrono::milliseconds local_timeout = kLocalTimeout;
};

// The base URL of the local panel from its listen address: "http://" + address, or the address
// as given when it already names a scheme; a wildcard host ("0.0.0.0", "[::]") with a port is
// turned into the loopback address that reaches it. Trailing slashes are dropped.
std::string local_base_url(std::string_view web_addr);

// Canonical capitalisation of a header name: "x-real-ip" -> "X-Real-Ip". A name holding a
// character that is not allowed in header names is returned unchanged.
std::string canonical_header_name(std::string_view name);

// Whether a call asks for an answer that never ends: a path under "/api/" ending in "/stream"
// (the query aside) or an Accept header asking for "text/event-stream".
bool is_streaming_call(const nodetunnel::Call& call);

// Replays a call against the local panel and returns what goes back to the platform: the
// panel's status, its relayed headers and its body; 500 when the request cannot be built, 502
// when the panel cannot be reached or its body is over kLocalBodyLimit (then with a plain-text
// reason, and logged), kStreamRefusedStatus for a streaming call (never sent to the panel).
// The whole exchange, redirects included, must end within `timeout` (502 otherwise).
asio::awaitable<nodetunnel::Result> doLocal(std::shared_ptr<net::HttpClient> http,
                                            std::string local_base, nodetunnel::Call call,
                                            std::chrono::milliseconds timeout = kLocalTimeout);

// Polls, replays and posts results for ever. Four run at once in tunnel mode.
asio::awaitable<void> tunnelLoop(std::shared_ptr<net::HttpClient> http, std::string base,
                                 std::string token, std::string web_addr,
                                 TunnelOptions options = {});

}  // namespace talvik::agent
