// A request to the web panel: token checks, routing, the JSON body of every /api/ route and
// the answers, driven through the handler the program mounts.
#include <boost/json/parse.hpp>

#include "panel_env.h"
#include "targets.h"

namespace talvik::fuzz {

int panel_api(const std::uint8_t* data, std::size_t size) {
  net::ServerRequest req = panel_request(as_text(data, size));
  // The log stream has a target of its own (panel_stream).
  if (req.path == "/api/logs/stream") return 0;
  const bool api = req.path.starts_with("/api/");
  PanelAnswer a = panel_call(std::move(req));
  if (a.status < 100 || a.status > 599) fail("an answer with an impossible status");
  if (a.status >= 500 && a.status != 502 && a.status != 503) {
    fail("the panel failed on a request: " + std::to_string(a.status) + " " + a.body);
  }
  if (api && a.content_type.starts_with("application/json")) {
    boost::json::error_code ec;
    (void)boost::json::parse(a.body, ec);
    if (ec) fail("a JSON answer that is not JSON");
  }
  return 0;
}

}  // namespace talvik::fuzz
