#pragma once
// The control API: the loopback HTTP interface through which the node agent starts and stops
// bots with platform-issued access tokens and registers the key that signs the user of
// tunnelled panel requests. Runs only in cloud-host mode.
//
//   co_spawn(io, admin::serve_control(services), on_done);   // reads TALVIK_CONTROL_*
//
// Every route but one takes POST with a JSON body, and all want
// "Authorization: Bearer <control token>":
//   /v1/bots/start  {appid, access_token, expires_in?, user_id?}
//   /v1/bots/token  {appid, access_token, expires_in?}
//   /v1/bots/stop   {appid}
//   /v1/panel-key   {key}
// and one GET without a body:
//   /v1/bots        -> {"ok":true,"bots":[{"appid","state"}]}: what the framework runs
//
// Thread safety: requests are served concurrently; see Services.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "admin/env.h"
#include "admin/services.h"
#include "core/error.h"
#include "net/http_server.h"

namespace talvik::admin {

inline constexpr std::string_view kControlTarget = "talvik_admin::control";

// The Authorization value is visible ASCII (tabs allowed), begins with "Bearer " or
// "bearer ", and the rest equals `token` exactly. An empty `token` never matches. The
// comparison takes the same time wherever the texts differ.
bool bearer_matches(std::string_view authorization, std::string_view token) noexcept;

// Equality of two secrets in time that does not depend on where they differ.
bool secret_equals(std::string_view a, std::string_view b) noexcept;

// HMAC-SHA256 with the panel signing key over user + "." + job, against a signature of 64
// hexadecimal digits (either case). Fails when the key, the user or the signature is empty.
bool verify_cloud_sig(const TextSlot& panel_key, std::string_view user, std::string_view job,
                      std::string_view signature);
bool verify_cloud_sig(const Services& services, std::string_view user, std::string_view job,
                      std::string_view signature);

// The control routes with `token` as the bearer token.
net::Handler make_control_handler(std::shared_ptr<Services> services, std::string token);

// Checks the settings and binds: the error is "TALVIK_CONTROL_ADDR 非法: {}" for an address
// that does not parse, "云服务商控制口只能监听回环地址，当前是 {}" for a non-loopback one,
// "云服务商控制口需要 TALVIK_CONTROL_TOKEN" without a token, or the bind failure.
Result<std::shared_ptr<net::HttpServer>> start_control(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<Services> services,
                                                       const ControlSettings& settings);

// The control task: reads TALVIK_CONTROL_ADDR and TALVIK_CONTROL_TOKEN, serves until the
// process ends, and logs why when it cannot ("云服务商控制口退出: {}"). Never fails the caller:
// the framework keeps running without a control API.
boost::asio::awaitable<void> serve_control(std::shared_ptr<Services> services);

}  // namespace talvik::admin
