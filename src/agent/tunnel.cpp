/*
 * Carries requests queued by the platform to the panel on this machine and returns its answers.
 * tunnelLoop polls for a call, decodes it, waits for doLocal and posts the encoded Result under
 * the call's ID before it polls again, so calls run strictly one after another. doLocal checks and
 * rewrites the method, path and headers before it sends, and turns the failures it detects into a
 * Result with an error status, so the platform still gets an answer. The local base URL and the
 * poll URL are worked out once, ahead of the loop.
 */
#include "agent/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cctype>
#include <utility>

#include "agent/agent_log.h"
#include "net/encoding.h"
#include "net/http_client.h"

namespace talvik::agent {
namespace {

// Response headers that reach the platform, in this order; nothing else does.
constexpr std::array<std::string_view, 4> kRelayed = {"Content-Type", "Location", "Set-Cookie",
                                                      "Cache-Control"};

// Request headers the client derives itself; a copy from the call would contradict the body
// actually sent or the connection actually used.
constexpr std::array<std::string_view, 4> kDerived = {"Host", "Content-Length", "Transfer-Encoding",
                                                      "Trailer"};

// Tells whether a byte may appear in an HTTP method or header name. It takes an unsigned char
// because std::isalnum is undefined for the negative values a plain char can have.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// The empty string is refused, so callers need no separate check for a missing name.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A header value may hold visible characters, spaces and tabs, but no line break or other
// control character that would end the header early.
bool is_field_value(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, so UTF-8 values are kept. Without the cast they could be negative
    // and would count as control characters.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The call's path, with the characters a URI cannot carry literally (spaces, non-ASCII text,
// a few delimiters) percent-encoded; control characters make it unusable.
std::optional<std::string> escape_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // "%" is not in the list, so an escape already present, such as "%20", stays as it is and does
    // not become "%2520". "?" and "#" also pass, which keeps the query working.
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out.push_back('%');
      // High half first, then low half: byte 0xE4 becomes "%E4".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// With no headers or body, encode_result writes just the status, as in {"status":502}.
nodetunnel::Result status_only(int status) {
  nodetunnel::Result r;
  r.Status = status;
  return r;
}

// For refusals a person should read; the charset is named because the messages are not ASCII.
nodetunnel::Result plain_answer(int status, std::string text) {
  nodetunnel::Result r;
  r.Status = status;
  r.Headers.emplace("Content-Type", std::vector<std::string>{"text/plain; charset=utf-8"});
  r.Body = std::move(text);
  return r;
}

// The length test must come first, or the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && net::iequals(s.substr(s.size() - suffix.size()), suffix);
}

// as_tuple returns a timer error as a value, so it ends the pause early and does not throw into
// tunnelLoop.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::string local_base_url(std::string_view web_addr) {
  std::string_view scheme = "http://";
  // A scheme already present is kept; the 3 covers "://". Taking it off first lets the wildcard
  // tests below see the bare host.
  if (auto sep = web_addr.find("://"); sep != std::string_view::npos) {
    scheme = web_addr.substr(0, sep + 3);
    web_addr.remove_prefix(sep + 3);
  }
  while (web_addr.ends_with('/')) web_addr.remove_suffix(1);
  std::string out(scheme);
  if (web_addr.starts_with("0.0.0.0:")) {
    out += "127.0.0.1:";
    web_addr.remove_prefix(8);
  } else if (web_addr.starts_with("[::]:")) {
    out += "[::1]:";
    web_addr.remove_prefix(5);
  }
  out += web_addr;
  return out;
}

bool is_streaming_call(const nodetunnel::Call& call) {
  // Judged on the path the panel will route by: decoded, without the query.
  std::string_view raw = call.Path;
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path. The result
  // needs a name because the view below points into it.
  const std::string decoded = net::percent_decode(raw.substr(0, raw.find_first_of("?#")));
  std::string_view path = decoded;
  while (path.ends_with('/')) path.remove_suffix(1);
  // "/api/logs/stream/?x=1" has become "/api/logs/stream" by now and matches. The prefix and
  // suffix may share a slash, so "/api/stream" matches too.
  if (path.starts_with("/api/") && ascii_iends_with(path, "/stream")) return true;
  for (const auto& [name, value] : call.Headers) {
    // The map's keys differ by case, so "accept" and "Accept" can both be present; the loop
    // therefore goes on after an Accept that does not match.
    if (!net::iequals(name, "Accept")) continue;
    std::string lower(value);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A substring search also finds the type inside a list such as "text/html,
    // text/event-stream;q=0.9".
    if (lower.find("text/event-stream") != std::string::npos) return true;
  }
  return false;
}

// Capitalises the first letter and each one after a hyphen and lowers the rest: "x-API-key"
// becomes "X-Api-Key". A name that is no token comes back unchanged, so the check in doLocal still
// sees and refuses it.
std::string canonical_header_name(std::string_view name) {
  std::string out(name);
  if (!is_token(name)) return out;
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

asio::awaitable<nodetunnel::Result> doLocal(std::shared_ptr<net::HttpClient> http,
                                            std::string local_base, nodetunnel::Call call,
                                            std::chrono::milliseconds timeout) {
  // The answer is collected whole before it is returned, so an endless stream would hold up every
  // later call until the timeout.
  if (is_streaming_call(call)) {
    logf("隧道拒绝流式请求 path={}", call.Path);
    co_return plain_answer(kStreamRefusedStatus,
                           "隧道不转发流式接口（实时日志等），请在本机面板查看");
  }
  net::Request req;
  req.method = call.Method.empty() ? "GET" : std::move(call.Method);
  // The method goes into the request line, where a space or line break would change its meaning.
  // Status 500 marks a call that cannot be made into a request.
  if (!is_token(req.method)) co_return status_only(500);
  // The path comes from the platform; anything but an absolute path could turn the local
  // base into the user part of another host's address ("@elsewhere/...").
  if (!call.Path.empty() && call.Path.front() != '/') co_return status_only(500);
  auto path = escape_path(call.Path);
  if (!path) co_return status_only(500);
  req.url = local_base + *path;
  // Catches what escape_path lets through, such as a "%" without two hex digits after it.
  if (!boost::urls::parse_uri(req.url)) co_return status_only(500);
  req.body = std::move(call.Body);

  for (auto& [raw_name, value] : call.Headers) {
    std::string name = canonical_header_name(raw_name);
    bool derived = false;
    for (auto d : kDerived) derived = derived || net::iequals(name, d);
    // Skipped before the validity check, so a derived header with an unusable value is dropped and
    // does not fail the call.
    if (derived) continue;
    // A header that cannot be written is a failed exchange, not a malformed call.
    if (!is_token(name) || !is_field_value(value)) co_return status_only(502);
    req.headers.set(std::move(name), std::move(value));
  }
  req.timeout = timeout;
  req.max_redirects = kLocalMaxRedirects;
  req.body_limit = kLocalBodyLimit;
  // Asks for a cut body with the truncated flag instead of an error, so an oversized answer can be
  // told apart from a panel that does not respond.
  req.overflow = net::BodyOverflow::kTruncate;

  auto res = co_await http->send(std::move(req));
  if (!res) co_return status_only(502);
  if (res->truncated) {
    logf("本机面板应答超过隧道上限，已回 502 path={} status={} limit={}", call.Path, res->status,
         kLocalBodyLimit);
    co_return plain_answer(
        502, fmt::format("本机面板应答超过隧道上限 {} 字节，未转发", kLocalBodyLimit));
  }

  nodetunnel::Result out;
  out.Status = res->status;
  // Repeated headers such as Set-Cookie are gathered into one list in the order received, under
  // the spelling used in kRelayed.
  for (auto relayed : kRelayed) {
    std::vector<std::string> values;
    for (const auto& h : res->headers) {
      if (net::iequals(h.name, relayed)) values.push_back(h.value);
    }
    // An empty list must not be stored, since encode_result would write it as null.
    if (!values.empty()) out.Headers.emplace(std::string(relayed), std::move(values));
  }
  out.Body = std::move(res->body);
  co_return out;
}

// Has no exit of its own: failures lead to another poll. The parameters are taken by value so that
// the coroutine owns them across its suspensions.
asio::awaitable<void> tunnelLoop(std::shared_ptr<net::HttpClient> http, std::string base,
                                 std::string token, std::string web_addr, TunnelOptions options) {
  const std::string local_base = local_base_url(web_addr);
  const std::string poll_url = base + "/api/v1/node/agent/tunnel";
  const std::string bearer = "Bearer " + token;
  for (;;) {
    net::Request poll;
    poll.method = "GET";
    poll.url = poll_url;
    poll.headers.set("Authorization", bearer);
    poll.timeout = options.request_timeout;
    poll.body_limit = kPollBodyLimit;
    // An answer cut at the limit is no longer complete JSON, so decode_call refuses it.
    poll.overflow = net::BodyOverflow::kTruncate;
    auto res = co_await http->send(std::move(poll));
    // The pause keeps an unreachable platform from being polled in a tight loop.
    if (!res) {
      co_await pause(options.retry_pause);
      continue;
    }
    // Nothing is queued. The next poll follows without a pause, so the platform sets the pace by
    // how long it takes to answer.
    if (res->status == 204) continue;
    if (res->status != 200) {
      co_await pause(options.retry_pause);
      continue;
    }
    // A call that does not decode has no ID to answer under, so it is dropped and no result is
    // posted.
    auto call = nodetunnel::decode_call(res->body);
    // "." and ".." would name another endpoint once the path is normalised.
    if (!call || call->ID.empty() || call->ID == "." || call->ID == "..") continue;
    // Built before the call is moved into doLocal, after which its ID may no longer be read.
    std::string result_url = poll_url + "/" + net::percent_encode(call->ID);

    nodetunnel::Result result =
        co_await doLocal(http, local_base, std::move(*call), options.local_timeout);

    net::Request post;
    post.method = "POST";
    post.url = std::move(result_url);
    post.headers.set("Authorization", bearer);
    post.headers.set("Content-Type", "application/json");
    post.body = nodetunnel::encode_result(result);
    post.timeout = options.request_timeout;
    post.body_limit = 64 * 1024;
    post.overflow = net::BodyOverflow::kTruncate;
    // The platform's answer changes nothing here; a lost result times out on its side.
    (void)co_await http->send(std::move(post));
  }
}

}  // namespace talvik::agent
