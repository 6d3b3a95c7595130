/*
 * Exercises the bus through its public interface: delivery order, lag counting, release of events,
 * closing, and receiving from a plain thread and from a coroutine. Events carry a number in their
 * timestamp, so a test can tell which one it received. The threaded cases publish fewer events
 * than the ring holds, which keeps their results independent of scheduling.
 */
#include "pipeline/event_bus.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace talvik::pipeline {
namespace {

namespace asio = boost::asio;

BusEvent make(std::uint64_t n) {
  auto e = std::make_shared<proto::v2::Event>();
  e->set_timestamp(n);
  return e;
}

// A wrong kind is recorded as a failure but does not stop the test; an item without an event then
// yields 0.
std::uint64_t number(const BusItem& item) {
  EXPECT_EQ(item.kind, BusItem::Kind::kEvent);
  return item.event ? item.event->timestamp() : 0;
}

TEST(EventBus, EverySubscriberGetsEveryLaterEventInOrder) {
  EventBus bus;
  EXPECT_EQ(bus.publish(make(0)), 0u);  // nobody listening: dropped
  auto a = bus.subscribe();
  EXPECT_EQ(bus.publish(make(1)), 1u);
  auto b = bus.subscribe();
  EXPECT_EQ(bus.publish(make(2)), 2u);
  EXPECT_EQ(bus.publish(make(3)), 2u);

  EXPECT_EQ(number(*a.try_recv()), 1u);
  EXPECT_EQ(number(*a.try_recv()), 2u);
  EXPECT_EQ(number(*a.try_recv()), 3u);
  EXPECT_FALSE(a.try_recv());
  EXPECT_EQ(number(*b.try_recv()), 2u);  // subscribed after 1
  EXPECT_EQ(number(*b.try_recv()), 3u);
  EXPECT_FALSE(b.try_recv());
  EXPECT_EQ(bus.receiver_count(), 2u);
}

// Event numbers start at 1 but sequence numbers at 0. After 1030 publishes the oldest held
// sequence is 1030 - 1024 = 6, so `slow` misses events 1 to 6 and resumes at number 7.
TEST(EventBus, LaggingSubscriberLearnsHowManyItLost) {
  EventBus bus;  // capacity 1024
  ASSERT_EQ(bus.capacity(), 1024u);
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  for (std::uint64_t i = 1; i <= 1030; ++i) {
    bus.publish(make(i));
    // `fast` reads after each publish, so it never lags, even though `slow` leaves its slots
    // unread.
    EXPECT_EQ(number(*fast.try_recv()), i);
  }
  auto lag = slow.try_recv();
  ASSERT_TRUE(lag);
  EXPECT_EQ(lag->kind, BusItem::Kind::kLagged);
  EXPECT_EQ(lag->missed, 6u);
  // The oldest events were lost, never the newest.
  for (std::uint64_t i = 7; i <= 1030; ++i) ASSERT_EQ(number(*slow.try_recv()), i);
  EXPECT_FALSE(slow.try_recv());
}

TEST(EventBus, EventsAreReleasedOnceEveryReaderIsDone) {
  EventBus bus(4);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  auto e = make(1);
  // A weak pointer observes the event without keeping it alive.
  std::weak_ptr<const proto::v2::Event> watch = e;
  // Moved in, so the test holds no reference that would keep the event from expiring.
  bus.publish(std::move(e));
  { auto item = a.try_recv(); }
  EXPECT_FALSE(watch.expired());  // b has not read it
  { auto item = b.try_recv(); }
  // As last reader, b moved the event out of the slot, and its item died at the end of the block.
  EXPECT_TRUE(watch.expired());

  auto e2 = make(2);
  watch = e2;
  bus.publish(std::move(e2));
  { auto item = a.try_recv(); }
  { EventReceiver gone = std::move(b); }  // b leaves without reading
  // Leaving counted b's unread slot down to zero, which drops the event just as reading it would
  // have.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(bus.receiver_count(), 1u);
}

TEST(EventBus, CloseDrainsThenEnds) {
  auto bus = std::make_unique<EventBus>();
  auto rx = bus->subscribe();
  bus->publish(make(1));
  // The receiver shares the state, so it stays usable after the bus object is destroyed.
  bus.reset();
  EXPECT_EQ(number(rx.recv()), 1u);
  EXPECT_EQ(rx.recv().kind, BusItem::Kind::kClosed);
  EXPECT_EQ(rx.try_recv()->kind, BusItem::Kind::kClosed);
}

TEST(EventBus, BlockingReceiverOnAPlainThread) {
  EventBus bus;
  auto rx = bus.subscribe();
  // Nothing has been published, so the wait runs out and gives an empty result.
  EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(10)));
  std::vector<std::uint64_t> got;
  std::thread reader([&] {
    for (;;) {
      BusItem item = rx.recv();
      if (item.kind != BusItem::Kind::kEvent) break;
      got.push_back(item.event->timestamp());
    }
  });
  // 500 events fit in the 1024 slots, so the reader cannot lag however slowly it runs, and only
  // the close ends its loop.
  for (std::uint64_t i = 1; i <= 500; ++i) bus.publish(make(i));
  bus.close();
  reader.join();
  ASSERT_EQ(got.size(), 500u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1);
}

TEST(EventBus, CoroutineReceiverSuspendsAndCanBeCancelled) {
  asio::io_context io;
  EventBus bus;
  auto rx = bus.subscribe();
  std::vector<std::uint64_t> got;
  bool done = false;
  // The lambda is kept in a named variable because the coroutine reaches its captures through the
  // lambda object, which must outlive it.
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      BusItem item = co_await rx.async_recv();
      if (item.kind != BusItem::Kind::kEvent) break;
      got.push_back(item.event->timestamp());
    }
    done = true;
  };
  asio::co_spawn(io, reader(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  // Publishing from another thread wakes the coroutine on its own context.
  std::thread publisher([&] {
    for (std::uint64_t i = 1; i <= 300; ++i) bus.publish(make(i));
    bus.close();
  });
  // Returns once the coroutine has finished, which happens after it has drained the events and
  // seen the close.
  io.run();
  publisher.join();
  EXPECT_TRUE(done);
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got.back(), 300u);

  // Cancellation of a pending receive.
  io.restart();
  // A fresh bus is needed: the first is closed, so a receive on it would return kClosed at once
  // instead of suspending.
  EventBus bus2;
  auto rx2 = bus2.subscribe();
  asio::cancellation_signal stop;
  BusItem::Kind kind = BusItem::Kind::kEvent;
  auto waiter = [&]() -> asio::awaitable<void> { kind = (co_await rx2.async_recv()).kind; };
  // The slot bound to the completion handler carries the signal into the coroutine and on to the
  // receive it is suspended in.
  asio::co_spawn(io, waiter(),
                 asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  // The delay lets the coroutine start and register its waiter before the signal is emitted.
  asio::steady_timer t(io, std::chrono::milliseconds(5));
  t.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(kind, BusItem::Kind::kCancelled);
  // The cancelled waiter is gone: publishing now reaches nobody's handler.
  EXPECT_EQ(bus2.publish(make(1)), 1u);
  // Cancelling used up nothing: the receiver is still subscribed at the same position and reads
  // the next event.
  EXPECT_EQ(number(*rx2.try_recv()), 1u);
}

}  // namespace
}  // namespace talvik::pipeline
