#include "nomvel/app/work_resources_application/page_lane_pump.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "page_task_items.hpp"

namespace page_lane_pump_test {

using namespace nomvel::app::work_resources;
using nomvel::app::work_resources::test_support::journal_item;
using namespace std::chrono_literals;
using nomvel::platform::ManualClock;

PageTaskCommand pump_command(std::uint8_t kind, std::uint8_t tag) {
  PageTaskCommand command;
  command.bytes[0] = kind;
  command.bytes[1] = tag;
  return command;
}

// A journal sink that reads the page task record from inside each operation, as the page runtime's sink may. The
// read runs on another thread with a bound, so a caller still holding the record's lock shows as a timed-out read
// instead of a hung test.
struct RecordReadingSink final : PageRequestSink {
  explicit RecordReadingSink(PageTaskRecord& r) : record(r) {}
  PageTaskRecord& record;
  bool write_publication = true;
  std::vector<std::pair<PageJournalItem, std::uint8_t>> decided;
  std::vector<PageJournalItem> published;
  int blocked_reads = 0;

  // The readers are joined only once the pump let go of the record, so a blocked one finishes instead of hanging.
  std::vector<std::thread> readers;
  ~RecordReadingSink() {
    for (auto& reader : readers) reader.join();
  }
  void read_record() {
    auto done = std::make_shared<std::promise<void>>();
    auto read = done->get_future();
    readers.emplace_back([this, done] {
      static_cast<void>(record.read_journal_items());
      done->set_value();
    });
    if (read.wait_for(10s) != std::future_status::ready) ++blocked_reads;
  }
  void decide_page_effect(const PageJournalItem& item, std::uint8_t effect_class) override {
    read_record();
    decided.emplace_back(item, effect_class);
  }
  bool request_page_publication(const PageJournalItem& item) override {
    read_record();
    published.push_back(item);
    return write_publication;
  }
};

struct PumpRecord {
  ManualClock clock;
  int wakes = 0;
  PageTaskRecord record{clock, [this] { ++wakes; }};
  template <class F>
  auto get(F&& f) {
    return record.with_fields([&](PageTaskFields& fields) { return f(fields); }).value();
  }
};

TEST(PageLanePumpRequests, HandsEffectAndPublicationOverWithNoLockHeld) {
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written);
    PumpRecord r;
    const auto effect = journal_item(4, 1);
    const auto publishable = journal_item(6, 2);
    ASSERT_TRUE(r.record.with_fields([&](PageTaskFields& f) {
      f.phase = PageTaskPhase::NeedsReview;
      f.journal_items = {effect, publishable};
    }).has_value());
    r.record.request_effect_decision(effect, 1);
    ASSERT_TRUE(r.record.with_fields([](PageTaskFields& f) { f.phase = PageTaskPhase::Ready; }).has_value());
    r.record.request_publication_of_item(publishable);
    ASSERT_EQ(r.wakes, 2);

    RecordReadingSink sink(r.record);
    sink.write_publication = written;
    ASSERT_TRUE(hand_page_requests_to_resource(r.record, sink));
    EXPECT_EQ(sink.blocked_reads, 0);
    ASSERT_EQ(sink.decided.size(), 1u);
    EXPECT_EQ(sink.decided[0].first, effect);
    EXPECT_EQ(sink.decided[0].second, 1);
    EXPECT_EQ(sink.published, std::vector{publishable});
    EXPECT_TRUE(r.get([](auto& f) { return f.effect_class == kEffectClassNone && f.effect_taken; }));
    EXPECT_EQ(r.get([](auto& f) { return f.publication_requested; }), !written);
    EXPECT_EQ(r.get([](auto& f) { return f.publication_taken; }), written);

    // The next pass hands over nothing new: the effect was taken, and only an unwritten publication goes again.
    ASSERT_TRUE(hand_page_requests_to_resource(r.record, sink));
    EXPECT_EQ(sink.decided.size(), 1u);
    EXPECT_EQ(sink.published.size(), written ? 1u : 2u);
  }
}

TEST(PageLanePumpRequests, PoisonedRecordHandsNothingOver) {
  PumpRecord r;
  EXPECT_ANY_THROW(r.record.with_fields([](PageTaskFields& f) -> int {
    f.effect_class = 0;
    throw std::runtime_error("half-written");
  }));
  RecordReadingSink sink(r.record);
  EXPECT_FALSE(hand_page_requests_to_resource(r.record, sink));
  EXPECT_TRUE(sink.decided.empty());
}

struct RecordingStarter final : PageFollowUpStarter {
  bool starts = true;
  std::vector<std::uint64_t> limits;
  bool start_published_follow_up(const PageOutputRequest&, std::uint64_t limit) override {
    limits.push_back(limit);
    return starts;
  }
};

struct CountingObserver final : PageEventObserver {
  std::vector<std::uint8_t> offered;
  void offer_refused_output(const PageOutputRequest& request) override { offered.push_back(request.kind); }
};

TEST(PageLanePumpOutput, StartsWithinTheHoldOrOffersTheRefusal) {
  auto observer = std::make_shared<CountingObserver>();
  install_page_event_observer(observer);
  struct Case {
    const char* name;
    std::chrono::seconds hold_left;
    bool starts;
    bool stopping;
    std::optional<std::uint64_t> limit;
  };
  const std::vector<Case> cases = {
      {"20 s left", 20s, true, false, 508'000},
      {"3 s left", 3s, true, false, 503'000},
      {"cannot start", 20s, false, false, 508'000},
      {"stopping", 20s, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observer->offered.clear();
    PumpRecord r;
    ASSERT_TRUE(r.record.with_fields([&](PageTaskFields& f) {
      f.phase = PageTaskPhase::Terminal;
      f.scoped = {true, kScopedStateOutput, 0};
      f.hold_deadline = r.clock.now() + c.hold_left;
    }).has_value());
    r.record.request_output({4, 0, {}}, 1);
    if (c.stopping) r.record.set_stop_requested();
    RecordingStarter starter;
    starter.starts = c.starts;
    ASSERT_TRUE(pump_output_request(r.record, starter, 500'000));
    EXPECT_EQ(starter.limits, c.limit ? std::vector{*c.limit} : std::vector<std::uint64_t>{});
    EXPECT_FALSE(r.get([](auto& f) { return f.output_request.has_value(); })) << "the request is gone either way";
    EXPECT_EQ(observer->offered.size(), c.starts ? 0u : 1u);
    EXPECT_EQ(r.record.take_output_list(), c.starts ? std::nullopt : std::optional(std::vector<std::uint8_t>{}));
  }
  install_page_event_observer(nullptr);
  PumpRecord r;
  RecordingStarter idle;
  ASSERT_TRUE(pump_output_request(r.record, idle, 0));
  EXPECT_TRUE(idle.limits.empty()) << "no request, no task";
}

struct RecordingDriver final : PageHandOverDriver {
  bool starts = true;
  std::optional<HandOverOutcome> result;
  std::vector<std::pair<int, std::uint32_t>> started;  // (step, generation)
  bool start_hand_over_first(std::uint32_t generation, const HandOverStepRequest&) override {
    started.emplace_back(1, generation);
    return starts;
  }
  bool start_hand_over_second(std::uint32_t generation) override {
    started.emplace_back(2, generation);
    return starts;
  }
  std::optional<HandOverOutcome> read_hand_over_result() override { return result; }
};

TEST(PageLanePumpHandOver, StepsStartAndClaimsBecomeThePendingValue) {
  const HandOverOutcome result{1, 2, 3, 4, true};
  struct Case {
    const char* name;
    HandOverStage stage;
    std::uint8_t step_kind;
    bool starts;
    bool claim;
    std::optional<HandOverOutcome> driver_result;
    std::vector<std::pair<int, std::uint32_t>> started;
    bool pending;
    bool stop;
  };
  const std::vector<Case> cases = {
      {"first step", HandOverStage::None, 0, true, false, result, {{1, 7}}, false, false},
      {"second step", HandOverStage::FirstDone, 2, true, false, result, {{2, 7}}, false, false},
      {"a start that fails", HandOverStage::None, 1, false, false, result, {{1, 7}}, false, true},
      {"claim equal to the result", HandOverStage::Done, 3, true, true, result, {}, true, false},
      {"claim not equal to the result", HandOverStage::Done, 3, true, true, HandOverOutcome{}, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpRecord r;
    ASSERT_TRUE(r.record.with_fields([&](PageTaskFields& f) {
      f.hand_over = {r.clock.now() + 60s, 7, c.stage, 0, false, false};
      f.hold_deadline = r.clock.now() + 120s;
    }).has_value());
    if (c.step_kind != kHandOverStepNone) r.record.request_hand_over_step(7, c.stage, {c.step_kind, 0, {}});
    if (c.claim) {
      ContinueClaim claim;
      claim.generation = 7;
      claim.deadline = r.clock.now() + 30s;
      claim.outcome = result;
      r.record.request_continue_after_hand_over(claim);
    }
    RecordingDriver driver;
    driver.starts = c.starts;
    driver.result = c.driver_result;
    std::optional<ContinueClaim> pending;
    ASSERT_TRUE(pump_hand_over_requests(r.record, driver, pending, 4'242));
    EXPECT_EQ(driver.started, c.started);
    EXPECT_EQ(pending.has_value(), c.pending);
    if (pending) EXPECT_EQ(pending->progress, 4'242u);
    EXPECT_EQ(r.record.stop_requested(), c.stop);
    EXPECT_EQ(r.get([](auto& f) { return f.step_request.kind; }), kHandOverStepNone) << "the request was taken";
  }
}

TEST(PageLanePumpPublish, CommandsMoveUntilTheQueueIsFullOrAnEndingCommand) {
  struct Case {
    const char* name;
    std::size_t ring;
    std::size_t queue;
    std::optional<std::size_t> ending_at;
    std::size_t moved;
  };
  const std::vector<Case> cases = {
      {"64 in the ring, 60 queued", 64, 60, std::nullopt, 4},
      {"80 in the ring, 60 queued", 80, 60, std::nullopt, 4},
      {"empty queue", 10, 0, std::nullopt, 10},
      {"full queue", 10, 64, std::nullopt, 0},
      {"kind 35 third", 10, 0, 2, 2},
      {"kind 35 first", 10, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<PageTaskCommand> ring, queue;
    for (std::size_t i = 0; i < c.ring; ++i) {
      ring.push_back(pump_command(c.ending_at == i ? kCommandEndsMove : 1, static_cast<std::uint8_t>(i)));
    }
    queue.resize(c.queue);
    move_page_commands(ring, queue);
    EXPECT_EQ(queue.size(), c.queue + c.moved);
    EXPECT_EQ(ring.size(), c.ring - c.moved);
    if (c.moved > 0) EXPECT_EQ(queue.back().bytes[1], c.moved - 1) << "the oldest move first";
    for (const auto& queued : queue) EXPECT_NE(queued.kind(), kCommandEndsMove);
  }
}

TEST(PageLanePumpPublish, FaultOutcomeAndBlocks) {
  const PageFault own{kFaultDeadline, {1, 0, 0, 0}};
  const PageFault scoped{kFaultContextLost, {2, 0, 0, 0}};
  EXPECT_EQ(published_page_fault(own, scoped), own);
  EXPECT_EQ(published_page_fault(std::nullopt, scoped), scoped);
  EXPECT_EQ(published_page_fault(std::nullopt, std::nullopt).kind, kFaultNone);

  EXPECT_EQ(published_page_outcome(kOutcomeNone, 1'024), kOutcomeCapacity);
  EXPECT_EQ(published_page_outcome(kOutcomeNone, 1'023), kOutcomeNone);
  EXPECT_EQ(published_page_outcome(5, 2'000), 5) << "the resource's own outcome wins";

  struct BlockCase {
    std::uint8_t decision;
    std::uint8_t publication;
    bool effect_freed;
    bool publication_freed;
  };
  for (const BlockCase c : {BlockCase{kStatusPending, kStatusPending, false, false}, BlockCase{1, kStatusPending, true, false},
                            BlockCase{kStatusPending, 3, false, true}}) {
    PageTaskFields fields;
    fields.effect_taken = true;
    fields.publication_taken = true;
    publish_page_request_blocks(fields, c.decision, c.publication, 9);
    EXPECT_EQ(!fields.effect_taken, c.effect_freed);
    EXPECT_EQ(!fields.publication_taken, c.publication_freed);
    EXPECT_EQ(fields.publication_code, 9);
  }

  PageTaskFields fields;
  const std::vector<PageJournalItem> items = {journal_item(1, 1), journal_item(2, 2)};
  EXPECT_TRUE(publish_page_journal_items(fields, items));
  EXPECT_FALSE(publish_page_journal_items(fields, items)) << "equal copies are left alone";
  EXPECT_TRUE(publish_page_journal_items(fields, {journal_item(1, 1), journal_item(2, 3)})) << "one item differs";
  EXPECT_TRUE(publish_page_journal_items(fields, {journal_item(1, 1)})) << "the count differs";
  EXPECT_EQ(fields.journal_items.size(), 1u);
}

}  // namespace page_lane_pump_test
