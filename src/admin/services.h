#pragma once
// The framework state that the control API and the web panel share: created once by the
// program's main task, handed to `serve_panel` and `serve_control`, and shared by reference
// count with every request.
//
//   auto services = std::make_shared<admin::Services>();
//   services->store = store;
//   services->bots = std::make_shared<admin::BotList>(std::move(bot_configs));
//   ...
//   co_await admin::serve_panel(services, endpoint);
//
// Thread safety: the members are set before the first request and never reassigned; the
// objects they point to synchronise themselves (BotList and TextSlot below, the store, the bot
// manager, the app host).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.h"

namespace talvik::core {
struct CredentialKey;
}
namespace talvik::store {
class Store;
}
namespace talvik::gateway {
class BotManager;
}
namespace talvik::qqapi {
class QqApiClient;
}
namespace talvik::host {
class AppHost;
class EventHub;
}  // namespace talvik::host
namespace talvik::log {
class LogHub;
}  // namespace talvik::log
namespace talvik::net {
class HttpClient;
class BlockingWork;
}  // namespace talvik::net

namespace talvik::admin {

class SystemInfo;

// The bots this process manages, in list order. Start-up builds it; the control API and the
// panel change it while the framework runs.
//
// Thread safety: readers share the lock, writers hold it alone, never across a wait.
class BotList {
 public:
  BotList() = default;
  explicit BotList(std::vector<core::BotConfig> bots) : bots_(std::move(bots)) {}

  std::vector<core::BotConfig> list() const;
  std::vector<std::string> ids() const;
  std::optional<core::BotConfig> find(std::string_view id) const;
  bool contains(std::string_view id) const;
  std::size_t size() const;

  // Replaces the bot with the same id, or appends it.
  void upsert(core::BotConfig bot);
  // Appends the bot unless its id is already listed; false when it is.
  bool insert(core::BotConfig bot);
  // False when the id was not listed.
  bool remove(std::string_view id);
  // Runs `change` on the bot's record under the write lock and returns the changed copy, or
  // nullopt when the id is not listed.
  std::optional<core::BotConfig> modify(std::string_view id,
                                        const std::function<void(core::BotConfig&)>& change);

 private:
  mutable std::shared_mutex mu_;
  std::vector<core::BotConfig> bots_;
};

// One secret text behind a lock: the web token and the panel signing key.
class TextSlot {
 public:
  TextSlot() = default;
  explicit TextSlot(std::string value) : value_(std::move(value)) {}

  std::string get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// Token buckets per caller: `burst` calls at once, refilled by one every `refill_ms`.
//
// Thread safety: `take` may be called from any thread.
class RateLimiter {
 public:
  RateLimiter(double burst, std::int64_t refill_ms) : burst_(burst), refill_ms_(refill_ms) {}
  // 0 when `caller` may go ahead (the call is counted); else the seconds until it may.
  std::int64_t take(const std::string& caller, std::int64_t now_ms);

 private:
  struct Bucket {
    double tokens;
    std::int64_t at_ms;
  };
  const double burst_;
  const std::int64_t refill_ms_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

struct Services {
  // The program's lanes for blocking work: store calls never run on a thread that serves a
  // socket (net/blocking.h).
  std::shared_ptr<net::BlockingWork> blocking;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<gateway::BotManager> manager;
  std::shared_ptr<qqapi::QqApiClient> qq;
  std::shared_ptr<host::AppHost> host;
  // The framework's own log records for the panel's log stream.
  std::shared_ptr<log::LogHub> log_hub;
  // The incoming events for the panel's live event stream, fed by the pipeline.
  std::shared_ptr<host::EventHub> event_hub;
  // The outbound client the image proxy fetches with.
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<BotList> bots = std::make_shared<BotList>();

  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Developer mode as read at start; a switch in the panel takes effect at the next start.
  bool dev_mode = false;
  std::filesystem::path apps_dir;
  std::filesystem::path data_dir;

  // The panel's access token: absent or only white space means the panel needs none.
  std::shared_ptr<TextSlot> web_token = std::make_shared<TextSlot>();
  // The key with which the platform signs the user of tunnelled panel requests; set through
  // the control API, kept in memory only.
  std::shared_ptr<TextSlot> panel_key = std::make_shared<TextSlot>();
  // Seals the AppSecrets that the panel stores; null stores them as given.
  std::shared_ptr<const core::CredentialKey> credential_key;
  // The overview's processor and memory figures; one shared reader.
  std::shared_ptr<SystemInfo> sysinfo;
  // The panel's QQ credential checks, per caller (a tenant, or the operator): 10 at once,
  // then one every 6 s.
  std::shared_ptr<RateLimiter> credential_checks = std::make_shared<RateLimiter>(10, 6000);

  // Milliseconds since the Unix epoch; the system clock when empty (tests move time with it).
  std::function<std::int64_t()> clock;

  std::int64_t now_ms() const;
  // The web token, or "" when it is absent or only white space.
  std::string effective_web_token() const;
};

}  // namespace talvik::admin
