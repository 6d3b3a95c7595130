#include "host/testing/host_fixture.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "core/testing/eventually.h"
#include "host/library.h"
#include "platform/files.h"
#include "platform/library.h"

namespace talvik::host::testing {
namespace fs = std::filesystem;
namespace json = boost::json;

fs::path example_library(std::string_view name) {
  return fs::path(TALVIK_EXAMPLE_APPS_DIR) / std::string(name) /
         fmt::format("{}.{}", name, kLibraryExtension);
}

namespace {

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HostFixture::HostFixture() {
  static std::atomic<int> counter{0};
  root_ = fs::temp_directory_path() / fmt::format("talvik-host-{}-{}-{}",
                                                  platform::current_process_id(),
                                                  counter.fetch_add(1), std::random_device{}());
  apps_ = root_ / "apps";
  data_ = root_ / "data";
  fs::create_directories(apps_);
  fs::create_directories(data_);
  auto opened = store::Store::open(data_ / "talvik.db", {.clock = [now = store_now_] {
                                     const std::int64_t set = now->load();
                                     return set != 0 ? set : system_now_ms();
                                   }});
  if (!opened) throw std::runtime_error(opened.error().message());
  store_ = std::move(*opened);
}

HostFixture::~HostFixture() {
  // The shutdown is explicit because a pointer from `host_ptr` can keep the host alive past the
  // reset. It comes before the folders are deleted, since the host works in them.
  if (host_) host_->shutdown();
  host_.reset();
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

std::string native_name(std::string name) {
  if (kLibraryExtension != "so" && name.ends_with(".so")) {
    name.resize(name.size() - 3);
    name += fmt::format(".{}", kLibraryExtension);
  }
  return name;
}

json::value native_manifest(json::value manifest) {
  if (kLibraryExtension == "so" || !manifest.is_object()) return manifest;
  json::object& m = manifest.as_object();
  if (auto* entry = m.if_contains("entry")) {
    if (entry->is_string()) {
      *entry = native_name(std::string(entry->get_string()));
    } else if (entry->is_array()) {
      for (auto& e : entry->as_array()) {
        if (e.is_string()) e = native_name(std::string(e.get_string()));
      }
    }
  }
  return manifest;
}

fs::path HostFixture::add_app(std::string_view dir_name, std::string_view library,
                              const json::value& manifest) {
  fs::path dir = apps_ / std::string(dir_name);
  fs::create_directories(dir);
  if (!platform::write_file_atomic(dir / "manifest.json",
                                   json::serialize(native_manifest(manifest)))) {
    throw std::runtime_error("cannot write manifest");
  }
  if (!library.empty()) {
    fs::copy_file(example_library(library), dir / fmt::format("{}.{}", library, kLibraryExtension),
                  fs::copy_options::overwrite_existing);
  }
  return dir;
}

fs::path HostFixture::add_dev_app(std::string_view name, std::string_view library,
                                  const json::value& manifest) {
  return add_app(fmt::format("dev/{}", name), library, manifest);
}

AppHost& HostFixture::host(std::function<void(AppHost::Options&)> tweak) {
  if (!host_) {
    AppHost::Options options;
    options.apps_dir = apps_;
    options.data_dir = data_;
    options.links.store = store_;
    options.links.bot_ids = [] { return std::vector<std::string>{"1001", "1002"}; };
    // The same tests once more with every app in a worker process (a second registration of
    // the test program sets this).
    if (const char* mode = std::getenv("TALVIK_TEST_ISOLATION"); mode && *mode) {
      if (auto m = parse_isolation(mode)) options.isolation = *m;
    }
#ifdef TALVIK_APP_WORKER_BIN
    options.worker_program = TALVIK_APP_WORKER_BIN;
#endif
    if (tweak) tweak(options);
    host_ = AppHost::create(std::move(options));
  }
  return *host_;
}

std::string HostFixture::probe(std::string_view app, std::string_view command) {
  auto answer = host().call_ui_action(app, command);
  if (!answer) throw std::runtime_error(answer.error().message());
  return *answer;
}

v2::FfiResponse HostFixture::call(std::string_view app, std::string_view request_bytes) {
  // The request may hold zero bytes; the view carries its length, so they get through the
  // formatting intact.
  std::string raw = probe(app, fmt::format("ffi:{}", request_bytes));
  v2::FfiResponse response;
  if (!response.ParseFromString(raw)) throw std::runtime_error("undecodable response: " + raw);
  return response;
}

v2::FfiResponse HostFixture::call(std::string_view app, const v2::FfiRequest& request) {
  return call(app, request.SerializeAsString());
}

bool HostFixture::eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return core::testing::eventually(pred, timeout);
}

json::object manifest(std::string_view name, std::string_view entry) {
  json::object m;
  m["name"] = name;
  // An empty `entry` leaves the member out instead of writing an empty string.
  if (!entry.empty()) m["entry"] = entry;
  return m;
}

v2::Event group_event(std::string_view bot, v2::EventType type, std::string_view message_id) {
  v2::Event e;
  e.set_event_id(fmt::format("ev-{}", message_id));
  e.set_type(type);
  e.set_timestamp(1);
  auto* g = e.mutable_group_message();
  g->set_bot_id(std::string(bot));
  g->set_message_id(std::string(message_id));
  g->set_group_openid("G1");
  g->set_content("hello");
  g->mutable_author()->set_id("U1");
  g->set_mentions_bot(true);
  return e;
}

}  // namespace talvik::host::testing
