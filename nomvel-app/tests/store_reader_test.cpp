/*
 * Runs the store reader's queue with small jobs that log their names, and checks which jobs run,
 * in what order, and what is refused. Most tests queue first and start the thread afterwards, so
 * that the lanes and not the timing decide the order. Waits inside the queue use a manual clock
 * that a test moves by hand, while real time serves only to bound a hang. A drain refuses new jobs
 * and leaves the thread alive; a close ends it, and the Reader helper closes and joins on
 * destruction because its jobs point back into it.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "actor_support.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/platform/fakes.hpp"

namespace store_reader_test {

using namespace nomvel::app;
using namespace std::chrono_literals;
namespace base = nomvel::base;
using nomvel::core::Ulid;
using Kind = StoreReadKind;
using nomvel::app::test_support::queue_of;
using nomvel::app::test_support::Queued;

// A limit for a hang, not a delay: a passing test returns as soon as its condition holds.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 10s; }

// A reader over the lanes with a log of the jobs it ran, by name.
struct Reader {
  Reader() : queue(std::make_shared<StoreReaderQueue>(clock)) {}
  // Closing comes first, since the thread waits for work and would otherwise never end. The join
  // must come before the members go, because the running jobs use the mutex and the log.
  ~Reader() {
    close_store_reader_queue(*queue);
    // Several tests only fill the lanes and never start a thread.
    if (thread.joinable()) {
      EXPECT_TRUE(thread.join_until(soon()));
    }
  }

  // The job keeps its own copy of the name but a plain pointer to this Reader. It returns no
  // message, so the log is its only trace.
  StoreReadJob job(std::string name) {
    return [this, name](AppStorePort&) -> std::optional<ShellMessage> {
      std::lock_guard lock(mutex);
      ran.push_back(name);
      return std::nullopt;
    };
  }
  bool add(Kind kind, std::string name, Ulid key = {}) {
    return queue_store_read_job(*queue, kind, job(std::move(name)), key);
  }
  // Without a shell the weak pointer is empty, which suits jobs that return nothing to post.
  void start(std::weak_ptr<ShellSharedState> shell = {}) {
    thread = *base::Thread::start("nomvel-store-reader", [this, shell] {
      run_store_reader_thread(std::make_shared<AppStorePort>(), queue, shell);
    });
  }
  // Waits until the reader has run `count` jobs.
  std::vector<std::string> ran_after(std::size_t count) {
    const auto deadline = soon();
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // Returns a copy made under the lock. At the deadline it returns whatever has run so far,
        // so a missing job fails the caller's comparison and does not hang the test.
        if (ran.size() >= count || std::chrono::steady_clock::now() > deadline) return ran;
      }
      // Sleeps with the lock released, or no job could write its name.
      std::this_thread::sleep_for(1ms);
    }
  }

  // Declared before the queue, which is constructed with it and must not outlive it.
  nomvel::platform::ManualClock clock;
  std::shared_ptr<StoreReaderQueue> queue;
  base::Thread thread;
  std::mutex mutex;
  std::vector<std::string> ran;
};

// Twelve adds leave eight jobs: the repeated item A, the older batch and the first search are each
// replaced, and item C is cancelled. Export runs before history because the two share a lane and
// run in the order they were added.
TEST(StoreReader, TakesJobsInLaneOrderAndKeepsOnlyTheNewestOfASlot) {
  Reader reader;
  ASSERT_TRUE(reader.add(Kind::site_icons, "site icons"));
  ASSERT_TRUE(reader.add(Kind::item_icon, "item A", Ulid{0, 1}));
  ASSERT_TRUE(reader.add(Kind::item_icon, "item B", Ulid{0, 2}));
  ASSERT_TRUE(reader.add(Kind::item_icon, "item A again", Ulid{0, 1}));  // in place: A stays first
  ASSERT_TRUE(reader.add(Kind::icon_batch, "old batch"));
  ASSERT_TRUE(reader.add(Kind::icon_batch, "icon batch"));
  ASSERT_TRUE(reader.add(Kind::extension_data, "extension"));
  ASSERT_TRUE(reader.add(Kind::export_data, "export"));
  ASSERT_TRUE(reader.add(Kind::history, "history"));
  ASSERT_TRUE(reader.add(Kind::search, "first search"));
  ASSERT_TRUE(reader.add(Kind::search, "second search"));
  ASSERT_TRUE(reader.add(Kind::item_icon, "item C", Ulid{0, 3}));
  // Cancelled while still waiting, so item C must not appear in the log at all.
  cancel_item_icon_read(*reader.queue, Ulid{0, 3});
  reader.start();
  EXPECT_EQ(reader.ran_after(8), (std::vector<std::string>{"second search", "export", "history", "extension",
                                                           "icon batch", "item A again", "item B", "site icons"}));
}

TEST(StoreReader, LanesRefuseWhenFull) {
  const struct {
    Kind kind;
    std::size_t fits;
  } cases[] = {{Kind::history, 8}, {Kind::resource, 8}, {Kind::extension_data, 16}, {Kind::site_icons, 8}};
  // No thread is started, so nothing leaves a lane while it is being filled. Each case gets a new
  // Reader because some kinds share a lane and would use up each other's room.
  for (const auto& c : cases) {
    Reader reader;
    for (std::size_t i = 0; i < c.fits; ++i) ASSERT_TRUE(reader.add(c.kind, "job")) << int(c.kind) << " " << i;
    EXPECT_FALSE(reader.add(c.kind, "one too many")) << int(c.kind);
  }
  Reader reader;
  for (std::uint64_t n = 1; n <= 64; ++n) ASSERT_TRUE(reader.add(Kind::item_icon, "item", Ulid{0, n}));
  EXPECT_FALSE(reader.add(Kind::item_icon, "65th item", Ulid{0, 65}));
  // The lane is full with keys 1 to 64, yet key 64 is accepted again: it replaces the job waiting
  // in its slot and needs no new one.
  EXPECT_TRUE(reader.add(Kind::item_icon, "a waiting item", Ulid{0, 64}));
  // The command lane is shared by its four kinds.
  Reader shared;
  // Four kinds with two jobs each make eight, the limit that history or resource alone reaches
  // above, so the ninth is refused whatever its kind.
  for (Kind k : {Kind::history, Kind::bookmark, Kind::resource, Kind::export_data}) {
    ASSERT_TRUE(shared.add(k, "a"));
    ASSERT_TRUE(shared.add(k, "b"));
  }
  EXPECT_FALSE(shared.add(Kind::bookmark, "ninth"));
}

TEST(StoreReader, DrainWaitsForTheRunningJobThenRefusesAdds) {
  Reader reader;
  // The test holds the sending end and the job waits on the other, so the job stays in progress
  // for as long as the test needs it to.
  auto [release, released] = base::make_reply<bool>();
  auto started = base::make_reply<bool>();
  ASSERT_TRUE(queue_store_read_job(*reader.queue, Kind::history,
                                   [&, released = std::move(released),
                                    running = std::move(started.sender)](AppStorePort&) mutable -> std::optional<ShellMessage> {
                                     // Tells the test that the job is now running. Without it the
                                     // drain could begin before the job and simply drop it.
                                     running.send(true);
                                     (void)released.recv_until(soon());
                                     return std::nullopt;
                                   }));
  ASSERT_TRUE(reader.add(Kind::search, "search"));
  reader.start();
  // The search job runs first; then the blocking one.
  ASSERT_TRUE(started.receiver.recv_until(soon()).has_value());
  // Accepted because no drain has begun, but it cannot start behind the blocked job, so the drain
  // finds it waiting.
  ASSERT_TRUE(reader.add(Kind::site_icons, "dropped by the drain"));

  // Starts as true, so the false expected later can only have been written by the drain.
  bool drained = true;
  auto drain = *base::Thread::start("drain", [&] {
    drained = drain_store_read_lanes(*reader.queue, reader.clock, reader.clock.now() + 24s);
  });
  // The drain works out its deadline from the clock when it starts. If the clock were advanced
  // before it waits, the deadline would lie 24 seconds beyond the new time and never come.
  ASSERT_TRUE(reader.clock.await_waiters(1));
  // Refusal begins with the drain, not with its end: the drain is still waiting here.
  EXPECT_FALSE(reader.add(Kind::history, "after the drain"));
  reader.clock.advance(24s);
  ASSERT_TRUE(drain.join_until(soon()));
  EXPECT_FALSE(drained);  // the job still ran at the deadline
  // A drain with no time left answers at once while the job runs.
  EXPECT_FALSE(drain_store_read_lanes(*reader.queue, reader.clock, reader.clock.now()));

  release.send(true);
  // The release only lets the job return; the reader clears its busy state a moment later. So the
  // test asks repeatedly, each time with no time to wait.
  for (auto deadline = soon(); !drain_store_read_lanes(*reader.queue, reader.clock, reader.clock.now()) &&
                               std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(drain_store_read_lanes(*reader.queue, reader.clock, reader.clock.now()));
  // A completed drain does not reopen the lanes.
  EXPECT_FALSE(reader.add(Kind::search, "still refused"));
  EXPECT_FALSE(reader.thread.ended());  // the reader lives on until the close
  // The blocking job writes no name, so "search" alone shows that the waiting site icons job was
  // dropped.
  EXPECT_EQ(reader.ran_after(1), (std::vector<std::string>{"search"}));
}

// Models a reader that stopped in the middle of a job: busy is set by hand and no thread is there
// to clear it, so only the release can let the drains finish.
TEST(StoreReader, ReleasingTheLaneClearsBusyAndWakesEveryWaiterDespiteAPoisonedLock) {
  nomvel::platform::ManualClock clock;
  StoreReaderQueue queue(clock);
  queue.lanes.recover([](StoreReaderQueue::Lanes& lanes, bool) { lanes.busy = true; });
  std::array<bool, 2> drained{false, false};
  std::vector<base::Thread> drains;
  // Each thread writes to its own element through the reference, so the two results need no lock.
  // They are read only after both joins.
  for (bool& done : drained) {
    drains.push_back(*base::Thread::start("drain", [&] {
      // The clock is never advanced, so this deadline cannot pass and a true result must come from
      // the release.
      done = drain_store_read_lanes(queue, clock, clock.now() + 24h);
    }));
  }
  // Both drains must already be waiting, or the test would not show that one release wakes more
  // than one of them.
  ASSERT_TRUE(clock.await_waiters(2));
  const auto fail = [](StoreReaderQueue::Lanes&) -> int { throw std::runtime_error("job failed in the lock"); };
  // The exception passes out through the lock to the caller and leaves the lock poisoned, which is
  // the state the release has to cope with.
  EXPECT_THROW(static_cast<void>(queue.lanes.with(fail)), std::runtime_error);
  ASSERT_TRUE(queue.lanes.poisoned());

  release_store_reader_lane(queue);
  for (base::Thread& drain : drains) ASSERT_TRUE(drain.join_until(soon()));
  EXPECT_EQ(drained, (std::array<bool, 2>{true, true}));
  // Read through recover, which still gives access to the lanes after the lock has been poisoned.
  EXPECT_FALSE(queue.lanes.recover([](StoreReaderQueue::Lanes& lanes, bool) { return lanes.busy; }));
}

TEST(StoreReader, ChangesAreNotifiedOnlyToSubscribedProfiles) {
  Reader reader;
  auto shell = std::make_shared<ShellSharedState>(reader.clock);
  const nomvel::core::ids::ProfileId subscribed(Ulid{1, 1});
  const nomvel::core::ids::ProfileId other(Ulid{1, 2});
  set_extension_data_subscription(*reader.queue, subscribed, {true, false, true});
  // Subscribed first and then cleared, so the test covers a profile whose flags were removed and
  // not just one that was never known.
  set_extension_data_subscription(*reader.queue, other, {true, true, false});
  set_extension_data_subscription(*reader.queue, other, {});  // unsubscribed again
  EXPECT_EQ(profile_subscription_flags(*reader.queue, subscribed), (StoreChangeFlags{true, false, true}));
  EXPECT_FALSE(profile_subscription_flags(*reader.queue, other));

  // Plain messages: the mailbox merges nothing of their kind, so each post shows.
  auto marked = [](std::uint64_t marker) { return nomvel::app::test_support::message(nomvel::app::test_support::kPlain, marker); };
  const struct {
    nomvel::core::ids::ProfileId profile;
    StoreChangeKind kind;
  } jobs[] = {{subscribed, StoreChangeKind::history}, {subscribed, StoreChangeKind::resources},
              {other, StoreChangeKind::history}};
  // Each job uses two markers, the first for its result and the second for its change: 1 and 2, 3
  // and 4, 5 and 6. A marker missing from the mailbox thus names the message that was held back.
  std::uint64_t marker = 0;
  for (const auto& j : jobs) {
    const std::uint64_t result = ++marker;
    const std::uint64_t change = ++marker;
    // The markers and the row are captured by value because they change with each round, while the
    // job runs only after the loop.
    ASSERT_TRUE(queue_store_read_job(*reader.queue, Kind::history, [&, j, result, change](AppStorePort&) {
      return StoreReadOutput(marked(result), StoreReadChange{j.profile, j.kind, marked(change)});
    }));
  }
  // The reader gets only a weak pointer; the shared one in this test keeps the mailbox alive while
  // results are posted.
  reader.start(shell);
  const auto deadline = soon();
  while (queue_of(*shell).size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The history change of the subscribed profile follows its result; the others post their results alone.
  constexpr auto kPlain = nomvel::app::test_support::kPlain;
  // Marker 4 is missing because the subscription leaves resources out, and 6 because the other
  // profile is no longer subscribed.
  EXPECT_EQ(queue_of(*shell), (std::vector<Queued>{{kPlain, 1}, {kPlain, 2}, {kPlain, 3}, {kPlain, 5}}));
}

TEST(StoreReader, KeyStatesOutliveADrainAndAreBounded) {
  Reader reader;
  EXPECT_EQ(key_state(*reader.queue, Ulid{0, 1}), kNoKeyState);
  // State 0 is a stored value like any other and must be told apart from kNoKeyState, which means
  // that the key is not held.
  ASSERT_TRUE(set_key_state(*reader.queue, Ulid{0, 1}, 0));
  ASSERT_TRUE(set_key_state(*reader.queue, Ulid{0, 2}, 1));
  ASSERT_TRUE(set_key_state(*reader.queue, Ulid{0, 2}, 3));
  // No job is running, so the drain succeeds even with no time to wait. It empties the lanes but
  // must leave the key states alone.
  EXPECT_TRUE(drain_store_read_lanes(*reader.queue, reader.clock, reader.clock.now()));
  EXPECT_EQ(key_state(*reader.queue, Ulid{0, 1}), 0);
  EXPECT_EQ(key_state(*reader.queue, Ulid{0, 2}), 3);
  // Cancelling a key's read forgets its state.
  cancel_item_icon_read(*reader.queue, Ulid{0, 1});
  EXPECT_EQ(key_state(*reader.queue, Ulid{0, 1}), kNoKeyState);
  // Key 2 is still held, and keys 3 to kKeyStateLimit + 1 add kKeyStateLimit - 1 more, which fills
  // the table exactly. Key 1 does not count, since its cancel removed it.
  for (std::uint64_t n = 3; n <= kKeyStateLimit + 1; ++n) ASSERT_TRUE(set_key_state(*reader.queue, Ulid{0, n}, 1));
  EXPECT_FALSE(set_key_state(*reader.queue, Ulid{1, 0}, 1));
  // The refused key must leave nothing behind.
  EXPECT_EQ(key_state(*reader.queue, Ulid{1, 0}), kNoKeyState);
  EXPECT_TRUE(set_key_state(*reader.queue, Ulid{0, 3}, 0));  // a known key still changes
}

TEST(StoreReader, ClosingEndsAWaitingReaderAtOnce) {
  Reader reader;
  reader.start();
  // Makes sure the reader is idle and waiting, so that the close has to wake it. The clock is
  // never moved, so a timeout cannot end the wait in its place.
  ASSERT_TRUE(reader.clock.await_waiters(1));
  close_store_reader_queue(*reader.queue);
  EXPECT_TRUE(reader.thread.join_until(soon()));
  EXPECT_FALSE(reader.add(Kind::search, "after the close"));
}

}  // namespace store_reader_test
