// The six credential operations over the store held in memory: the target rule and the size bound are checked
// before any backend is asked, reads of a failing store are never taken for absent ones, the process-wide lock
// times out on the injected clock and is given back on every path, and no copy of a secret outlives its use.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/credential_test_support.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/fake_credential_store.hpp"
#include "nomvel/platform/fakes.hpp"

namespace credentials_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::credentials;
using credential_test::bytes_of;
using credential_test::needle_secret;

constexpr std::string_view kOpenAiTarget = "app.nomvel.agent-provider.openai";

// Builds a target of exactly `units` UTF-16 units: the prefix, a filler of 'a', then `last`. A
// four-byte UTF-8 sequence is a surrogate pair in UTF-16 and counts as two units, any other `last`
// as one. With a prefix of 11 units, a target of 20 gets 8 fillers before "a" and 7 before a
// four-byte character. `units` must cover the prefix and the end, or the subtraction wraps round.
std::string target_of_units(std::size_t units, std::string_view last = "a") {
  std::string target(kTargetPrefix);
  const std::size_t last_units = last.size() == 4 ? 2 : 1;
  target.append(units - target.size() - last_units, 'a');
  target.append(last);
  return target;
}

class CredentialOperationsTest : public credential_test::LogCheckedTest {
 protected:
  // gtest makes a new fixture for each test, so no test sees another's entries.
  FakeCredentialStore store_;
};

// `target` is a std::string so that a NUL inside it survives. The enumeration test uses the same
// rows for prefixes.
struct TargetCase {
  const char* name;
  std::string target;
  bool accepted;
};

TEST_F(CredentialOperationsTest, TheTargetRuleIsCheckedBeforeTheStoreIsAsked) {
  // The row ending in a four-byte character has kMaxTargetUtf16Units code points but one UTF-16
  // unit more, so a rule that counted code points would let it through. The row with a NUL states
  // its length, 14, because the literal would otherwise be cut there.
  const std::vector<TargetCase> cases = {
      {"a provider target of 32 characters", std::string(kOpenAiTarget), true},
      {"the prefix and one more byte", "app.nomvel.a", true},
      {"the longest target, in UTF-16 units", target_of_units(kMaxTargetUtf16Units), true},
      {"one unit too long", target_of_units(kMaxTargetUtf16Units + 1), false},
      {"a character past the basic plane counts twice", target_of_units(kMaxTargetUtf16Units + 1, "\xF0\x9F\x98\x80"),
       false},
      {"the name without its full stop", "app.nomvel", false},
      {"a longer name sharing the start", "app.nomvelx.a", false},
      {"another program's name", "other.app", false},
      {"a NUL inside", std::string("app.nomvel.a\0b", 14), false},
      {"a star", "app.nomvel.a*", false},
      {"bytes that are not UTF-8", "app.nomvel.\xFF", false},
      {"a cut UTF-8 sequence", "app.nomvel.\xE2\x82", false},
      {"an encoded surrogate", "app.nomvel.\xED\xA0\x80", false},
  };
  const std::string secret = needle_secret(16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store for each row, so the call record checked at the end speaks of this target alone.
    FakeCredentialStore store;
    EXPECT_EQ(credential_target_is_valid(c.target), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(credential_write(store, c.target, secret));
      const auto read = credential_read(store, c.target);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->view(), secret);
      continue;
    }
    // Each operation has to refuse by itself, and the empty call record then shows that none of
    // them reached the backend.
    EXPECT_EQ(credential_write(store, c.target, secret).error(), CredentialStoreError::Invalid);
    EXPECT_EQ(credential_read(store, c.target).error(), CredentialStoreError::Invalid);
    EXPECT_EQ(credential_delete(store, c.target).error(), CredentialStoreError::Invalid);
    EXPECT_EQ(credential_exists(store, c.target).error(), CredentialStoreError::Invalid);
    EXPECT_TRUE(store.calls().empty());
  }
}

TEST_F(CredentialOperationsTest, SecretsUpTo2560BytesRoundTripAndLongerOnesAreRefusedUnwritten) {
  const std::string longest = needle_secret(kMaxCredentialBytes);
  ASSERT_TRUE(credential_write(store_, kOpenAiTarget, longest));
  const auto read = credential_read(store_, kOpenAiTarget);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->view(), longest);

  const std::string too_long = needle_secret(kMaxCredentialBytes + 1);
  // Taken just before the refused write: an unchanged count shows that the store was not asked,
  // and the read that follows shows that the old secret is still whole.
  const auto calls_before = store_.calls().size();
  EXPECT_EQ(credential_write(store_, kOpenAiTarget, too_long).error(), CredentialStoreError::Invalid);
  EXPECT_EQ(store_.calls().size(), calls_before);
  const auto still = credential_read(store_, kOpenAiTarget);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->view(), longest);

  // An empty secret is a secret.
  ASSERT_TRUE(credential_write(store_, "app.nomvel.empty", std::string_view()));
  EXPECT_EQ(credential_exists(store_, "app.nomvel.empty"), true);
}

TEST_F(CredentialOperationsTest, AStoredSecretOverTheBoundReadsAsInvalid) {
  // As another program may have left one under our name: the backend is written to directly.
  const std::string planted = needle_secret(kMaxCredentialBytes + 1);
  ASSERT_TRUE(store_.write(kOpenAiTarget, bytes_of(planted)));
  EXPECT_EQ(credential_read(store_, kOpenAiTarget).error(), CredentialStoreError::Invalid);
  // Existence answers Invalid too, so an oversized entry is neither reported as present nor taken
  // for absent.
  EXPECT_EQ(credential_exists(store_, kOpenAiTarget).error(), CredentialStoreError::Invalid);
}

// Absence has its own answer in each operation: delete succeeds, read gives NotFound and exists
// gives false.
TEST_F(CredentialOperationsTest, DeleteAndExistence) {
  EXPECT_TRUE(credential_delete(store_, kOpenAiTarget)) << "nothing there counts as deleted";
  EXPECT_EQ(credential_read(store_, kOpenAiTarget).error(), CredentialStoreError::NotFound);
  // The comparison with false is needed: an expected that holds false still counts as true in a
  // condition, and an error would not equal false.
  EXPECT_EQ(credential_exists(store_, kOpenAiTarget), false);

  ASSERT_TRUE(credential_write(store_, kOpenAiTarget, needle_secret(40)));
  EXPECT_EQ(credential_exists(store_, kOpenAiTarget), true);
  ASSERT_TRUE(credential_delete(store_, kOpenAiTarget));
  EXPECT_EQ(credential_exists(store_, kOpenAiTarget), false);
  // Asks the fake directly, past the operations, whether the entry is really gone.
  EXPECT_FALSE(store_.holds(kOpenAiTarget));
}

// What one scripted backend error must turn into. Of the rows below only NotFound becomes an
// ordinary answer, with exists giving false and delete succeeding; the other errors reach the
// caller.
struct FailureCase {
  const char* name;
  CredentialStoreError scripted;
  std::expected<bool, CredentialStoreError> exists;
  bool delete_done;
};

TEST_F(CredentialOperationsTest, AFailingStoreIsNeverTakenForAnEmptyOne) {
  const std::vector<FailureCase> cases = {
      {"a general failure", CredentialStoreError::Platform, std::unexpected(CredentialStoreError::Platform), false},
      {"no memory", CredentialStoreError::Capacity, std::unexpected(CredentialStoreError::Capacity), false},
      {"a keyring that lost the item", CredentialStoreError::NotFound, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCredentialStore store;
    // Something is stored first, so an answer of "absent" below can come only from the scripted
    // error.
    ASSERT_TRUE(credential_write(store, kOpenAiTarget, needle_secret(20)));
    // A scripted failure is used up by one operation, so it is set again before each of the next
    // two.
    store.fail_next(c.scripted);
    EXPECT_EQ(credential_exists(store, kOpenAiTarget), c.exists);
    store.fail_next(c.scripted);
    // For NotFound this reports success although the secret is still stored, because the scripted
    // error stood in for the removal; the last check of the loop finds it there.
    EXPECT_EQ(credential_delete(store, kOpenAiTarget).has_value(), c.delete_done);
    store.fail_next(c.scripted);
    // A write has no "already absent" outcome, so it hands back even NotFound unchanged.
    EXPECT_EQ(credential_write(store, kOpenAiTarget, needle_secret(21)).error(), c.scripted);
    // Failing once: the stored secret was left alone and reads again.
    EXPECT_EQ(credential_exists(store, kOpenAiTarget), true);
  }
}

TEST_F(CredentialOperationsTest, TheCallRecordNamesTargetsOnly) {
  ASSERT_TRUE(credential_write(store_, kOpenAiTarget, needle_secret(24)));
  ASSERT_TRUE(credential_read(store_, kOpenAiTarget));
  ASSERT_TRUE(credential_delete(store_, kOpenAiTarget));
  // Whole records are compared in order, so an extra backend call made by one of the three
  // operations would fail here as well.
  const std::vector<FakeCredentialCallRecord> expected = {{FakeCredentialCall::write, std::string(kOpenAiTarget)},
                                                          {FakeCredentialCall::read, std::string(kOpenAiTarget)},
                                                          {FakeCredentialCall::remove, std::string(kOpenAiTarget)}};
  EXPECT_EQ(store_.calls(), expected);
}

// ---- Enumeration -----------------------------------------------------------------------------------------------

TEST_F(CredentialOperationsTest, AnEnumerationPrefixPassesTheTargetRuleWithOneUnitLessBeforeTheStoreIsAsked) {
  const std::vector<TargetCase> cases = {
      {"the program's prefix alone", std::string(kTargetPrefix), true},
      {"the longest prefix, one unit below a target", target_of_units(kMaxEnumerationPrefixUtf16Units), true},
      {"the longest target is one unit too long here", target_of_units(kMaxTargetUtf16Units), false},
      {"the name without its full stop", "app.nomvel", false},
      {"another program's name", "other.x", false},
      {"a star", "app.nomvel.connection.*", false},
      {"bytes that are not UTF-8", "app.nomvel.\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCredentialStore store;
    EXPECT_EQ(credential_prefix_is_valid(c.target), c.accepted);
    const auto listed = enumerate_credentials(store, c.target);
    if (c.accepted) {
      EXPECT_EQ(listed, std::vector<std::string>{}) << "nothing matches: an empty list, not an error";
      // One recorded call shows that the empty list came from asking the store.
      EXPECT_EQ(store.calls().size(), 1u);
    } else {
      EXPECT_EQ(listed.error(), CredentialStoreError::Invalid);
      EXPECT_TRUE(store.calls().empty());
    }
  }
}

TEST_F(CredentialOperationsTest, AnEnumerationAnswersTheNamesUnderThePrefixSortedAndRefusesMoreThan4096) {
  // The names go in unsorted, so the sorted answer cannot be mere insertion order. "app.nomvel.bb"
  // lacks the full stop that ends the prefix "app.nomvel.b." and has to stay out.
  for (const std::string_view target : {"app.nomvel.b.2", "app.nomvel.a", "app.nomvel.b.1", "app.nomvel.bb"}) {
    ASSERT_TRUE(credential_write(store_, target, needle_secret(3)));
  }
  EXPECT_EQ(enumerate_credentials(store_, "app.nomvel.b."),
            (std::vector<std::string>{"app.nomvel.b.1", "app.nomvel.b.2"}));
  EXPECT_EQ(enumerate_credentials(store_, "app.nomvel.c"), std::vector<std::string>{});
  // A failing store must give its error here and not the empty list that the line above gets for
  // no match.
  store_.fail_next(CredentialStoreError::Platform);
  EXPECT_EQ(enumerate_credentials(store_, "app.nomvel.").error(), CredentialStoreError::Platform);

  struct CountCase {
    std::size_t stored;
    bool listed;
  };
  // A store exactly at the limit is listed in full; one entry more turns the whole answer into
  // Capacity instead of a shortened list.
  for (const CountCase c :
       {CountCase{kMaxEnumeratedCredentials, true}, CountCase{kMaxEnumeratedCredentials + 1, false}}) {
    SCOPED_TRACE(c.stored);
    FakeCredentialStore many;
    for (std::size_t i = 0; i < c.stored; ++i) ASSERT_TRUE(many.write("app.nomvel.many." + std::to_string(i), {}));
    const auto listed = enumerate_credentials(many, "app.nomvel.many.");
    if (c.listed) {
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->size(), c.stored);
    } else {
      EXPECT_EQ(listed.error(), CredentialStoreError::Capacity);
    }
  }
}

TEST_F(CredentialOperationsTest, AStoredNameUnderThePrefixThatBreaksTheRuleRefusesTheWholeEnumeration) {
  // Planted past the operations, as another program writing into the same keyring could.
  ASSERT_TRUE(store_.write("app.nomvel.x.good", {}));
  ASSERT_TRUE(store_.write("app.nomvel.x.\xFF", {}));
  EXPECT_EQ(enumerate_credentials(store_, "app.nomvel.x.").error(), CredentialStoreError::Invalid);
  // The narrower prefix does not reach the malformed name, so the same store answers normally: a
  // bad name spoils only the enumerations it falls under.
  EXPECT_EQ(enumerate_credentials(store_, "app.nomvel.x.g"), std::vector<std::string>{"app.nomvel.x.good"});
}

// ---- The process-wide lock -----------------------------------------------------------------------------------------

// A second caller on a thread of its own; its answer once it has one.
class SecondCaller {
 public:
  // The thread starts while the members are being initialised and writes to obtained_, so
  // obtained_ must stay declared before thread_; in the other order the thread could store into an
  // atomic that does not exist yet.
  SecondCaller(ManualClock& clock, std::chrono::milliseconds wait)
      : thread_([this, &clock, wait] {
          auto lock = credential_store_lock(wait, clock);
          // 1 means obtained, 0 that the wait ran out. The lock lives to the end of this function,
          // so it has been given back by the time join() returns.
          obtained_.store(lock.obtained() ? 1 : 0);
        }) {}
  ~SecondCaller() { join(); }
  // -1 while it still waits.
  int answer() const { return obtained_.load(); }
  // Called by the tests and again by the destructor; joinable() makes the second call do nothing.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<int> obtained_{-1};
  std::thread thread_;
};

TEST_F(CredentialOperationsTest, ASecondCallerWaitsForTheLockAndGivesUpAtFourSeconds) {
  // In this mode a waiting thread stays blocked until the test moves the clock, so the four
  // seconds cost no real time.
  ManualClock clock(ManualClock::Sleeps::wait_for_time);
  auto first = credential_store_lock(kCredentialStoreLockWait, clock);
  ASSERT_TRUE(first.obtained());
  SecondCaller second(clock, kCredentialStoreLockWait);
  // The clock may move only once the second caller is waiting. If it started later, its deadline
  // would be counted from the time already advanced, and the steps below would not reach it.
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(3999ms);
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_EQ(second.answer(), -1) << "still waiting before the four seconds are up";
  // 3999 ms left the wait one millisecond short; this step lands exactly on the deadline, which
  // must already end it.
  clock.advance(1ms);
  second.join();
  EXPECT_EQ(second.answer(), 0);
}

TEST_F(CredentialOperationsTest, AReleasedLockGoesToTheCallerWaitingForIt) {
  ManualClock clock(ManualClock::Sleeps::wait_for_time);
  // Held in an optional so that reset() can end the guard in the middle of the test.
  std::optional<CredentialStoreLock> first(credential_store_lock(kCredentialStoreLockWait, clock));
  SecondCaller second(clock, kCredentialStoreLockWait);
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(2s);
  // Only two of the four seconds have passed and the clock does not move again, so the second
  // caller can finish only through this release.
  first.reset();
  second.join();
  EXPECT_EQ(second.answer(), 1);
  // A wait of zero asks whether the lock is free at this moment, and the temporary gives it back
  // at the end of the statement.
  EXPECT_TRUE(credential_store_lock(0ms, clock).obtained()) << "and the second caller gave it back in turn";
}

TEST_F(CredentialOperationsTest, AFailedOrThrowingOperationInsideTheGuardGivesTheLockBack) {
  ManualClock clock(ManualClock::Sleeps::wait_for_time);
  {
    const auto lock = credential_store_lock(kCredentialStoreLockWait, clock);
    ASSERT_TRUE(lock.obtained());
    store_.fail_next(CredentialStoreError::Platform);
    EXPECT_EQ(credential_read(store_, kOpenAiTarget).error(), CredentialStoreError::Platform);
  }
  // The guard's scope has ended, so this succeeds only if the failed read did not keep the lock
  // taken.
  EXPECT_TRUE(credential_store_lock(0ms, clock).obtained());
  // Unwinding destroys the guard before the exception is caught, and the probe after this block
  // finds the lock free.
  EXPECT_THROW(
      {
        const auto lock = credential_store_lock(kCredentialStoreLockWait, clock);
        ASSERT_TRUE(lock.obtained());
        throw std::runtime_error("the caller's own failure");
      },
      std::runtime_error);
  EXPECT_TRUE(credential_store_lock(0ms, clock).obtained());
}

TEST_F(CredentialOperationsTest, AnOperationHoldingTheLockForFiveSecondsTurnsTheNextCallerAwayAtFour) {
  ManualClock clock(ManualClock::Sleeps::wait_for_time);
  // This store sleeps on the test's clock, so its slow call lasts until the test advances the
  // time.
  FakeCredentialStore slow(clock);
  ASSERT_TRUE(credential_write(slow, kOpenAiTarget, needle_secret(20)));
  // Set after the write, so that the read in the holder's thread is the slow call.
  slow.slow_next(5s);
  std::thread holder([&] {
    const auto lock = credential_store_lock(kCredentialStoreLockWait, clock);
    ASSERT_TRUE(lock.obtained());
    EXPECT_TRUE(credential_read(slow, kOpenAiTarget));
  });
  // The holder sleeps in the slow read: the second caller finds the lock taken.
  ASSERT_TRUE(clock.await_waiters(1));
  SecondCaller second(clock, kCredentialStoreLockWait);
  // Two waiters now: the holder in its read and the second caller at the lock. Both began at the
  // same clock reading, so four seconds end the second wait while the read still has one to go.
  ASSERT_TRUE(clock.await_waiters(2));
  clock.advance(4s);
  second.join();
  EXPECT_EQ(second.answer(), 0);
  // Completes the five seconds; without this step the holder would stay asleep and the join would
  // not return.
  clock.advance(1s);
  holder.join();
  EXPECT_TRUE(credential_store_lock(0ms, clock).obtained());
}

// ---- Wiping ----------------------------------------------------------------------------------------------------------

TEST_F(CredentialOperationsTest, NoCopyOfASecretIsReleasedUnwiped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the freed-secret spy needs the address-sanitizer build";
#else
  ASSERT_TRUE(freed_secret_spy::install());
  // Made outside the measured calls, so the release of this copy at the end of the test is not
  // counted.
  const std::string secret = needle_secret(kMaxCredentialBytes);
  // The spy itself: a copy released as it is, as a layer that forgot to wipe would release it, is seen.
  EXPECT_EQ(freed_secret_spy::leaked_while([&] { delete new std::string(secret); }), 1);

  // The whole life of a secret runs inside one measurement. The value returned by the read is a
  // temporary that is destroyed at the end of its statement, so its release is counted too.
  EXPECT_EQ(freed_secret_spy::leaked_while([&] {
              ASSERT_TRUE(credential_write(store_, kOpenAiTarget, secret));
              ASSERT_TRUE(credential_write(store_, kOpenAiTarget, secret));  // the replaced value goes too
              EXPECT_EQ(credential_read(store_, kOpenAiTarget)->view(), secret);
              EXPECT_EQ(credential_exists(store_, kOpenAiTarget), true);
              EXPECT_EQ(enumerate_credentials(store_, kOpenAiTarget),
                        std::vector<std::string>{std::string(kOpenAiTarget)});
              ASSERT_TRUE(credential_delete(store_, kOpenAiTarget));
            }),
            0);
  // A count of zero leaks would also come from a spy that saw no releases at all; this rules that
  // out.
  EXPECT_GT(freed_secret_spy::frees.load(), 0);
#endif
}

}  // namespace credentials_test
