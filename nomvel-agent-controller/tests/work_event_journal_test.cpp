#include "nomvel/agent_controller/work_event_journal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "nomvel/platform/fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using namespace std::chrono_literals;

WorkEventBody journal_body(std::uint8_t kind, std::uint8_t mark = 0) {
  WorkEventBody body;
  body.kind = kind;
  body.payload[0] = mark;
  return body;
}

class WorkEventJournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<WorkEventJournal> make() {
    auto journal = create_work_event_journal(key, clock);
    EXPECT_TRUE(journal.has_value());
    return *journal;
  }
  platform::ManualClock clock;
  WorkEventJournalKey key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const ControllerFaultKind backpressure = ControllerFaultKind::of(FaultKind::Backpressure);
};

TEST_F(WorkEventJournalTest, EventsComeOutInOrderNumberedFromOneWithWholeMilliseconds) {
  auto journal = make();
  EXPECT_FALSE(take_work_event(*journal));
  EXPECT_FALSE(has_work_events(*journal));
  ASSERT_TRUE(push_work_event(*journal, journal_body(work_event_kind::kStepStarted, 1)));
  clock.advance(2s + 999'999ns);
  ASSERT_TRUE(push_work_event(*journal, journal_body(work_event_kind::kProgressOpened, 2)));
  clock.advance(1ns);
  ASSERT_TRUE(push_work_event(*journal, journal_body(34, 3)));
  EXPECT_TRUE(has_work_events(*journal));

  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{1, 0}, {2, 2'000}, {3, 2'001}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto event = take_work_event(*journal);
    ASSERT_TRUE(event) << i;
    EXPECT_EQ(event->key, key);
    EXPECT_EQ(event->body.payload[0], i + 1);
    EXPECT_EQ(event->sequence, expected[i].first);
    EXPECT_EQ(event->elapsed_ms, expected[i].second);
  }
  EXPECT_FALSE(take_work_event(*journal));
}

TEST_F(WorkEventJournalTest, ElapsedTimeNeitherWrapsNorGoesNegative) {
  using Duration = platform::Clock::time_point::duration;
  EXPECT_EQ(WorkEventJournal::elapsed_ms(Duration::max()),
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count()));
  EXPECT_EQ(WorkEventJournal::elapsed_ms(-5ms), 0u);
}

TEST_F(WorkEventJournalTest, AnOverflowClosesTheJournalForGood) {
  auto journal = make();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(push_work_event(*journal, journal_body(5))) << i;
  EXPECT_FALSE(work_event_journal_closed(*journal));
  EXPECT_EQ(push_work_event(*journal, journal_body(5)), std::unexpected(backpressure));
  EXPECT_TRUE(work_event_journal_closed(*journal));
  ASSERT_TRUE(take_work_event(*journal));
  EXPECT_EQ(push_work_event(*journal, journal_body(5)), std::unexpected(backpressure));
  // What was queued before the overflow is still read.
  int left = 0;
  while (take_work_event(*journal)) ++left;
  EXPECT_EQ(left, 63);
}

TEST_F(WorkEventJournalTest, ASpentSequenceRefusesButLeavesTheJournalOpen) {
  auto journal = make();
  set_next_work_event_sequence_for_testing(*journal, std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(push_work_event(*journal, journal_body(5)));
  EXPECT_EQ(push_work_event(*journal, journal_body(5)), std::unexpected(backpressure));
  EXPECT_FALSE(work_event_journal_closed(*journal));
  const auto event = take_work_event(*journal);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->sequence, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_FALSE(take_work_event(*journal));
}

// Counts how often the waker runs and how often it was copied: the journal wakes the one it stores.
struct CountingWaker {
  int* wakes;
  int* copies;
  CountingWaker(int* w, int* c) : wakes(w), copies(c) {}
  CountingWaker(const CountingWaker& other) : wakes(other.wakes), copies(other.copies) { ++*copies; }
  CountingWaker(CountingWaker&&) = default;
  void operator()() const { ++*wakes; }
};

TEST_F(WorkEventJournalTest, AWakerIsWokenAtOnceOnlyWhenEventsWait) {
  auto journal = make();
  int wakes = 0;
  int copies = 0;
  set_work_event_waker(*journal, CountingWaker(&wakes, &copies));
  EXPECT_EQ(wakes, 0);
  const int stored_copies = copies;
  ASSERT_TRUE(push_work_event(*journal, journal_body(5)));
  ASSERT_TRUE(push_work_event(*journal, journal_body(5)));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(copies, stored_copies);

  int second_wakes = 0;
  set_work_event_waker(*journal, CountingWaker(&second_wakes, &copies));
  EXPECT_EQ(second_wakes, 1);
  ASSERT_TRUE(push_work_event(*journal, journal_body(5)));
  EXPECT_EQ(second_wakes, 2);
  EXPECT_EQ(wakes, 2);  // the replaced waker is gone
}

TEST_F(WorkEventJournalTest, AReaderOnAnotherThreadSeesEveryEventInOrder) {
  auto journal = make();
  std::vector<std::uint64_t> seen;
  std::thread reader([&] {
    while (seen.size() < 64) {
      if (auto event = take_work_event(*journal)) seen.push_back(event->sequence);
    }
  });
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(push_work_event(*journal, journal_body(5)));
  reader.join();
  ASSERT_EQ(seen.size(), 64u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
}

}  // namespace
}  // namespace nomvel::agent_controller
