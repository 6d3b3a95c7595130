/*
 * Turns one received callback into a reply, a refusal or an event for the gateway.
 * `handle_callback` checks the body size, settles the app id, looks up that bot's key and then
 * takes one of two routes: an unsigned body is answered only as an address validation, while a
 * signed one must pass the time and signature checks before its JSON is parsed. `BodyDigests`
 * remembers, under a mutex, bodies seen within a time window; `handle_callback` keeps no state and
 * does not consult it.
 */
#include "webhook/callback.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <charconv>

namespace talvik::webhook {

namespace json = boost::json;

namespace {

CallbackOutcome refuse(Refusal why, std::string bot_id = {}) {
  CallbackOutcome out;
  out.refusal = why;
  out.bot_id = std::move(bot_id);
  switch (why) {
    case Refusal::kTooLarge:
      out.status = 413;
      out.body = "callback body too large";
      break;
    case Refusal::kMalformed:
      out.status = 400;
      out.body = "not a callback payload";
      break;
    case Refusal::kBusy:
      out.status = 503;
      out.body = "busy, retry later";
      break;
    // Unknown bot, app id mismatch and the signature and time failures share one answer, so the
    // reply does not tell the sender which check failed; the reason stays in `refusal`.
    default:
      out.status = 401;
      out.body = "unauthorized";
      break;
  }
  return out;
}

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The validation's inputs are signed with the bot's own key and sent back to whoever asked.
// Limiting them to a decimal time and a token without white space or '{' means no answer can
// ever be a valid signature of a dispatch (decimal timestamp + a body that is a JSON object),
// so the validation cannot be used to forge events.
bool acceptable_token(std::string_view s) noexcept {
  if (s.empty() || s.size() > 256) return false;
  for (char c : s) {
    if (c < 0x21 || c > 0x7e || c == '{') return false;
  }
  return true;
}

// Returns the decimal text that goes into the signed message. A string is kept as it stands, so
// "007" stays "007", while the number 7 becomes "7". Twenty digits is the length of the largest
// unsigned 64-bit value; negative numbers and fractions give nothing.
std::optional<std::string> event_ts_text(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    std::string_view s = v->get_string();
    if (s.size() <= 20 && all_digits(s)) return std::string(s);
    return std::nullopt;
  }
  if (v->is_int64() && v->get_int64() >= 0) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  return std::nullopt;
}

CallbackOutcome answer_validation(const core::SigningKey& key, const json::value& d,
                                  std::string bot_id) {
  const json::object* o = d.if_object();
  const json::value* token = o ? o->if_contains("plain_token") : nullptr;
  auto ts = event_ts_text(o ? o->if_contains("event_ts") : nullptr);
  if (token == nullptr || !token->is_string() || !acceptable_token(token->get_string()) || !ts) {
    return refuse(Refusal::kMalformed, std::move(bot_id));
  }
  std::string_view plain = token->get_string();
  CallbackOutcome out;
  out.bot_id = std::move(bot_id);
  json::object answer;
  answer["plain_token"] = plain;
  answer["signature"] = validation_signature(key, *ts, plain);
  out.body = json::serialize(answer);
  return out;
}

// A value returned from here is an object with an integer `op`, so callers use
// `at("op").get_int64()` without checking again. Boost.JSON reads 13.0 as a double, so that is
// refused.
std::optional<json::value> parse_payload(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::value* op = v.get_object().if_contains("op");
  if (op == nullptr || !op->is_int64()) return std::nullopt;
  return v;
}

}  // namespace

std::string callback_path(std::string_view appid) {
  return fmt::format("{}/{}", kCallbackPath, appid);
}

// Gives nothing for a path that is not a callback path, an empty view when the path carries no app
// id, and otherwise the id. After the prefix, "/123" gives "123", while "/123/" and "x" give
// nothing. The view points into `path`, which must outlive it.
std::optional<std::string_view> path_appid(std::string_view path) noexcept {
  if (!path.starts_with(kCallbackPath)) return std::nullopt;
  std::string_view rest = path.substr(kCallbackPath.size());
  if (rest.empty() || rest == "/") return std::string_view();
  if (rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

std::string validation_signature(const core::SigningKey& key, std::string_view event_ts,
                                 std::string_view plain_token) {
  std::string message;
  message.reserve(event_ts.size() + plain_token.size());
  message.append(event_ts).append(plain_token);
  auto sig = key.sign(core::as_bytes(message));
  // Signing with a valid key fails only when the crypto library is unusable.
  if (!sig) std::abort();
  return core::hex_lower(*sig);
}

std::string_view refusal_name(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::kNone: return "none";
    case Refusal::kTooLarge: return "too_large";
    case Refusal::kUnknownBot: return "unknown_bot";
    case Refusal::kAppidMismatch: return "appid_mismatch";
    case Refusal::kMissingSignature: return "missing_signature";
    case Refusal::kBadTimestamp: return "bad_timestamp";
    case Refusal::kBadSignature: return "bad_signature";
    case Refusal::kMalformed: return "malformed";
    case Refusal::kBusy: return "busy";
  }
  return "unknown";
}

CallbackOutcome handle_callback(const CallbackRequest& req, const KeyLookup& keys) {
  if (req.body.size() > kBodyLimit) return refuse(Refusal::kTooLarge);

  std::string_view appid = req.path_appid.empty() ? req.header_appid : req.path_appid;
  // The path's app id is preferred, but when both are present they must agree before any key is
  // looked up.
  if (!req.path_appid.empty() && !req.header_appid.empty() && req.header_appid != req.path_appid) {
    return refuse(Refusal::kAppidMismatch);
  }
  if (appid.empty()) return refuse(Refusal::kUnknownBot);
  std::optional<core::SigningKey> key = keys(appid);
  if (!key) return refuse(Refusal::kUnknownBot);
  std::string bot_id(appid);

  if (req.signature.empty()) {
    // Unsigned: only an address validation is answered, and only a small one.
    if (req.body.size() > kUnsignedBodyLimit) return refuse(Refusal::kMissingSignature, bot_id);
    auto payload = parse_payload(req.body);
    if (!payload || payload->get_object().at("op").get_int64() != 13) {
      return refuse(Refusal::kMissingSignature, bot_id);
    }
    const json::value* d = payload->get_object().if_contains("d");
    // A missing `d` becomes JSON null, which `answer_validation` refuses as malformed.
    return answer_validation(*key, d ? *d : json::value(), std::move(bot_id));
  }

  // The cheap checks first: a flood of forged callbacks costs one verification at most.
  if (req.timestamp.size() > 18 || !all_digits(req.timestamp)) {
    return refuse(Refusal::kBadTimestamp, bot_id);
  }
  // Eighteen digits fit in a signed 64-bit integer, so `from_chars` cannot overflow here and its
  // result needs no check.
  std::int64_t ts = 0;
  std::from_chars(req.timestamp.data(), req.timestamp.data() + req.timestamp.size(), ts);
  if (ts < req.now_s - kTimestampSkewSeconds || ts > req.now_s + kTimestampSkewSeconds) {
    return refuse(Refusal::kBadTimestamp, bot_id);
  }
  core::Signature sig{};
  if (!core::hex_decode(req.signature, sig)) return refuse(Refusal::kBadSignature, bot_id);
  std::string message;
  message.reserve(req.timestamp.size() + req.body.size());
  // The raw text of both parts is verified, so neither may be reformatted, or parsed and written
  // again, first.
  message.append(req.timestamp).append(req.body);
  if (!core::verify_signature(key->public_key(), core::as_bytes(message), sig)) {
    return refuse(Refusal::kBadSignature, bot_id);
  }

  auto payload = parse_payload(req.body);
  if (!payload) return refuse(Refusal::kMalformed, bot_id);
  json::object& p = payload->get_object();
  const std::int64_t op = p.at("op").get_int64();
  // `d` is moved out of `p`, so from here on it must be read through the local variable.
  json::value d = p.contains("d") ? std::move(p["d"]) : json::value();
  if (op == 13) return answer_validation(*key, d, std::move(bot_id));

  CallbackOutcome out;
  out.bot_id = std::move(bot_id);
  // Also the reply to a dispatch: only `op` 0 goes on to fill `event`.
  out.body = R"({"op":12})";
  if (op != 0) return out;  // acknowledged, nothing to hand on

  const json::value* t = p.if_contains("t");
  if (t == nullptr || !t->is_string() || t->get_string().empty()) {
    return refuse(Refusal::kMalformed, std::move(out.bot_id));
  }
  // The event id as the gateway takes it: the payload's `id`, else `d.id`.
  std::string id;
  // A top-level `id` that is not a string falls through to `d.id`. With neither, `id` stays empty
  // and the event is still passed on.
  if (const json::value* v = p.if_contains("id"); v != nullptr && v->is_string()) {
    id = v->get_string();
  } else if (const json::object* dobj = d.if_object()) {
    if (const json::value* did = dobj->if_contains("id"); did != nullptr && did->is_string()) {
      id = did->get_string();
    }
  }
  out.event = gateway::DispatchEvent{std::string(t->get_string()), std::move(id), std::move(d)};
  return out;
}

bool BodyDigests::first_sighting(std::string_view body, std::int64_t now_ms) {
  const Digest d = core::sha256(core::as_bytes(body));
  std::lock_guard lock(mu_);
  // The window is fixed, so while the clock does not go back `order_` is oldest first and only the
  // front needs checking. Entries still in date are dropped too when `capacity_` is reached, and
  // such a body then counts as new.
  while (!order_.empty() && (order_.front().first <= now_ms || order_.size() >= capacity_)) {
    auto it = expiry_.find(order_.front().second);
    // A digest seen again later has a newer entry behind; only its own entry removes it.
    if (it != expiry_.end() && it->second == order_.front().first) expiry_.erase(it);
    order_.pop_front();
  }
  // A repeat does not renew the entry, so the window runs from the first sighting.
  if (auto it = expiry_.find(d); it != expiry_.end() && it->second > now_ms) return false;
  const std::int64_t until = now_ms + kWindowMs;
  expiry_.insert_or_assign(d, until);
  order_.emplace_back(until, d);
  return true;
}

// Only the map entry goes; the one in `order_` stays until popped. If the body is seen again at a
// later time, the map holds a later expiry, which the comparison in `first_sighting` leaves alone.
void BodyDigests::forget(std::string_view body) {
  const Digest d = core::sha256(core::as_bytes(body));
  std::lock_guard lock(mu_);
  expiry_.erase(d);
}

}  // namespace talvik::webhook
