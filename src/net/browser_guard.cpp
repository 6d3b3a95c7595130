/*
 * Decides whether a Host header names loopback by trimming blanks, splitting off the port and
 * comparing what is left as text, with no name lookup.
 */
#include "net/browser_guard.h"

#include "net/headers.h"

namespace talvik::net {

HostPort split_host_port(std::string_view s) {
  HostPort hp;
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return {{}, {}, false};
    // For "[::1]:8080" `close` is 4, so the host is "::1" and `rest` is ":8080".
    hp.host = std::string(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return hp;
    if (!rest.starts_with(':')) return {{}, {}, false};
    hp.port = std::string(rest.substr(1));
    return hp;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    hp.host = std::string(s);
    return hp;
  }
  if (s.find(':') != colon) return {{}, {}, false};  // an unbracketed IPv6 literal
  hp.host = std::string(s.substr(0, colon));
  hp.port = std::string(s.substr(colon + 1));
  return hp;
}

bool is_loopback_name(std::string_view host) {
  return iequals(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

bool loopback_host(std::string_view host_header) {
  while (!host_header.empty() && (host_header.front() == ' ' || host_header.front() == '\t')) {
    host_header.remove_prefix(1);
  }
  while (!host_header.empty() && (host_header.back() == ' ' || host_header.back() == '\t')) {
    host_header.remove_suffix(1);
  }
  HostPort hp = split_host_port(host_header);
  // An empty header splits with `ok` true; its empty host fails the name comparison.
  return hp.ok && is_loopback_name(hp.host);
}

}  // namespace talvik::net
