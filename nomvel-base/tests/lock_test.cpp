/*
 * Checks a lock that runs callbacks on the data it guards and turns poisoned when one of them
 * throws. While poisoned, with() refuses without running its callback, whereas recover() still
 * runs and is told of the poisoning. The remaining tests count updates from several threads and
 * try the lock while another thread holds it.
 */
#include "nomvel/base/lock.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nomvel::base {
namespace lock_test {

// Two fields that a whole update raises together, so an interrupted one shows as a difference
// between them.
struct Account {
  int balance = 0;
  int entries = 0;
};

TEST(PoisonableLock, AnExceptionInsidePoisonsAndRecoveryHeals) {
  PoisonableLock<Account> lock;
  EXPECT_EQ(lock.with([](Account& a) { return ++a.balance; }).value(), 1);
  // Half an update, then a failure.
  EXPECT_THROW(lock.with([](Account& a) {
    // Balance goes from 1 to 11 before the throw, while entries stays 0.
    a.balance += 10;
    throw std::runtime_error("interrupted");
    ++a.entries;
  }),
               std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  bool ran = false;
  auto refused = lock.with([&](Account&) { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LockError::Poisoned);
  EXPECT_FALSE(ran);

  // A recovery that fails leaves it poisoned; one that returns heals it, and sees the half-done state to repair.
  EXPECT_THROW(lock.recover([](Account&, bool) { throw std::runtime_error("still broken"); }), std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  const bool was_poisoned = lock.recover([](Account& a, bool poisoned) {
    EXPECT_EQ(a.balance, 11);
    // Repairs from the untouched field, which is why the later read gives 0.
    a.balance = a.entries;
    return poisoned;
  });
  EXPECT_TRUE(was_poisoned);
  EXPECT_FALSE(lock.poisoned());
  EXPECT_EQ(lock.with([](Account& a) { return a.balance; }).value(), 0);
  EXPECT_FALSE(lock.recover([](Account&, bool poisoned) { return poisoned; }));
}

TEST(PoisonableLock, GuardsItsDataAcrossThreads) {
  PoisonableLock<Account> lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        // Four threads adding 10,000 to both fields make the 80,000 expected below; a lost
        // increment would lower it.
        ASSERT_TRUE(lock.with([](Account& a) {
          ++a.balance;
          ++a.entries;
        }));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lock.with([](Account& a) { return a.balance + a.entries; }).value(), 80'000);
}

TEST(PoisonableLock, ATryNeverWaitsForAnotherHolder) {
  PoisonableLock<Account> lock;
  std::latch held(1);
  std::latch done(1);
  std::thread holder([&] {
    (void)lock.with([&](Account&) {
      held.count_down();
      done.wait();
    });
  });
  // Without this wait the try could run before the holder has the lock, and succeed.
  held.wait();
  EXPECT_FALSE(lock.try_recover([](Account&, bool) { return 1; }).has_value());
  // Must come before the join, because the holder stays inside its callback until this latch
  // opens.
  done.count_down();
  holder.join();
  // Free again: the try reaches the data, poisoned or not.
  EXPECT_EQ(lock.try_recover([](Account& a, bool poisoned) { return a.balance + (poisoned ? 100 : 0); }), 0);
}

}  // namespace
}  // namespace nomvel::base
