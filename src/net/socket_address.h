#pragma once
// Listen addresses as settings and the command line give them: a literal IP address and a port,
// never a host name ("127.0.0.1:8080", "[::1]:8080").

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace talvik::net {

enum class SocketAddressSyntax {
  // A port of at most five digits, no IPv6 zone: the control port's setting.
  kStrict,
  // Also a zone on a link-local IPv6 address ("[fe80::1%1]:80") and a port with leading zeros:
  // the framework's --web argument.
  kLenient,
};

// IPv4 is four dotted decimals ("127.1" is refused), IPv6 is bracketed. The error is
// kInvalidArgument "invalid socket address syntax", whatever the fault.
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(
    std::string_view text, SocketAddressSyntax syntax = SocketAddressSyntax::kStrict);

// The endpoint as parse_socket_address reads it ("0.0.0.0:8091", "[::1]:8091").
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace talvik::net
