#pragma once
// The browser boundary: which Host header values name this machine's loopback interface. A
// page on another site can make a browser send requests here; when it names the target through
// a DNS name it controls (rebinding), the Host header carries that name. A server that answers
// without a token on loopback accepts only the loopback names below, which no name server can
// re-point. Used by the web panel and the agent's local page.
//
//   if (!net::loopback_host(req.header("host"))) return plain(403, "foreign host");
//
// The rule is the strict one: "localhost", "127.0.0.1" and "::1", in any case. Other loopback
// addresses (127.0.0.2, ::ffff:127.0.0.1) are refused: no browser uses them for this machine
// unless told to, and accepting all of 127/8 gains nothing a caller needs.
//
// Thread safety: plain functions.

#include <string>
#include <string_view>

namespace talvik::net {

struct HostPort {
  std::string host;  // brackets removed, as written
  std::string port;  // empty when absent
  bool ok = true;    // false for an unclosed bracket, junk after it, or a bare IPv6 literal
};

// Splits "host:port", "[v6]:port", "host" or ":port".
HostPort split_host_port(std::string_view s);

// One of the loopback names above; `host` has no brackets and no port.
bool is_loopback_name(std::string_view host);

// A Host header value ("host[:port]", spaces and tabs around it ignored) that names loopback.
bool loopback_host(std::string_view host_header);

}  // namespace talvik::net
