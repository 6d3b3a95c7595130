#pragma once
// The inbound-address rule: what the provider typed becomes the panel URL the platform uses to
// reach this node and the address the framework's web panel listens on.

#include <string>
#include <string_view>

namespace talvik::launcher {

inline constexpr std::string_view kTunnelPanel = "tunnel://local";

struct Access {
  std::string panel;    // panel URL, or kTunnelPanel when the machine has no public address
  std::string web;      // web listen address of the framework's panel
  std::string message;  // empty on success, otherwise the status text to show
};

// `text` is the already trimmed inbound address. No side effects.
Access accessMode(std::string_view text);

}  // namespace talvik::launcher
