#pragma once
// Test support for the app host: a temporary apps and data folder, a real SQLite store, the
// example app libraries copied into app directories with their manifests, and a host table
// reached through the probe app.

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"
#include "proto/app.h"
#include "store/store.h"

namespace talvik::host::testing {

namespace v2 = proto::v2;

// The built example library `<name>.so` (`<name>.dll` on Windows).
std::filesystem::path example_library(std::string_view name);

// The tests name libraries as on Linux ("probe.so"); on another system a name ending in ".so"
// gets that system's extension, and a manifest's entries likewise, as an author's package for
// that system would name them.
std::string native_name(std::string name);
boost::json::value native_manifest(boost::json::value manifest);

class HostFixture {
 public:
  HostFixture();
  ~HostFixture();

  // Writes `<apps>/<dir_name>/manifest.json` from `manifest` (a JSON object) and copies the
  // example `library` into that directory as `<library>.so` (no copy when `library` is empty),
  // both in this system's names (`native_manifest`).
  std::filesystem::path add_app(std::string_view dir_name, std::string_view library,
                                const boost::json::value& manifest);
  // The same under `<apps>/dev/<name>`.
  std::filesystem::path add_dev_app(std::string_view name, std::string_view library,
                                    const boost::json::value& manifest);

  // Creates the host (once) with the fixture's folders and store; `links` tweaks the links.
  AppHost& host(std::function<void(AppHost::Options&)> tweak = {});
  std::shared_ptr<AppHost> host_ptr() { return host_; }

  // Sends raw FfiRequest bytes through the probe app `app` and decodes the answer.
  v2::FfiResponse call(std::string_view app, std::string_view request_bytes);
  v2::FfiResponse call(std::string_view app, const v2::FfiRequest& request);
  // A probe command (see apps/examples/probe) and its raw answer.
  std::string probe(std::string_view app, std::string_view command);

  // core::testing::eventually, for the host's tests.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& apps_dir() const { return apps_; }
  const std::filesystem::path& data_dir() const { return data_; }
  store::Store& store() { return *store_; }
  std::shared_ptr<store::Store> store_ptr() { return store_; }
  // The store's clock in milliseconds since the Unix epoch; 0 (the start) is the system clock.
  void set_store_now_ms(std::int64_t ms) { store_now_->store(ms); }

 private:
  std::filesystem::path root_;
  std::filesystem::path apps_;
  std::filesystem::path data_;
  std::shared_ptr<std::atomic<std::int64_t>> store_now_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<AppHost> host_;
};

// A manifest object with the given name and library entry; add members as needed.
boost::json::object manifest(std::string_view name, std::string_view entry);

// An Event of `type` from `bot` with a group message payload.
v2::Event group_event(std::string_view bot, v2::EventType type = v2::GROUP_AT_MESSAGE_CREATE,
                      std::string_view message_id = "m1");

}  // namespace talvik::host::testing
