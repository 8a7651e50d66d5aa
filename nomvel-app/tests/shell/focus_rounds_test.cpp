// Focus rounds through the production dispatch: controls as operation messages, ticks as the timer's time deadline,
// a store port that records what it is given and refuses when told to, and the events the shell sends.

#include "nomvel/app/shell/focus_rounds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/core/time_focus.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace focus_rounds_test {

using ipc::OperationOutcome;
using ipc::OperationReason;
namespace control = ipc::time::focus_control;

// Stands in for the store and keeps finished sessions apart from the saved text of the running
// one. Tests compare both lists and switch refusals on and off between steps.
struct FocusStore : AppStorePort {
  bool record_focus_session(const core::FocusFinished& record, std::int64_t day, bool completed) override {
    // Counted before the refusal, so the retry test can see tries that stored nothing.
    ++attempts;
    if (refuse) return false;
    stored.push_back({record, day, completed});
    return true;
  }
  bool write_application_setting(std::string_view key, std::string_view value) override {
    // Other settings are accepted but not kept, so the length of this list counts writes of the
    // focus session alone.
    if (key == core::kFocusSessionSetting) saved.emplace_back(value);
    return true;
  }
  bool refuse = false;
  int attempts = 0;
  std::vector<QueuedFocusRecord> stored;
  std::vector<std::string> saved;
};

// Collects each focus status in order. The last entry is what a view would be showing now.
struct FocusSink : test_support::TabViewSink {
  void focus_status(std::uint64_t, const ipc::time::FocusStatus& status) override { shown.push_back(status); }
  std::vector<ipc::time::FocusStatus> shown;
};

// Runs the production dispatch over a rig with one tab.
struct Shell : test_support::ShellAreasRig {
  Shell() {
    add_tab(1);
    state.ports.store = store;
    state.ports.events = focus_sink;
    // The event port and the rig's sink must be the same object. Otherwise operation answers and
    // alert texts would land in a sink the tests do not look at.
    sink = focus_sink;
  }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  // The control travels in slot 8 and the text "op" in slot 16. The message is handled before send
  // returns, so the last recorded operation is the answer to this control.
  std::pair<OperationOutcome, OperationReason> apply(ipc::time::FocusControl focus) {
    ShellMessage operation(kShellOperation);
    operation.attach(8, focus_control_message(std::move(focus)));
    operation.attach(16, std::string("op"));
    send(std::move(operation));
    const auto& answer = sink->operations.back();
    return {answer.outcome, answer.reason};
  }
  // The timer's time deadline fires.
  void deadline() { send(ShellMessage(kRestoreDeadlineKind)); }
  std::int64_t now_ms() { return clock.wall_now_ms(); }
  // A reference to the live session, so tests can replace or edit it. Take a copy to compare it
  // with a later state.
  std::optional<core::FocusSession>& session() { return state.settings.time.focus_session; }

  std::shared_ptr<FocusStore> store = std::make_shared<FocusStore>();
  std::shared_ptr<FocusSink> focus_sink = std::make_shared<FocusSink>();
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

constexpr std::pair kApplied{OperationOutcome::Applied, OperationReason::MutationApplied};
constexpr std::pair kUnchanged{OperationOutcome::NoOp, OperationReason::StateUnchanged};
constexpr std::pair kInvalid{OperationOutcome::Rejected, OperationReason::InvalidInput};
constexpr std::pair kQueueFull{OperationOutcome::NativeAdmissionFailed, OperationReason::StoreAdmissionRejected};
// The control itself took effect, but a finished session is still waiting for the store.
constexpr std::pair kPending{OperationOutcome::Deferred, OperationReason::StoreWorkPending};

// Queues `count` finished sessions that the store refuses to take.
void fill_queue(Shell& shell, int count) {
  // Refusal stays on after the helper returns, so the records stay queued until the caller turns
  // it off.
  shell.store->refuse = true;
  for (int i = 0; i < count; ++i) {
    // The first start finds an empty queue and is plainly applied. Later ones find an earlier
    // record still waiting and answer pending, although they start a session just the same.
    ASSERT_EQ(shell.apply(control::Start{25, true}), i == 0 ? kApplied : kPending);
    // Without a focused minute the stop would have nothing to store, and the queue would not grow.
    shell.clock.advance(std::chrono::minutes(1));
    ASSERT_EQ(shell.apply(control::Stop{}), kPending);
  }
}

TEST(FocusRounds, ControlsAreCheckedBeforeTheyChangeAnything) {
  struct Case {
    const char* name;
    ipc::time::FocusControl focus;
    bool time_enabled;
    std::pair<OperationOutcome, OperationReason> expected;
  };
  // 4 and 181 minutes lie just outside what a plan accepts, and 250 letters plus ".com" make the
  // 254 bytes. Without a session, allowing a site is invalid input, while stop and skip are
  // harmless and report an unchanged state.
  const Case cases[] = {
      {"181 minutes", control::Start{181, true}, true, kInvalid},
      {"4 minutes", control::Start{4, false}, true, kInvalid},
      {"a 254-byte domain", control::Allow{std::string(250, 'a') + ".com"}, true, kInvalid},
      {"an empty domain", control::Allow{""}, true, kInvalid},
      {"a domain without a session", control::Allow{"news.test"}, true, kInvalid},
      {"time switched off", control::Start{25, true}, false,
       {OperationOutcome::Rejected, OperationReason::FeatureDisabled}},
      {"stop without a session", control::Stop{}, true, kUnchanged},
      {"skip without a session", control::Skip{}, true, kUnchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.state.settings.time.enabled = c.time_enabled;
    EXPECT_EQ(shell.apply(c.focus), c.expected);
    EXPECT_FALSE(shell.session());
    // A refused control must not write the setting either, or the next start of the browser could
    // read back a session that did not run.
    EXPECT_TRUE(shell.store->saved.empty());
  }
}

TEST(FocusRounds, StartSavesTheSessionAndStopStoresItsFocusedTime) {
  Shell shell;
  const std::int64_t started = shell.now_ms();
  ASSERT_EQ(shell.apply(control::Start{30, false}), kApplied);
  ASSERT_TRUE(shell.session());
  EXPECT_EQ(shell.session()->phase_ends_ms, started + 30 * 60'000);
  ASSERT_EQ(shell.store->saved.size(), 1u);
  // The saved text must read back as an equal session, since it is what a restart works from.
  EXPECT_EQ(core::read_focus_session(shell.store->saved.back()), shell.session());
  ASSERT_FALSE(shell.focus_sink->shown.empty());
  ASSERT_TRUE(shell.focus_sink->shown.back().session);
  EXPECT_EQ(shell.focus_sink->shown.back().session->minutes, 30u);

  // Starting again finishes the running session first: its ten minutes are stored, the new one begins now.
  shell.clock.advance(std::chrono::minutes(10));
  ASSERT_EQ(shell.apply(control::Start{25, true}), kApplied);
  ASSERT_EQ(shell.store->stored.size(), 1u);
  // Start, end, focused milliseconds and finished rounds. Ten minutes are 600,000 ms, and no round
  // was finished.
  const core::FocusFinished first{started, started + 600'000, 600'000, 0};
  EXPECT_EQ(shell.store->stored[0].record, first);
  // The day comes from the end of the session, not from its start.
  EXPECT_EQ(shell.store->stored[0].day, core::local_day_number(started + 600'000));
  EXPECT_FALSE(shell.store->stored[0].completed);
  EXPECT_EQ(shell.session()->started_ms, started + 600'000);

  // A session stopped before any time was focused has nothing to store.
  ASSERT_EQ(shell.apply(control::Stop{}), kApplied);
  ASSERT_EQ(shell.apply(control::Start{25, true}), kApplied);
  ASSERT_EQ(shell.apply(control::Stop{}), kApplied);
  EXPECT_EQ(shell.store->stored.size(), 1u);
  EXPECT_FALSE(shell.session());
  // An empty text takes the place of the saved session, so a restart finds none to resume.
  EXPECT_EQ(shell.store->saved.back(), "");
  EXPECT_FALSE(shell.focus_sink->shown.back().session);
}

TEST(FocusRounds, AFullQueueRefusesStartAndStopAndChangesNothing) {
  {
    SCOPED_TRACE("eight waiting");
    Shell shell;
    fill_queue(shell, 8);
    // Checked here because a failed assertion inside the helper returns from the helper alone, not
    // from this test.
    ASSERT_EQ(shell.state.focus_records.records.size(), 8u);
    // No session runs, yet the start is refused: a new session would have no place for its own
    // record when it ends.
    EXPECT_EQ(shell.apply(control::Start{25, true}), kQueueFull);
    EXPECT_FALSE(shell.session());
  }
  {
    SCOPED_TRACE("seven waiting while one runs");
    Shell shell;
    fill_queue(shell, 7);
    ASSERT_EQ(shell.apply(control::Start{25, true}), kPending);
    shell.clock.advance(std::chrono::minutes(1));
    // A copy, because the accessor returns the live session and comparing that with itself would
    // prove nothing.
    const core::FocusSession running = *shell.session();
    const std::size_t saves = shell.store->saved.size();
    // Starting again would first finish the running session. That would take the eighth place and
    // leave none for the new one, so the request is refused as a whole and the running session
    // goes on.
    EXPECT_EQ(shell.apply(control::Start{40, true}), kQueueFull);
    EXPECT_EQ(shell.session(), running);
    EXPECT_EQ(shell.state.focus_records.records.size(), 7u);
    EXPECT_EQ(shell.store->saved.size(), saves);
    // Stopping it takes the eighth place; with eight waiting a running session cannot be stopped.
    EXPECT_EQ(shell.apply(control::Stop{}), kPending);
    ASSERT_EQ(shell.state.focus_records.records.size(), 8u);
  }
  {
    SCOPED_TRACE("stop with eight waiting");
    Shell shell;
    fill_queue(shell, 7);
    ASSERT_EQ(shell.apply(control::Start{25, true}), kPending);
    shell.clock.advance(std::chrono::minutes(1));
    // Pushed in directly, because the controls cannot lead here: with eight waiting a start is
    // refused, and the stop that adds the eighth record also ends its session.
    shell.state.focus_records.records.push_back({{1, 2, 1, 0}, 0, false});
    const core::FocusSession running = *shell.session();
    // The session keeps running, so its focused time is not lost for want of a place.
    EXPECT_EQ(shell.apply(control::Stop{}), kQueueFull);
    EXPECT_EQ(shell.session(), running);
  }
}

TEST(FocusRounds, SkipEndsThePhaseAMillisecondAfterItsStartAndAnnouncesIt) {
  Shell shell;
  const std::int64_t started = shell.now_ms();
  ASSERT_EQ(shell.apply(control::Start{10, true}), kApplied);
  ASSERT_EQ(shell.apply(control::Skip{}), kApplied);
  ASSERT_TRUE(shell.session());
  // The clock has not moved since the start, so ending the phase now would give it no length. Its
  // end is set one millisecond after its start instead.
  EXPECT_EQ(shell.session()->phase_ends_ms, started + 1);
  // The phase has not ended yet, so no alert has gone out.
  EXPECT_TRUE(shell.sink->preference_texts.empty());
  // The time deadline now falls on that millisecond.
  shell.clock.advance(std::chrono::milliseconds(1));
  shell.deadline();
  EXPECT_EQ(shell.session()->phase, core::FocusPhase::Break);
  EXPECT_EQ(shell.session()->phase_started_ms, started + 1);
  // A ten-minute round is followed by a three-minute break, counted from the end of the focus
  // phase and not from the planned ten minutes.
  EXPECT_EQ(shell.session()->phase_ends_ms, started + 1 + 3 * 60'000);
  // The time really spent counts, not the minutes that were planned.
  EXPECT_EQ(shell.session()->focused_ms, 1);
  ASSERT_FALSE(shell.sink->preference_texts.empty());
  EXPECT_EQ(shell.sink->preference_texts.back(), "focus.alert=break");
  EXPECT_EQ(core::read_focus_session(shell.store->saved.back()), shell.session());

  // Later in a phase, skipping ends it at once.
  shell.clock.advance(std::chrono::minutes(1));
  // One minute of the three-minute break has passed, so the phase already has a length. The skip
  // moves on by itself, without a deadline.
  ASSERT_EQ(shell.apply(control::Skip{}), kApplied);
  EXPECT_EQ(shell.session()->phase, core::FocusPhase::Focus);
  EXPECT_EQ(shell.session()->phase_started_ms, shell.now_ms());
  EXPECT_EQ(shell.sink->preference_texts.back(), "focus.alert=focus");

  // A round without breaks is the whole session: it finishes the session, which is stored as completed.
  Shell single;
  const std::int64_t begun = single.now_ms();
  ASSERT_EQ(single.apply(control::Start{25, false}), kApplied);
  ASSERT_EQ(single.apply(control::Skip{}), kApplied);
  single.clock.advance(std::chrono::milliseconds(1));
  single.deadline();
  EXPECT_FALSE(single.session());
  ASSERT_FALSE(single.sink->preference_texts.empty());
  EXPECT_EQ(single.sink->preference_texts.back(), "focus.alert=finished");
  ASSERT_EQ(single.store->stored.size(), 1u);
  // The record holds one focused millisecond and still counts one finished round.
  EXPECT_EQ(single.store->stored[0].record, (core::FocusFinished{begun, begun + 1, 1, 1}));
  // Completed, since the session ran through its last phase. Stopping one by hand stores false
  // instead.
  EXPECT_TRUE(single.store->stored[0].completed);
  EXPECT_EQ(single.store->saved.back(), "");
}

TEST(FocusRounds, TheTimeDeadlineWalksTheRoundsOnlyOnceTheyEnd) {
  Shell shell;
  ASSERT_EQ(shell.apply(control::Start{25, true}), kApplied);
  // Remembers the number of alerts so far, so the check after the early deadline shows that it
  // added none.
  const std::size_t alerts = shell.sink->preference_texts.size();
  shell.clock.advance(std::chrono::minutes(24));
  // Fires 24 minutes into a 25-minute phase, where nothing is due yet.
  shell.deadline();
  EXPECT_EQ(shell.sink->preference_texts.size(), alerts);
  EXPECT_EQ(shell.session()->phase, core::FocusPhase::Focus);
  shell.clock.advance(std::chrono::minutes(1));
  shell.deadline();
  EXPECT_EQ(shell.session()->phase, core::FocusPhase::Break);
  ASSERT_GT(shell.sink->preference_texts.size(), alerts);
  EXPECT_EQ(shell.sink->preference_texts.back(), "focus.alert=break");
  // The round counts as finished when its focus phase ends, not after the break.
  EXPECT_EQ(shell.session()->rounds, 1u);
}

// The desktop's word that its suspension reasons changed walks the rounds too, as after a sleep the timer missed.
TEST(FocusRounds, ASuspensionChangeWalksTheRoundsToNow) {
  Shell shell;
  ASSERT_EQ(shell.apply(control::Start{25, true}), kApplied);
  shell.clock.advance(std::chrono::minutes(26));
  // The suspension message stands in for the timer: no deadline fires in this test. At 26 minutes
  // the focus phase is over and the break has begun.
  ShellMessage changed(shell_kind::kSuspensionChanged);
  changed.set_byte(1, 0);
  shell.send(std::move(changed));
  EXPECT_EQ(shell.session()->phase, core::FocusPhase::Break);
  EXPECT_EQ(shell.sink->preference_texts.back(), "focus.alert=break");
  EXPECT_EQ(shell.session()->rounds, 1u);
}

TEST(FocusRounds, RefusedRecordsRetryAfterOneTwoFourEightSixteenThenThirtySeconds) {
  Shell shell;
  shell.store->refuse = true;
  ASSERT_EQ(shell.apply(control::Start{25, true}), kApplied);
  shell.clock.advance(std::chrono::minutes(1));
  ASSERT_EQ(shell.apply(control::Stop{}), kPending);
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 7; ++i) {
    // While a record waits, a next try must be scheduled, or the record would stay in the queue
    // for good.
    ASSERT_TRUE(shell.state.focus_records.retry_at_ms);
    const std::int64_t wait = *shell.state.focus_records.retry_at_ms - shell.now_ms();
    waits.push_back(wait);
    // Before the deadline nothing is tried again.
    const int attempts = shell.store->attempts;
    // Stops one millisecond short of the retry time, so the deadline that fires next must leave
    // the store alone.
    shell.clock.advance(std::chrono::milliseconds(wait - 1));
    shell.deadline();
    EXPECT_EQ(shell.store->attempts, attempts);
    // The last millisecond makes the retry due, and one deadline makes exactly one try.
    shell.clock.advance(std::chrono::milliseconds(1));
    shell.deadline();
    EXPECT_EQ(shell.store->attempts, attempts + 1);
  }
  // The wait doubles up to 16 seconds. The next step would be 32, so it is held at 30 from there
  // on.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000}));

  shell.store->refuse = false;
  // Seven retries have failed, so an eighth is scheduled. The clock moves straight to it.
  shell.clock.advance(std::chrono::milliseconds(*shell.state.focus_records.retry_at_ms - shell.now_ms()));
  shell.deadline();
  EXPECT_EQ(shell.store->stored.size(), 1u);
  EXPECT_TRUE(shell.state.focus_records.records.empty());
  EXPECT_FALSE(shell.state.focus_records.retry_at_ms);
  // Success resets the count of failed tries along with the retry time.
  EXPECT_EQ(shell.state.focus_records.attempts, 0u);
}

TEST(FocusRounds, TheFocusEventShowsSecondsSaturatedAndTheSitesLetThrough) {
  Shell shell;
  shell.state.settings.time.blocked_sites = {"news.test", "video.test"};
  ASSERT_EQ(shell.apply(control::Start{25, true}), kApplied);
  // This is 4,294,967,296 seconds, one more than 32 unsigned bits can hold. The event must show
  // the largest value, 4,294,967,295, instead of wrapping to 0.
  shell.session()->focused_ms = 4'294'967'296'000;
  ASSERT_EQ(shell.apply(control::Allow{"www.News.test"}), kApplied);
  const auto& shown = shell.focus_sink->shown.back();
  ASSERT_TRUE(shown.session);
  EXPECT_EQ(shown.session->focused, 4'294'967'295u);
  EXPECT_EQ(shown.session->allowed, std::vector<std::string>{"news.test"});
  // The allowed site stays in the list of shut sites. Views learn of the exception from the
  // session's own allowed list.
  ASSERT_EQ(shown.shut.size(), 2u);
  EXPECT_EQ(shown.shut[1].site, "video.test");
  EXPECT_EQ(shell.session()->allowances.at(0).until_ms, shell.now_ms() + core::kFocusAllowanceMs);
}

TEST(FocusRounds, ASessionReadBackAtStartIsWalkedToNowAndShown) {
  Shell shell;
  const std::int64_t now = shell.now_ms();
  // A 25-minute round that began 28 minutes ago: it ended while the browser was closed, its 5-minute break runs now.
  shell.session() = core::focus_session_start(core::FocusPlan{25, true}, now - 28 * 60'000);
  restore_focus_state(shell.state);
  ASSERT_TRUE(shell.session());
  EXPECT_EQ(shell.session()->phase, core::FocusPhase::Break);
  EXPECT_EQ(shell.session()->rounds, 1u);
  ASSERT_EQ(shell.sink->preference_texts.size(), 2u);
  // The missed change of phase is announced first and the cover after it. The cover's text is
  // empty here.
  EXPECT_EQ(shell.sink->preference_texts[0], "focus.alert=break");
  EXPECT_EQ(shell.sink->preference_texts[1], "focus.cover=");
  ASSERT_FALSE(shell.focus_sink->shown.empty());
  ASSERT_TRUE(shell.focus_sink->shown.back().session);
  // The event counts seconds, so the full round gives 1,500. The three minutes of break add
  // nothing.
  EXPECT_EQ(shell.focus_sink->shown.back().session->focused, 25u * 60);
  // The walked session is saved again, so another restart does not announce the same break twice.
  EXPECT_EQ(core::read_focus_session(shell.store->saved.back()), shell.session());

  // Without a session only the view and the cover are announced.
  Shell empty;
  restore_focus_state(empty.state);
  EXPECT_EQ(empty.sink->preference_texts, std::vector<std::string>{"focus.cover="});
  // The status is sent even without a session, so a view learns that there is none.
  ASSERT_EQ(empty.focus_sink->shown.size(), 1u);
  EXPECT_FALSE(empty.focus_sink->shown[0].session);
  EXPECT_TRUE(empty.store->saved.empty());
}

TEST(FocusRounds, SwitchingTheTimeFeatureOffStopsTheSession) {
  Shell shell;
  ASSERT_EQ(shell.apply(control::Start{25, true}), kApplied);
  shell.clock.advance(std::chrono::minutes(5));
  // Clearing the flag does not end the session by itself. The stop is called with the feature
  // already off, a state in which a start control is refused, and it still has to store the
  // focused time.
  shell.state.settings.time.enabled = false;
  stop_focus_session(shell.state);
  EXPECT_FALSE(shell.session());
  ASSERT_EQ(shell.store->stored.size(), 1u);
  // Five minutes of focus are 300,000 ms. They are stored even though the feature is off by then.
  EXPECT_EQ(shell.store->stored[0].record.focused_ms, 300'000);
}

}  // namespace focus_rounds_test
}  // namespace nomvel::app
