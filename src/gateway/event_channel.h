#pragma once
// The one bounded channel through which every gateway session hands its events to the event
// pipeline. A full channel makes sessions wait, so a bot's events keep their order and none is
// dropped; only `BotManager::inject_event` offers without waiting.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

#include "gateway/event.h"

namespace talvik::gateway {

using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, GatewayEvent)>;

inline constexpr std::size_t kEventChannelCapacity = 512;

}  // namespace talvik::gateway
