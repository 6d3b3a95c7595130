#include "admin/control.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "admin/internal/routes.h"
#include "core/bot_id.h"
#include "core/json.h"
#include "core/log.h"
#include "gateway/manager.h"
#include "net/socket_address.h"
#include "store/store.h"

namespace talvik::admin {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kBadCredentials = R"({"ok":false,"detail":"控制口凭证无效"})";
constexpr std::string_view kOk = R"({"ok":true})";
constexpr std::string_view kNotOk = R"({"ok":false})";

// The body goes out as it stands, so it must already be valid JSON; the constants above are. Text
// that varies belongs in detail_answer, whose serializer escapes quotes and control characters.
net::ServerResponse json_answer(int status, std::string_view body) {
  return net::ServerResponse::json(status, std::string(body));
}

net::ServerResponse detail_answer(int status, std::string_view detail) {
  json::object o;
  o["ok"] = false;
  o["detail"] = detail;
  return net::ServerResponse::json(status, json::serialize(o));
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Returns -1 for anything but a hexadecimal digit, so callers must test the sign before they
// combine digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body as the agent sends it: a JSON object under an application/json content type. The
// rejections follow the usual JSON extractor: 415 for the content type, 400 for text that is
// not JSON, 422 for a value of the wrong shape.
struct BodyReject {
  int status;
  std::string text;
};

std::expected<json::object, BodyReject> read_json_body(const net::ServerRequest& req) {
  std::string_view type = req.header("content-type");
  auto semi = type.find(';');
  // Parameters are cut off before the comparison: "application/problem+json; charset=utf-8"
  // becomes "application/problem+json", which the suffix rule accepts. Without a semicolon find
  // gives npos and substr keeps the whole value.
  std::string_view mime = internal::trim(type.substr(0, semi));
  // The size test comes first because size() - 5 would wrap around on a shorter text. substr(0,
  // 12) needs no such guard, as it stops at the end of the text.
  bool json_type = net::iequals(mime, "application/json") ||
                   (mime.size() > 5 && net::iequals(mime.substr(0, 12), "application/") &&
                    net::iequals(mime.substr(mime.size() - 5), "+json"));
  if (!json_type) {
    return std::unexpected(
        BodyReject{415, "Expected request with `Content-Type: application/json`"});
  }
  // With an error_code, malformed text comes back as a value to turn into a 400 instead of an
  // exception leaving the handler.
  boost::system::error_code ec;
  json::value v = json::parse(req.body, ec);
  if (ec) {
    return std::unexpected(
        BodyReject{400, fmt::format("Failed to parse the request body as JSON: {}", ec.message())});
  }
  if (!v.is_object()) {
    return std::unexpected(BodyReject{
        422, fmt::format("Failed to deserialize the JSON body into the target type: invalid "
                         "type: {}, expected a JSON object",
                         core::describe_json_value(v))});
  }
  return std::move(v.get_object());
}

net::ServerResponse reject(const BodyReject& r) {
  return net::ServerResponse::text(r.status, r.text);
}

// For a body that is an object but has missing or ill-typed fields. It uses the same status and
// prefix as the non-object case in read_json_body, so a client sees one form of 422.
net::ServerResponse reject_fields(const std::string& error) {
  return net::ServerResponse::text(
      422, fmt::format("Failed to deserialize the JSON body into the target type: {}", error));
}

// Shared by the start and token routes; only start uses user_id.
struct StartBody {
  std::string appid;
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::string user_id;
};

Result<StartBody> read_start_body(const json::object& o) {
  internal::Fields f(o);
  f.require("appid");
  f.require("access_token");
  StartBody b;
  b.appid = std::string(internal::trim(f.text("appid").value_or("")));
  b.access_token = std::string(internal::trim(f.text("access_token").value_or("")));
  b.expires_in = f.unsigned_int("expires_in").value_or(0);
  b.user_id = f.text("user_id").value_or("");
  if (!f.ok()) return internal::bad_request(f.error());
  return b;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// does not, giving 1. The input is not validated.
std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

asio::awaitable<net::ServerResponse> bots_start(const Services& s, const json::object& body) {
  auto b = read_start_body(body);
  if (!b) co_return reject_fields(b.error().message());
  if (b->appid.empty() || b->access_token.empty()) {
    co_return detail_answer(400, "缺少 appid 或 access_token");
  }
  if (!internal::accept_bot_id(b->appid, "control")) co_return detail_answer(400, core::kBadBotId);
  if (auto state = s.manager->bot_state(b->appid); state && state->is_live()) {
    co_return detail_answer(409, "这个机器人已在本机运行");
  }
  co_await internal::qq_install_token(s, b->appid, b->access_token, b->expires_in);

  // The platform hands out the tokens; the framework holds no AppSecret for these bots.
  core::BotConfig bot;
  bot.id = b->appid;
  bot.intents = {"group_and_c2c", "interaction", "public_guild_messages"};
  internal::qq_register_bot(s, bot);
  s.bots->upsert(bot);
  if (s.store) {
    if (auto st = s.store->config_set(fmt::format("cloud.owner.{}", b->appid), b->user_id); !st) {
      log::warn(kControlTarget, "机器人归属保存失败",
                {{"bot", b->appid}, {"error", st.error().message()}});
    }
  }
  if (auto started = s.manager->start_bot(bot); !started) {
    co_return detail_answer(409, started.error().message());
  }
  co_return json_answer(200, kOk);
}

asio::awaitable<net::ServerResponse> bots_token(const Services& s, const json::object& body) {
  auto b = read_start_body(body);
  if (!b) co_return reject_fields(b.error().message());
  if (b->appid.empty() || b->access_token.empty()) {
    co_return detail_answer(400, "缺少 appid 或 access_token");
  }
  if (!internal::accept_bot_id(b->appid, "control")) co_return detail_answer(400, core::kBadBotId);
  co_await internal::qq_install_token(s, b->appid, b->access_token, b->expires_in);
  co_return json_answer(200, kOk);
}

asio::awaitable<net::ServerResponse> bots_stop(const Services& s, const json::object& body) {
  internal::Fields f(body);
  f.require("appid");
  std::string appid(internal::trim(f.text("appid").value_or("")));
  if (!f.ok()) co_return reject_fields(f.error());
  if (appid.empty()) co_return detail_answer(400, "缺少 appid");
  if (!internal::accept_bot_id(appid, "control")) co_return detail_answer(400, core::kBadBotId);
  // A bot without a session is no error here: the agent's stop is idempotent.
  (void)co_await s.manager->stop_bot(appid);
  s.bots->remove(appid);
  if (s.store) {
    // Nothing of the bot may start it again after a restart: not its owner, and not a panel
    // setting that the bot list would restore as a bot of the node's own.
    const bool cloud = s.store->config_get(fmt::format("cloud.owner.{}", appid))
                           .value_or(std::nullopt)
                           .has_value();
    std::vector<store::Store::ConfigChange> changes{{fmt::format("cloud.owner.{}", appid), {}}};
    if (cloud) changes.push_back({fmt::format("bot.override.{}", appid), {}});
    if (auto st = s.store->config_apply(changes); !st) {
      log::warn(kControlTarget, "机器人停止后清理存储失败",
                {{"bot", appid}, {"error", st.error().message()}});
    }
  }
  co_return json_answer(200, kOk);
}

// The bots this framework runs, for the agent: whether its token is taken (an agent started
// again finds out whether it can take this framework over) and what runs.
net::ServerResponse bots_list(const Services& s) {
  json::array bots;
  for (const std::string& id : s.bots->ids()) {
    auto state = s.manager->bot_state(id);
    bots.push_back(
        json::object{{"appid", id}, {"state", state ? std::string(state->name()) : "stopped"}});
  }
  json::object o{{"bots", std::move(bots)}, {"ok", true}};
  return net::ServerResponse::json(200, json::serialize(o));
}

net::ServerResponse panel_key(const Services& s, const json::object& body) {
  internal::Fields f(body);
  f.require("key");
  std::string key(internal::trim(f.text("key").value_or("")));
  if (!f.ok()) return reject_fields(f.error());
  // The minimum is 32 characters after trimming, not bytes: 32 three-byte characters pass with 96
  // bytes, while 31 of them fail with 93. A rejected key leaves the current one in place.
  if (utf8_chars(key) < 32) return json_answer(400, kNotOk);
  s.panel_key->set(std::move(key));
  return json_answer(200, kOk);
}

}  // namespace

bool secret_equals(std::string_view a, std::string_view b) noexcept {
  // Comparing digests keeps the time independent of where, and of whether the lengths, differ.
  std::array<unsigned char, 32> da{}, db{};
  unsigned int la = 0, lb = 0;
  if (!EVP_Digest(a.data(), a.size(), da.data(), &la, EVP_sha256(), nullptr) ||
      !EVP_Digest(b.data(), b.size(), db.data(), &lb, EVP_sha256(), nullptr)) {
    return false;
  }
  bool same_digest = CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
  return same_digest && a.size() == b.size();
}

bool bearer_matches(std::string_view authorization, std::string_view token) noexcept {
  // An empty token is refused up front; otherwise "Bearer " followed by nothing would equal it.
  if (token.empty() || !visible_ascii(authorization)) return false;
  std::string_view presented;
  if (authorization.starts_with("Bearer ") || authorization.starts_with("bearer ")) {
    presented = authorization.substr(7);
  } else {
    return false;
  }
  return secret_equals(presented, token);
}

bool verify_cloud_sig(const TextSlot& panel_key, std::string_view user, std::string_view job,
                      std::string_view signature) {
  // One local copy serves both the empty test and the HMAC, so a key replaced during the call
  // cannot affect this check halfway.
  std::string key = panel_key.get();
  if (key.empty() || user.empty() || signature.size() != 64) return false;
  std::array<unsigned char, 32> expected_sig{};
  // The length test above keeps 2 * i + 1 at 63 or less. Each pair gives one byte, high digit
  // first: "a7" becomes 10 * 16 + 7 = 167.
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(signature[2 * i]);
    int lo = hex_value(signature[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    expected_sig[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  std::string message;
  message.reserve(user.size() + 1 + job.size());
  // The signer must build the same bytes: user "u1" and job "j2" give "u1.j2". An empty job is
  // allowed and leaves the trailing dot, "u1.".
  message.append(user).append(".").append(job);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
            &mac_len) ||
      mac_len != 32) {
    return false;
  }
  return CRYPTO_memcmp(mac.data(), expected_sig.data(), 32) == 0;
}

// Without a panel key slot in Services, no signature is accepted.
bool verify_cloud_sig(const Services& services, std::string_view user, std::string_view job,
                      std::string_view signature) {
  return services.panel_key && verify_cloud_sig(*services.panel_key, user, job, signature);
}

net::Handler make_control_handler(std::shared_ptr<Services> services, std::string token) {
  return [services, token = std::move(token)](
             net::ServerRequest& req) -> asio::awaitable<net::ServerResponse> {
    const Services& s = *services;
    const std::string& path = req.path;
    bool is_key = path == "/v1/panel-key";
    bool is_list = path == "/v1/bots";
    if (path != "/v1/bots/start" && path != "/v1/bots/token" && path != "/v1/bots/stop" &&
        !is_key && !is_list) {
      co_return net::ServerResponse::text(404, "Not Found");
    }
    if (req.method != (is_list ? "GET" : "POST")) {
      auto r = net::ServerResponse::text(405, "Method Not Allowed");
      r.headers.set("Allow", is_list ? "GET" : "POST");
      co_return r;
    }
    // The token is checked before the body is looked at: an unauthenticated caller learns
    // nothing about what a valid request would look like.
    if (!bearer_matches(req.header("authorization"), token)) {
      co_return json_answer(401, is_key ? kNotOk : kBadCredentials);
    }
    if (is_list) co_return bots_list(s);
    auto body = read_json_body(req);
    if (!body) co_return reject(body.error());
    // Start and stop write the store: on its pool, never on this socket's thread.
    if (path == "/v1/bots/start") {
      auto work = bots_start(s, *body);
      co_return co_await net::on_store(*s.blocking, std::move(work));
    }
    if (path == "/v1/bots/token") co_return co_await bots_token(s, *body);
    if (path == "/v1/bots/stop") {
      auto work = bots_stop(s, *body);
      co_return co_await net::on_store(*s.blocking, std::move(work));
    }
    co_return panel_key(s, *body);
  };
}

Result<std::shared_ptr<net::HttpServer>> start_control(asio::any_io_executor executor,
                                                       std::shared_ptr<Services> services,
                                                       const ControlSettings& settings) {
  // The settings are checked before the server is created, so a bad address or a missing token
  // leaves no socket open.
  auto endpoint = net::parse_socket_address(settings.address);
  if (!endpoint) {
    return make_error(ErrorCode::kInvalidArgument,
                      fmt::format("TALVIK_CONTROL_ADDR 非法: {}", endpoint.error().message()));
  }
  if (!endpoint->address().is_loopback()) {
    return make_error(
        ErrorCode::kFailedPrecondition,
        fmt::format("云服务商控制口只能监听回环地址，当前是 {}", net::format_endpoint(*endpoint)));
  }
  if (internal::trim(settings.token).empty()) {
    return make_error(ErrorCode::kFailedPrecondition, "云服务商控制口需要 TALVIK_CONTROL_TOKEN");
  }
  net::ServerOptions options;
  options.body_limit = 64 * 1024;  // the agent's bodies are a few hundred bytes
  auto server = net::HttpServer::create(executor, *endpoint, options,
                                        make_control_handler(std::move(services), settings.token));
  if (!server) return std::unexpected(std::move(server).error());
  log::info(kControlTarget, "云服务商控制口已监听",
            {{"addr", net::format_endpoint((*server)->local_endpoint())}});
  return server;
}

asio::awaitable<void> serve_control(std::shared_ptr<Services> services) {
  auto executor = co_await asio::this_coro::executor;
  auto server = start_control(executor, std::move(services), control_settings());
  if (!server) {
    // The message for an unparsable address already names the setting at fault and is logged as it
    // is; other failures get the prefix that says the control API has ended.
    if (server.error().code() == ErrorCode::kInvalidArgument) {
      log::error(kControlTarget, server.error().message());
    } else {
      log::error(kControlTarget, fmt::format("云服务商控制口退出: {}", server.error().message()));
    }
    co_return;
  }
  // The shared_ptr stays in this coroutine's frame, which keeps the server alive for as long as
  // run() is pending.
  Status ran = co_await (*server)->run();
  if (!ran)
    log::error(kControlTarget, fmt::format("云服务商控制口退出: {}", ran.error().message()));
}

}  // namespace talvik::admin
