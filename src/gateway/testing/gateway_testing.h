#pragma once
// What the gateway's tests watch: the log lines of its targets and the events its sessions
// hand to the pipeline. The rig that wires a manager to the fakes is tests/gateway/gateway_rig.h.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "gateway/event.h"

namespace talvik::gateway::testing {

using namespace std::chrono_literals;

// Records log lines "target|message|k=v,..." of the gateway's targets.
class LogCapture : public log::Layer {
 public:
  LogCapture() { log::install(log::Filter::parse("info"), {}); }
  void on_record(const log::Record& r) override {
    std::string line = std::string(r.target) + "|" + std::string(r.message);
    for (const auto& f : r.fields) line += "|" + std::string(f.key) + "=" + f.value.to_string();
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing `needle`.
  std::vector<std::string> grep(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool wait_for(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (auto& l : lines_) n += l.find(needle) != std::string::npos;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Collects what the sessions hand to the pipeline.
class EventSink {
 public:
  void push(GatewayEvent ev) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
    }
    cv_.notify_all();
  }
  std::vector<GatewayEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool wait_for(const std::function<bool(const std::vector<GatewayEvent>&)>& pred,
                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<GatewayEvent> events_;
};

}  // namespace talvik::gateway::testing
