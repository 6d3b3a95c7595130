/*
 * Turns absolute URL text into what a connection needs, and a redirect target into a new absolute
 * URL. parse_url checks the scheme, then host and port, and builds the host header and request
 * target last; the first failed check returns kInvalidArgument. resolve_location yields plain
 * text, so parse_url has to split it again before its host or port can be used.
 */
#include "net/internal/url.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

namespace talvik::net::internal {

std::string ParsedUrl::origin() const { return fmt::format("{}://{}:{}", scheme, host, port); }

Result<ParsedUrl> parse_url(std::string_view text, bool websocket) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u)
    return make_error(ErrorCode::kInvalidArgument,
                      fmt::format("bad URL '{}': {}", text, u.error().message()));
  ParsedUrl out;
  out.scheme = u->scheme();
  // Schemes compare without regard to case, so "HTTPS" must match below. The unsigned char cast is
  // needed because std::tolower is undefined for negative values.
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::uint16_t default_port = 0;
  if (!websocket && out.scheme == "http") {
    default_port = 80;
  } else if (!websocket && out.scheme == "https") {
    default_port = 443;
    out.tls = true;
  } else if (websocket && out.scheme == "ws") {
    default_port = 80;
  } else if (websocket && out.scheme == "wss") {
    default_port = 443;
    out.tls = true;
  } else {
    return make_error(ErrorCode::kInvalidArgument,
                      fmt::format("unsupported URL scheme '{}'", out.scheme));
  }
  if (!u->has_authority() || u->encoded_host().empty()) {
    return make_error(ErrorCode::kInvalidArgument, fmt::format("URL without host: '{}'", text));
  }
  if (u->has_userinfo()) {
    return make_error(ErrorCode::kInvalidArgument, "URLs with user information are not supported");
  }
  // Keeps the spelling from the URL, with the brackets of an IPv6 literal, for the host header;
  // out.host gets the form without them.
  std::string_view host_text = u->encoded_host();
  switch (u->host_type()) {
    case boost::urls::host_type::ipv6:
      out.host = u->host_ipv6_address().to_string();
      out.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv4:
      out.host = u->host_ipv4_address().to_string();
      out.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      out.host = u->host_name();
      for (auto& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      break;
    default:
      return make_error(ErrorCode::kInvalidArgument,
                        fmt::format("unsupported URL host '{}'", host_text));
  }
  out.port = default_port;
  if (u->has_port()) {
    std::string_view p = u->port();
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // from_chars stops at the first character that is no digit, so the end pointer is compared
    // too. 70000 fits in `unsigned` and needs the range check; zero and an empty port are refused.
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v == 0 || v > 65535) {
      return make_error(ErrorCode::kInvalidArgument, fmt::format("bad port in URL '{}'", text));
    }
    out.port = static_cast<std::uint16_t>(v);
  }
  out.host_header = std::string(host_text);
  // With https, port 443 gives "h" and port 8443 gives "h:8443".
  if (out.port != default_port) out.host_header += fmt::format(":{}", out.port);
  out.target = std::string(u->encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u->has_query()) {
    out.target += '?';
    out.target += u->encoded_query();
  }
  return out;
}

Result<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_absolute_uri(base);
  if (!b) return make_error(ErrorCode::kInvalidArgument, fmt::format("bad URL '{}'", base));
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) {
    // A bad location is data the server sent, hence kDataLoss; a bad base is the caller's
    // argument.
    return make_error(ErrorCode::kDataLoss, fmt::format("bad redirect location '{}'", location));
  }
  boost::urls::url dest;
  auto r = boost::urls::resolve(*b, *ref, dest);
  if (!r)
    return make_error(ErrorCode::kDataLoss, fmt::format("bad redirect location '{}'", location));
  dest.remove_fragment();
  return std::string(dest.buffer());
}

}  // namespace talvik::net::internal
