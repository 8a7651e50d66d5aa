/*
 * Drives the page-lane functions with a scripted Work side. Each test builds a `Lanes` rig, admits
 * requests, sets flags in `actions->tasks`, and runs a pass, a release, a settling or a shutdown.
 * It then checks the live lanes, the queue, the refusals and the diagnostic lines. The task number
 * ties a request to its script, its call counts and its refusal. Time is the rig's clock, so waits
 * and deadlines are exact.
 */
#include "nomvel/app/shell/page_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/private_windows.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "nomvel/base/log_line.hpp"
#include "agent_owner_fake.hpp"
#include "shell_areas_fixture.hpp"

namespace page_lanes_test {

using namespace nomvel::app;
using namespace nomvel::app::test_support;
using namespace std::chrono_literals;
namespace base = nomvel::base;
using time_point = nomvel::platform::Clock::time_point;

// The Work side of each task, by task number: its answers to the shell's questions and what the shell did to it.
struct Task {
  // The defaults describe a task that is still running: it can progress and would finish if asked,
  // and nothing else is true of it yet.
  bool done = false, lost = false, busy = false, settled = false, can_progress = true, stalled = false;
  bool outcome_pending = false, holds_page = false, finishes = true;
  int starts = 0, releases = 0, give_ups = 0;
};
// The defaulted comparison lets a test check the whole refusal list at once: which tasks, in which
// order and for which cause.
struct Refusal {
  std::uint64_t task = 0;
  PageLaneRefusal cause = PageLaneRefusal::Busy;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};
// Each answer is looked up with `operator[]`, so a task the test has not scripted gets a default
// `Task` on the first question.
struct Actions : PageLaneActions {
  std::optional<PageLaneRequest> build_request(ShellMessage&) override { return std::nullopt; }
  void start(PageLaneRequest& lane) override { ++tasks[lane.task].starts; }
  void step(PageLaneRequest&) override {}
  void release(PageLaneRequest& lane) override { ++tasks[lane.task].releases; }
  // The deadline is ignored and the scripted answer comes at once, so this call itself moves no
  // time.
  bool finish_until(PageLaneRequest& lane, time_point) override { return tasks[lane.task].finishes; }
  void refuse(PageLaneRequest request, PageLaneRefusal cause, const PageLaneCounters&) override {
    refusals.push_back({request.task, cause});
  }
  std::shared_ptr<PageGroupCoordinator> create_group_coordinator(const PageGroupKey& group) override {
    // A null coordinator is how the shell learns that the group cannot start; admission then
    // refuses with `GroupStart`.
    if (!groups_start) return nullptr;
    return std::make_shared<PageGroupCoordinator>(group);
  }
  void give_up(PageLaneRequest& lane) override { ++tasks[lane.task].give_ups; }
  bool done(const PageLaneRequest& l) override { return tasks[l.task].done; }
  bool lost(const PageLaneRequest& l) override { return tasks[l.task].lost; }
  bool busy(const PageLaneRequest& l) override { return tasks[l.task].busy; }
  bool settled(const PageLaneRequest& l) override { return tasks[l.task].settled; }
  bool can_progress(const PageLaneRequest& l) override { return tasks[l.task].can_progress; }
  bool stalled(const PageLaneRequest& l) override { return tasks[l.task].stalled; }
  bool outcome_pending(const PageLaneRequest& l) override { return tasks[l.task].outcome_pending; }
  bool holds_page(const PageLaneRequest& l) override { return tasks[l.task].holds_page; }

  std::map<std::uint64_t, Task> tasks;
  std::vector<Refusal> refusals;
  bool groups_start = true;
};

// The generation the rig's profile retains; a request built on another one, such as 6, is refused
// as `Stale`.
constexpr std::uint64_t kSnapshot = 5;

struct Lanes : ShellAreasRig {
  Lanes() {
    // The policy must be registered first, because the next line dereferences the entry it looks
    // up.
    EXPECT_TRUE(register_profile_policy(state, kProfileA));
    profile_policy(state, kProfileA)->status.retained_generation = kSnapshot;
    state.page_lanes.actions = actions;
    base::install_work_diagnostic_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink captures `this`, so it has to be removed before the rig's `lines` go away.
  ~Lanes() { base::install_work_diagnostic_sink({}); }

  // Without a group the request asks for the solo lane. The key's instant comes from the clock, so
  // requests built before and after an advance carry different instants even for the same group
  // number.
  PageLaneRequest request(std::uint64_t task, std::optional<std::uint64_t> group = std::nullopt,
                          std::uint8_t size = 5) {
    PageLaneRequest r = page_lane_request(kSnapshot);
    r.task = task;
    if (group) {
      PageGroupKey key;
      key.instant = clock.now() + 1min;
      key.ids[0] = nomvel::core::Ulid{9, *group};
      key.size = size;
      r.group = key;
    }
    return r;
  }
  void admit(PageLaneRequest r) { admit_page_lane_request(state, std::move(r)); }
  // Matches by prefix, so a test can leave off trailing counters. A prefix that ends in a number
  // also matches longer numbers: `live=1` would count a line with `live=10`.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::vector<std::uint64_t> live() const {
    std::vector<std::uint64_t> out;
    for (const auto& lane : state.page_lanes.live) out.push_back(lane.task);
    return out;
  }

  // The state holds the same object, so a flag that a test changes here is seen at the shell's
  // next question.
  std::shared_ptr<Actions> actions = std::make_shared<Actions>();
  std::vector<std::string> lines;
};

TEST(PageLanes, AGroupSeatsAtMostThreePagesAndTheFourthWaitsForASeat) {
  Lanes lanes;
  // The key's size is 5, yet only tasks 1 to 3 get lanes: the limit of three seats holds even for
  // a larger group.
  for (std::uint64_t task = 1; task <= 4; ++task) lanes.admit(lanes.request(task, 1, 5));
  EXPECT_EQ(lanes.live(), (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_EQ(lanes.state.page_lanes.queue.size(), 1u);
  // The line reads `queued=0` although the queue now holds one request: the counters are taken
  // before the request joins it.
  EXPECT_EQ(lanes.lines, (std::vector<std::string>{"work: phase=page_lane event=waiting live=3 settled=0 lost=0 "
                                                   "queued=0 unsettled=0 group_failed=0 group_sealed=0"}));
  // The first task is done and settles: its lane leaves the group and the waiting request takes the seat.
  lanes.actions->tasks[1].done = true;
  lanes.actions->tasks[1].settled = true;
  lanes.clock.advance(250ms);
  EXPECT_TRUE(run_page_lane_pass(lanes.state));
  EXPECT_EQ(lanes.live(), (std::vector<std::uint64_t>{2, 3, 4}));
  // `live=2` is the count between the two steps: task 1 has left and task 4 has not yet taken the
  // seat.
  EXPECT_EQ(lanes.count("work: phase=page_lane event=left_group lost=false live=2"), 1u);
  EXPECT_EQ(lanes.count("work: phase=page_lane event=seated waited_ms=250"), 1u);
  // A request that waits again is not announced again.
  lanes.admit(lanes.request(5, 1, 5));
  static_cast<void>(run_page_lane_pass(lanes.state));
  // One line for task 4 and one for task 5; the extra pass adds none.
  EXPECT_EQ(lanes.count("work: phase=page_lane event=waiting"), 2u);
  EXPECT_EQ(lanes.state.page_lanes.queue.size(), 1u);
  EXPECT_EQ(lanes.actions->tasks[4].starts, 1);
}

// A private session's end drops its profile's queued requests (refused `Discarded`) and keeps the others in order.
TEST(PageLanes, DroppingAProfilesWorkDiscardsOnlyItsQueuedRequests) {
  Lanes lanes;
  const nomvel::core::ids::ProfileId secret(nomvel::core::Ulid{7, 7});
  // Requests go straight into the queue, past admission, so no lane has to run. The even tasks, 2
  // and 4, belong to the dropped profile.
  for (std::uint64_t task = 1; task <= 5; ++task) {
    PageLaneRequest r = lanes.request(task);
    if (task % 2 == 0) r.profile = secret;
    lanes.state.page_lanes.queue.push_back(std::move(r));
  }
  drop_profile_work(lanes.state, secret);
  EXPECT_EQ(lanes.actions->refusals, (std::vector<Refusal>{{2, PageLaneRefusal::Discarded},
                                                           {4, PageLaneRefusal::Discarded}}));
  std::vector<std::uint64_t> queued;
  for (const auto& r : lanes.state.page_lanes.queue) queued.push_back(r.task);
  EXPECT_EQ(queued, (std::vector<std::uint64_t>{1, 3, 5}));
  // A second drop finds nothing of that profile left, so the refusals stay at two.
  drop_profile_work(lanes.state, secret);
  EXPECT_EQ(lanes.actions->refusals.size(), 2u);
}

TEST(PageLanes, ARequestOfAnotherGroupWaitsAndTheQueueHoldsEight) {
  Lanes lanes;
  lanes.admit(lanes.request(1, 1, 1));
  // Tasks 2 to 9 are eight requests for group 2, which fill the queue while group 1 runs; task 10
  // is the first one too many.
  for (std::uint64_t task = 2; task <= 9; ++task) lanes.admit(lanes.request(task, 2));
  EXPECT_EQ(lanes.state.page_lanes.queue.size(), 8u);
  EXPECT_TRUE(lanes.actions->refusals.empty());
  lanes.admit(lanes.request(10, 2));
  EXPECT_EQ(lanes.actions->refusals, (std::vector<Refusal>{{10, PageLaneRefusal::QueueFull}}));
  EXPECT_EQ(lanes.count("work: phase=page_lane event=refused cause=QueueFull live=1 settled=0 lost=0 queued=8"), 1u);

  // At shutdown every queued request is refused as discarded, with the refusal line.
  discard_page_lane_queue(lanes.state);
  EXPECT_TRUE(lanes.state.page_lanes.queue.empty());
  EXPECT_EQ(lanes.actions->refusals.size(), 9u);
  // Starts at 1 because entry 0 is the `QueueFull` refusal of task 10; the eight discarded ones
  // follow it.
  for (std::size_t i = 1; i < lanes.actions->refusals.size(); ++i) {
    EXPECT_EQ(lanes.actions->refusals[i].cause, PageLaneRefusal::Discarded);
  }
  EXPECT_EQ(lanes.count("work: phase=page_lane event=refused cause=Discarded"), 8u);
}

TEST(PageLanes, AShutdownDiscardsTheQueueAndLetsEveryLaneGo) {
  Lanes lanes;
  lanes.admit(lanes.request(1, 1, 1));
  // Task 2 names the running group but still waits, as that group has size 1 and task 1 holds the
  // seat. Task 3 waits for another group.
  lanes.admit(lanes.request(2, 1, 1));
  lanes.admit(lanes.request(3, 2));
  ASSERT_EQ(lanes.state.page_lanes.queue.size(), 2u);
  ShutdownHooks hooks;
  ::testing::internal::CaptureStderr();
  static_cast<void>(shut_down_shell(lanes.state, hooks, lanes.clock.now() + 24s, nullptr));
  static_cast<void>(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lanes.actions->refusals,
            (std::vector<Refusal>{{2, PageLaneRefusal::Discarded}, {3, PageLaneRefusal::Discarded}}));
  // Both lines still show `live=1`, so the queue is discarded before the running lane is let go.
  EXPECT_EQ(lanes.count("work: phase=page_lane event=refused cause=Discarded live=1"), 2u);
  // Releasing may be asked more than once on the way down, but giving up has to happen exactly
  // once.
  EXPECT_GE(lanes.actions->tasks[1].releases, 1);
  EXPECT_EQ(lanes.actions->tasks[1].give_ups, 1);
  EXPECT_TRUE(lanes.state.page_lanes.live.empty());
  EXPECT_TRUE(lanes.state.page_lanes.queue.empty());
}

TEST(PageLanes, AWaitingRequestIsRefusedWhileALaneIsUnsettled) {
  Lanes lanes;
  lanes.admit(lanes.request(1, 1, 1));
  lanes.actions->tasks[1].outcome_pending = true;
  lanes.actions->tasks[1].busy = true;  // released but not settled: the group stays
  release_page_lanes(lanes.state);
  ASSERT_EQ(lanes.state.page_lanes.released.size(), 1u);
  // While group 1's lane was merely live, a request for group 2 would wait. With a released lane
  // that is still unsettled it is refused at once and does not enter the queue.
  lanes.admit(lanes.request(2, 2));
  EXPECT_EQ(lanes.actions->refusals, (std::vector<Refusal>{{2, PageLaneRefusal::Unsettled}}));
  EXPECT_TRUE(lanes.state.page_lanes.queue.empty());
}

TEST(PageLanes, TheSoloLaneRunsAloneAndAClosedGroupSaysSo) {
  Lanes lanes;
  lanes.admit(lanes.request(1));
  ASSERT_TRUE(lanes.state.page_lanes.solo);
  // A request without a group is refused as `Busy` instead of queued, whereas the group request
  // after it may wait.
  lanes.admit(lanes.request(2));
  lanes.admit(lanes.request(3, 1));  // a group waits while the solo lane runs
  EXPECT_EQ(lanes.actions->refusals, (std::vector<Refusal>{{2, PageLaneRefusal::Busy}}));
  EXPECT_EQ(lanes.state.page_lanes.queue.size(), 1u);

  // Once the solo task finished, the group is seated; when its lane is done and idle the group closes (the settled
  // solo lane is gone by then).
  lanes.state.page_lanes.solo->owner->finished = true;
  lanes.actions->tasks[1].settled = true;
  step_solo_lane(lanes.state);
  static_cast<void>(run_page_lane_pass(lanes.state));
  EXPECT_EQ(lanes.live(), std::vector<std::uint64_t>{3});
  lanes.admit(lanes.request(4));  // no group key while a group runs
  EXPECT_EQ(lanes.actions->refusals.back(), (Refusal{4, PageLaneRefusal::Busy}));
  lanes.actions->tasks[3].done = true;
  // A lost lane still leaves the group, and the loss is carried into the closing line as `lost=1`.
  lanes.actions->tasks[3].lost = true;
  release_page_lanes(lanes.state);
  EXPECT_FALSE(lanes.state.page_lanes.coordinator);
  EXPECT_EQ(lanes.count("work: phase=page_lane event=left_group lost=true live=0"), 1u);
  EXPECT_EQ(lanes.count("work: phase=page_lane event=group_closed lost=1"), 1u);
}

// Each row spoils an otherwise admissible request. Rows that spoil two things prove the order:
// with an active owner and a cancelled request the answer is `Busy`, so that check comes before
// `GivenUp`.
TEST(PageLanes, AdmissionRefusesInItsOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table capture nothing and reach the rig and
    // the request through their arguments.
    void (*arrange)(Lanes&, PageLaneRequest&) = nullptr;
    PageLaneRefusal cause;
  };
  const std::vector<Case> cases = {
      {"owner registered", [](Lanes& l, PageLaneRequest& r) {
         l.state.page_lanes.lifecycle_owner = std::make_shared<ScriptedLifecycleOwner>();
         r.owner->cancelled = true;  // Busy comes first
       }, PageLaneRefusal::Busy},
      // An owner registered while no agent context is open does not make the lanes busy.
      {"owner idle", [](Lanes& l, PageLaneRequest& r) {
         auto idle = std::make_shared<ScriptedLifecycleOwner>();
         idle->is_active = false;
         l.state.page_lanes.lifecycle_owner = idle;
         r.owner->cancelled = true;
       }, PageLaneRefusal::GivenUp},
      {"Work holds a resource", [](Lanes& l, PageLaneRequest& r) {
         l.state.page_lanes.work_resources = std::make_unique<ScriptedResources>();
         r.owner->cancelled = true;
       }, PageLaneRefusal::Busy},
      // A record held while no Work holds a resource does not make the lanes busy.
      {"Work holds none", [](Lanes& l, PageLaneRequest& r) {
         auto idle = std::make_unique<ScriptedResources>();
         idle->is_active = false;
         l.state.page_lanes.work_resources = std::move(idle);
         r.owner->cancelled = true;
       }, PageLaneRefusal::GivenUp},
      {"cancelled", [](Lanes&, PageLaneRequest& r) { r.owner->cancelled = true; }, PageLaneRefusal::GivenUp},
      {"closing", [](Lanes&, PageLaneRequest& r) { r.owner->closing = true; }, PageLaneRefusal::GivenUp},
      {"other snapshot", [](Lanes&, PageLaneRequest& r) { r.policy_snapshot = kSnapshot + 1; },
       PageLaneRefusal::Stale},
      {"no snapshot", [](Lanes& l, PageLaneRequest&) {
         profile_policy(l.state, kProfileA)->status.retained_generation.reset();
       }, PageLaneRefusal::Stale},
      {"other engine", [](Lanes&, PageLaneRequest& r) { r.engine_port = &r; }, PageLaneRefusal::Stale},
      {"deadline passed", [](Lanes& l, PageLaneRequest& r) { r.deadline = l.clock.now(); }, PageLaneRefusal::Stale},
      {"group cannot start", [](Lanes& l, PageLaneRequest&) { l.actions->groups_start = false; },
       PageLaneRefusal::GroupStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each row keeps an owner, a resource record or a cleared generation from
    // reaching the next row.
    Lanes lanes;
    PageLaneRequest r = lanes.request(1, 1);
    c.arrange(lanes, r);
    lanes.admit(std::move(r));
    EXPECT_EQ(lanes.actions->refusals, (std::vector<Refusal>{{1, c.cause}}));
    EXPECT_TRUE(lanes.state.page_lanes.live.empty());
  }
}

TEST(PageLanes, AStandstillGivesUpTheFirstUnfinishedLaneAndSealsTheGroup) {
  Lanes lanes;
  lanes.admit(lanes.request(1, 1));
  lanes.admit(lanes.request(2, 1));
  lanes.actions->tasks[1].can_progress = false;
  lanes.actions->tasks[2].can_progress = false;
  // Neither task can progress, but the first lane's owner has finished, so the settling passes
  // over `live[0]` and gives up `live[1]`, which is task 2.
  lanes.state.page_lanes.live[0].owner->finished = true;
  settle_page_lanes(lanes.state);
  EXPECT_FALSE(lanes.state.page_lanes.live[0].given_up);
  EXPECT_TRUE(lanes.state.page_lanes.live[1].given_up);
  EXPECT_EQ(lanes.actions->tasks[2].give_ups, 1);
  EXPECT_TRUE(lanes.state.page_lanes.coordinator->sealed.load());
  // A sealed group takes no new member.
  lanes.admit(lanes.request(3, 1));
  // Only two lanes are live in a group of size 5, so it is the seal and not a lack of seats that
  // keeps task 3 waiting.
  EXPECT_EQ(lanes.state.page_lanes.queue.size(), 1u);
}

// The rows show the order of the settling: the solo lane, then the released lanes, then the
// owner's proof. A step that fails ends it with false, and the owner is not asked.
TEST(PageLanes, TheAgentBrowserLifecycleSettlesTheLanesWithinTheDeadline) {
  struct Case {
    const char* name;
    bool holds_page;
    bool solo;
    bool solo_finishes;
    bool released_finishes;
    bool owner_proves;
    bool expected;
    int owner_asked;
    // Time from the start to the deadline; a negative value means the deadline has passed before
    // the settling begins.
    std::chrono::milliseconds left = 20ms;
  };
  const std::vector<Case> cases = {
      {"idle lanes and owner", false, false, true, true, true, true, 1},
      {"a page held to the deadline", true, false, true, false, true, false, 0},
      // Past its deadline the settling does not wait at all for the held page.
      {"a page held past the deadline", true, false, true, false, true, false, 0, -1ms},
      {"a released lane that does not finish", false, false, true, false, true, false, 0},
      {"a solo lane that does not finish", false, true, false, true, true, false, 0},
      {"a finished solo lane ends the step", false, true, true, true, false, true, 0},
      {"an owner without its proof", false, false, true, true, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    // Admitted before the owner is registered below, because an active owner would make admission
    // refuse the request as `Busy`.
    lanes.admit(lanes.request(1, 1));
    // Set directly, since admission refuses a request without a group while a group runs.
    if (c.solo) lanes.state.page_lanes.solo = lanes.request(7);
    lanes.actions->tasks[1].busy = c.holds_page;
    lanes.actions->tasks[1].holds_page = c.holds_page;
    lanes.actions->tasks[1].finishes = c.released_finishes;
    lanes.actions->tasks[7].finishes = c.solo_finishes;
    auto owner = std::make_shared<ScriptedLifecycleOwner>();
    owner->proves = c.owner_proves;
    lanes.state.page_lanes.lifecycle_owner = owner;
    lanes.state.page_lanes.lifecycle_owner_registered = true;
    const auto start = lanes.clock.now();
    EXPECT_EQ(settle_agent_browser_lifecycle(lanes.state, start + c.left), c.expected);
    EXPECT_EQ(owner->asked, c.owner_asked);
    EXPECT_TRUE(lanes.state.page_lanes.live.empty());
    // When the solo lane does not finish, the settling stops before it gives up task 1, although
    // that lane has already left `live`.
    EXPECT_EQ(lanes.actions->tasks[1].give_ups, c.solo && !c.solo_finishes ? 0 : 1);
    // Time passes only while a page is still held, and only up to the deadline.
    EXPECT_EQ(lanes.clock.now(), c.holds_page ? std::max(start + c.left, start) : start);
  }
}

}  // namespace page_lanes_test
