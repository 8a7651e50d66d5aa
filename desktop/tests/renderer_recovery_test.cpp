// Recovery of the privileged chrome after its renderer exited: the records, the two attempts, the 60-second
// deadline on the UI loop's manual clock, the browser-process exit, the single report of giving up, and a browser
// window's chrome under its own gate and budget.

#include "nomvel/desktop/renderer_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "reveal_stand_ins.hpp"

namespace renderer_recovery_test {

using namespace nomvel::desktop;
using namespace std::chrono_literals;
namespace url = nomvel::url;

// Apart from the first, the tests build a Fixture, report a renderer exit through
// recover_privileged_renderer, move the manual loop's time and read what was left behind. Services
// collects the log lines, hides and dialogs, each view collects the addresses it was sent to, and
// the record's snapshot tells how the attempt stands. Fixture::ready plays the part of the reveal,
// taking the mark by which an attempt ends well. Time moves only when a test advances it, so a
// deadline can be checked to the millisecond.
const url::Url kBrowserDocument = *url::parse("http://nomvel-app.localhost/browser.html");
const url::Url kPanelDocument = *url::parse("http://nomvel-app.localhost/panel.html");

// What recovery asks is answered from plain fields that a test sets before the exit, and what
// recovery does is kept in the order of the calls.
struct Services final : RecoveryServices {
  bool shutdown = false;
  std::vector<std::shared_ptr<reveal_stand_ins::View>> views;
  // main_gate() hands out a copy of this gate, yet the tests expect flags cleared through that
  // copy to read as cleared here, so copies of a gate have to share their flags.
  std::optional<ReadinessGate> gate;
  // The transparent comparison lets browser_gate() look up a string_view without building a string
  // first.
  std::map<std::string, ReadinessGate, std::less<>> browser_gates;
  bool hide_refused = false;
  std::optional<url::Url> panel_document = kPanelDocument;
  std::vector<std::string> hidden;
  int panel_resets = 0;
  std::vector<std::string> lines;
  int dialogs = 0;

  bool shutdown_requested() override { return shutdown; }
  std::shared_ptr<PrivilegedWindowView> window(std::string_view label) override {
    for (const auto& view : views) {
      if (view->name == label) return view;
    }
    // A null pointer stands for a window that is gone, which is what a test gets after clearing
    // the views.
    return nullptr;
  }
  std::optional<ReadinessGate> main_gate() override { return gate; }
  std::optional<ReadinessGate> browser_gate(std::string_view label) override {
    const auto found = browser_gates.find(label);
    return found == browser_gates.end() ? std::nullopt : std::optional(found->second);
  }
  bool hide_chrome(PrivilegedWindowView& view) override {
    // The label is noted before the answer is given, so a refused hide is listed here too.
    hidden.push_back(view.label());
    return !hide_refused;
  }
  // An empty answer means there is no document to send the panel to, and recovery then has to give
  // up.
  std::optional<url::Url> reset_panel() override {
    ++panel_resets;
    return panel_document;
  }
  void log_line(std::string_view text) override { lines.emplace_back(text); }
  void show_renderer_failed_dialog() override { ++dialogs; }
};

// The clock is declared before the loop because the loop is built on it. The context keeps a plain
// pointer to this fixture's loop, so a copied fixture would still drive the loop of the one it was
// copied from.
struct Fixture {
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  std::shared_ptr<Services> services = std::make_shared<Services>();
  std::shared_ptr<reveal_stand_ins::View> main = std::make_shared<reveal_stand_ins::View>();
  std::shared_ptr<reveal_stand_ins::View> panel = std::make_shared<reveal_stand_ins::View>();
  RecoveryContext context;

  Fixture() {
    // Only the panel is named here. The other view keeps the name it is built with, which the
    // tests rely on being "main".
    panel->name = "panel";
    services->views = {main, panel};
    services->gate.emplace(kBrowserDocument);
    context.services = services;
    context.loop = &loop;
  }
  // The record is used without a null check, so pass only labels that have one: "main", "panel" or
  // a browser window's.
  RecoveryRecord record(std::string_view label) { return context.state->record_for_label(label)->snapshot(); }
  // The reloaded document is ready: the reveal asks for the mark.
  bool ready(std::string_view label) { return take_recovered_reveal(*context.state, label); }
};

// A browser window's record is its own, made at its first use and gone with its window.
TEST(RendererRecovery, RecordsAreThoseOfMainThePanelAndEachBrowserWindow) {
  RendererRecoveryState state;
  const auto main = state.record_for_label("main");
  const auto panel = state.record_for_label("panel");
  const auto second = state.record_for_label("browser-2");
  const auto seventeenth = state.record_for_label("browser-17");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(panel, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(seventeenth, nullptr);
  EXPECT_NE(main, panel);
  EXPECT_NE(second, seventeenth);
  EXPECT_EQ(state.record_for_label("browser-2"), second);
  // A label has to match exactly. After "browser-" comes a plain decimal number from 2 upwards, so
  // 1, a leading zero, a trailing letter and a second dash are all turned down, and asking for the
  // reveal mark of such a label is harmless and false.
  for (const std::string_view other :
       {"Main", "main ", "", "panel-1", "browser-", "browser-1", "browser-02", "browser-2x", "browser--2"}) {
    EXPECT_EQ(state.record_for_label(other), nullptr) << other;
    EXPECT_FALSE(take_recovered_reveal(state, other)) << other;
  }
  // The record is changed first so that forgetting it can be seen: an untouched record would equal
  // a new one whether or not it had been dropped.
  second->with([](RecoveryRecord& record) { record.attempts_started = 2; });
  state.forget_browser_window("browser-2");
  // Only browser windows' records can be forgotten, so this call has to leave the main record the
  // very same object.
  state.forget_browser_window("main");
  EXPECT_EQ(state.record_for_label("browser-2")->snapshot(), RecoveryRecord{});
  EXPECT_EQ(state.record_for_label("main"), main);
}

TEST(RendererRecovery, AMainRendererExitReloadsTheHiddenChromeAndTheReadyDocumentShowsItWithoutADialog) {
  Fixture f;
  // All three flags start as they would for a chrome already on screen. Recovery has to clear the
  // two that belong to the old document and keep the revealed one.
  f.services->gate->document_loaded().store(true);
  f.services->gate->front_end_ready().store(true);
  f.services->gate->revealed().store(true);
  recover_privileged_renderer(f.context, "main", false);

  EXPECT_EQ(f.services->lines, std::vector<std::string>{"chrome: recovering main renderer, attempt 1"});
  EXPECT_FALSE(f.services->gate->document_loaded().load());
  EXPECT_FALSE(f.services->gate->front_end_ready().load());
  EXPECT_TRUE(f.services->gate->revealed().load());
  EXPECT_EQ(f.services->hidden, std::vector<std::string>{"main"});
  EXPECT_EQ(f.main->navigated, std::vector<std::string>{std::string(kBrowserDocument.href())});
  // In these comparisons the first value says an attempt is running and the third that recovery
  // was given up. The numbers rise with the attempts: both are 1 here and 2 after a second
  // attempt.
  EXPECT_EQ(f.record("main"), (RecoveryRecord{true, 1, false, 1}));

  // This is one millisecond short of the 60-second deadline, so the mark can still be taken. The
  // hour that follows passes the deadline and shows that a finished attempt no longer reports.
  f.loop.advance(59'999ms);
  EXPECT_TRUE(f.ready("main"));
  EXPECT_FALSE(f.ready("main")) << "the mark is taken once";
  f.loop.advance(1h);
  EXPECT_EQ(f.services->dialogs, 0);
  EXPECT_EQ(f.services->lines.size(), 1U);
  EXPECT_EQ(f.record("main"), (RecoveryRecord{false, 1, false, 1}));
}

TEST(RendererRecovery, TwoAttemptsPerRunAndTheThirdExitGivesUpAtOnce) {
  Fixture f;
  recover_privileged_renderer(f.context, "main", false);
  ASSERT_TRUE(f.ready("main"));
  // Before attempt 1's deadline passed: attempt 2 starts, and attempt 1's expiry does nothing.
  f.loop.advance(30s);
  recover_privileged_renderer(f.context, "main", false);
  EXPECT_EQ(f.services->lines.back(), "chrome: recovering main renderer, attempt 2");
  // The first navigation is now 60 s old and the second 30 s old. An expiry that did not check
  // which attempt it belongs to would end the second one here.
  f.loop.advance(30s);
  EXPECT_EQ(f.services->dialogs, 0);
  EXPECT_EQ(f.record("main"), (RecoveryRecord{true, 2, false, 2}));
  ASSERT_TRUE(f.ready("main"));
  // This carries the time to 120 s, past the second attempt's own deadline at 90 s, which must
  // stay silent because its document was ready.
  f.loop.advance(1min);
  EXPECT_EQ(f.services->dialogs, 0);

  // Both earlier attempts ended well, yet this exit gives up: the budget counts attempts started,
  // and a success does not give one back.
  recover_privileged_renderer(f.context, "main", false);
  EXPECT_EQ(f.services->lines.back(), "chrome: privileged renderer recovery failed");
  EXPECT_EQ(f.services->dialogs, 1);
  EXPECT_EQ(f.main->navigated.size(), 2U) << "no third attempt";
  EXPECT_TRUE(f.record("main").failed);
  EXPECT_FALSE(f.ready("main"));
  // Given up for the run: later exits and deadlines report nothing more.
  recover_privileged_renderer(f.context, "main", false);
  recover_privileged_renderer(f.context, "main", true);
  f.loop.advance(2min);
  EXPECT_EQ(f.services->dialogs, 1);
}

TEST(RendererRecovery, ADocumentThatNeverReportsReadyGivesUpOnceSixtySecondsAfterTheNavigation) {
  Fixture f;
  // Starting away from the clock's zero shows that the deadline is counted from the navigation. It
  // falls at 65 s on this clock, not at 60 s.
  f.clock.advance(5s);
  recover_privileged_renderer(f.context, "main", false);
  f.loop.advance(59'999ms);
  EXPECT_EQ(f.services->dialogs, 0);
  f.loop.advance(1ms);
  EXPECT_EQ(f.services->dialogs, 1);
  EXPECT_EQ(f.services->lines, (std::vector<std::string>{"chrome: recovering main renderer, attempt 1",
                                                          "chrome: privileged renderer recovery failed"}));
  EXPECT_EQ(f.record("main"), (RecoveryRecord{false, 1, true, 1}));
  EXPECT_FALSE(f.ready("main"));
  // A renderer exit after giving up starts nothing.
  recover_privileged_renderer(f.context, "main", false);
  f.loop.advance(2min);
  EXPECT_EQ(f.main->navigated.size(), 1U);
  EXPECT_EQ(f.services->dialogs, 1);
}

TEST(RendererRecovery, ExitsThatStartNothing) {
  struct Row {
    const char* name;
    std::string label;
    bool shutdown;
    bool during_recovery;
  };
  const Row rows[] = {
      {"an unknown label", "panel2", false, false},
      {"after the shutdown request", "main", true, false},
      {"while the chrome is being recovered", "main", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    if (row.during_recovery) recover_privileged_renderer(f.context, "main", false);
    // The counts are taken after the optional first exit, so its own line and navigation are not
    // mistaken for the effect of the exits under test.
    const auto lines = f.services->lines.size();
    const auto navigations = f.main->navigated.size();
    f.services->shutdown = row.shutdown;
    recover_privileged_renderer(f.context, row.label, false);
    // The last argument marks an exit of the browser process. The row with a running attempt keeps
    // it false, because such an exit would end the attempt as failed instead of being ignored.
    recover_privileged_renderer(f.context, row.label, row.during_recovery ? false : true);
    EXPECT_EQ(f.services->lines.size(), lines);
    EXPECT_EQ(f.main->navigated.size(), navigations);
    EXPECT_EQ(f.services->dialogs, 0);
    if (row.during_recovery) EXPECT_EQ(f.record("main"), (RecoveryRecord{true, 1, false, 1}));
  }
}

TEST(RendererRecovery, AnExpiryAfterTheShutdownRequestIsIgnored) {
  Fixture f;
  recover_privileged_renderer(f.context, "main", false);
  // The request comes while the deadline is still pending. The expiry must then leave the record
  // alone, which is why it still reads as recovering at the end.
  f.services->shutdown = true;
  f.loop.advance(2min);
  EXPECT_EQ(f.services->dialogs, 0);
  EXPECT_TRUE(f.record("main").recovering);
}

TEST(RendererRecovery, ABrowserProcessExitGivesUpAtOnceAndOnlyOnce) {
  Fixture f;
  recover_privileged_renderer(f.context, "panel", true);
  EXPECT_EQ(f.services->lines, std::vector<std::string>{"chrome: privileged renderer recovery failed"});
  EXPECT_EQ(f.services->dialogs, 1);
  EXPECT_EQ(f.services->panel_resets, 0);
  // No attempt was started, so both numbers stay 0 while the record is already marked as failed.
  EXPECT_EQ(f.record("panel"), (RecoveryRecord{false, 0, true, 0}));
  // A later renderer failure of the panel starts nothing; the main window's record is untouched.
  recover_privileged_renderer(f.context, "panel", false);
  recover_privileged_renderer(f.context, "panel", true);
  EXPECT_EQ(f.services->dialogs, 1);
  EXPECT_TRUE(f.panel->navigated.empty());
  EXPECT_EQ(f.record("main"), RecoveryRecord{});

  // During an attempt the browser's exit ends it as failed, and its deadline then reports nothing more.
  recover_privileged_renderer(f.context, "main", false);
  recover_privileged_renderer(f.context, "main", true);
  // The count is two because the panel and the main window each report giving up once, from
  // separate records.
  EXPECT_EQ(f.services->dialogs, 2);
  f.loop.advance(2min);
  EXPECT_EQ(f.services->dialogs, 2);
  EXPECT_EQ(f.record("main"), (RecoveryRecord{false, 1, true, 1}));
}

TEST(RendererRecovery, TheReloadThatCannotBePreparedGivesUpAtOnce) {
  struct Row {
    const char* name;
    std::string label;
    // The rows' lambdas capture nothing, so they convert to a plain function pointer. Each gets
    // its own new Fixture and changes it before the exit is reported.
    void (*arrange)(Fixture&) = nullptr;
  };
  const Row rows[] = {
      {"no main gate", "main", [](Fixture& f) { f.services->gate.reset(); }},
      {"the hide refused", "main", [](Fixture& f) { f.services->hide_refused = true; }},
      {"the navigation refused", "main", [](Fixture& f) { f.main->navigate_error = "refused"; }},
      {"no panel document", "panel", [](Fixture& f) { f.services->panel_document.reset(); }},
      {"the panel's navigation refused", "panel", [](Fixture& f) { f.panel->navigate_error = "refused"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.arrange(f);
    recover_privileged_renderer(f.context, row.label, false);
    // The attempt's line comes before the failure's, and the record counts one attempt: a reload
    // that cannot be prepared still uses up part of the budget.
    EXPECT_EQ(f.services->lines, (std::vector<std::string>{"chrome: recovering " + row.label + " renderer, attempt 1",
                                                            "chrome: privileged renderer recovery failed"}));
    EXPECT_EQ(f.services->dialogs, 1);
    EXPECT_EQ(f.record(row.label), (RecoveryRecord{false, 1, true, 1}));
    // Time runs past where the deadline would be, to show that giving up early is not reported a
    // second time.
    f.loop.advance(2min);
    EXPECT_EQ(f.services->dialogs, 1);
  }
}

TEST(RendererRecovery, ThePanelIsReloadedAtItsTrustedDocument) {
  Fixture f;
  recover_privileged_renderer(f.context, "panel", false);
  EXPECT_EQ(f.services->lines, std::vector<std::string>{"chrome: recovering panel renderer, attempt 1"});
  EXPECT_EQ(f.services->panel_resets, 1);
  EXPECT_TRUE(f.services->hidden.empty()) << "the panel owner hides the panel itself";
  EXPECT_EQ(f.panel->navigated, std::vector<std::string>{std::string(kPanelDocument.href())});
  EXPECT_TRUE(f.ready("panel"));
  f.loop.advance(2min);
  EXPECT_EQ(f.services->dialogs, 0);
}

TEST(RendererRecovery, WithoutTheWindowTheAttemptStaysAsStartedAndNothingIsReported) {
  Fixture f;
  f.services->views.clear();
  recover_privileged_renderer(f.context, "main", false);
  EXPECT_TRUE(f.services->lines.empty());
  // The attempt is counted before the window is looked up, so the record says recovering although
  // nothing was logged, navigated or timed.
  EXPECT_EQ(f.record("main"), (RecoveryRecord{true, 1, false, 1}));
  EXPECT_EQ(f.loop.pending_timers(), 0U);
}

// A browser window's chrome comes back as the main window's does, under its own gate and with its own budget; its
// own browser's end restarts nothing, since that takes only this window's chrome.
TEST(RendererRecovery, ABrowserWindowsChromeIsReloadedUnderItsOwnGate) {
  Fixture f;
  const url::Url window_document = *url::parse("http://nomvel-app.localhost/browser.html?window=2");
  auto browser = std::make_shared<reveal_stand_ins::View>();
  browser->name = "browser-2";
  f.services->views.push_back(browser);
  // The reference stays good while other gates are added, since a map does not move its elements.
  // The flags can be stored through it although it is const.
  const ReadinessGate& gate =
      f.services->browser_gates.emplace("browser-2", ReadinessGate(window_document)).first->second;
  gate.document_loaded().store(true);
  gate.front_end_ready().store(true);
  gate.revealed().store(true);
  // The main gate's flag is set only to catch a mix-up: if recovery cleared the wrong gate, the
  // check further down would find it false.
  f.services->gate->document_loaded().store(true);

  recover_privileged_renderer(f.context, "browser-2", true);
  EXPECT_TRUE(f.services->lines.empty());
  EXPECT_EQ(f.record("browser-2"), RecoveryRecord{});

  recover_privileged_renderer(f.context, "browser-2", false);
  EXPECT_EQ(f.services->lines, std::vector<std::string>{"chrome: recovering browser-2 renderer, attempt 1"});
  EXPECT_FALSE(gate.document_loaded().load());
  EXPECT_FALSE(gate.front_end_ready().load());
  EXPECT_TRUE(gate.revealed().load());
  EXPECT_TRUE(f.services->gate->document_loaded().load()) << "the main gate is not touched";
  EXPECT_EQ(f.services->hidden, std::vector<std::string>{"browser-2"});
  EXPECT_EQ(browser->navigated, std::vector<std::string>{std::string(window_document.href())});
  EXPECT_TRUE(f.main->navigated.empty());
  EXPECT_TRUE(f.ready("browser-2"));
  EXPECT_EQ(f.record("main"), RecoveryRecord{});

  // Two attempts for this window; the main window's budget is still whole.
  recover_privileged_renderer(f.context, "browser-2", false);
  ASSERT_TRUE(f.ready("browser-2"));
  recover_privileged_renderer(f.context, "browser-2", false);
  EXPECT_EQ(f.services->dialogs, 1);
  EXPECT_TRUE(f.record("browser-2").failed);
  recover_privileged_renderer(f.context, "main", false);
  EXPECT_EQ(f.services->lines.back(), "chrome: recovering main renderer, attempt 1");
  ASSERT_TRUE(f.ready("main"));

  // A window without a gate gives up as a main window without one does.
  auto third = std::make_shared<reveal_stand_ins::View>();
  // This window has a view but no entry among the browser gates, so it gets past the window lookup
  // and fails at the gate. Its dialog is the second, after the one for browser-2.
  third->name = "browser-3";
  f.services->views.push_back(third);
  recover_privileged_renderer(f.context, "browser-3", false);
  EXPECT_EQ(f.services->lines.back(), "chrome: privileged renderer recovery failed");
  EXPECT_TRUE(third->navigated.empty());
  f.loop.advance(2min);
  EXPECT_EQ(f.services->dialogs, 2);
}

}  // namespace renderer_recovery_test
