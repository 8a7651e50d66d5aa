// The small host tasks over their real tables; the page probe, the download manager, the erasure and the native
// timers are recorded in one log so that a case shows what ran and in which order. The input decision, the child
// window walk and the popup hover ask a real window system on the fake display.

#include "nomvel/engine/host_small_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/engine/agent_operation_task.hpp"
#include "agent_stubs.hpp"
#include "fake_desktop.hpp"

namespace host_small_tasks_test {

using namespace nomvel::engine;
namespace w32 = nomvel::platform::win32;

// The two keys differ in their first number, so an entry stored under the view can't be found by a
// lookup for the profile, or the other way round.
const ViewKey kView{0x7500, 1};
const ViewKey kProfile{0x7600, 1};

// Stands in for the native side of the discard tasks. The three calls write into one log, so
// comparing the log checks the order of calls as well as which were made.
class Probe final : public DiscardProbeNative {
 public:
  std::vector<std::string> log;
  void probe_discard_safety(const ViewKey&) override { log.push_back("probe"); }
  void take_probe_settlement(const ViewKey&, std::optional<std::string> answer) override {
    log.push_back("settled " + answer.value_or("<none>"));
  }
  void cancel_native_timer(const NativeTimerHandle& timer) override {
    // The timer's sequence is enough to tell which timer was cancelled: 9 belongs to the discard
    // entry below and 5 to the running probe.
    log.push_back("cancel " + std::to_string(timer.sequence));
  }
};

// The entry is at generation 4. A timer that fires with another number must leave the schedule as
// it is, because it belongs to an entry that has since been replaced.
TEST(HostSmallTasks, ADiscardTimerActsOnlyForItsGeneration) {
  struct Case {
    const char* name;
    std::uint64_t fired;
    bool exempt;
    std::vector<std::string> log;
    bool entry_kept;
    bool still_waiting;
  };
  // Only generation 4 acts, and what it does depends on the exemption. Without one, the waiting
  // mark goes, the entry stays and a probe starts. With one, timer 9 is cancelled and the entry
  // goes, while the waiting mark stays. The last case shows that the generation is compared before
  // the exemption counts: fired 3 against 4 does nothing even for an exempt view.
  const Case cases[] = {
      {"current generation", 4, false, {"probe"}, true, false},
      {"older generation", 3, false, {}, true, true},
      {"newer generation", 5, false, {}, true, true},
      {"exempt view", 4, true, {"cancel 9"}, false, true},
      {"exempt view, older generation", 3, true, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscardSchedule schedule;
    schedule.entries[kView] = DiscardEntry{4, NativeTimerHandle{0x20, 9}};
    schedule.waiting.insert(kView);
    if (c.exempt) schedule.exempt.insert(kView);
    Probe probe;
    discard_timer_task(schedule, probe, kView, c.fired);
    EXPECT_EQ(probe.log, c.log);
    EXPECT_EQ(schedule.entries.contains(kView), c.entry_kept);
    EXPECT_EQ(schedule.waiting.contains(kView), c.still_waiting);
    // This picks out the one case that probed. The stale cases keep their entry as well, but their
    // timer was not the one that fired, so nothing is claimed about it.
    if (c.entry_kept && c.log == std::vector<std::string>{"probe"}) {
      EXPECT_FALSE(schedule.entries.at(kView).timer) << "the fired timer is forgotten";
    }
  }
  // Fired generation 0 against an empty schedule: a missing entry must not be taken for one whose
  // generation happens to be zero.
  DiscardSchedule empty;
  Probe probe;
  discard_timer_task(empty, probe, kView, 0);
  EXPECT_TRUE(probe.log.empty());
}

// The record is probe 2 with timeout timer 5. Whichever of answer and timeout comes first settles
// it, and the later one finds it settled and adds nothing to the log.
TEST(HostSmallTasks, AProbeSettlesOnceByItsAnswerOrItsTimeout) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers. They can still name
    // kView because it is a constant at namespace scope.
    void (*run)(DiscardSchedule&, Probe&) = nullptr;
    std::vector<std::string> log;
    bool timed_out;
  };
  // The two ways to settle run in opposite orders. An answer cancels timer 5 and then hands over
  // its text; a timeout hands over no answer and then cancels. Number 1 against the recorded 2 is
  // an older probe, so it neither settles nor cancels.
  const Case cases[] = {
      {"answer", [](DiscardSchedule& s, Probe& p) { discard_probe_answer_task(s, p, kView, 2, "safe"); },
       {"cancel 5", "settled safe"}, false},
      {"timeout", [](DiscardSchedule& s, Probe& p) { discard_probe_timeout_task(s, p, kView, 2); },
       {"settled <none>", "cancel 5"}, true},
      {"timeout after the answer",
       [](DiscardSchedule& s, Probe& p) {
         discard_probe_answer_task(s, p, kView, 2, "safe");
         discard_probe_timeout_task(s, p, kView, 2);
       },
       {"cancel 5", "settled safe"}, false},
      {"answer after the timeout",
       [](DiscardSchedule& s, Probe& p) {
         discard_probe_timeout_task(s, p, kView, 2);
         discard_probe_answer_task(s, p, kView, 2, "safe");
       },
       {"settled <none>", "cancel 5"}, true},
      {"timeout of an older probe", [](DiscardSchedule& s, Probe& p) { discard_probe_timeout_task(s, p, kView, 1); },
       {}, false},
      {"answer of an older probe",
       [](DiscardSchedule& s, Probe& p) { discard_probe_answer_task(s, p, kView, 1, "safe"); }, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscardSchedule schedule;
    schedule.probes[kView] = DiscardProbeRecord{2, NativeTimerHandle{0x21, 5}};
    Probe probe;
    c.run(schedule, probe);
    EXPECT_EQ(probe.log, c.log);
    // Reading with at() also requires that the record outlives its settlement, since at() throws
    // for a missing key. The late call needs that record to see that the probe is over.
    EXPECT_EQ(schedule.probes.at(kView).timed_out, c.timed_out);
  }
}

using fake_desktop::FakeDesktop;

TEST(HostSmallTasks, InputDecisionsFollowTheTableOnlyInTheForeground) {
  // Indexed by the kind byte, for a live request whose window is in the foreground. Kinds 5, 8, 10
  // and 11 answer 1 and the other nine answer 3.
  const std::uint8_t table[] = {3, 3, 3, 3, 3, 1, 3, 3, 1, 3, 1, 1, 3};
  FakeDesktop desktop;
  w32::WindowSystem& windows = desktop.windows;
  const w32::HWND mine = desktop.window();
  const w32::HWND other = desktop.window();
  // Kinds 13 and 14 lie past the 13 entries of the table. They must answer 1, and the condition in
  // the first check keeps the test itself from reading beyond the array.
  for (int kind = 0; kind <= 14; ++kind) {
    SCOPED_TRACE(testing::Message() << "kind " << kind);
    const auto byte = static_cast<std::uint8_t>(kind);
    // Set again on every turn, because the previous turn ended with the other window in the
    // foreground.
    windows.SetForegroundWindow(mine);
    EXPECT_EQ(answer_input_decision(windows, mine, true, byte), kind < 13 ? table[kind] : 1);
    EXPECT_EQ(answer_input_decision(windows, mine, false, byte), 1) << "a request no longer live";
    windows.SetForegroundWindow(other);
    EXPECT_EQ(answer_input_decision(windows, mine, true, byte), 1) << "another window in the foreground";
  }
  // The largest byte value, with both conditions met, still gets the fallback answer instead of
  // indexing far past the table.
  EXPECT_EQ(input_decision(true, true, 255), 1);
}

TEST(HostSmallTasks, AFirstNavigationMatchesItsOwnUrlOrABlankSecond) {
  struct Case {
    const char* first;
    const char* second;
    bool matches;
  };
  // The comparison is exact and has a direction. A blank second address is accepted after any
  // first one in the list, but a blank first address does not accept another second. A missing
  // final slash, a fragment after about:blank or capital letters each make the strings differ, so
  // none of them match.
  const Case cases[] = {
      {"https://a.example/", "https://a.example/", true},
      {"https://a.example/", "about:blank", true},
      {"about:blank", "https://a.example/", false},
      {"https://a.example/", "https://a.example", false},
      {"https://a.example/", "about:blank#x", false},
      {"https://a.example/", "ABOUT:BLANK", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    EXPECT_EQ(first_navigation_matches(c.first, c.second), c.matches);
  }
}

TEST(HostSmallTasks, ProfileTablesRefuseTombstonedProfilesAndASixtyFifthRecord) {
  ProfileTaskTables tables;
  // The limit is 64, so second numbers 0 to 63 fill the table and number 64 is the first one too
  // many.
  for (std::uint64_t i = 0; i < kProfileRecordLimit; ++i) {
    EXPECT_TRUE(store_profile_record_task(tables, ViewKey{0x7700, i}, std::make_shared<int>(1)));
  }
  EXPECT_FALSE(store_profile_record_task(tables, ViewKey{0x7700, 64}, std::make_shared<int>(1)));
  EXPECT_EQ(tables.records.size(), 64u);
  EXPECT_FALSE(tables.records.contains(ViewKey{0x7700, 64}));
  // The table is still full here. Key 3 is already in it, so storing replaces the value without
  // adding a record, and the limit does not apply.
  auto replacement = std::make_shared<int>(2);
  EXPECT_TRUE(store_profile_record_task(tables, ViewKey{0x7700, 3}, replacement)) << "a recorded profile is replaced";
  EXPECT_EQ(tables.records.at(ViewKey{0x7700, 3}), replacement);

  tables.tombstoned.insert(kProfile);
  EXPECT_FALSE(store_profile_record_task(tables, kProfile, std::make_shared<int>(1)));
  // This task returns nothing, so the refusal for a tombstoned profile can be seen only by the key
  // set not appearing in the table.
  replace_profile_key_set_task(tables, kProfile, {ViewKey{1, 1}});
  EXPECT_FALSE(tables.key_sets.contains(kProfile));
  const ViewKey live{0x7600, 2};
  // The second call replaces the set and does not merge into it: keys {1, 1} and {1, 2} are gone
  // and {1, 3} alone remains.
  replace_profile_key_set_task(tables, live, {ViewKey{1, 1}, ViewKey{1, 2}});
  replace_profile_key_set_task(tables, live, {ViewKey{1, 3}});
  EXPECT_EQ(tables.key_sets.at(live), (ProfileKeySet{ViewKey{1, 3}}));
}

// Notes the transfer's state at the moment of the cancel call. That makes the order visible: the
// state must already have moved when the cancellation starts, or the waiting case would log the
// waiting state.
class Cookies final : public agent_stubs::InertAgentCookies {
 public:
  std::vector<std::uint8_t> cancelled_in_state;
  void cancel_cookie_transfer(const SharedCookieTransfer& transfer) override {
    cancelled_in_state.push_back(transfer->state.load());
  }
};

TEST(HostSmallTasks, ACookieTransferSettleMovesAWaitingTransferToSix) {
  struct Case {
    const char* name;
    std::uint8_t state;
    bool finished;
    // The number given to the settle task. The table holds one transfer under 41, so 42 finds no
    // entry and leaves both the state and the log alone.
    std::uint64_t settled;
    std::uint8_t after;
    std::vector<std::uint8_t> cancelled;
  };
  // A waiting transfer becomes expired and is cancelled. One that is already cancelling keeps its
  // state but is cancelled again. A finished one is left alone even though its state still says
  // waiting, so the finished flag counts before the state does.
  const Case cases[] = {
      {"waiting", kCookieTransferWaiting, false, 41, kCookieTransferExpired, {kCookieTransferExpired}},
      {"cancelling already", kCookieTransferCancelling, false, 41, kCookieTransferCancelling,
       {kCookieTransferCancelling}},
      {"finished", kCookieTransferWaiting, true, 41, kCookieTransferWaiting, {}},
      {"another transfer", kCookieTransferWaiting, false, 42, kCookieTransferWaiting, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps its own reference, so the state can be read after the task whatever happens
    // to the table entry.
    auto state = std::make_shared<CookieTransferState>();
    state->state = c.state;
    state->finished = c.finished;
    CookieTransferTable transfers;
    transfers.emplace(41, CookieTransferEntry{nullptr, 41, kView, kProfile, NativeTimerHandle{}, state, std::nullopt});
    Cookies cookies;
    cookie_transfer_settle_task(transfers, cookies, c.settled);
    EXPECT_EQ(state->state.load(), c.after);
    EXPECT_EQ(cookies.cancelled_in_state, c.cancelled);
  }
}

class Exits final : public ProfileExitServices {
 public:
  bool closed = false;
  bool tombstoned = false;
  bool erasure_takes_over = true;
  std::vector<std::string> log;
  // Not owned, and needed by the download step, which looks into the tables while the task is
  // running. It must be set before the task is called.
  ProfileNativeTables* tables = nullptr;
  bool host_closed() override { return closed; }
  bool profile_tombstoned(const ViewKey&) override { return tombstoned; }
  bool erasure_takes_exit_over(const ViewKey&) override {
    // Logged before answering, so the log shows that the erasure was asked even when it declines.
    log.push_back("erasure");
    return erasure_takes_over;
  }
  void retire_generation(const ViewKey&, const SharedProfileGeneration& g) override {
    log.push_back("retire " + std::to_string(g->number));
  }
  void collect_platform_downloads(const ViewKey& profile) override {
    // Downloads have to be collected while the native record is still in the table. If the task
    // removed the record first, the text would change and the case would fail.
    log.push_back(tables->natives.contains(profile) ? "collect while recorded" : "collect after release");
  }
  void release_native_record(const ViewKey&, const SharedProfileNative& r) override {
    log.push_back("release " + std::to_string(r->environment));
  }
  void register_generation_exit(const ViewKey&, const SharedProfileGeneration& g) override {
    log.push_back("exit " + std::to_string(g->number));
  }
};

TEST(HostSmallTasks, AProfilesBrowserExitReleasesItsRecordAsItsStateSays) {
  struct Case {
    const char* name;
    void (*arrange)(Exits&, ProfileExitTask&, ProfileNativeTables&) = nullptr;
    std::vector<std::string> log;
    bool released;  // the record left the table and the pending sets were cleared where the case says
    // Covers both pending sets, which are expected to be cleared together or kept together.
    bool pending_cleared;
  };
  // A normal exit collects, releases and registers the exit, and leaves the pending sets alone. A
  // failed exit or a changed generation releases too, but clears the pending sets and skips both
  // the collection and the registration. A closed host, or an erasure that takes over, ends the
  // task with the record still in place.
  const Case cases[] = {
      {"normal exit", [](Exits&, ProfileExitTask&, ProfileNativeTables&) {},
       {"collect while recorded", "release 1", "exit 3"}, true, false},
      {"host closed", [](Exits& e, ProfileExitTask&, ProfileNativeTables&) { e.closed = true; }, {}, false, false},
      {"tombstoned, the erasure takes over",
       [](Exits& e, ProfileExitTask&, ProfileNativeTables&) { e.tombstoned = true; }, {"erasure"}, false, false},
      {"tombstoned, no erasure to take over",
       [](Exits& e, ProfileExitTask&, ProfileNativeTables&) {
         e.tombstoned = true;
         e.erasure_takes_over = false;
       },
       {"erasure", "collect while recorded", "release 1", "exit 3"}, true, false},
      {"failed exit", [](Exits&, ProfileExitTask& t, ProfileNativeTables&) { t.failed = true; }, {"release 1"}, true,
       true},
      {"generation changed",
       [](Exits&, ProfileExitTask&, ProfileNativeTables& tables) {
         tables.generations[kProfile] = std::make_shared<ProfileGeneration>(ProfileGeneration{4});
       },
       {"retire 3", "release 1"}, true, true},
      {"another native record now",
       [](Exits&, ProfileExitTask&, ProfileNativeTables& tables) {
         // The table now holds record 2 while the task carries record 1. The exit belongs to a
         // record that was already replaced, so the newer one must survive.
         tables.natives[kProfile] = std::make_shared<ProfileNativeRecord>(ProfileNativeRecord{2});
       },
       {}, false, false},
      {"failed exit of an older generation",
       [](Exits&, ProfileExitTask& t, ProfileNativeTables& tables) {
         // Either condition alone would release the record, but together they do nothing: a
         // failure reported for generation 3 says nothing about generation 4.
         t.failed = true;
         tables.generations[kProfile] = std::make_shared<ProfileGeneration>(ProfileGeneration{4});
       },
       {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileNativeTables tables;
    // Record 1 and generation 3 have different numbers, so a log line such as "release 1" or "exit
    // 3" shows which object was passed.
    const auto native = std::make_shared<ProfileNativeRecord>(ProfileNativeRecord{1});
    const auto generation = std::make_shared<ProfileGeneration>(ProfileGeneration{3});
    tables.natives[kProfile] = native;
    tables.generations[kProfile] = generation;
    tables.pending_starts.insert(kProfile);
    tables.pending_views.insert(kProfile);
    Exits exits;
    exits.tables = &tables;
    ProfileExitTask task{kProfile, native, generation, false};
    // Runs after the task has taken its pointers. A case that puts a new object into the tables
    // therefore makes the task the older party.
    c.arrange(exits, task, tables);
    release_profile_native_task(tables, exits, task);
    EXPECT_EQ(exits.log, c.log);
    EXPECT_EQ(!tables.natives.contains(kProfile), c.released);
    EXPECT_EQ(!tables.pending_starts.contains(kProfile), c.pending_cleared);
    EXPECT_EQ(!tables.pending_views.contains(kProfile), c.pending_cleared);
  }
}

TEST(HostSmallTasks, APendingMarkClearTouchesOnlyTheMarksItIsAskedTo) {
  struct Case {
    const char* name;
    bool both;
    PendingMarks after;
  };
  const Case cases[] = {
      {"the pending mark", false, {false, true}},
      {"both marks", true, {false, false}},
  };
  const ViewKey other{0x7600, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both marks start set on both entries, so a mark that is cleared by mistake shows up under
    // either key.
    PendingMarkTable table{{kProfile, {true, true}}, {other, {true, true}}};
    clear_pending_mark_task(table, kProfile, c.both);
    EXPECT_EQ(table.at(kProfile).pending, c.after.pending);
    EXPECT_EQ(table.at(kProfile).second, c.after.second);
    EXPECT_TRUE(table.at(other).pending && table.at(other).second) << "another entry keeps its marks";
  }
  PendingMarkTable empty;
  clear_pending_mark_task(empty, kProfile, true);
  EXPECT_TRUE(empty.empty()) << "a key without an entry makes none";
}

TEST(HostSmallTasks, AStateChangeAnswersItsCallbackOnceWithDetailsOnlyWhenDetailed) {
  struct Case {
    const char* name;
    StateChangeRecord record;
    StateChangeAnswer answer;
  };
  // Without the detailed flag the text is dropped, not passed on. With it, an empty text still
  // arrives as a present value, which differs from having no details.
  const Case cases[] = {
      {"plain", {false, "ignored"}, {kStateChangeDone, std::nullopt}},
      {"detailed", {true, "renderer gone"}, {kStateChangeDetailed, "renderer gone"}},
      {"detailed without words", {true, ""}, {kStateChangeDetailed, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StateChangeAnswer> answers;
    // The callable refers to the answers vector of this turn, which is declared first and so
    // outlives the slot.
    auto callback = std::make_shared<nomvel::base::OneShotSlot<StateChangeAnswer>>(
        [&answers](StateChangeAnswer answer) { answers.push_back(std::move(answer)); });
    EXPECT_TRUE(answer_state_change_task(callback, c.record));
    EXPECT_FALSE(answer_state_change_task(callback, StateChangeRecord{})) << "a second change finds it answered";
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.answer);
  }
  // Without a callback the task answers false, the same as for one that was already used.
  EXPECT_FALSE(answer_state_change_task(nullptr, StateChangeRecord{}));
}

TEST(HostSmallTasks, EveryChildWindowIsCheckedWhateverTheCheckAnswers) {
  FakeDesktop desktop;
  w32::WindowSystem& windows = desktop.windows;
  const w32::HWND top = desktop.window();
  const w32::HWND first = desktop.window(top);
  const w32::HWND second = desktop.window(top);
  // Two levels below the top window, so a walk that listed only direct children would find two
  // windows instead of three. The stranger sits under a different top window and must not be
  // found.
  const w32::HWND grandchild = desktop.window(first);
  const w32::HWND stranger = desktop.window(desktop.window());

  std::vector<w32::HWND> seen;
  enumerate_child_windows(windows, top, [&](w32::HWND window) {
    seen.push_back(window);
    return false;  // a check that wants none of them still sees them all
  });
  ASSERT_EQ(seen.size(), 3u);
  // Compared as a set because the order of the two siblings is left open. The next check fixes the
  // one order that matters, parent before child.
  EXPECT_EQ(std::set<w32::HWND>(seen.begin(), seen.end()), (std::set<w32::HWND>{first, second, grandchild}));
  EXPECT_LT(std::find(seen.begin(), seen.end(), first), std::find(seen.begin(), seen.end(), grandchild))
      << "a child comes before its own children";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), stranger), 0);

  seen.clear();
  // push_back returns nothing, so the comma supplies the true that the check has to return.
  enumerate_child_windows(windows, grandchild, [&](w32::HWND window) { return seen.push_back(window), true; });
  EXPECT_TRUE(seen.empty()) << "a window without children";
}

TEST(HostSmallTasks, APopupHoverIsRecordedOnlyInsideThePopupAndItsStepAlwaysRuns) {
  struct Case {
    const char* name;
    w32::POINT cursor;
    bool hovered;
  };
  // Left and top belong to the popup, right and bottom do not. With these numbers x runs from 100
  // to 299 and y from 50 to 249, which is why {299, 249} hovers and {300, 120} does not.
  const w32::RECT popup{100, 50, 300, 250};
  const Case cases[] = {
      {"inside", {150, 120}, true},
      {"top left corner", {100, 50}, true},
      {"last pixel inside", {299, 249}, true},
      {"right edge", {300, 120}, false},
      {"bottom edge", {150, 250}, false},
      {"left of it", {99, 120}, false},
  };
  FakeDesktop desktop;
  nomvel::platform::ManualClock& clock = desktop.clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.display.set_cursor(c.cursor);
    // Five seconds back, so an untouched time can't be mistaken for a freshly recorded one. The
    // manual clock does not advance by itself, so now() gives the same value before and after the
    // task.
    const auto before = clock.now() - std::chrono::seconds(5);
    std::optional<nomvel::platform::Clock::time_point> hovered = before;
    int steps = 0;
    extension_popup_hover_task(desktop.windows, popup, clock.now(), hovered, [&steps] { ++steps; });
    EXPECT_EQ(hovered, c.hovered ? clock.now() : before);
    EXPECT_EQ(steps, 1);
  }
}

class WorkerObject final : public ExtensionWorkerObject {
 public:
  int follow_ups = 0;
  void follow_first_kind() override { ++follow_ups; }
};

TEST(HostSmallTasks, AnExtensionWorkerMessageIsSentAndLetsGoOfItsChannelAndObject) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    bool channel_full;
    bool sent;
    int follow_ups;
  };
  const Case cases[] = {
      {"first kind", kExtensionWorkerFirstKind, false, true, 1},
      {"another kind", 3, false, true, 0},
      {"first kind, channel full", kExtensionWorkerFirstKind, true, false, 1},
      {"another kind, channel full", 3, true, false, 0},
  };
  // The follow-up depends on the kind alone. With the channel full the send fails, yet the first
  // kind still calls its object once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for one message, so a single earlier message is enough to make the next send fail.
    auto ends = nomvel::base::make_channel<ExtensionWorkerMessage>(1);
    if (c.channel_full) ASSERT_TRUE(ends.sender.try_send(ExtensionWorkerMessage{9, "earlier"}).has_value());
    auto object = std::make_shared<WorkerObject>();
    const std::weak_ptr<WorkerObject> held = object;
    EXPECT_EQ(forward_extension_worker_message(ends.sender, object, ExtensionWorkerMessage{c.kind, "hello"}), c.sent);
    EXPECT_EQ(object->follow_ups, c.follow_ups);
    object.reset();
    EXPECT_TRUE(held.expired()) << "the forwarder keeps no reference to the object";
    { auto spent = std::move(ends.sender); }
    // The receiver still gets what was queued after the senders are gone. In the full cases that
    // is the earlier message, which shows that the refused one did not displace it.
    const auto received = ends.receiver.try_recv();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->body, c.channel_full ? "earlier" : "hello");
    EXPECT_EQ(ends.receiver.try_recv().error(), nomvel::base::ChannelError::Closed)
        << "with the caller's sender gone, no other sender is left";
  }
  auto ends = nomvel::base::make_channel<ExtensionWorkerMessage>(1);
  { auto gone = std::move(ends.receiver); }
  EXPECT_FALSE(forward_extension_worker_message(ends.sender, nullptr, ExtensionWorkerMessage{}))
      << "a closed channel refuses, without an object to call";
}

}  // namespace host_small_tasks_test
