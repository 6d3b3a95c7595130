/*
 * Converts between "address:port" text and TCP endpoints without any name lookup. Parsing splits
 * off the port and checks it, then reads a bracketed host as IPv6 and a bare one as IPv4.
 * Formatting puts the brackets back, so that the port stays apart from the colons of an IPv6
 * address.
 */
#include "net/socket_address.h"

#include <charconv>

#include <fmt/format.h>

namespace talvik::net {

Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text,
                                                            SocketAddressSyntax syntax) {
  auto bad = [] {
    return make_error(ErrorCode::kInvalidArgument, "invalid socket address syntax");
  };
  const bool strict = syntax == SocketAddressSyntax::kStrict;
  const bool bracketed = text.starts_with('[');
  std::string_view host;
  std::string_view port;
  if (bracketed) {
    // The strict form ends the address at its first ']'; the lenient one at the first "]:".
    auto close = strict ? text.find(']') : text.find("]:");
    // The size test comes before the index, so "[::1]" is refused without reading past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address must be bracketed when a port follows.
    if (host.find(':') != std::string_view::npos) return bad();
  }
  // The strict limit counts digits, not value: "000080" is refused there but is port 80 in the
  // lenient form.
  if (port.empty() || (strict && port.size() > 5)) return bad();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes neither a sign nor leading space for an unsigned value, and all the text must
  // be used up. Port 0 is accepted.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad();

  boost::system::error_code aec;
  boost::asio::ip::address addr;
  if (bracketed) {
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), aec);
    if (aec || (strict && v6.scope_id() != 0)) return bad();
    addr = v6;
  } else {
    // Four dotted decimals only: inet_pton-style forms such as "127.1" are not addresses here.
    int dots = 0;
    for (char c : host) {
      if (c == '.') {
        ++dots;
      } else if (c < '0' || c > '9') {
        return bad();
      }
    }
    if (dots != 3) return bad();
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), aec);
    if (aec) return bad();
    addr = v4;
  }
  return boost::asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(value));
}

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto addr = endpoint.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
  return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

}  // namespace talvik::net
