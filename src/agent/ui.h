#pragma once
// The local management page: the node's state and earnings as the platform reports them, the
// recent jobs, and a form for capacity, seats and the daily price. Saving stores the values in
// the shared settings and pushes price and seat limit to the platform.
//
// Routes (any other path answers 404 "404 page not found"; another method 405):
//   /api/overview  GET, HEAD   the platform's overview, passed through (502 on failure)
//   /              POST        apply the form, push pricing, 303 to "/"
//   /              GET, HEAD   the page
//
// The page needs no login; it listens on loopback by default. Every request must name the page
// itself in Host (403 otherwise), so that a hostile name pointed at this machine reaches
// nothing; a form post must also come from the page: one whose Origin names another site is
// refused with 403, so that a web site the provider happens to visit cannot change prices
// through the browser.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/env.h"

namespace talvik::net {
class HttpClient;
class HttpServer;
}  // namespace talvik::net

namespace talvik::agent {

namespace asio = boost::asio;

// Capacity and seats are accepted from 0 to this.
inline constexpr std::int64_t kMaxCount = 10000;

// The page with the three values filled in (price in yuan with two decimals).
std::string render_page(std::int64_t capacity, std::int64_t seat_limit, std::int64_t price_fen);

// Form rules. A count is a base-10 integer, untrimmed, from 0 to kMaxCount. A price is yuan as
// a decimal number (white space around it allowed), 0 or more, turned into fen as
// trunc(yuan * 100 + 0.5) in double precision; the fen must fit in 64 bits.
std::optional<std::int64_t> parse_count(std::string_view text);
std::optional<std::int64_t> parse_price_yuan(std::string_view text);

// Which Host and Origin values name the page itself, for a page listening on `listen_addr`.
class OriginPolicy {
 public:
  // `machine_name` is the host name under which the machine may be browsed when the page
  // listens on every interface.
  OriginPolicy(std::string_view listen_addr, std::string machine_name);
  // True when a form post carrying these headers (empty when absent) comes from the page.
  bool allows(std::string_view origin, std::string_view host) const;
  // True when a request's Host header (empty when absent) names the page.
  bool host_allows(std::string_view host) const;

 private:
  bool host_allowed(std::string_view host_port) const;
  std::set<std::string> names_;  // lower-case host names and literals, brackets kept for IPv6
  bool any_ip_ = false;          // wildcard listen: every IP literal reaches the page
  std::string port_;
};

// Sends price and seat limit to the platform and logs the outcome.
asio::awaitable<void> pushCommercial(std::shared_ptr<net::HttpClient> http, std::string base,
                                     std::string token, std::int64_t price_fen,
                                     std::int64_t seat_limit);

// Starts the page server on `listen_addr` (TALVIK_NODE_UI by default) in the background.
// Logs "管理后台 http://<addr>" at once, and "管理后台退出: <error>" when listening or serving
// fails; the rest of the agent carries on either way. Returns the server, or null when it
// could not listen. `settings` must outlive the server.
std::shared_ptr<net::HttpServer> startLocalUI(
    asio::any_io_executor executor, std::shared_ptr<net::HttpClient> http, std::string base,
    std::string token, Settings& settings,
    std::string listen_addr = env("TALVIK_NODE_UI", kDefaultNodeUi));

}  // namespace talvik::agent
