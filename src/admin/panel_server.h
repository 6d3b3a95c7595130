#pragma once
// The web panel server: the embedded single-page front end, its JSON API under "/api/", the
// live log stream and the icon proxy, behind the panel's access token.
//
//   auto server = admin::start_panel(io.get_executor(), services, endpoint);   // binds, logs links
//   Status ended = co_await (*server)->run();
//   // or in one step: Status ended = co_await admin::serve_panel(services, endpoint);
//
// Routes, in matching order: GET "/api/logs/stream" (token), GET "/api/events/stream" (token;
// see event_stream.h), "/api/media/images/{path}" (GET, token; answers kept a while, failures
// logged once a second at most), "/api/{rest}" (token, except
// "/api/panel/bootstrap" and POST "/api/panel/logout", which clears the cookie), and any other
// GET path from the embedded front end. A request that carries "?token=" equal to the token gets
// the panel cookie (HttpOnly, SameSite=Strict), which logs the browser in for 30 days.
//
// Before any route, the browser boundary: a panel without a token answers only to the loopback
// Host names (403 otherwise); a state-changing request whose Origin is not the panel's own
// address is refused with 403; a POST under "/api/" must carry "Content-Type:
// application/json" (415). The bootstrap shows the token only to a loopback peer that named a
// loopback Host and sent no header a proxy adds (Forwarded, X-Forwarded-*, X-Real-IP, Via, …),
// until the first call that presented the token, and never in cloud-host mode.
// X-Forwarded-Host counts as the panel's own address only with TALVIK_BEHIND_PROXY=1. In cloud-host
// mode the API calls and the log stream follow the caller rules of panel_api.h. Every answer
// carries "Content-Security-Policy: frame-ancestors 'none'", "X-Frame-Options: DENY" and
// "X-Content-Type-Options: nosniff".
//
// Thread safety: requests are served concurrently; see Services.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "admin/services.h"
#include "core/error.h"
#include "frontend/embedded_assets.h"
#include "net/http_server.h"

namespace talvik::admin {

inline constexpr std::string_view kPanelTarget = "talvik_admin::web";
inline constexpr std::string_view kPanelCookie = "talvik_panel";

struct PanelOptions {
  // Looks a front-end file up by its path without the leading "/" ("index.html",
  // "assets/app-1a2b.js"); the embedded table when empty.
  std::function<const frontend::EmbeddedFile*(std::string_view)> find_file;
  // Keep-alive comment of the log stream after this long without a record.
  std::chrono::milliseconds stream_ping{15000};
  // Largest request body; a larger one is refused with 413 before it is read.
  std::size_t body_limit = 4 * 1024 * 1024;
};

// The panel's request handler, for mounting on a net::HttpServer.
net::Handler make_panel_handler(std::shared_ptr<Services> services, PanelOptions options = {});

// Binds the panel, warns when the address is loopback only, logs the panel links and
// "Web 管理面已启动". The error is the bind failure.
Result<std::shared_ptr<net::HttpServer>> start_panel(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<Services> services,
                                                     boost::asio::ip::tcp::endpoint endpoint,
                                                     PanelOptions options = {});

// start_panel, then serve until the server stops or fails. An error ends the framework.
boost::asio::awaitable<Status> serve_panel(std::shared_ptr<Services> services,
                                           boost::asio::ip::tcp::endpoint endpoint,
                                           PanelOptions options = {});

// The operator's panel links for the port, as logged at start: without the token (empty:
// none), which only a terminal that started the framework is shown (core::write_to_terminal);
// a panel on loopback alone advertises no network address.
void log_panel_links(std::uint16_t port, std::string_view token, bool loopback_only = false);

}  // namespace talvik::admin
