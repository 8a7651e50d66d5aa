// The run's store road against a shell and store the test plays on the manual clock: the admission window and its
// log line, and each way an answer can fail to come or fail to count.

#include "nomvel/app/work_runtime/store_road.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "handle_support.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/work_runtime/block_outcomes.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace nomvel::app::work_runtime {
namespace {

using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
namespace st = core::work::store;
namespace rt = core::work::runtime;

// Fixed ids that differ in their second number, so a mix-up of profile, Work or session shows in a
// comparison. The tests further down go on with 9 to 16 for their own ids; a new id needs a number
// not yet used for its type.
const core::ids::ProfileId kRoadProfile(core::Ulid{8, 1});
const core::ids::ProfileId kOtherRoadProfile(core::Ulid{8, 2});
const core::work::ids::WorkId kRoadWork(core::Ulid{8, 3});
const core::work::ids::WorkRuntimeSessionId kRoadSession(core::Ulid{8, 4});

// Holds the reply sender instead of acting on it, so a test decides when and how a request is
// answered: send through it, refuse, or move it away and let it die unanswered.
class RoadRequester final : public WorkStoreRequester {
 public:
  explicit RoadRequester(base::ReplySender<RunStoreHeard> sender) : sender(std::move(sender)) {}
  // A gate refusal carries just the code. An answer from the store leaves the code empty and names
  // the profile it is for, with a reply or, for per-site answers, a list as the fourth field.
  void refuse(std::uint8_t code) override { sender.send({code, std::nullopt, std::nullopt}); }
  void observed(core::ids::ProfileId, const st::WorkStoreRequest&, std::shared_ptr<const WorkObservation>) override {}
  base::ReplySender<RunStoreHeard> sender;
};

// Gives each store call a requester of its own and reports one fixed session, the one a claimed
// execution has to be owned by in the claim test.
class RoadAnswers final : public RunStoreAnswerPort {
 public:
  std::unique_ptr<WorkStoreRequester> requester(core::ids::ProfileId,
                                                base::ReplySender<RunStoreHeard> sender) override {
    return std::make_unique<RoadRequester>(std::move(sender));
  }
  core::work::ids::WorkRuntimeSessionId session() const override { return kRoadSession; }
};

using RoadProjected = std::expected<rt::WorkRuntimeProjection, WorkFailureV1>;

struct StoreRoad {
  StoreRoad() {
    // The clock source and the diagnostic sink are shared by the whole process and point into this
    // object. Two `StoreRoad`s must not live at once, which is why each case builds its own inside
    // the loop.
    manual_asio_timer::ManualAsioClock::source = &shell.clock;
    base::install_work_diagnostic_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~StoreRoad() {
    // Both are cleared before the members go, so no later log line or timer reaches `lines` or the
    // clock of a destroyed road.
    base::install_work_diagnostic_sink(nullptr);
    manual_asio_timer::ManualAsioClock::source = nullptr;
  }
  // Spawning alone runs nothing here; the turn carries the call to its first wait. A test can
  // therefore look for the posted request right after `start` returns, with the clock still where
  // it was.
  void start() {
    asio::co_spawn(io, await_store_call<ManualTimer>(services, kRoadProfile, kRoadWork),
                   [this](std::exception_ptr, RoadProjected result) { landed = std::move(result); });
    turn();
  }
  void turn() {
    // An `io_context` that ran out of work is stopped, and `poll` would then return without
    // running anything until it is restarted. `poll` does not block, so waiting happens only by
    // moving the manual clock.
    io.restart();
    io.poll();
  }
  // Moves the clock in 10 ms steps until the call ends or `limit` has passed; `each` runs before every step.
  void run_until_landed(std::chrono::milliseconds limit, const std::function<void()>& each = {}) {
    // `each` comes before the turn so that an answer it sends can be heard in the same step.
    // Leaving before the clock moves keeps the elapsed time exact: a call that ends at 10 s is not
    // measured as 10.01 s.
    for (auto waited = 0ms; !landed && waited <= limit; waited += 10ms) {
      if (each) each();
      turn();
      if (landed) break;
      shell.clock.advance(10ms);
    }
    // Runs what the last clock step made ready when the loop ended on its limit.
    turn();
  }
  // Runs `call` to its end, the store played by `serve` between turns, the clock moved `step` at a time up to `limit`.
  template <class Result>
  std::optional<Result> drive(asio::awaitable<Result> call, std::chrono::milliseconds limit,
                              std::chrono::milliseconds step, const std::function<void()>& serve) {
    // Shared with the completion handler because this function may give up at the limit while the
    // call is still pending in `io`; a reference to a local would then dangle.
    auto landed_at = std::make_shared<std::optional<Result>>();
    asio::co_spawn(io, std::move(call),
                   [landed_at](std::exception_ptr, Result result) { *landed_at = std::move(result); });
    // The first turn lets the call post, `serve` answers, and the second turn lets it hear the
    // answer, all at one clock time. A call that has not ended by then costs one `step`.
    for (auto waited = 0ms; !*landed_at && waited <= limit; waited += step) {
      turn();
      serve();
      turn();
      if (!*landed_at) shell.clock.advance(step);
    }
    // Empty when the limit passed first, so callers assert on the outer optional before they look
    // at the result.
    return std::move(*landed_at);
  }
  // Takes one message off the shell's mailbox. An empty mailbox, a message without a prepared
  // command and an envelope with nothing left to take all give nullopt, which is what ends the
  // `serve` loops below.
  std::optional<WorkStorePayload> take_posted() {
    if (test_support::queued(*shell.state) == 0) return std::nullopt;
    ShellMessage message = recv_shell_message(*shell.state);
    const auto* command = message.attached<std::shared_ptr<PreparedWorkCommand>>(8);
    if (command == nullptr) return std::nullopt;
    const auto envelope = std::dynamic_pointer_cast<WorkStoreEnvelope>(*command);
    // Each store request has to name the run as its sender, whichever test posted it.
    EXPECT_TRUE(envelope && envelope->sender() == WorkRequestSender::WorkRuntime);
    return envelope ? envelope->take() : std::nullopt;
  }
  // The cast holds because `RoadAnswers` makes no other kind of requester. The payload owns the
  // object, so the reference is good only while the payload lives.
  static RoadRequester& requester_of(WorkStorePayload& payload) {
    return static_cast<RoadRequester&>(*payload.requester);
  }
  std::uint64_t in_flight() { return shell.workers->work_admission.load(); }

  // Declared before `io` so that it is destroyed after it: a coroutine still suspended in `io` is
  // torn down while the shell and its clock exist.
  test_support::ShellFixture shell;
  asio::io_context io;
  RunStoreServices services{shell.owner, std::make_shared<RoadAnswers>(), &shell.clock};
  std::optional<RoadProjected> landed;
  std::vector<std::string> lines;
};

// Everything but the Work's id stays at its default, so two projections built here for the same
// Work compare equal.
rt::WorkRuntimeProjection road_projection(core::work::ids::WorkId work) {
  rt::WorkRuntimeProjection projection;
  projection.work.id = work;
  return projection;
}

TEST(StoreRoadCalls, AFullAdmissionIsTriedWithinTheWindowAndLoggedWhenSlowOrRefused) {
  struct Case {
    const char* name;
    // Clock time after the start at which room appears; nullopt keeps the admission full to the
    // end.
    std::optional<std::chrono::milliseconds> freed_at;
    // The line expected in the log, or nullopt when the road must stay silent.
    std::optional<std::string> line;
  };
  // Room made at 600 ms is noticed at the road's next try, so the line says 710. Without room the
  // call gives up at 8110 ms, inside the 9 s this test is ready to run.
  const Case cases[] = {
      {"free at once", 0ms, std::nullopt},
      {"freed after 600 ms", 600ms, "work: phase=store_admission waited_ms=710 refused=None"},
      {"never freed", std::nullopt, "work: phase=store_admission waited_ms=8110 refused=Some(Capacity)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRoad road;
    // Fills the counter by hand, with no request behind it, so nothing but `free_when_due` can
    // make room.
    road.shell.workers->work_admission = kWorkCommandsInFlight;
    const auto started = road.shell.clock.now();
    auto free_when_due = [&] {
      // The test for a still full counter makes this fire once. Without it, every later step would
      // set the counter to 0 again and wipe out the unit the call itself had taken by then.
      if (c.freed_at && road.shell.clock.now() - started >= *c.freed_at && road.in_flight() == kWorkCommandsInFlight) {
        road.shell.workers->work_admission = 0;
      }
    };
    // Has to come before `start`: with 0 ms the very first try must find room, or the case would
    // wait and could log.
    free_when_due();
    road.start();
    road.run_until_landed(9s, [&] {
      free_when_due();
      if (auto payload = road.take_posted()) {
        EXPECT_EQ(payload->profile, kRoadProfile);
        EXPECT_TRUE(std::holds_alternative<st::request::Projection>(payload->request.kind()));
        StoreRoad::requester_of(*payload).sender.send({std::nullopt, kRoadProfile, st::reply::Projection{road_projection(kRoadWork)}});
      }
    });
    ASSERT_TRUE(road.landed.has_value());
    // The final count is checked only where room was made; in the refused case the counter still
    // holds the test's own filling.
    if (c.freed_at) {
      ASSERT_TRUE(road.landed->has_value());
      EXPECT_EQ((*road.landed)->work.id, kRoadWork);
      EXPECT_EQ(road.in_flight(), 0u);
    } else {
      EXPECT_EQ(*road.landed, std::unexpected(WorkFailureV1::Capacity));
    }
    EXPECT_EQ(road.lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
  }
}

TEST(StoreRoadCalls, AFullMailboxIsAFullRoadAndAClosedOrUnavailableOneEndsTheCallAtOnce) {
  enum class Road : std::uint8_t { Full, Closed, NoStore };
  struct Case {
    const char* name;
    Road road;
    WorkFailureV1 failure;
    std::string line;
  };
  // A full mailbox is worth waiting for, so it is retried over the same 8110 ms as a full
  // admission. A closed mailbox or a missing answer port cannot get better, and the line shows a
  // wait of 0.
  const Case cases[] = {
      {"full", Road::Full, WorkFailureV1::Capacity,
       "work: phase=store_admission waited_ms=8110 refused=Some(Capacity)"},
      {"closed", Road::Closed, WorkFailureV1::Shutdown,
       "work: phase=store_admission waited_ms=0 refused=Some(Shutdown)"},
      {"no store", Road::NoStore, WorkFailureV1::Unavailable,
       "work: phase=store_admission waited_ms=0 refused=Some(Unavailable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRoad road;
    if (c.road == Road::Closed) road.shell.close_mailbox();
    if (c.road == Road::NoStore) road.services.answers = nullptr;
    if (c.road == Road::Full) {
      // Pushes until the mailbox refuses, so the fill does not depend on its capacity.
      while (test_support::push(*road.shell.state, ShellMessage(kShellWorkCommand)) == PushOutcome::Accepted) {
      }
    }
    // Counted after the mailbox is prepared, so the later comparison sees only what the call
    // itself added.
    const auto queued = test_support::queued(*road.shell.state);
    road.start();
    road.run_until_landed(9s);
    ASSERT_TRUE(road.landed.has_value());
    EXPECT_EQ(*road.landed, std::unexpected(c.failure));
    EXPECT_EQ(road.lines, std::vector<std::string>{c.line});
    // Nothing was posted, and every admission unit taken on the way went back.
    EXPECT_EQ(test_support::queued(*road.shell.state), queued);
    EXPECT_EQ(road.in_flight(), 0u);
  }
}

TEST(StoreRoadCalls, AnAnswerCountsOnlyWhenItCameInTimeForTheRunsProfileAndIsAProjection) {
  struct Case {
    const char* name;
    std::function<void(RoadRequester&)> answer;
    RoadProjected expected;
  };
  // Silence and a dropped sender both leave the outcome unknown. An answer for another profile is
  // turned away although it carries the right projection, and a reply of another kind is Invalid.
  // A refusal by the store or the gate becomes the matching failure.
  const Case cases[] = {
      {"projection", [](auto& r) { r.sender.send({std::nullopt, kRoadProfile, st::reply::Projection{road_projection(kRoadWork)}}); },
       road_projection(kRoadWork)},
      {"no answer in 10 s", [](auto&) {}, std::unexpected(WorkFailureV1::OutcomeUnknown)},
      {"dropped unanswered", [](auto& r) { auto gone = std::move(r.sender); }, std::unexpected(WorkFailureV1::OutcomeUnknown)},
      {"another profile", [](auto& r) { r.sender.send({std::nullopt, kOtherRoadProfile, st::reply::Projection{road_projection(kRoadWork)}}); },
       std::unexpected(WorkFailureV1::ProfileUnavailable)},
      {"store refusal", [](auto& r) { r.sender.send({std::nullopt, kRoadProfile, st::reply::Refused{core::work::WorkRefusal::NotFound}}); },
       std::unexpected(WorkFailureV1::NotFound)},
      {"not a projection", [](auto& r) { r.sender.send({std::nullopt, kRoadProfile, st::reply::Deleted{kRoadWork, {}}}); },
       std::unexpected(WorkFailureV1::Invalid)},
      {"gate refusal", [](auto& r) { r.refuse(kWorkGateProfileUnusable); }, std::unexpected(WorkFailureV1::ProfileUnavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRoad road;
    road.start();
    auto payload = road.take_posted();
    ASSERT_TRUE(payload.has_value());
    // The request has already left the mailbox, yet its admission unit is still out: taking a
    // message does not free the place.
    EXPECT_EQ(road.in_flight(), 1u);
    c.answer(StoreRoad::requester_of(*payload));
    // The clock has not moved since `start`, so the difference below is measured from the moment
    // the request was posted.
    const auto before = road.shell.clock.now();
    road.run_until_landed(11s);
    ASSERT_TRUE(road.landed.has_value());
    EXPECT_EQ(*road.landed, c.expected);
    // The wait for an answer ends at exactly 10 s; the 11 s limit leaves room to notice a call
    // that overruns.
    if (std::string_view(c.name) == "no answer in 10 s") EXPECT_EQ(road.shell.clock.now() - before, 10s);
    EXPECT_TRUE(road.lines.empty());
    // The request itself is dropped before the count, since an unanswered one is still held here
    // after the call has ended.
    payload.reset();
    EXPECT_EQ(road.in_flight(), 0u);
  }
}

// Plays the store for commits: every projection read answers the current revision, every commit the next scripted
// answer (then Recorded at the revision after the expected one); records what each commit carried and when.
struct CommitStore {
  struct Commit {
    core::work::WorkRevision expected;
    core::work::WorkRunSettlement change;
    std::chrono::steady_clock::duration at;
  };
  void serve(StoreRoad& road) {
    // Empties the mailbox before returning, so a call that posts again is served in the next round
    // of `drive`.
    while (auto payload = road.take_posted()) {
      auto& requester = StoreRoad::requester_of(*payload);
      if (std::holds_alternative<st::request::Projection>(payload->request.kind())) {
        ++reads;
        auto projection = road_projection(kRoadWork);
        // Reads answer the revision as it stands and take nothing from the script, so the script
        // counts commits and cancellations alone.
        projection.work.revision = revision;
        requester.sender.send({std::nullopt, kRoadProfile, st::reply::Projection{std::move(projection)}});
        continue;
      }
      if (const auto* execute = std::get_if<st::request::Execute>(&payload->request.kind())) {
        // A cancellation is recorded before its answer is chosen, refused ones included. Success
        // leaves `revision` as it is and names `answering`, which a case can set to another
        // profile.
        cancels.push_back(*execute);
        const auto refusal = script.empty() ? std::nullopt : std::optional(script.front());
        if (!script.empty()) script.pop_front();
        if (refusal) requester.sender.send({std::nullopt, kRoadProfile, st::reply::Refused{*refusal}});
        else requester.sender.send({std::nullopt, answering, st::reply::Recorded{revision}});
        continue;
      }
      // A request that is neither a read nor an Execute has to be a Runtime one; `std::get` throws
      // on anything else.
      const auto& runtime = std::get<st::request::Runtime>(payload->request.kind());
      commits.push_back({runtime.expected, runtime.settlement, road.shell.clock.now().time_since_epoch()});
      if (!script.empty()) {
        const auto refusal = script.front();
        script.pop_front();
        requester.sender.send({std::nullopt, kRoadProfile, st::reply::Refused{refusal}});
        continue;
      }
      // Only an accepted commit moves the revision, here from 4 to 5. After a refusal the next
      // read still answers 4.
      revision = *runtime.expected.next();
      requester.sender.send({std::nullopt, kRoadProfile, st::reply::Recorded{revision}});
    }
  }
  core::work::WorkRevision revision = *core::work::WorkRevision::from_value(4);
  // Refusals in the order they are given, one for each submission; once it is empty, submissions
  // succeed.
  std::deque<core::work::WorkRefusal> script;
  std::vector<Commit> commits;
  std::vector<st::request::Execute> cancels;
  // The profile a cancellation's answer names.
  core::ids::ProfileId answering = kRoadProfile;
  int reads = 0;
};

// Two artifacts and a note give the step something to lose, so the test can tell a fact kept whole
// from one that was emptied.
core::work::settlement::StepSettled road_settled_step(rt::WorkStepStatus status) {
  core::work::settlement::StepSettled step;
  step.status = status;
  step.artifacts.resize(2);
  step.note = "found three flights";
  return step;
}

TEST(StoreRoadCalls, ACommitCarriesTheRevisionJustReadAndRetriesConflictsAndCapacityOnce) {
  using core::work::WorkRefusal;
  using Committed = std::expected<core::work::WorkRevision, WorkFailureV1>;
  struct Case {
    const char* name;
    std::vector<WorkRefusal> script;
    rt::WorkStepStatus status;
    Committed expected;
    std::size_t commits;
  };
  const auto conflicts = [](std::size_t n) { return std::vector<WorkRefusal>(n, WorkRefusal::Conflict); };
  // Twelve attempts are the bound: after eleven conflicts the twelfth commit lands, a twelfth
  // conflict is returned. Capacity gets one retry with the emptied fact, and a step that already
  // failed gets none, hence a single commit there.
  const Case cases[] = {
      {"at once", {}, rt::WorkStepStatus::Succeeded, *core::work::WorkRevision::from_value(5), 1},
      {"eleven conflicts", conflicts(11), rt::WorkStepStatus::Succeeded, *core::work::WorkRevision::from_value(5), 12},
      {"twelve conflicts", conflicts(12), rt::WorkStepStatus::Succeeded, std::unexpected(WorkFailureV1::Conflict), 12},
      {"capacity once", {WorkRefusal::Capacity}, rt::WorkStepStatus::Succeeded,
       *core::work::WorkRevision::from_value(5), 2},
      {"capacity twice", {WorkRefusal::Capacity, WorkRefusal::Capacity}, rt::WorkStepStatus::Succeeded,
       std::unexpected(WorkFailureV1::Capacity), 2},
      {"capacity on a failed step", {WorkRefusal::Capacity}, rt::WorkStepStatus::Failed,
       std::unexpected(WorkFailureV1::Capacity), 1},
      {"not found", {WorkRefusal::NotFound}, rt::WorkStepStatus::Succeeded, std::unexpected(WorkFailureV1::NotFound),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRoad road;
    CommitStore store;
    store.script.assign(c.script.begin(), c.script.end());
    bool emptied = false;
    // Steps of 5 ms match the growth of the pause, which a coarser clock would blur. Eleven pauses
    // add up to 5 + 10 + ... + 55 = 330 ms, so 2 s leaves ample time for the answers as well.
    const auto committed = road.drive(
        commit_run_fact<ManualTimer>(road.services, kRoadProfile, kRoadWork, road_settled_step(c.status), &emptied), 2s,
        5ms, [&] { store.serve(road); });
    ASSERT_TRUE(committed.has_value());
    EXPECT_EQ(*committed, c.expected);
    ASSERT_EQ(store.commits.size(), c.commits);
    // One read for each commit shows that a retry reads the revision again instead of reusing the
    // one that was refused.
    EXPECT_EQ(store.reads, static_cast<int>(c.commits));
    for (std::size_t i = 0; i < store.commits.size(); ++i) {
      EXPECT_EQ(store.commits[i].expected, *core::work::WorkRevision::from_value(4));
      // The pause before each attempt is 5 ms longer than the one before (5, 10, ..., 55 ms); the answer polls
      // add the same time to every gap.
      if (i > 1 && c.script.front() == WorkRefusal::Conflict) {
        const auto gap = store.commits[i].at - store.commits[i - 1].at;
        const auto previous_gap = store.commits[i - 1].at - store.commits[i - 2].at;
        EXPECT_EQ(gap - previous_gap, 5ms);
      }
    }
    const auto& last = std::get<core::work::settlement::StepSettled>(store.commits.back().change);
    // True for both "capacity once" and "capacity twice", where a second commit was made. The
    // failed step also met Capacity but had one commit, so its fact went out whole.
    const bool shrunk = !c.script.empty() && c.script.front() == WorkRefusal::Capacity && c.commits == 2;
    // The caller hears that the store kept the emptied fact, also when the emptied fact was refused in its turn.
    EXPECT_EQ(emptied, shrunk);
    if (shrunk) {
      // The step was handed in as Succeeded; the emptied fact turns it into a failure, with a note
      // that says why in place of the result.
      EXPECT_EQ(last.status, rt::WorkStepStatus::Failed);
      EXPECT_TRUE(last.artifacts.empty());
      EXPECT_EQ(last.note, "The work has grown too large to keep this result");
    } else {
      EXPECT_EQ(last.artifacts.size(), 2u);
    }
    EXPECT_EQ(road.in_flight(), 0u);
  }
}

TEST(StoreRoadCalls, ACancellationIsSubmittedAtMostThreeTimesEachUnderANewCommand) {
  using core::work::WorkRefusal;
  using Cancelled = std::expected<std::uint8_t, WorkFailureV1>;
  const core::work::ids::WorkExecutionId execution(core::Ulid{8, 9});
  struct Case {
    const char* name;
    std::vector<WorkRefusal> script;
    // Unlike a projection read, a recorded cancellation counts as done whichever profile the
    // answer names.
    core::ids::ProfileId answering;
    Cancelled expected;
    std::size_t submissions;
  };
  // Three submissions are the bound: two conflicts leave one more try that succeeds, a third
  // conflict is returned. Any number of submissions needs the same number of reads. NotFound is
  // not retried.
  const Case cases[] = {
      {"accepted", {}, kRoadProfile, kRunStoreDone, 1},
      {"answered for another profile", {}, kOtherRoadProfile, kRunStoreDone, 1},
      {"two conflicts", {WorkRefusal::Conflict, WorkRefusal::Conflict}, kRoadProfile, kRunStoreDone, 3},
      {"three conflicts", {WorkRefusal::Conflict, WorkRefusal::Conflict, WorkRefusal::Conflict}, kRoadProfile,
       std::unexpected(WorkFailureV1::Conflict), 3},
      {"not found", {WorkRefusal::NotFound}, kRoadProfile, std::unexpected(WorkFailureV1::NotFound), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRoad road;
    CommitStore store;
    store.script.assign(c.script.begin(), c.script.end());
    store.answering = c.answering;
    const auto cancelled =
        road.drive(cancel_run_execution<ManualTimer>(road.services, kRoadProfile, kRoadWork, execution), 1s, 5ms,
                   [&] { store.serve(road); });
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(*cancelled, c.expected);
    ASSERT_EQ(store.cancels.size(), c.submissions);
    EXPECT_EQ(store.reads, static_cast<int>(c.submissions));
    // A set drops duplicates, so its size equals the number of submissions only if no command id
    // was used twice.
    std::set<core::work::ids::WorkCommandId> commands;
    for (const auto& cancel : store.cancels) {
      commands.insert(cancel.command);
      EXPECT_EQ(cancel.work, kRoadWork);
      // Each retry expects 4 because `CommitStore` does not move the revision for a cancellation.
      EXPECT_EQ(cancel.expected, *core::work::WorkRevision::from_value(4));
      const auto* intent = std::get_if<rt::intent::Cancel>(&cancel.intent);
      ASSERT_NE(intent, nullptr);
      EXPECT_EQ(intent->execution, execution);
      // The cancel names the execution alone and claims no intervention behind it.
      EXPECT_FALSE(intent->intervention.has_value());
    }
    EXPECT_EQ(commands.size(), c.submissions);
    EXPECT_EQ(road.in_flight(), 0u);
  }
}

TEST(StoreRoadCalls, PerSiteAnswersAreTheListAfterTheChangeForTheRunsProfileOnly) {
  using Sites = std::vector<core::work::WorkSiteEntryV1>;
  using Answered = std::expected<Sites, WorkFailureV1>;
  // What the store reports back. The call has to return this list as it came, not one it builds
  // from the host and access it sent.
  const Sites after{{"example.com", core::work::WorkSiteAccessV1::Always},
                    {"news.test", core::work::WorkSiteAccessV1::Never}};
  struct Case {
    const char* name;
    // Nullopt asks for the list without changing it.
    std::optional<std::string> host;
    std::function<void(RoadRequester&)> answer;
    Answered expected;
    // False for the host the call refuses by itself: "Example.com" is Invalid before anything
    // reaches the mailbox.
    bool posted = true;
  };
  // The list travels in the fourth field with the reply left empty, so a projection in its place
  // is Invalid. Silence and a dropped sender give Unavailable here, not the OutcomeUnknown of a
  // projection read, and another profile's list gives Invalid.
  const Case cases[] = {
      {"set", "example.com",
       [&](auto& r) {
         r.sender.send({std::nullopt, kRoadProfile, std::nullopt, after});
       },
       after},
      {"read only", std::nullopt,
       [&](auto& r) {
         r.sender.send({std::nullopt, kRoadProfile, std::nullopt, after});
       },
       after},
      {"not a plain lower-case host", "Example.com", [](auto&) {}, std::unexpected(WorkFailureV1::Invalid), false},
      {"no answer in 10 s", "example.com", [](auto&) {}, std::unexpected(WorkFailureV1::Unavailable)},
      {"dropped unanswered", "example.com", [](auto& r) { auto gone = std::move(r.sender); },
       std::unexpected(WorkFailureV1::Unavailable)},
      {"another profile", "example.com",
       [&](auto& r) {
         r.sender.send({std::nullopt, kOtherRoadProfile, std::nullopt, after});
       },
       std::unexpected(WorkFailureV1::Invalid)},
      {"another kind", "example.com",
       [](auto& r) {
         r.sender.send({std::nullopt, kRoadProfile, st::reply::Projection{road_projection(kRoadWork)}});
       },
       std::unexpected(WorkFailureV1::Invalid)},
      {"store refusal", "example.com",
       [](auto& r) {
         r.sender.send({std::nullopt, kRoadProfile, st::reply::Refused{core::work::WorkRefusal::Capacity}});
       },
       std::unexpected(WorkFailureV1::Capacity)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRoad road;
    // Host and access go together: a change sends both, a plain read sends neither.
    const auto access = c.host ? std::optional(core::work::WorkSiteAccessV1::Always) : std::nullopt;
    std::optional<Answered> answered;
    asio::co_spawn(road.io, read_work_site_answers<ManualTimer>(road.services, kRoadProfile, c.host, access),
                   [&](std::exception_ptr, Answered result) { answered = std::move(result); });
    road.turn();
    auto payload = road.take_posted();
    ASSERT_EQ(payload.has_value(), c.posted);
    if (payload) {
      EXPECT_EQ(payload->profile, kRoadProfile);
      EXPECT_EQ(payload->request.kind(), st::WorkStoreRequestKind(st::request::SiteAccess{c.host, access}));
      c.answer(StoreRoad::requester_of(*payload));
    }
    // Runs on for the silent case, which ends at 10 s. The payload stays alive outside the loop,
    // so that case is a true timeout and not a dropped sender.
    for (auto waited = 0ms; !answered && waited <= 11s; waited += 10ms) {
      road.turn();
      if (!answered) road.shell.clock.advance(10ms);
    }
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(*answered, c.expected);
    payload.reset();
    EXPECT_EQ(road.in_flight(), 0u);
  }
}

// Plays the store for a claim: the first projection read answers `before`, the claim `started` (or nothing, the
// request held unanswered), every later read `after`.
struct ClaimStore {
  void serve(StoreRoad& road) {
    while (auto payload = road.take_posted()) {
      auto& requester = StoreRoad::requester_of(*payload);
      if (std::holds_alternative<st::request::Projection>(payload->request.kind())) {
        // The counter picks the projection: the first read gets `before`, and any read after it
        // gets `after`, whether or not the claim was answered.
        requester.sender.send({std::nullopt, kRoadProfile, st::reply::Projection{reads++ == 0 ? before : after}});
        continue;
      }
      claims.push_back(std::get<st::request::Runtime>(payload->request.kind()));
      if (!started) {
        // Keeping the payload keeps its reply sender alive. Dropped here, the sender would end the
        // call as dropped unanswered, and the 10 s wait would go untested.
        held.push_back(std::move(*payload));
        continue;
      }
      requester.sender.send({std::nullopt, kRoadProfile, *started});
    }
  }
  rt::WorkRuntimeProjection before;
  rt::WorkRuntimeProjection after;
  std::optional<st::WorkStoreReply> started;
  std::vector<st::request::Runtime> claims;
  std::vector<WorkStorePayload> held;
  int reads = 0;
};

TEST(StoreRoadCalls, AClaimCountsOnlyWhenTheProjectionShowsTheExecutionOwnedByThisProcess) {
  const core::work::ids::WorkExecutionId execution(core::Ulid{8, 10});
  const core::work::ids::WorkAttemptId attempt(core::Ulid{8, 11});
  const core::work::ids::WorkPlanNodeId node(core::Ulid{8, 12});
  const core::work::ids::WorkExecutionId other_execution(core::Ulid{8, 13});
  const RunClaimStart start{kRoadProfile, kRoadWork, execution, attempt, node};
  // The one projection that makes a claim count: the right Work and profile, the execution
  // present, and an ownership pair that ties it to `kRoadSession`. Its revision 8 follows the 7 of
  // the read before the claim.
  auto claimed_projection = [&] {
    auto projection = road_projection(kRoadWork);
    projection.work.profile = kRoadProfile;
    projection.work.revision = *core::work::WorkRevision::from_value(8);
    projection.executions.resize(1);
    projection.executions[0].id = execution;
    projection.owners.push_back({execution, kRoadSession});
    return projection;
  };
  // Alters a fresh copy in one respect, so each failing case has a single cause.
  auto changed = [&](auto change) {
    auto projection = claimed_projection();
    change(projection);
    return projection;
  };
  // Has to name the very attempt in `start`; the same answer with another attempt id is Invalid
  // even when the projection is right.
  const st::WorkStoreReply started =
      st::reply::AttemptStarted{*core::work::WorkRevision::from_value(8), execution, attempt, 0};
  struct Case {
    const char* name;
    RunClaimStart start;
    rt::WorkRuntimeProjection after;
    std::optional<st::WorkStoreReply> started;
    // Nullopt means the claim must succeed.
    std::optional<WorkFailureV1> failure;
    // How many claim requests the store must see. A start without an execution is refused with
    // none sent.
    std::size_t claims = 1;
  };
  auto without_execution = start;
  without_execution.execution.reset();
  // An accepted claim is not enough: the projection read afterwards decides. A missing ownership
  // pair, a foreign owner, Work or profile, or a missing execution each make it Invalid. Without
  // an answer it stays OutcomeUnknown, although the projection would have shown the claim.
  const Case cases[] = {
      {"claimed", start, claimed_projection(), started, std::nullopt},
      {"no execution to claim", without_execution, claimed_projection(), started, WorkFailureV1::Invalid, 0},
      {"no ownership pair", start, changed([](auto& p) { p.owners.clear(); }), started, WorkFailureV1::Invalid},
      {"owned by another session", start, changed([&](auto& p) {
         p.owners[0].owner = core::work::ids::WorkRuntimeSessionId(core::Ulid{8, 14});
       }),
       started, WorkFailureV1::Invalid},
      {"another Work", start, changed([](auto& p) {
         p.work.id = core::work::ids::WorkId(core::Ulid{8, 15});
       }),
       started, WorkFailureV1::Invalid},
      {"another profile", start, changed([](auto& p) { p.work.profile = kOtherRoadProfile; }), started,
       WorkFailureV1::Invalid},
      {"execution missing", start, changed([&](auto& p) { p.executions[0].id = other_execution; }), started,
       WorkFailureV1::Invalid},
      {"another attempt started", start, claimed_projection(),
       st::reply::AttemptStarted{*core::work::WorkRevision::from_value(8), execution,
                                 core::work::ids::WorkAttemptId(core::Ulid{8, 16}), 0},
       WorkFailureV1::Invalid},
      {"an answer of another kind", start, claimed_projection(),
       st::reply::Recorded{*core::work::WorkRevision::from_value(8)}, WorkFailureV1::Invalid},
      {"no answer in 10 s", start, claimed_projection(), std::nullopt, WorkFailureV1::OutcomeUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRoad road;
    ClaimStore store;
    // Holds no execution and no owner, so a successful claim can only rest on the later read.
    store.before = road_projection(kRoadWork);
    store.before.work.revision = *core::work::WorkRevision::from_value(7);
    store.after = c.after;
    store.started = c.started;
    const auto claimed =
        road.drive(claim_run_execution<ManualTimer>(road.services, c.start), 11s, 10ms, [&] { store.serve(road); });
    ASSERT_TRUE(claimed.has_value());
    ASSERT_EQ(store.claims.size(), c.claims);
    // Guards the index below, as the start without an execution leaves `claims` empty.
    if (c.claims == 1) {
      // The claim opens the start's attempt at the revision read just before it.
      EXPECT_EQ(store.claims[0].work, kRoadWork);
      EXPECT_EQ(store.claims[0].expected, *core::work::WorkRevision::from_value(7));
      EXPECT_EQ(store.claims[0].settlement,
                core::work::WorkRunSettlement(core::work::settlement::AttemptStarted{execution, attempt, node}));
    }
    if (c.failure) {
      EXPECT_EQ(*claimed, std::unexpected(*c.failure));
    } else {
      ASSERT_TRUE(claimed->has_value());
      EXPECT_EQ((*claimed)->profile, kRoadProfile);
      EXPECT_EQ((*claimed)->work, kRoadWork);
      EXPECT_EQ((*claimed)->execution, execution);
      EXPECT_EQ((*claimed)->attempt, attempt);
      // The caller gets the projection read after the claim, revision 8 and the owner included,
      // not the one from before.
      EXPECT_EQ((*claimed)->projection, c.after);
    }
    // Lets go of the unanswered request, if one was kept, before the admission count is checked.
    store.held.clear();
    EXPECT_EQ(road.in_flight(), 0u);
  }
}

// The block edit guard's store call: the Work's steps begun and never settled, each with the blocks it edits, or
// nothing when the store's answer does not count.
TEST(StoreRoadCalls, PriorEditOutcomesAreTheWorksUnsettledSteps) {
  // Its status is left at the default, which makes it a step that was begun and not settled.
  rt::WorkStepFact open_edit;
  open_edit.id = core::work::ids::WorkStepId::generate();
  open_edit.kind = rt::step_kind::EditBlock{"01JBLOCK0000000000000000AA", "4"};
  rt::WorkStepFact settled_edit = open_edit;
  settled_edit.id = core::work::ids::WorkStepId::generate();
  // OutcomeUnknown counts as settled: the step has ended, even if nobody knows how, so it must not
  // appear in the answer. Both steps edit the same block, so just the step id tells them apart.
  settled_edit.status = rt::WorkStepStatus::OutcomeUnknown;
  rt::WorkExecutionFact execution;
  execution.steps = {settled_edit, open_edit};
  using Outcomes = std::optional<std::vector<work_lead::UnsettledRunStep>>;
  for (const bool refused : {false, true}) {
    StoreRoad road;
    const auto outcomes =
        road.drive(prior_edit_outcomes<ManualTimer>(road.services, kRoadProfile, kRoadWork), 20s, 10ms, [&] {
          while (auto payload = road.take_posted()) {
            auto& requester = StoreRoad::requester_of(*payload);
            if (refused) {
              // A code with neither profile nor reply, the shape of a gate refusal.
              requester.sender.send({std::uint8_t{1}, std::nullopt, std::nullopt});
              continue;
            }
            auto projection = road_projection(kRoadWork);
            projection.executions.push_back(execution);
            requester.sender.send({std::nullopt, kRoadProfile, st::reply::Projection{projection}});
          }
        });
    // Two optionals are nested here: the outer one says the call ended within the limit, the inner
    // one whether the store's answer counted.
    ASSERT_TRUE(outcomes.has_value()) << refused;
    if (refused) {
      // A refusal gives nullopt and not an empty list, so a caller can tell "could not find out"
      // from "no unsettled steps".
      EXPECT_EQ(*outcomes, Outcomes{}) << refused;
      continue;
    }
    // One entry remains, the open step with the id of the block it edits; the "4" stored beside
    // that id is not part of it.
    EXPECT_EQ(*outcomes, (Outcomes{{{open_edit.id, {"01JBLOCK0000000000000000AA"}}}}));
  }
}

}  // namespace
}  // namespace nomvel::app::work_runtime
