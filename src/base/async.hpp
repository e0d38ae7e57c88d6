// Coroutine helpers on Asio, for waking coroutines and for moving work
// between executors: Broadcast wakes every coroutine waiting at that moment,
// AutoResetEvent keeps one wake-up until a wait takes it, Latch lets every
// wait through once it is set, and run_on runs an operation on a given
// executor and resumes the caller on its own.
//
// Header only, and kept out of the pure libraries: the fuzz build (clang 14)
// cannot compile Asio coroutines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace tovira::async {

// Wakes the coroutines waiting on it when wake_all() is called. A wake with
// nobody waiting is lost, so a waiter looks at its condition in a loop,
// waiting between looks, and whatever changes the condition calls wake_all()
// after the change. Used on its executor only.
class Broadcast {
 public:
  explicit Broadcast(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Returns after the next wake_all(), or when the wait is cancelled; neither
  // throws. (A coroutine already cancelled gets Asio's operation_aborted at
  // the co_await, as at any other.)
  boost::asio::awaitable<void> wait() {
    ++waiting_;
    try {
      (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    } catch (...) {
      --waiting_;
      throw;
    }
    --waiting_;
  }

  // Ends every wait under way. Without one it does nothing (and costs no
  // call into the timer's service), which makes it cheap on a data path.
  void wake_all() {
    if (waiting_ > 0) timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;  // never expires: cancel() ends the waits
  unsigned waiting_ = 0;
};

// A wake-up that is kept until a wait takes it: set() wakes the coroutine
// waiting, or, with none waiting, is kept, and the next wait() returns at
// once. At most one is kept: sets that come while nobody waits fold into
// one. For one waiter at a time; set() may be called from any thread.
class AutoResetEvent {
 public:
  explicit AutoResetEvent(const boost::asio::any_io_executor& ex) : ch_(ex, 1) {}
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void set() { ch_.try_send(boost::system::error_code{}); }

  // Returns once set (taking the wake-up); throws boost::system::system_error
  // when cancelled.
  boost::asio::awaitable<void> wait() { co_await ch_.async_receive(boost::asio::use_awaitable); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Once set, lets every wait through: those under way and every later one,
// until reset(). Used on its executor only.
class Latch {
 public:
  explicit Latch(const boost::asio::any_io_executor& ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }
  // Unset again, for the next round; a wait under way goes on waiting.
  void reset() { set_ = false; }

  // Returns at once when set, else when set() is called or the wait is
  // cancelled (is_set() tells which); never throws for either.
  boost::asio::awaitable<void> wait() {
    if (set_) co_return;
    (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;  // never expires: cancel() ends the waits
  bool set_ = false;
};

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

// Runs `op` on `ex` and gives its result (or exception) to the caller, which
// resumes on its own executor: in place when the caller already runs on `ex`,
// else as a task there. `ex` is a reference to a named executor that lives
// until the call returns.
template <class T>
boost::asio::awaitable<T> run_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await std::move(op);
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    auto task = asio::co_spawn(ex, std::move(op), asio::use_awaitable);
    co_return co_await std::move(task);
  } else {
    // co_spawn wants a default-constructible value, hence the optional.
    auto wrapped = detail::as_optional(std::move(op));
    auto task = asio::co_spawn(ex, std::move(wrapped), asio::use_awaitable);
    auto result = co_await std::move(task);
    co_return std::move(*result);
  }
}

}  // namespace tovira::async
