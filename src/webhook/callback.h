#pragma once
// QQ's HTTP callbacks (webhooks): checking one callback request and deciding its answer.
//
// QQ POSTs `{"id", "op", "d", "s", "t"}` to the callback address with the headers
// X-Bot-Appid, X-Signature-Ed25519 (hex) and X-Signature-Timestamp. The bot's key is derived
// from its AppSecret (core::signing_key_from_secret).
//
//   op 13, address validation: answered with {"plain_token", "signature"}, the signature over
//          event_ts + plain_token.
//   op 0,  dispatch: the signature over timestamp + raw body must verify; the answer is
//          {"op":12} and the event goes to the same pipeline as a gateway dispatch.
//
// Nothing here does I/O: `handle_callback` takes the request's parts and a key lookup and
// returns the answer, plus the event to hand on. The HTTP route lives in the panel server.
//
// Thread safety: the free functions may be called from any thread; a `RefusalLog` is shared
// by every request and synchronises itself.

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ed25519.h"
#include "core/log_throttle.h"
#include "gateway/event.h"

namespace talvik::webhook {

inline constexpr std::string_view kLogTarget = "talvik_webhook";
// The callback path without an AppID; "/webhook/qq/{appid}" names the bot in the path.
inline constexpr std::string_view kCallbackPath = "/webhook/qq";
// Larger bodies are refused with 413 before anything else is looked at.
inline constexpr std::size_t kBodyLimit = 1024 * 1024;
// A dispatch whose signed timestamp is further than this from our clock is refused. It is
// half the pipeline's duplicate window (10 minutes): a replay inside the window is dropped as
// a repeat, a replay after it is refused for its timestamp.
inline constexpr std::int64_t kTimestampSkewSeconds = 300;
// Unsigned requests are answered only for address validation, whose bodies are tiny.
inline constexpr std::size_t kUnsignedBodyLimit = 4096;

// "/webhook/qq/{appid}".
std::string callback_path(std::string_view appid);
// The AppID part of a callback path: "" for "/webhook/qq", the id for "/webhook/qq/{appid}",
// nullopt for any other path.
std::optional<std::string_view> path_appid(std::string_view path) noexcept;

// The signature of an address validation: hex(sign(event_ts + plain_token)).
std::string validation_signature(const core::SigningKey& key, std::string_view event_ts,
                                 std::string_view plain_token);

struct CallbackRequest {
  std::string_view path_appid;    // "" when the path names no bot
  std::string_view header_appid;  // X-Bot-Appid
  std::string_view signature;     // X-Signature-Ed25519
  std::string_view timestamp;     // X-Signature-Timestamp
  std::string_view body;
  std::int64_t now_s = 0;  // seconds since the Unix epoch
};

// Why a callback was refused.
enum class Refusal {
  kNone,
  kTooLarge,          // 413
  kUnknownBot,        // 401: no AppID, or not a running webhook bot here
  kAppidMismatch,     // 401: the path and X-Bot-Appid name different bots
  kMissingSignature,  // 401: unsigned and not an address validation
  kBadTimestamp,      // 401: missing, not decimal, or too far from our clock
  kBadSignature,      // 401: not 128 hex digits, or does not verify
  kMalformed,         // 400: signed, but not a callback payload
  kBusy,              // 503: the pipeline's channel is full; QQ retries later
};
// "too_large", "unknown_bot", … for the logs.
std::string_view refusal_name(Refusal refusal) noexcept;

struct CallbackOutcome {
  int status = 200;
  std::string body;  // the JSON answer, or a short text for a refusal
  Refusal refusal = Refusal::kNone;
  std::string bot_id;                           // set once the AppID is known to be one of ours
  std::optional<gateway::DispatchEvent> event;  // an op 0 to hand to the pipeline
};

// The key of a running webhook bot, or nullopt.
using KeyLookup = std::function<std::optional<core::SigningKey>(std::string_view appid)>;

// Checks one callback and decides its answer. Every refusal comes back before the body is
// parsed, except that an unsigned body is parsed (at most kUnsignedBodyLimit bytes) to tell
// an address validation from anything else. The body is never copied into a refusal.
CallbackOutcome handle_callback(const CallbackRequest& request, const KeyLookup& keys);

// Refusal counting for the logs: every refusal is counted; a log line (without the body) is
// written for the first refusal and then at most once per second, with the count since the
// last line, so a flood of bad callbacks costs no more than its checks.
using RefusalLog = log::Throttle;

// Repeats of signed events that carry no id. The pipeline's duplicate window keys on the
// event id, so a replay of such a body with its signature, inside the timestamp window, would
// run again: these are told apart by the SHA-256 of their body instead, for twice the allowed
// clock skew (every replay the timestamp check lets through).
class BodyDigests {
 public:
  static constexpr std::int64_t kWindowMs = 2 * kTimestampSkewSeconds * 1000;
  // At most this many digests are kept (~100 bytes each); the oldest go first.
  explicit BodyDigests(std::size_t capacity = 100'000) : capacity_(capacity) {}

  // True the first time `body` is offered within kWindowMs, false for a repeat.
  bool first_sighting(std::string_view body, std::int64_t now_ms);
  // Forgets `body`: its event was not taken, and QQ's retry must run.
  void forget(std::string_view body);

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<Digest, std::int64_t, DigestHash> expiry_;  // digest -> until, ms
  std::deque<std::pair<std::int64_t, Digest>> order_;            // by insertion, oldest first
};

}  // namespace talvik::webhook
