/*
 * Builds the worker loops, each an io_context with a work guard and one thread of its own, and
 * hands them to new connections in turn. The calling thread keeps a main loop, run only by
 * block_on until its task completes. guarded keeps any loop running when a handler throws.
 * shutdown drops each guard and stops each loop before joining any thread, and the destructor
 * calls it again.
 */
#include "relay/runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.hpp"

namespace tovira::relay {

namespace {

// The CPUs in the affinity mask come first, then hardware_concurrency, then 1 when both report
// nothing.
unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Runs handlers of `io` until `step` returns; a handler's exception is
// logged and the loop goes on.
template <class Step>
void guarded(boost::asio::io_context& io, Step step) {
  for (;;) {
    try {
      step();
      return;
    } catch (const std::exception& e) {
      TV_ERROR(log::kRelay, "a task failed: {}", e.what());
    } catch (...) {
      TV_ERROR(log::kRelay, "a task failed");
    }
    // A loop that was stopped is not restarted after an exception.
    if (io.stopped()) return;
  }
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Skipped when the descriptor is open, or when the test failed for a reason other than EBADF.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd`, since the lower ones are open by now.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) std::abort();
      ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void run_loop(boost::asio::io_context& io) {
  guarded(io, [&] { io.run(); });
}

Result<std::unique_ptr<Runtime>> Runtime::build(std::optional<unsigned> loops) {
  // A count of 0 still gives one loop, through the std::max below.
  const unsigned count = loops.value_or(available_cpus());
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime());
    for (unsigned i = 0; i < std::max(count, 1u); ++i) {
      auto loop = std::make_unique<Loop>();
      // The work guard keeps run() from returning while the loop has nothing to do.
      loop->work.emplace(loop->io.get_executor());
      loop->thread = std::thread([io = &loop->io] { run_loop(*io); });
      rt->loops_.push_back(std::move(loop));
    }
  } catch (const std::system_error& e) {
    // Loops started before the failure are stopped and their threads joined.
    if (rt) rt->shutdown();
    return Error(e.what(), e.code());
  } catch (const std::exception& e) {
    if (rt) rt->shutdown();
    return Error(e.what());
  }
  return rt;
}

boost::asio::io_context& Runtime::next_loop() {
  // With 4 loops the counter values 0 to 5 pick loops 0, 1, 2, 3, 0, 1.
  return loop(next_.fetch_add(1, std::memory_order_relaxed) % loops_.size());
}

LoopPicker Runtime::picker() {
  return [this]() -> boost::asio::io_context& { return next_loop(); };
}

void Runtime::run_main_until(const bool& done) {
  // restart is needed because an earlier run that ran out of work leaves the context stopped.
  main_.restart();
  guarded(main_, [&] {
    // One handler at a time, so the loop halts as soon as the completion handler sets `done`, or
    // when no work is left.
    while (!done && main_.run_one() > 0) {
    }
  });
}

void Runtime::shutdown() {
  for (auto& l : loops_) {
    // Every loop is stopped before any thread is joined.
    l->work.reset();
    l->io.stop();
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

Runtime::~Runtime() { shutdown(); }

}  // namespace tovira::relay
