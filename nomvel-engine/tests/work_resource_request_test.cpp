// The Work resource request task over real operation records, the real reservation ledger and a real agent host's
// table; the view build, the timers and the media step are recorded, and fail where a case needs them to.

#include "nomvel/engine/work_resource_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"
#include "nomvel/platform/fakes.hpp"
#include "agent_stubs.hpp"

namespace work_resource_request_test {

using namespace nomvel::engine;

const ViewKey kResource{0x6100, 1};
const ViewKey kProfile{0x6200, 1};

class RecordedNative final : public WorkResourceNative {
 public:
  bool native_profile = true;
  bool builds = true;
  bool ticks = true;
  bool wakes = true;
  int built = 0;
  int media = 0;
  std::vector<EngineInstant> wakes_armed;
  std::vector<NativeTimerHandle> cancelled;
  std::uint64_t next_timer = 1;

  bool has_native_profile(const ViewKey&) override { return native_profile; }
  std::shared_ptr<void> build_resource_view(const WorkResourceRequest&) override {
    ++built;
    return builds ? std::make_shared<int>(1) : nullptr;
  }
  bool start_operation_ticks(WorkResource&) override { return ticks; }
  std::optional<NativeTimerHandle> arm_wake(WorkResource&, EngineInstant at) override {
    wakes_armed.push_back(at);
    if (!wakes) return std::nullopt;
    ++next_timer;
    return NativeTimerHandle{static_cast<nomvel::platform::win32::UINT_PTR>(next_timer), next_timer};
  }
  void cancel_timer(const NativeTimerHandle& timer) override { cancelled.push_back(timer); }
  void present_media(WorkResource&) override { ++media; }
  std::optional<std::string> current_view_url(WorkResource&) override { return url; }
  std::shared_ptr<WorkObservationWindow> place_observation_window(WorkResource&,
                                                                  nomvel::platform::Clock::time_point at) override {
    placed.push_back(at);
    return places ? std::make_shared<agent_stubs::PlacedWindow>() : nullptr;
  }
  bool run_action(WorkResource&, WorkResourceRequest& request) override {
    actions.push_back(request.action->request.identity.url);
    return runs;
  }
  std::optional<NativeTimerHandle> arm_retry(WorkResource&, std::chrono::milliseconds delay) override {
    retries.push_back(delay);
    return NativeTimerHandle{1, ++next_timer};
  }

  std::optional<std::string> url = "https://work.example/page";
  bool places = true;
  bool runs = true;
  std::vector<nomvel::platform::Clock::time_point> placed;
  std::vector<std::string> actions;
  std::vector<std::chrono::milliseconds> retries;
};

// One Work side: its page, its operation record and the signals its steps were advanced with.
struct Work {
  std::shared_ptr<OperationPage> page = std::make_shared<OperationPage>();
  SharedOperation operation = [this] {
    auto made = std::make_shared<EngineOperation>();
    made->page = page;
    return made;
  }();
  // Shared with the steps' replies: a step still held in a slot answers when the rig goes, after this Work.
  std::shared_ptr<std::vector<std::uint8_t>> heard = std::make_shared<std::vector<std::uint8_t>>();
  std::vector<std::uint8_t>& signals = *heard;

  WorkResourceRequest request(std::uint8_t kind, ViewKey resource = kResource) {
    WorkResourceRequest made;
    made.step = std::make_unique<PendingStep>(operation, kind);
    made.step->reply = [heard = heard](StepAnswer answer) {
      if (const auto* outcome = std::get_if<StepOutcome>(&answer)) heard->push_back(outcome->signal);
    };
    made.resource = resource;
    made.profile = kProfile;
    made.kind = kind;
    made.url = "https://work.example/";
    return made;
  }
  bool closing() {
    return operation->state.with([](OperationState& s) { return s.state == kOperationFailed; }).value_or(false);
  }
};

struct Rig {
  ViewConstructionTables tables;
  agent_stubs::InertConstructionServices services;
  agent_stubs::InertAgentNative agent_native;
  AgentHost agents{tables, services, agent_native, {}};
  RecordedNative native;
  agent_stubs::InertObservation observation;
  nomvel::platform::ManualClock clock;
  WorkResourceHost host{observation, clock};

  Rig() {
    host.tables = &tables;
    host.agents = &agents;
    host.native = &native;
  }
  EngineInstant now() { return clock.now(); }

  void run(WorkResourceRequest request) {
    WorkRequestSlot slot(std::optional<WorkResourceRequest>(std::move(request)));
    run_work_resource_request(slot, host);
    EXPECT_FALSE(slot.with([](std::optional<WorkResourceRequest>& held) { return held.has_value(); }).value_or(true))
        << "the slot is left empty";
  }
  void fill_agent_table(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      AgentContextEntry entry;
      entry.identity = ViewKey{0x6300, i + 1};
      agents.agents.emplace(entry.identity, std::move(entry));
    }
  }
};

TEST(WorkResourceRequest, ACreateIsRefusedWithSevenUnlessEveryCheckHolds) {
  struct Case {
    const char* name;
    void (*arrange)(Rig&, Work&) = nullptr;
    bool created;
  };
  const Case cases[] = {
      {"every check holds", [](Rig&, Work&) {}, true},
      {"seven entries held already", [](Rig& r, Work&) { r.fill_agent_table(7); }, true},
      {"eight entries across both tables",
       [](Rig& r, Work&) {
         r.fill_agent_table(7);
         Work other;
         r.run(other.request(kWorkKindCreate, ViewKey{0x6100, 9}));
         ASSERT_EQ(r.host.resources.size(), 1u);
       },
       false},
      {"the key is an agent context's", [](Rig& r, Work&) {
         AgentContextEntry entry;
         entry.identity = kResource;
         r.agents.agents.emplace(kResource, std::move(entry));
       },
       false},
      {"an operation past its first step", [](Rig&, Work& w) { mark_operation_closing(*w.operation); }, false},
      {"the profile is being erased", [](Rig& r, Work&) { r.tables.tombstoned.insert(kProfile); }, false},
      {"the profile registered as private",
       [](Rig& r, Work&) { ASSERT_TRUE(register_profile_persistence(r.tables, ProfileStorageKind{2, 0}, kProfile)); },
       false},
      {"the profile has no native record", [](Rig& r, Work&) { r.native.native_profile = false; }, false},
      {"the host has failed", [](Rig& r, Work&) { r.tables.failed = true; }, false},
      {"the ledger is poisoned", [](Rig& r, Work&) { r.tables.ledger.poison(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Work work;
    c.arrange(rig, work);
    const std::size_t before = rig.host.resources.size();
    const std::uint32_t held = rig.tables.ledger.held(ReservationClass::AgentContext);
    rig.run(work.request(kWorkKindCreate));
    if (!c.created) {
      EXPECT_EQ(work.signals, std::vector<std::uint8_t>{kWorkRequestRefused});
      EXPECT_EQ(rig.host.resources.size(), before);
      EXPECT_EQ(rig.tables.ledger.held(ReservationClass::AgentContext), held);
      EXPECT_EQ(rig.tables.ledger.held(ReservationClass::TransientConstruction), 0u);
      EXPECT_EQ(rig.native.built, before);
      continue;
    }
    EXPECT_TRUE(work.signals.empty());
    ASSERT_TRUE(rig.host.resources.contains(kResource));
    const WorkResource& resource = rig.host.resources.at(kResource);
    EXPECT_EQ(resource.operation, work.operation);
    EXPECT_TRUE(resource.view_parts);
    EXPECT_TRUE(resource.has_view);
    EXPECT_TRUE(resource.reservation);
    EXPECT_EQ(rig.tables.ledger.held(ReservationClass::AgentContext), held + 1);
    EXPECT_EQ(rig.tables.ledger.held(ReservationClass::TransientConstruction), 0u);
    EXPECT_EQ(rig.native.media, 1);
    EXPECT_FALSE(work.closing());
  }
}

// The deadline is the first check: with the time up, even a present key and a poisoned ledger are never looked at.
TEST(WorkResourceRequest, ACreateWhoseDeadlineHasPassedIsRefusedBeforeAnyTable) {
  Rig rig;
  Work work;
  work.operation->admission_deadline = OperationInstant{100, 0};
  rig.host.operation_now = [] { return OperationInstant{100, 1}; };
  rig.run(work.request(kWorkKindCreate));
  EXPECT_EQ(work.signals, std::vector<std::uint8_t>{kWorkRequestRefused});
  EXPECT_TRUE(rig.host.resources.empty());
  EXPECT_EQ(rig.tables.ledger.total(), 0u);
  EXPECT_FALSE(rig.tables.persistence.contains(kProfile)) << "the profile was not even registered";
}

TEST(WorkResourceRequest, ACreateForAPresentKeyLeavesTheLedgerUntouched) {
  Rig rig;
  Work first;
  rig.run(first.request(kWorkKindCreate));
  ASSERT_EQ(rig.host.resources.size(), 1u);
  const std::uint32_t total = rig.tables.ledger.total();
  Work second;
  rig.run(second.request(kWorkKindCreate));
  EXPECT_EQ(second.signals, std::vector<std::uint8_t>{kWorkRequestRefused});
  EXPECT_EQ(rig.tables.ledger.total(), total);
  EXPECT_EQ(rig.host.resources.at(kResource).operation, first.operation);
}

TEST(WorkResourceRequest, AFailedViewBuildOrUnarmableTicksStillCreateTheRecordInItsClosingState) {
  for (const bool view_fails : {true, false}) {
    SCOPED_TRACE(view_fails ? "the view could not be built" : "no tick timer could be armed");
    Rig rig;
    Work work;
    rig.native.builds = !view_fails;
    rig.native.ticks = view_fails;
    rig.run(work.request(kWorkKindCreate));
    ASSERT_TRUE(rig.host.resources.contains(kResource));
    EXPECT_EQ(rig.host.resources.at(kResource).has_view, !view_fails);
    EXPECT_TRUE(work.closing()) << "the closing is reported through the record";
    EXPECT_TRUE(work.signals.empty());
  }
}

TEST(WorkResourceRequest, TheSecondAndThirdSlotsTakeOneRequestEachAndArmTheWakeFiveSecondsOn) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> kinds;  // after the create, in order
    std::vector<bool> accepted;
  };
  const Case cases[] = {
      {"kind 3 with both slots free", {kWorkKindSecondSlot}, {true}},
      {"kind 4 with only the second slot taken", {kWorkKindSecondSlot, kWorkKindThirdSlot}, {true, true}},
      {"kind 3 with the third slot taken", {kWorkKindThirdSlot, kWorkKindSecondSlot}, {true, false}},
      {"kind 3 twice", {kWorkKindSecondSlot, kWorkKindSecondSlot}, {true, false}},
      {"kind 4 twice", {kWorkKindThirdSlot, kWorkKindThirdSlot}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Work work;
    rig.run(work.request(kWorkKindCreate));
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      rig.clock.advance(std::chrono::seconds(1));
      work.signals.clear();
      rig.run(work.request(c.kinds[i]));
      EXPECT_EQ(work.signals.empty(), c.accepted[i]) << "request " << i;
      if (!c.accepted[i]) continue;
      const WorkResource& resource = rig.host.resources.at(kResource);
      EXPECT_EQ(resource.waiting_kind, c.kinds[i]);
      EXPECT_EQ(resource.wake_at, rig.now() + kWorkSlotWait);
      EXPECT_TRUE(resource.request_slots[c.kinds[i] == kWorkKindSecondSlot ? 1 : 2].has_value());
      EXPECT_EQ(rig.native.wakes_armed.back(), rig.now() + kWorkSlotWait);
    }
    // Each new wake replaced the one before; a wake that was armed leaves the operation waiting, not closing.
    EXPECT_EQ(rig.native.cancelled.size(), rig.native.wakes_armed.size() - 1);
    if (std::ranges::all_of(c.accepted, [](bool a) { return a; })) EXPECT_FALSE(work.closing());
  }
}

TEST(WorkResourceRequest, AWakeThatCannotBeArmedMarksTheOperationClosingRatherThanLeaveItWaiting) {
  Rig rig;
  Work work;
  rig.run(work.request(kWorkKindCreate));
  rig.native.wakes = false;
  rig.run(work.request(kWorkKindSecondSlot));
  EXPECT_TRUE(rig.host.resources.at(kResource).closing_requested);
  EXPECT_TRUE(work.closing());
}

TEST(WorkResourceRequest, AThirdSlotRequestForAnAbsentKeyReservesAResourceWithoutAView) {
  Rig rig;
  Work work;
  rig.run(work.request(kWorkKindThirdSlot));
  EXPECT_TRUE(work.signals.empty());
  ASSERT_TRUE(rig.host.resources.contains(kResource));
  const WorkResource& resource = rig.host.resources.at(kResource);
  EXPECT_FALSE(resource.has_view);
  EXPECT_TRUE(resource.request_slots[2].has_value());
  EXPECT_EQ(rig.tables.ledger.held(ReservationClass::AgentContext), 1u);
  EXPECT_EQ(rig.native.built, 0);

  // Not for a key an agent context holds, nor for another Work's operation, nor for kinds not carried out here.
  Rig other;
  AgentContextEntry entry;
  entry.identity = kResource;
  other.agents.agents.emplace(kResource, std::move(entry));
  Work refused;
  other.run(refused.request(kWorkKindThirdSlot));
  EXPECT_EQ(refused.signals, std::vector<std::uint8_t>{kWorkRequestRefused});
  Work stranger;
  rig.run(stranger.request(kWorkKindSecondSlot));
  EXPECT_EQ(stranger.signals, std::vector<std::uint8_t>{kWorkRequestRefused});
  for (const std::uint8_t kind : {0, 1, 2, 5, 6, 7}) {
    work.signals.clear();
    rig.run(work.request(kind));
    EXPECT_EQ(work.signals, std::vector<std::uint8_t>{kWorkRequestRefused}) << "kind " << int{kind};
  }
}

TEST(WorkResourceRequest, ARequestNoLongerLiveOrAnEmptySlotIsDroppedUnrun) {
  Rig rig;
  Work work;
  auto request = work.request(kWorkKindCreate);
  request.live->store(false);
  rig.run(std::move(request));
  EXPECT_TRUE(work.signals.empty());
  EXPECT_TRUE(rig.host.resources.empty());
  EXPECT_FALSE(work.closing());
  WorkRequestSlot empty(std::nullopt);
  run_work_resource_request(empty, rig.host);
  EXPECT_TRUE(rig.host.resources.empty());
}

}  // namespace work_resource_request_test

namespace work_resource_request_test {

WorkNavigationAction next_page_action() {
  WorkNavigationAction action;
  action.request.identity.url = "https://work.example/next";
  action.request.counters = {1, 1};
  return action;
}

// The steps on a resource that exists: what each kind does when its checks hold, and the refusal (7) of each check.
TEST(WorkResourceRequest, StepsOfKindsZeroTwoFiveAndSixCompleteOrAreRefusedByTheirChecks) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::function<void(Rig&, WorkResourceRequest&)> arrange;
    std::vector<std::uint8_t> signals;  // what the step heard
    std::size_t retries;                // 3-second retries armed
  };
  const auto targets = [](std::size_t n) { return std::vector<std::string>(n, "#main"); };
  const Case cases[] = {
      {"a site check on one of its sites", kWorkKindCheckSite, [](Rig&, WorkResourceRequest& r) { r.sites = {"work.example"}; }, {8}, 0},
      {"a site check elsewhere is retried", kWorkKindCheckSite, [](Rig&, WorkResourceRequest& r) { r.sites = {"other.example"}; }, {7}, 1},
      {"a site check without a readable URL", kWorkKindCheckSite, [](Rig& g, WorkResourceRequest&) { g.native.url.reset(); }, {7}, 1},
      {"a site check without the engine clock", kWorkKindCheckSite,
       [](Rig& g, WorkResourceRequest&) { g.host.engine_now = [] { return EngineClockReading{false, 0}; }; }, {7}, 1},
      {"a window placed while none is", kWorkKindPlaceWindow, [](Rig&, WorkResourceRequest&) {}, {8}, 0},
      {"a window over a page outside the site rule", kWorkKindPlaceWindow,
       [](Rig& g, WorkResourceRequest&) { g.native.url = "https://elsewhere.example/"; }, {7}, 1},
      {"a window that cannot be placed", kWorkKindPlaceWindow, [](Rig& g, WorkResourceRequest&) { g.native.places = false; }, {7}, 1},
      {"a window over a file page", kWorkKindPlaceWindow,
       [](Rig& g, WorkResourceRequest&) { g.native.url = "file:///tmp/page.html"; }, {7}, 1},
      {"an observation of one target", kWorkKindObserve, [&](Rig&, WorkResourceRequest& r) { r.targets = targets(1); }, {}, 0},
      {"an observation of twelve targets", kWorkKindObserve, [&](Rig&, WorkResourceRequest& r) { r.targets = targets(12); }, {}, 0},
      {"an observation of no target", kWorkKindObserve, [](Rig&, WorkResourceRequest&) {}, {7}, 0},
      {"an observation of thirteen targets", kWorkKindObserve, [&](Rig&, WorkResourceRequest& r) { r.targets = targets(13); }, {7}, 0},
      {"an observation while the profile is erased", kWorkKindObserve,
       [&](Rig& g, WorkResourceRequest& r) {
         r.targets = targets(2);
         g.tables.tombstoned.insert(kProfile);
       },
       {7}, 0},
      {"an action the runner takes", kWorkKindAction,
       [](Rig&, WorkResourceRequest& r) { r.action = next_page_action(); }, {}, 0},
      {"an action the runner refuses", kWorkKindAction,
       [](Rig& g, WorkResourceRequest& r) {
         g.native.runs = false;
         r.action = next_page_action();
       },
       {7}, 0},
      {"a request without its action", kWorkKindAction, [](Rig&, WorkResourceRequest&) {}, {7}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The operation's clock stands still, so the step's deadline is exactly 30 s on.
    rig.host.operation_now = [] { return OperationInstant{1'000, 0}; };
    Work work;
    WorkResourceRequest create = work.request(kWorkKindCreate);
    create.sites = {"work.example"};
    rig.run(std::move(create));
    ASSERT_EQ(rig.host.resources.size(), 1u);
    WorkResource& resource = rig.host.resources.begin()->second;
    WorkResourceRequest step = work.request(c.kind);
    c.arrange(rig, step);
    rig.run(std::move(step));
    EXPECT_EQ(work.signals, c.signals);
    EXPECT_EQ(rig.native.retries.size(), c.retries);
    if (c.retries == 1) EXPECT_EQ(rig.native.retries[0], std::chrono::milliseconds(3'000));
    const bool accepted = c.signals.empty() || c.signals == std::vector<std::uint8_t>{8};
    if (c.kind == kWorkKindObserve) {
      EXPECT_EQ(resource.observation_targets.size(), accepted ? resource.observation_targets.size() : 0u);
      EXPECT_EQ(static_cast<bool>(resource.window), accepted);
      // The window lasts as long as the step: its deadline is 30 s on.
      if (accepted) EXPECT_EQ(rig.native.placed.back(), rig.now() + std::chrono::seconds(30));
    }
    if (c.kind == kWorkKindAction) EXPECT_EQ(resource.action_busy, accepted);
  }
}

TEST(WorkResourceRequest, AStepThatCannotCompleteArmsOneRetryAndNoneWhileAnActionRunsOrAViewIsMissing) {
  Rig rig;
  Work work;
  rig.run(work.request(kWorkKindCreate));
  WorkResource& resource = rig.host.resources.begin()->second;
  WorkResourceRequest elsewhere = work.request(kWorkKindCheckSite);
  elsewhere.sites = {"other.example"};
  rig.run(std::move(elsewhere));
  ASSERT_EQ(rig.native.retries.size(), 1u);
  // A retry is already set: a second failure arms none.
  elsewhere = work.request(kWorkKindCheckSite);
  rig.run(std::move(elsewhere));
  EXPECT_EQ(rig.native.retries.size(), 1u);
  resource.retry_timer.reset();
  resource.action_busy = true;
  rig.run(work.request(kWorkKindCheckSite));
  EXPECT_EQ(rig.native.retries.size(), 1u);
  resource.action_busy = false;
  resource.has_view = false;
  rig.run(work.request(kWorkKindCheckSite));
  EXPECT_EQ(rig.native.retries.size(), 1u);
  EXPECT_EQ(work.signals, (std::vector<std::uint8_t>{7, 7, 7, 7}));
}

TEST(WorkResourceRequest, ASecondActionWhileOneRunsIsRefused) {
  Rig rig;
  Work work;
  rig.run(work.request(kWorkKindCreate));
  for (int i = 0; i < 2; ++i) {
    WorkResourceRequest action = work.request(kWorkKindAction);
    action.action = next_page_action();
    rig.run(std::move(action));
  }
  EXPECT_EQ(rig.native.actions.size(), 1u);
  EXPECT_EQ(work.signals, std::vector<std::uint8_t>{7});
}

TEST(WorkResourceRequest, EndingAProfilesResourcesClosesTheirOperationsAndCancelsTheirTimersOnly) {
  Rig rig;
  Work erased;
  Work kept;
  rig.run(erased.request(kWorkKindCreate));
  WorkResourceRequest other = kept.request(kWorkKindCreate, ViewKey{0x6100, 2});
  other.profile = ViewKey{0x6200, 2};
  rig.run(std::move(other));
  ASSERT_EQ(rig.host.resources.size(), 2u);
  WorkResource& resource = rig.host.resources.at(kResource);
  resource.wake_timer = NativeTimerHandle{3, 30};
  resource.retry_timer = NativeTimerHandle{4, 40};
  const std::uint32_t held = rig.tables.ledger.total();

  EXPECT_EQ(end_work_resources_where(rig.host, [](const WorkResource& r) { return r.profile == kProfile; }), 1u);
  EXPECT_FALSE(rig.host.resources.contains(kResource));
  EXPECT_EQ(rig.host.resources.size(), 1u);
  EXPECT_TRUE(erased.closing());
  EXPECT_FALSE(kept.closing());
  EXPECT_EQ(rig.native.cancelled, (std::vector<NativeTimerHandle>{{3, 30}, {4, 40}}));
  EXPECT_EQ(rig.tables.ledger.total(), held - 1) << "the ended resource gives its account back";
}

}  // namespace work_resource_request_test
