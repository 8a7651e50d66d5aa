#include <gtest/gtest.h>

#include <chrono>

#include "nomvel/desktop/window_reveal.hpp"
#include "nomvel/platform/fakes.hpp"
#include "reveal_stand_ins.hpp"

namespace window_reveal_test {

using namespace nomvel;
using namespace nomvel::desktop;
using reveal_stand_ins::Services;
using reveal_stand_ins::View;

constexpr std::string_view kBrowserPage = "http://nomvel-app.localhost/browser.html";
constexpr std::string_view kOnboardingPage = "http://nomvel-onboarding.localhost/onboarding.html";

// Dereferences the parse result unchecked, so pass only text that is known to parse, such as the
// page constants above.
url::Url parsed(std::string_view text) { return *url::parse(text); }

// Member order matters: the context is built from the services and the clock's address, so both
// must be declared before it. Destruction runs in reverse, which lets the context go while its
// clock still exists.
struct Fixture {
  std::shared_ptr<Services> services = std::make_shared<Services>();
  platform::ManualClock clock;
  // The empty optional is the start-up instant. Without one a reveal writes no timing line, so a
  // test that expects the line must set startup_instant first.
  RevealContext context{services, &clock, std::nullopt};
  View view;
  Fixture() {
    view.url = std::string(kBrowserPage);
  }
};

ReadinessGate browser_gate() { return ReadinessGate(parsed(kBrowserPage)); }
// This gate expects the onboarding page first. Once the handover has started,
// expected_document_url() gives the second entry, the browser page, instead.
ReadinessGate onboarding_gate() {
  return ReadinessGate(parsed(kBrowserPage), OnboardingDocuments{parsed(kOnboardingPage), parsed(kBrowserPage)});
}

TEST(WindowReveal, EitherOrderRevealsExactlyOnceAtTheSecondSignal) {
  // Each order gets a fresh fixture and gate, because the flags of a revealed gate would decide
  // the second round.
  for (const bool load_first : {true, false}) {
    SCOPED_TRACE(load_first ? "load first" : "ui_ready first");
    Fixture f;
    const ReadinessGate gate = browser_gate();
    const auto load = [&] { privileged_page_load_hook(f.context, gate, f.view, kBrowserPage, PageLoadEvent::Finished); };
    // True means that the page was accepted, not that a window was shown: in the ui_ready-first
    // round it is returned while shown is still 0.
    const auto ready = [&] { EXPECT_TRUE(accept_ui_ready(f.context, gate, f.view)); };
    if (load_first) load(); else ready();
    EXPECT_EQ(f.view.shown, 0);
    EXPECT_FALSE(gate.revealed().load());
    if (load_first) ready(); else load();
    EXPECT_EQ(f.view.shown, 1);
    EXPECT_TRUE(gate.revealed().load());
    // Repeated signals, a reload included, show nothing more.
    load();
    ready();
    EXPECT_EQ(f.view.shown, 1);
    EXPECT_TRUE(f.services->failures.empty());
  }
}

TEST(WindowReveal, OnlyTheExpectedDocumentCounts) {
  Fixture f;
  const ReadinessGate gate = browser_gate();
  // With the load already counted, ui_ready is the only signal missing. Were one of the wrong
  // pages below accepted, the window would appear at once and shown would be 1.
  privileged_page_load_hook(f.context, gate, f.view, kBrowserPage, PageLoadEvent::Finished);
  // A stale or foreign page answers false and changes nothing.
  f.view.url = "about:blank";
  EXPECT_FALSE(accept_ui_ready(f.context, gate, f.view));
  // A view that can give no URL is treated like one on a foreign page.
  f.view.url.reset();
  EXPECT_FALSE(accept_ui_ready(f.context, gate, f.view));
  EXPECT_FALSE(gate.front_end_ready().load());
  EXPECT_EQ(f.view.shown, 0);
  // A load finished elsewhere does not count either.
  const ReadinessGate other = browser_gate();
  // A fresh gate is needed, since the first one already has document_loaded set. The page shares
  // the expected host and differs only in its path, so matching the host is not enough.
  privileged_page_load_hook(f.context, other, f.view, "http://nomvel-app.localhost/panel.html",
                            PageLoadEvent::Finished);
  EXPECT_FALSE(other.document_loaded().load());
  // The expected document, as the parser writes it, does.
  f.view.url = "HTTP://nomvel-app.localhost/browser.html";
  EXPECT_TRUE(accept_ui_ready(f.context, gate, f.view));
  EXPECT_EQ(f.view.shown, 1);
}

TEST(WindowReveal, UiReadyFindsTheCallersGate) {
  Fixture f;
  const ReadinessGate main_gate = browser_gate();
  BrowserGateTable table;
  const ReadinessGate second = ReadinessGate(parsed(kBrowserPage));
  // The table's gate and the local one share their flags: the signal accepted through the table
  // further down is read back from second. That is also why a const gate can change state.
  ASSERT_TRUE(table.insert("browser-2", second));
  // A name already in the table is refused, and the first gate stays in place.
  EXPECT_FALSE(table.insert("browser-2", browser_gate()));

  View unknown;
  unknown.name = "browser-3";
  unknown.url = std::string(kBrowserPage);
  // The page is the right one, but the window has no gate of its own. The main gate must not stand
  // in for it, whether the table lacks the name or there is no table at all.
  EXPECT_FALSE(ui_ready_body(f.context, main_gate, &table, unknown));
  EXPECT_FALSE(ui_ready_body(f.context, main_gate, nullptr, unknown));

  View window;
  window.name = "browser-2";
  window.url = std::string(kBrowserPage);
  EXPECT_TRUE(ui_ready_body(f.context, main_gate, &table, window));
  EXPECT_TRUE(second.front_end_ready().load());
  EXPECT_FALSE(main_gate.front_end_ready().load());
  // Ready alone reveals nothing, so the shell is not yet told that this window is initialized; the
  // load that follows completes the pair.
  EXPECT_TRUE(f.services->initialized.empty());
  privileged_page_load_hook(f.context, second, window, kBrowserPage, PageLoadEvent::Finished);
  EXPECT_EQ(window.shown, 1);
  EXPECT_EQ(f.services->initialized, std::vector<std::string>{"browser-2"});
  // Unlike the reveal, this notice is repeated: a further ui_ready on a revealed window adds a
  // second entry.
  EXPECT_TRUE(ui_ready_body(f.context, main_gate, &table, window));
  EXPECT_EQ(f.services->initialized.size(), 2u);

  // The fixture's view bears the name "main", which has no entry in the table and is matched to
  // the main gate instead.
  EXPECT_TRUE(ui_ready_body(f.context, main_gate, &table, f.view));
  EXPECT_TRUE(main_gate.front_end_ready().load());
}

TEST(WindowReveal, FitsTheWindowIntoItsWorkArea) {
  // The outer size includes the frame and the inner size does not. An empty fit means that the
  // window already fits and is left alone.
  struct Row {
    WorkArea area;
    PixelSize outer;
    PixelSize inner;
    std::optional<WindowFit> fit;
  };
  // The frame is outer minus inner, the outer size is cut to the area, and the rest is centred. In
  // the third row the frame is 16x39 and the outer size becomes 1000x1000, so the inner size is
  // 984x961, x is (1920 - 1000) / 2 = 460 and y stays at the area's top, 40. In the last row the
  // frame counts as 0x0, which gives 800x500 and y = (600 - 500) / 2 = 50.
  const Row rows[] = {
      {{0, 0, 1280, 1000}, {1600, 1000}, {1560, 960}, WindowFit{{1240, 960}, {0, 0}}},
      {{0, 0, 1280, 1000}, {1000, 700}, {984, 661}, std::nullopt},
      // Only the height exceeds, yet both axes are centred.
      {{0, 40, 1920, 1000}, {1000, 1200}, {984, 1161}, WindowFit{{984, 961}, {460, 40}}},
      // A frame wider than the area leaves nothing, never a negative size; an inner size above the outer one
      // counts as no frame.
      {{-1280, 0, 20, 20}, {400, 300}, {300, 200}, WindowFit{{0, 0}, {-1280, 0}}},
      {{0, 0, 800, 600}, {900, 500}, {950, 520}, WindowFit{{800, 500}, {0, 50}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.outer.width << "x" << row.outer.height);
    // The calculation is checked by itself first; the same row then goes through a whole reveal to
    // check that its result is applied to the view.
    EXPECT_EQ(fit_into_work_area(row.area, row.outer, row.inner), row.fit);
    Fixture f;
    f.view.area = row.area;
    f.view.outer = row.outer;
    f.view.inner = row.inner;
    const ReadinessGate gate = browser_gate();
    privileged_page_load_hook(f.context, gate, f.view, kBrowserPage, PageLoadEvent::Finished);
    ASSERT_TRUE(accept_ui_ready(f.context, gate, f.view));
    EXPECT_EQ(f.view.shown, 1);
    if (row.fit) {
      EXPECT_EQ(f.view.sized, std::vector<PixelSize>{row.fit->inner});
      EXPECT_EQ(f.view.placed, std::vector<PixelPoint>{row.fit->position});
    } else {
      // A window that fits is not resized or moved at all, not even to its present size and place.
      EXPECT_TRUE(f.view.sized.empty());
      EXPECT_TRUE(f.view.placed.empty());
    }
  }
}

TEST(WindowReveal, AWindowWhoseGeometryCannotBeReadIsShownUnfitted) {
  // The fit needs the work area, the outer size and the inner size. Each round takes one away and
  // expects the window to be shown all the same.
  for (int missing = 0; missing < 3; ++missing) {
    Fixture f;
    f.view.outer = PixelSize{4000, 4000};
    if (missing == 0) f.view.area.reset();
    if (missing == 1) f.view.outer.reset();
    if (missing == 2) f.view.inner.reset();
    const ReadinessGate gate = browser_gate();
    privileged_page_load_hook(f.context, gate, f.view, kBrowserPage, PageLoadEvent::Finished);
    ASSERT_TRUE(accept_ui_ready(f.context, gate, f.view));
    EXPECT_EQ(f.view.shown, 1);
    EXPECT_TRUE(f.view.sized.empty());
  }
}

TEST(WindowReveal, TheTimeLineTheShowFailureAndTheBackdrop) {
  Fixture f;
  f.context.startup_instant = f.clock.now();
  // 842.999 ms have passed and the line says 842: the time is cut to whole milliseconds, not
  // rounded to 843.
  f.clock.advance(std::chrono::milliseconds(842) + std::chrono::microseconds(999));
  const ReadinessGate gate = browser_gate();
  privileged_page_load_hook(f.context, gate, f.view, kBrowserPage, PageLoadEvent::Finished);
  ASSERT_TRUE(accept_ui_ready(f.context, gate, f.view));
  EXPECT_EQ(f.services->lines,
            std::vector<std::string>{"startup: main document initialized and window shown after 842 ms"});

  // A show that waits for another browser's windows: the line tells the time the window came on screen.
  Fixture held;
  held.context.startup_instant = held.clock.now();
  // The view now keeps the completion callback in after_show instead of finishing the show at
  // once, so ui_ready is accepted while no line has been written.
  held.view.show_waits = true;
  const ReadinessGate waiting = browser_gate();
  privileged_page_load_hook(held.context, waiting, held.view, kBrowserPage, PageLoadEvent::Finished);
  ASSERT_TRUE(accept_ui_ready(held.context, waiting, held.view));
  EXPECT_TRUE(held.services->lines.empty());
  // The clock moves between the request and the callback. A time taken at the request would read 0
  // ms; the expected 1500 ms shows that it is taken when the callback runs.
  held.clock.advance(std::chrono::milliseconds(1500));
  ASSERT_EQ(held.view.after_show.size(), 1u);
  held.view.after_show.front()();
  EXPECT_EQ(held.services->lines,
            std::vector<std::string>{"startup: main document initialized and window shown after 1500 ms"});

  // No instant recorded: no line; a backdrop that cannot be restored is only logged.
  Fixture g;
  g.services->appearance_fails = true;
  const ReadinessGate second = browser_gate();
  privileged_page_load_hook(g.context, second, g.view, kBrowserPage, PageLoadEvent::Finished);
  ASSERT_TRUE(accept_ui_ready(g.context, second, g.view));
  EXPECT_EQ(g.services->lines, std::vector<std::string>{std::string(kBackdropNotRestored)});

  // A failed show is a start-up failure and is never retried.
  Fixture h;
  h.context.startup_instant = h.clock.now();
  h.view.show_error = "error 1400";
  const ReadinessGate third = browser_gate();
  privileged_page_load_hook(h.context, third, h.view, kBrowserPage, PageLoadEvent::Finished);
  ASSERT_TRUE(accept_ui_ready(h.context, third, h.view));
  EXPECT_EQ(h.services->failures, std::vector<std::string>{"could not show initialized main window: error 1400"});
  EXPECT_TRUE(h.services->lines.empty());
  // The flag is set even though the show failed, which is what stops the next ui_ready from trying
  // again. The view counts the failed attempt, so shown is 1 and must stay there.
  EXPECT_TRUE(third.revealed().load());
  ASSERT_TRUE(accept_ui_ready(h.context, third, h.view));
  EXPECT_EQ(h.view.shown, 1);
}

TEST(WindowReveal, ARecoveredChromeIsShownInsteadOfASecondReveal) {
  Fixture f;
  const ReadinessGate gate = browser_gate();
  privileged_page_load_hook(f.context, gate, f.view, kBrowserPage, PageLoadEvent::Finished);
  ASSERT_TRUE(accept_ui_ready(f.context, gate, f.view));
  // Recovery cleared the readiness and marked the window; the next pair of signals only shows the chrome.
  gate.document_loaded().store(false);
  gate.front_end_ready().store(false);
  f.services->recovered = {"main"};
  privileged_page_load_hook(f.context, gate, f.view, kBrowserPage, PageLoadEvent::Finished);
  ASSERT_TRUE(accept_ui_ready(f.context, gate, f.view));
  EXPECT_EQ(f.view.shown, 1);
  // The flag in each pair means hidden, so false records that the chrome was made visible.
  EXPECT_EQ(f.services->chrome, (std::vector<std::pair<std::string, bool>>{{"main", false}}));
  EXPECT_TRUE(f.services->failures.empty());

  // Only the load flag is cleared this time. front_end_ready is still true from the round before,
  // so the load alone completes the pair and no ui_ready call is needed.
  gate.document_loaded().store(false);
  f.services->recovered = {"main"};
  f.services->chrome_refused = true;
  privileged_page_load_hook(f.context, gate, f.view, kBrowserPage, PageLoadEvent::Finished);
  EXPECT_EQ(f.services->failures, std::vector<std::string>{std::string(kRecoveredChromeNotShown)});
}

// Each chrome document that comes on screen is told its own window's appearance, once: a browser window's first
// reveal, its chrome reloaded after a crash, and the browser document after onboarding.
TEST(WindowReveal, EachDocumentShownGetsItsOwnWindowsAppearance) {
  const auto signal = [](Fixture& f, const ReadinessGate& gate) {
    privileged_page_load_hook(f.context, gate, f.view, kBrowserPage, PageLoadEvent::Finished);
    EXPECT_TRUE(accept_ui_ready(f.context, gate, f.view));
  };
  struct Case {
    const char* name;
    const char* label;
    void (*after_first_reveal)(Fixture&, const ReadinessGate&);  // what brings the next document on screen
  };
  // The label also chooses the path: "main" starts on the onboarding page with an onboarding gate,
  // and other labels start on the browser page. A null function ends the case after its first
  // reveal.
  const Case cases[] = {
      {"a browser window's first reveal", "browser-2", nullptr},
      {"a recovered chrome", "browser-2",
       [](Fixture& f, const ReadinessGate& gate) {
         gate.document_loaded().store(false);
         gate.front_end_ready().store(false);
         f.services->recovered = {"browser-2"};
       }},
      {"the browser after onboarding", "main",
       [](Fixture& f, const ReadinessGate& gate) {
         ASSERT_TRUE(onboarding_finish_body(f.context, gate, f.view));
         // ui_ready is judged by the view's current URL, so the view must be on the browser page
         // before the next signals are sent.
         f.view.url = std::string(kBrowserPage);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.view.name = c.label;
    const bool onboarding = std::string_view(c.label) == "main";
    const ReadinessGate gate = onboarding ? onboarding_gate() : browser_gate();
    if (onboarding) {
      f.view.url = std::string(kOnboardingPage);
      privileged_page_load_hook(f.context, gate, f.view, kOnboardingPage, PageLoadEvent::Finished);
      ASSERT_TRUE(accept_ui_ready(f.context, gate, f.view));
    } else {
      signal(f, gate);
    }
    ASSERT_EQ(f.view.shown, 1);
    EXPECT_EQ(f.services->appearances, std::vector<std::string>{c.label});
    if (c.after_first_reveal == nullptr) continue;
    // Emptied so that the second check sees only what the next document was told; otherwise the
    // first reveal's entry would still be in the list.
    f.services->appearances.clear();
    c.after_first_reveal(f, gate);
    signal(f, gate);
    EXPECT_EQ(f.services->appearances, std::vector<std::string>{c.label});
    EXPECT_EQ(f.view.shown, 1);
    EXPECT_TRUE(f.services->failures.empty());
  }
}

TEST(WindowReveal, ALoadStartTellsTheShellAndALoadAfterTheRevealMarksTheChrome) {
  Fixture f;
  f.view.name = "browser-4";
  const ReadinessGate gate = browser_gate();
  privileged_page_load_hook(f.context, gate, f.view, kBrowserPage, PageLoadEvent::Started);
  EXPECT_EQ(f.services->load_started, std::vector<std::string>{"browser-4"});
  privileged_page_load_hook(f.context, gate, f.view, "about:blank", PageLoadEvent::Finished);
  EXPECT_TRUE(f.services->initialized.empty());
  // Sets the flag directly, without the two signals. The same about:blank load that was ignored
  // before now marks the chrome, so the revealed flag decides this and not the page.
  gate.revealed().store(true);
  privileged_page_load_hook(f.context, gate, f.view, "about:blank", PageLoadEvent::Finished);
  EXPECT_EQ(f.services->initialized, std::vector<std::string>{"browser-4"});
}

// The main window with onboarding pending, revealed on the onboarding document. A handover's watchdog ends with the
// fixture's reveal context.
struct Onboarding : Fixture {
  ReadinessGate gate = onboarding_gate();
  Onboarding() { view.url = std::string(kOnboardingPage); }
  // A failed ASSERT leaves only this function, not the test that called it, so the caller still
  // runs on with an unrevealed window.
  void reveal() {
    privileged_page_load_hook(context, gate, view, kOnboardingPage, PageLoadEvent::Finished);
    ASSERT_TRUE(accept_ui_ready(context, gate, view));
    ASSERT_EQ(view.shown, 1);
  }
};

TEST(OnboardingHandover, FinishingBeforeTheRevealRecordsButHandsNothingOver) {
  Onboarding f;
  EXPECT_TRUE(is_onboarding_document(f.gate, f.view));
  // False says that no handover began, not that the call did nothing: the finish is still recorded
  // and consent refreshed, as the next checks show.
  EXPECT_FALSE(onboarding_finish_body(f.context, f.gate, f.view));
  EXPECT_EQ(f.services->recorded, 1);
  EXPECT_EQ(f.services->consent_refreshed, 1);
  EXPECT_FALSE(f.gate.handover_started().load());
  EXPECT_TRUE(f.view.navigated.empty());
  EXPECT_EQ(f.gate.expected_document_url().href(), kOnboardingPage);
}

TEST(OnboardingHandover, OnlyTheOnboardingDocumentMayFinish) {
  // The last page has the onboarding host but another path, so the whole URL has to match here
  // too.
  const char* const pages[] = {"http://nomvel-app.localhost/browser.html", "about:blank",
                               "http://nomvel-onboarding.localhost/other.html"};
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    Onboarding f;
    // Revealed first, so that the refusal can come only from the page and not from an unrevealed
    // window.
    f.reveal();
    f.view.url = page;
    EXPECT_FALSE(onboarding_finish_body(f.context, f.gate, f.view));
    // The page is checked before anything is recorded. A finish from the right page but before the
    // reveal does record.
    EXPECT_EQ(f.services->recorded, 0);
    EXPECT_FALSE(f.gate.handover_started().load());
  }
  // A window without onboarding documents never shows onboarding.
  Fixture g;
  g.view.url = std::string(kOnboardingPage);
  EXPECT_FALSE(is_onboarding_document(browser_gate(), g.view));
}

TEST(OnboardingHandover, TheHandoverShowsTheBrowserDocumentWithoutASecondReveal) {
  Onboarding f;
  f.reveal();
  // Both start as false so that the true values checked at the end must come from the handover.
  f.view.resizable = false;
  f.view.maximizable = false;
  ASSERT_TRUE(onboarding_finish_body(f.context, f.gate, f.view));
  EXPECT_TRUE(f.gate.handover_started().load());
  EXPECT_EQ(f.gate.expected_document_url().href(), kBrowserPage);
  EXPECT_EQ(f.view.navigated, std::vector<std::string>{std::string(kBrowserPage)});
  EXPECT_EQ(f.services->chrome, (std::vector<std::pair<std::string, bool>>{{"main", true}}));
  EXPECT_FALSE(is_onboarding_document(f.gate, f.view));

  // A second call, even from the onboarding page, answers false.
  f.view.url = std::string(kOnboardingPage);
  EXPECT_FALSE(onboarding_finish_body(f.context, f.gate, f.view));
  f.view.url = std::string(kBrowserPage);

  // The onboarding document's signals no longer count; the browser document's do, in the handover's way.
  privileged_page_load_hook(f.context, f.gate, f.view, kOnboardingPage, PageLoadEvent::Finished);
  // This flag was true after the onboarding reveal. Finding it false shows both that the handover
  // cleared it and that the late onboarding load did not set it again.
  EXPECT_FALSE(f.gate.document_loaded().load());
  privileged_page_load_hook(f.context, f.gate, f.view, kBrowserPage, PageLoadEvent::Finished);
  // The handover waits for both signals, as the first reveal does; the load alone does not bring
  // the browser document on screen.
  EXPECT_FALSE(f.gate.handover_shown().load());
  ASSERT_TRUE(accept_ui_ready(f.context, f.gate, f.view));
  EXPECT_TRUE(f.gate.handover_shown().load());
  EXPECT_EQ(f.view.shown, 1);
  EXPECT_EQ(f.view.resizable, true);
  EXPECT_EQ(f.view.maximizable, true);
  EXPECT_EQ(f.services->chrome, (std::vector<std::pair<std::string, bool>>{{"main", true}, {"main", false}}));
  ASSERT_TRUE(accept_ui_ready(f.context, f.gate, f.view));
  // A repeated ui_ready does not show the chrome again: one hide and one show remain the only
  // entries.
  EXPECT_EQ(f.services->chrome.size(), 2u);
  EXPECT_TRUE(f.services->failures.empty());
}

TEST(OnboardingHandover, FailuresAlongTheHandover) {
  {
    // Not recorded and chrome not hidden: logged, the handover goes on.
    Onboarding f;
    f.reveal();
    f.services->record_fails = true;
    f.services->chrome_refused = true;
    ASSERT_TRUE(onboarding_finish_body(f.context, f.gate, f.view));
    EXPECT_EQ(f.services->lines, (std::vector<std::string>{std::string(kOnboardingNotRecorded),
                                                          std::string(kHandoverChromeNotHidden)}));
    privileged_page_load_hook(f.context, f.gate, f.view, kBrowserPage, PageLoadEvent::Finished);
    ASSERT_TRUE(accept_ui_ready(f.context, f.gate, f.view));
    // The refusal is still in force when the chrome should reappear. A chrome that could not be
    // hidden is only logged, but one that cannot be shown again is reported as a failure.
    EXPECT_EQ(f.services->failures, std::vector<std::string>{std::string(kHandoverNotShown)});
  }
  {
    // A refused navigation is a start-up failure; the handover stays started.
    Onboarding f;
    f.reveal();
    f.view.navigate_error = "navigation refused";
    EXPECT_FALSE(onboarding_finish_body(f.context, f.gate, f.view));
    EXPECT_EQ(f.services->failures,
              std::vector<std::string>{"could not open the browser after onboarding: navigation refused"});
    EXPECT_TRUE(f.gate.handover_started().load());
  }
}

// The UI start-up watchdog of a fresh gate, asleep on a clock that only the test moves.
struct StartupWatchdog {
  platform::ManualClock clock{platform::ManualClock::Sleeps::wait_for_time};
  std::shared_ptr<Services> services = std::make_shared<Services>();
  RevealContext context{services, &clock, std::nullopt};
  ReadinessGate gate = browser_gate();
  // Waits until the watchdog thread is really asleep on the clock. If the test advanced time
  // earlier, the thread could start its sleep afterwards and measure the deadline from the later
  // time.
  bool started = start_ui_startup_watchdog(context, gate).has_value() && clock.await_waiters(1);
  // A test that stopped early still wakes its watchdog before the clock goes.
  ~StartupWatchdog() {
    // A full deadline is enough from wherever the test stopped, since the watchdog began its sleep
    // no later than now.
    clock.advance(kRevealDeadline);
    (void)join_watchdogs(*context.watchdogs, clock.now() + std::chrono::seconds(10));
  }
};

TEST(RevealWatchdogs, AnUnrevealedMainWindowIsReportedAfterSixtySeconds) {
  for (const bool revealed : {false, true}) {
    SCOPED_TRACE(revealed ? "revealed in time" : "never revealed");
    StartupWatchdog w;
    ASSERT_TRUE(w.started);
    // The names bind to the struct's members by position, so a member added or moved there must be
    // matched here.
    auto& [clock, services, context, gate, started] = w;
    // One millisecond short of the deadline the thread must still be asleep; the next millisecond
    // reaches the deadline exactly.
    clock.advance(kRevealDeadline - std::chrono::milliseconds(1));
    EXPECT_EQ(clock.waiters(), 1u);
    if (revealed) gate.revealed().store(true);
    clock.advance(std::chrono::milliseconds(1));
    // The watchdog works on its own thread, so it must have ended before the test reads what it
    // posted.
    ASSERT_TRUE(join_watchdogs(*context.watchdogs, clock.now() + std::chrono::seconds(10)));
    if (revealed) {
      EXPECT_TRUE(services->posted.empty());
      continue;
    }
    EXPECT_EQ(services->posting_threads, std::vector<std::string>{"nomvel-ui-startup-watchdog"});
    EXPECT_TRUE(services->failures.empty());  // the report is made on the UI thread
    services->run_posted();
    EXPECT_EQ(services->failures, std::vector<std::string>{std::string(kApplicationDocumentLate)});
  }
}

TEST(RevealWatchdogs, TheFinalCheckLooksAgainOnTheUiThread) {
  StartupWatchdog w;
  ASSERT_TRUE(w.started);
  auto& [clock, services, context, gate, started] = w;
  clock.advance(kRevealDeadline);
  ASSERT_TRUE(join_watchdogs(*context.watchdogs, clock.now() + std::chrono::seconds(10)));
  // The reveal comes after the watchdog has run out but before its posted check runs. That check
  // reads the flag again, so a window revealed in between is not reported.
  gate.revealed().store(true);
  services->run_posted();
  EXPECT_TRUE(services->failures.empty());
}

TEST(RevealWatchdogs, AWatchdogEndsWithItsRevealAndReportsNothing) {
  platform::ManualClock clock(platform::ManualClock::Sleeps::wait_for_time);
  auto services = std::make_shared<Services>();
  {
    RevealContext context{services, &clock, std::nullopt};
    // The gate passed here is a temporary that is gone after this statement, while the watchdog
    // sleeps on. The watchdog therefore has to keep its own hold on the gate's state.
    ASSERT_TRUE(start_ui_startup_watchdog(context, browser_gate()));
    ASSERT_TRUE(clock.await_waiters(1));
  }
  // The clock has not moved, so it was the end of the context that woke and finished the watchdog.
  // Passing the deadline afterwards finds nobody left to post.
  EXPECT_EQ(clock.waiters(), 0u);
  clock.advance(kRevealDeadline);
  EXPECT_TRUE(services->posted.empty());
}

TEST(RevealWatchdogs, ABrowserDocumentNotReadyAfterTheHandoverIsReported) {
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown in time" : "never shown");
    Onboarding f;
    platform::ManualClock waiting(platform::ManualClock::Sleeps::wait_for_time);
    // Replaced before the finish call, because the handover's watchdog sleeps on the clock that
    // the context names at that time.
    f.context.clock = &waiting;
    f.reveal();
    ASSERT_TRUE(onboarding_finish_body(f.context, f.gate, f.view));
    // The reveal starts no watchdog of its own here; the single sleeper is the one started by the
    // finish call.
    ASSERT_TRUE(waiting.await_waiters(1));
    if (shown) {
      privileged_page_load_hook(f.context, f.gate, f.view, kBrowserPage, PageLoadEvent::Finished);
      ASSERT_TRUE(accept_ui_ready(f.context, f.gate, f.view));
    }
    waiting.advance(kRevealDeadline);
    ASSERT_TRUE(join_watchdogs(*f.context.watchdogs, waiting.now() + std::chrono::seconds(10)));
    f.services->run_posted();
    if (shown) {
      EXPECT_TRUE(f.services->failures.empty());
      // Once the browser document is shown, the watchdog posts nothing at all, so the empty
      // failure list does not depend on the later check on the UI thread.
      EXPECT_TRUE(f.services->posting_threads.empty());
    } else {
      EXPECT_EQ(f.services->posting_threads, std::vector<std::string>{"nomvel-handover-watchdog"});
      EXPECT_EQ(f.services->failures, std::vector<std::string>{std::string(kBrowserDocumentLate)});
    }
  }
}

}  // namespace window_reveal_test
