/*
 * Drives the agent history functions of the engine against a fake WebView2 world and checks the
 * shared record they keep for a view. That record holds the entry list, the current position, a
 * back step's expectation, a failed flag and a count of calls in flight. Tests build it through
 * history_of or gate_of, hand in a scripted protocol answer, and then read both the record and the
 * callback counters. Where a call goes through the fake world, its completion arrives during
 * run_until_idle, so checks made before that see the call still pending. Holding a borrow across a
 * call stands for a record in use elsewhere, which the functions have to leave unchanged.
 */
#include "nomvel/engine/agent_history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace agent_history_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;

// The high bit marks an HRESULT as a failure; the tests need only a result that is not S_OK.
constexpr wv2::Hr kFailed{0x80004005u};
// Records are built with this generation, so an answer or step carrying kGeneration + 1 belongs to
// a different one.
constexpr std::uint64_t kGeneration = 5;

// The history as the protocol answers it: entries of (id, url), the view on `current`.
std::string history_answer(std::vector<std::pair<std::int64_t, std::string>> entries, std::size_t current) {
  // Starting from array() keeps an empty list as [] in the answer; a default json value would be
  // written as null.
  nlohmann::json list = nlohmann::json::array();
  for (auto& [id, url] : entries) list.push_back({{"id", id}, {"url", url}, {"title", "t" + std::to_string(id)}});
  // current is written as given, without a check against the list. With entries {11, 12} and
  // current 0 the view stands on id 11, and with 1 on id 12.
  return nlohmann::json{{"currentIndex", current}, {"entries", list}}.dump();
}

// Takes the id first, in the order history_answer uses, although the struct holds the URL first.
AgentHistoryEntry entry(std::int64_t id, std::string url) { return {std::move(url), id}; }

// The agent context's callbacks, counted.
struct Callbacks {
  // The counters are shared pointers copied into the lambdas, so a callback that runs late still
  // has a live counter to raise.
  std::shared_ptr<int> failed = std::make_shared<int>(0);
  std::shared_ptr<int> woken = std::make_shared<int>(0);
  AgentHistoryCallbacks shared() const {
    return {std::make_shared<const std::function<void()>>([f = failed] { ++*f; }),
            std::make_shared<const std::function<void()>>([w = woken] { ++*w; })};
  }
};

// Builds an unborrowed record of kGeneration. The mutable borrow taken here ends when the function
// returns, so the caller can borrow the record at once.
SharedAgentHistory history_of(std::vector<AgentHistoryEntry> entries, std::optional<std::size_t> current) {
  auto history = std::make_shared<BorrowCell<AgentHistoryState>>();
  auto record = history->try_borrow_mut();
  record->entries = std::move(entries);
  record->current = current;
  record->generation = kGeneration;
  // Two pending calls make the outcomes distinguishable: one finished call leaves 1, a failure
  // clears the count to 0, and an untouched record keeps 2.
  record->calls_pending = 2;
  return history;
}

// Calls record_history_answer directly with a result and an answer. The answer counts only if it
// is readable, of the record's generation, and has the expected URL on its current entry.
TEST(AgentHistory, ANavigationAnswerAppendsItsEntryOrFailsTheRecord) {
  const std::vector<AgentHistoryEntry> abc = {entry(1, "https://a/"), entry(2, "https://b/"), entry(3, "https://c/")};
  struct Case {
    const char* name;
    std::optional<std::size_t> current;  // the record's position before
    std::string expected_url;
    std::uint64_t generation;
    wv2::Hr result;
    std::string answer;
    bool borrowed;
    std::vector<AgentHistoryEntry> entries;  // after
    std::optional<std::size_t> position;     // after
    // Whether the failed callback runs. The record's own flag can differ from it, because a
    // borrowed record cannot be written.
    bool fails;
  };
  // In the first case the record stands at index 1 of a, b, c. The new entry d replaces c at index
  // 2, giving a, b, d. Where nothing is appended the position stays too: the known id 1 is the
  // view's current entry, yet the record remains at index 1.
  const std::vector<Case> cases = {
      {"after one back step a new navigation drops the forward entries", 1, "https://d/", kGeneration, wv2::S_OK,
       history_answer({{1, "https://a/"}, {2, "https://b/"}, {4, "https://d/"}}, 2), false,
       {abc[0], abc[1], entry(4, "https://d/")}, 2, false},
      {"at the last entry the list grows", 2, "https://d/", kGeneration, wv2::S_OK,
       history_answer({{3, "https://c/"}, {4, "https://d/"}}, 1), false,
       {abc[0], abc[1], abc[2], entry(4, "https://d/")}, 3, false},
      {"a known entry id appends nothing", 1, "https://a/", kGeneration, wv2::S_OK,
       history_answer({{1, "https://a/"}, {2, "https://b/"}}, 0), false, abc, 1, false},
      {"another generation appends nothing", 1, "https://d/", kGeneration + 1, wv2::S_OK,
       history_answer({{4, "https://d/"}}, 0), false, abc, 1, false},
      {"another URL fails", 1, "https://d/", kGeneration, wv2::S_OK,
       history_answer({{4, "https://e/"}}, 0), false, abc, 1, true},
      {"the blank page never is the expected page", 1, "about:blank", kGeneration, wv2::S_OK,
       history_answer({{4, "about:blank"}}, 0), false, abc, 1, true},
      {"a repeated entry id fails", 1, "https://d/", kGeneration, wv2::S_OK,
       history_answer({{4, "https://a/"}, {4, "https://d/"}}, 1), false, abc, 1, true},
      {"an unreadable answer fails", 1, "https://d/", kGeneration, wv2::S_OK, "{\"currentIndex\":3,\"entries\":[]}",
       false, abc, 1, true},
      {"a failed call fails", 1, "https://d/", kGeneration, kFailed, history_answer({{4, "https://d/"}}, 0), false,
       abc, 1, true},
      {"a borrowed record is left alone", 1, "https://d/", kGeneration, wv2::S_OK,
       history_answer({{4, "https://d/"}}, 0), true, abc, 1, false},
      {"a borrowed record is left alone by a failure too", 1, "https://x/", kGeneration, wv2::S_OK,
       history_answer({{4, "https://d/"}}, 0), true, abc, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = history_of(abc, c.current);
    Callbacks callbacks;
    {
      // A shared borrow held here makes the mutable borrow inside the call fail. The optional lets
      // the loop take it for some cases only, and the block releases it before the checks.
      std::optional<decltype(history->try_borrow())> held;
      if (c.borrowed) held.emplace(history->try_borrow());
      record_history_answer(history, c.expected_url, c.generation, callbacks.shared(), c.result, c.answer);
    }
    EXPECT_EQ(*callbacks.woken, 1) << "the waker runs last in every case";
    EXPECT_EQ(*callbacks.failed, c.fails ? 1 : 0);
    const auto record = history->try_borrow();
    EXPECT_EQ(record->entries, c.entries);
    EXPECT_EQ(record->current, c.position);
    // With the record borrowed, a bad answer still reaches the failed callback, but the flag stays
    // false.
    EXPECT_EQ(record->failed, c.fails && !c.borrowed);
    // An answer of another generation, or one that appends nothing, still ends its call, so the
    // count drops from 2 to 1 there as well.
    EXPECT_EQ(record->calls_pending, c.borrowed ? 2u : (c.fails ? 0u : 1u));
  }
}

// A back step is sent only if the answer, the record's back_step and the check itself agree on the
// current id 12, the target id 11 and the generation, and if the view exists, is ready and the
// record can be borrowed.
TEST(AgentHistory, ABackStepIsTakenOnlyWhenAFreshReadProvesWhereTheViewIs) {
  struct Case {
    const char* name;
    std::string answer;
    // Alters back_step after it was set to match the check, so that one part of the agreement
    // breaks at a time.
    void (*change)(AgentBackStep&) = nullptr;  // the record's expectation
    bool ready;
    bool view_gone;
    bool borrowed;
    bool stepped;
  };
  // Proof means that the entry at currentIndex has id 12 and the one just before it id 11. Here
  // index 2 holds 12 and index 1 holds 11.
  const std::string proven = history_answer({{10, "https://a/"}, {11, "https://b/"}, {12, "https://c/"}}, 2);
  const std::vector<Case> cases = {
      {"proven", proven, {}, true, false, false, true},
      {"currentIndex 0", history_answer({{12, "https://c/"}}, 0), {}, true, false, false, false},
      {"another previous id", history_answer({{9, "https://a/"}, {12, "https://c/"}}, 1), {}, true, false, false,
       false},
      {"another current id", history_answer({{11, "https://b/"}, {13, "https://c/"}}, 1), {}, true, false, false,
       false},
      {"no back step asked for", proven, [](AgentBackStep& s) { s.state = 0; }, true, false, false, false},
      {"asked for another generation", proven, [](AgentBackStep& s) { ++s.generation; }, true, false, false, false},
      {"asked for another target", proven, [](AgentBackStep& s) { s.target_id = 10; }, true, false, false, false},
      {"not ready", proven, {}, false, false, false, false},
      {"the view is gone", proven, {}, true, true, false, false},
      {"a borrowed record", proven, {}, true, false, true, false},
      {"unreadable", "null", {}, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_runtime::FakeRuntime runtime;
    runtime.world.cdp().on("Page.navigateToHistoryEntry",
                           [](const wv2::fake::CdpCall&) { return nlohmann::json::object(); });
    // The record's own list stays empty because the step is proven from back_step and the fresh
    // answer, not from the recorded entries.
    auto history = history_of({}, std::nullopt);
    history->try_borrow_mut()->back_step = {kAgentBackStepRequested, kGeneration, 12, 11};
    if (c.change) c.change(history->try_borrow_mut()->back_step);
    Callbacks callbacks;
    // Stays null and takes the place of the view in the case where the view is gone.
    std::shared_ptr<wv2::WebView> other;
    HistoryStepCheck check{history, c.view_gone ? other : runtime.view, 12, 11, kGeneration,
                           [ready = c.ready] { return ready; }, callbacks.shared()};
    {
      std::optional<decltype(history->try_borrow())> held;
      if (c.borrowed) held.emplace(history->try_borrow());
      verify_history_step_answer(check, wv2::S_OK, c.answer);
    }
    if (c.stepped) {
      // The count goes from 2 to 3 as the step is sent and back to 2 once its answer has arrived;
      // the waker has to wait for that answer.
      EXPECT_EQ(history->try_borrow()->calls_pending, 3u) << "the step counts as pending until it answers";
      EXPECT_EQ(*callbacks.woken, 0);
    }
    runtime.world.run_until_idle();
    std::vector<std::string> steps;
    for (const auto& call : runtime.world.cdp().calls()) {
      if (call.method == "Page.navigateToHistoryEntry") steps.push_back(call.params_json);
    }
    // The exact parameters matter: the protocol moves to an entry by its id, so the step must name
    // 11 and not a list index. A refused step must send no such call at all.
    EXPECT_EQ(steps, c.stepped ? std::vector<std::string>{"{\"entryId\":11}"} : std::vector<std::string>{});
    EXPECT_EQ(*callbacks.woken, 1);
    EXPECT_EQ(*callbacks.failed, c.stepped ? 0 : 1);
    const auto record = history->try_borrow();
    EXPECT_EQ(record->failed, !c.stepped && !c.borrowed);
    // A refused step clears the count to 0 as part of failing the record, except when a borrow
    // prevents the write and the 2 remains.
    EXPECT_EQ(record->calls_pending, c.stepped || c.borrowed ? 2u : 0u);
  }
}

// The proof holds here, so the failure comes from the step's own call. Both ways it can fail must
// end with one failed callback, one wake and nothing pending.
TEST(AgentHistory, AStepThatCannotBeIssuedOrFailsFailsTheRecord) {
  // A failure at the call is returned at once, and no completion follows; a failure in the
  // completion comes after the call was accepted. Handling both for the same step could count it
  // twice.
  for (const auto at : {wv2::fake::FailAt::call, wv2::fake::FailAt::completion}) {
    SCOPED_TRACE(at == wv2::fake::FailAt::call ? "at the call" : "in its completion");
    fake_runtime::FakeRuntime runtime;
    runtime.world.cdp().on("Page.navigateToHistoryEntry",
                           [](const wv2::fake::CdpCall&) { return nlohmann::json::object(); });
    runtime.world.fail_call("CallDevToolsProtocolMethod", 1, kFailed, at);
    auto history = history_of({}, std::nullopt);
    history->try_borrow_mut()->back_step = {kAgentBackStepRequested, kGeneration, 12, 11};
    Callbacks callbacks;
    verify_history_step_answer({history, runtime.view, 12, 11, kGeneration, [] { return true; }, callbacks.shared()},
                               wv2::S_OK, history_answer({{11, "https://b/"}, {12, "https://c/"}}, 1));
    runtime.world.run_until_idle();
    EXPECT_EQ(*callbacks.failed, 1);
    EXPECT_EQ(*callbacks.woken, 1);
    EXPECT_TRUE(history->try_borrow()->failed);
    EXPECT_EQ(history->try_borrow()->calls_pending, 0u);
  }
}

// After a step, a fresh history read must show the view on the target id 11. Such a read starts
// only while no other call is pending.
TEST(AgentHistory, ALandingCheckVerifiesTheStepsTargetWithOneCallAtATime) {
  struct Case {
    const char* name;
    std::string answer;
    std::uint32_t pending_before;
    bool sent;
    bool verified;
  };
  // The unreadable case is valid JSON, since the fake parses it before answering; it is the
  // negative id that makes the history unacceptable.
  const std::vector<Case> cases = {
      {"on the target", history_answer({{11, "https://b/"}, {12, "https://c/"}}, 0), 0, true, true},
      {"still on the old entry", history_answer({{11, "https://b/"}, {12, "https://c/"}}, 1), 0, true, false},
      {"an unreadable history", R"({"currentIndex":0,"entries":[{"id":-11,"url":"https://b/"}]})", 0, true, false},
      {"another call in flight", history_answer({{11, "https://b/"}}, 0), 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_runtime::FakeRuntime runtime;
    runtime.world.cdp().on("Page.getNavigationHistory",
                           [answer = c.answer](const wv2::fake::CdpCall&) { return nlohmann::json::parse(answer); });
    auto history = history_of({entry(11, "https://b/"), entry(12, "https://c/")}, 1);
    history->try_borrow_mut()->calls_pending = c.pending_before;
    history->try_borrow_mut()->back_step = {kAgentBackStepRequested, kGeneration, 12, 11};
    Callbacks callbacks;
    EXPECT_EQ(request_history_landing_check(
                  {history, runtime.view, 12, 11, kGeneration, [] { return true; }, callbacks.shared()}),
              c.sent);
    runtime.world.run_until_idle();
    const auto record = history->try_borrow();
    EXPECT_EQ(record->landing_verified, c.verified);
    // A check that was refused because another call is in flight does not fail the record; a read
    // that was sent and did not verify the target does.
    EXPECT_EQ(record->failed, c.sent && !c.verified);
    // The sent read is counted and then taken off again, back to 0, while the refused one leaves
    // the other call's 1 as it was.
    EXPECT_EQ(record->calls_pending, c.pending_before);
  }
}

// The commit moves the position one entry back, here from index 2 to 1. Each refused case breaks
// one condition and must leave the position and the step's state as they were.
TEST(AgentHistory, AVerifiedBackStepCommitsOnlyWhenNothingIsPendingOrFailed) {
  struct Case {
    const char* name;
    void (*change)(AgentHistoryState&) = nullptr;
    std::int64_t target = 11;
    bool committed;
  };
  const std::vector<Case> cases = {
      {"verified and quiet", nullptr, 11, true},
      {"not verified", [](AgentHistoryState& s) { s.landing_verified = false; }, 11, false},
      {"a call in flight", [](AgentHistoryState& s) { s.calls_pending = 1; }, 11, false},
      {"failed", [](AgentHistoryState& s) { s.failed = true; }, 11, false},
      {"another generation", [](AgentHistoryState& s) { ++s.back_step.generation; }, 11, false},
      {"no step asked for", [](AgentHistoryState& s) { s.back_step = {}; }, 11, false},
      {"the first entry is current", [](AgentHistoryState& s) { s.current = 0; }, 11, false},
      {"a target that is not the entry before", nullptr, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = history_of({entry(10, "https://a/"), entry(11, "https://b/"), entry(12, "https://c/")}, 2);
    {
      auto record = history->try_borrow_mut();
      record->calls_pending = 0;
      record->landing_verified = true;
      // The target goes both into back_step and into the commit call, so with target 10 those two
      // agree and only the list refuses it: the entry before index 2 is 11.
      record->back_step = {kAgentBackStepRequested, kGeneration, 12, c.target};
      if (c.change) c.change(*record);
    }
    // This copies the state, and the borrow ends with the statement. A borrow kept alive here
    // would make the commit below refuse every case.
    const auto before = *history->try_borrow();
    EXPECT_EQ(commit_history_back_step(history, kGeneration, c.target), c.committed);
    const auto record = history->try_borrow();
    if (c.committed) {
      EXPECT_EQ(record->current, std::optional<std::size_t>(1));
      EXPECT_EQ(record->back_step.state, 0) << "the step's gate closes";
      EXPECT_FALSE(record->landing_verified);
      EXPECT_EQ(record->entries.size(), 3u) << "the forward entry stays until a new landing drops it";
    } else {
      EXPECT_EQ(record->current, before.current);
      EXPECT_EQ(record->back_step.state, before.back_step.state);
    }
  }
  // Everything here would allow the commit, so the refusal below comes from the held borrow alone.
  auto history = history_of({entry(11, "https://b/"), entry(12, "https://c/")}, 1);
  history->try_borrow_mut()->landing_verified = true;
  history->try_borrow_mut()->calls_pending = 0;
  history->try_borrow_mut()->back_step = {kAgentBackStepRequested, kGeneration, 12, 11};
  const auto held = history->try_borrow();
  EXPECT_FALSE(commit_history_back_step(history, kGeneration, 11)) << "a borrowed record is left alone";
}

// The task looks up the view's record and passes it to the step by mutable reference. An unknown
// key or a borrowed record means the step is skipped, not delayed.
TEST(AgentHistory, TheStepTaskRunsTheTimerStepOnlyOnAnUnborrowedRecord) {
  constexpr ViewKey kView{4, 4};
  AgentHistoryTable table;
  table[kView] = history_of({}, std::nullopt);
  int steps = 0;
  const AgentHistoryTimerStep step = [&](AgentHistoryState& state) {
    ++steps;
    state.failed = true;
  };
  agent_history_step_task(table, ViewKey{5, 5}, step);
  EXPECT_EQ(steps, 0);
  {
    const auto held = table[kView]->try_borrow();
    agent_history_step_task(table, kView, step);
    EXPECT_EQ(steps, 0);
  }
  // The same call succeeds once the borrow is gone, and the flag set by the step shows that it
  // worked on the table's record and not on a copy.
  agent_history_step_task(table, kView, step);
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(table[kView]->try_borrow()->failed);
}

// ---- The history gate
// ------------------------------------------------------------------------------------------------

// A clean record of `count` entries (ids 1..count), standing on the last, nothing in flight.
SharedAgentHistory gate_of(std::size_t count) {
  std::vector<AgentHistoryEntry> entries;
  for (std::size_t i = 1; i <= count; ++i)
    entries.push_back(entry(static_cast<std::int64_t>(i), "https://p/" + std::to_string(i)));
  // An empty record gets no position, which also keeps count - 1 from wrapping round at 0.
  auto history = history_of(std::move(entries), count == 0 ? std::nullopt : std::optional<std::size_t>(count - 1));
  // history_of leaves two calls pending, which would make the gate refuse every read and back
  // step.
  history->try_borrow_mut()->calls_pending = 0;
  return history;
}

// Counts the history reads that reached the fake protocol, so that a refused request can be shown
// to have sent nothing.
std::size_t history_reads(fake_runtime::FakeRuntime& runtime) {
  return static_cast<std::size_t>(std::ranges::count_if(
      runtime.world.cdp().calls(), [](const auto& call) { return call.method == "Page.getNavigationHistory"; }));
}

// Admission needs a record that is unborrowed, not failed, without a pending call or a back step,
// and with fewer than 32 entries.
TEST(AgentHistoryGate, AReadIsAdmittedOnlyOnAQuietShortRecord) {
  struct Case {
    const char* name;
    std::size_t entries;
    void (*change)(AgentHistoryState&);
    bool borrowed;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"31 entries", 31, nullptr, false, true},
      {"32 entries", 32, nullptr, false, false},
      {"a read in flight", 2, [](AgentHistoryState& s) { s.calls_pending = 1; }, false, false},
      {"a back step in progress", 2, [](AgentHistoryState& s) { s.back_step.state = kAgentBackStepRequested; }, false,
       false},
      {"a failed record", 2, [](AgentHistoryState& s) { s.failed = true; }, false, false},
      {"a borrowed record", 2, nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_runtime::FakeRuntime runtime;
    auto history = gate_of(c.entries);
    // The mutable borrow lasts for this statement only, so the shared borrow below can be taken.
    if (c.change) c.change(*history->try_borrow_mut());
    int done = 0;
    bool sent = false;
    {
      std::optional<decltype(history->try_borrow())> held;
      if (c.borrowed) held.emplace(history->try_borrow());
      // The completion ignores the verdict and counts runs, because no history answer is scripted
      // here and this test is about admission.
      sent = request_agent_history(
          history, *runtime.view, "https://p/1", [&](bool) { ++done; }, nullptr);
    }
    EXPECT_EQ(sent, c.sent);
    runtime.world.run_until_idle();
    EXPECT_EQ(history_reads(runtime), c.sent ? 1u : 0u);
    EXPECT_EQ(done, c.sent ? 1 : 0) << "a refused read drops its completion unrun";
  }
}

// An accepted answer must belong to the latest read and show the expected URL on its current
// entry. In the first case id 9 is new, so 1, 2 becomes 1, 2, 9 and the position moves to 2.
TEST(AgentHistoryGate, AnAnswerIsTakenOnlyForItsReadAndItsExpectedPage) {
  struct Case {
    const char* name;
    std::string expected_url;
    std::string answer;
    bool newer_read;  // another read was counted meanwhile
    bool accepted;
    std::vector<std::int64_t> ids;  // after
    std::size_t position;
  };
  const std::vector<Case> cases = {
      {"a new entry is appended",
       "https://p/9",
       history_answer({{1, "https://p/1"}, {9, "https://p/9"}}, 1),
       false,
       true,
       {1, 2, 9},
       2},
      {"a listed id is not appended",
       "https://p/1",
       history_answer({{1, "https://p/1"}, {2, "https://p/2"}}, 0),
       false,
       true,
       {1, 2},
       1},
      {"another current URL fails the gate",
       "https://p/9",
       history_answer({{9, "https://p/8"}}, 0),
       false,
       false,
       {1, 2},
       1},
      {"an answer to an older read fails the gate",
       "https://p/9",
       history_answer({{9, "https://p/9"}}, 0),
       true,
       false,
       {1, 2},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_runtime::FakeRuntime runtime;
    runtime.world.cdp().on("Page.getNavigationHistory",
                           [answer = c.answer](const wv2::fake::CdpCall&) { return nlohmann::json::parse(answer); });
    auto history = gate_of(2);
    // Empty until the completion runs. An empty optional differs from false, so a completion that
    // never ran would not pass as a rejected answer.
    std::optional<bool> told;
    ASSERT_TRUE(request_agent_history(
        history, *runtime.view, c.expected_url, [&](bool accepted) { told = accepted; }, nullptr));
    EXPECT_EQ(history->try_borrow()->calls_pending, 1u);
    // Raising the serial while the read is in flight makes its answer look like that of an older
    // read, although the URL matches.
    if (c.newer_read) ++history->try_borrow_mut()->read_serial;
    runtime.world.run_until_idle();
    EXPECT_EQ(told, c.accepted);
    const auto record = history->try_borrow();
    std::vector<std::int64_t> ids;
    for (const auto& e : record->entries) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(record->current, c.position);
    EXPECT_EQ(record->failed, !c.accepted);
    EXPECT_EQ(record->calls_pending, 0u);
  }
}

// A failed send must undo the pending count; otherwise the gate would stay shut as if an answer
// were still to come.
TEST(AgentHistoryGate, AReadThatCannotBeSentIsNeverLeftInFlight) {
  fake_runtime::FakeRuntime runtime;
  runtime.world.fail_call("CallDevToolsProtocolMethod", 1, kFailed, wv2::fake::FailAt::call);
  auto history = gate_of(2);
  int failures = 0;
  const auto failed = std::make_shared<const std::function<void()>>([&] { ++failures; });
  EXPECT_FALSE(request_agent_history(
      history, *runtime.view, "https://p/2", [](bool) {}, failed));
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(history->try_borrow()->calls_pending, 0u);
  EXPECT_TRUE(history->try_borrow()->failed);
  EXPECT_FALSE(request_agent_history(
      history, *runtime.view, "https://p/2", [](bool) {}, failed))
      << "a failed gate admits nothing more";
  // The second request is refused by the failed flag before anything is sent, so the failure is
  // not reported again.
  EXPECT_EQ(failures, 1);
}

TEST(AgentHistoryGate, ABackStepIsAdmittedOneAtATimeAndAtMost128Times) {
  auto history = gate_of(3);
  const auto first = admit_history_back(history);
  ASSERT_TRUE(first.has_value());
  // The admission names the current id 3, the target id 2 and the attempt number 1, taken from a
  // record standing on the last of three entries.
  EXPECT_EQ(*first, (HistoryBackAdmission{3, 2, 1}));
  EXPECT_EQ(history->try_borrow()->back_step.state, kAgentBackStepRequested);
  EXPECT_EQ(admit_history_back(history), std::unexpected(kHistoryBackRefused)) << "a step already in progress";

  // Clearing back_step opens the gate again without touching the attempt count. Nothing commits,
  // so the position stays on id 3 and each round admits the same step; the last round reaches
  // kMaxAgentBackSteps.
  for (std::uint16_t done = 1; done < kMaxAgentBackSteps; ++done) {
    history->try_borrow_mut()->back_step = {};
    const auto admitted = admit_history_back(history);
    ASSERT_TRUE(admitted.has_value()) << done;
    EXPECT_EQ(admitted->attempts, done + 1);
  }
  history->try_borrow_mut()->back_step = {};
  EXPECT_EQ(admit_history_back(history), std::unexpected(kHistoryBackRefused)) << "the 129th";

  struct Case {
    const char* name;
    std::size_t entries;
    void (*change)(AgentHistoryState&);
  };
  const std::vector<Case> refused = {
      {"on the first entry", 1, nullptr},
      {"an invalid list", 0, nullptr},
      {"a position past the list", 2, [](AgentHistoryState& s) { s.current = 2; }},
      {"a read in flight", 2, [](AgentHistoryState& s) { s.calls_pending = 1; }},
      {"a failed gate", 2, [](AgentHistoryState& s) { s.failed = true; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto gate = gate_of(c.entries);
    if (c.change) c.change(*gate->try_borrow_mut());
    EXPECT_EQ(admit_history_back(gate), std::unexpected(kHistoryBackRefused));
    // A refusal does not use up any of the allowance.
    EXPECT_EQ(gate->try_borrow()->back_attempts, 0u);
  }
  auto borrowed = gate_of(2);
  const auto held = borrowed->try_borrow();
  EXPECT_EQ(admit_history_back(borrowed), std::unexpected(kHistoryBackRefused));
}

// The step passed in must get exactly one reply: kHistoryReadAnswered if the read shows the
// expected page, kHistoryReadRefused if it shows another, is not admitted or cannot be sent.
TEST(AgentHistoryGate, AWorkResourceReadAdvancesItsStepWith4OnlyForAnAcceptedAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool busy;  // a read in flight when the Work's read comes
    bool send_fails;
    std::uint8_t signal;
  };
  const std::string on_page = history_answer({{1, "about:blank"}, {7, "https://w/"}}, 1);
  const std::vector<Case> cases = {
      {"answered on the expected page", on_page, false, false, kHistoryReadAnswered},
      {"answered elsewhere", history_answer({{7, "https://x/"}}, 0), false, false, kHistoryReadRefused},
      {"a read already in flight", on_page, true, false, kHistoryReadRefused},
      {"a read that cannot be sent", on_page, false, true, kHistoryReadRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_runtime::FakeRuntime runtime;
    runtime.world.cdp().on("Page.getNavigationHistory",
                           [answer = c.answer](const wv2::fake::CdpCall&) { return nlohmann::json::parse(answer); });
    if (c.send_fails) runtime.world.fail_call("CallDevToolsProtocolMethod", 1, kFailed, wv2::fake::FailAt::call);
    auto history = gate_of(3);
    // A value other than 0 shows whether the read resets the count along with the entries.
    history->try_borrow_mut()->back_attempts = 5;
    if (c.busy) history->try_borrow_mut()->calls_pending = 1;
    std::vector<std::uint8_t> signals;
    auto step = std::make_unique<PendingStep>(std::make_shared<EngineOperation>(), 0);
    // The reply holds a reference to signals, which is declared before the step and so outlives
    // it. Collecting signals in a list exposes a missing reply as well as a second one.
    step->reply = [&](StepAnswer answer) { signals.push_back(std::get<StepOutcome>(answer).signal); };
    read_work_view_history(history, *runtime.view, "https://w/", std::move(step));
    runtime.world.run_until_idle();
    EXPECT_EQ(signals, std::vector<std::uint8_t>{c.signal});
    const auto record = history->try_borrow();
    EXPECT_EQ(record->back_attempts, 5u) << "a fresh read never renews the back-step allowance";
    if (c.signal == kHistoryReadAnswered) {
      // The three old entries are gone and the current entry, id 7, is the only one left; the
      // about:blank entry listed before it is not taken over, so no back step can lead there.
      ASSERT_EQ(record->entries.size(), 1u) << "the record is read afresh";
      EXPECT_EQ(record->entries[0].id, 7);
    }
  }
}

}  // namespace agent_history_test
