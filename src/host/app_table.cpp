// What the host and the apps share (capabilities, bindings, services) and the app table.
#include <algorithm>
#include <chrono>
#include <utility>

#include "host/internal/host_impl.h"

namespace talvik::host {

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

// ---- Bindings, Shared -----------------------------------------------------------------------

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

}  // namespace talvik::host
