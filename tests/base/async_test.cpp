/*
 * Tests of the coroutine wait primitives Broadcast, AutoResetEvent and Latch, and of run_on, each
 * driven by hand on an io_context. A test spawns waiters, advances the loop with run_ready so only
 * ready handlers run, then wakes, sets or cancels and checks a counter of waits that returned.
 * Cancellation tests bind a cancellation_signal to the spawn and capture the completion in an
 * Outcome, which tells a wait that returned from one that threw. The run_on cases check where the
 * operation ran, what it handed back, and where the caller resumed.
 */
#include "base/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tovira::async {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Waits once on `w` and counts the return.
template <class Waitable>
awaitable<void> wait_once(Waitable& w, int& returned) {
  co_await w.wait();
  ++returned;
}

// Runs what is ready, without waiting (poll() leaves the loop stopped once
// it runs out of work, hence the restart).
void run_ready(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Completion of a spawned waiter: records an exception, if any.
struct Outcome {
  bool done = false;
  std::exception_ptr error;
};

// The handler gets an exception_ptr because the spawned coroutine returns void. It holds `o` by
// reference, so the Outcome must outlive the spawn's completion.
auto record(Outcome& o) {
  return [&o](std::exception_ptr e) {
    o.done = true;
    o.error = e;
  };
}

// --- Broadcast -----------------------------------------------------------------

TEST(Broadcast, WakesEveryWaiterAndLosesAWakeThatNobodyWaitsFor) {
  asio::io_context io;
  Broadcast b(io.get_executor());
  int returned = 0;
  // The first run_ready only runs the three waiters up to their suspension, so none has returned
  // before wake_all.
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, wait_once(b, returned), asio::detached);
  run_ready(io);
  EXPECT_EQ(returned, 0);
  b.wake_all();
  run_ready(io);
  EXPECT_EQ(returned, 3);

  // Edge-triggered: a wake before the wait is not kept, so waiters look at
  // their condition before they wait.
  b.wake_all();
  asio::co_spawn(io, wait_once(b, returned), asio::detached);
  run_ready(io);
  EXPECT_EQ(returned, 3);
  b.wake_all();
  run_ready(io);
  EXPECT_EQ(returned, 4);
}

TEST(Broadcast, ACancelledWaitReturnsAndLaterWaitsAreStillWoken) {
  asio::io_context io;
  Broadcast b(io.get_executor());
  int returned = 0;
  asio::cancellation_signal cancel;
  Outcome cancelled;
  // Binding the signal's slot to the spawn lets emit() reach the wait the coroutine is suspended
  // in.
  asio::co_spawn(io, wait_once(b, returned), asio::bind_cancellation_slot(cancel.slot(), record(cancelled)));
  run_ready(io);
  cancel.emit(asio::cancellation_type::terminal);
  run_ready(io);
  EXPECT_TRUE(cancelled.done);
  EXPECT_FALSE(cancelled.error);  // the wait itself does not throw
  // The count is 1 because a cancelled Broadcast wait returns normally, so the increment after it
  // still runs.
  EXPECT_EQ(returned, 1);

  asio::co_spawn(io, wait_once(b, returned), asio::detached);
  run_ready(io);
  b.wake_all();
  run_ready(io);
  EXPECT_EQ(returned, 2);
}

// --- AutoResetEvent ------------------------------------------------------------

TEST(AutoResetEvent, AWakeBeforeTheWaitIsKeptAndWakesFoldIntoOne) {
  asio::io_context io;
  AutoResetEvent e(io.get_executor());
  int returned = 0;
  // Two sets before any wait leave a single kept wake-up, which the next line's check and the
  // second waiter confirm.
  e.set();
  e.set();
  asio::co_spawn(io, wait_once(e, returned), asio::detached);
  run_ready(io);
  EXPECT_EQ(returned, 1);  // the kept wake-up
  asio::co_spawn(io, wait_once(e, returned), asio::detached);
  run_ready(io);
  EXPECT_EQ(returned, 1);  // the second set folded into the first
  e.set();
  run_ready(io);
  EXPECT_EQ(returned, 2);
}

TEST(AutoResetEvent, SetFromAnotherThreadWakesTheWaiterWhetherOrNotItWaitsYet) {
  for (bool waiting_first : {true, false}) {
    asio::io_context io;
    AutoResetEvent e(io.get_executor());
    int returned = 0;
    if (waiting_first) {
      asio::co_spawn(io, wait_once(e, returned), asio::detached);
      run_ready(io);
    }
    // The set happens on another thread and is joined before io runs, so both orders of set and
    // wait are exercised. io.run() returns once the one waiter finishes, since nothing else keeps
    // io busy.
    std::thread setter([&e] { e.set(); });
    setter.join();
    if (!waiting_first) asio::co_spawn(io, wait_once(e, returned), asio::detached);
    io.run();
    EXPECT_EQ(returned, 1) << "waiting first: " << waiting_first;
  }
}

TEST(AutoResetEvent, ACancelledWaitThrows) {
  asio::io_context io;
  AutoResetEvent e(io.get_executor());
  int returned = 0;
  asio::cancellation_signal cancel;
  Outcome cancelled;
  asio::co_spawn(io, wait_once(e, returned), asio::bind_cancellation_slot(cancel.slot(), record(cancelled)));
  run_ready(io);
  cancel.emit(asio::cancellation_type::terminal);
  run_ready(io);
  ASSERT_TRUE(cancelled.done);
  // Unlike Broadcast and Latch, a cancelled AutoResetEvent wait throws. The increment is skipped,
  // and the count stays 0.
  EXPECT_TRUE(cancelled.error);
  EXPECT_EQ(returned, 0);
}

// --- Latch -----------------------------------------------------------------------

TEST(Latch, OnceSetEveryWaitGoesThroughUntilReset) {
  asio::io_context io;
  Latch l(io.get_executor());
  int returned = 0;
  for (int i = 0; i < 2; ++i) asio::co_spawn(io, wait_once(l, returned), asio::detached);
  run_ready(io);
  EXPECT_EQ(returned, 0);
  l.set();
  run_ready(io);
  EXPECT_EQ(returned, 2);
  // The latch stays set, so a wait begun after set() completes on the next poll without a further
  // wake.
  asio::co_spawn(io, wait_once(l, returned), asio::detached);  // after the set
  run_ready(io);
  EXPECT_EQ(returned, 3);

  // After reset() the next waiter suspends again until the following set().
  l.reset();
  EXPECT_FALSE(l.is_set());
  asio::co_spawn(io, wait_once(l, returned), asio::detached);
  run_ready(io);
  EXPECT_EQ(returned, 3);
  l.set();
  run_ready(io);
  EXPECT_EQ(returned, 4);
}

TEST(Latch, ACancelledWaitReturnsUnset) {
  asio::io_context io;
  Latch l(io.get_executor());
  int returned = 0;
  asio::cancellation_signal cancel;
  Outcome cancelled;
  asio::co_spawn(io, wait_once(l, returned), asio::bind_cancellation_slot(cancel.slot(), record(cancelled)));
  run_ready(io);
  cancel.emit(asio::cancellation_type::terminal);
  run_ready(io);
  EXPECT_TRUE(cancelled.done);
  EXPECT_FALSE(cancelled.error);
  // The cancelled wait returned without throwing, but cancellation does not set the latch.
  EXPECT_EQ(returned, 1);
  EXPECT_FALSE(l.is_set());
}

// Waiters still suspended when their loop goes away are destroyed with it,
// and with them what they kept alive.
template <class Waitable>
awaitable<void> wait_holding(std::shared_ptr<Waitable> w, int& returned) {
  co_await w->wait();
  ++returned;
}

// Each waiter's coroutine frame holds the only strong reference to its object. Destroying the
// io_context destroys the suspended frames, so every weak_ptr expires while no wait has returned.
TEST(AsyncWaits, WaitersPendingAtTeardownAreDestroyedWithTheirLoop) {
  int returned = 0;
  std::weak_ptr<Broadcast> b;
  std::weak_ptr<AutoResetEvent> e;
  std::weak_ptr<Latch> l;
  {
    asio::io_context io;
    auto bp = std::make_shared<Broadcast>(io.get_executor());
    auto ep = std::make_shared<AutoResetEvent>(io.get_executor());
    auto lp = std::make_shared<Latch>(io.get_executor());
    b = bp;
    e = ep;
    l = lp;
    asio::co_spawn(io, wait_holding(std::move(bp), returned), asio::detached);
    asio::co_spawn(io, wait_holding(std::move(ep), returned), asio::detached);
    asio::co_spawn(io, wait_holding(std::move(lp), returned), asio::detached);
    run_ready(io);
    EXPECT_FALSE(b.expired());
  }
  EXPECT_TRUE(b.expired());
  EXPECT_TRUE(e.expired());
  EXPECT_TRUE(l.expired());
  EXPECT_EQ(returned, 0);
}

// --- run_on ----------------------------------------------------------------------

// A value without a default constructor, which co_spawn cannot hand over as is.
struct Moved {
  // With no default constructor, this type checks that run_on can hand back a value that can only
  // be moved.
  explicit Moved(std::string t) : text(std::move(t)) {}
  Moved(Moved&&) = default;
  std::string text;
};

struct Where {
  bool on_target = false;       // the operation ran on the target executor
  bool caller_at_home = false;  // the caller resumed on its own thread
};

using OnTarget = std::function<bool()>;

awaitable<Moved> value_op(OnTarget on_target, Where& where) {
  where.on_target = on_target();
  co_return Moved("result");
}

awaitable<void> void_op(OnTarget on_target, Where& where) {
  where.on_target = on_target();
  co_return;
}

awaitable<void> throwing_op() {
  throw std::runtime_error("from the operation");
  co_return;
}

enum class Target { caller, strand, other_thread };

struct RunOnCase {
  const char* name;
  Target target;
};

class RunOnTest : public ::testing::TestWithParam<RunOnCase> {};

// Each target, with a value, with no value and with an exception.
awaitable<void> run_cases(asio::any_io_executor target, OnTarget on_target, OnTarget at_home, Where& value_where,
                          Where& void_where, std::string& value, std::string& error) {
  // The operation is created first, then wrapped by run_on and awaited, and its Moved result is
  // moved out in the caller.
  auto op = value_op(on_target, value_where);
  auto run = run_on(target, std::move(op));
  Moved m = co_await std::move(run);
  value = m.text;
  value_where.caller_at_home = at_home();

  auto vop = void_op(on_target, void_where);
  auto vrun = run_on(target, std::move(vop));
  co_await std::move(vrun);
  void_where.caller_at_home = at_home();

  // An exception thrown inside the operation on the target executor must reach the caller and be
  // caught here.
  try {
    auto top = throwing_op();
    auto trun = run_on(target, std::move(top));
    co_await std::move(trun);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
}

TEST_P(RunOnTest, RunsOnTheTargetAndResumesTheCallerAtHome) {
  const auto& c = GetParam();
  asio::io_context io;
  const auto home_thread = std::this_thread::get_id();
  auto strand = asio::make_strand(io.get_executor());
  asio::io_context other;
  auto work = asio::make_work_guard(other);
  // The second io_context runs on its own thread, and the work guard keeps it running until
  // io.run() has finished.
  std::thread other_thread([&other] { other.run(); });
  const auto other_id = other_thread.get_id();

  asio::any_io_executor target = io.get_executor();
  // For the plain caller target, running on the target means the home thread but outside the
  // strand. That keeps this case distinct from the strand case, which shares the same thread.
  OnTarget on_target = [home_thread, strand] {
    return std::this_thread::get_id() == home_thread && !strand.running_in_this_thread();
  };
  if (c.target == Target::strand) {
    target = strand;
    on_target = [strand] { return strand.running_in_this_thread(); };
  } else if (c.target == Target::other_thread) {
    target = other.get_executor();
    on_target = [other_id] { return std::this_thread::get_id() == other_id; };
  }
  OnTarget at_home = [home_thread] { return std::this_thread::get_id() == home_thread; };

  Where value_where, void_where;
  std::string value, error;
  Outcome outcome;
  asio::co_spawn(io, run_cases(target, on_target, at_home, value_where, void_where, value, error), record(outcome));
  io.run();
  // Releasing the guard lets other.run() return, so the join can complete.
  work.reset();
  other_thread.join();

  ASSERT_TRUE(outcome.done);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(value, "result");
  EXPECT_EQ(error, "from the operation");
  EXPECT_TRUE(value_where.on_target);
  EXPECT_TRUE(void_where.on_target);
  EXPECT_TRUE(value_where.caller_at_home);
  EXPECT_TRUE(void_where.caller_at_home);
}

INSTANTIATE_TEST_SUITE_P(Targets, RunOnTest,
                         ::testing::Values(RunOnCase{"caller", Target::caller}, RunOnCase{"strand", Target::strand},
                                           RunOnCase{"other_thread", Target::other_thread}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cancelling the caller reaches an operation running as a task elsewhere.
awaitable<void> wait_on_strand(Broadcast& b, asio::any_io_executor strand, int& returned) {
  auto op = wait_once(b, returned);
  auto run = run_on(strand, std::move(op));
  co_await std::move(run);
}

// The Broadcast is bound to the strand and is never woken. Only the cancellation emitted on the
// caller's spawn can end the wait run through run_on.
TEST(RunOn, CancellingTheCallerCancelsTheOperationOnTheOtherExecutor) {
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io.get_executor());
  Broadcast b(strand);
  int returned = 0;
  asio::cancellation_signal cancel;
  Outcome outcome;
  asio::co_spawn(io, wait_on_strand(b, strand, returned), asio::bind_cancellation_slot(cancel.slot(), record(outcome)));
  run_ready(io);
  EXPECT_FALSE(outcome.done);
  cancel.emit(asio::cancellation_type::terminal);
  run_ready(io);
  EXPECT_TRUE(outcome.done);
  // The count is 1 because the cancelled Broadcast wait returned normally on the strand, and
  // run_on then completed the caller.
  EXPECT_EQ(returned, 1);
}

}  // namespace
}  // namespace tovira::async
