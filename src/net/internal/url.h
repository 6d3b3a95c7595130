#pragma once
// Splitting absolute http(s)/ws(s) URLs into what a connection needs. Internal
// to net.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::net::internal {

struct ParsedUrl {
  std::string scheme;  // lower case: http, https, ws, wss
  bool tls = false;
  std::string host;  // for connecting: an IPv6 literal without brackets
  std::uint16_t port = 0;
  std::string host_header;  // "host" or "host:port" when the port is not the default one
  std::string target;       // path (at least "/") and "?query"
  bool host_is_ip = false;
  // Scheme, host and port: requests with the same key may share a connection.
  std::string origin() const;
};

// Accepts http/https (web = false) or ws/wss (web = true). kInvalidArgument
// otherwise.
Result<ParsedUrl> parse_url(std::string_view url, bool websocket);

// Resolves a Location header against the URL that answered it.
Result<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace talvik::net::internal
