#pragma once
// Helpers shared by the agent's tests: captured log lines and scoped environment changes.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/eventually.h"
#include "core/log.h"
#include "platform/system.h"

namespace talvik::agent::testing {

// Collects the messages logged while it lives.
class LogCapture {
 public:
  LogCapture() : layer_(std::make_shared<Layer>()) {
    log::install(std::make_unique<log::Filter>(log::Level::kInfo), {layer_});
  }
  ~LogCapture() { log::install(std::make_unique<log::Filter>(log::Level::kWarn), {}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(layer_->mu);
    return layer_->lines;
  }
  bool contains(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool any_starts_with(const std::string& prefix) const {
    for (const auto& l : lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  // Waits until a line equal to `line` shows up.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout) const {
    return core::testing::eventually([&] { return contains(line); }, timeout);
  }
  bool wait_for_prefix(const std::string& prefix, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!any_starts_with(prefix)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct Layer : log::Layer {
    void on_record(const log::Record& r) override {
      std::lock_guard lock(mu);
      lines.emplace_back(r.message);
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Layer> layer_;
};

// Sets (or, with nullopt, unsets) a variable and restores the old value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      platform::set_env(name_, *value);
    } else {
      platform::unset_env(name_);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      platform::set_env(name_, *old_);
    } else {
      platform::unset_env(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace talvik::agent::testing
