// The app host: loading, the state machine, event delivery, UI actions and unloading.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <utility>

#include <pthread.h>

#include "core/log.h"
#include "host/crash_guard.h"
#include "host/host.h"
#include "host/internal/host_impl.h"
#include "core/json.h"
#include "platform/files.h"
#include "store/store.h"

namespace talvik::host {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace v2 = proto::v2;

namespace {

constexpr std::string_view kTarget = "talvik_host";
constexpr std::size_t kEventQueueCapacity = 256;
constexpr std::size_t kUiBufferSize = 1048576;
constexpr std::string_view kCrashSkipped = "上次加载时进程崩溃，已跳过；请在面板重新启用";

std::unexpected<Error> fail(std::string message) {
  return make_error(ErrorCode::kFailedPrecondition, std::move(message));
}

std::string hex8(std::uint32_t code) { return fmt::format("{:08x}", code); }

// A caught fault as the panel shows it, naming the author's library rather than the private
// copy the host mapped.
std::string crash_text(const CrashInfo& crash, const AppLibrary* lib) {
  std::string module;
  if (lib != nullptr && !crash.module.empty() && fs::path(crash.module) == lib->mapped_path()) {
    module = lib->path().filename().string();
  }
  return describe_crash(crash, module);
}

// The load marker of an app: present while its library is being loaded and initialised, so a
// process that dies there leaves it behind for the next start to find.
std::string load_marker_key(std::string_view name) { return fmt::format("app.loading.{}", name); }

void set_thread_name(std::string_view full) {
  // Linux keeps 15 bytes of a thread name; the logs carry the full one.
  std::string shortened(full.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Versions compare as triples of unsigned decimals; anything unreadable counts as 0.
std::array<std::uint64_t, 3> version_triple(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::array<std::uint64_t, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t v = 0;
    bool ok = !part.empty();
    for (char c : part) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out[i] = ok ? v : 0;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool valid_stem(std::string_view stem) {
  if (stem.empty() || stem.size() > 128 || stem.front() == '.') return false;
  return std::ranges::all_of(
      stem, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Whether `inner` lies inside `outer` once both are resolved.
using platform::path_within;

// A developer folder is a child of `<apps>/dev`, also when it is a symbolic link to the author's
// project elsewhere: the path is taken as the host found it, not where a link leads.
bool in_dev_folder(const fs::path& dir, const fs::path& apps_dir) {
  auto spelled = [](const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    a = (ec ? p : a).lexically_normal();
    return a.has_filename() ? a : a.parent_path();
  };
  const fs::path dev = spelled(apps_dir / "dev");
  return spelled(dir).parent_path() == dev || path_within(dir, dev);
}

bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path x = fs::weakly_canonical(a, ec);
  if (ec) x = a.lexically_normal();
  fs::path y = fs::weakly_canonical(b, ec);
  if (ec) y = b.lexically_normal();
  return x == y;
}

std::vector<fs::path> sorted_subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_directory(fec)) out.push_back(it->path());
  }
  std::ranges::sort(out);
  return out;
}

// Contexts of resident libraries are kept for the life of the process together with their
// code: the app may still hold the pointer.
std::mutex g_resident_mu;
std::vector<std::shared_ptr<LoadedApp>>* g_resident = new std::vector<std::shared_ptr<LoadedApp>>;

}  // namespace

std::string_view app_state_text(AppState state) noexcept {
  switch (state) {
    case AppState::kStarting: return "starting";
    case AppState::kRunning: return "running";
    case AppState::kFailed: return "failed";
    case AppState::kDisabled: return "disabled";
    case AppState::kStopped: return "stopped";
  }
  return "stopped";
}

std::vector<tvk::PlatformKey> platform_keys_from_env(std::string_view builtin_pubkey) {
  std::vector<tvk::PlatformKey> keys;
  if (!builtin_pubkey.empty()) keys.push_back({std::string(builtin_pubkey), "platform"});
  if (const char* env = std::getenv("TALVIK_PLATFORM_PUBKEY"); env != nullptr && *env != '\0') {
    keys.push_back({env, "env-platform"});
  }
  return keys;
}

std::uint32_t capability_mask(const std::vector<std::string>& groups) noexcept {
  std::uint32_t mask = 0;
  for (const auto& g : groups) {
    if (g == "send") mask |= kCapSend;
    if (g == "media") mask |= kCapMedia;
    if (g == "recall") mask |= kCapRecall;
    if (g == "kv") mask |= kCapKv;
    if (g == "guild") mask |= kCapGuild;
    if (g == "admin") mask |= kCapAdmin;
  }
  return mask;
}

// ---- Bindings, Shared, EventQueue ---------------------------------------------------------

void Bindings::set(std::string_view app, std::vector<std::string> bots) {
  std::unique_lock lock(mu_);
  if (bots.empty()) {
    if (auto it = map_.find(app); it != map_.end()) map_.erase(it);
    return;
  }
  map_.insert_or_assign(std::string(app),
                        std::make_shared<const std::vector<std::string>>(std::move(bots)));
}

std::shared_ptr<const std::vector<std::string>> Bindings::get(std::string_view app) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(app);
  return it == map_.end() ? nullptr : it->second;
}

bool Bindings::allows(std::string_view app, std::string_view bot) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(app);
  if (it == map_.end() || it->second->empty()) return true;
  return std::ranges::find(*it->second, bot) != it->second->end();
}

std::int64_t Shared::now_ms() const {
  if (links.clock) return links.clock();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

EventQueue::EventQueue(std::size_t capacity, std::size_t lanes)
    : capacity_(capacity), ring_(lanes <= 1 ? capacity : 0) {
  for (std::size_t i = 0; i < std::max<std::size_t>(lanes, 1); ++i) {
    lanes_.push_back(std::make_unique<Lane>());
  }
  running_ = lanes_.size();
}

void EventQueue::wake_one_locked(std::vector<Lane*>& wake) {
  for (auto& lane : lanes_) {
    if (lane->sleeping) {
      lane->sleeping = false;
      wake.push_back(lane.get());
      return;
    }
  }
}

bool EventQueue::try_push(Item item, std::uint64_t key) {
  std::vector<Lane*> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (lanes_.size() == 1) {
      if (size_ == ring_.size()) return false;
      ring_[(head_ + size_) % ring_.size()] = std::move(item);
      ++size_;
      if (lanes_[0]->sleeping) {
        lanes_[0]->sleeping = false;
        wake.push_back(lanes_[0].get());
      }
    } else {
      if (keyed_.size() >= capacity_) return false;
      keyed_.emplace_back(key, std::move(item));
      // A lane woken for an event whose conversation is busy goes back to sleep; the lane that
      // finishes that conversation's event wakes the next.
      if (!busy_.contains(key)) wake_one_locked(wake);
    }
  }
  for (Lane* lane : wake) lane->ready.notify_one();
  return true;
}

bool EventQueue::push_completion(std::size_t lane, std::uint64_t id) {
  Lane* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    Lane& l = *lanes_[lane < lanes_.size() ? lane : 0];
    l.completions.push_back(id);
    if (std::exchange(l.sleeping, false)) wake = &l;
  }
  if (wake) wake->ready.notify_one();
  return true;
}

std::optional<EventQueue::Work> EventQueue::pop(std::size_t lane_index) {
  Lane& lane = *lanes_[lane_index];
  std::unique_lock lock(mu_);
  for (;;) {
    lane.sleeping = false;
    if (closed_) return std::nullopt;
    // Answers first: they free places of the in-flight limit, and the app is waiting for them.
    if (!lane.completions.empty()) {
      Work w;
      w.completion = lane.completions.front();
      lane.completions.pop_front();
      return w;
    }
    if (lanes_.size() == 1) {
      if (size_ != 0) {
        Work w;
        w.event = std::move(ring_[head_]);
        head_ = (head_ + 1) % ring_.size();
        --size_;
        return w;
      }
    } else {
      for (auto it = keyed_.begin(); it != keyed_.end(); ++it) {
        if (busy_.contains(it->first)) continue;
        Work w;
        w.key = it->first;
        w.event = std::move(it->second);
        keyed_.erase(it);
        busy_.insert(w.key);
        return w;
      }
    }
    lane.sleeping = true;
    lane.ready.wait(lock);
  }
}

void EventQueue::done(std::uint64_t key) {
  if (lanes_.size() == 1) return;
  std::vector<Lane*> wake;
  {
    std::lock_guard lock(mu_);
    busy_.erase(key);
    for (const auto& [k, item] : keyed_) {
      if (k == key) {
        wake_one_locked(wake);
        break;
      }
    }
  }
  for (Lane* lane : wake) lane->ready.notify_one();
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& slot : ring_) slot.reset();
    size_ = 0;
    keyed_.clear();
    for (auto& lane : lanes_) lane->completions.clear();
  }
  for (auto& lane : lanes_) lane->ready.notify_all();
  done_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool EventQueue::full() const {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  return lanes_.size() == 1 ? size_ == ring_.size() : keyed_.size() >= capacity_;
}

void EventQueue::mark_finished() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  done_.notify_all();
}

bool EventQueue::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return done_.wait_for(lock, timeout, [&] { return finished_; });
}

bool EventQueue::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool EventQueue::abandon() {
  std::lock_guard lock(mu_);
  if (finished_) return false;
  abandoned_ = true;
  return true;
}

bool EventQueue::last_out(bool* adopted) {
  {
    std::lock_guard lock(mu_);
    if (--running_ != 0) return false;
    *adopted = abandoned_;
    if (abandoned_) return true;
    finished_ = true;
  }
  done_.notify_all();
  return true;
}

void EventQueue::add_consumer(std::thread::id id) {
  std::lock_guard lock(mu_);
  consumers_.push_back(id);
}

bool EventQueue::is_consumer(std::thread::id id) const {
  std::lock_guard lock(mu_);
  return std::find(consumers_.begin(), consumers_.end(), id) != consumers_.end();
}

// ---- The app table -------------------------------------------------------------------------

std::shared_ptr<AppEntry> AppHost::Impl::find(std::string_view name) const {
  std::shared_lock lock(table_mu);
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

void AppHost::Impl::put(std::shared_ptr<AppEntry> entry) {
  std::unique_lock lock(table_mu);
  table.insert_or_assign(entry->name, std::move(entry));
  auto next = std::make_shared<std::vector<std::shared_ptr<AppEntry>>>();
  next->reserve(table.size());
  for (const auto& [_, e] : table) next->push_back(e);
  snapshot = std::move(next);
}

void AppHost::Impl::erase(std::string_view name) {
  std::unique_lock lock(table_mu);
  if (auto it = table.find(name); it != table.end()) table.erase(it);
  auto next = std::make_shared<std::vector<std::shared_ptr<AppEntry>>>();
  for (const auto& [_, e] : table) next->push_back(e);
  snapshot = std::move(next);
}

std::shared_ptr<const std::vector<std::shared_ptr<AppEntry>>> AppHost::Impl::records() const {
  std::shared_lock lock(table_mu);
  if (snapshot) return snapshot;
  static const auto empty = std::make_shared<const std::vector<std::shared_ptr<AppEntry>>>();
  return empty;
}

// ---- Loading ---------------------------------------------------------------------------------

fs::path AppHost::Impl::library_dir() const {
  std::error_code ec;
  fs::path dir = options.apps_dir / ".tvk-cache" / ".libs";
  fs::path abs = fs::absolute(dir, ec);
  return ec ? dir : abs;
}

namespace {

// The manifest of an app folder as the host loads it: read, parsed and checked.
Result<ManifestFile> read_manifest(const fs::path& file) {
  auto bytes = platform::read_file(file);
  if (!bytes) return fail(fmt::format("清单读取失败: {}", bytes.error().message()));
  auto parsed = parse_manifest(*bytes);
  if (!parsed) return fail(fmt::format("清单读取失败: {}", parsed.error().message()));
  if (auto valid = validate_manifest(*parsed); !valid) return fail(valid.error().message());
  return std::move(*parsed);
}

// A record for an app of `dir`, before any of its code has run.
std::shared_ptr<AppEntry> new_record(const ManifestFile& manifest, const fs::path& dir, bool dev,
                                     AppState state, std::string detail = {}) {
  auto e = std::make_shared<AppEntry>();
  e->name = manifest.name;
  e->series = metrics::app_series(manifest.name);
  e->manifest = manifest;
  e->dir = dir;
  e->dev = dev;
  e->persist = manifest.persist;
  e->subscriptions = subscription_mask(manifest.subscribe);
  e->set_state(state, std::move(detail));
  return e;
}

// Written before any of the app's code runs, removed once its init has returned either way.
class LoadMarker {
 public:
  LoadMarker(store::Store* store, std::string_view name) : key_(load_marker_key(name)) {
    if (store == nullptr) return;
    if (auto set = store->config_set(key_, "1"); set) {
      store_ = store;
    } else {
      log::warn(kTarget, fmt::format("加载标记写入失败: {}", set.error().message()),
                {{"app", std::string(name)}});
    }
  }
  LoadMarker(const LoadMarker&) = delete;
  LoadMarker& operator=(const LoadMarker&) = delete;
  ~LoadMarker() {
    if (store_ != nullptr) (void)store_->config_delete(key_);
  }

 private:
  store::Store* store_ = nullptr;
  std::string key_;
};

// Why a library cannot be run by this host, if it cannot.
std::optional<std::string> abi_mismatch(const AppLibrary& lib) {
  std::uint32_t abi = 0;
  auto abi_fn = lib.abi_version;
  if (auto crash = guarded_info([&] { abi = abi_fn(); })) {
    return fmt::format("ABI 版本不符: 应用=? 框架={}（调用崩溃 {}）", TALVIK_APP_ABI_VERSION,
                       crash_text(*crash, &lib));
  }
  // The host table only grows at its end: an app built for this version or an older one finds
  // every member it knows; one built for a newer host would read past the table.
  if (abi == 0 || abi > TALVIK_APP_ABI_VERSION) {
    return fmt::format("ABI 版本不符: 应用={} 框架={}", abi, TALVIK_APP_ABI_VERSION);
  }
  return std::nullopt;
}

}  // namespace

// What an app is told at init: its name, its folder and the bots it serves (those it is bound
// to, else every bot of the node).
std::string init_config_bytes(const Shared& shared, const std::string& name,
                              const fs::path& data_dir) {
  v2::InitConfig config;
  config.set_app_name(name);
  config.set_data_dir(data_dir.string());
  config.set_framework_version(std::string(kFrameworkVersion));
  auto bound = shared.bindings.get(name);
  if (bound && !bound->empty()) {
    for (const auto& b : *bound) config.add_bot_ids(b);
  } else if (shared.links.bot_ids) {
    for (const auto& b : shared.links.bot_ids()) config.add_bot_ids(b);
  }
  return config.SerializeAsString();
}

namespace {

// Runs the app's init; why it failed, if it did. A crash is counted and audited here.
std::optional<std::string> run_init(Shared& shared, const std::string& name, const AppLibrary& lib,
                                    AppContext& ctx, const std::string& config_bytes) {
  talvik_host_table table = ctx.table();
  std::int32_t rc = 0;
  auto init_fn = lib.init;
  if (auto crash = guarded_info([&] {
        rc = init_fn(&table, reinterpret_cast<const std::uint8_t*>(config_bytes.data()),
                     config_bytes.size());
      })) {
    metrics::app_series(name).crashes.inc();
    shared.audit.record("host", "app.crashed", name,
                        fmt::format("初始化异常码 0x{}，已标记 failed", hex8(crash->code)));
    return fmt::format("应用初始化崩溃 {}", crash_text(*crash, &lib));
  }
  if (rc != 0) return fmt::format("应用初始化失败 rc={}", rc);
  return std::nullopt;
}

// An app the store says not to load gets its record without any of its code running: one the
// operator disabled, or one whose load killed the process last time (at start-up only; an
// operator's explicit load tries again). Empty when the app is to be loaded.
std::optional<Status> settle_unloaded(AppHost::Impl& h, const ManifestFile& manifest,
                                      const fs::path& dir, bool dev) {
  const std::string& name = manifest.name;
  auto& store = h.shared->links.store;
  if (!store) return std::nullopt;
  auto disabled = store->config_get(fmt::format("app.disabled.{}", name));
  if (disabled && disabled->has_value() && **disabled == "1") {
    log::info(kTarget, "应用已停用（持久化标记），登记跳过", {{"app", name}});
    if (auto old = h.find(name); old && old->loaded()) h.release(*old);
    h.put(new_record(manifest, dir, dev, AppState::kDisabled));
    return Status{};
  }
  // Loading it again at every start would make a crash in its load a crash loop.
  if (h.starting.load()) {
    auto marker = store->config_get(load_marker_key(name));
    if (marker && marker->has_value()) {
      log::error(kTarget, std::string(kCrashSkipped), {{"app", name}});
      h.shared->audit.record("host", "app.crash_skip", name, std::string(kCrashSkipped));
      if (auto old = h.find(name); old && old->loaded()) h.release(*old);
      h.put(new_record(manifest, dir, dev, AppState::kFailed, std::string(kCrashSkipped)));
      return fail(std::string(kCrashSkipped));
    }
  }
  return std::nullopt;
}

}  // namespace

// How many non-blocking calls the app may have in flight: `app.in_flight.<name>` in the store
// (a whole number from 1 to 1,000,000) when set, else the host's default. A value outside that
// is ignored with a warning, so a typing slip cannot stop an app.
std::size_t in_flight_limit(const AppHost::Impl& h, const std::string& name) {
  const std::size_t fallback = h.options.calls_in_flight_per_app;
  const auto& store = h.shared->links.store;
  if (!store) return fallback;
  auto set = store->config_get(fmt::format("app.in_flight.{}", name));
  if (!set || !set->has_value()) return fallback;
  const std::string& text = **set;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 1000000) {
    log::warn(kTarget, "app.in_flight 设置无效（须为 1-1000000 的整数），使用默认值",
              {{"app", name}, {"value", text}, {"default", fallback}});
    return fallback;
  }
  return value;
}

namespace {

// What a developer is told about an app from the dev folder, logged as well.
std::vector<std::string> dev_warnings(const AppHost::Impl& h, const ManifestFile& manifest) {
  const std::string& name = manifest.name;
  std::vector<std::string> warnings;
  if (manifest.subscribe.empty()) {
    warnings.push_back("未订阅任何事件（manifest.json 的 subscribe 为空），收不到任何消息");
  }
  if (auto old = h.find(name); old && !old->dev && !old->dir.empty() &&
                               path_within(old->dir, h.options.apps_dir / ".tvk-cache")) {
    warnings.push_back(
        fmt::format("同名开发中应用取代了已安装的包（{}）；删除 dev/{} 后重启框架才会加载该包",
                    old->dir.filename().string(), name));
  }
  for (const auto& w : warnings) log::warn(kTarget, w, {{"app", name}});
  return warnings;
}

}  // namespace

Status AppHost::Impl::load_app(const fs::path& dir) {
  core::MutexLock ops(ops_mu);
  return load_app_locked(dir);
}

Status AppHost::Impl::load_app_locked(const fs::path& dir_in) {
  if (shut_down.load()) return fail("宿主已关闭");
  fs::path dir = dir_in;
  auto read = read_manifest(dir / "manifest.json");
  if (!read) return std::unexpected(read.error());
  ManifestFile manifest = std::move(*read);
  const std::string name = manifest.name;
  const bool dev = in_dev_folder(dir, options.apps_dir);

  // An earlier instance whose event handler never returned still owns its library and its
  // state; a second instance beside it would share both.
  if (auto old = find(name)) {
    if (auto stuck = old->stuck_queue(); stuck && !stuck->finished()) {
      return fail(fmt::format(
          "应用 {} 上次卸载时事件处理仍未返回，库仍被占用，暂不能重新加载；待处理返回或重启框架",
          name));
    }
  }

  if (auto settled = settle_unloaded(*this, manifest, dir, dev)) return *settled;

  std::vector<std::string> warnings;
  if (dev) warnings = dev_warnings(*this, manifest);

  if (auto old = find(name); old && old->loaded()) release(*old);

  auto library_path = discover_library(dir, name, manifest.entry);
  if (!library_path) {
    // The panel shows why an app it knows did not come back.
    if (auto old = find(name)) old->set_state(AppState::kFailed, library_path.error().message());
    return fail(library_path.error().message());
  }

  if (dev) {
    std::lock_guard watching(watch_mu);
    if (watcher) {
      if (auto w = watcher->watch(name, *library_path); !w) {
        log::warn(kTarget, w.error().message(), {{"app", name}});
      }
    }
  }

  auto entry = new_record(manifest, dir, dev, AppState::kStarting);
  entry->warnings = std::move(warnings);
  put(entry);

  LoadMarker marker(shared->links.store.get(), name);

  std::shared_ptr<AppLibrary> lib;
  std::shared_ptr<AppContext> ctx;
  auto failed = [&](std::string message) -> Status {
    entry->set_state(AppState::kFailed, message);
    log::warn(kTarget, fmt::format("应用加载失败: {}", message), {{"app", name}});
    if (lib && lib->resident()) {
      // A resident library stays mapped even when its load failed half-way.
      std::lock_guard lock(g_resident_mu);
      g_resident->push_back(std::make_shared<LoadedApp>(LoadedApp{ctx, lib}));
    }
    return fail(std::move(message));
  };

  if (!has_library_extension(*library_path)) {
    return failed(fmt::format(
        "该应用未提供当前系统（{}）版本：需要 .{}，包内是 {}。请安装含 {} .{} 的商店分发包。",
        kPlatformName, kLibraryExtension, library_path->filename().string(),
        kPlatformName == "windows" ? "Windows" : "Linux", kLibraryExtension));
  }
  if (isolation_for(name) == Isolation::kProcess) {
    // The app's code never runs in this process, not even its constructors.
    fs::path data_dir = options.data_dir / name;
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return failed(fmt::format("创建应用目录失败: {}", ec.message()));
    return load_in_worker(entry, *library_path, data_dir);
  }
  auto library = AppLibrary::open(*library_path, name, manifest.persist, library_dir());
  if (!library) return failed(library.error().message());
  lib = std::move(*library);
  if (auto exports = lib->resolve_exports(); !exports) return failed(exports.error().message());
  if (auto why = abi_mismatch(*lib)) return failed(std::move(*why));

  fs::path data_dir = options.data_dir / name;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return failed(fmt::format("创建应用目录失败: {}", ec.message()));

  ctx = std::make_shared<AppContext>(name, capability_mask(manifest.capabilities), shared,
                                     weak_from_this(), in_flight_limit(*this, name));
  std::string config_bytes = init_config_bytes(*shared, name, data_dir);
  if (auto why = run_init(*shared, name, *lib, *ctx, config_bytes)) {
    return failed(std::move(*why));
  }

  auto loaded = std::make_shared<LoadedApp>(LoadedApp{std::move(ctx), std::move(lib)});
  {
    std::lock_guard lock(entry->lib_mu);
    entry->lib = loaded;
  }
  entry->set_state(AppState::kRunning);
  start_event_thread(entry, loaded);
  shared->tools.register_tools(name, manifest.tools);
  if (entry->dev) {
    shared->audit.record("host", "app.dev.load", name, "开发中应用已加载（未验签）");
  } else {
    shared->audit.record("host", "app.load", name, std::string(kLibraryLoadedAudit));
  }
  return {};
}

namespace {

thread_local EventLane t_event_lane;

// What the event thread of a crashed app does: marks the app failed (unless a newer load of
// the same name took its place), audits and logs the crash, and stops delivery.
void event_crashed(const std::shared_ptr<AppEntry>& entry, const std::shared_ptr<LoadedApp>& loaded,
                   Shared& sh, EventQueue& queue, const CrashInfo& crash, std::string_view where,
                   const std::string& thread_name) {
  entry->series.crashes.inc();
  std::string what = crash_text(crash, loaded->library.get());
  if (entry->loaded() == loaded) {
    entry->set_state(AppState::kFailed, fmt::format("{}崩溃 {}", where, what));
  }
  sh.audit.record("host", "app.crashed", entry->name,
                  fmt::format("事件派发异常码 0x{}，已标记 failed", hex8(crash.code)));
  log::error(kTarget, "应用事件处理崩溃（已停用派发）",
             {{"app", entry->name},
              {"code", fmt::format("0x{}", hex8(crash.code))},
              {"crash", what},
              {"thread", thread_name}});
  queue.close();
}

}  // namespace

EventLane& current_event_lane() noexcept { return t_event_lane; }

void shut_app_down(const std::string& name, const LoadedApp& loaded) {
  // The completions still owed run first: an app may free what it gave each call in it.
  loaded.ctx->close_calls();
  if (auto crash = loaded.ctx->completions().drain()) {
    log::warn(kTarget, "应用卸载前的调用完成回调异常",
              {{"app", name}, {"crash", crash_text(*crash, loaded.library.get())}});
  }
  auto shutdown_fn = loaded.library->shutdown;
  if (auto crash = guarded_info([&] { shutdown_fn(); })) {
    log::warn(kTarget, "应用 shutdown 异常",
              {{"app", name},
               {"code", fmt::format("0x{}", hex8(crash->code))},
               {"crash", crash_text(*crash, loaded.library.get())}});
  }
}

void AppHost::Impl::start_event_thread(const std::shared_ptr<AppEntry>& entry,
                                       const std::shared_ptr<LoadedApp>& loaded) {
  const auto lanes = static_cast<std::size_t>(
      std::clamp<std::int64_t>(entry->manifest.concurrency, 1, tvk::kMaxConcurrency));
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity, lanes);
  {
    std::lock_guard lock(entry->ev_mu);
    entry->events = queue;
  }
  loaded->ctx->completions().attach(queue);
  std::shared_ptr<Shared> sh = shared;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    std::thread t([entry, loaded = std::shared_ptr<LoadedApp>(loaded), queue, sh, lane,
                   lanes]() mutable {
      std::string thread_name = lanes == 1 ? fmt::format("talvik-app-ev-{}", entry->name)
                                           : fmt::format("talvik-app-ev-{}-{}", entry->name, lane);
      set_thread_name(thread_name);
      t_event_lane = EventLane{queue.get(), lane};
      auto on_event = loaded->library->on_event;
      Completions& completions = loaded->ctx->completions();
      while (auto work = queue->pop(lane)) {
        if (!work->event) {
          if (auto crash = completions.run(work->completion)) {
            event_crashed(entry, loaded, *sh, *queue, *crash, "调用完成回调", thread_name);
            break;
          }
          continue;
        }
        const std::string& bytes = *work->event;
        auto crash = guarded_info(
            [&] { on_event(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); });
        work->event.reset();
        queue->done(work->key);
        if (!crash) continue;
        event_crashed(entry, loaded, *sh, *queue, *crash, "事件处理", thread_name);
        break;
      }
      on_event = nullptr;
      t_event_lane = EventLane{};
      // Unloading gave up waiting for the handler that just returned: shutting the app down is
      // left to the last event thread, before the library may go.
      bool adopted = false;
      if (!queue->last_out(&adopted)) return;
      if (adopted) {
        shut_app_down(entry->name, *loaded);
        sh->audit.record("host", "app.unload.late", entry->name,
                         "迟迟未返回的事件处理已返回；已调用 shutdown 并释放库");
        log::info(kTarget, "迟迟未返回的事件处理已返回，已补做卸载", {{"app", entry->name}});
      }
      loaded.reset();
      if (adopted) {
        if (!entry->loaded() && entry->state() == AppState::kFailed) {
          entry->set_state(AppState::kStopped);
        }
        queue->mark_finished();
      }
    });
    queue->add_consumer(t.get_id());
    t.detach();
  }
}

// ---- Event delivery --------------------------------------------------------------------------

namespace {

std::string_view event_bot_id(const v2::Event& e) {
  switch (e.payload_case()) {
    case v2::Event::kGroupMessage: return e.group_message().bot_id();
    case v2::Event::kC2CMessage: return e.c2c_message().bot_id();
    case v2::Event::kChannelMessage: return e.channel_message().bot_id();
    case v2::Event::kInteraction: return e.interaction().bot_id();
    case v2::Event::kUser: return e.user().bot_id();
    case v2::Event::kGroup: return e.group().bot_id();
    case v2::Event::kAudit: return e.audit().bot_id();
    case v2::Event::kJoinRequest: return e.join_request().bot_id();
    default: return {};
  }
}

// The conversation an event belongs to: the group, user or channel (the guild for a direct
// message) of one bot. Events of one conversation reach an app in order even when it handles
// several at once. An audit result belongs to no conversation QQ names; it goes with the bot.
std::uint64_t conversation_key(const v2::Event& e) {
  std::string_view scene;
  char kind = 'b';
  switch (e.payload_case()) {
    case v2::Event::kGroupMessage:
      scene = e.group_message().group_openid();
      kind = 'g';
      break;
    case v2::Event::kC2CMessage:
      scene = e.c2c_message().user_openid();
      kind = 'u';
      break;
    case v2::Event::kChannelMessage:
      if (e.channel_message().direct()) {
        scene = e.channel_message().guild_id();
        kind = 'd';
      } else {
        scene = e.channel_message().channel_id();
        kind = 'c';
      }
      break;
    case v2::Event::kInteraction: {
      const auto& i = e.interaction();
      switch (i.origin_case()) {
        case v2::InteractionEvent::kUserOpenid:
          scene = i.user_openid();
          kind = 'u';
          break;
        case v2::InteractionEvent::kGroupOpenid:
          scene = i.group_openid();
          kind = 'g';
          break;
        case v2::InteractionEvent::kChannelId:
          scene = i.channel_id();
          kind = 'c';
          break;
        default: break;
      }
      break;
    }
    case v2::Event::kUser:
      scene = e.user().user_openid();
      kind = 'u';
      break;
    case v2::Event::kGroup:
      scene = e.group().group_openid();
      kind = 'g';
      break;
    case v2::Event::kJoinRequest:
      scene = e.join_request().group_openid();
      kind = 'g';
      break;
    default: break;
  }
  std::string key;
  std::string_view bot = event_bot_id(e);
  key.reserve(bot.size() + scene.size() + 2);
  key.append(bot).push_back('\0');
  key.push_back(kind);
  key.append(scene);
  return std::hash<std::string>{}(key);
}

// A full queue drops events as fast as they come: one line a second says how many.
void note_drop(AppEntry& entry) {
  entry.drops_unlogged.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = entry.drop_logged_ms.load(std::memory_order_relaxed);
  if (now - last < 1000 || !entry.drop_logged_ms.compare_exchange_strong(last, now)) return;
  const std::uint64_t count = entry.drops_unlogged.exchange(0, std::memory_order_relaxed);
  log::warn(kTarget, "事件派发通道已满，丢弃事件",
            {{"app", entry.name},
             {"count", count},
             {"total", static_cast<std::uint64_t>(entry.series.dropped.value())}});
}

}  // namespace

std::size_t AppHost::Impl::dispatch(const v2::Event& event) {
  int type = static_cast<int>(event.type());
  if (type <= 0 || type > 20) return 0;
  const std::uint32_t bit = std::uint32_t{1} << type;
  auto apps = records();
  std::string_view bot = event_bot_id(event);
  std::shared_ptr<const std::string> bytes;  // encoded on first need, once for every app
  std::optional<std::uint64_t> key;          // the same
  std::size_t queued = 0;
  for (const auto& entry : *apps) {
    if ((entry->subscriptions & bit) == 0) continue;
    if (!entry->running.load(std::memory_order_acquire)) continue;
    if (!shared->bindings.allows(entry->name, bot)) continue;
    if (auto loaded = entry->loaded(); loaded && loaded->worker) {
      if (!bytes) bytes = std::make_shared<const std::string>(event.SerializeAsString());
      if (loaded->worker->options().lanes > 1 && !key) key = conversation_key(event);
      // Appended to the worker's next burst; dropped (and counted) while it restarts.
      if (loaded->worker->post_event(bytes, key.value_or(0))) {
        ++queued;
        entry->series.delivered.inc();
      } else {
        entry->series.dropped.inc();
      }
      continue;
    }
    auto queue = entry->queue();
    if (!queue) continue;
    if (!bytes) bytes = std::make_shared<const std::string>(event.SerializeAsString());
    if (queue->lanes() > 1 && !key) key = conversation_key(event);
    if (queue->try_push(bytes, key.value_or(0))) {
      ++queued;
      entry->series.delivered.inc();
    } else if (!queue->closed()) {
      entry->series.dropped.inc();
      note_drop(*entry);
    }
  }
  return queued;
}

bool AppHost::Impl::every_app_full(std::string_view bot, int type) const {
  if (type <= 0 || type > 20) return false;
  const std::uint32_t bit = std::uint32_t{1} << type;
  std::size_t takers = 0;
  for (const auto& entry : *records()) {
    if ((entry->subscriptions & bit) == 0) continue;
    if (!entry->running.load(std::memory_order_acquire)) continue;
    if (!shared->bindings.allows(entry->name, bot)) continue;
    if (auto loaded = entry->loaded(); loaded && loaded->worker) {
      if (!loaded->worker->full()) return false;
      ++takers;
      continue;
    }
    auto queue = entry->queue();
    if (!queue) continue;
    if (!queue->full()) return false;
    ++takers;
  }
  return takers != 0;
}

// ---- Unloading -------------------------------------------------------------------------------

void AppHost::Impl::release(AppEntry& entry) {
  std::shared_ptr<EventQueue> queue;
  {
    std::lock_guard lock(entry.ev_mu);
    queue = std::move(entry.events);
  }
  if (queue) queue->close();
  shared->tools.remove_app(entry.name);
  std::shared_ptr<LoadedApp> loaded;
  {
    std::lock_guard lock(entry.lib_mu);
    loaded = std::move(entry.lib);
  }
  if (!loaded) return;
  if (loaded->worker) {
    // Shutdown in the worker, bounded; past the bound the process is killed, which frees
    // everything the app held.
    loaded->worker->stop();
    std::error_code ec;
    fs::remove(loaded->worker->options().library, ec);  // its private copy
    return;
  }
  // An event handler that is still running would see its state torn down under it. Past the
  // wait it is left alone: no shutdown, the library stays loaded, and the event thread does
  // both once the handler returns. Until then the app cannot be loaded again.
  if (queue && !queue->is_consumer(std::this_thread::get_id()) &&
      !queue->wait_finished(options.unload_wait) && queue->abandon()) {
    std::string detail = fmt::format(
        "卸载时事件处理 {} 毫秒内未返回：已停止派发，库在处理返回前保持加载，暂不能重新加载",
        options.unload_wait.count());
    {
      std::lock_guard lock(entry.ev_mu);
      entry.stuck = queue;
    }
    entry.set_state(AppState::kFailed, detail);
    shared->audit.record("host", "app.unload.stuck", entry.name, detail);
    log::error(kTarget, detail, {{"app", entry.name}});
    if (loaded->library->resident()) {
      std::lock_guard lock(g_resident_mu);
      g_resident->push_back(std::move(loaded));
    }
    return;
  }
  shut_app_down(entry.name, *loaded);
  if (loaded->library->resident()) {
    log::info(kTarget, "常驻应用已逻辑卸载（句柄保留，不 FreeLibrary）", {{"app", entry.name}});
    std::lock_guard lock(g_resident_mu);
    g_resident->push_back(std::move(loaded));
  }
}

Status AppHost::Impl::unload_app(std::string_view name) {
  core::MutexLock ops(ops_mu);
  return unload_app_locked(name);
}

Status AppHost::Impl::unload_app_locked(std::string_view name) {
  auto entry = find(name);
  if (!entry) return fail(fmt::format("应用 {} 不存在", name));
  // An instance still stuck in a handler keeps saying so.
  if (auto stuck = entry->stuck_queue(); stuck && !stuck->finished() && !entry->loaded()) {
    return {};
  }
  entry->set_state(AppState::kStopped);
  release(*entry);
  return {};
}

// ---- Packages --------------------------------------------------------------------------------

namespace {

// The name of a package's cache folder: the file's stem, refused when it could name anything
// but a folder of its own.
Result<std::string> package_stem(const fs::path& tvk_file) {
  if (!tvk_file.has_filename() || tvk_file.filename() == "." || tvk_file.filename() == "..") {
    return fail(fmt::format("非法 .tvk 文件名: {}", tvk_file.string()));
  }
  std::string stem = tvk_file.stem().string();
  if (!valid_stem(stem)) {
    return fail(fmt::format(
        ".tvk 文件名 stem 非法（仅允许字母数字与 . _ -，≤128 字符，不得以 . 开头）: {}", stem));
  }
  return stem;
}

void remove_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// How an operator comes to trust the key a package is signed with.
std::string trust_fix(const fs::path& tvk_file, const fs::path& trust_dir) {
  auto claimed = tvk::inspect_package(tvk_file);
  std::string pubkey = claimed ? claimed->signature.pubkey : std::string("<开发者公钥>");
  return fmt::format(
      "若信任该开发者，运行 talvik-pack trust {} --name <名称> --trust-dir {}，"
      "再在面板启用此包（或重启框架）",
      pubkey, trust_dir.string());
}

// The staged manifest names only the library this platform loads (none when none resolved).
Status pin_entry(const fs::path& manifest_file, const std::optional<std::string>& resolved) {
  auto bytes = platform::read_file(manifest_file);
  if (!bytes) return fail(fmt::format("读取缓存清单失败: {}", bytes.error().message()));
  auto parsed = core::parse_json(*bytes);
  if (!parsed) return fail(fmt::format("缓存清单解析失败: {}", parsed.error().message()));
  if (!parsed->is_object()) return fail("缓存清单解析失败: manifest.json 不是 JSON 对象");
  json::object& obj = parsed->get_object();
  json::array entry_list;
  if (resolved) entry_list.emplace_back(json::string_view(*resolved));
  obj["entry"] = std::move(entry_list);
  if (auto written = write_manifest_object(manifest_file, obj); !written) {
    return fail(fmt::format("写回缓存清单失败: {}", written.error().message()));
  }
  return {};
}

// What the host will check at load time is checked now, while refusing still costs nothing.
Status check_loadable(const fs::path& staging) {
  auto manifest = read_manifest(staging / "manifest.json");
  if (!manifest) return std::unexpected(manifest.error());
  auto lib = discover_library(staging, manifest->name, manifest->entry);
  if (!lib) return fail(lib.error().message());
  if (std::error_code fec; !fs::is_regular_file(*lib, fec)) {
    return fail(fmt::format("包内缺少动态库: {}", lib->lexically_relative(staging).string()));
  }
  return {};
}

// An installed app's name belongs to the key that signed it (`app.signer.<name>`, Base64):
// with the name come the app's key-value namespace and data folder, so another developer's
// package under the same name would inherit both. The binding goes when the operator removes
// the package that holds it (see release_signer_bindings).
constexpr std::string_view kSignerPrefix = "app.signer.";

std::string signer_key(std::string_view name) { return fmt::format("{}{}", kSignerPrefix, name); }

// The refusal of a package whose name is bound to another key; nullopt when it may go on.
std::optional<std::string> foreign_signer(const std::shared_ptr<store::Store>& store,
                                          const tvk::UnpackResult& package) {
  const tvk::PackageInfo& info = package.info;
  if (!store) return std::nullopt;
  auto bound = store->config_get(signer_key(info.name));
  if (!bound || !*bound || (*bound)->empty() || **bound == package.signature.pubkey)
    return std::nullopt;
  std::string bound_id = "?";
  if (auto key = tvk::decode_public_key(**bound)) bound_id = tvk::key_id_of(*key);
  return fmt::format(
      "应用名 {} 已属于密钥 {} 签名的应用，此包由另一密钥 {} 签名，已拒绝（不会接管其数据）",
      info.name, bound_id, package.signature.key_id);
}

// The swap, under the host's ops lock (install_tvk holds it). The running instance goes first
// (its library is a private copy, so its files may move under it); the old folder is kept until
// the new app is running.
Status swap_in(AppHost::Impl& h, const fs::path& staging, const fs::path& cache,
               const fs::path& previous, AppHost::Impl::InstallNotes& out) REQUIRES(h.ops_mu) {
  std::error_code ec;
  std::vector<std::string> occupants;
  for (const auto& e : *h.records()) {
    if (e->loaded() && same_dir(e->dir, cache)) occupants.push_back(e->name);
  }
  for (const auto& n : occupants) (void)h.unload_app_locked(n);
  fs::remove_all(previous, ec);
  bool had_previous = false;
  if (fs::exists(cache, ec)) {
    fs::rename(cache, previous, ec);
    if (ec) {
      remove_quietly(staging);
      if (!occupants.empty()) (void)h.load_app_locked(cache);
      return fail(fmt::format("替换旧缓存失败 {}: {}", cache.string(), ec.message()));
    }
    had_previous = true;
  }
  fs::rename(staging, cache, ec);
  if (ec) {
    remove_quietly(staging);
    if (had_previous) fs::rename(previous, cache, ec);
    if (!occupants.empty()) (void)h.load_app_locked(cache);
    return fail(fmt::format("启用新缓存失败 {}: {}", cache.string(), ec.message()));
  }
  out.reached = true;
  if (auto loaded = h.load_app_locked(cache); !loaded) {
    // A package that verified but does not start must not cost the app that ran before it.
    if (had_previous && !occupants.empty()) {
      std::error_code rec;
      fs::remove_all(cache, rec);
      fs::rename(previous, cache, rec);
      if (!rec && h.load_app_locked(cache)) {
        return fail(fmt::format("新包加载失败，已恢复原来的版本: {}", loaded.error().message()));
      }
    }
    fs::remove_all(previous, ec);
    return std::unexpected(loaded.error());
  }
  fs::remove_all(previous, ec);
  return {};
}

}  // namespace

Result<std::string> AppHost::Impl::install_tvk(const fs::path& tvk_file, InstallNotes* notes) {
  InstallNotes ignored_notes;
  InstallNotes& out = notes != nullptr ? *notes : ignored_notes;
  core::MutexLock ops(ops_mu);
  auto checked_stem = package_stem(tvk_file);
  if (!checked_stem) return std::unexpected(checked_stem.error());
  const std::string& stem = *checked_stem;
  const fs::path cache_root = options.apps_dir / ".tvk-cache";
  const fs::path cache = cache_root / stem;
  // Stems never start with a dot, so neither folder can be another package's cache.
  const fs::path staging = cache_root / fmt::format(".stage-{}", stem);
  const fs::path previous = cache_root / fmt::format(".prev-{}", stem);

  auto trust = tvk::TrustStore::load(trust_dir());
  if (!trust) return fail(fmt::format("信任库加载失败: {}", trust.error().message()));

  // Everything about the new package is checked in a staging folder while the installed app
  // keeps running; only a package that passed replaces it.
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) return fail(fmt::format("清理暂存目录失败 {}: {}", staging.string(), ec.message()));
  auto unpacked = tvk::unpack_into(staging, tvk_file, *trust, tvk::UnpackLimits{2000, 209715200});
  if (!unpacked) {
    if (unpacked.error().kind() == tvk::PackageError::Kind::UntrustedKey) {
      out.fix = trust_fix(tvk_file, trust_dir());
    }
    return fail(fmt::format("验签/解包失败: {}", unpacked.error().message()));
  }
  const std::shared_ptr<store::Store>& store = shared->links.store;
  if (auto foreign = foreign_signer(store, *unpacked)) {
    remove_quietly(staging);
    out.fix = fmt::format("若确要换用此包，先从应用目录移除原应用 {} 的 .tvk 并重启框架",
                          unpacked->info.name);
    return fail(*foreign);
  }

  if (const auto& min = unpacked->info.tvk.min_framework) {
    if (version_triple(kFrameworkVersion) < version_triple(*min)) {
      remove_quietly(staging);
      out.fix = "升级框架，或换用声明的 min_framework 不高于当前版本的包";
      return fail(fmt::format("需要框架 ≥ {}（当前 {}）", *min, kFrameworkVersion));
    }
  }

  std::optional<std::string> resolved = tvk::resolve_entry(unpacked->info.entry, kPlatformName);
  if (resolved) {
    // A signed package vouches only for its own files; a library outside the package would
    // run code nobody signed.
    fs::path target = fs::path(*resolved).is_absolute() ? fs::path(*resolved) : staging / *resolved;
    if (!path_within(target, staging)) {
      remove_quietly(staging);
      return fail(fmt::format("entry 越出包目录: {}", *resolved));
    }
  }

  if (auto pinned = pin_entry(staging / "manifest.json", resolved); !pinned) {
    remove_quietly(staging);
    return std::unexpected(pinned.error());
  }
  if (auto loadable = check_loadable(staging); !loadable) {
    remove_quietly(staging);
    return std::unexpected(loadable.error());
  }

  if (auto swapped = swap_in(*this, staging, cache, previous, out); !swapped) {
    return std::unexpected(swapped.error());
  }
  if (store) {
    if (auto bound = store->config_set(signer_key(unpacked->info.name), unpacked->signature.pubkey);
        !bound) {
      log::warn(kTarget, "应用签名者绑定保存失败",
                {{"app", unpacked->info.name}, {"error", bound.error().message()}});
    }
  }
  return unpacked->info.name;
}

// ---- UI actions, capability calls and tools ----------------------------------------------------

namespace {

// One UI action on a call thread.
Result<std::string> run_ui_action(Shared& shared, const std::shared_ptr<AppEntry>& entry,
                                  const std::shared_ptr<LoadedApp>& loaded,
                                  const std::string& request) {
  const std::string& name = entry->name;
  auto ui = loaded->library->on_ui_action;
  // One fixed, zeroed buffer per call: the app writes into it and says how much.
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[kUiBufferSize]());
  std::int32_t n = 0;
  auto crash = guarded_info([&] {
    n = ui(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), out.get(),
           kUiBufferSize);
  });
  if (crash) {
    entry->series.crashes.inc();
    std::string what = crash_text(*crash, loaded->library.get());
    if (entry->loaded() == loaded) {
      entry->set_state(AppState::kFailed, fmt::format("面板动作处理崩溃 {}", what));
      if (auto q = entry->queue()) q->close();
    }
    shared.audit.record("host", "app.crashed", name,
                        fmt::format("事件派发异常码 0x{}，已标记 failed", hex8(crash->code)));
    return fail(fmt::format("应用 {} 面板动作处理崩溃 {}", name, what));
  }
  if (n < 0) {
    return fail(fmt::format("应用 {} 面板动作处理崩溃 code=0x{}", name,
                            hex8(static_cast<std::uint32_t>(n))));
  }
  if (static_cast<std::size_t>(n) > kUiBufferSize) {
    return fail(fmt::format("应用 {} 面板响应过大（{} 字节 > 1MB 上限）", name, n));
  }
  return std::string(reinterpret_cast<const char*>(out.get()), static_cast<std::size_t>(n));
}

}  // namespace

void AppHost::Impl::call_ui_action_async(std::string_view name, std::string request,
                                         std::chrono::milliseconds limit, UiDone done) {
  auto entry = find(name);
  if (!entry) return done(fail(fmt::format("应用 {} 不存在", name)));
  auto loaded = entry->loaded();
  if (!loaded) return done(fail(fmt::format("应用 {} 未加载", name)));
  if (loaded->worker) {
    auto work = [worker = loaded->worker, name = std::string(name), limit,
                 request = std::move(request)]() -> Result<std::string> {
      // The same answers as an app inside the framework gives.
      auto answer = worker->ui_action(request, limit);
      if (answer) return answer;
      switch (answer.error().code()) {
        case ErrorCode::kUnimplemented:
          return fail(
              fmt::format("应用 {} 未处理设置面板动作（缺少 talvik_app_on_ui_action 导出）", name));
        case ErrorCode::kInternal:
          return fail(fmt::format("应用 {} 面板动作处理崩溃 {}", name, answer.error().message()));
        case ErrorCode::kResourceExhausted:
          return fail(fmt::format("应用 {} 面板响应过大（{} 字节 > 1MB 上限）", name,
                                  answer.error().message()));
        default: return answer;
      }
    };
    calls->submit(std::string(name), limit, std::move(work), std::move(done));
    return;
  }
  if (loaded->library->on_ui_action == nullptr) {
    return done(
        fail(fmt::format("应用 {} 未处理设置面板动作（缺少 talvik_app_on_ui_action 导出）", name)));
  }
  std::shared_ptr<Shared> sh = shared;
  auto work = [sh, entry, loaded, request = std::move(request)]() mutable {
    auto result = run_ui_action(*sh, entry, loaded, request);
    // The library reference goes with the call, on the call thread.
    loaded.reset();
    return result;
  };
  calls->submit(std::string(name), limit, std::move(work), std::move(done));
}

void AppHost::Impl::call_capability_async(std::string_view caller, std::string_view app,
                                          std::string_view action, std::string_view payload,
                                          FfiDone done) {
  (void)caller;
  json::object request;
  request["action"] = fmt::format("cap:{}", action);
  if (payload.empty()) {
    request["data"] = nullptr;
  } else {
    auto data = core::parse_json(payload);
    if (!data) {
      return done(std::unexpected(
          FfiFailure::host(TALVIK_ERR_INVALID_REQUEST,
                           fmt::format("payload 非合法 JSON: {}", data.error().message()))));
    }
    request["data"] = std::move(*data);
  }
  std::shared_ptr<Shared> sh = shared;
  auto answered = [sh, app = std::string(app), done = std::move(done)](Result<std::string> answer) {
    if (!answer) return done(std::unexpected(FfiFailure::host(1301, answer.error().message())));
    auto reply = core::parse_json(*answer);
    if (!reply || !reply->is_object()) {
      std::string why = reply ? "不是 JSON 对象" : reply.error().message();
      return done(std::unexpected(
          FfiFailure::host(1301, fmt::format("应用 {} 回包非 JSON: {}", app, why))));
    }
    json::object& obj = reply->get_object();
    const json::value* ok = obj.if_contains("ok");
    if (ok == nullptr || !ok->is_bool() || !ok->get_bool()) {
      std::string error = "被调方处理失败";
      if (const json::value* e = obj.if_contains("error"); e != nullptr && e->is_string()) {
        error = std::string(e->get_string());
      }
      return done(std::unexpected(FfiFailure::host(1301, fmt::format("{}: {}", app, error))));
    }
    json::value data = nullptr;
    if (json::value* d = obj.if_contains("data")) data = std::move(*d);
    std::uint64_t qty = 1;
    if (data.is_object()) {
      json::object& d = data.get_object();
      if (const json::value* m = d.if_contains("meter_qty")) {
        if (m->is_uint64()) qty = m->get_uint64();
        if (m->is_int64() && m->get_int64() >= 0) {
          qty = static_cast<std::uint64_t>(m->get_int64());
        }
        d.erase("meter_qty");
      }
    }
    sh->usage.add(app, std::min<std::uint64_t>(qty, 100000));
    done(core::write_json(data));
  };
  // The app that called waits `call_timeout` for its answer and is told so itself (a retryable
  // 1003); the pool's own limit only has to come later, to free that caller's place for sure.
  call_ui_action_async(app, core::write_json(request),
                       shared->links.call_timeout + std::chrono::seconds(1), std::move(answered));
}

void AppHost::Impl::call_tool_async(std::string_view caller, std::string_view tool,
                                    std::string_view arguments, FfiDone done) {
  auto entry = shared->tools.find(tool);
  if (!entry) {
    return done(std::unexpected(
        FfiFailure::host(1303, fmt::format("工具未注册: {}（不存在或提供方已卸载）", tool))));
  }
  if (entry->app == caller) {
    return done(std::unexpected(FfiFailure::host(
        1301, fmt::format("不允许自调用（应用不能调用自己注册的工具 {}）", tool))));
  }
  call_capability_async(caller, entry->app, fmt::format("t_{}", tool), arguments, std::move(done));
}

// ---- AppHost ---------------------------------------------------------------------------------

AppHost::AppHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppHost::~AppHost() { shutdown(); }

std::shared_ptr<AppHost> AppHost::create(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->shared = std::make_shared<Shared>(options.links);
  impl->options = std::move(options);
  if (!impl->options.log_hub) impl->options.log_hub = std::make_shared<log::LogHub>();
  CallPool::Limits limits;
  limits.per_app = impl->options.calls_per_app;
  impl->calls = std::make_unique<CallPool>(limits);
  if (auto& store = impl->shared->links.store) {
    auto rows = store->config_list("app.bind.");
    if (rows) {
      for (const auto& [key, value] : *rows) {
        auto parsed = core::parse_json(value);
        if (!parsed || !parsed->is_array()) continue;
        std::vector<std::string> bots;
        for (const auto& b : parsed->get_array()) {
          if (b.is_string()) bots.emplace_back(b.get_string());
        }
        impl->shared->bindings.set(std::string_view(key).substr(9), std::move(bots));
      }
    }
  }
  impl->worker_metrics = collect_worker_metrics(impl);
  return std::shared_ptr<AppHost>(new AppHost(std::move(impl)));
}

namespace {

// An app that could not be read or loaded is still listed, failed and with the reason: its
// author looks at the apps page, not the log. An instance that still runs keeps its record (a
// restart that fails leaves the old code answering). A developer folder the host never read
// gets a record of its own.
void mark_load_failed(AppHost::Impl& h, const fs::path& dir, const std::string& name,
                      std::string reason) {
  if (auto old = h.find(name)) {
    if (!old->loaded() && old->state() != AppState::kDisabled) {
      old->set_state(AppState::kFailed, std::move(reason));
    }
    return;
  }
  if (!in_dev_folder(dir, h.options.apps_dir)) return;
  auto e = std::make_shared<AppEntry>();
  e->name = name;
  e->manifest.name = name;
  e->dir = dir;
  e->dev = true;
  e->set_state(AppState::kFailed, std::move(reason));
  h.put(std::move(e));
}

// A developer folder read again as at start: the folder names the app, whatever the manifest
// says now.
// A failure is logged as at start, not only shown on the app's card: an author watching the
// log after a rebuild sees why it did not come back.
Status reload_dev_folder(AppHost::Impl& h, const fs::path& dir, const std::string& name) {
  auto failed = [&](std::string why) {
    log::warn(kTarget, fmt::format("开发中应用加载失败: {}", why), {{"app", name}});
    mark_load_failed(h, dir, name, why);
  };
  if (std::error_code ec; !fs::is_directory(dir, ec)) {
    std::string why = fmt::format("开发目录不存在: {}", dir.string());
    failed(why);
    return fail(why);
  }
  if (auto ensured = ensure_dev_manifest(dir, name); !ensured) {
    failed(ensured.error().message());
    return ensured;
  }
  auto loaded = h.load_app(dir);
  if (!loaded) failed(loaded.error().message());
  return loaded;
}

// What the library watcher does once a rebuilt library has been left alone: what the panel's
// restart does, for an app that runs or failed (one the author stopped or disabled stays so).
void start_dev_watcher(AppHost::Impl& h) {
  auto restart = [weak = h.weak_from_this()](const std::string& app) {
    auto self = weak.lock();
    if (!self || self->shut_down.load()) return;
    auto e = self->find(app);
    if (!e || !e->dev) return;
    if (const AppState st = e->state(); st != AppState::kRunning && st != AppState::kFailed) {
      return;
    }
    (void)self->unload_app(app);
    auto done = reload_dev_folder(*self, e->dir, app);
    self->shared->audit.record(
        "host", "app.dev.watch", app,
        done ? std::string("库文件更新后已自动重启")
             : fmt::format("库文件更新后自动重启失败: {}", done.error().message()));
  };
  auto started = DevWatcher::start(h.options.watch_quiet, std::move(restart));
  if (!started) {
    log::warn(kTarget, fmt::format("开发中应用的库文件监视未启动: {}", started.error().message()));
    return;
  }
  std::lock_guard lock(h.watch_mu);
  h.watcher = std::move(*started);
  log::info(kTarget, "开发中应用的库文件监视已开启：库文件更新后自动重启该应用");
}

}  // namespace

namespace {

// A name stays bound to its signer while a package in the apps folder claims it with that key;
// once the operator has removed every such package, the name is free for another key.
void release_signer_bindings(AppHost::Impl& h, const std::vector<fs::path>& packages) {
  const auto& store = h.shared->links.store;
  if (!store) return;
  auto bound = store->config_list(kSignerPrefix);
  if (!bound || bound->empty()) return;
  std::set<std::pair<std::string, std::string>> present;  // (name, signer)
  for (const auto& p : packages) {
    if (auto claimed = tvk::inspect_package(p)) {
      present.emplace(claimed->info.name, claimed->signature.pubkey);
    }
  }
  for (const auto& [key, pubkey] : *bound) {
    std::string name = key.substr(kSignerPrefix.size());
    if (present.contains({name, pubkey})) continue;
    if (auto dropped = store->config_delete(key); dropped) {
      log::info(kTarget, "应用名的签名者绑定已解除：原应用的包已移除", {{"app", name}});
    }
  }
}

}  // namespace

void AppHost::load_all() {
  Impl& h = *impl_;
  const fs::path& apps = h.options.apps_dir;
  std::error_code ec;
  h.starting.store(true);
  struct Started {
    std::atomic<bool>& flag;
    ~Started() { flag.store(false); }
  } started{h.starting};
  // Private library copies of an earlier run; nothing of this process maps them yet.
  fs::remove_all(h.library_dir(), ec);
  ec.clear();

  if (!h.options.platform_keys.empty()) {
    auto trust = tvk::TrustStore::load(h.trust_dir());
    if (!trust) {
      log::warn(kTarget, fmt::format("信任库加载失败: {}", trust.error().message()));
    } else if (auto imported = tvk::import_platform_keys(*trust, h.options.platform_keys);
               !imported) {
      log::warn(kTarget, imported.error().message());
    }
  }

  std::vector<fs::path> packages;
  for (fs::directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && lower(it->path().extension().string()) == ".tvk") {
      packages.push_back(it->path());
    }
  }
  std::ranges::sort(packages);
  release_signer_bindings(h, packages);
  for (const auto& p : packages) {
    Impl::InstallNotes notes;
    auto installed = h.install_tvk(p, &notes);
    if (!installed) {
      h.shared->audit.record("host", "app.tvk.reject", p.filename().string(),
                             fmt::format(".tvk 安装失败: {}", installed.error().message()));
      // A package whose app got as far as loading is on the list under its app name; a
      // refused one under its file name, with the reason and what to do about it.
      if (!notes.reached) {
        std::string detail = fmt::format(".tvk 安装失败: {}", installed.error().message());
        if (!notes.fix.empty()) detail += fmt::format("。修复: {}", notes.fix);
        log::warn(kTarget, detail, {{"package", p.filename().string()}});
        std::lock_guard lock(h.refused_mu);
        h.refused.insert_or_assign(p.filename().string(), RefusedPackage{p, std::move(detail)});
      }
    } else {
      h.shared->audit.record("host", "app.tvk.load", *installed,
                             fmt::format("已验签安装并加载 {}", p.filename().string()));
    }
  }

  if (h.options.dev_mode) {
    for (const auto& dir : sorted_subdirs(apps)) {
      std::error_code fec;
      if (!fs::is_regular_file(dir / "manifest.json", fec)) continue;
      if (auto loaded = h.load_app(dir); !loaded) {
        log::warn(kTarget, fmt::format("应用加载失败: {}", loaded.error().message()),
                  {{"dir", dir.string()}});
      }
    }
    if (h.options.watch_dev_libraries || dev_watch_requested()) start_dev_watcher(h);
    for (const auto& dir : sorted_subdirs(apps / "dev")) {
      std::string name = dir.filename().string();
      if (!is_valid_app_name(name)) continue;
      if (auto ensured = ensure_dev_manifest(dir, name); !ensured) {
        log::warn(kTarget, fmt::format("开发中应用跳过: {}", ensured.error().message()),
                  {{"dir", dir.string()}});
        mark_load_failed(h, dir, name, ensured.error().message());
        continue;
      }
      if (auto loaded = h.load_app(dir); !loaded) {
        log::warn(kTarget, fmt::format("开发中应用加载失败: {}", loaded.error().message()),
                  {{"dir", dir.string()}});
        mark_load_failed(h, dir, name, loaded.error().message());
      }
    }
  }
}

Status AppHost::load_app(const fs::path& dir) { return impl_->load_app(dir); }

Status AppHost::reload_app(std::string_view name) {
  Impl& h = *impl_;
  if (auto entry = h.find(name)) {
    if (entry->dev) return reload_dev_folder(h, entry->dir, std::string(name));
    // A package is installed again from its file, verified as at start: a restart takes a
    // package copied over the old one, and never maps cache files nobody checked.
    const fs::path cache_root = h.options.apps_dir / ".tvk-cache";
    const fs::path package = h.options.apps_dir / (entry->dir.filename().string() + ".tvk");
    if (std::error_code ec;
        same_dir(entry->dir.parent_path(), cache_root) && fs::is_regular_file(package, ec)) {
      Impl::InstallNotes notes;
      auto installed = h.install_tvk(package, &notes);
      if (!installed) {
        std::string detail = fmt::format(".tvk 安装失败: {}", installed.error().message());
        if (!notes.fix.empty()) detail += fmt::format("。修复: {}", notes.fix);
        mark_load_failed(h, entry->dir, std::string(name), detail);
        return fail(detail);
      }
      return {};
    }
    auto loaded = h.load_app(entry->dir);
    if (!loaded) mark_load_failed(h, entry->dir, std::string(name), loaded.error().message());
    return loaded;
  }
  std::optional<RefusedPackage> refused;
  {
    std::lock_guard lock(h.refused_mu);
    if (auto it = h.refused.find(name); it != h.refused.end()) refused = it->second;
  }
  if (refused) {
    Impl::InstallNotes notes;
    auto installed = h.install_tvk(refused->path, &notes);
    std::lock_guard lock(h.refused_mu);
    if (!installed) {
      std::string detail = fmt::format(".tvk 安装失败: {}", installed.error().message());
      if (!notes.fix.empty()) detail += fmt::format("。修复: {}", notes.fix);
      if (notes.reached) {
        h.refused.erase(std::string(name));
        return fail(detail);
      }
      h.refused.insert_or_assign(std::string(name), RefusedPackage{refused->path, detail});
      return fail(detail);
    }
    h.refused.erase(std::string(name));
    h.shared->audit.record("host", "app.tvk.load", *installed,
                           fmt::format("已验签安装并加载 {}", refused->path.filename().string()));
    return {};
  }
  // A folder the author created under dev/ after the framework started.
  if (h.options.dev_mode) {
    if (auto dir = dev_app_dir(name)) {
      TRY(ensure_dev_manifest(*dir, name));
      return h.load_app(*dir);
    }
  }
  return fail(fmt::format("应用 {} 不存在", name));
}

Result<std::string> AppHost::install_tvk(const fs::path& tvk_file) {
  return impl_->install_tvk(tvk_file);
}

Status AppHost::unload_app(std::string_view name) { return impl_->unload_app(name); }

Status AppHost::set_disabled(std::string_view name, bool disabled) {
  auto& store = impl_->shared->links.store;
  if (!store) return {};
  std::string key = fmt::format("app.disabled.{}", name);
  return disabled ? store->config_set(key, "1") : store->config_delete(key);
}

void AppHost::mark_disabled(std::string_view name) {
  if (auto entry = impl_->find(name)) entry->set_state(AppState::kDisabled);
}

Status AppHost::set_binding(std::string_view name, std::vector<std::string> bot_ids) {
  auto& store = impl_->shared->links.store;
  std::string key = fmt::format("app.bind.{}", name);
  if (store) {
    if (bot_ids.empty()) {
      TRY(store->config_delete(key));
    } else {
      json::array arr;
      for (const auto& b : bot_ids) arr.emplace_back(json::string_view(b));
      TRY(store->config_set(key, json::serialize(arr)));
    }
  }
  impl_->shared->bindings.set(name, std::move(bot_ids));
  return {};
}

std::vector<std::string> AppHost::binding(std::string_view name) const {
  auto b = impl_->shared->bindings.get(name);
  return b ? *b : std::vector<std::string>{};
}

void AppHost::remove_record(std::string_view name) { impl_->erase(name); }

namespace {

// Waits for a call the host answers on one of its threads.
template <class T>
struct Waiter {
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  std::function<void(T)> callback() {
    return [p = promise](T value) { p->set_value(std::move(value)); };
  }
  T get() { return promise->get_future().get(); }
};

}  // namespace

Result<std::string> AppHost::call_ui_action(std::string_view name, std::string_view request) {
  Waiter<Result<std::string>> w;
  impl_->call_ui_action_async(name, std::string(request), impl_->options.ui_call_timeout,
                              w.callback());
  return w.get();
}

void AppHost::call_ui_action_async(std::string_view name, std::string request,
                                   std::function<void(Result<std::string>)> done) {
  impl_->call_ui_action_async(name, std::move(request), impl_->options.ui_call_timeout,
                              std::move(done));
}

std::expected<std::string, FfiFailure> AppHost::call_tool(std::string_view caller,
                                                          std::string_view tool,
                                                          std::string_view arguments) {
  Waiter<std::expected<std::string, FfiFailure>> w;
  impl_->call_tool_async(caller, tool, arguments, w.callback());
  return w.get();
}

std::expected<std::string, FfiFailure> AppHost::call_capability(std::string_view caller,
                                                                std::string_view app,
                                                                std::string_view action,
                                                                std::string_view payload) {
  Waiter<std::expected<std::string, FfiFailure>> w;
  impl_->call_capability_async(caller, app, action, payload, w.callback());
  return w.get();
}

std::vector<AppInfo> AppHost::list_apps() const {
  std::vector<AppInfo> out;
  for (const auto& e : *impl_->records()) {
    AppInfo info;
    info.name = e->name;
    {
      std::lock_guard lock(e->state_mu);
      info.state = e->state_;
      info.detail = e->state_ == AppState::kFailed ? e->detail_ : std::string();
    }
    info.dir = e->dir;
    info.manifest = e->manifest;
    info.is_dev = e->dev;
    info.bots = binding(e->name);
    info.warnings = e->warnings;
    if (auto loaded = e->loaded(); loaded && loaded->worker) {
      info.isolation = Isolation::kProcess;
      info.worker = worker_info(loaded->worker->status());
    }
    info.dropped_events = static_cast<std::uint64_t>(e->series.dropped.value());
    out.push_back(std::move(info));
  }
  std::lock_guard lock(impl_->refused_mu);
  for (const auto& [file, r] : impl_->refused) {
    AppInfo info;
    info.name = file;
    info.state = AppState::kFailed;
    info.detail = r.detail;
    info.dir = r.path;
    info.refused = true;
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<AppInfo> AppHost::find_app(std::string_view name) const {
  for (auto& info : list_apps()) {
    if (info.name == name) return std::move(info);
  }
  return std::nullopt;
}

std::vector<DevAppInfo> AppHost::list_dev_apps() const {
  std::vector<DevAppInfo> out;
  for (const auto& dir : sorted_subdirs(impl_->options.apps_dir / "dev")) {
    DevAppInfo info;
    info.name = dir.filename().string();
    info.path = dir;
    std::vector<std::string> entry;
    if (auto bytes = platform::read_file(dir / "manifest.json")) {
      if (auto m = parse_manifest(*bytes)) {
        info.has_manifest = true;
        info.version = m->version;
        info.author = m->author;
        info.description = m->description;
        info.icon = m->icon;
        entry = m->entry;
      }
    }
    if (auto e = impl_->find(info.name)) info.state = std::string(app_state_text(e->state()));
    // The library the load takes (the manifest's entry, else what the folder holds), so that a
    // running app is never listed as missing its library.
    info.library = dev_library_name(info.name);
    std::error_code ec;
    if (auto found = discover_library(dir, info.name, entry)) {
      info.library = found->filename().string();
      info.has_library = fs::is_regular_file(*found, ec);
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<fs::path> AppHost::dev_app_dir(std::string_view name) const {
  fs::path dir = impl_->options.apps_dir / "dev" / std::string(name);
  std::error_code ec;
  if (!is_valid_app_name(name) || !fs::is_directory(dir, ec)) {
    return make_error(ErrorCode::kNotFound, fmt::format("开发中应用不存在: {}", name));
  }
  return dir;
}

std::optional<fs::path> AppHost::settings_page(std::string_view name) const {
  auto entry = impl_->find(name);
  if (!entry || entry->manifest.settings_ui.empty()) return std::nullopt;
  fs::path page = entry->dir / entry->manifest.settings_ui;
  std::error_code ec;
  if (!fs::is_regular_file(page, ec)) return std::nullopt;
  return page;
}

AppLog& AppHost::app_log() noexcept { return impl_->shared->app_log; }
const std::shared_ptr<log::LogHub>& AppHost::log_hub() const noexcept {
  return impl_->options.log_hub;
}
AuditTrail& AppHost::audit() noexcept { return impl_->shared->audit; }
const ToolRegistry& AppHost::tools() const noexcept { return impl_->shared->tools; }
std::uint64_t AppHost::usage(std::string_view app) const { return impl_->shared->usage.get(app); }
bool AppHost::dev_mode() const noexcept { return impl_->options.dev_mode; }
const fs::path& AppHost::apps_dir() const noexcept { return impl_->options.apps_dir; }

std::size_t AppHost::dispatch(const v2::Event& event) { return impl_->dispatch(event); }

bool AppHost::every_app_full(std::string_view bot, int event_type) const {
  return impl_->every_app_full(bot, event_type);
}

void AppHost::shutdown() {
  Impl& h = *impl_;
  if (h.shut_down.exchange(true)) return;
  // Stopped before the lock below: a restart it is running takes that lock too.
  std::unique_ptr<DevWatcher> watcher;
  {
    std::lock_guard lock(h.watch_mu);
    watcher = std::move(h.watcher);
  }
  watcher.reset();
  core::MutexLock ops(h.ops_mu);
  for (const auto& e : *h.records()) {
    if (e->state() == AppState::kRunning || e->loaded()) {
      e->set_state(AppState::kStopped);
      h.release(*e);
    }
  }
}

}  // namespace talvik::host
