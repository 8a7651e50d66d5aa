/*
 * Exercises a semaphore whose waiters are coroutines on a hand-driven io_context. Each waiter
 * records its name when acquire returns and stores its permit in a map, so a test decides when the
 * permit is given back. After every release, cancel or close, settle() must run before the results
 * are read.
 */
#include "nomvel/app/work/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

namespace nomvel::app::work {
namespace {

// Waiters that keep what they were given, by name, in the order they were served.
struct Waiters {
  asio::io_context io;
  AsyncSemaphore gate;
  std::vector<std::string> served;
  // Declared after the gate, so leftover permits are destroyed while it still exists.
  std::map<std::string, AsyncSemaphore::Permit> permits;

  explicit Waiters(std::size_t permits) : gate(permits) {}

  void spawn(std::string name, asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        io,
        [this, name]() -> asio::awaitable<void> {
          auto permit = co_await gate.acquire();
          served.push_back(name + (permit.holds() ? "" : ":none"));
          // Storing the permit keeps it held after the coroutine ends; as a local it would be
          // dropped at once and the next waiter served.
          permits[name] = std::move(permit);
        },
        asio::bind_cancellation_slot(slot, [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        }));
  }
  // Runs what is ready; a waiter still queued keeps its wait pending, so running to completion would block.
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(AsyncSemaphoreTest, WaitersAreServedInArrivalOrder) {
  Waiters w(1);
  for (std::string name : {"a", "b", "c"}) w.spawn(name);
  w.settle();
  EXPECT_EQ(w.served, std::vector<std::string>{"a"});
  EXPECT_EQ(w.gate.waiting(), 2u);
  w.permits["a"].release();
  w.settle();
  EXPECT_EQ(w.served, (std::vector<std::string>{"a", "b"}));
  // A permit moved elsewhere is given back when dropped there, not where it was taken.
  auto moved = std::move(w.permits["b"]);
  // The entry left after the move is empty, so erasing it gives nothing back and c stays queued.
  w.permits.erase("b");
  w.settle();
  EXPECT_EQ(w.served.size(), 2u);
  moved.release();
  w.settle();
  EXPECT_EQ(w.served, (std::vector<std::string>{"a", "b", "c"}));
  w.permits.clear();
  EXPECT_EQ(w.gate.available(), 1u);
}

TEST(AsyncSemaphoreTest, CancelledWaiterLeavesTheQueueWithoutAPermit) {
  Waiters w(1);
  asio::cancellation_signal drop;
  w.spawn("a");
  w.spawn("b", drop.slot());
  w.spawn("c");
  w.settle();
  // Only b is bound to this signal. It resumes without a permit, and c keeps its place.
  drop.emit(asio::cancellation_type::terminal);
  w.settle();
  EXPECT_EQ(w.served, (std::vector<std::string>{"a", "b:none"}));
  EXPECT_EQ(w.gate.waiting(), 1u);
  w.permits["a"].release();
  w.settle();
  EXPECT_EQ(w.served, (std::vector<std::string>{"a", "b:none", "c"}));
  w.permits.clear();
  EXPECT_EQ(w.gate.available(), 1u);
}

TEST(AsyncSemaphoreTest, AfterCloseNothingWaits) {
  Waiters w(1);
  w.spawn("a");
  w.spawn("b");
  w.settle();
  // Closing releases the queued b empty-handed, while a keeps the permit it already has.
  w.gate.close();
  w.settle();
  EXPECT_EQ(w.served, (std::vector<std::string>{"a", "b:none"}));
  w.spawn("c");
  w.settle();
  EXPECT_EQ(w.served, (std::vector<std::string>{"a", "b:none", "c:none"}));
  EXPECT_EQ(w.gate.waiting(), 0u);
  w.permits.clear();
}

}  // namespace
}  // namespace nomvel::app::work
