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
// A local panel answer is cut here; the rest is dropped without notice.
inline constexpr std::size_t kLocalBodyLimit = 3 * 1024 * 1024;
inline constexpr int kLocalMaxRedirects = 10;
// A panel answer that never ends (the log stream is one) would hold a worker for good, and
// four of them would end the tunnel; no ordinary panel call comes near this.
inline constexpr std::chrono::minutes kLocalTimeout{5};

struct TunnelOptions {
  // Each poll and each result post must finish within this; the platform holds an empty
  // poll for less.
  std::chrono::milliseconds request_timeout{25'000};
  // The pause after a failed poll or a status other than 200 and 204.
  std::chrono::milliseconds retry_pause{2'000};
  std::chrono::milliseconds local_timeout = kLocalTimeout;
};

// "http://" + address, with a wildcard listen address ("0.0.0.0:18080") turned into the
// loopback address that reaches it.
std::string local_base_url(std::string_view web_addr);

// Canonical capitalisation of a header name: "x-real-ip" -> "X-Real-Ip". A name holding a
// character that is not allowed in header names is returned unchanged.
std::string canonical_header_name(std::string_view name);

// Replays a call against the local panel and returns what goes back to the platform: the
// panel's status, its relayed headers and at most kLocalBodyLimit bytes of its body; 500 when
// the request cannot be built, 502 when the panel cannot be reached.
// The whole exchange, redirects included, must end within `timeout` (502 otherwise).
asio::awaitable<nodetunnel::Result> doLocal(
    std::shared_ptr<net::HttpClient> http, std::string local_base, nodetunnel::Call call,
    std::chrono::milliseconds timeout = kLocalTimeout);

// Polls, replays and posts results for ever. Four run at once in tunnel mode.
asio::awaitable<void> tunnelLoop(std::shared_ptr<net::HttpClient> http, std::string base,
                                 std::string token, std::string web_addr,
                                 TunnelOptions options = {});

}  // namespace talvik::agent
