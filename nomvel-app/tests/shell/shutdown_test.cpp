/*
 * Runs the shell's shutdown sequence against scripted ports and checks the proof, the log, the
 * final phase and the answer sent to the requester. A test builds a fresh Rig, changes one of its
 * answers if it wants a failure, runs the shutdown and then reads the counters that the scripted
 * ports kept. Time comes from the rig's clock, so a deadline can be hit to the millisecond. The
 * last two tests call the agent cleanup and the lifecycle notice directly, without the sequence
 * around them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "agent_owner_fake.hpp"
#include "shell_areas_fixture.hpp"

namespace shutdown_test {

using namespace nomvel::app;
using namespace nomvel::app::test_support;
using namespace std::chrono_literals;
namespace base = nomvel::base;
namespace ipc = nomvel::ipc;
using time_point = nomvel::platform::Clock::time_point;

// Storage as a script: the preflight's and the termination's answers.
struct ScriptedStore : AppStorePort {
  // A false answer here shows up as terminal=false in the proof, not as storage=false, and the
  // termination is still asked for afterwards.
  bool storage_durability_preflight(time_point) override {
    ++preflights;
    return preflight;
  }
  // Both codes other than the proven one end as storage=false; they differ only in the line that
  // is logged.
  std::uint8_t terminate_storage(time_point) override {
    ++terminations;
    return termination;
  }
  // Only the number of saves matters to these tests, so the snapshot itself is not looked at.
  void save_session_snapshot(const nomvel::core::BoundedSessionState&) override { ++saves; }
  bool preflight = true;
  std::uint8_t termination = kStorageTerminationProven;
  int preflights = 0;
  int terminations = 0;
  int saves = 0;
};

struct ScriptedPolicy : ContentPolicyService {
  // The result has the opposite sense of the preflight's: true means the stop could not be proven,
  // and the proof then carries blocker=false.
  bool shut_down_content_policy(time_point) override {
    ++stops;
    return unproven;
  }
  bool unproven = false;
  int stops = 0;
};

struct Coordinator : WorkerCoordinator {
  bool tracks_other_workers() override { return true; }
  // The callback runs before the answer is given, so a test can let time pass at exactly this
  // point of the sequence. A false answer makes the proof terminal=false, with no log line of its
  // own.
  bool reset_and_wait(time_point) override {
    if (meanwhile) meanwhile();
    return leave;
  }
  void release() override { ++releases; }
  bool leave = true;
  std::function<void()> meanwhile;  // what happens while the shell waits
  int releases = 0;
};

struct Tools : WorkToolsClosing {
  void mark_work_tools_closing() override { ++marks; }
  int marks = 0;
};

struct Hooks : ShutdownHooks {
  // The count goes up before the throw, so a fold that failed still counts as attempted. The
  // shutdown has to catch the exception, since the later steps are expected to run and
  // coordination becomes false.
  void maintain_content_policies(ShellState&) override {
    ++folds;
    if (throws) throw std::runtime_error("folding failed");
  }
  int folds = 0;
  bool throws = false;
};

struct Lifecycle : LifecycleCallback {
  // All codes are kept in order rather than just the last one, so a second call could not go
  // unnoticed.
  void shell_ended(std::uint8_t code) override { codes.push_back(code); }
  std::vector<std::uint8_t> codes;
};

struct Rig : ShellAreasRig {
  // The members are built before this body runs, so the pointers can be handed to the state here.
  // The rig keeps its own share of each object, and the counters stay readable even if the
  // shutdown lets its ports go.
  Rig() {
    state.ports.store = store;
    state.ports.content_policy = policy;
    state.shutdown.coordinator = coordinator;
    state.shutdown.work_tools = tools;
    state.page_lanes.lifecycle_owner = owner;
    // The flag and the pointer are separate: a case that resets only the pointer leaves an owner
    // registered but gone, which has its own log line.
    state.page_lanes.lifecycle_owner_registered = true;
    state.session_save.tracking = true;
  }
  // Runs the shutdown with `left` until its deadline; keeps the log and the requester's answer.
  void shut_down(std::chrono::nanoseconds left = 24s) {
    // The sender is passed by pointer and stays owned here, so the receiver can be read after the
    // shutdown has returned.
    auto [sender, receiver] = base::make_reply<std::uint8_t>(clock);
    ::testing::internal::CaptureStderr();
    // A negative `left` gives a deadline that has already passed when the sequence starts.
    proof = shut_down_shell(state, hooks, clock.now() + left, &sender);
    log = ::testing::internal::GetCapturedStderr();
    // The receiver is polled once without waiting. If the shutdown did not answer, `answer` stays
    // empty and any comparison with a phase code fails.
    const auto got = receiver.try_recv();
    if (got) answer = *got;
  }
  // The added newline makes the text match only up to the end of a line, so a line that goes on
  // after `line` is not taken for it. The start of the line is not checked.
  bool logged(const std::string& line) const { return log.find(line + "\n") != std::string::npos; }

  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
  std::shared_ptr<Coordinator> coordinator = std::make_shared<Coordinator>();
  std::shared_ptr<Tools> tools = std::make_shared<Tools>();
  std::shared_ptr<ScriptedLifecycleOwner> owner = std::make_shared<ScriptedLifecycleOwner>();
  Hooks hooks;
  ShutdownProof proof;
  std::string log;
  std::optional<std::uint8_t> answer;
};

// Every step ran once: nothing that failed before it stopped the sequence.
void expect_every_step_ran(const Rig& rig) {
  // Folding and the agent owner are not counted here: a late shutdown skips the folding, and the
  // case that takes the owner away has nobody to ask.
  EXPECT_EQ(rig.tools->marks, 1);
  EXPECT_EQ(rig.store->saves, 1);
  EXPECT_EQ(rig.store->preflights, 1);
  EXPECT_EQ(rig.store->terminations, 1);
  EXPECT_EQ(rig.coordinator->releases, 1);
  EXPECT_EQ(rig.policy->stops, 1);
  EXPECT_EQ(rig.engine->cleanups_posted, 1);
}

TEST(ShellShutdown, AProvenShutdownIsCleanAndWritesNoProofLine) {
  Rig rig;
  rig.shut_down();
  expect_every_step_ran(rig);
  EXPECT_EQ(rig.hooks.folds, 1);
  EXPECT_EQ(rig.owner->asked, 1);
  EXPECT_EQ(rig.state.phase, kShellTerminalClean);
  EXPECT_EQ(rig.answer, kShellTerminalClean);
  // The search is for the prefix alone, so a proof line with whatever flags would be caught.
  EXPECT_EQ(rig.log.find("shutdown:"), std::string::npos) << rig.log;
}

struct ProofCase {
  const char* name;
  // A plain function pointer is enough because the lambdas capture nothing and get the rig to
  // change as their argument.
  void (*inject)(Rig&) = nullptr;
  const char* line;  // the failure's own line; null for one without
  // The whole list of flags is compared, so a case also proves that its failure left the other
  // flags true.
  const char* flags;
};

// Each case turns exactly one flag false. The preflight case, for example, gives terminal=false
// but storage=true, because the termination that follows is still proven.
TEST(ShellShutdown, EachFailedProofWritesItsLinesAndTheSequenceGoesOn) {
  const std::vector<ProofCase> cases = {
      {"preflight", [](Rig& r) { r.store->preflight = false; }, kPreflightNotProven,
       "terminal=false agent_lifecycle=true storage=true coordination=true readers=true native=true blocker=true"},
      {"termination not proven", [](Rig& r) { r.store->termination = kStorageTerminationNotProven; },
       kStorageEndNotProven,
       "terminal=true agent_lifecycle=true storage=false coordination=true readers=true native=true blocker=true"},
      {"teardown rejected", [](Rig& r) { r.store->termination = kStorageTerminationRefused; },
       kStorageTeardownRejected,
       "terminal=true agent_lifecycle=true storage=false coordination=true readers=true native=true blocker=true"},
      {"agent owner", [](Rig& r) { r.owner->proves = false; }, kAgentCleanupNotProven,
       "terminal=true agent_lifecycle=false storage=true coordination=true readers=true native=true blocker=true"},
      {"agent owner taken", [](Rig& r) { r.state.page_lanes.lifecycle_owner.reset(); }, kAgentOwnerMissing,
       "terminal=true agent_lifecycle=false storage=true coordination=true readers=true native=true blocker=true"},
      {"compiler", [](Rig& r) { r.policy->unproven = true; }, kCompilerTerminationNotProven,
       "terminal=true agent_lifecycle=true storage=true coordination=true readers=true native=true blocker=false"},
      {"no engine acknowledgement", [](Rig& r) { r.engine->cleanup_answer.reset(); }, kNativeCleanupNotAcknowledged,
       "terminal=true agent_lifecycle=true storage=true coordination=true readers=true native=false blocker=true"},
      {"unclean engine acknowledgement", [](Rig& r) { r.engine->cleanup_answer = false; },
       kNativeCleanupNotAcknowledged,
       "terminal=true agent_lifecycle=true storage=true coordination=true readers=true native=false blocker=true"},
      {"folding panicked", [](Rig& r) { r.hooks.throws = true; }, kBlockerFoldingPanicked,
       "terminal=true agent_lifecycle=true storage=true coordination=false readers=true native=true blocker=true"},
      {"workers stay", [](Rig& r) { r.coordinator->leave = false; }, nullptr,
       "terminal=false agent_lifecycle=true storage=true coordination=true readers=true native=true blocker=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The change must come before the shutdown, which reads the scripted answers while it runs.
    c.inject(rig);
    rig.shut_down();
    expect_every_step_ran(rig);
    if (c.line != nullptr) EXPECT_TRUE(rig.logged(c.line)) << rig.log;
    EXPECT_TRUE(rig.logged(std::string("shutdown: clean proof incomplete ") + c.flags)) << rig.log;
    EXPECT_EQ(rig.state.phase, kShellTerminalIncomplete);
    EXPECT_EQ(rig.answer, kShellTerminalIncomplete);
  }
}

// The log is compared as a whole here. The table test above only searches for lines, so it would
// not notice an extra storage line written beside the right one.
TEST(ShellShutdown, ARejectedTeardownWritesOnlyItsOwnStorageLine) {
  Rig rig;
  rig.store->termination = kStorageTerminationRefused;
  rig.shut_down();
  EXPECT_EQ(rig.log,
            std::string(kStorageTeardownRejected) +
                "\nshutdown: clean proof incomplete terminal=true agent_lifecycle=true storage=false "
                "coordination=true readers=true native=true blocker=true\n");
}

TEST(ShellShutdown, APassedDeadlineStillRunsEveryStepWithoutWaiting) {
  Rig rig;
  rig.coordinator->leave = false;  // a real coordinator gives up at once after the deadline
  const auto before = rig.clock.now();
  rig.shut_down(-1s);
  // Equal readings show that no step spent time on the rig's clock.
  EXPECT_EQ(rig.clock.now(), before);
  expect_every_step_ran(rig);
  EXPECT_EQ(rig.owner->asked, 1);
  // The terminal flag is lost because the workers did not leave; the late folding is reported
  // separately by its own line.
  EXPECT_FALSE(rig.proof.terminal);
  EXPECT_TRUE(rig.logged(kBlockerFoldingLate));
  EXPECT_EQ(rig.state.phase, kShellTerminalIncomplete);
  EXPECT_EQ(rig.answer, kShellTerminalIncomplete);
}

// With 24 s left at the start the first quarter ends at 6 s. At 5999 ms the results are still
// folded, at 6000 ms no longer, so the limit itself counts as late.
TEST(ShellShutdown, TheBlockerResultsAreFoldedOnlyInTheFirstQuarterOfTheTimeLeft) {
  struct Case {
    std::chrono::milliseconds spent_before;
    bool folded;
  };
  for (const Case c : {Case{0ms, true}, Case{5999ms, true}, Case{6000ms, false}, Case{9s, false}}) {
    SCOPED_TRACE(c.spent_before.count());
    Rig rig;
    // The clock is moved inside the wait for the workers, after the shutdown has started and
    // before the folding is decided.
    rig.coordinator->meanwhile = [&rig, spent = c.spent_before] { rig.clock.advance(spent); };
    rig.shut_down(24s);
    EXPECT_EQ(rig.hooks.folds, c.folded ? 1 : 0);
    EXPECT_EQ(rig.logged(kBlockerFoldingLate), !c.folded);
    // Skipped folding costs the coordination flag, and that alone makes the end incomplete
    // although nothing else failed.
    EXPECT_EQ(rig.proof.coordination, c.folded);
    EXPECT_EQ(rig.state.phase, c.folded ? kShellTerminalClean : kShellTerminalIncomplete);
  }
}

TEST(ShellShutdown, EveryPendingOperationIsAnsweredDeferredOnceAndSharedHandlesAreWithdrawn) {
  Rig rig;
  rig.state.blocker.runtimes[kProfileA].token = "op-site";
  rig.state.blocker.runtimes[kProfileA].in_flight = true;
  rig.state.blocker.runtimes[kProfileB].picker = HeldPickerSettlement{"op-picker", {}, "digest", {}, {}};
  PagePermissionPrompt prompt;
  prompt.profile = kProfileA;
  prompt.item = item_id(1);
  prompt.serial = 4;
  prompt.pending_token = "op-prompt";
  rig.state.permission_prompt.prompt = prompt;
  // The flag is shared with the request. The test keeps its own handle, so it can see the
  // withdrawal after the pending entry is gone.
  auto wanted = std::make_shared<std::atomic<bool>>(true);
  PendingTabWindow window;
  window.request.still_wanted = wanted;
  window.operation_token = "op-window";
  rig.state.tab_windows.pending[item_id(9)] = window;
  // A window the shell made is withdrawn as well as one still being made.
  auto made = std::make_shared<std::atomic<bool>>(true);
  rig.state.tab_windows.records[7].request.still_wanted = made;
  auto [list_sender, list_receiver] = base::make_reply<HistoryListReply>(rig.clock);
  rig.state.history_requests.pending.push_back(PendingHistoryList{item_id(1), 3, std::move(list_sender)});
  // Two enable operations of the content blocker, one waiting for the store's reply, one for its policy, and a
  // source refresh still running.
  for (const auto& [profile, waits] : {std::pair{kProfileA, kEnableAwaitsStore}, std::pair{kProfileB, kEnableAwaitsPolicy}}) {
    // The profile's policy entry has to exist first, because the operation is stored in it through
    // the pointer that profile_policy returns.
    ASSERT_TRUE(register_profile_policy(rig.state, profile));
    PendingEnableOperation operation;
    operation.state = waits;
    operation.token = waits == kEnableAwaitsStore ? "op-enable-stored" : "op-enable-applied";
    profile_policy(rig.state, profile)->enable_operation = operation;
  }
  rig.state.blocker.policy.refresh = ContentPolicyState::PendingSourceRefresh{"op-refresh", {}, 1, 1, 0};

  rig.shut_down();
  EXPECT_FALSE(wanted->load());
  EXPECT_FALSE(made->load());
  EXPECT_FALSE(rig.state.permission_prompt.prompt);
  EXPECT_TRUE(rig.state.tab_windows.pending.empty());
  EXPECT_TRUE(rig.state.history_requests.pending.empty());
  const auto list = list_receiver.try_recv();
  ASSERT_TRUE(list.has_value());
  // A waiting history list gets an empty reply through its own channel, so it does not appear
  // among the operations below.
  EXPECT_EQ(*list, HistoryListReply{});
  // The vectors are compared in order and in length, so a missing, repeated or reordered answer
  // fails. The reason follows what was awaited: the enable operation waiting for the store gets
  // StoreOutcomeUnknown, the one waiting for its policy NativeWorkPending.
  const std::vector<ipc::OperationDisposition> expected = {
      {"op-site", ipc::OperationOutcome::Deferred, ipc::OperationReason::StoreOutcomeUnknown},
      {"op-picker", ipc::OperationOutcome::Deferred, ipc::OperationReason::NativeWorkPending},
      {"op-prompt", ipc::OperationOutcome::Deferred, ipc::OperationReason::StoreOutcomeUnknown},
      {"op-window", ipc::OperationOutcome::Deferred, ipc::OperationReason::NativeWorkPending},
      {"op-enable-stored", ipc::OperationOutcome::Deferred, ipc::OperationReason::StoreOutcomeUnknown},
      {"op-enable-applied", ipc::OperationOutcome::Deferred, ipc::OperationReason::NativeWorkPending},
      {"op-refresh", ipc::OperationOutcome::Deferred, ipc::OperationReason::ContentPolicySourceRefreshPending},
  };
  EXPECT_EQ(rig.sink->operations, expected);
}

TEST(ShellShutdown, TheAgentBrowserResourcesAreSteppedAtMostFourTimesAndMustEndWithoutAPage) {
  struct Case {
    const char* name;
    bool active;
    // One means the first step finishes; -1 means no step ever does, and the limit of four then
    // ends the attempt.
    int steps_to_finish;
    bool page;
    bool pending_proof;
    bool proof_given;
    bool expected;
    int steps;
  };
  const std::vector<Case> cases = {
      {"finishes at once", true, 1, false, false, true, true, 1},
      {"finishes on the fourth step", true, 4, false, false, true, true, 4},
      {"never finishes", true, -1, false, false, true, false, 4},
      {"keeps its page", true, 1, true, false, true, false, 1},
      {"its proof comes", true, 1, false, true, true, true, 1},
      {"its proof does not come", true, 1, false, true, false, false, 1},
      // Held while no Work holds a resource: absent, so the lifecycle owner proves the cleanup instead.
      {"holds no resource", false, -1, true, false, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto resources = std::make_unique<ScriptedResources>();
    // The reference is taken before ownership moves into the state, and is valid only while the
    // state keeps the object. The checks after the call rely on that.
    ScriptedResources& record = *resources;
    record.is_active = c.active;
    record.steps_to_finish = c.steps_to_finish;
    record.page = c.page;
    record.pending_proof = c.pending_proof;
    record.proof_given = c.proof_given;
    rig.state.page_lanes.work_resources = std::move(resources);
    // Finishing the steps is not enough: the case that keeps its page ends after one step and
    // still fails, and so does the one whose pending proof does not come.
    EXPECT_EQ(settle_agent_browser_lifecycle(rig.state, rig.clock.now() + 24s), c.expected);
    EXPECT_EQ(record.begun, c.active ? 1 : 0);
    EXPECT_EQ(record.steps, c.steps);
    // With the record present the owner is not asked.
    EXPECT_EQ(rig.owner->asked, c.active ? 0 : 1);
  }
}

TEST(ShellShutdown, TheLifecycleCallbackIsCalledOnceAndLetGo) {
  Rig rig;
  auto lifecycle = std::make_shared<Lifecycle>();
  rig.state.ports.lifecycle = lifecycle;
  // Two different codes are sent, so the check below shows that the first one is delivered and the
  // second goes nowhere.
  notify_shell_lifecycle(rig.state, kShellEndedUnexpectedly);
  notify_shell_lifecycle(rig.state, kSavedSessionUnreadable);
  EXPECT_EQ(lifecycle->codes, std::vector<std::uint8_t>{kShellEndedUnexpectedly});
  // The shell has dropped its share; the test's own pointer keeps the object alive for reading the
  // codes.
  EXPECT_FALSE(rig.state.ports.lifecycle);
}

}  // namespace shutdown_test
