#include "nomvel/app/work_resources_controller/resource_controller.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nomvel/agent_controller/fault_site.hpp"
#include "support/resource_controller_fakes.hpp"

namespace resource_controller_test {

using namespace nomvel::app::work_resources;
namespace agent = nomvel::agent_controller;
using agent::HookFault;
using nomvel::app::work_resources::testing::ControlledPage;
using nomvel::app::work_resources::testing::CountingTaskHandle;

constexpr HookFault kOk{};
constexpr HookFault kContextLost{agent::kHookContextLost, 0};
constexpr HookFault kContract{agent::kHookContract, 0};

std::unexpected<HookFault> refused(HookFault fault) { return std::unexpected(fault); }
const HookPoll<Bytes> kPending{std::optional<Bytes>{}};
HookPoll<Bytes> got(Bytes bytes) { return std::optional<Bytes>(std::move(bytes)); }

// ---- the lease ----

TEST(ResourceControllerLease, ASecondLeaseIsRefusedAndItsWakerDropped) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  auto token = std::make_shared<int>(0);
  EXPECT_EQ(page.controller->acquire_lease([token] {}), kContextLost);
  EXPECT_EQ(token.use_count(), 1);
  // One lease is registered: seven more handles fill the list of eight.
  std::vector<std::shared_ptr<CountingTaskHandle>> handles;
  for (int i = 0; i < 8; ++i) {
    handles.push_back(std::make_shared<CountingTaskHandle>());
    EXPECT_EQ(page.notifier->register_task_handle(handles.back()), i < 7) << i;
  }
}

TEST(ResourceControllerLease, AFullNotifierListTripsTheHoldCell) {
  ControlledPage page;
  std::vector<std::shared_ptr<CountingTaskHandle>> handles;
  for (int i = 0; i < 8; ++i) {
    handles.push_back(std::make_shared<CountingTaskHandle>());
    ASSERT_TRUE(page.notifier->register_task_handle(handles.back()));
  }
  EXPECT_EQ(page.lease(), kContextLost);
  EXPECT_EQ(page.cell->value.load(), kHoldCellBusy);
  EXPECT_EQ(page.owner_wakes.load(), 1);
  EXPECT_FALSE(page.notifier->faulted());
}

TEST(ResourceControllerLease, GoneLeasesArePrunedBeforeTheCount) {
  ControlledPage page;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(page.notifier->register_task_handle(std::make_shared<CountingTaskHandle>()));
  EXPECT_EQ(page.lease(), kOk);
}

TEST(ResourceControllerLease, APoisonedListSetsTheHubFault) {
  ControlledPage page;
  page.notifier->poison_task_list_for_testing();
  EXPECT_EQ(page.lease(), kContextLost);
  EXPECT_TRUE(page.notifier->faulted());
}

// ---- currency and authority ----

TEST(ResourceControllerAuthority, TheStatusMapping) {
  struct Row {
    std::uint8_t status, detail;
    HookFault fault;
  };
  for (const Row& row : {Row{4, 9, {agent::kHookNative, 9}}, Row{0, 3, {agent::kHookContextLost, 3}},
                         Row{3, 1, {agent::kHookContextLost, 1}}, Row{5, 0, {agent::kHookContextLost, 0}}})
    EXPECT_EQ(status_fault(row.status, row.detail), row.fault) << int(row.status);
}

// A renewed grant (another deadline, or another target object of equal content) is no longer the controller's:
// every hook that checks authority answers "ContextLost", the hooks that check only the lease still work.
TEST(ResourceControllerAuthority, ARenewedGrantEndsAuthority) {
  for (const bool other_target : {false, true}) {
    ControlledPage page;
    ASSERT_EQ(page.lease(), kOk);
    if (other_target) {
      page.page_map->current_grant->target = std::make_shared<int>(1);
    } else {
      page.page_map->current_grant->deadline_ms = 20'000;
    }
    EXPECT_EQ(page.controller->check_authority(page.now()), kContextLost);
    EXPECT_EQ(page.controller->begin_action({{1}}, page.now()), kActionRefused);
    EXPECT_EQ(page.controller->begin_effect({{1}}, page.now()), refused(kContextLost));
    EXPECT_EQ(page.controller->request_snapshot_default(page.now()), kContextLost);
    EXPECT_EQ(page.controller->request_targeted_read_default({}, "a", 1, std::nullopt, page.now()), kContextLost);
    EXPECT_EQ(page.controller->forward_to_page_host(std::make_unique<agent::HostRequest>(agent::HookBytes{}), {}),
              kActionRefused);
    EXPECT_EQ(page.controller->read_page_target(page.now()), refused(kContextLost));
    EXPECT_NE(page.controller->resource_handle(), nullptr);
    EXPECT_EQ(page.controller->open_page_hold(), kOk);
    EXPECT_EQ(page.page_host->started(), 1U);
  }
}

TEST(ResourceControllerAuthority, APassedDeadlineCarriesTheStateAsPayload) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  EXPECT_EQ(page.controller->check_authority(page.now()), kOk);
  page.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(page.controller->check_authority(page.now()), (HookFault{agent::kHookContextLost, 4}));
}

TEST(ResourceControllerAuthority, AGroupNoLongerOpenIsMarkedFailed) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  static_cast<void>(page.group->state.with([](GroupState& state) { state.state = kGroupFailed; }));
  EXPECT_EQ(page.controller->check_authority(page.now()), kContextLost);
  EXPECT_TRUE(page.group->failed.load());
}

TEST(ResourceControllerAuthority, NoLeaseTripsTheCellOnEveryLeaseHook) {
  ControlledPage page;
  EXPECT_EQ(page.controller->await_action(page.now()), refused(kContextLost));
  EXPECT_EQ(page.cell->value.load(), kHoldCellBusy);
  EXPECT_EQ(page.controller->resource_handle(), nullptr);
  page.cell->value.store(kHoldCellClosed);
  EXPECT_EQ(page.controller->open_page_hold(), (HookFault{agent::kHookContextLost, 3}));
}

// ---- idle checks and fault sites ----

TEST(ResourceControllerIdle, EachContractNamesItsOwnSite) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  std::set<std::string> sites;
  const auto raised = [&](HookFault fault) {
    EXPECT_EQ(fault, kContract);
    const std::string site = agent::read_fault_site();
    EXPECT_NE(site.find("work_resources_controller"), std::string::npos) << site;
    sites.insert(site);
  };
  raised(page.controller->take_host_acknowledgement());
  raised(page.controller->await_action(page.now()).error());
  raised(page.controller->finish_effect());
  raised(page.controller->await_effect(page.now()).error());
  raised(page.controller->take_read_result(page.now()).error());
  raised(page.controller->take_page_hold_result(page.now()).error());
  // A read in flight makes the controller busy for the hooks that start something.
  ASSERT_EQ(page.controller->request_snapshot_default(page.now()), kOk);
  raised(page.controller->begin_effect({{1}}, page.now()).error());
  EXPECT_TRUE(page.controller->read_in_flight());
  raised(page.controller->request_snapshot_default(page.now()));
  raised(page.controller->request_targeted_read_default({}, "a", 1, std::string("text"), page.now()));
  EXPECT_EQ(sites.size(), 9U);
}

class CountedRequest final : public agent::HostRequest {
 public:
  explicit CountedRequest(int& destroyed) : HostRequest({1}), destroyed_(destroyed) {}
  ~CountedRequest() override { ++destroyed_; }

 private:
  int& destroyed_;
};

TEST(ResourceControllerIdle, ABusyControllerDestroysAForwardedRequest) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  ASSERT_EQ(page.controller->request_snapshot_default(page.now()), kOk);
  int destroyed = 0;
  EXPECT_EQ(page.controller->forward_to_page_host(std::make_unique<CountedRequest>(destroyed), {}), kActionRefused);
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(page.page_host->forwarded.empty());
  EXPECT_EQ(page.controller->take_host_acknowledgement(), kContract);
}

TEST(ResourceControllerIdle, AnAcceptedForwardIsAcknowledgedOnce) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  int destroyed = 0;
  EXPECT_EQ(page.controller->forward_to_page_host(std::make_unique<CountedRequest>(destroyed), {}), kHostAccepted);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(page.page_host->forwarded.size(), 1U);
  // The acknowledgement keeps the controller busy until it is taken.
  EXPECT_EQ(page.controller->begin_action({{1}}, page.now()), kActionRefused);
  EXPECT_EQ(page.controller->take_host_acknowledgement(), kOk);
  EXPECT_EQ(page.controller->take_host_acknowledgement(), kContract);
}

// ---- actions ----

TEST(ResourceControllerActions, BeginActionAnswers) {
  struct Row {
    const char* name;
    std::function<void(ControlledPage&)> arrange;
    std::uint8_t answer;
    bool tripped = false;
  };
  const std::vector<Row> rows = {
      {"not current", [](ControlledPage& p) { p.page_map->current_grant->grant = 8; }, kActionRefused},
      {"busy", [](ControlledPage& p) { ASSERT_EQ(p.controller->request_snapshot_default(p.now()), kOk); },
       kActionRefused},
      {"target refused",
       [](ControlledPage& p) {
         p.page_map->scripted_lease_states = {kPageMapFound, 0};
       },
       kActionTargetRefused},
      {"target past its deadline",
       [](ControlledPage& p) {
         p.page_map->scripted_lease_states = {kPageMapFound, 4};
       },
       4},
      {"no prepared action", [](ControlledPage& p) { p.services->prepares = false; }, kActionTargetRefused},
      {"waker refused", [](ControlledPage& p) { p.services->takes_waker = false; }, kActionTargetRefused, true},
      {"group full",
       [](ControlledPage& p) {
         for (std::uint64_t id = 1; id <= 3; ++id)
           register_group_resource(*p.group, GroupResourceKind::HoldTask,
                                   std::make_shared<GroupResource>(GroupResourceKind::HoldTask, id, p.page));
       },
       kActionUnregistered},
      {"handed back", [](ControlledPage& p) { p.page_host->hand_back = true; }, kActionKept},
      {"dispatched", [](ControlledPage&) {}, kActionDispatched},
  };
  for (const Row& row : rows) {
    ControlledPage page;
    ASSERT_EQ(page.lease(), kOk);
    row.arrange(page);
    EXPECT_EQ(page.controller->begin_action({{1, 2}}, page.now()), row.answer) << row.name;
    EXPECT_EQ(page.cell->value.load() == kHoldCellBusy, row.tripped) << row.name;
    const bool started = row.answer == kActionKept || row.answer == kActionDispatched;
    EXPECT_EQ(page.controller->action_in_flight(), started) << row.name;
    if (row.answer == kActionUnregistered) EXPECT_EQ(page.group->sub_counts[2].load(), 0U) << row.name;
  }
}

TEST(ResourceControllerActions, AResultThatCameAlreadyIsAppliedAtOnce) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  page.page_host->answer_at_once = std::vector<std::uint8_t>{4, 2};
  EXPECT_EQ(page.controller->begin_action({{1}}, page.now()), kActionDispatched);
  EXPECT_FALSE(page.controller->action_in_flight());
  ASSERT_EQ(page.services->noted.size(), 1U);
  EXPECT_EQ(page.group->live.load(), 0U);
}

TEST(ResourceControllerActions, AwaitActionPendsThenTakesTheOutcome) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  ASSERT_EQ(page.controller->begin_action({{1}}, page.now()), kActionDispatched);
  EXPECT_EQ(page.controller->await_action(page.now()), kPending);
  ASSERT_TRUE(page.page_host->action_senders.at(0).try_send({7, 7}).has_value());
  EXPECT_EQ(page.controller->await_action(page.now()), got(Bytes{7, 7}));
  EXPECT_FALSE(page.controller->action_in_flight());
  EXPECT_EQ(page.group->live.load(), 0U);
}

TEST(ResourceControllerActions, ARecordHandedBackFailsTheAwait) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  ASSERT_EQ(page.controller->begin_action({{1}}, page.now()), kActionDispatched);
  page.services->hands_back_record = true;
  ASSERT_TRUE(page.page_host->action_senders.at(0).try_send({7}).has_value());
  EXPECT_EQ(page.controller->await_action(page.now()), refused(kContextLost));
  EXPECT_TRUE(page.group->failed.load());
}

// ---- effects ----

TEST(ResourceControllerEffects, SettleWithoutAnEffectTripsTheCell) {
  ControlledPage page;
  EXPECT_EQ(page.controller->settle_effect_full({1}), kEffectNothing);
  EXPECT_EQ(page.cell->value.load(), kHoldCellBusy);
  page.cell->value.store(kHoldCellOpen);
  EXPECT_EQ(page.controller->settle_effect_short({1}), kEffectNothing);
  EXPECT_EQ(page.cell->value.load(), kHoldCellBusy);
}

TEST(ResourceControllerEffects, SettleAnswers) {
  struct Row {
    const char* name;
    bool follows, completes, host_fit;
    std::uint8_t page_map_answer;
    std::uint8_t answer;
    bool in_flight, failed;
  };
  for (const Row& row : {
           Row{"completion started", true, true, true, kPageMapFound, kEffectCompleting, false, false},
           Row{"page map refuses the result", true, true, true, 3, kEffectCompleting, false, true},
           Row{"no completion", true, false, true, kPageMapFound, kEffectKept, true, false},
           Row{"unhealthy hub", true, true, false, kPageMapFound, kEffectKept, true, false},
           Row{"nothing follows", false, true, true, kPageMapFound, kEffectNothing, false, false},
       }) {
    for (const bool full : {true, false}) {
      ControlledPage page;
      ASSERT_EQ(page.lease(), kOk);
      ASSERT_EQ(page.controller->begin_effect({{3}}, page.now()), Bytes{0x5a});
      page.services->follows = row.follows;
      page.services->completes = row.completes;
      page.services->effect_result_answer = row.page_map_answer;
      if (!row.host_fit) page.notifier->set_fault();
      const auto answer = full ? page.controller->settle_effect_full({9}) : page.controller->settle_effect_short({9});
      EXPECT_EQ(answer, row.answer) << row.name;
      EXPECT_EQ(page.controller->effect_in_flight(), row.in_flight) << row.name;
      EXPECT_EQ(page.group->failed.load(), row.failed) << row.name;
      EXPECT_EQ(page.page_host->completions.size(), row.answer == kEffectCompleting ? 1U : 0U) << row.name;
    }
  }
}

TEST(ResourceControllerEffects, AwaitEffectRebuildsAChangedContext) {
  for (const bool rebuilds : {true, false}) {
    ControlledPage page;
    ASSERT_EQ(page.lease(), kOk);
    ASSERT_TRUE(page.controller->begin_effect({{3}}, page.now()).has_value());
    EXPECT_EQ(page.controller->await_effect(page.now()), kPending);
    const PageContextRecord renewed{{9}, "New", "https://example.test/b"};
    if (rebuilds) page.services->rebuilt_context = renewed;
    page.authoring->wind_down = std::optional<EffectOutcome>(EffectOutcome{{1}, true});
    EXPECT_EQ(page.controller->await_effect(page.now()), got(Bytes{1}));
    EXPECT_FALSE(page.controller->effect_in_flight());
    EXPECT_EQ(page.controller->page_context() == renewed, rebuilds);
    EXPECT_EQ(page.cell->value.load() == kHoldCellBusy, !rebuilds);
  }
}

TEST(ResourceControllerEffects, FinishEffectEmptiesTheSlotOnlyWhenDone) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  ASSERT_TRUE(page.controller->begin_effect({{3}}, page.now()).has_value());
  page.authoring->finish_answer = ResourceAnswer{4, 2};
  EXPECT_EQ(page.controller->finish_effect(), (HookFault{agent::kHookNative, 2}));
  EXPECT_TRUE(page.controller->effect_in_flight());
  page.authoring->finish_answer = ResourceAnswer{};
  EXPECT_EQ(page.controller->finish_effect(), kOk);
  EXPECT_FALSE(page.controller->effect_in_flight());
}

// ---- reads ----

TEST(ResourceControllerReads, TheDefaultHooksPassTheDefaultBounds) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  ASSERT_EQ(page.controller->request_snapshot_default(page.now()), kOk);
  page.authoring->read_end = std::optional<ReadEnd>(ReadEnd{0, 2, std::nullopt});
  static_cast<void>(page.controller->take_read_result(page.now()));
  ASSERT_EQ(page.controller->request_targeted_read_default({}, "b", 2, std::string("t"), page.now()), kOk);
  const agent::ObservationBounds expected{{16384, 0, 128, 4, 16384, 0, 0, 1, 16384, 0, 128, 1}};
  ASSERT_EQ(page.services->bounds.size(), 2U);
  for (const auto& bounds : page.services->bounds) EXPECT_EQ(bounds, expected);
  EXPECT_EQ(page.authoring->read_kinds, (std::vector<std::uint8_t>{0, 1}));
}

TEST(ResourceControllerReads, ARefusedReadRequestCarriesItsStatus) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  page.services->read_refusal = 7;
  EXPECT_EQ(page.controller->request_snapshot_default(page.now()), (HookFault{agent::kHookContextLost, 7}));
  EXPECT_FALSE(page.controller->read_in_flight());
}

TEST(ResourceControllerReads, TakeReadResultAnswers) {
  struct Row {
    const char* name;
    bool targeted;
    ReadEnd end;
    std::function<void(ControlledPage&)> arrange;
    HookPoll<Bytes> answer;
  };
  const auto none = [](ControlledPage&) {};
  const std::vector<Row> rows = {
      {"anchor lost, texts unchanged",
       true,
       {0, 769, std::nullopt},
       none,
       refused({agent::kHookInspectionAnchorLost, 0})},
      {"anchor lost, a text changed",
       true,
       {0, 769, std::nullopt},
       [](ControlledPage& p) { p.services->target->second_text = "https://example.test/other"; },
       refused(kContextLost)},
      {"769 on a snapshot", false, {0, 769, std::nullopt}, none, refused({agent::kHookObservation, 1})},
      {"page gone", true, {1, 0, std::nullopt}, none, refused(kContextLost)},
      {"another code", false, {0, 0x0205, std::nullopt}, none, refused({agent::kHookObservation, 5})},
      {"assembly fails", false, {0, 0, Bytes{9, 9}}, none, refused({agent::kHookContext, 0})},
      {"delivered", false, {0, 0, Bytes{1, 2, 3}}, none, got(Bytes{0x0b, 0x5e})},
      {"delivered, authority gone",
       false,
       {0, 0, Bytes{1, 2, 3}},
       [](ControlledPage& p) { p.page_map->scripted_lease_states = {0}; },
       refused(kContextLost)},
  };
  for (const Row& row : rows) {
    ControlledPage page;
    ASSERT_EQ(page.lease(), kOk);
    ASSERT_EQ(row.targeted ? page.controller->request_targeted_read({{4}}, "a", 1, std::nullopt, {}, page.now())
                           : page.controller->request_snapshot({}, page.now()),
              kOk);
    EXPECT_EQ(page.controller->take_read_result(page.now()), kPending) << row.name;
    page.authoring->read_end = std::optional<ReadEnd>(row.end);
    row.arrange(page);
    EXPECT_EQ(page.controller->take_read_result(page.now()), row.answer) << row.name;
    EXPECT_FALSE(page.controller->read_in_flight()) << row.name;
  }
}

// ---- the page hold ----

TEST(ResourceControllerHold, OneHoldTaskUntilItsResultIsTaken) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  EXPECT_EQ(page.controller->open_page_hold(), kOk);
  EXPECT_EQ(page.controller->open_page_hold(), kOk);
  EXPECT_EQ(page.page_host->started(), 1U);
  EXPECT_EQ(page.controller->take_page_hold_result(page.now()), kPending);
  ASSERT_TRUE(page.page_host->answer(0, PageHoldResult{0, {}}));
  EXPECT_EQ(page.controller->take_page_hold_result(page.now()), got(Bytes{0, 0}));
  EXPECT_FALSE(page.controller->hold_in_flight());
  EXPECT_EQ(page.controller->open_page_hold(), kOk);
  EXPECT_EQ(page.page_host->started(), 1U);
  // With the hold taken, the controller hands out no handle.
  EXPECT_EQ(page.controller->resource_handle(), nullptr);
}

TEST(ResourceControllerHold, ARefusedHoldRequestTripsTheCell) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  page.services->accepts_hold = false;
  EXPECT_EQ(page.controller->open_page_hold(), kContextLost);
  EXPECT_EQ(page.cell->value.load(), kHoldCellBusy);
  EXPECT_EQ(page.page_host->started(), 0U);
}

TEST(ResourceControllerHold, TakingTheHoldFirstDropsAFinishedRead) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  ASSERT_EQ(page.controller->request_snapshot_default(page.now()), kOk);
  ASSERT_EQ(page.controller->open_page_hold(), kOk);
  EXPECT_EQ(page.controller->take_page_hold_result(page.now()), kPending);
  EXPECT_TRUE(page.controller->read_in_flight());
  page.authoring->read_end = std::optional<ReadEnd>(ReadEnd{0, 0, std::nullopt});
  EXPECT_EQ(page.controller->take_page_hold_result(page.now()), kPending);
  EXPECT_FALSE(page.controller->read_in_flight());
  EXPECT_TRUE(page.controller->hold_in_flight());
}

// ---- wakes ----

TEST(ResourceControllerWakes, ALeaseWakesTheAgentOncePerLook) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  notify_hub(*page.notifier);
  notify_hub(*page.notifier);
  EXPECT_EQ(page.agent_wakes.load(), 1);
  ASSERT_EQ(page.controller->check_authority(page.now()), kOk);
  notify_hub(*page.notifier);
  EXPECT_EQ(page.agent_wakes.load(), 2);
}

TEST(ResourceControllerWakes, TheRetainedLeaseWakerWakesTheLease) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  ASSERT_EQ(page.controller->open_page_hold(), kOk);
  ASSERT_EQ(page.services->lease_wakers.size(), 1U);
  page.services->lease_wakers[0]();
  EXPECT_EQ(page.agent_wakes.load(), 1);
}

TEST(ResourceControllerWakes, AClosedCellWakesNothing) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  ASSERT_EQ(close_hold_cell(*page.cell), kResourceGo);
  notify_hub(*page.notifier);
  EXPECT_EQ(page.agent_wakes.load(), 0);
}

TEST(ResourceControllerWakes, DroppingTheControllerTripsTheCellAndReleasesTheLease) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  ASSERT_EQ(page.controller->begin_action({{1}}, page.now()), kActionDispatched);
  const long group_refs = page.group.use_count();
  page.controller.reset();
  EXPECT_EQ(page.cell->value.load(), kHoldCellBusy);
  EXPECT_EQ(page.owner_wakes.load(), 1);
  EXPECT_LT(page.group.use_count(), group_refs);
  notify_hub(*page.notifier);
  EXPECT_EQ(page.agent_wakes.load(), 0);
}

TEST(ResourceControllerWakes, TheNotificationReportsAnUnhealthyHub) {
  ControlledPage page;
  ASSERT_EQ(page.lease(), kOk);
  ASSERT_EQ(page.controller->begin_action({{1}}, page.now()), kActionDispatched);
  ASSERT_EQ(page.services->notifications.size(), 1U);
  const WorkResourceNotification& waker = page.services->notifications[0];
  EXPECT_TRUE(waker.wake_by_ref().has_value());
  page.notifier->set_fault();
  EXPECT_EQ(waker.wake_by_ref(), std::unexpected(std::string_view("Work resource notification failed")));
}

}  // namespace resource_controller_test
