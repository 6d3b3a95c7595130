#pragma once
// The event bus: a bounded broadcast of converted events from the pipeline to every
// subscriber (the app host's dispatcher, panel readers).
//
// Publishing never blocks. Each subscriber reads at its own pace from a ring of `capacity`
// events; one that falls further behind loses the oldest events and is told how many on its
// next receive, then continues with the oldest event still held. A subscriber only sees events
// published after it subscribed. An event is released as soon as every subscriber that was
// there when it was published has read it (or has gone).
//
//   EventBus bus;                          // capacity 1024
//   EventReceiver rx = bus.subscribe();
//   bus.publish(event);
//   BusItem item = rx.recv();              // plain thread: blocks
//   BusItem item = co_await rx.async_recv();  // coroutine: suspends
//
// Thread safety: EventBus is fully thread-safe. One EventReceiver must be used by one thread
// (or one coroutine) at a time; different receivers are independent.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "proto/app.h"

namespace talvik::pipeline {

using BusEvent = std::shared_ptr<const proto::v2::Event>;

struct BusItem {
  enum class Kind : std::uint8_t {
    kEvent,      // `event` is the next event
    kLagged,     // `missed` events were lost; the next receive gives the oldest one still held
    kClosed,     // the bus is gone and everything published has been read
    kCancelled,  // async_recv only: the awaiting operation was cancelled
  };
  Kind kind = Kind::kClosed;
  BusEvent event;
  std::uint64_t missed = 0;
};

class EventReceiver;

class EventBus {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  // `capacity` is rounded up to a power of two (at least 1).
  explicit EventBus(std::size_t capacity = kDefaultCapacity);
  // Closes the bus: receivers drain what they have not read yet, then get kClosed.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Hands the event to every current subscriber and returns how many there are; with none the
  // event is dropped. Never waits for a subscriber.
  std::size_t publish(BusEvent event);

  EventReceiver subscribe();
  std::size_t receiver_count() const;
  std::size_t capacity() const noexcept;
  // Same as the destructor, earlier. Publishing after close drops the event.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // Blocks the calling thread until an event, a lag notice or the close.
  BusItem recv();
  // Like recv, but gives nullopt when nothing arrived within `timeout`.
  std::optional<BusItem> recv_for(std::chrono::milliseconds timeout);
  // Never blocks: nullopt when nothing is waiting.
  std::optional<BusItem> try_recv();
  // Suspends the calling coroutine (not its thread) until an item is there. Supports per-
  // operation cancellation, which gives kCancelled.
  boost::asio::awaitable<BusItem> async_recv();

 private:
  friend class EventBus;
  EventReceiver(std::shared_ptr<EventBus::State> state, std::uint64_t next);
  void release();

  std::shared_ptr<EventBus::State> state_;
  std::uint64_t next_ = 0;  // sequence number of the next event to read
};

}  // namespace talvik::pipeline
