// The userscript change budget: releases by the table of what the counters hold, and a real storage actor whose
// queued changes keep their shares until served or discarded, with a stop that a submitting reply cannot hold up.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "actor_fixture.hpp"
#include "nomvel/base/channel.hpp"
#include "nomvel/core/userscripts/catalog.hpp"
#include "nomvel/store/hub/userscripts.hpp"
#include "nomvel/store/userscript_changes.hpp"

namespace nomvel::store::test_support {
namespace userscript_changes_test {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLargestSource = 2'097'152;

struct Counters {
  std::uint64_t changes;
  std::uint64_t bytes;
  friend bool operator==(const Counters&, const Counters&) = default;
};

Counters counters_of(UserscriptChangeBudget& budget) {
  std::lock_guard lock(budget.mutex);
  return {budget.pending_changes, budget.pending_source_bytes};
}

void set_counters(UserscriptChangeBudget& budget, Counters counters) {
  std::lock_guard lock(budget.mutex);
  budget.pending_changes = counters.changes;
  budget.pending_source_bytes = counters.bytes;
}

struct ReleaseCase {
  Counters before;
  std::uint64_t reserved_bytes;
  Counters after;
  bool admits_largest_source;  // an add of 2,097,152 bytes afterwards
};

TEST(UserscriptChangeBudget, AReleaseLowersTheCountersOrSaturatesThemWhenTheyCannotCoverIt) {
  static constexpr ReleaseCase cases[] = {
      {{1, 500}, 500, {0, 0}, true},
      {{2, 1'000}, 0, {1, 1'000}, true},
      {{0, 5'000}, 10, {kAllOnes, kAllOnes}, false},
      {{0, 0}, 0, {kAllOnes, kAllOnes}, false},
      {{1, 100}, 200, {kAllOnes, kAllOnes}, false},
      {{kAllOnes, kAllOnes}, 300, {kAllOnes - 1, kAllOnes - 300}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before.changes << " / " << c.before.bytes << " - " << c.reserved_bytes);
    auto budget = std::make_shared<UserscriptChangeBudget>();
    auto reservation = reserve_userscript_change(budget, c.reserved_bytes);
    ASSERT_TRUE(reservation);
    set_counters(*budget, c.before);
    release_userscript_change_reservation(std::move(*reservation));
    EXPECT_EQ(counters_of(*budget), c.after);
    auto next = reserve_userscript_change(budget, kLargestSource);
    EXPECT_EQ(next.has_value(), c.admits_largest_source);
    if (!c.admits_largest_source) {
      // A saturated budget refuses a switch or a delete too, and is left as it was.
      EXPECT_FALSE(reserve_userscript_change(budget, 0));
      EXPECT_EQ(counters_of(*budget), c.after);
    }
  }
}

TEST(UserscriptChangeBudget, AdmitsFourChangesAndEightMebibytesAtMost) {
  auto budget = std::make_shared<UserscriptChangeBudget>();
  std::vector<UserscriptChangeReservation> held;
  for (int i = 0; i < 4; ++i) held.push_back(*reserve_userscript_change(budget, kLargestSource));
  EXPECT_EQ(counters_of(*budget), (Counters{4, 8'388'608}));
  EXPECT_FALSE(reserve_userscript_change(budget, 0));
  held.pop_back();  // a dropped reservation gives its share back
  EXPECT_EQ(counters_of(*budget), (Counters{3, 3 * kLargestSource}));
  EXPECT_FALSE(reserve_userscript_change(budget, kLargestSource + 1));
  EXPECT_TRUE(reserve_userscript_change(budget, kLargestSource));
  // Bytes that would wrap the counter are refused, not admitted.
  set_counters(*budget, {1, 10});
  EXPECT_FALSE(reserve_userscript_change(budget, kAllOnes - 5));
  EXPECT_EQ(counters_of(*budget), (Counters{1, 10}));
}

// A command torn down with its queue releases its reservation once (twice would saturate the budget), and the budget
// outlives the client that made it for as long as a reservation holds it.
TEST(UserscriptChangeBudget, ADiscardedCommandReleasesOnceAndTheLastHolderFreesTheBudget) {
  auto budget = std::make_shared<UserscriptChangeBudget>();
  const std::weak_ptr<UserscriptChangeBudget> watch = budget;
  bool replied = false;
  {
    auto [sender, receiver] = base::make_channel<StoreCommand>(4);
    for (int i = 0; i < 2; ++i) {
      CommandWork work = [reservation = *reserve_userscript_change(budget, 100), &replied](StoreHub&) mutable {
        replied = true;
        release_userscript_change_reservation(std::move(reservation));
      };
      ASSERT_TRUE(sender.try_send(StoreCommand{StoreCommandKind::userscript_catalog_mutation, std::move(work),
                                               std::nullopt, std::nullopt, {}}));
    }
    EXPECT_EQ(counters_of(*budget), (Counters{2, 200}));
  }
  EXPECT_FALSE(replied);
  EXPECT_EQ(counters_of(*budget), (Counters{0, 0}));

  auto last = reserve_userscript_change(budget, 7);
  budget.reset();  // the client is gone
  EXPECT_FALSE(watch.expired());
  last.reset();
  EXPECT_TRUE(watch.expired());
}

core::userscripts::UserscriptMutation add_script(std::size_t bytes) {
  return {core::userscripts::UserscriptMutation::Create{
      core::ids::UserscriptId::generate(), true, std::make_shared<const std::string>(bytes, 'a')}};
}

core::userscripts::UserscriptMutation delete_script() {
  return {core::userscripts::UserscriptMutation::Delete{core::ids::UserscriptId::generate(), 1}};
}

const core::ids::ProfileId kProfile = core::ids::ProfileId::generate();

class UserscriptChanges : public ActorTest {
 protected:
  // A reply that counts its calls and keeps the last outcome.
  UserscriptChangeReply counted_reply() {
    return [this](UserscriptMutationOutcome outcome) {
      std::lock_guard lock(mutex);
      ++replies;
      last_outcome = std::move(outcome);
    };
  }
  int reply_count() {
    std::lock_guard lock(mutex);
    return replies;
  }
  bool submit(core::userscripts::UserscriptMutation change) {
    return client->submit_userscript_change(kProfile, 1, std::move(change), counted_reply());
  }

  std::mutex mutex;
  int replies = 0;
  std::optional<UserscriptMutationOutcome> last_outcome;
};

TEST_F(UserscriptChanges, RefusedSourcesAreNeverQueuedAndTheirRepliesNeverCalled) {
  EXPECT_FALSE(submit(add_script(0)));
  EXPECT_FALSE(submit(add_script(kLargestSource + 1)));
  EXPECT_FALSE(submit({core::userscripts::UserscriptMutation::ReplaceSource{
      core::ids::UserscriptId::generate(), 1, std::make_shared<const std::string>("a\0b", 3)}}));
  ASSERT_TRUE(client->flush_store());
  EXPECT_EQ(reply_count(), 0);
}

TEST_F(UserscriptChanges, FourLargeChangesAreOutstandingUntilServedAndRepliesComeFirst) {
  auto& gate = block_actor();
  // The first reply submits while all four are still counted: refused.
  std::atomic<int> inner = -1;
  ASSERT_TRUE(client->submit_userscript_change(kProfile, 1, add_script(kLargestSource),
                                               [&](UserscriptMutationOutcome) {
                                                 inner = client->submit_userscript_change(kProfile, 1,
                                                                                          delete_script(),
                                                                                          counted_reply());
                                               }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(submit(add_script(kLargestSource)));
  EXPECT_FALSE(submit(delete_script()));
  EXPECT_FALSE(submit(add_script(1)));
  gate.release();
  ASSERT_TRUE(client->flush_store());
  EXPECT_EQ(inner.load(), 0);
  EXPECT_EQ(reply_count(), 3);
  // This hub keeps no catalog: the served change is answered with its failure, and the share is still given back.
  ASSERT_TRUE(last_outcome.has_value());
  EXPECT_EQ(last_outcome->code, UserscriptMutationCode::failed);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(submit(add_script(kLargestSource)));
  ASSERT_TRUE(client->flush_store());
  EXPECT_EQ(reply_count(), 7);
}

TEST_F(UserscriptChanges, AChangeThatCannotBeQueuedLeavesTheBudgetAsItWas) {
  auto& gate = block_actor();
  int filled = 0;
  while (client->send(StoreCommandKind::list_chats, [](StoreHub&) {})) ++filled;
  ASSERT_EQ(filled, 256);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(submit(add_script(kLargestSource)));
  gate.release();
  ASSERT_TRUE(client->flush_store());
  // Had a failed queueing kept its share, fewer than four would be admitted now.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(submit(add_script(kLargestSource)));
  ASSERT_TRUE(client->flush_store());
  EXPECT_EQ(reply_count(), 4);
}

TEST_F(UserscriptChanges, AStopIsNotHeldUpByAReplyThatSubmits) {
  auto& gate = block_actor();
  std::atomic<int> inner = -1;
  std::atomic<bool> inner_replied = false;
  ASSERT_TRUE(client->submit_userscript_change(kProfile, 1, delete_script(), [&](UserscriptMutationOutcome) {
    inner = client->submit_userscript_change(kProfile, 1, delete_script(),
                                             [&](UserscriptMutationOutcome) { inner_replied = true; });
  }));
  StopOutcome stopped{};
  std::thread stopper([&, deadline = clock.now() + 10s] { stopped = client->stop_storage_actor(deadline); });
  ASSERT_TRUE(clock.await_waiters(1));  // the stop holds the lock and waits for the shutdown's answer
  gate.release();
  stopper.join();
  EXPECT_EQ(stopped, StopOutcome::stopped);
  EXPECT_EQ(inner.load(), 0);
  EXPECT_FALSE(inner_replied.load());
  EXPECT_FALSE(submit(delete_script()));
}

}  // namespace userscript_changes_test
}  // namespace nomvel::store::test_support
