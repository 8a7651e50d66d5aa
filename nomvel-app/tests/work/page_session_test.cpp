/*
 * Drives Work page sessions through the shell's message dispatch with a scripted engine, agent
 * runtime and services and a clock moved by hand, so that deadlines, refusals and faults come out
 * the same on each run. A typical test scripts an answer, admits a session, which submits its
 * first action, lets the engine publish on threads it joins, and dispatches a wake so that the
 * session takes the result into its shared status. The checks read mostly that status, because it
 * outlives a session that was refused or replaced. An answer must be scripted before the
 * submission it is meant for, and after a clock move a wake is dispatched to make the session look
 * at its deadlines.
 */
#include "nomvel/app/work/page_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/platform/fakes.hpp"

namespace page_session_test {

using namespace nomvel::app;
using namespace nomvel::app::work_page;
using nomvel::agent_controller::read_fault_site;
using namespace std::chrono_literals;
namespace platform = nomvel::platform;

// How the fake engine answers the next submission.
enum class Answer : std::uint8_t { Never, Complete, Fail, Refuse };

// A deterministic engine: every submission is recorded with the answer it got. A completion is stored on a thread of
// the engine's own, which wakes the waker; the test decides when: complete() starts the completions owed so far and
// waits for them.
struct FakePageEngine : PageActionPort {
  // The request is copied, so a test can still inspect it after the session has dropped or
  // replaced the action. The flag tells which of the two submit methods it came through.
  struct Submitted {
    PageRequest request;
    bool short_form = false;
  };
  // Used up from the front, one entry per submission. A submission that finds the script empty is
  // accepted and then left unanswered, as if Never had been scripted.
  std::deque<std::pair<Answer, PageActionState>> script;
  std::vector<Submitted> submitted;
  std::vector<ProbeRequest> probes;
  std::deque<ProbeAnswer> probe_answers;  // empty: the probe stays pending
  std::deque<ProbeAnswer> immediate_answers;  // what the port answers at once, before `probe_answers`
  // Completions promised but not yet published. Each closure shares ownership of its completion
  // record, so it may run after the session has let go of the action.
  std::vector<std::function<void()>> owed;
  // The code returned for a scripted Refuse; tests set their own value to see it arrive unchanged
  // in the outcome.
  std::uint8_t refusal = 9;

  // Publishes what is still owed when the fake goes, so a completion no test asked for is stored
  // rather than dropped.
  ~FakePageEngine() override { complete(); }
  void complete() {
    // The list is emptied before the threads start, so a second call publishes nothing twice.
    // Joining them means that stores and wakes have both happened when this returns.
    std::vector<std::thread> threads;
    for (auto& job : std::exchange(owed, {})) threads.emplace_back(std::move(job));
    for (auto& t : threads) t.join();
  }
  void will(Answer answer, PageActionState state = PageActionPending{}) {
    script.emplace_back(answer, std::move(state));
  }

  // Both submit methods end here. The submission is recorded before the script is consulted, so a
  // refused one is counted in `submitted` too. Refuse returns its code and owes nothing; the other
  // answers return kPageAccepted, and for Never that is the last the session hears.
  std::uint8_t answer(const PageRequest& request, bool short_form, std::shared_ptr<PageActionCompletion> completion,
                      PageWaker waker) {
    submitted.push_back({request, short_form});
    // The pair is moved out into a local before the entry is popped, so `state` does not refer
    // into the deque.
    auto [how, state] = script.empty() ? std::pair{Answer::Never, PageActionState{}} : std::move(script.front());
    if (!script.empty()) script.pop_front();
    if (how == Answer::Refuse) return refusal;
    // Complete and Fail take the same path: what the session sees as success or failure is decided
    // by the state scripted with the answer, not by the enumerator.
    if (how == Answer::Complete || how == Answer::Fail) {
      owed.emplace_back([completion, waker, state = std::move(state)]() mutable {
        store_completion_record(*completion, std::move(state), waker);
      });
    }
    return kPageAccepted;
  }
  std::uint8_t submit_short_action(const PageRequest& request, std::shared_ptr<PageActionCompletion> completion,
                                   PageWaker waker) override {
    return answer(request, true, std::move(completion), std::move(waker));
  }
  std::uint8_t submit_long_action(const PageRequest& request, std::shared_ptr<PageActionCompletion> completion,
                                  PageWaker waker) override {
    return answer(request, false, std::move(completion), std::move(waker));
  }
  // Answers from the first source that has something: an immediate answer is returned to the
  // caller, a scripted one is owed and published by complete(), and with neither the probe stays
  // pending until it times out.
  ProbeAnswer start_probe(const ProbeRequest& request, std::shared_ptr<ProbeCompletion> completion,
                          PageWaker waker) override {
    probes.push_back(request);
    if (!immediate_answers.empty()) {
      auto answer = immediate_answers.front();
      immediate_answers.pop_front();
      return answer;
    }
    if (!probe_answers.empty()) {
      auto answer = probe_answers.front();
      probe_answers.pop_front();
      // Stores before it wakes, so that whoever reacts to the wake finds the answer in place.
      owed.emplace_back([completion, waker, answer] {
        completion->store(answer);
        waker.wake();
      });
    }
    // A pending answer repeats the identity of the request, because the session treats one with
    // another identity as a failed observation (report 79).
    return ProbeAnswer{request.identity, {}, kProbePending};
  }
};

struct FakeContext : AgentContext {
  std::optional<std::uint8_t> cancelled;
  std::uint8_t activation = 0;
  void cancel(std::uint8_t reason) override {
    // Keeps the first reason and ignores later ones, so a test sees what ended the context even if
    // the cleanup cancels it again.
    if (!cancelled) cancelled = reason;
  }
  // Zero lets the agent start; the start fault table uses 1 to make the activation fail.
  std::uint8_t activate() override { return activation; }
};

// An agent runtime that emits states and events when the test asks.
struct FakeRuntime : AgentRuntime {
  std::shared_ptr<FakeContext> ctx = std::make_shared<FakeContext>();
  bool is_alive = true;
  std::deque<AgentEvent> events;
  std::optional<AgentTaskState> state;
  std::optional<AgentCallbackAnswer> callback_answer = AgentCallbackAnswer{1, 2, 3};
  // Lets the callback be taken once. Tests that want an agent which simply runs clear it before
  // the start.
  bool has_callback = true;
  bool released = false;
  bool alive() override { return is_alive; }
  std::shared_ptr<AgentContext> context() override { return ctx; }
  void attach_page_context(PageContext) override {}
  void register_waker(PageWaker) override {}
  std::optional<AgentCallback> take_callback() override {
    if (!has_callback) return std::nullopt;
    has_callback = false;
    // The answer is captured when the callback is taken, so changing `callback_answer` afterwards
    // does not reach a callback already handed out.
    return AgentCallback([answer = callback_answer](Clock::time_point) { return answer; });
  }
  bool state_changed() override { return state.has_value(); }
  // Taking the state empties the slot, which also turns state_changed() back to false, so one
  // assignment by a test is seen as one change.
  std::optional<AgentTaskState> take_state() override { return std::exchange(state, std::nullopt); }
  AgentEvent receive_event() override {
    // An empty queue gives a default event instead of blocking, as the session polls from its own
    // turn.
    if (events.empty()) return AgentEvent{};
    auto event = events.front();
    events.pop_front();
    return event;
  }
  void release() override { released = true; }
};

// The answers the session gets about permissions, targets and probes. They are fixed or set by the
// test, so a status value can be traced to the call that produced it.
struct FakeServices : PageAgentServices {
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  bool runtime_starts = true;
  std::optional<std::uint8_t> permit_refusal;
  std::uint8_t permitted_kind = 2;
  std::vector<std::uint8_t> operations;
  std::shared_ptr<AgentRuntime> start_agent_runtime(const AgentLaunch&, PageWaker) override {
    // A null runtime is how a refused start is reported; the session turns it into kRuntime.
    return runtime_starts ? runtime : nullptr;
  }
  std::expected<PermittedEffect, std::uint8_t> approval_permits_effect(const PreparedApproval& approval,
                                                                       std::uint8_t operation) override {
    // Recorded before the refusal is looked at, so a test can check which operation was asked for
    // even when the permit is denied.
    operations.push_back(operation);
    if (permit_refusal) return std::unexpected(*permit_refusal);
    return PermittedEffect{permitted_kind, approval};
  }
  std::expected<PermittedEffect, std::uint8_t> complete_prepared_approval(const PreparedApproval& approval,
                                                                          const AgentTaskState&,
                                                                          const AgentCallbackAnswer&) override {
    return PermittedEffect{permitted_kind, approval};
  }
  std::expected<std::shared_ptr<const PreparedApproval>, std::uint8_t> archive_observed_value(
      const PermittedEffect&, const std::array<std::uint64_t, 2>&,
      const std::shared_ptr<const AgentPayload>&) override {
    // Archiving fails here with a fixed code, so these tests do not cover a stored observed value.
    return std::unexpected(std::uint8_t{11});
  }
  std::variant<ProbeRequest, ProbeReport, std::monostate> build_probe_request(const AgentTaskState&) override {
    // A preset summary is returned before the serial is touched, so it uses up no identity: the
    // first real probe after it is still number 1.
    if (nothing_to_observe) return *nothing_to_observe;
    ProbeRequest request;
    // Identities count from 1 for each FakeServices, which is why tests can write ProbeIdentity{1}
    // for the first probe they expect.
    request.identity.tag = ++probe_serial;
    return request;
  }
  // Gives the same report whatever the answer holds. Its 88 and 4 differ from the 79 and 82 seen
  // for failed probes, so a test can tell that the answer was really passed on for judging.
  std::optional<ProbeReport> check_probe_result(const AgentTaskState&, const ProbeAnswer&) override {
    ProbeReport report{};
    report[0] = 88;
    report[1] = 4;
    return report;
  }
  std::expected<PreparedApproval, std::uint32_t> build_next_target(const std::array<std::uint8_t, 32>&) override {
    return next_target;
  }
  std::uint8_t probe_serial = 0;
  PreparedApproval next_target{};
  std::optional<ProbeReport> nothing_to_observe;  // the controller's page summary when there is nothing to observe
};

// Builds a record that is zero except for the bytes the tests care about: kind at 1, effect flag
// at 2, document at 16 and key from 32. Tests that need more distinct keys than one byte allows
// write further bytes after 32; byte 80 lies outside the key.
PreparedApproval approval(std::uint8_t kind, std::uint8_t key, bool effect = false, std::uint8_t document = 1) {
  PreparedApproval a{};
  a[1] = kind;
  a[2] = effect ? 1 : 0;
  a[16] = document;
  a[32] = key;
  return a;
}

// Holds the fakes and builds messages around them. make_session(), start_request() and facts()
// agree on engine identity, ports and tab, so a test gets a refusal by changing just the one part
// it is about.
class PageSessionTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  FakeServices services;
  std::shared_ptr<FakePageEngine> engine = std::make_shared<FakePageEngine>();
  const int engine_port = 0;  // stands in for the shell's EnginePort: only its address is compared
  std::atomic<int> wakes{0};

  // The session is set up but not yet admitted and has submitted nothing. A test that wants the
  // status of a session it expects to be refused must copy the pointer first, since admit() takes
  // the session itself.
  std::unique_ptr<WorkPageSession> make_session() {
    auto session = std::make_unique<WorkPageSession>(clock, services);
    session->engine_identity = &engine_port;
    session->action_port = engine;
    session->status = std::make_shared<WorkPageStatus>();
    session->waker = PageWaker([this] { ++wakes; });
    return session;
  }
  PageStartRequest start_request(std::optional<std::uint8_t> expected_match = std::nullopt) {
    PageStartRequest start;
    start.deadline = clock.now() + 10s;
    start.engine_identity = &engine_port;
    start.probe_port = engine;
    // Marks the view: delivery copies it into the status, and a stop event must carry the same
    // bytes to apply.
    start.view[0] = 0x5a;
    // The tab bytes agree with the active tab in facts(), so whether the expectation holds depends
    // on the kind passed in: 0 equals the active tab's tag and 1 does not.
    if (expected_match) {
      start.expected_match = *expected_match;
      start.expected_tab[0] = 7;
    }
    // Yields a page context straight away; the start fault test swaps in a factory that returns an
    // empty one.
    start.factory = [](AgentContext&) { return std::optional<PageContext>(PageContext{1}); };
    return start;
  }
  // Rebuilt for each message, as the session compares its own engine and port with the shell's at
  // that moment.
  WorkPageShellFacts facts() {
    WorkPageShellFacts f;
    f.engine_identity = &engine_port;
    f.action_port = engine.get();
    f.active_tab.tag = 0;
    f.active_tab.tab[0] = 7;
    return f;
  }
  void deliver(ShellWorkPage& page, PageStartRequest start, std::shared_ptr<WorkPageStatus> status = nullptr) {
    // Without an explicit status the delivery is addressed to the current session, so
    // `page.current` must be set in that case. Passing another record makes it a delivery for
    // somebody else.
    auto message = work_page_start_message(std::make_shared<PageSlot<PageStartRequest>>(std::move(start)),
                                           status ? status : page.current->status);
    dispatch_work_page_message(page, message, facts(), nullptr);
  }
  void admit(ShellWorkPage& page, std::unique_ptr<WorkPageSession> session) {
    auto message =
        work_page_session_message(std::make_shared<PageSlot<std::unique_ptr<WorkPageSession>>>(std::move(session)));
    dispatch_work_page_message(page, message, facts(), nullptr);
  }
  void send_event(ShellWorkPage& page, PageEvent event) {
    auto message = work_page_event_message(std::move(event));
    dispatch_work_page_message(page, message, facts(), nullptr);
  }
  // Publishes the owed completions before dispatching the wake, so one call takes a scripted
  // answer all the way into the status. The waker only counts in `wakes`; it does not dispatch
  // anything, and without this call the session would not run again.
  void wake(ShellWorkPage& page) {
    engine->complete();
    ShellMessage message(kShellWorkPageWake);
    dispatch_work_page_message(page, message, facts(), nullptr);
  }
  static WorkPageStatusData read(const WorkPageSession& session) {
    // Copies the record while with() gives access to it; the copy does not follow later changes,
    // so tests read again after each step.
    return session.status->with([](WorkPageStatusData& s) { return s; });
  }
  // A session admitted and answered with an approval list, so that its journal holds `list`.
  ShellWorkPage page_with_list(std::vector<PreparedApproval> list, PageDocumentId document = {1}) {
    ShellWorkPage page;
    // Must be scripted first, because admission submits at once. That request is submitted[0], so
    // what a test triggers on the returned page begins at submitted[1].
    engine->will(Answer::Complete, PageActionResult{PageApprovalListResult{document, std::move(list)}});
    admit(page, make_session());
    wake(page);
    return page;
  }
};

// Most kinds have a state of their own, while kinds such as 0, 7, 13 and 255 follow the effect
// flag: 6 when it is clear, 7 when it is set. The rows for 13 and 255 show that an unlisted kind
// falls back to the flag instead of failing.
TEST(PageApprovalState, FollowsTheApprovalKind) {
  struct Case {
    std::uint8_t kind;
    bool effect;
    std::uint8_t state;
  };
  static constexpr Case kCases[] = {{1, false, 7},   {2, false, 7},  {3, false, 5},   {4, false, 7}, {5, false, 7},
                                    {6, false, 9},   {7, false, 6},  {7, true, 7},    {8, false, 6}, {9, true, 7},
                                    {10, false, 10}, {11, true, 11}, {12, false, 12}, {0, false, 6}, {0, true, 7},
                                    {13, false, 6},  {255, true, 7}};
  for (const auto& c : kCases) {
    EXPECT_EQ(page_state_for_approval(c.kind, c.effect), c.state) << int(c.kind) << " effect " << c.effect;
  }
}

TEST(ApprovalJournal, ReplacesInPlaceAndKeepsItsLimits) {
  std::vector<PreparedApproval> journal{approval(6, 1), approval(6, 2)};
  auto changed = approval(6, 1);
  // This byte is not part of the key, so the record counts as the same entry with new content: it
  // takes the place at index 0 and the size stays 2.
  changed[80] = 9;
  EXPECT_TRUE(record_approval_journal_entry(journal, changed));
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0], changed);

  // Effect-bearing records stop at 1,024; one with a known key still replaces.
  std::vector<PreparedApproval> effects;
  for (int i = 0; i < 1'024; ++i) {
    auto a = approval(1, 0);
    // 1,024 distinct keys need two bytes: entry 5 gets 5 and 0, entry 256 gets 0 and 1. Kind 1
    // counts as effect-bearing although its flag is clear.
    a[33] = static_cast<std::uint8_t>(i);
    a[34] = static_cast<std::uint8_t>(i >> 8);
    effects.push_back(a);
  }
  // Kind 6 is normally an ordinary entry, but the flag makes it effect-bearing, and there is no
  // room for a 1,025th of those. It is refused rather than pushing out an older one.
  EXPECT_FALSE(record_approval_journal_entry(effects, approval(6, 1, true)));
  EXPECT_TRUE(record_approval_journal_entry(effects, effects[5]));
  // The same kind without the flag is counted against the other limit, so a full set of
  // effect-bearing entries does not block it.
  EXPECT_TRUE(record_approval_journal_entry(effects, approval(6, 200)));
  EXPECT_EQ(effects.size(), 1'025u);

  // Beyond 256 other entries the oldest other entry goes; effect-bearing entries stay.
  std::vector<PreparedApproval> others{approval(2, 250)};
  // One effect-bearing entry at the front and 256 others behind it make 257, exactly at the limit
  // for others.
  for (int i = 0; i < 256; ++i) others.push_back(approval(6, static_cast<std::uint8_t>(i)));
  EXPECT_TRUE(record_approval_journal_entry(others, approval(7, 0, false, 2)));  // same key as the first other entry
  EXPECT_EQ(others.size(), 257u);
  auto fresh = approval(7, 0);
  // Changing a key byte makes this a new entry, the 257th of the others. The one at index 1 (key
  // 0) is dropped, so key 1 moves up to index 1, the effect-bearing entry stays at index 0 and the
  // size is 257 again.
  fresh[40] = 1;
  EXPECT_TRUE(record_approval_journal_entry(others, fresh));
  ASSERT_EQ(others.size(), 257u);
  EXPECT_EQ(others[0], approval(2, 250));
  EXPECT_EQ(approval_key(others[1]), approval_key(approval(6, 1)));
  EXPECT_EQ(others.back(), fresh);
}

// Admission submits a continuation request for the new session in the same turn. A session that
// cannot be admitted is given its fault in its own status and the current one is left alone.
TEST_F(PageSessionTest, AdmitsAFreshSessionOnlyWithoutCurrentOne) {
  ShellWorkPage page;
  admit(page, make_session());
  ASSERT_TRUE(page.current);
  ASSERT_EQ(engine->submitted.size(), 1u);
  EXPECT_EQ(engine->submitted[0].request.variant, page_request_variant::kContinuation);
  EXPECT_EQ(page.current->action->kind, page_action_kind::kContinuation);
  auto* first = page.current.get();

  auto second = make_session();
  // Kept apart because the session is moved into the message; the refusal can be read only through
  // this record.
  auto second_status = second->status;
  admit(page, std::move(second));
  EXPECT_EQ(page.current.get(), first);
  const auto refused = second_status->with([](WorkPageStatusData& s) { return s; });
  EXPECT_EQ(refused.fault, page_fault::kInvariant);
  EXPECT_EQ(refused.state, 7);
  // The fault site is read separately from the status. Its text is compared in full, so a change
  // to what the session code reports there has to be made here too.
  EXPECT_EQ(read_fault_site(), "nomvel-app/work:689");

  // A continuation without a current session is refused too, and a session for another engine.
  ShellWorkPage empty;
  auto continuing = make_session();
  continuing->continues = PageContinuation{first->status, {}};
  admit(empty, std::move(continuing));
  EXPECT_FALSE(empty.current);
  auto foreign = make_session();
  // The engine identity still matches; only the action port differs from the one in facts(), and
  // that alone is enough for a refusal.
  foreign->action_port = std::make_shared<FakePageEngine>();
  admit(empty, std::move(foreign));
  EXPECT_FALSE(empty.current);
}

// A current session idle after applying a kind-10 approval, which a continuation may replace.
class ContinuationTest : public PageSessionTest {
 protected:
  ShellWorkPage page;
  PreparedApproval kept = approval(10, 4);

  // Puts the session in place directly instead of admitting it, so no action is open and the
  // engine has recorded nothing. The first submission a test sees is therefore the continuation's
  // own.
  void SetUp() override {
    auto current = make_session();
    current->approval = kept;
    current->agent = services.runtime;
    current->context = services.runtime->ctx;
    current->agent_state = AgentTaskState{.variant = 2, .step = 1};
    current->callback_state = 1;
    current->callback_answer = AgentCallbackAnswer{};
    current->completed = false;
    current->status->with([&](WorkPageStatusData& s) {
      // Two entries, so a test can see the journal being cut down to the continued approval alone.
      s.state = 10;
      s.approvals = {approval(6, 1), kept};
    });
    page.current = std::move(current);
  }
  // Must be called while the current session is still in place: it names that session's status and
  // the approval it claims to go on from.
  std::unique_ptr<WorkPageSession> continuation(const PreparedApproval& continued) {
    auto next = make_session();
    next->continues = PageContinuation{page.current->status, continued};
    return next;
  }
};

TEST_F(ContinuationTest, ReplacesTheIdleSessionAndResetsItsJournal) {
  auto* old = page.current.get();
  // The old session is destroyed when it is replaced, so its journal is checked through this
  // shared record.
  auto old_status = old->status;
  admit(page, continuation(kept));
  ASSERT_NE(page.current.get(), old);
  EXPECT_EQ(services.runtime->ctx->cancelled, 1);  // the replaced session's agent goes with it
  EXPECT_EQ(old_status->with([](WorkPageStatusData& s) { return s.approvals; }), std::vector{kept});
  ASSERT_EQ(engine->submitted.size(), 1u);
  const auto& request = engine->submitted[0].request;
  EXPECT_EQ(request.variant, page_request_variant::kContinuation);
  EXPECT_FALSE(engine->submitted[0].short_form);
  // Bytes 0 to 7 are left out, so this makes no claim about what the request carries there.
  EXPECT_TRUE(std::equal(kept.begin() + 8, kept.end(), request.effect.approval.begin() + 8));
  EXPECT_FALSE(page.current->continues->status);  // the continued status is released
}

TEST_F(ContinuationTest, RefusesAContinuationThatDoesNotFit) {
  struct Case {
    const char* name;
    int changed_byte;  // -1: the kept approval itself
    bool effect;
  };
  static constexpr Case kCases[] = {{"one byte differs", 95, false}, {"effect flag", -1, true}};
  for (const auto& c : kCases) {
    auto continued = kept;
    // Flipping one bit always gives a different value, and a difference this small is already
    // enough to refuse.
    if (c.changed_byte >= 0) continued[static_cast<std::size_t>(c.changed_byte)] ^= 1;
    if (c.effect) {
      continued[2] = 1;
      // The session's own approval is changed too, so the two are equal and the refusal does not
      // come from a difference between them.
      page.current->approval = continued;
    }
    auto* old = page.current.get();
    auto next = continuation(continued);
    auto status = next->status;
    admit(page, std::move(next));
    EXPECT_EQ(page.current.get(), old) << c.name;
    EXPECT_EQ(status->with([](WorkPageStatusData& s) { return s.fault; }), page_fault::kInvariant) << c.name;
    EXPECT_EQ(read_fault_site(), "nomvel-app/work:689");
    // Puts the fitting approval back, so that each case, and the check after the loop, differs
    // from a valid continuation in one respect.
    page.current->approval = kept;
  }
  // An agent in another step does not fit a kind-10 continuation.
  page.current->agent_state->step = 2;
  auto* old = page.current.get();
  admit(page, continuation(kept));
  EXPECT_EQ(page.current.get(), old);
}

// A start is first matched to the status record, then to engine and probe port, then to the
// expected tab. One for another record is dropped without a fault. A wrong engine or port stops
// the session before the view is written; a wrong tab stops it afterwards, which is why that row
// has both a fault and a delivery.
TEST_F(PageSessionTest, StartDeliveryChecksItsRecordEngineAndView) {
  struct Case {
    const char* name;
    bool other_status;
    bool other_engine;
    bool other_probe_port;
    std::optional<std::uint8_t> expected_match;
    std::uint32_t fault;
    bool delivered;
  };
  static const Case kCases[] = {
      {"delivered", false, false, false, std::nullopt, page_fault::kNone, true},
      {"expected view matches", false, false, false, 0, page_fault::kNone, true},
      {"another status record", true, false, false, std::nullopt, page_fault::kNone, false},
      {"another engine", false, true, false, std::nullopt, page_fault::kInvariant, false},
      {"another probe port", false, false, true, std::nullopt, page_fault::kInvariant, false},
      {"another tab kind", false, false, false, 1, page_fault::kInvariant, true},
  };
  for (const auto& c : kCases) {
    ShellWorkPage page;
    // The opening action stays unanswered, so an accepted start remains stored and can be checked
    // afterwards.
    engine->will(Answer::Never);
    admit(page, make_session());
    auto start = start_request(c.expected_match);
    // Some address other than that of `engine_port`; only the comparison matters.
    if (c.other_engine) start.engine_identity = &c;
    if (c.other_probe_port) start.probe_port = std::make_shared<FakePageEngine>();
    deliver(page, std::move(start), c.other_status ? std::make_shared<WorkPageStatus>() : nullptr);
    const auto status = read(*page.current);
    EXPECT_EQ(status.fault, c.fault) << c.name;
    EXPECT_EQ(status.delivery.has_value(), c.delivered) << c.name;
    if (c.delivered) EXPECT_EQ((*status.delivery)[0], 0x5a) << c.name;
    if (c.fault == page_fault::kNone) {
      EXPECT_EQ(page.current->start.has_value(), c.delivered) << c.name;
    } else {
      EXPECT_TRUE(page.current->stopped) << c.name;
      EXPECT_FALSE(page.current->start) << c.name;
      // Both refusals carry kInvariant; the site is what tells a wrong tab from a wrong engine or
      // port.
      EXPECT_EQ(read_fault_site(), c.delivered ? "nomvel-app/work:721" : "nomvel-app/work:706") << c.name;
    }
  }
}

TEST_F(PageSessionTest, ASecondDeliveryOrOneAfterAStopIsDropped) {
  ShellWorkPage page;
  admit(page, make_session());
  deliver(page, start_request());
  auto second = start_request();
  // A different marker, so the check below would show 0x11 if the second delivery had replaced the
  // first.
  second.view[0] = 0x11;
  deliver(page, std::move(second));
  EXPECT_EQ((*read(*page.current).delivery)[0], 0x5a);

  ShellWorkPage stopped;
  admit(stopped, make_session());
  stop_work_page_session(*stopped.current);
  deliver(stopped, start_request());
  EXPECT_FALSE(read(*stopped.current).delivery);
  EXPECT_FALSE(stopped.current->start);
}

TEST_F(PageSessionTest, AnActionThatNeverCompletesSettlesAfterTwoSecondsAndCanBeRetried) {
  ShellWorkPage page;
  admit(page, make_session());
  // One millisecond short of the window: the wake must change nothing. The next millisecond
  // reaches the deadline exactly, and that already counts as expired.
  clock.advance(1999ms);
  wake(page);
  EXPECT_EQ(read(*page.current).state, 0);
  clock.advance(1ms);
  wake(page);
  auto status = read(*page.current);
  EXPECT_EQ(status.state, 8);
  EXPECT_EQ(status.outcome, page_code::kDeadline);
  ASSERT_TRUE(page.current->action);
  // The expired action is kept, marked as settled, instead of being removed; the retries below
  // send the same kind again.
  EXPECT_TRUE(page.current->action->settled);

  // The admission counts as attempt 0, so after retry n there are n + 1 submissions. Each new
  // attempt has to expire as well before the next retry is accepted.
  for (std::uint8_t attempt = 1; attempt <= kMaxPageAttempts; ++attempt) {
    send_event(page, PageEvent{.type = page_event_type::kRetry, .status = page.current->status});
    ASSERT_EQ(engine->submitted.size(), attempt + 1u);
    EXPECT_EQ(page.current->action->attempt, attempt);
    EXPECT_EQ(page.current->action->kind, page_action_kind::kContinuation);
    clock.advance(2s);
    wake(page);
  }
  // One opening submission and four retries make 5; this further retry must not add a sixth.
  send_event(page, PageEvent{.type = page_event_type::kRetry, .status = page.current->status});
  EXPECT_EQ(engine->submitted.size(), 5u);  // attempt 4 is the last
}

TEST_F(PageSessionTest, ATargetSelectionThatNeverCompletesIsOnlyARefusal) {
  auto target = approval(6, 3);
  auto page = page_with_list({target});
  ASSERT_EQ(read(*page.current).state, 1);
  send_event(page, PageEvent{.type = page_event_type::kTargetSelection,
                             .document = {5, 6},
                             .target = target,
                             .status = page.current->status});
  // Submission 0 was the one that fetched the list. The selection goes out in the short form, and
  // selection status 2 lasts while it is open.
  ASSERT_EQ(engine->submitted.size(), 2u);
  EXPECT_TRUE(engine->submitted[1].short_form);
  EXPECT_EQ(read(*page.current).selection_status, 2);
  clock.advance(2s);
  wake(page);
  const auto status = read(*page.current);
  // Selection status 1 with a code is the refusal. Unlike an expired opening action, this one
  // leaves state 1 as it was and is removed, so the list remains usable.
  EXPECT_EQ(status.selection_status, 1);
  EXPECT_EQ(status.selection_code, page_code::kDeadline);
  EXPECT_EQ(status.state, 1);
  EXPECT_FALSE(page.current->action);
}

TEST_F(PageSessionTest, ARefusalAtSubmissionIsStoredAtOnce) {
  ShellWorkPage page;
  engine->will(Answer::Refuse);
  engine->refusal = 42;
  // No wake is dispatched after this: the refusal is already in the status when the admission
  // returns.
  admit(page, make_session());
  const auto status = read(*page.current);
  EXPECT_EQ(status.state, 8);
  EXPECT_EQ(status.outcome, 42);
  // The engine owes nothing after a refusal, so the wake counted here comes from the submitting
  // side.
  EXPECT_GE(wakes.load(), 1);
}

TEST_F(PageSessionTest, ACallKeepsItsBytesAndItsAnswerArrivesInTheCell) {
  const struct {
    const char* name;
    Answer answer;
    bool settled_at_once;  // the cell is no longer pending when the call returns
  } cases[] = {{"refused with 3", Answer::Refuse, true}, {"answered later", Answer::Complete, false}};
  for (const auto& c : cases) {
    auto session = make_session();
    engine->refusal = 3;
    engine->will(c.answer, PageActionResult{});
    // The counter belongs to the fixture and carries over between cases, so each case compares
    // with its own starting value.
    const int woken = wakes.load();
    submit_page_action(*session, PageRequest{}, page_action_kind::kNextTarget, 2);
    ASSERT_TRUE(session->action) << c.name;
    EXPECT_EQ(session->action->kind, page_action_kind::kNextTarget) << c.name;
    EXPECT_EQ(session->action->attempt, 2) << c.name;
    // Not settled even in the refused case: the code waits in the completion cell until the
    // session takes it, and this test calls no step that would.
    EXPECT_FALSE(session->action->settled) << c.name;
    EXPECT_EQ(session->action->deadline, clock.now() + kPageActionWindow) << c.name;
    EXPECT_EQ(!session->action->completion->pending(), c.settled_at_once) << c.name;
    engine->complete();  // the engine's own thread publishes, then wakes
    // One wake in both cases: a refusal has already woken during the submission and complete()
    // adds none, while the accepted call is woken from the engine's thread. Since complete()
    // joins, the count is final here.
    EXPECT_EQ(wakes.load(), woken + 1) << c.name;
    const PageActionState state = session->action->completion->take();
    if (c.answer == Answer::Refuse) {
      ASSERT_TRUE(std::holds_alternative<PageActionFailed>(state)) << c.name;
      EXPECT_EQ(std::get<PageActionFailed>(state).code, 3) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<PageActionResult>(state)) << c.name;
    }
  }
}

// A list is taken whole or not at all. A rejected one gives state 8 and a mismatch, with the
// journal empty and no expected document set.
TEST_F(PageSessionTest, ApprovalListsAreCheckedBeforeTheyAreTaken) {
  const PageDocumentId document{1};
  std::vector<PreparedApproval> too_many;
  for (int i = 0; i < 1'281; ++i) {
    auto a = approval(6, 0);
    // The high byte goes first so that the keys ascend: entry 255 ends in 0, 255 and entry 256 in
    // 1, 0. With the bytes swapped the list would be rejected for its order and not for its
    // length.
    a[62] = static_cast<std::uint8_t>(i >> 8);
    a[63] = static_cast<std::uint8_t>(i);
    too_many.push_back(a);
  }
  auto at_limit = too_many;
  at_limit.pop_back();
  struct Case {
    const char* name;
    std::vector<PreparedApproval> list;
    bool stopped;
    std::uint8_t state;
    std::uint8_t outcome;
  };
  // 1,280 is the sum of the journal's two limits, 1,024 and 256, but the list is held to the total
  // only: all entries here are ordinary ones. Keys must ascend strictly, so a repeated key fails
  // like a falling one. Kind 3 has to belong to the listed document even with its flag clear,
  // while kind 6 may name another.
  const Case cases[] = {
      {"empty", {}, false, 1, page_code::kSuccess},
      {"empty while stopped", {}, true, 7, page_code::kSuccess},
      {"1,280 entries", at_limit, false, 1, page_code::kSuccess},
      {"1,281 entries", too_many, false, 8, page_code::kMismatch},
      {"not ascending", {approval(6, 2), approval(6, 1)}, false, 8, page_code::kMismatch},
      {"repeated key", {approval(6, 2), approval(6, 2)}, false, 8, page_code::kMismatch},
      {"effect entry of another document", {approval(3, 1, false, 2)}, false, 8, page_code::kMismatch},
      {"other entry of another document", {approval(6, 1, false, 2)}, false, 1, page_code::kSuccess},
  };
  for (const auto& c : cases) {
    ShellWorkPage page;
    engine->will(Answer::Complete, PageActionResult{PageApprovalListResult{document, c.list}});
    admit(page, make_session());
    // Set between admission and the wake that handles the list. The list is still taken, but the
    // state becomes 7 instead of 1.
    if (c.stopped) page.current->stopped = true;
    wake(page);
    const auto status = read(*page.current);
    EXPECT_EQ(status.state, c.state) << c.name;
    EXPECT_EQ(status.outcome, c.outcome) << c.name;
    EXPECT_EQ(status.approvals.size(), c.outcome == page_code::kSuccess ? c.list.size() : 0u) << c.name;
    EXPECT_EQ(page.current->expected_document.has_value(), c.outcome == page_code::kSuccess) << c.name;
  }
}

// A session whose agent runs, with an approval of kind 2 kept so that nothing else is chosen.
class RunningAgentTest : public PageSessionTest {
 protected:
  ShellWorkPage page;
  void SetUp() override {
    services.runtime->has_callback = false;
    auto session = make_session();
    // Start and probe port are set by hand instead of being delivered, so the agent starts in the
    // call below without an admission and with no engine action open.
    session->start = start_request();
    session->probe_port = engine;
    session->approval = approval(12, 9);  // nothing further is chosen
    start_page_agent(*session);
    ASSERT_TRUE(session->agent);
    page.current = std::move(session);
  }
};

// With an agent running, the halt writes its code and cancels the context but does not mark the
// session as stopped. Without an agent the session is stopped and retired in the same call, as the
// next test shows.
TEST_F(RunningAgentTest, AHaltOfARunningAgentSetsItsCodeAtOnceAndKeepsTheTask) {
  finish_work_page_session(*page.current, 42);
  const auto status = read(*page.current);
  EXPECT_EQ(status.state, 8);
  EXPECT_EQ(status.outcome, 42);
  EXPECT_EQ(services.runtime->ctx->cancelled, 1);
  EXPECT_TRUE(page.current->agent);  // retired when the agent sees its context end
  EXPECT_FALSE(page.current->stopped);
}

TEST_F(PageSessionTest, AHaltWithoutAnAgentStopsAndRetiresFirst) {
  auto session = make_session();
  auto start = start_request();
  // Retiring moves this seed into `idle_state`, which is how the test can see that the start was
  // retired and not just erased.
  start.idle_seed = AgentTaskState{.variant = 3};
  session->start = std::move(start);
  finish_work_page_session(*session, 5);
  EXPECT_TRUE(session->stopped);
  EXPECT_FALSE(session->start);
  EXPECT_TRUE(session->idle_state);  // the start's seed is kept as the retired state
  const auto status = read(*session);
  EXPECT_EQ(status.state, 8);
  EXPECT_EQ(status.outcome, 5);
  // Retiring again, with nothing left to retire, changes nothing.
  take_page_start(*session);
  EXPECT_TRUE(session->idle_state);
  EXPECT_EQ(read(*session).state, 8);
}

TEST_F(RunningAgentTest, TheSixtyFifthUndrainedEventCancelsTheAgent) {
  EXPECT_EQ(read(*page.current).state, 3);
  for (int i = 0; i < 65; ++i) {
    // The first event is kind 31 and the rest run from 101 to 164, so the kind that overflows
    // tells which one it was: 100 + 64 = 164.
    services.runtime->events.push_back(AgentEvent{.kind = static_cast<std::uint8_t>(i == 0 ? 31 : 100 + i)});
  }
  wake(page);
  const auto status = read(*page.current);
  // 64 events fill the queue. The 65th is not lost: it is held in `pending_event` while the fault
  // is set and the agent is cancelled.
  EXPECT_EQ(status.events.size(), kMaxPageEvents);
  EXPECT_EQ(status.fault, page_fault::kEventQueueFull);
  EXPECT_EQ(services.runtime->ctx->cancelled, 1);
  EXPECT_EQ(page.current->pending_event.kind, 164);
  EXPECT_TRUE(page.current->saw_event_31);
  // The kept event goes first once the Work side drains the queue.
  page.current->status->with([](WorkPageStatusData& s) { s.events.clear(); });
  services.runtime->events.push_back(AgentEvent{.kind = 70});
  wake(page);
  const auto drained = read(*page.current);
  ASSERT_EQ(drained.events.size(), 2u);
  EXPECT_EQ(drained.events[0].kind, 164);
  EXPECT_EQ(drained.events[1].kind, 70);
}

TEST_F(RunningAgentTest, ProbesAreLimitedAndTimedOut) {
  // Only seen at the next wake. A retry in variant 3 asks for a probe, which the other probe tests
  // rely on as well.
  services.runtime->state = AgentTaskState{.variant = 3};
  wake(page);  // takes the state
  ASSERT_EQ(page.current->agent_state->variant, 3);
  const auto retry = [&] {
    send_event(page, PageEvent{.type = page_event_type::kRetry, .status = page.current->status});
  };
  retry();
  ASSERT_EQ(engine->probes.size(), 1u);
  retry();  // an unexpired probe is pending
  EXPECT_EQ(engine->probes.size(), 1u);
  // Still inside the two-second window, so the report remains zero, its value before anything was
  // reported.
  clock.advance(1999ms);
  wake(page);
  EXPECT_EQ(read(*page.current).probe_report[0], 0);
  clock.advance(1ms);
  wake(page);
  auto report = read(*page.current).probe_report;
  EXPECT_EQ(report[0], 79);
  EXPECT_EQ(report[1], 2);
  // Each round lets the probe expire first, as a retry during an open probe is ignored. Together
  // with the first one the number started must end at kMaxPageProbes and not grow further.
  for (int i = 0; i < 5; ++i) {
    retry();
    clock.advance(2s);
    wake(page);
  }
  EXPECT_EQ(engine->probes.size(), kMaxPageProbes);
  EXPECT_EQ(page.current->probe_count, kMaxPageProbes);
}

TEST_F(RunningAgentTest, AProbeAnswersAtOnceWithTheSummaryOrItsImmediateAnswer) {
  services.runtime->state = AgentTaskState{.variant = 3};
  wake(page);
  const auto retry = [&] {
    send_event(page, PageEvent{.type = page_event_type::kRetry, .status = page.current->status});
  };
  // Nothing to observe: the controller's summary is written and no probe is asked for.
  services.nothing_to_observe = PageAgentServices::ProbeReport{5, 1};
  retry();
  EXPECT_TRUE(engine->probes.empty());
  EXPECT_EQ(read(*page.current).probe_report, (PageAgentServices::ProbeReport{5, 1}));
  services.nothing_to_observe.reset();
  // An answer other than pending is stored at once and judged in the same turn; the port completes nothing later.
  engine->immediate_answers.push_back(ProbeAnswer{ProbeIdentity{1}, {}, 0});
  // The summary above used up no serial, so this request has identity 1 and the scripted answer
  // fits it.
  retry();
  // Checks the first probe rather than an exact number, because a successful report lets the
  // session start another one in the same turn.
  ASSERT_FALSE(engine->probes.empty());
  EXPECT_EQ(engine->probes[0].identity, ProbeIdentity{1});
  EXPECT_TRUE(engine->owed.empty());
  EXPECT_EQ(read(*page.current).probe_report[0], 88);
  EXPECT_EQ(read(*page.current).probe_report[1], 4);
}

TEST_F(RunningAgentTest, APortTakingAnotherTargetFailsTheObservationWith79) {
  services.runtime->state = AgentTaskState{.variant = 3};
  wake(page);
  // The request has identity 1, so a pending answer for 99 means the port is watching something
  // else. The session reports 79 and 2, the same as for an expired probe, without waiting for the
  // window to pass.
  engine->immediate_answers.push_back(ProbeAnswer{ProbeIdentity{99}, {}, kProbePending});
  send_event(page, PageEvent{.type = page_event_type::kRetry, .status = page.current->status});
  ASSERT_FALSE(engine->probes.empty());
  EXPECT_EQ(read(*page.current).probe_report[0], 79);
  EXPECT_EQ(read(*page.current).probe_report[1], 2);
}

TEST_F(RunningAgentTest, AnAnsweredProbeIsJudgedByTheAgentState) {
  services.runtime->state = AgentTaskState{.variant = 3};
  wake(page);
  engine->probe_answers.push_back(ProbeAnswer{ProbeIdentity{1}, {}, 0});
  send_event(page, PageEvent{.type = page_event_type::kRetry, .status = page.current->status});
  // One wake publishes the owed answer and has it judged.
  wake(page);
  auto report = read(*page.current).probe_report;
  EXPECT_EQ(report[0], 88);
  EXPECT_EQ(report[1], 4);
  // The successful report lets the next probe start at once; this one is answered while the agent moved on.
  ASSERT_EQ(engine->probes.size(), 2u);
  // Stored straight into the open probe's record, with a matching identity, so the later change of
  // variant is the only thing that can make it fail.
  page.current->probe->completion->store(ProbeAnswer{engine->probes[1].identity, {}, 0});
  // Probes belong to variant 3. An answer arriving in another variant is reported as 82 and is not
  // handed to the services for judging, which would have given 88.
  page.current->agent_state->variant = 2;
  wake(page);
  report = read(*page.current).probe_report;
  EXPECT_EQ(report[0], 82);
  EXPECT_EQ(read_fault_site(), "nomvel-app/work:1001");
}

TEST_F(PageSessionTest, AStopWithoutAgentTakesItsReasonAsFault) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> kept_kind;
    bool other_view;
    bool applies;
  };
  // Having no approval or one of kind 3 lets the stop through; kinds 0, 6 and 12 hold it back, and
  // so does a view that differs from the delivered one. When it does not apply, the start stays in
  // place and no fault is written.
  static constexpr Case kCases[] = {
      {"no approval", std::nullopt, false, true}, {"kept kind 3", 3, false, true},
      {"kept kind 0", 0, false, false},           {"kept kind 6", 6, false, false},
      {"kept kind 12", 12, false, false},         {"another view", std::nullopt, true, false},
  };
  for (const auto& c : kCases) {
    ShellWorkPage page;
    engine->will(Answer::Complete, PageActionResult{PageApprovalListResult{{1}, {}}});
    admit(page, make_session());
    wake(page);
    page.current->expected_document.reset();  // nothing further is asked of the engine
    deliver(page, start_request());
    // Set only after the delivery, so the approval affects the stop under test and not how the
    // start was received.
    if (c.kept_kind) page.current->approval = approval(*c.kept_kind, 1);
    PageEvent stop{.type = page_event_type::kStop, .reason = 4, .status = page.current->status};
    stop.view[0] = c.other_view ? 0x11 : 0x5a;
    send_event(page, std::move(stop));
    const auto status = read(*page.current);
    EXPECT_EQ(page.current->stopped, c.applies) << c.name;
    // Reason 4 is seen as fault 59 in the status.
    EXPECT_EQ(status.fault, c.applies ? 59u : page_fault::kNone) << c.name;
    EXPECT_EQ(page.current->start.has_value(), !c.applies) << c.name;
  }
}

TEST_F(PageSessionTest, AStopWaitsForAnActionThatMustRunToItsEnd) {
  struct Case {
    std::uint8_t variant;
    std::uint8_t record_kind;
    bool by_reference;
    bool applies;
  };
  // For kPermitted and kCompleted the record kind decides: 0, 6, 11 and 13 hold the stop back
  // here, 12 and 3 do not. A target request holds it back only when the target is given by
  // reference.
  static constexpr Case kCases[] = {
      {page_request_variant::kPermitted, 0, false, false},  {page_request_variant::kPermitted, 6, false, false},
      {page_request_variant::kCompleted, 11, false, false}, {page_request_variant::kPermitted, 13, false, false},
      {page_request_variant::kPermitted, 12, false, true},  {page_request_variant::kCompleted, 3, false, true},
      {page_request_variant::kTarget, 0, true, false},      {page_request_variant::kTarget, 0, false, true},
  };
  for (const auto& c : kCases) {
    auto session = make_session();
    // Written by hand because no start is delivered; without a view equal to the event's the stop
    // would be ignored for that reason and the table would prove nothing.
    session->status->with([](WorkPageStatusData& s) { s.delivery = std::array<std::uint8_t, 16>{0x5a}; });
    PageRequest request;
    request.variant = c.variant;
    request.effect.record_kind = c.record_kind;
    if (c.by_reference) request.target_by_reference = std::make_shared<const PreparedApproval>();
    // The action must still be open when the stop arrives, as an unfinished action is what makes
    // it wait.
    engine->will(Answer::Never);
    submit_page_action(*session, std::move(request), page_action_kind::kApprovedStep, 0);
    PageEvent stop{.type = page_event_type::kStop, .reason = 2, .status = session->status};
    stop.view[0] = 0x5a;
    handle_page_event(*session, std::move(stop));
    EXPECT_EQ(session->stopped, c.applies) << int(c.variant) << " kind " << int(c.record_kind);
  }
}

TEST_F(PageSessionTest, AgentStartFaults) {
  struct Case {
    const char* name;
    bool start;
    bool late;
    bool runtime_starts;
    bool factory_gives;
    std::uint8_t activation;
    std::uint32_t fault;
  };
  // One cause of failure per row. A failed row ends in state 7 and a successful one in state 3,
  // and the start request is used up in either case.
  static constexpr Case kCases[] = {
      {"started", true, false, true, true, 0, page_fault::kNone},
      {"no start request", false, false, true, true, 0, page_fault::kInvariant},
      {"deadline passed", true, true, true, true, 0, page_fault::kStartDeadline},
      {"runtime refused", true, false, false, true, 0, page_fault::kRuntime},
      {"no page context", true, false, true, false, 0, page_fault::kNoPageContext},
      {"context not activated", true, false, true, true, 1, page_fault::kRuntime},
  };
  for (const auto& c : kCases) {
    // A fresh runtime for each case, because the cancel reason, the released flag and the callback
    // already taken would otherwise carry over.
    services.runtime = std::make_shared<FakeRuntime>();
    services.runtime->ctx->activation = c.activation;
    services.runtime_starts = c.runtime_starts;
    auto session = make_session();
    if (c.start) {
      auto start = start_request();
      if (!c.factory_gives) start.factory = [](AgentContext&) { return std::optional<PageContext>(); };
      start.idle_seed = AgentTaskState{.variant = 3};
      session->start = std::move(start);
    }
    // Moves the clock exactly to the start's deadline of ten seconds, which already counts as
    // passed. The next case computes its deadline from the new time, so it is not affected.
    if (c.late) clock.advance(10s);
    start_page_agent(*session);
    const auto status = read(*session);
    EXPECT_EQ(status.fault, c.fault) << c.name;
    EXPECT_EQ(status.state, c.fault == page_fault::kNone ? 3 : 7) << c.name;
    EXPECT_FALSE(session->start) << c.name;
    if (c.fault == page_fault::kInvariant) EXPECT_EQ(read_fault_site(), "nomvel-app/work:1108");
    // The runtime had already started when the page context was found missing, so it has to be
    // released again.
    if (c.fault == page_fault::kNoPageContext) EXPECT_TRUE(services.runtime->released);
    if (c.fault == page_fault::kStartDeadline || c.fault == page_fault::kNoPageContext) {
      EXPECT_TRUE(session->idle_state) << c.name;
    }
  }
}

TEST_F(PageSessionTest, AnUndeliveredStartFailsAtItsDeadline) {
  ShellWorkPage page;
  engine->will(Answer::Complete, PageActionResult{PageApprovalListResult{{1}, {}}});
  admit(page, make_session());
  wake(page);
  // Without an expected document the session does not go on to start its agent, so the start stays
  // waiting and its own deadline is what ends it.
  page.current->expected_document.reset();
  deliver(page, start_request());
  clock.advance(10s);
  wake(page);
  EXPECT_EQ(read(*page.current).fault, page_fault::kStartDeadline);
  EXPECT_FALSE(page.current->start);
}

// Takes the checks one at a time: an expected document, an entry in the journal, the permit, and
// then no other action open. Each step repairs what failed before, so the next code comes from the
// next check.
TEST_F(PageSessionTest, ADecisionIsCheckedAgainstTheJournal) {
  auto kept = approval(6, 3);
  auto page = page_with_list({kept});
  page.current->expected_document.reset();
  // Returns the status right after the event, before any completion is published, so it shows the
  // immediate verdict on the decision.
  const auto decide = [&](const PreparedApproval& record) {
    send_event(
        page,
        PageEvent{.type = page_event_type::kDecision, .record = record, .decision = 1, .status = page.current->status});
    return read(*page.current);
  };
  auto status = decide(kept);  // no expected document
  EXPECT_EQ(status.decision_status, 1);
  EXPECT_EQ(status.decision_code, page_code::kMismatch);
  page.current->expected_document = PageDocumentId{1};
  // Key 4 is not in the journal, which holds key 3 only. It is refused with the same code as the
  // missing document.
  status = decide(approval(6, 4));
  EXPECT_EQ(status.decision_code, page_code::kMismatch);
  services.permit_refusal = 3;
  status = decide(kept);
  EXPECT_EQ(status.decision_code, page_code::kNotPermitted);
  // The permit was asked for under operation 8, and it was asked for although it was then denied.
  EXPECT_EQ(services.operations.back(), 8);
  services.permit_refusal.reset();
  engine->will(Answer::Complete, PageActionResult{PageApprovalResult{kept, {}}});
  // Accepted and left open, since the scripted completion is published only at the wake below.
  // This is what makes the second decision busy.
  decide(kept);
  EXPECT_EQ(page.current->action->kind, page_action_kind::kDecision);
  status = decide(kept);  // an action is pending
  EXPECT_EQ(status.decision_code, page_code::kBusy);
  wake(page);
  status = read(*page.current);
  EXPECT_EQ(status.decision_status, 0);
  EXPECT_EQ(status.decision_record, kept);
  EXPECT_EQ(status.outcome, page_code::kSuccess);
}

TEST_F(PageSessionTest, TheTimerIsArmedAtTheEarliestDeadline) {
  nomvel::app::ShellSharedState shared(clock);
  ShellWorkPage page;
  engine->will(Answer::Never);
  auto message =
      work_page_session_message(std::make_shared<PageSlot<std::unique_ptr<WorkPageSession>>>(make_session()));
  const auto submitted_at = clock.now();
  // Passing the shared state is what lets the dispatch arm a timer; the other tests pass null and
  // move the clock themselves.
  dispatch_work_page_message(page, message, facts(), &shared);
  // The outer dereference unwraps what with() returns. The slot inside may be empty as well, which
  // means that no timer is armed.
  const auto armed = [&] { return *shared.timer.with([](TimerDeadlines& t) { return t.slot0; }); };
  EXPECT_EQ(armed(), submitted_at + kPageActionWindow);
  auto start = start_request();
  // One second is earlier than the action's two-second window, so the armed time has to move
  // forward to the start's deadline.
  start.deadline = clock.now() + 1s;
  auto delivery =
      work_page_start_message(std::make_shared<PageSlot<PageStartRequest>>(std::move(start)), page.current->status);
  dispatch_work_page_message(page, delivery, facts(), &shared);
  EXPECT_EQ(armed(), submitted_at + 1s);
  // Three seconds pass both deadlines, so a single wake has to deal with both and then clear the
  // timer.
  clock.advance(3s);
  ShellMessage wake_up(kShellWorkPageWake);
  dispatch_work_page_message(page, wake_up, facts(), &shared);
  EXPECT_FALSE(armed());  // the start failed and the action settled: nothing is left to wait for
}

TEST_F(PageSessionTest, TheShutdownDrainWaitsForAnUnsettledAction) {
  ShellWorkPage page;
  admit(page, make_session());
  auto completion = page.current->action->completion;
  std::thread engine_thread([&] {
    // Waits until the drain is parked on the clock. Storing earlier would let it find the result
    // at once, and the waiting would go untested.
    clock.await_waiters(1);
    // The waker is empty, so it is the store into the record that has to end the drain's wait.
    store_completion_record(*completion, PageActionResult{PageApprovalListResult{{1}, {}}}, PageWaker{});
  });
  // Runs on the test's own thread and blocks there, which is why the completion has to come from
  // another one.
  EXPECT_TRUE(drain_work_page_resources(page, clock.now() + 5s));
  engine_thread.join();
  EXPECT_EQ(read(*page.current).state, 7);  // the list came while stopped

  ShellWorkPage never;
  admit(never, make_session());
  std::thread mover([&] {
    clock.await_waiters(1);
    // Goes right to the drain's deadline with no completion stored. The drain then reports false
    // and settles the action with the deadline code, so nothing is left open.
    clock.advance(5s);
  });
  EXPECT_FALSE(drain_work_page_resources(never, clock.now() + 5s));
  mover.join();
  EXPECT_TRUE(never.current->action->settled);
  EXPECT_EQ(read(*never.current).outcome, page_code::kDeadline);
}

TEST(PageWakerMessage, PostsTheEmptyWakeUp) {
  auto shared = std::make_shared<ShellSharedState>();
  auto waker = shell_page_waker(shared);
  // Wakes through a clone, so the copy has to reach the same mailbox as the waker it was made
  // from.
  waker.clone().wake();
  auto queued = shared->mailbox.with([](ShellMailbox& m) { return m.main.size(); });
  EXPECT_EQ(*queued, 1u);
}

}  // namespace page_session_test
