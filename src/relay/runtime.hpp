// The asynchronous runtime: one event loop (an io_context run by one thread
// of its own) per CPU available to the process, plus the calling thread's
// loop, which runs start-up and the accept loop. A connection handed to a
// loop stays there with everything it starts, so its work never crosses a
// thread; what all connections share is thread-safe on its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace tovira::relay {

// Reopens any of descriptors 0, 1 and 2 that is closed on /dev/null (so no
// file or socket opened later lands there) and ignores SIGPIPE (so a write to
// a closed connection fails with an error instead of ending the process).
void prepare_process();

// Runs `io` on the calling thread until it is stopped. An exception that a
// handler lets out is logged and the loop goes on: none leaves the thread.
void run_loop(boost::asio::io_context& io);

// Picks the loop for a new connection; callable from any thread.
using LoopPicker = std::function<boost::asio::io_context&()>;

class Runtime {
 public:
  // Starts one loop thread per CPU available to the process (or `loops`);
  // fails when an io_context or a thread cannot be made.
  static Result<std::unique_ptr<Runtime>> build(std::optional<unsigned> loops = std::nullopt);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  size_t loop_count() const { return loops_.size(); }
  boost::asio::io_context& loop(size_t i) { return loops_[i]->io; }
  // The loops in turn, for new connections.
  boost::asio::io_context& next_loop();
  LoopPicker picker();

  // The calling thread's own loop, run by block_on.
  boost::asio::io_context& main_loop() { return main_; }

  // Runs `task` on the main loop, on the calling thread, until it completes.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::exception_ptr failure;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e) {
        done = true;
        failure = e;
      });
      run_main_until(done);
      if (failure) std::rethrow_exception(failure);
    } else {
      // co_spawn wants a default-constructible value, hence the optional.
      std::optional<T> value;
      auto wrapped = optional_of(std::move(task));
      boost::asio::co_spawn(main_, std::move(wrapped), [&](std::exception_ptr e, std::optional<T> v) {
        done = true;
        failure = e;
        value = std::move(v);
      });
      run_main_until(done);
      if (failure) std::rethrow_exception(failure);
      return std::move(*value);
    }
  }

  // Stops every loop and waits for their threads to end.
  void shutdown();

 private:
  struct Loop {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };
  Runtime() = default;
  void run_main_until(const bool& done);
  template <class T>
  static boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  boost::asio::io_context main_{1};
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace tovira::relay
