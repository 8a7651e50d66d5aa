/*
 * Drives the functions that report on a content view and compares the events they emit. The
 * fixture makes one view on the web-view fake, puts it into a ReportHost and commits a first
 * document; the tests then call a report function with the view's key, live target, cell and
 * navigation epoch. Title reports go out only while these agree with what the host holds, so
 * several tests break one of them and expect silence. Services stands in for the rest of the host
 * and records what it is asked to do, while Construction and Ledger feed the path that closes a
 * view.
 */
#include "nomvel/engine/view_reports.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "nomvel/engine/host_small_tasks.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace view_reports_test {

using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
using fake::FailAt;
using fake::Route;
using Kind = EngineEventKind;

// The one view the host holds. ViewKey{9, 9} in the tests below stands for a view it does not
// have.
constexpr ViewKey kView{3, 4};

// The parts of a report the tests compare, flattened so that whole lists can be checked with one
// equality. The view's id is not among them.
struct Emitted {
  Kind kind;
  std::array<std::uint8_t, 3> flags;
  std::string text;
  std::uint64_t serial;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

Emitted emitted_of(const EngineEvent& event) {
  // Dereferenced unchecked below, so this serves only events that carry a ViewReport.
  const auto* report = event.as<ViewReport>();
  return {event.kind(), report->flags, report->text, report->serial};
}

class Services final : public ViewReportServices {
 public:
  void emit_view_event(const ViewLiveFlag& target, EngineEvent event) override {
    // Drops events for a target that no longer reads live, so a report to a view that is gone
    // leaves no trace in the list.
    if (flag_reads_live(target)) events.push_back(emitted_of(event));
  }
  bool enforce_content_source_policy(ViewKey, const ViewLiveFlag&, const SharedViewCell&,
                                     std::uint64_t epoch) override {
    // Keeps the epoch it was called with and always answers true, so a test can tell that the
    // check ran and for which document.
    policy_checks.push_back(epoch);
    return true;
  }
  void leave_page_fullscreen(WebView&) override { ++left_fullscreen; }
  void clear_shared_slot(ViewKey) override { ++slots_cleared; }
  std::uint8_t remove_view_filters(const NativeFilterRegistration&) override { return removal_answer; }

  std::vector<Emitted> events;
  std::vector<std::uint64_t> policy_checks;
  int left_fullscreen = 0;
  int slots_cleared = 0;
  std::uint8_t removal_answer = kFiltersRemoved;
};

// A construction record that hands out its controller once.
class Construction final : public PendingConstruction {
 public:
  // A null controller stands for a construction that has none to give.
  explicit Construction(std::shared_ptr<Controller> controller) : controller_(std::move(controller)) {}
  ViewKey view() const override { return kView; }
  std::optional<FinishedConstruction> take_finished_construction() override {
    if (!controller_) return std::nullopt;
    // std::exchange leaves null behind, so a second call takes the branch above and returns
    // nothing. The controller thus has a single taker.
    return FinishedConstruction{std::exchange(controller_, nullptr)};
  }
  // No reservation comes from here; the close test puts it on the view entry.
  std::optional<NativeReservation> take_reservation() override { return std::nullopt; }

 private:
  std::shared_ptr<Controller> controller_;
};

// Answers every move with `answer`, moving the account when that is "moved".
class Ledger final : public ReservationLedger {
 public:
  explicit Ledger(std::uint8_t answer) : answer_(answer) {}
  std::uint8_t move_reservation_class(NativeReservation& reservation, std::uint8_t target_class) override {
    // Counts each request, refused ones included, so the close test can tell "refused" from "never
    // asked".
    ++moves;
    // The class changes only on a successful move; after any other answer the reservation keeps
    // the class it had.
    if (answer_ == kReservationMoved) reservation.reservation_class = target_class;
    return answer_;
  }
  int moves = 0;

 private:
  std::uint8_t answer_;
};

class ViewReports : public fake::FakeWorldTest {
 protected:
  // Order matters: the environment arrives through a callback and is needed to make the
  // controller, which in turn gives the web view. Each needs the queue drained before the next
  // step. The first navigation comes last because it looks the view up in the host.
  void SetUp() override {
    world.web().add(Route::page("https://a.test/", "<title>Alpha</title>a"));
    world.web().add(Route::page("https://b.test/", "<title>Bravo</title>b"));
    // One unit more than the bound, the shortest title that is too long.
    world.web().add(Route::page("https://c.test/", "<title>" + std::string(kTitleUtf16Bound + 1, 'C') + "</title>c"));
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {}, [&](Hr, std::shared_ptr<Environment> e) { environment = std::move(e); }),
              S_OK);
    world.run_until_idle();
    ASSERT_EQ(environment->CreateCoreWebView2Controller(
                  HWND{7}, [&](Hr, std::shared_ptr<Controller> c) { controller = std::move(c); }),
              S_OK);
    world.run_until_idle();
    ReportedView entry;
    entry.controller = controller;
    entry.web_view = *controller->get_CoreWebView2();
    entry.cell = new_view_cell();
    entry.live_target = std::make_shared<std::atomic<bool>>(true);
    entry.title_mark = 1;
    host.views.emplace(kView, std::move(entry));
    // A plain pointer to the fixture's member, which is declared before the host and so outlives
    // it.
    host.services = &services;
    epoch = navigate("https://a.test/");
  }

  ReportedView& view() { return host.views.at(kView); }

  // Navigates the web view and commits the document in the cell, its URL checked by the content-source policy.
  std::uint64_t navigate(const std::string& url) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(view().web_view->Navigate(url), S_OK);
    world.run_until_idle();
    // The web view and the cell are moved on separately: Navigate changes the page, this call
    // opens the cell's new epoch, and the steps below commit it and record its URL as checked.
    // Leaving one out would make the reports fall silent.
    const auto begun = begin_navigation_epoch(*view().cell, url, std::nullopt);
    EXPECT_TRUE(begun.has_value());
    view().cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    host.checked_committed_urls[kView] = url;
    return *begun;
  }

  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  Services services;
  ReportHost host;
  std::uint64_t epoch = 0;
};

// Arming an epoch reports the current title at once and lets later title changes through. It holds
// for that epoch alone.
TEST_F(ViewReports, TitlesOnlyAfterTheEpochIsArmed) {
  const auto target = view().live_target;
  const auto cell = view().cell;
  report_title_change(host, kView, target, cell, epoch);
  EXPECT_TRUE(services.events.empty());

  arm_title_reports(host, kView, target, cell, epoch);
  report_title_change(host, kView, target, cell, epoch);
  const Emitted title{Kind::TitleChanged, {}, "Alpha", 0};
  // Two equal events: the first comes from arming, the second from the change report. The call
  // made before arming added none.
  EXPECT_EQ(services.events, (std::vector<Emitted>{title, title}));

  // A stale epoch, another live target, or a URL the policy did not check: nothing.
  services.events.clear();
  const auto next = navigate("https://b.test/");
  // This epoch was armed, but the cell has since moved on to another.
  report_title_change(host, kView, target, cell, epoch);
  // The current epoch, but not yet armed; the arming of the one before does not carry over.
  report_title_change(host, kView, target, cell, next);
  // The new flag also reads true, so it is refused for being another object than the view's own
  // target, not for its value.
  arm_title_reports(host, kView, std::make_shared<std::atomic<bool>>(true), cell, next);
  // The cell has committed b.test while the host's checked URL says a.test, so arming has to do
  // nothing.
  host.checked_committed_urls[kView] = "https://a.test/";
  arm_title_reports(host, kView, target, cell, next);
  EXPECT_TRUE(services.events.empty());

  host.checked_committed_urls[kView] = "https://b.test/";
  arm_title_reports(host, kView, target, cell, next);
  // The URL report carries the epoch as its serial, where title events carry 0.
  report_committed_url(host, kView, target, cell, next);
  EXPECT_EQ(services.events, (std::vector<Emitted>{{Kind::TitleChanged, {}, "Bravo", 0},
                                                   {Kind::DocumentCommittedAgain, {}, "https://b.test/", next}}));
}

// A document whose title is beyond the bounds is named "Untitled", at its commit and at each change, rather than
// leave the tab with the title of the document before.
TEST_F(ViewReports, ADocumentsTitleBeyondTheBoundsIsToldAsUntitled) {
  const auto target = view().live_target;
  const auto cell = view().cell;
  arm_title_reports(host, kView, target, cell, epoch);
  const auto next = navigate("https://c.test/");
  // Arming gives the first "Untitled" and the change report below the second. Without them "Alpha"
  // would still be the last title told.
  arm_title_reports(host, kView, target, cell, next);
  report_title_change(host, kView, target, cell, next);
  const Emitted untitled{Kind::TitleChanged, {}, "Untitled", 0};
  EXPECT_EQ(services.events, (std::vector<Emitted>{{Kind::TitleChanged, {}, "Alpha", 0}, untitled, untitled}));
}

// diff_navigation_state compares the new state with the one last reported, returns the events for
// the differences and updates the stored state in place. The URL event comes before the history
// event.
TEST_F(ViewReports, NavigationStateDiffs) {
  struct Case {
    const char* name;
    const char* url;  // nullptr: no URL
    std::uint8_t back;
    std::uint8_t forward;
    // Only the first `count` entries mean anything; the rest are filler.
    std::array<Kind, 2> kinds;
    std::size_t count;
    const char* stored_url;
    std::uint8_t stored_back;
  };
  // The view last reported "https://a.test/" with (0, 0).
  static constexpr std::array<Case, 6> kCases{{
      {"same URL, same state", "https://a.test/", 0, 0, {}, 0, "https://a.test/", 0},
      {"same URL, history changed", "https://a.test/", 1, 0, {Kind::HistoryFlagsChanged}, 1, "https://a.test/", 1},
      {"history unknown", "https://a.test/", 2, 1, {}, 0, "https://a.test/", 0},
      {"both changed", "https://b.test/", 1, 0, {Kind::UrlCommitted, Kind::HistoryFlagsChanged}, 2,
       "https://b.test/", 1},
      {"not a public web URL", "file:///etc/passwd", 0, 0, {}, 0, "https://a.test/", 0},
      {"no URL", nullptr, 0, 1, {Kind::HistoryFlagsChanged}, 1, "https://a.test/", 0},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, because the call writes into it.
    ReportedNavigation reported{"https://a.test/", 0, 0};
    const auto url = c.url ? std::optional<std::string_view>(c.url) : std::nullopt;
    // History values of 0 and 1 are answers. In the row with (2, 1) the 2 means unknown, and the
    // forward value of 1 is then ignored as well, so nothing is reported or stored. A missing or
    // non-web URL leaves the stored one in place.
    const auto events = diff_navigation_state(kView, reported, url, c.back, c.forward);
    ASSERT_EQ(events.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(events[i].kind(), c.kinds[i]);
    EXPECT_EQ(reported.url, c.stored_url);
    EXPECT_EQ(reported.can_go_back, c.stored_back);
  }
}

// Of the five changes, the first gives an event and the third leaves fullscreen. The second names
// an absent view, and the fifth stands behind the end element, so neither has an effect.
TEST_F(ViewReports, PresentationChangesStopAtTheEndElement) {
  const std::array<PresentationChange, 5> changes{{{kPresentationFullscreenState, kView, true},
                                                   {kPresentationFullscreenState, ViewKey{9, 9}, true},
                                                   {kPresentationLeaveFullscreen, kView, false},
                                                   {kPresentationListEnd, kView, false},
                                                   {kPresentationFullscreenState, kView, false}}};
  apply_presentation_changes(host, changes);
  EXPECT_EQ(services.events, (std::vector<Emitted>{{Kind::PresentAloneRequested, {1, 0, 0}, "", 0}}));
  EXPECT_EQ(services.left_fullscreen, 1);
  services.events.clear();
  // Just the second element, the change for the absent view, to show that it is silent on its own.
  apply_presentation_changes(host, std::span(changes).subspan(1, 1));
  EXPECT_TRUE(services.events.empty());

  // An end element second: only the first change is applied.
  const std::array<PresentationChange, 3> short_list{{{kPresentationFullscreenState, kView, false},
                                                      {kPresentationListEnd, kView, false},
                                                      {kPresentationLeaveFullscreen, kView, false}}};
  apply_presentation_changes(host, short_list);
  EXPECT_EQ(services.events, (std::vector<Emitted>{{Kind::PresentAloneRequested, {0, 0, 0}, "", 0}}));
  // Still 1 from the first list: the leave request after the end element was not carried out.
  EXPECT_EQ(services.left_fullscreen, 1);
}

// When the call into the web view fails, three things follow: a line on stderr, an event with the
// reload kind in its first flag, and a content-source check of the document that stays on show.
TEST_F(ViewReports, FailedInvocationsAreReportedAndChecked) {
  enum class Fault : std::uint8_t { FailCall, CloseController };
  struct Case {
    const char* name;
    ReloadKind kind;
    // The call that is made to fail; empty in the row that closes the controller instead.
    const char* member;
    Fault fault;
  };
  static constexpr std::array<Case, 4> kCases{{{"reload", ReloadKind::Reload, "Reload", Fault::FailCall},
                                               {"back", ReloadKind::Back, "GoBack", Fault::FailCall},
                                               {"forward", ReloadKind::Forward, "GoForward", Fault::FailCall},
                                               {"hard reload without a web view", ReloadKind::HardReload, "",
                                                Fault::CloseController}}};
  // A second page gives the view a history to go back in. Its epoch is the one each policy check
  // below must name.
  const auto second = navigate("https://b.test/");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    services.events.clear();
    services.policy_checks.clear();
    if (c.kind == ReloadKind::Forward) {
      // A page to go forward to (the cell keeps its committed document: only the web view steps back).
      ASSERT_EQ(view().web_view->GoBack(), S_OK);
      world.run_until_idle();
      ASSERT_EQ(view().web_view->get_CanGoForward(), true);
    }
    if (c.fault == Fault::FailCall) {
      world.fail_call(c.member, 1, E_FAIL, FailAt::call);
    } else {
      // Closing cannot be undone, so this row has to stay last.
      ASSERT_EQ(controller->Close(), S_OK);
    }
    testing::internal::CaptureStderr();
    // Runs between the start and the end of the capture, so the text compared below is what this
    // one call wrote.
    native_reload_or_history(host, kView, c.kind);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "engine: native reload/history invocation failed\n");
    const std::uint8_t kind_byte = static_cast<std::uint8_t>(c.kind);
    EXPECT_EQ(services.events, (std::vector<Emitted>{{Kind::NavigationActionFailed, {kind_byte, 0, 0}, "", 0}}));
    EXPECT_EQ(services.policy_checks, std::vector<std::uint64_t>{second});
  }
  // A view that is gone: nothing at all.
  services.events.clear();
  // No policy check or event is due here, as there is no view to report on.
  native_reload_or_history(host, ViewKey{9, 9}, ReloadKind::Reload);
  EXPECT_TRUE(services.events.empty());
}

// A reload that skips the cache goes out as a DevTools protocol call with ignoreCache set, not
// through the web view's own Reload. Success is silent: events are for failures.
TEST_F(ViewReports, HardReloadBypassesTheCache) {
  native_reload_or_history(host, kView, ReloadKind::HardReload);
  world.run_until_idle();
  ASSERT_EQ(world.cdp().calls().size(), 1u);
  EXPECT_EQ(world.cdp().calls()[0].method, "Page.reload");
  EXPECT_EQ(world.cdp().calls()[0].params_json, R"({"ignoreCache":true})");
  EXPECT_TRUE(services.events.empty());
}

// The request can be given up after the task was queued, so the flag is read when the task runs
// and not when it is made.
TEST_F(ViewReports, AReloadTaskRunsOnlyWhileItsRequestIsWanted) {
  struct Case {
    const char* name;
    bool wanted;
    bool hard;
    std::size_t page_reloads;  // the hard reload's protocol call
  };
  const Case cases[] = {
      {"hard reload wanted", true, true, 1},
      {"hard reload given up", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call log grows across the rows, so each row counts only what it adds.
    const std::size_t before = world.cdp().calls().size();
    ViewReloadRequest request{kView};
    request.wanted->store(c.wanted);
    view_reload_task(host, request, c.hard);
    world.run_until_idle();
    EXPECT_EQ(world.cdp().calls().size() - before, c.page_reloads);
  }
  // A plain reload given up leaves the page alone; wanted, it reloads (a failing call is reported).
  ViewReloadRequest given_up{kView};
  given_up.wanted->store(false);
  // The failure acts as a probe. If the given-up task called Reload, it would fail and leave an
  // event; as it does not, the failure waits for the wanted task below.
  world.fail_call("Reload", 1, E_FAIL, FailAt::call);
  view_reload_task(host, given_up, false);
  EXPECT_TRUE(services.events.empty());
  testing::internal::CaptureStderr();
  // A new request counts as wanted until its flag is lowered, so this one reaches Reload and meets
  // the waiting failure. The capture around it keeps the expected message out of the test log.
  view_reload_task(host, ViewReloadRequest{kView}, false);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(services.events.size(), 1u);
}

// Closing takes the controller out of the pending construction, tries to move the reservation to
// its new class, removes the filters and ends the cell's life. A step that fails is noted in the
// result and does not stop the others.
TEST_F(ViewReports, DetachForClose) {
  struct Case {
    const char* name;
    bool finished;  // the construction holds a controller
    bool reserved;
    // Anything but kReservationMoved marks the reservation as failed but still hands it over.
    std::uint8_t ledger_answer;
    std::uint8_t removal_answer;
    bool moved;
    std::uint8_t reservation_class;
    bool reservation_failed;
    bool removal_failed;
  };
  static constexpr std::array<Case, 5> kCases{{
      {"moved", true, true, kReservationMoved, kFiltersRemoved, true, 2, false, false},
      {"class full", true, true, 2, kFiltersRemoved, false, 0, true, false},
      {"account gone", true, true, kReservationGone, kFiltersRemoved, false, 0, true, false},
      {"no controller", false, true, kReservationMoved, kFiltersRemoved, false, 0, false, false},
      {"filter removal failed", true, false, kReservationMoved, 1, false, 0, false, true},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReportedView entry;
    entry.cell = new_view_cell();
    // Gives the cell a running epoch, so that the missing liveness epoch checked at the end is the
    // work of the detach.
    ASSERT_TRUE(begin_navigation_epoch(*entry.cell, "https://a.test/", std::nullopt));
    entry.filter_registration = NativeFilterRegistration{kView, 4};
    if (c.reserved) entry.reservation = NativeReservation{8, 0, false, false};
    entry.construction = std::make_unique<Construction>(c.finished ? controller : nullptr);
    services.removal_answer = c.removal_answer;
    // A new ledger for each row, so its count of moves starts at 0.
    Ledger ledger(c.ledger_answer);
    const auto detached = detach_view_for_close(kView, entry, services, ledger);
    // The entry's own controller is never set here, so the one returned can only have come out of
    // the construction.
    EXPECT_EQ(detached.controller, c.finished ? controller : nullptr);
    EXPECT_EQ(detached.reservation_moved, c.moved);
    EXPECT_EQ(detached.reservation_class, c.reservation_class);
    EXPECT_EQ(detached.reservation.has_value(), c.reserved);
    if (detached.reservation) EXPECT_EQ(detached.reservation->failed, c.reservation_failed);
    // A move is asked for once, and only when there are both a controller and a reservation.
    // Without a controller the reservation is handed over unmoved and not marked as failed.
    EXPECT_EQ(ledger.moves, c.finished && c.reserved ? 1 : 0);
    EXPECT_EQ(detached.filter_removal_failed, c.removal_failed);
    EXPECT_TRUE(entry.closing);
    // The entry gives up its registration even in the row where removing the filters fails; that
    // failure is told only in the result.
    EXPECT_FALSE(entry.filter_registration.has_value());
    EXPECT_FALSE(view_liveness_epoch(*entry.cell).has_value());
  }
  // Once for each of the five rows, whatever else went wrong in them.
  EXPECT_EQ(services.slots_cleared, 5);
}

// The bound of 1,024 counts UTF-16 units, not bytes or characters. The 1,024 euro signs take 3,072
// bytes of UTF-8 and are still read, while 513 characters of two units each make 1,026 and are
// refused.
TEST_F(ViewReports, BoundedTitleRead) {
  struct Case {
    const char* name;
    std::string title;
    bool read;
  };
  std::string three_byte;
  for (int i = 0; i < 1'024; ++i) three_byte += "\xE2\x82\xAC";  // U+20AC: one unit each
  std::string astral;
  for (int i = 0; i < 513; ++i) astral += "\xF0\x9F\x98\x80";  // U+1F600: two units each
  const std::array<Case, 4> cases{{{"plain", "Alpha", true},
                                   {"1,024 UTF-16 units", std::string(1'024, 'a'), true},
                                   {"1,025 UTF-16 units", std::string(1'025, 'a'), false},
                                   {"1,024 three-byte characters", three_byte, true}}};
  const Case astral_case{"513 characters beyond the basic plane", astral, false};
  for (const auto& c : {cases[0], cases[1], cases[2], cases[3], astral_case}) {
    SCOPED_TRACE(c.name);
    world.web().add(Route::page("https://t.test/", "<title>" + c.title + "</title>"));
    ASSERT_EQ(view().web_view->Navigate("https://t.test/"), S_OK);
    world.run_until_idle();
    // A title that is too long gives no value at all; it is not cut to fit.
    EXPECT_EQ(read_document_title_bounded(*view().web_view).has_value(), c.read);
  }
}

}  // namespace view_reports_test
