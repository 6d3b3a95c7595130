#pragma once
// The agent's configuration: environment variables only, with the parsing rules of each, and
// the settings that live for the whole process.
//
// Thread safety: the readers may be called from any thread. The agent writes its own
// environment (the control and web tokens) only during start-up, before any other task reads
// it; `Settings` members are atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::agent {

// The platform's public origin; TALVIK_CLOUD_URL overrides it.
inline constexpr std::string_view kDefaultCloudUrl = "https://cloud.talvik.cn";
inline constexpr std::string_view kDefaultWebAddr = "127.0.0.1:18080";
inline constexpr std::string_view kDefaultControlUrl = "http://127.0.0.1:8091";
inline constexpr std::string_view kDefaultControlAddr = "127.0.0.1:8091";
inline constexpr std::string_view kDefaultNodeUi = "127.0.0.1:8090";
inline constexpr std::string_view kTunnelPanel = "tunnel://local";

inline constexpr std::int64_t kDefaultCapacity = 4;
inline constexpr std::chrono::seconds kDefaultInterval{20};
inline constexpr std::chrono::seconds kMinInterval{5};

// The value of `name`, or `fallback` when it is unset or empty. Not trimmed.
std::string env(std::string_view name, std::string_view fallback = {});
// Sets a variable in the agent's own environment (start-up only; see the thread note above).
void set_env(std::string_view name, std::string_view value);

// The panel URL reported to the platform: TALVIK_PANEL_URL trimmed, or "tunnel://local" when
// that is empty, "tunnel" or "tunnel://local". Read again at every call.
std::string panelMode();

// The base URL of the framework's control API: TALVIK_CONTROL_URL; without it, "http://" and
// the address the framework is told to listen on (TALVIK_CONTROL_ADDR), so that moving the
// framework's port does not leave the job loop calling the old one; without either,
// kDefaultControlUrl. Read again at every call.
std::string control_url();

// 24 bytes from the system's cryptographic source as 48 lowercase hexadecimal characters.
Result<std::string> randomToken();

// The control token an agent with this node token uses when none is given: 48 lowercase
// hexadecimal characters of HMAC-SHA256(node token, "talvik control token"). Every agent
// started with the same node token derives the same one, so an agent started again can take
// over the framework its predecessor left running, and nothing has to keep the token on disk
// (where the framework's account, and so any app, could read it). Nothing leads from it back
// to the node token.
std::string control_token_for(std::string_view node_token);

// The machine's host name, or "node-agent" when it cannot be read.
std::string hostname();

// A signed base-10 integer with an optional sign and nothing else (no spaces, no
// underscores), in the 64-bit range.
std::optional<std::int64_t> parse_int(std::string_view text);

// A decimal floating-point number in double precision: optional sign, digits with an optional
// fraction and exponent, or "inf"/"infinity"/"nan" in any case. Out of range is refused.
std::optional<double> parse_float(std::string_view text);

// Duration text as the platform's tooling writes it: "30s", "1m30s", "1.5m", "-2h", "0";
// units ns, us (µs, μs), ms, s, m, h. Refused when malformed or beyond the 64-bit
// nanosecond range.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);

// Unicode-aware trimming of the white space that a copied value may carry.
std::string_view trim_space(std::string_view text);

// What the agent reads once at start-up.
struct Config {
  std::string base;   // TALVIK_CLOUD_URL
  std::string token;  // TALVIK_NODE_TOKEN; empty is fatal
  std::int64_t capacity = kDefaultCapacity;
  std::int64_t price_fen = 0;
  std::int64_t seat_limit = 0;
  std::string endpoint;  // TALVIK_NODE_ENDPOINT or the host name
  std::chrono::nanoseconds interval = kDefaultInterval;
  std::string framework_bin;  // empty: no framework is supervised
};

Config read_config();

// The settings the local page may change while the job loop and the pricing push read them.
// No operation needs two of them to agree with each other.
struct Settings {
  std::atomic<std::int64_t> capacity{kDefaultCapacity};
  std::atomic<std::int64_t> price_fen{0};
  std::atomic<std::int64_t> seat_limit{0};
};

}  // namespace talvik::agent
