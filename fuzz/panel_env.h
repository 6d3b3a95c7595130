#pragma once
// The web panel as the program mounts it, driven in-process: the real request handler over a
// real SQLite store and app host in the scratch folder, with the QQ side and the platform
// pointed at a closed loopback port. Requests are built from the fuzz input and handed to the
// handler directly; streamed answers are read through a writer that hangs up after a few chunks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"

namespace talvik::fuzz {

inline constexpr std::string_view kPanelToken = "fuzz-token";

struct PanelAnswer {
  int status = 0;
  std::string content_type;
  std::string body;                 // the body, or every chunk of a stream joined
  std::vector<std::string> chunks;  // a stream's chunks
  bool streamed = false;
};

// Runs one request through the panel handler and waits for the whole answer.
PanelAnswer panel_call(net::ServerRequest request);

// The number of the newest record in the panel's log hub.
std::uint64_t panel_log_newest();

// "METHOD TARGET\nName: value\n...\n\nbody" → a request (method GET and target "/" when the
// input has no first line). The target is split into path (percent-decoded) and query as the
// HTTP server splits it. Without a token in any header or the query, the panel token is added
// as a Bearer header so that inputs reach the routes.
net::ServerRequest panel_request(std::string_view input);

}  // namespace talvik::fuzz
