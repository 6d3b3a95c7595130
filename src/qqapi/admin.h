#pragma once
// Group and channel (guild) administration: one app call names an operation by `op` and
// becomes one QQ bot API request. Validation failures are code 1004 and happen before any
// request; QQ's answer is returned as it is.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "qqapi/api_error.h"
#include "qqapi/qq_api_client.h"

namespace talvik::qqapi {

struct GroupCallRequest {
  std::string bot_id;
  std::string op;  // "group.info", "join_request.approve", ...
  std::string group_openid;
  std::string member_openid;
  std::string strategy_id;
  std::string panel_id;
  std::string payload;  // JSON bytes; empty means null
};

struct GuildCallRequest {
  std::string bot_id;
  std::string op;  // "guild.get", "mute.member", ...
  std::string guild_id;
  std::string channel_id;
  std::string user_id;
  std::string role_id;
  std::string message_id;
  std::string object_id;
  std::string payload;  // JSON bytes; empty means null
};

// The request an administration call turns into; exposed so that callers and tests can see
// the mapping without a network.
struct AdminRequest {
  std::string method;
  std::string path;  // with the query, if any
  std::optional<boost::json::value> body;
};

ApiResult<AdminRequest> plan_group_call(const GroupCallRequest& request);
ApiResult<AdminRequest> plan_guild_call(const GuildCallRequest& request);

asio::awaitable<ApiResult<boost::json::value>> group_call(QqApiClient& client,
                                                          GroupCallRequest request);
asio::awaitable<ApiResult<boost::json::value>> guild_call(QqApiClient& client,
                                                          GuildCallRequest request);

}  // namespace talvik::qqapi
