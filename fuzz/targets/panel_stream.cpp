// The panel's live log stream: the Last-Event-ID header, the token in the query (percent
// decoding included), and the server-sent events it answers with.
#include <charconv>
#include <string>

#include "admin/panel_api.h"
#include "net/encoding.h"
#include "panel_env.h"
#include "targets.h"

namespace talvik::fuzz {

// Input: the Last-Event-ID value, a newline, then the raw query of the stream's URL.
int panel_stream(const std::uint8_t* data, std::size_t size) {
  std::string_view in = as_text(data, size);
  auto nl = in.find('\n');
  std::string_view last_id = in.substr(0, nl);
  std::string_view query = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  (void)admin::query_param(query, "token");
  (void)net::parse_form(query);

  net::ServerRequest req;
  req.method = "GET";
  req.path = "/api/logs/stream";
  req.query = std::string(query);
  req.target = req.path + (query.empty() ? "" : "?") + req.query;
  req.headers.add("Last-Event-ID", std::string(last_id));
  if (query.find("token=") == std::string_view::npos) {
    req.headers.add("X-Panel-Token", std::string(kPanelToken));
  }
  const std::uint64_t newest = panel_log_newest();
  PanelAnswer a = panel_call(std::move(req));
  if (a.status == 401) return 0;
  if (a.status != 200 || !a.streamed) fail("the log stream did not answer with a stream");

  // Every event carries an id, ids rise, and none is at or below a well-formed Last-Event-ID,
  // unless that id is above the newest: it is then from an earlier run of the process, and
  // everything kept is replayed.
  std::uint64_t floor = 0;
  {
    std::string_view t = last_id;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), floor);
    if (ec != std::errc() || end != t.data() + t.size()) floor = 0;
  }
  const bool earlier_run = floor > newest;
  if (earlier_run) floor = 0;
  std::uint64_t prev = floor;
  std::string_view body = a.body;
  for (auto pos = body.find("id: "); pos != std::string_view::npos; pos = body.find("id: ", pos)) {
    if (pos != 0 && body[pos - 1] != '\n') {
      pos += 4;
      continue;
    }
    pos += 4;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(body.data() + pos, body.data() + body.size(), id);
    if (ec != std::errc()) fail("an event id that is not a number");
    // The environment's hub keeps every record it was given, numbered from 1.
    if (earlier_run && prev == 0 && id != 1) fail("an id of an earlier run did not replay all");
    if (id <= prev) fail("an event id at or below the last one");
    prev = id;
    pos = static_cast<std::size_t>(end - body.data());
  }
  if (earlier_run && prev == 0) fail("an id of an earlier run replayed nothing");
  return 0;
}

}  // namespace talvik::fuzz
