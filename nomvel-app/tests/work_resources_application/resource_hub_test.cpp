/*
 * Checks the hub that owns page groups: registering resources, shutting the gate on faults, waking
 * tasks, running hold and hand-over steps, and releasing or winding down a page. Where a hub is
 * needed, a test builds a fresh SeatedPageTask, which ties a hub, one group, a notifier, a fake
 * page map and a fake page host together, so faults do not leak between cases. Many tests are
 * tables whose arrange function introduces a single flaw into that setup. The group's failed flag
 * and its live count are the shared state to watch: starting work raises the count, and finishing
 * it must lower the count exactly once. Hold tasks follow a fixed order of start, answer from the
 * page host, then poll.
 */
#include "nomvel/app/work_resources_application/resource_hub.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/seated_page_task.hpp"

namespace resource_hub_test {

using namespace nomvel::app::work_resources;
namespace base = nomvel::base;
namespace platform = nomvel::platform;
using nomvel::app::work_resources::testing::CountingTaskHandle;
using nomvel::app::work_resources::testing::SeatedPageTask;

// Leaving the callback by an exception is what poisons the lock. The exception is caught here, so
// the caller goes on with a poisoned lock and can look at how other code reacts to it.
template <class T>
void poison_lock(base::PoisonableLock<T>& lock) {
  try {
    static_cast<void>(lock.with([](T&) -> int { throw std::runtime_error("fault inside the lock"); }));
  } catch (const std::runtime_error&) {
  }
}

// The done flag is written before the resource is shared with any group, so registration sees it
// in its final state.
std::shared_ptr<GroupResource> resource(GroupResourceKind kind, std::uint64_t id, const PageIdentity& page,
                                        bool done = false) {
  auto made = std::make_shared<GroupResource>(kind, id, page);
  static_cast<void>(made->fields.with([&](ResourceFields& fields) { fields.done = done; }));
  return made;
}

// ---- registration ----

TEST(ResourceGroupRegistration, ThreeLiveRefuseAFourthUntilOneIsDone) {
  SeatedPageTask task;
  std::vector<std::shared_ptr<GroupResource>> held;
  for (std::uint64_t i = 0; i < 3; ++i) {
    held.push_back(resource(GroupResourceKind::LeaseHolder, i, task.page));
    // The answer pairs a code with the number of resources the group now holds: 5 and 1, then 5
    // and 2, then 5 and 3.
    EXPECT_EQ(register_group_resource(*task.group, GroupResourceKind::LeaseHolder, held.back()),
              (RegistrationAnswer{5, i + 1}));
  }
  EXPECT_FALSE(task.group->failed.load());
  // The group is full, so the code changes to 1 and the count stays at 3. Being refused is not
  // harmless: it also marks the group as failed.
  EXPECT_EQ(register_group_resource(*task.group, GroupResourceKind::HoldTask,
                                    resource(GroupResourceKind::HoldTask, 9, task.page)),
            (RegistrationAnswer{1, 3}));
  EXPECT_TRUE(task.group->failed.load());

  // Finishing the middle resource frees its place only when the next registration looks through
  // the group. It drops that one, leaving 2, and adds the new one, which gives 3 again. The failed
  // flag set by the earlier refusal does not keep the group from accepting it.
  static_cast<void>(held[1]->fields.with([](ResourceFields& fields) { fields.done = true; }));
  EXPECT_EQ(register_group_resource(*task.group, GroupResourceKind::HoldTask,
                                    resource(GroupResourceKind::HoldTask, 9, task.page)),
            (RegistrationAnswer{5, 3}));
}

TEST(ResourceGroupRegistration, WhatCountsAsFinished) {
  struct Case {
    std::string name;
    GroupResourceKind kind;
    bool done;
    bool result;
    bool poisoned;
    RegistrationAnswer answer;
    bool failed;
  };
  // Being done is enough for a hold task or an authoring resource to leave. A done lease holder
  // that still carries a result has to stay, as dropping it would lose the result, and a resource
  // whose lock is poisoned cannot be judged and stays too.
  const std::vector<Case> cases{
      {"done hold task leaves", GroupResourceKind::HoldTask, true, false, false, {5, 3}, false},
      {"done lease holder without a result leaves", GroupResourceKind::LeaseHolder, true, false, false, {5, 3}, false},
      {"done lease holder with a result stays", GroupResourceKind::LeaseHolder, true, true, false, {1, 3}, true},
      {"done authoring resource with a result leaves",
       GroupResourceKind::AuthoringFirst,
       true,
       true,
       false,
       {5, 3},
       false},
      {"poisoned resource stays and fails the group", GroupResourceKind::HoldTask, true, false, true, {1, 3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    auto third = resource(c.kind, 3, task.page, c.done);
    static_cast<void>(third->fields.with([&](ResourceFields& fields) {
      if (c.result) fields.result = ResourceResult{1};
    }));
    // Two unfinished hold tasks take two of the three places. Whether the fourth registration
    // succeeds then depends only on the third resource, the one the case is about.
    register_group_resource(*task.group, GroupResourceKind::HoldTask,
                            resource(GroupResourceKind::HoldTask, 1, task.page));
    register_group_resource(*task.group, GroupResourceKind::HoldTask,
                            resource(GroupResourceKind::HoldTask, 2, task.page));
    register_group_resource(*task.group, c.kind, third);
    // Poisoned only after it has been registered, so the failure is met by the next registration
    // when it looks through the group, and not by its own.
    if (c.poisoned) poison_lock(third->fields);
    EXPECT_EQ(register_group_resource(*task.group, GroupResourceKind::HoldTask,
                                      resource(GroupResourceKind::HoldTask, 4, task.page)),
              c.answer);
    EXPECT_EQ(task.group->failed.load(), c.failed);
    // A poisoned resource is left poisoned for its owner to see.
    EXPECT_EQ(third->fields.poisoned(), c.poisoned);
  }
}

// ---- hub locks, gate and lookup ----

TEST(ResourceHubLocks, APoisonedMapLockMakesTheHubUnhealthyForGood) {
  {
    SeatedPageTask task;
    EXPECT_TRUE(hub_is_healthy(*task.hub));
    task.hub->poison_page_map_for_testing();
    EXPECT_EQ(lock_application_resources(*task.hub, [](PageMap&) { return 1; }), std::unexpected(kResourceLockFailed));
    // Asked twice on purpose: the first answer must not clear the condition, so the hub stays
    // unhealthy.
    EXPECT_FALSE(hub_is_healthy(*task.hub));
    EXPECT_FALSE(hub_is_healthy(*task.hub));
    // The groups have a lock of their own, which still works. An unhealthy hub does not mean that
    // all of its locks are lost.
    EXPECT_TRUE(lock_resource_groups(*task.hub, [](auto&) { return 1; }).has_value());
  }
  {
    SeatedPageTask task;
    task.hub->poison_group_map_for_testing();
    // Here health is asked before anything tries the group lock, so the check has to find the
    // poisoned lock by itself instead of relying on an earlier failed lock attempt.
    EXPECT_FALSE(hub_is_healthy(*task.hub));
    EXPECT_EQ(lock_resource_groups(*task.hub, [](auto&) { return 1; }), std::unexpected(kResourceLockFailed));
    EXPECT_EQ(find_page_group(*task.hub, task.page), std::unexpected(kResourceLockFailed));
    EXPECT_FALSE(hub_is_healthy(*task.hub));
  }
}

TEST(ResourceHubLocks, GateAnswers) {
  // The arrange lambdas capture nothing, so they convert to plain function pointers and get all
  // they change from the task passed in. Gate value 5 means open and 0 means shut.
  struct Case {
    std::string name;
    void (*arrange)(SeatedPageTask&);
    std::uint8_t gate;
  };
  const std::vector<Case> cases{
      {"healthy hub, open group", [](SeatedPageTask&) {}, 5},
      {"unhealthy hub", [](SeatedPageTask& t) { t.notifier->set_fault(); }, 0},
      {"failed group", [](SeatedPageTask& t) { t.group->mark_failed(); }, 0},
      {"group state failed",
       [](SeatedPageTask& t) { static_cast<void>(t.group->state.with([](GroupState& s) { s.state = kGroupFailed; })); },
       0},
      {"poisoned group state lock", [](SeatedPageTask& t) { poison_lock(t.group->state); }, 0},
      {"poisoned lock of a registered resource",
       [](SeatedPageTask& t) {
         // The gate looks at the locks of registered resources, so this one has to be in the group
         // before it is poisoned. The local pointer ends with the lambda, and the group's own hold
         // keeps the resource there for the check.
         auto held = resource(GroupResourceKind::LeaseHolder, 1, t.page);
         register_group_resource(*t.group, GroupResourceKind::LeaseHolder, held);
         poison_lock(held->fields);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    c.arrange(task);
    EXPECT_EQ(hub_resource_gate(*task.hub, *task.group), c.gate);
  }
}

TEST(ResourceHubLocks, FindPageGroupNeedsTheWholeIdentity) {
  SeatedPageTask task;
  const auto found = find_page_group(*task.hub, task.page);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get(), task.group.get());
  // Parts 0 to 3 pick one of the four ids, and parts 4 and 5 map to generations 0 and 1. Each
  // round flips a single bit in one part, so a lookup that left out any of the six would find the
  // group and fail here.
  for (std::size_t part = 0; part < 6; ++part) {
    SCOPED_TRACE(part);
    PageIdentity other = task.page;
    if (part < 4) {
      other.ids[part][1] ^= 0x100;
    } else {
      other.generations[part - 4] ^= 0x100;
    }
    EXPECT_EQ(find_page_group(*task.hub, other), std::unexpected(kResourceNotFound));
  }
}

// ---- notification ----

TEST(HubNotification, TaskWakerOnlyWhenTheNotifiedFlagWasClear) {
  SeatedPageTask task;
  // Three notifications give two wakes. The first sets the notified flag and wakes the task, the
  // second finds the flag still set, and the third wakes again because take_notified cleared it in
  // between. The generation counts all three regardless.
  EXPECT_TRUE(notify_hub(*task.notifier));
  EXPECT_TRUE(notify_hub(*task.notifier));
  EXPECT_EQ(task.task_wakes.load(), 1);
  EXPECT_TRUE(task.notifier->take_notified());
  EXPECT_TRUE(notify_hub(*task.notifier));
  EXPECT_EQ(task.task_wakes.load(), 2);
  EXPECT_EQ(task.notifier->generation()->generation, 3u);
}

TEST(HubNotification, WakesLiveHandlesAndSkipsGoneOnes) {
  SeatedPageTask task;
  std::vector<std::shared_ptr<CountingTaskHandle>> live;
  for (int i = 0; i < 5; ++i) {
    live.push_back(std::make_shared<CountingTaskHandle>());
    ASSERT_TRUE(task.notifier->register_task_handle(live.back()));
  }
  {
    // The only owning pointer ends with this block. Registering does not keep a handle alive, so
    // the notification meets an entry whose handle is gone and must pass over it while still
    // waking the five live ones.
    auto gone = std::make_shared<CountingTaskHandle>();
    ASSERT_TRUE(task.notifier->register_task_handle(gone));
  }
  EXPECT_TRUE(notify_hub(*task.notifier));
  for (const auto& handle : live) EXPECT_EQ(handle->wakes.load(), 1);
}

TEST(HubNotification, AtMostEightHandlesAndGoneOnesMakeRoom) {
  SeatedPageTask task;
  std::vector<std::shared_ptr<CountingTaskHandle>> live;
  for (int i = 0; i < 8; ++i) {
    live.push_back(std::make_shared<CountingTaskHandle>());
    ASSERT_TRUE(task.notifier->register_task_handle(live.back()));
  }
  auto ninth = std::make_shared<CountingTaskHandle>();
  // All eight places belong to live handles, so the ninth is turned away. Once one of them is
  // dropped, the same handle gets in, and the earlier refusal has not made the hub unhealthy.
  EXPECT_FALSE(task.notifier->register_task_handle(ninth));
  live.pop_back();
  EXPECT_TRUE(task.notifier->register_task_handle(ninth));
  EXPECT_TRUE(hub_is_healthy(*task.hub));
}

TEST(HubNotification, Faults) {
  struct Case {
    std::string name;
    void (*arrange)(SeatedPageTask&);
    int handle_wakes;
    bool generation_raised;
  };
  // Every row must make the notification report failure and leave the hub unhealthy, yet the
  // remaining work is still done. Only a poisoned task list keeps the handle from waking, and only
  // a poisoned generation lock keeps the generation at its old value.
  const std::vector<Case> cases{
      {"poisoned task list wakes none", [](SeatedPageTask& t) { t.notifier->poison_task_list_for_testing(); }, 0, true},
      {"task waker reports failure", [](SeatedPageTask& t) { t.task_waker_answer = false; }, 1, true},
      {"fault flag already set", [](SeatedPageTask& t) { t.notifier->set_fault(); }, 1, true},
      {"poisoned generation lock", [](SeatedPageTask& t) { t.notifier->poison_generation_for_testing(); }, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    auto handle = std::make_shared<CountingTaskHandle>();
    ASSERT_TRUE(task.notifier->register_task_handle(handle));
    // Read before the notification, as the later check can only tell that waiters were signalled
    // by seeing the word differ from this one.
    const auto word = task.notifier->change_word();
    c.arrange(task);
    EXPECT_FALSE(notify_hub(*task.notifier));
    EXPECT_FALSE(hub_is_healthy(*task.hub));
    EXPECT_EQ(handle->wakes.load(), c.handle_wakes);
    // Waiters are woken even when the generation could not be raised.
    EXPECT_NE(task.notifier->change_word(), word);
    // Left out for the poisoned generation lock, where the generation was not raised and the
    // pointer-like result should not be dereferenced.
    if (c.generation_raised) {
      EXPECT_EQ(task.notifier->generation()->generation, 1u);
    }
  }
}

TEST(HubNotification, DeliverHubEvent) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> kinds;
    std::size_t queued;
    bool healthy;
  };
  // Kinds 7 and 8 are the ones let through. The channel holds two events, so in the last row the
  // third is lost and the hub becomes unhealthy.
  const std::vector<Case> cases{
      {"kind 7 is sent", {7}, 1, true},
      {"kind 8 is sent", {8}, 1, true},
      {"another kind faults", {6}, 0, false},
      {"a third event finds the channel full", {7, 8, 7}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    for (const auto kind : c.kinds) deliver_hub_event(task.hub_channel.sender, *task.notifier, HubEvent{kind, {}});
    EXPECT_EQ(task.task_wakes.load(), 1);
    // Refused events still notify. For 7, 8, 7 the generation reaches 3 although only two events
    // are queued, and the task is woken once because nothing clears the notified flag between
    // them.
    EXPECT_EQ(task.notifier->generation()->generation, c.kinds.size());
    EXPECT_EQ(hub_is_healthy(*task.hub), c.healthy);
    std::size_t queued = 0;
    while (task.hub_channel.receiver.try_recv()) ++queued;
    EXPECT_EQ(queued, c.queued);
  }
}

TEST(HubNotification, AClosedHubChannelFaults) {
  SeatedPageTask task;
  { auto gone = std::move(task.hub_channel.receiver); }
  // The receiver was moved into a block-local variable and destroyed there, so this send meets a
  // closed channel. The event cannot be delivered, and that has to be visible as an unhealthy hub.
  deliver_hub_event(task.hub_channel.sender, *task.notifier, HubEvent{7, {}});
  EXPECT_FALSE(hub_is_healthy(*task.hub));
}

// ---- the hold cell ----

TEST(HoldCellTest, OpenAndClose) {
  struct Case {
    std::uint8_t value;
    bool close;
    std::uint8_t answer;
    std::uint8_t after;
    int owner_wakes;
  };
  // Answers depend on the operation as well as on the value: a closed cell gives 3 when opened but
  // 2 when closed again. A busy cell gives 0 for both, keeps its value and wakes the owner once.
  // The only row that changes the cell is closing an open one.
  const std::vector<Case> cases{
      {kHoldCellOpen, false, 5, kHoldCellOpen, 0},    {kHoldCellClosed, false, 3, kHoldCellClosed, 0},
      {kHoldCellBusy, false, 0, kHoldCellBusy, 1},    {kHoldCellOpen, true, 5, kHoldCellClosed, 0},
      {kHoldCellClosed, true, 2, kHoldCellClosed, 0}, {kHoldCellBusy, true, 0, kHoldCellBusy, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + (c.close ? " close" : " open"));
    int wakes = 0;
    HoldCell cell([&] { ++wakes; });
    cell.value = c.value;
    EXPECT_EQ(c.close ? close_hold_cell(cell) : open_hold_cell(cell), c.answer);
    EXPECT_EQ(cell.value.load(), c.after);
    EXPECT_EQ(wakes, c.owner_wakes);
  }
}

// ---- page hold tasks ----

TEST(PageHoldTasks, AnUnfitHubRefusesAllButFormsThreeAndFour) {
  struct Case {
    std::string name;
    bool unhealthy;
    bool failed;
    std::uint8_t form;
    bool started;
  };
  // Forms 3 and 4 start although the hub is unhealthy or the group has failed, while forms 0 and 1
  // do not. Work of those two forms can therefore still run after a fault.
  const std::vector<Case> cases{
      {"healthy", false, false, 0, true},
      {"unhealthy form 0", true, false, 0, false},
      {"failed group form 1", false, true, 1, false},
      {"unhealthy form 3", true, false, 3, true},
      {"failed group form 4", false, true, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    if (c.unhealthy) task.notifier->set_fault();
    if (c.failed) task.group->mark_failed();
    const auto held = start_page_hold_task(task.hub, task.group, PageHoldRequest{c.form, {}}, task.page, 1);
    EXPECT_EQ(held.has_value(), c.started);
    EXPECT_EQ(task.page_host->started(), c.started ? 1u : 0u);
    if (!c.started) {
      EXPECT_EQ(held.error().code, kHoldCodeUnfit);
      // Turning a start away also marks the group as failed, so a hub that was merely unhealthy
      // leaves a failed group behind. A refused start leaves the live count at 0 and does not
      // reach the page host.
      EXPECT_TRUE(task.group->failed.load());
    }
    EXPECT_EQ(task.group->live.load(), c.started ? 1u : 0u);
  }
}

TEST(PageHoldTasks, ARefusedStartIsTheResultAndFailsTheGroup) {
  SeatedPageTask task;
  // The page host's own refusal code comes back as the first field of the failure, so the caller
  // sees 6 and not a general code.
  task.page_host->refusal = 6;
  const auto held = start_page_hold_task(task.hub, task.group, PageHoldRequest{0, {}}, task.page, 1);
  EXPECT_EQ(held, std::unexpected(HoldStartFailure{6, 1}));
  EXPECT_TRUE(task.group->failed.load());
  // Whatever was counted for the start has to be given back on this path. A count left behind
  // would make the group look busy and block its later release.
  EXPECT_EQ(task.group->live.load(), 0u);
  EXPECT_TRUE(task.group->sub_counts_clear());
}

TEST(PageHoldTasks, ARefusedRegistrationIsTheAnswer) {
  SeatedPageTask task;
  for (std::uint64_t i = 0; i < 3; ++i)
    register_group_resource(*task.group, GroupResourceKind::LeaseHolder,
                            resource(GroupResourceKind::LeaseHolder, i, task.page));
  // The registration's answer, code 1 with 3 resources held, is handed on unchanged as the
  // failure. Registration comes before the page host is asked, which is why nothing was started
  // there.
  EXPECT_EQ(start_page_hold_task(task.hub, task.group, PageHoldRequest{0, {}}, task.page, 9),
            std::unexpected(HoldStartFailure{1, 3}));
  EXPECT_EQ(task.page_host->started(), 0u);
  // Three resources are registered and the live count is still 0: registering does not raise it,
  // starting work does.
  EXPECT_EQ(task.group->live.load(), 0u);
}

TEST(PageHoldTasks, StepAnswers) {
  struct Case {
    std::string name;
    PageMapAnswer page_map;
    HoldStepAnswer answer;
    bool frees;
    bool fails;
  };
  // The page map's pair becomes the first and last field of the step's answer, so 4 with 7 gives
  // 4, 0, 7. The exception is 10, which turns into 12 with 3 in the middle and fails the group.
  // The group is freed by answer 0, or by answer 9 when its detail is 2.
  const std::vector<Case> cases{
      {"answer 0 frees the group", {0, 0}, {0, 0, 0}, true, false},
      {"answer 9 with detail 2 frees the group", {9, 2}, {9, 0, 2}, true, false},
      {"answer 9 with another detail", {9, 1}, {9, 0, 1}, false, false},
      {"answer 4", {4, 7}, {4, 0, 7}, false, false},
      {"the page map answers 10", {10, 5}, {12, 3, 5}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    // Cleared beforehand, so a group found free at the end was freed by the step itself.
    task.group->free = false;
    task.page_map->apply_answer = c.page_map;
    const auto held = start_page_hold_task(task.hub, task.group, PageHoldRequest{0, {}}, task.page, 1);
    ASSERT_TRUE(held.has_value());
    // The page host has not answered yet. The poll reports 11, applies nothing to the page map and
    // keeps the task in the live count.
    EXPECT_EQ(poll_page_hold_task(*held, 0), (HoldStepAnswer{11, 0, 0}));
    EXPECT_EQ(task.group->live.load(), 1u);
    ASSERT_TRUE(task.page_host->answer(0, PageHoldResult{1, {2}}));
    EXPECT_EQ(poll_page_hold_task(*held, 0), c.answer);
    EXPECT_EQ(task.page_map->applied.size(), 1u);
    EXPECT_EQ(task.group->free.load(), c.frees);
    EXPECT_EQ(task.group->failed.load(), c.fails);
    EXPECT_EQ(task.group->live.load(), 0u);
    // Finished once: a later step neither counts down again nor applies anything.
    EXPECT_EQ(poll_page_hold_task(*held, 0).answer, kHoldTaskFailed);
    EXPECT_EQ(task.group->live.load(), 0u);
    EXPECT_TRUE(task.group->sub_counts_clear());
    EXPECT_EQ(task.page_map->applied.size(), 1u);
  }
}

TEST(PageHoldTasks, APoisonedTaskLockAnswersFailed) {
  SeatedPageTask task;
  const auto held = start_page_hold_task(task.hub, task.group, PageHoldRequest{0, {}}, task.page, 1);
  ASSERT_TRUE(held.has_value());
  // The lock is poisoned after a good start, so the failure is met while polling. The poll must
  // answer that the task failed, and mark the group, instead of letting an exception out.
  poison_lock(held->task->fields);
  EXPECT_EQ(poll_page_hold_task(*held, 0).answer, kHoldTaskFailed);
  EXPECT_TRUE(task.group->failed.load());
}

TEST(PageHoldTasks, AHostGoneWithoutAResultEndsTheTask) {
  SeatedPageTask task;
  const auto held = start_page_hold_task(task.hub, task.group, PageHoldRequest{0, {}}, task.page, 1);
  ASSERT_TRUE(held.has_value());
  // Dropping the senders closes the result channel with nothing in it. The task must stop
  // reporting that it runs, or whoever polls it would wait forever. The check leaves open which
  // final answer is given, but the live count has to return to 0.
  task.page_host->senders.clear();
  EXPECT_NE(poll_page_hold_task(*held, 0).answer, kHoldTaskRunning);
  EXPECT_EQ(task.group->live.load(), 0u);
}

// ---- hand-over ----

TEST(HandOverSteps, FirstStepChecks) {
  struct Case {
    std::string name;
    void (*arrange)(SeatedPageTask&);
    std::uint8_t form;
    bool started;
  };
  // Form 2 is the second step. It accepts a group that is not free, since the first step has
  // already taken it, but it needs an idle group just as the first does.
  const std::vector<Case> cases{
      {"free idle group", [](SeatedPageTask&) {}, 0, true},
      {"form 1", [](SeatedPageTask&) {}, 1, true},
      {"gate shut", [](SeatedPageTask& t) { t.notifier->set_fault(); }, 0, false},
      {"live resource", [](SeatedPageTask& t) { t.group->count_up(0); }, 0, false},
      {"busy value", [](SeatedPageTask& t) { t.group->busy = 1; }, 0, false},
      {"not free", [](SeatedPageTask& t) { t.group->free = false; }, 0, false},
      {"second step skips the free check", [](SeatedPageTask& t) { t.group->free = false; }, 2, true},
      {"second step still needs an idle group", [](SeatedPageTask& t) { t.group->busy = 1; }, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    c.arrange(task);
    // Remembered because one case starts with a group that is not free. A refused start has to
    // leave the flag as it found it, whichever way it stood.
    const bool was_free = task.group->free.load();
    const auto held = start_hand_over_step(task.hub, task.page, HandOverHoldRequest{c.form, {1, 2}, true},
                                           PageHoldRequest{c.form, {}}, 5);
    EXPECT_EQ(held.has_value(), c.started);
    EXPECT_EQ(task.page_host->started(), c.started ? 1u : 0u);
    if (c.started) {
      EXPECT_FALSE(task.group->free.load());
      // Forms 0 and 1 begin a new hand-over in the page map, while form 2 resumes the one under
      // way. Exactly one of the two happens for each start.
      EXPECT_EQ(task.page_map->hand_over_starts.size(), c.form == 2 ? 0u : 1u);
      EXPECT_EQ(task.page_map->hand_over_resumes, c.form == 2 ? 1 : 0);
    } else {
      EXPECT_EQ(task.group->free.load(), was_free);
    }
  }
}

TEST(HandOverSteps, AHandOverStepWaitsForItsHoldAndFreesTheGroup) {
  SeatedPageTask task;
  const auto held =
      start_hand_over_step(task.hub, task.page, HandOverHoldRequest{1, {}, false}, PageHoldRequest{1, {}}, 5);
  ASSERT_TRUE(held.has_value());
  // The host's answer alone does not finish this task. It keeps running until the page map also
  // reports the hand-over as completed, and only then is the group freed and the live count
  // lowered.
  task.page_host->answer(0, PageHoldResult{});
  EXPECT_EQ(poll_page_hold_task(*held, 0).answer, kHoldTaskRunning);
  task.page_map->hand_over_completed = true;
  EXPECT_EQ(poll_page_hold_task(*held, 0).answer, kHoldTaskHandOverDone);
  EXPECT_TRUE(task.group->free.load());
  EXPECT_EQ(task.group->live.load(), 0u);
}

TEST(HandOverSteps, ApplicationResourceConditions) {
  // A fixed moment is enough, because the functions get the time as an argument. The deadline set
  // below is 5 seconds later, so the row that passes that very moment checks that reaching the
  // deadline is already too late.
  const auto now = Instant{} + std::chrono::seconds(10);
  struct Case {
    std::string name;
    bool second;
    HandOverStage stage;
    std::uint8_t mode;
    HandOverStart start;
    bool hold_ready;
    bool started;
  };
  const auto none = HandOverStage::None;
  const auto first_done = HandOverStage::FirstDone;
  // The first step needs stage None, the second needs FirstDone. The generation must equal 4 and
  // the step number must stay below 300, so 300 itself is refused. Modes 1 and 5 let the second
  // step run without a ready hold, while 0 and 6 do not. In the last row the hold is ready and
  // only the stage is wrong.
  const std::vector<Case> cases{
      {"first in stage 0", false, none, 0, {4, 1, now, false}, false, true},
      {"first in stage 2", false, first_done, 0, {4, 1, now, false}, false, false},
      {"first, other generation", false, none, 0, {5, 1, now, false}, false, false},
      {"first, step number at the limit", false, none, 0, {4, 300, now, false}, false, false},
      {"first, deadline reached", false, none, 0, {4, 1, now + std::chrono::seconds(5), false}, false, false},
      {"first while stopping", false, none, 0, {4, 1, now, true}, false, false},
      {"second, hold ready", true, first_done, 0, {4, 1, now, false}, true, true},
      {"second, hold not ready", true, first_done, 0, {4, 1, now, false}, false, false},
      {"second, mode 1 needs no ready hold", true, first_done, 1, {4, 1, now, false}, false, true},
      {"second, mode 5 needs no ready hold", true, first_done, 5, {4, 1, now, false}, false, true},
      {"second, mode 6 does", true, first_done, 6, {4, 1, now, false}, false, false},
      {"second in stage 0", true, none, 3, {4, 1, now, false}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    HandOverSubState sub;
    sub.deadline = now + std::chrono::seconds(5);
    sub.generation = 4;
    sub.stage = c.stage;
    sub.mode = c.mode;
    sub.step_limit = 300;
    const auto started = c.second ? start_hand_over_second(sub, task.hub, task.page, c.start, c.hold_ready, {}, 1)
                                  : start_hand_over_first(sub, task.hub, task.page, c.start, {}, {}, 1);
    EXPECT_EQ(started.has_value(), c.started);
    const auto running = c.second ? HandOverStage::SecondRunning : HandOverStage::FirstRunning;
    // A refused start must change nothing: the stage stays as it was and the step is not counted.
    // Otherwise a retry would begin from a stage that was never reached.
    EXPECT_EQ(sub.stage, c.started ? running : c.stage);
    EXPECT_EQ(sub.step_count, c.started ? 1u : 0u);
  }
}

// ---- release and settling ----

TEST(ReleasePage, Answers) {
  struct Case {
    std::string name;
    void (*arrange)(SeatedPageTask&);
    std::optional<ReleaseRefusal> refusal;
  };
  const auto closing = [](SeatedPageTask& t) {
    static_cast<void>(t.group->state.with([](GroupState& s) { s.closing = true; }));
  };
  // Live resources, a busy value and a group that is not marked as closing all give the same busy
  // refusal. When the page map refuses, its own code is kept, so 7 arrives as the second field
  // next to 3.
  const std::vector<Case> cases{
      {"live resources", [](SeatedPageTask& t) { t.group->count_up(1); }, kReleaseBusy},
      {"busy value", [](SeatedPageTask& t) { t.group->busy = 2; }, kReleaseBusy},
      {"may not close", [](SeatedPageTask&) {}, kReleaseBusy},
      {"page map refuses",
       [](SeatedPageTask& t) {
         static_cast<void>(t.group->state.with([](GroupState& s) { s.closing = true; }));
         t.page_map->remove_refusal = 7;
       },
       ReleaseRefusal{3, 7}},
      {"released", closing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    c.arrange(task);
    const auto released = release_page_from_hub(*task.hub, task.page);
    if (c.refusal) {
      EXPECT_EQ(released, std::unexpected(*c.refusal));
      // After a refusal the group is still found under its page, so the hub has not half removed
      // it and the release can be asked for again.
      EXPECT_TRUE(find_page_group(*task.hub, task.page).has_value());
    } else {
      ASSERT_TRUE(released.has_value());
      // A successful release hands the page's record to the caller, and by then the page is gone
      // from both the page map and the group lookup.
      EXPECT_EQ(released->get(), task.page_map->page_record.get());
      EXPECT_EQ(task.page_map->removed, std::vector<PageIdentity>{task.page});
      EXPECT_EQ(find_page_group(*task.hub, task.page), std::unexpected(kResourceNotFound));
    }
  }
}

TEST(ReleasePage, ClosingTheMapClosesEveryHeldRecord) {
  SeatedPageTask task;
  // Three different starting states, to show that closing the map closes each held record whatever
  // state it was in.
  for (std::uint8_t state : {0, 3, 5}) {
    task.page_map->held.push_back(std::make_shared<SharedPageRecord>());
    task.page_map->held.back()->state = state;
  }
  EXPECT_EQ(close_hub_page_map(*task.hub), kResourceGo);
  EXPECT_TRUE(task.page_map->closed);
  for (const auto& record : task.page_map->held) EXPECT_EQ(record->state.load(), kPageRecordClosed);

  // With the map's lock poisoned, the records cannot be reached, so closing reports the lock
  // failure instead of claiming success.
  task.hub->poison_page_map_for_testing();
  EXPECT_EQ(close_hub_page_map(*task.hub), kResourceLockFailed);
}

TEST(ReleasePage, HubSettled) {
  // A group counts as settled when it is closing and its state is 2. The cases below undo one
  // condition at a time.
  const auto settle = [](ResourceGroup& group) {
    static_cast<void>(group.state.with([](GroupState& s) {
      s.closing = true;
      s.state = 2;
    }));
  };
  struct Case {
    std::string name;
    void (*arrange)(SeatedPageTask&, ResourceGroup& second);
    bool settled;
  };
  const std::vector<Case> cases{
      {"every group settled", [](SeatedPageTask&, ResourceGroup&) {}, true},
      {"a group still open",
       [](SeatedPageTask&, ResourceGroup& g) { static_cast<void>(g.state.with([](GroupState& s) { s.state = 1; })); },
       false},
      {"a group not closing",
       [](SeatedPageTask&, ResourceGroup& g) {
         static_cast<void>(g.state.with([](GroupState& s) { s.closing = false; }));
       },
       false},
      {"a group with a live resource", [](SeatedPageTask&, ResourceGroup& g) { g.count_up(2); }, false},
      {"a group with a busy value", [](SeatedPageTask&, ResourceGroup& g) { g.busy = 1; }, false},
      {"a poisoned state lock", [](SeatedPageTask&, ResourceGroup& g) { poison_lock(g.state); }, false},
      {"the page map unsettled", [](SeatedPageTask& t, ResourceGroup&) { t.page_map->map_settled = false; }, false},
      {"an unhealthy hub", [](SeatedPageTask& t, ResourceGroup&) { t.notifier->set_fault(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    // A second group is added because one unsettled group must be enough to hold back the whole
    // hub, even when the seated page's group is settled.
    const auto second = *add_page_group(*task.hub, nomvel::app::work_resources::testing::seated_page(0x78));
    settle(*task.group);
    settle(*second);
    // Has to run after both groups are settled, or settling would overwrite the flaw the case puts
    // in.
    c.arrange(task, *second);
    EXPECT_EQ(hub_settled(*task.hub), c.settled);
  }
}

// ---- wind-down ----

class ScriptedAuthoring final : public AuthoringWindDown {
 public:
  // Recording the ids lets the test show that the second authoring form is wound down through this
  // interface, where the first form goes through the page map.
  PageMapAnswer wind_down_second_form(const PageIdentity&, std::uint64_t resource) override {
    wound.push_back(resource);
    return answer;
  }
  PageMapAnswer answer{kPageMapFound, 0};
  std::vector<std::uint64_t> wound;
};

TEST(WindDown, ByKind) {
  struct Case {
    std::string name;
    GroupResourceKind kind;
    bool gate_shut;
    PageMapAnswer live;
    PageMapAnswer end;
    ResourceAnswer answer;
    bool done;
  };
  const PageMapAnswer found{kPageMapFound, 0};
  // A shut gate does not stop the wind-down by itself: the page map is asked whether the page is
  // still live, and only a page that is gone ends it. Refusals give code 3 with the page map's
  // answer as detail, so 4 from the live check gives 3, 4 and a refused end of 6 gives 3, 6.
  const std::vector<Case> cases{
      {"authoring first form", GroupResourceKind::AuthoringFirst, false, found, found, {5, 0}, true},
      {"authoring, gate shut, page live", GroupResourceKind::AuthoringFirst, true, found, found, {5, 0}, true},
      {"authoring, gate shut, page gone", GroupResourceKind::AuthoringFirst, true, {4, 0}, found, {3, 4}, false},
      {"authoring, end refused", GroupResourceKind::AuthoringFirst, false, found, {6, 0}, {3, 6}, false},
      {"authoring second form", GroupResourceKind::AuthoringSecond, false, found, found, {5, 0}, true},
      {"lease holder", GroupResourceKind::LeaseHolder, false, found, found, {5, 0}, true},
      {"lease holder, gate shut, page gone", GroupResourceKind::LeaseHolder, true, {8, 0}, found, {3, 8}, false},
      {"lease holder, end refused", GroupResourceKind::LeaseHolder, false, found, {2, 0}, {3, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    ScriptedAuthoring authoring;
    auto held = resource(c.kind, 42, task.page);
    auto owner = base::make_channel<ResourceResult>(1);
    // Only the receiver moves into the resource. The sender stays in this local until the case is
    // over, because an owner that has gone away would fail the group.
    static_cast<void>(held->fields.with([&](ResourceFields& fields) { fields.owner = std::move(owner.receiver); }));
    // Raised by hand because registering a resource does not count it as live. Without this the
    // wind-down would have nothing to lower, and the check for 0 or 1 below would say nothing.
    task.group->count_up(c.kind == GroupResourceKind::LeaseHolder ? 2 : 1);
    register_group_resource(*task.group, c.kind, held);
    if (c.gate_shut) task.group->mark_failed();
    task.page_map->live_answer = c.live;
    task.page_map->end_answer = c.end;
    HoldCell cell([] {});
    const PageGrant grant{task.page, 1, 0, nullptr};
    const WindDownContext context{*task.hub, *task.group, 0, &authoring, &cell, &grant};
    EXPECT_EQ(wind_down_group_resource(GroupEntry{c.kind, held}, context), c.answer);
    const bool done = held->fields.with([](ResourceFields& fields) { return fields.done; }).value();
    EXPECT_EQ(done, c.done);
    // A wind-down that was refused leaves the resource counted, so the page still looks busy and
    // cannot be released before a later attempt succeeds.
    EXPECT_EQ(task.group->live.load(), c.done ? 0u : 1u);
    if (c.kind == GroupResourceKind::AuthoringSecond) {
      EXPECT_EQ(authoring.wound, std::vector<std::uint64_t>{42});
    }
    if (c.kind == GroupResourceKind::AuthoringFirst && c.answer.code == kResourceGo) {
      EXPECT_EQ(task.page_map->ended_work, std::vector<std::uint64_t>{42});
      EXPECT_EQ(task.page_map->ended, std::vector<std::uint64_t>{42});
    }
    if (c.kind == GroupResourceKind::LeaseHolder && c.answer.code == kResourceGo) {
      EXPECT_EQ(task.page_map->ended_leases, std::vector<std::uint64_t>{42});
    }
  }
}

TEST(WindDown, AHoldTaskIsStepped) {
  SeatedPageTask task;
  const auto held = start_page_hold_task(task.hub, task.group, PageHoldRequest{0, {}}, task.page, 1);
  ASSERT_TRUE(held.has_value());
  // Winding down a hold task means polling it, which needs no authoring interface, cell or grant,
  // so these stay at their defaults. The codes below are the ones a poll gives: running until the
  // host answers, then 0.
  const WindDownContext context{*task.hub, *task.group, 0};
  EXPECT_EQ(wind_down_group_resource(GroupEntry{GroupResourceKind::HoldTask, held->task}, context).code,
            kHoldTaskRunning);
  task.page_host->answer(0, PageHoldResult{});
  EXPECT_EQ(wind_down_group_resource(GroupEntry{GroupResourceKind::HoldTask, held->task}, context).code, 0);
  EXPECT_EQ(task.group->live.load(), 0u);
}

TEST(WindDown, AnOwnerResultOrAGoneOwnerFailsTheGroup) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "owner gone" : "result");
    SeatedPageTask task;
    auto owner = base::make_channel<ResourceResult>(1);
    ResourceFields fields;
    fields.owner = std::move(owner.receiver);
    // Nothing has been sent and the sender is still alive, so this call must leave the group as it
    // is. An empty channel is not the same as an owner that is gone.
    take_owner_result(fields, *task.group);
    EXPECT_FALSE(task.group->failed.load());
    if (!gone) {
      ASSERT_TRUE(owner.sender.try_send(ResourceResult{9}));
    }
    { auto sender = std::move(owner.sender); }
    // The sender is destroyed in both rounds, but a result sent beforehand is still in the channel
    // and must come out first. Either way the group fails, and only the stored result tells the
    // two rounds apart.
    take_owner_result(fields, *task.group);
    EXPECT_TRUE(task.group->failed.load());
    EXPECT_EQ(fields.result.has_value(), !gone);
  }
}

TEST(LeaseTarget, CheckAnswers) {
  struct Case {
    std::string name;
    std::uint8_t cell;
    bool gate_shut;
    std::uint8_t lease_state;
    ResourceAnswer answer;
  };
  // A closed cell and a lease that was not found both give code 3, with the page map's state 4 as
  // detail for the latter. A busy cell and a shut gate give 0 instead, so a caller can tell them
  // from a target that is closed or missing.
  const std::vector<Case> cases{
      {"usable", kHoldCellOpen, false, kPageMapFound, {5, 0}},
      {"not found", kHoldCellOpen, false, 4, {3, 4}},
      {"closed cell", kHoldCellClosed, false, kPageMapFound, {3, 0}},
      {"busy cell", kHoldCellBusy, false, kPageMapFound, {0, 0}},
      {"gate shut", kHoldCellOpen, true, kPageMapFound, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeatedPageTask task;
    HoldCell cell([] {});
    cell.value = c.cell;
    if (c.gate_shut) task.group->mark_failed();
    task.page_map->lease_state = c.lease_state;
    EXPECT_EQ(check_lease_target(cell, *task.hub, *task.group, PageGrant{task.page, 1, 0, nullptr}, 0), c.answer);
  }
}

}  // namespace resource_hub_test
