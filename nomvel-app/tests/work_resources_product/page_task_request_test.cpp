#include "nomvel/app/work_resources_product/page_task_request.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/shell/page_lanes.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_resources {
namespace {

using namespace std::chrono_literals;

constexpr PageId128 kKey{11, 12};
constexpr PageId128 kHoldKey{21, 22};

class HeaderTask final : public DurableTask {
 public:
  std::expected<DurableTaskHeader, PageFault> read_task_header() override {
    if (failure) return std::unexpected(*failure);
    return header;
  }
  DurableTaskHeader header;
  std::optional<PageFault> failure;
};

class HoldRecord final : public PageHoldRecord {
 public:
  HoldRecord(PageId128 key, PageId128 hold, bool active) : key_(key), hold_(hold), active_(active) {}
  PageId128 key() const override { return key_; }
  std::array<std::uint64_t, 2> header_words() const override { return {hold_[0], hold_[1]}; }
  bool page_hold_active() const override { return active_; }

 private:
  PageId128 key_, hold_;
  bool active_;
};

struct Requests {
  Requests() {
    task->header = DurableTaskHeader{kKey, 3, clock.now(), clock.now() + 1min, 4, true, false, kHoldKey};
    lane.parts = {shared, shared, std::make_shared<int>(2), std::make_shared<int>(3)};
    lane.deadline = clock.now() + 1min;
    lane.size = 5;
  }
  RequestStep build() { return build_page_task_request(task, kKey, 3, PageTaskRequest{}, nullptr, lane, clock); }
  BuiltPageTaskRequest built() { return build().value(); }

  platform::ManualClock clock;
  std::shared_ptr<HeaderTask> task = std::make_shared<HeaderTask>();
  std::shared_ptr<void> shared = std::make_shared<int>(1);
  LaneParts lane;
};

bool refused_with_contract_here(const RequestStep& step) {
  return !step && step.error().kind == kFaultContract &&
         agent_controller::read_fault_site().find("work_resources_product") != std::string::npos;
}

TEST(PageTaskRequestBuilding, EveryStepChecksWhatItIsGiven) {
  enum class Setup {
    Built,
    DeadlineJustPassed,
    OtherKey,
    OtherForm,
    LanePartsDiffer,
    FlagUnarmed,
    FlagArmed,
    HoldUnarmed,
    HoldClosed,
    HoldNoKey,
    HoldOtherKey,
    HoldExpired,
    HoldAttached,
    SecondLinkForm2,
    SecondLinkForm4,
    TimingEarlier,
    TimingEqual,
    TimingOtherHold
  };
  struct Case {
    Setup setup;
    bool accepted;
  };
  const Case cases[] = {
      {Setup::Built, true},          {Setup::DeadlineJustPassed, false}, {Setup::OtherKey, false},
      {Setup::OtherForm, false},     {Setup::LanePartsDiffer, false},    {Setup::FlagUnarmed, false},
      {Setup::FlagArmed, true},      {Setup::HoldUnarmed, false},        {Setup::HoldClosed, false},
      {Setup::HoldNoKey, false},     {Setup::HoldOtherKey, false},       {Setup::HoldExpired, false},
      {Setup::HoldAttached, true},   {Setup::SecondLinkForm2, false},    {Setup::SecondLinkForm4, true},
      {Setup::TimingEarlier, false}, {Setup::TimingEqual, true},         {Setup::TimingOtherHold, false},
  };
  for (const auto& c : cases) {
    Requests r;
    RequestStep step;
    const auto hold = [&](PageId128 key, bool active) {
      return attach_page_hold(r.built(), std::make_shared<HoldRecord>(key, kHoldKey, active));
    };
    const auto unarmed = [&] {
      BuiltPageTaskRequest b = r.built();
      b.header.armed = false;
      return b;
    };
    switch (c.setup) {
      case Setup::Built:
        step = r.build();
        break;
      case Setup::DeadlineJustPassed:
        r.clock.advance(1min);
        step = r.build();
        break;
      case Setup::OtherKey:
        step = build_page_task_request(r.task, PageId128{1, 1}, 3, PageTaskRequest{}, nullptr, r.lane, r.clock);
        break;
      case Setup::OtherForm:
        step = build_page_task_request(r.task, kKey, 2, PageTaskRequest{}, nullptr, r.lane, r.clock);
        break;
      case Setup::LanePartsDiffer:
        r.lane.parts[1] = std::make_shared<int>(1);
        step = r.build();
        break;
      case Setup::FlagUnarmed:
        step = set_request_flag(unarmed(), 1);
        break;
      case Setup::FlagArmed:
        step = set_request_flag(r.built(), 1);
        break;
      case Setup::HoldUnarmed:
        step = attach_page_hold(unarmed(), std::make_shared<HoldRecord>(kKey, kHoldKey, true));
        break;
      case Setup::HoldClosed: {
        BuiltPageTaskRequest b = r.built();
        b.header.closed = true;
        step = attach_page_hold(std::move(b), std::make_shared<HoldRecord>(kKey, kHoldKey, true));
        break;
      }
      case Setup::HoldNoKey: {
        BuiltPageTaskRequest b = r.built();
        b.header.hold_key.reset();
        step = attach_page_hold(std::move(b), std::make_shared<HoldRecord>(kKey, kHoldKey, true));
        break;
      }
      case Setup::HoldOtherKey:
        step = hold(PageId128{9, 9}, true);
        break;
      case Setup::HoldExpired:
        step = hold(kKey, false);
        break;
      case Setup::HoldAttached:
        step = hold(kKey, true);
        break;
      case Setup::SecondLinkForm2: {
        BuiltPageTaskRequest b = r.built();
        b.header.request_form = 2;
        step = attach_second_link(std::move(b), r.shared);
        break;
      }
      case Setup::SecondLinkForm4:
        step = attach_second_link(r.built(), r.shared);
        break;
      case Setup::TimingEarlier:
        step = update_request_timing(r.built(), RequestTiming{r.clock.now() - 1ms, kHoldKey, kKey});
        break;
      case Setup::TimingEqual:
        step = update_request_timing(r.built(), RequestTiming{r.clock.now(), kHoldKey, kKey});
        break;
      case Setup::TimingOtherHold:
        step = update_request_timing(r.built(), RequestTiming{r.clock.now(), PageId128{1, 2}, kKey});
        break;
    }
    if (c.accepted) {
      EXPECT_TRUE(step) << int(c.setup);
    } else {
      EXPECT_TRUE(refused_with_contract_here(step)) << int(c.setup);
    }
  }
}

TEST(PageTaskRequestBuilding, AnUnreadableHeaderIsItsOwnFailureAndASecondHoldReplacesTheFirst) {
  Requests r;
  r.task->failure = PageFault{kFaultDeadline, {4}};
  const RequestStep step = r.build();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), (PageFault{kFaultDeadline, {4}}));

  Requests twice;
  auto first = std::make_shared<HoldRecord>(kKey, kHoldKey, true);
  auto second = std::make_shared<HoldRecord>(kKey, kHoldKey, true);
  auto held = attach_page_hold(attach_page_hold(twice.built(), first).value(), second);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->page_hold, second);
}

TEST(PageTaskSubmission, SendsOneEntryOrNothing) {
  Requests r;
  auto shell = std::make_shared<ShellSharedState>(r.clock);
  auto built = update_request_timing(r.built(), RequestTiming{r.clock.now() + 5s, kHoldKey, kKey});
  ASSERT_TRUE(built);
  const auto submitted = submit_page_task(WeakShellActorHandle(shell), std::move(*built), r.clock);
  ASSERT_TRUE(submitted);
  const PageTaskFields fields = read_page_task_record(*submitted->record);
  EXPECT_EQ(fields.phase, PageTaskPhase::Attaching);
  EXPECT_EQ(fields.outcome, kOutcomeNone);
  EXPECT_EQ(fields.fault.kind, kFaultNone);
  EXPECT_EQ(fields.hold_deadline, r.clock.now());
  std::vector<ShellMessage> queued = close_shell_mailbox(*shell);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind(), kPageLaneRequestKind);
  const auto* entry = queued[0].attached<PageLaneEntry>(kPageLaneRequestAt);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->record, submitted->record);
  EXPECT_EQ(entry->deadline, r.clock.now() + 5s);
  EXPECT_EQ(entry->lane_key.size, 3) << "the size is capped at 3";
  EXPECT_TRUE(entry->request);

  // The mailbox is closed now: nothing is sent and no record kept.
  EXPECT_FALSE(submit_page_task(WeakShellActorHandle(shell), r.built(), r.clock));
  EXPECT_FALSE(submit_page_task(WeakShellActorHandle(), r.built(), r.clock)) << "a shell that is gone";
}

TEST(PageTaskRecords, ReadKeepAndWake) {
  platform::ManualClock clock;
  PageTaskRecord poisoned(clock, nullptr);
  try {
    static_cast<void>(poisoned.with_fields([](PageTaskFields&) -> int { throw std::runtime_error("poison"); }));
  } catch (const std::runtime_error&) {
  }
  const PageTaskFields read = read_page_task_record(poisoned);
  EXPECT_EQ(read.phase, PageTaskPhase::Uncertain);
  EXPECT_EQ(read.fault.kind, kFaultContract);

  auto a = std::make_shared<PageTaskRecord>(clock, nullptr);
  auto b = std::make_shared<PageTaskRecord>(clock, nullptr);
  std::optional<SequencedPageTaskRecord> slot;
  keep_newer_record(slot, {2, a});
  keep_newer_record(slot, {2, b});
  EXPECT_EQ(slot->record, a) << "a tie keeps the slot's";
  keep_newer_record(slot, {1, b});
  EXPECT_EQ(slot->record, a);
  keep_newer_record(slot, {3, b});
  EXPECT_EQ(slot->record, b);

  auto shell = std::make_shared<ShellSharedState>(clock);
  EXPECT_FALSE(wake_page_lane(shell));
  std::vector<ShellMessage> queued = close_shell_mailbox(*shell);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind(), 46);
  EXPECT_TRUE(wake_page_lane(shell)) << "closed";
  EXPECT_TRUE(wake_page_lane(std::weak_ptr<ShellSharedState>())) << "gone";
}

TEST(PageLaneGroups, AreMadeForEntriesWithADeadline) {
  PageLaneEntry entry;
  EXPECT_EQ(make_lane_group(entry).error(), kLaneGroupNoDeadline);
  entry.deadline = Instant{};
  for (const auto& [size, capacity] : {std::pair<std::uint8_t, std::size_t>{1, 1}, {3, 3}, {7, 3}}) {
    entry.lane_key.size = size;
    const auto group = make_lane_group(entry);
    ASSERT_TRUE(group);
    EXPECT_EQ((*group)->capacity, capacity);
    for (std::size_t i = 0; i < 3; ++i) {
      const PageJournalItem item;
      EXPECT_EQ(lane_group_enter(**group, PageId128{i, 0}, item), i < capacity ? kResourceGo : kLaneGroupRefused);
    }
  }
}

TEST(PageLaneEntries, PredicatesFollowTheRecordAndItsRecovery) {
  struct Case {
    const char* name;
    bool deadline, resource, finished, recovery_started, recovery_done, seat_released;
    bool has_work, reports, needs_drain;
  };
  const Case cases[] = {
      {"working", true, true, false, false, false, false, true, false, false},
      {"no deadline", false, true, false, false, false, false, false, false, false},
      {"no resource", true, false, false, false, false, false, false, false, false},
      {"finished", true, true, true, false, false, false, false, false, false},
      {"recovering", true, true, false, true, false, false, true, false, true},
      {"recovery done", true, true, false, true, true, false, false, true, false},
  };
  for (const auto& c : cases) {
    platform::ManualClock clock;
    PageLaneEntry entry;
    entry.record = std::make_shared<PageTaskRecord>(clock, nullptr);
    if (c.deadline) entry.deadline = clock.now();
    if (c.resource) {
      entry.resource = std::make_unique<ApplicationResource>();
      entry.resource->recovery.started = c.recovery_started;
      entry.resource->recovery.closed = c.recovery_done;
      entry.resource->seat_released = c.seat_released;
    }
    if (c.finished) entry.record->set_closed();
    EXPECT_EQ(entry_has_work(entry), c.has_work) << c.name;
    EXPECT_EQ(entry_recovery_reports(entry), c.reports) << c.name;
    EXPECT_EQ(entry_needs_drain(entry), c.needs_drain) << c.name;
  }
}

}  // namespace
}  // namespace nomvel::app::work_resources
