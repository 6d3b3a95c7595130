#pragma once
// The environment the control API and the panel read, one function per variable so that tests
// can set the variable and call the same code.
//
// Thread safety: the readers may be called from any thread; setting variables while they run
// is the caller's business (tests set them before starting servers).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvik::admin {

// TALVIK_CLOUD_HOST is exactly "1". Read on every call: the panel asks per request.
bool cloud_host_mode();

// TALVIK_BEHIND_PROXY is exactly "1": the operator says a reverse proxy is in front of the
// panel, so its X-Forwarded-Host names the address the browser used. Off, the header is
// ignored: anyone can send it.
bool behind_proxy();

// TALVIK_CONTROL_ADDR (default "127.0.0.1:8091") and the control token: the one taken by
// take_control_token, else TALVIK_CONTROL_TOKEN (default empty).
struct ControlSettings {
  std::string address;
  std::string token;
};
ControlSettings control_settings();

// The node agent hands the control token over a pipe, not in the environment, which every
// child process of the framework (an app's helper program, a shell) would inherit and which
// /proc shows to every process of the account. TALVIK_CONTROL_TOKEN_FD names the descriptor;
// its first line is the token. The descriptor stays open and close-on-exec: the agent holds
// the other end for as long as it runs, so its end of stream says the agent is gone (logged,
// and the gauge talvik_supervisor_attached drops to 0; the framework keeps running, as it
// always did when its agent ended). A supervised framework also becomes undumpable, so that
// no other process of the account reads the token from its memory.
//
// Reads TALVIK_CONTROL_TOKEN_FD and removes it and TALVIK_CONTROL_TOKEN from the environment.
// Call once, at start-up, before any app is loaded or thread started. Without the variable it
// does nothing; a descriptor that yields no token is logged and leaves the token empty.
void take_control_token();

// The hosts the logged panel links show; empty when unset.
std::string lan_host();     // TALVIK_LAN_HOST
std::string public_host();  // TALVIK_PUBLIC_HOST
std::string public_url();   // TALVIK_PUBLIC_URL

// TALVIK_READY_RECONNECT_SECONDS: how long a bot that ran may reconnect before /readyz says
// the node is not ready. A whole number of seconds from 0; 60 when unset or not such a number.
inline constexpr std::int64_t kDefaultReadyReconnectSeconds = 60;
std::int64_t ready_reconnect_seconds();

// TALVIK_PLATFORM_ENDPOINT without trailing "/", or the platform's production address.
inline constexpr std::string_view kDefaultPlatformEndpoint = "https://cloud.talvik.cn";
std::string platform_endpoint();

}  // namespace talvik::admin
