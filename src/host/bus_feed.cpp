/*
 * Turns what the bus receiver delivers into the Items the dispatcher reads: an event, a count of
 * missed events, or the end.
 */
#include "host/bus_feed.h"

#include <atomic>
#include <chrono>

namespace talvik::host {
namespace {

class BusFeed final : public EventFeed {
 public:
  explicit BusFeed(pipeline::EventReceiver rx) : rx_(std::move(rx)) {}

  Item next() override {
    using Kind = pipeline::BusItem::Kind;
    while (!closed_.load(std::memory_order_acquire)) {
      // Waits in short slices so that `close` from another thread is seen promptly.
      auto item = rx_.recv_for(std::chrono::milliseconds(100));
      if (!item) continue;
      switch (item->kind) {
        case Kind::kEvent: return Item{std::move(item->event), 0, false};
        // Not the end: after 12 missed events the reader gets a null event, 12 and false.
        case Kind::kLagged: return Item{nullptr, item->missed, false};
        case Kind::kClosed: return Item{nullptr, 0, true};
        // This continues the while loop, so closed_ is checked again.
        case Kind::kCancelled: continue;
      }
    }
    return Item{nullptr, 0, true};
  }

  // Leaves rx_ alone, since next may be using it on another thread.
  void close() override { closed_.store(true, std::memory_order_release); }

 private:
  pipeline::EventReceiver rx_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<EventFeed> make_bus_feed(pipeline::EventReceiver receiver) {
  return std::make_unique<BusFeed>(std::move(receiver));
}

}  // namespace talvik::host
