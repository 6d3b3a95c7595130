#pragma once
// The program's threads for blocking work, and the awaitables that hand work to them.
//
//   auto blocking = std::make_shared<net::BlockingWork>();      // in main, before the I/O pool
//   Result<int> n = co_await net::on_worker(*blocking, [&] { return app.call(); });
//   json::value v = co_await net::on_store_call(*blocking, [&] { return read_rows(store); });
//   co_return co_await net::on_store(*blocking, handler(req));  // a whole coroutine
//   ...
//   blocking->join(std::chrono::seconds(5));                    // in main, after the I/O pool
//
// Three lanes, each a few named threads (docs/architecture.md has the whole map):
//   store (talvik-store, 2): SQLite. The store is one connection behind one lock, so two
//     threads are enough; nothing that serves a socket may call the store itself.
//   worker (talvik-work, 4): calls into app code and long file work (packing, moving folders).
//   maintenance (talvik-maint, 1): the hourly prune, which can hold the store for seconds and
//     must not take a store thread from the panel while it does.
//
// The awaitables resume the caller on its own executor. The function travels in plain
// handlers, never as a coroutine's parameter or capture (GCC 12 destroys those twice).
//
// Thread safety: the executors and awaitables may be used from any thread. `join` is called
// once, by the owner, after nothing posts work any more.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/error.h"

namespace talvik::net {

namespace asio = boost::asio;

class BlockingWork {
 public:
  struct Threads {
    int store = 2;
    int worker = 4;
    int maintenance = 1;
  };

  explicit BlockingWork(Threads threads);
  BlockingWork() : BlockingWork(Threads{}) {}
  // Joins as `join(kDefaultGrace)` does when the owner has not.
  ~BlockingWork();
  BlockingWork(const BlockingWork&) = delete;
  BlockingWork& operator=(const BlockingWork&) = delete;

  static constexpr std::chrono::milliseconds kDefaultGrace{5000};

  asio::any_io_executor store() const;
  asio::any_io_executor worker() const;
  asio::any_io_executor maintenance() const;

  // Lets every lane finish the work already queued and joins its threads. A thread still
  // inside one call after `grace` (an app call that never returns) is logged and left to the
  // process exit: it owns its lane's state, so nothing it touches is freed under it.
  void join(std::chrono::milliseconds grace = kDefaultGrace);

  struct Lane;  // opaque: blocking.cpp

 private:
  std::shared_ptr<Lane> store_, worker_, maintenance_;
  bool joined_ = false;
};

// Runs `f` on the worker lane. An exception escaping `f` becomes kInternal with its text.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>>> on_worker(const BlockingWork& pools, F f) {
  using R = std::invoke_result_t<F&>;
  using Out = Result<R>;
  auto initiate = [](auto handler, asio::any_io_executor pool, F fn) {
    asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
      Out out = [&]() -> Out {
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            return Out();
          } else {
            return Out(fn());
          }
        } catch (const std::exception& e) {
          return make_error(ErrorCode::kInternal, e.what());
        } catch (...) {
          return make_error(ErrorCode::kInternal, "unknown exception");
        }
      }();
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      initiate, asio::use_awaitable, pools.worker(), std::move(f));
}

// Runs the awaitable on the store lane; an exception it throws is rethrown in the caller.
template <class T>
asio::awaitable<T> on_store(const BlockingWork& pools, asio::awaitable<T> work) {
  co_return co_await asio::co_spawn(pools.store(), std::move(work), asio::use_awaitable);
}

// Runs the plain function `f` on `lane` (one of the executors above); an exception it throws
// is rethrown in the caller. R must be default-constructible.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on(asio::any_io_executor lane, F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto initiate = [](auto handler, asio::any_io_executor pool, F fn) {
    asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
      std::exception_ptr failure;
      Slot out{};
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [handler = std::move(handler), failure, out = std::move(out)]() mutable {
        if constexpr (std::is_void_v<R>) {
          std::move(handler)(failure);
        } else {
          std::move(handler)(failure, out ? std::move(*out) : R());
        }
      });
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        initiate, asio::use_awaitable, std::move(lane), std::move(f));
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::exception_ptr, R)>(
        initiate, asio::use_awaitable, std::move(lane), std::move(f));
  }
}

// `run_on` the store lane.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_store_call(const BlockingWork& pools, F f) {
  co_return co_await run_on(pools.store(), std::move(f));
}

}  // namespace talvik::net
