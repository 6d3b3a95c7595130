#include "gateway/frames.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>

namespace talvik::gateway {
namespace json = boost::json;

namespace {
constexpr std::chrono::milliseconds kDefaultHeartbeat{41250};

std::optional<std::uint64_t> as_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}
}  // namespace

std::optional<RawPayload> parse_frame(std::string_view text) {
  json::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec || !root.is_object()) return std::nullopt;
  json::object& obj = root.get_object();

  RawPayload p;
  const json::value* op = obj.if_contains("op");
  if (op == nullptr) return std::nullopt;
  if (op->is_int64()) {
    p.op = op->get_int64();
  } else if (op->is_uint64() && op->get_uint64() <= INT64_MAX) {
    p.op = static_cast<std::int64_t>(op->get_uint64());
  } else {
    return std::nullopt;
  }
  if (json::value* s = obj.if_contains("s"); s != nullptr && !s->is_null()) {
    p.s = as_u64(*s);
    if (!p.s) return std::nullopt;
  }
  if (json::value* t = obj.if_contains("t"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    p.t.emplace(t->get_string());
  }
  if (json::value* id = obj.if_contains("id"); id != nullptr && !id->is_null()) {
    if (!id->is_string()) return std::nullopt;
    p.id.emplace(id->get_string());
  }
  if (json::value* d = obj.if_contains("d"); d != nullptr) p.d = std::move(*d);
  return p;
}

std::chrono::milliseconds heartbeat_period(const json::value& hello_d) {
  const json::value* v =
      hello_d.is_object() ? hello_d.get_object().if_contains("heartbeat_interval") : nullptr;
  std::uint64_t ms = 0;
  if (v == nullptr) return kDefaultHeartbeat;
  if (auto n = as_u64(*v)) {
    ms = *n;
  } else if (v->is_string()) {
    std::string_view s = v->get_string();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
      return kDefaultHeartbeat;
    }
    auto [ptr, err] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (err != std::errc()) return kDefaultHeartbeat;
  } else {
    return kDefaultHeartbeat;
  }
  // Keep the period within what a timer can hold; a server never asks for days.
  if (ms == 0 || ms > 24ull * 3600 * 1000) return kDefaultHeartbeat;
  return std::chrono::milliseconds(ms);
}

std::string identify_frame(std::string_view access_token, std::int64_t intents) {
  json::object d;
  d["token"] = "QQBot " + std::string(access_token);
  d["intents"] = intents;
  d["shard"] = json::array{0, 1};
  d["properties"] =
      json::object{{"$os", "windows"}, {"$browser", "talvik-rs"}, {"$device", "talvik-rs"}};
  return json::serialize(json::object{{"op", kOpIdentify}, {"d", std::move(d)}});
}

std::string resume_frame(std::string_view access_token, std::string_view session_id,
                         std::optional<std::uint64_t> seq) {
  json::object d;
  d["token"] = "QQBot " + std::string(access_token);
  d["session_id"] = session_id;
  d["seq"] = seq.value_or(0);
  return json::serialize(json::object{{"op", kOpResume}, {"d", std::move(d)}});
}

std::string heartbeat_frame(std::optional<std::uint64_t> seq) {
  if (!seq) return R"({"op":1,"d":null})";
  return R"({"op":1,"d":)" + std::to_string(*seq) + "}";
}

bool is_fatal_close(std::uint16_t code) noexcept {
  switch (code) {
    case 4004:
    case 4010:
    case 4011:
    case 4012:
    case 4013:
    case 4014:
    case 4914:
    case 4915: return true;
    default: return false;
  }
}

bool clears_resume(std::uint16_t code) noexcept {
  return code == 4006 || code == 4007 || (code >= 4900 && code <= 4913);
}

}  // namespace talvik::gateway
