// The asynchronous runtime: one io_context run by one worker thread per CPU
// available to the process, and the process-level set-up that comes first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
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

class Runtime {
 public:
  // Starts the worker threads; fails when the io_context or a thread cannot be made.
  static Result<std::unique_ptr<Runtime>> build();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  size_t worker_count() const { return workers_.size(); }

  // Runs `task` on the runtime and waits for its result on the calling
  // thread, which must not be one of the workers.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            done.set_value();
          } else {
            done.set_value(co_await std::move(task));
          }
        },
        [&](std::exception_ptr e) {
          if (e) done.set_exception(e);
        });
    return result.get();
  }

  // Stops the workers and waits for them to end.
  void shutdown();

 private:
  explicit Runtime(unsigned threads);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace tovira::relay
