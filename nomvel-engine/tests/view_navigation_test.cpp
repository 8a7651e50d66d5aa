/*
 * Runs the navigation, back and forward, devtools and history tasks against one view of the
 * web-view fake. Rig enters that view in a ViewTaskHost and records the events the host emits, so
 * a test calls a task, lets the fake run until idle, and then checks events, stderr lines, the
 * view's source or the DevTools calls made. Requests carry a shared live flag, and much of the
 * checking is about what a task does when that flag, the gate or the profile no longer allows it.
 * The last two tests cover the reset of a blank first history entry, first from given answers and
 * then through the flags a view reports.
 */
#include "nomvel/engine/view_navigation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace view_navigation_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
using Kind = EngineEventKind;

// The view and its profile differ in the first part of the key, so a lookup that confuses the two
// finds nothing.
constexpr ViewKey kView{0x7000, 3};
constexpr ViewKey kProfile{0x9000, 3};
constexpr std::uint64_t kRequest = 0xABCD;
constexpr wv2::Hr kFailed{0x80004005u};

// An event cut down to what the tests compare. A serial of 0 means that the event answers no
// particular request.
struct Emitted {
  Kind kind;
  ViewKey view;
  std::uint64_t serial = 0;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

ViewLiveFlag live_flag(bool live = true) { return std::make_shared<std::atomic<bool>>(live); }

// One view of the web-view fake in the host's table, with its event target and gate.
struct Rig : fake_runtime::FakeRuntime {
  ViewConstructionTables tables;
  ViewTaskHost host;
  ViewLiveFlag target = live_flag();
  std::vector<Emitted> events;
  std::vector<NavigationHistory> histories;

  // The host keeps a pointer to tables and a callback holding this, so a Rig must stay where it
  // was built and not be copied.
  Rig() {
    host.tables = &tables;
    host.events = [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      // The report is used without a null check, so each event emitted through this host has to be
      // a ViewReport.
      auto* report = event.as<ViewReport>();
      events.push_back({event.kind(), key_of(report->view.value()), report->serial});
      if (const auto* history = report->record.get<NavigationHistory>()) histories.push_back(*history);
    };
    TaskView& entry = host.views[kView];
    entry.native.cell = new_view_cell();
    entry.native.web_view = view;
    entry.events = std::make_shared<ViewEventTarget>();
    // The entry shares the very flag that navigate() passes by default. A request counts as
    // current because the two are the same object, not because both read true.
    entry.events->flag = target;
    entry.events->events = host.events;
    entry.gate.permission = live_flag();
    // Links the view to its profile, which is how a tombstone on kProfile can stop a navigation of
    // kView.
    host.view_profiles[kView] = kProfile;
    for (const char* url : {"https://a.test/", "https://b.test/"}) {
      wv2::fake::Route route;
      route.url = url;
      route.body = "<title>page</title>";
      world.web().add(std::move(route));
    }
  }
  TaskView& entry() { return host.views.at(kView); }
  // Runs one navigation to completion and returns what it wrote to stderr. The fake is drained
  // before the capture ends, so lines written by late callbacks are included.
  std::string navigate(std::string url, ViewLiveFlag captured = nullptr) {
    testing::internal::CaptureStderr();
    navigate_view_task(host, {kView, std::move(url), kRequest, captured ? captured : target});
    world.run_until_idle();
    return testing::internal::GetCapturedStderr();
  }
  // A failed read gives a word that equals no URL used here, so it shows up as a mismatch.
  std::string source() { return view->get_Source().value_or("failed"); }
};

std::string line(std::string_view text) { return std::string(text) + "\n"; }

// Each row breaks one condition and states the whole answer: the stderr text, the event if there
// is one, and by implication an unchanged document and source.
TEST(NavigateViewTask, EachRefusalAnswersByItsRowAndLeavesTheCellAsItWas) {
  struct Case {
    const char* name;
    std::string url;
    void (*setup)(Rig&) = nullptr;
    std::string lines;
    std::optional<Kind> event;  // answered with the request word (21) or for the view (62)
  };
  // The first row breaks two rules at once, a tombstoned profile and a script URL. The line
  // printed tells which check ran first. In the replaced target row the entry holds a different
  // flag from the request's, and the request is dropped with no line and no event.
  const Case cases[] = {
      {"a tombstoned profile comes before the URL check", "javascript:alert(1)",
       [](Rig& rig) { rig.tables.tombstoned.insert(kProfile); }, line(kTombstonedNavigationLine),
       Kind::NavigationSettled},
      {"a script URL", "javascript:alert(1)", {}, line(kInvalidNavigationTargetLine), Kind::NavigationSettled},
      {"a file URL", "file:///etc/passwd", {}, line(kInvalidNavigationTargetLine), Kind::NavigationSettled},
      {"a URL with a user name", "https://user@a.test/", {}, line(kInvalidNavigationTargetLine),
       Kind::NavigationSettled},
      {"an unknown view", "https://a.test/", [](Rig& rig) { rig.host.views.clear(); }, "",
       Kind::ViewCreationFailed},
      {"a replaced target", "https://a.test/",
       [](Rig& rig) { rig.entry().events->flag = live_flag(); }, "", std::nullopt},
      {"gate 0 refuses a web URL", "https://a.test/", [](Rig& rig) { rig.entry().gate.state = 0; }, "",
       Kind::NavigationSettled},
      {"gate 2 refuses a web URL", "https://a.test/", [](Rig& rig) { rig.entry().gate.state = 2; }, "",
       Kind::NavigationSettled},
      {"gate 1 without the owner's permission", "https://a.test/",
       [](Rig& rig) { rig.entry().gate.permission->store(false); }, "", Kind::NavigationSettled},
      {"gate 3", "https://a.test/", [](Rig& rig) { rig.entry().gate.state = 3; }, "", Kind::NavigationSettled},
      {"no epoch", "https://a.test/", [](Rig& rig) { retire_view_cell(*rig.entry().native.cell); },
       line(kNavigationEpochLine), Kind::NavigationSettled},
      {"Navigate fails", "https://a.test/",
       [](Rig& rig) { rig.world.fail_call("Navigate", 1, kFailed, wv2::fake::FailAt::call); },
       line(kNavigationNotStartedLine), Kind::NavigationSettled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.setup) c.setup(rig);
    // One row empties the table, where entry() would throw, so a fresh cell stands in and its
    // before and after comparison holds trivially.
    const auto cell = rig.host.views.empty() ? new_view_cell() : rig.entry().native.cell;
    // Read after the setup, since a setup may itself change the cell, as retiring it does. The
    // comparison then covers the navigation alone.
    const auto before = cell->locked([](ViewCellState& state) { return state.document; });
    EXPECT_EQ(rig.navigate(c.url), c.lines);
    std::vector<Emitted> expected;
    // NavigationSettled carries the request word. ViewCreationFailed concerns the view as a whole
    // and carries 0.
    if (c.event) expected.push_back({*c.event, kView, *c.event == Kind::NavigationSettled ? kRequest : 0});
    EXPECT_EQ(rig.events, expected);
    EXPECT_EQ(cell->locked([](ViewCellState& state) { return state.document; }), before);
    // Nothing was loaded.
    EXPECT_EQ(rig.source(), "about:blank");
  }
}

// Gates 0 and 2 refuse a web URL in the test above but let about:blank through, while gate 1
// admits the web URL because the rig's permission flag is true.
TEST(NavigateViewTask, AnAdmittedNavigationStartsUnderANewEpochWithoutAnEvent) {
  for (const std::uint8_t gate : {0, 1, 2}) {
    SCOPED_TRACE(gate);
    Rig rig;
    rig.entry().gate.state = gate;
    const std::string url = gate == 1 ? "https://a.test/" : "about:blank";
    EXPECT_EQ(rig.navigate(url), "");
    EXPECT_TRUE(rig.events.empty());
    // The document is copied out under the cell's lock, so the checks below need no lock.
    const auto document = rig.entry().native.cell->locked([](ViewCellState& state) { return state.document; });
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->url, url);
    EXPECT_EQ(document->request, kRequest);
    EXPECT_EQ(rig.source(), url);
  }
}

// Both passes start on b.test with a.test behind it. A withdrawn request must leave the view where
// it is and open no window, and a live one must take effect.
TEST(GoBackForwardAndDevTools, RunOnlyWhileTheRequestIsLive) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "withdrawn");
    Rig rig;
    ReportHost reports;
    ReportedView& reported = reports.views[kView];
    // The report table's entry refers to the same cell, flag, controller and view as the rig, so
    // whichever table a task consults it reaches one view.
    reported.cell = rig.entry().native.cell;
    reported.live_target = rig.target;
    reported.controller = rig.controller;
    reported.web_view = rig.view;
    rig.host.reports = &reports;
    ASSERT_EQ(rig.navigate("https://a.test/"), "");
    ASSERT_EQ(rig.navigate("https://b.test/"), "");
    go_back_task(rig.host, kView, live_flag(live));
    open_devtools_task(rig.host, kView, live_flag(live));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.source(), live ? "https://a.test/" : "https://b.test/");
    // Forward undoes a step back, and only while the request is live.
    if (!live) {
      // The withdrawn pass is still on b.test, where going forward could do nothing anyway. A live
      // step back first gives the withdrawn forward request somewhere to go, so its refusal is
      // visible.
      go_back_task(rig.host, kView, live_flag(true));
      rig.world.run_until_idle();
    }
    ASSERT_EQ(rig.source(), "https://a.test/");
    go_forward_task(rig.host, kView, live_flag(live));
    rig.world.run_until_idle();
    EXPECT_EQ(rig.source(), live ? "https://b.test/" : "https://a.test/");
    const auto trace = rig.world.trace();
    const std::string opened = "view " + std::to_string(rig.world.view_number(*rig.view)) + " OpenDevToolsWindow";
    // Compares whole trace lines, view number included, so a window opened twice or for another
    // view would not pass.
    EXPECT_EQ(std::ranges::count(trace, opened), live ? 1 : 0);
  }
}

// The ids equal the positions, so the first id in a report tells where its window begins.
nlohmann::json entries(int count) {
  auto list = nlohmann::json::array();
  for (int n = 0; n < count; ++n) {
    list.push_back({{"id", n}, {"url", "https://h.test/" + std::to_string(n)}, {"title", ""}});
  }
  return list;
}

// A report holds up to 50 entries before the current one, the current one, and up to 50 after it.
// The index is counted within that window, not within the full history.
TEST(NavigationHistoryTask, EveryRequestIsAnsweredWithAtMostFiftyEntriesEachSide) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::size_t entries;
    std::uint64_t index;
    std::int64_t first_id;
  };
  const auto scripted = [](int count, int current) {
    // The counts are captured by value because the handler runs later, after scripted() has
    // returned.
    return [count, current](Rig& rig) {
      rig.world.cdp().on("Page.getNavigationHistory", [count, current](const wv2::fake::CdpCall&) {
        return std::expected<nlohmann::json, wv2::fake::CdpError>(
            nlohmann::json{{"currentIndex", current}, {"entries", entries(count)}});
      });
    };
  };
  // For 200 entries at 120 the window is 70 to 170, which makes 101 entries with the current one
  // at index 50. For 120 entries at 119 it is 69 to 119, so 51 entries and again index 50. At 0
  // nothing precedes, which leaves 0 to 50 and index 0. The two failing calls still produce a
  // report, an empty one.
  const Case cases[] = {
      {"the call cannot be issued",
       [](Rig& rig) {
         // FailAt::call makes the call itself fail, so no completion can be relied on to send the
         // answer. The next row leaves this argument out and covers a call that fails after being
         // issued.
         rig.world.fail_call("CallDevToolsProtocolMethod", 1, kFailed, wv2::fake::FailAt::call);
       },
       0, 0, 0},
      {"the call fails", [](Rig& rig) { rig.world.fail_call("CallDevToolsProtocolMethod", 1, kFailed); }, 0, 0, 0},
      {"in the middle of 200", scripted(200, 120), 101, 50, 70},
      {"at the start", scripted(120, 0), 51, 0, 0},
      {"at the end", scripted(120, 119), 51, 50, 69},
      {"short", scripted(3, 1), 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    request_navigation_history_task(rig.host, kView, kRequest, live_flag());
    rig.world.run_until_idle();
    EXPECT_EQ(rig.events, (std::vector<Emitted>{{Kind::NavigationHistoryReport, kView, kRequest}}));
    ASSERT_EQ(rig.histories.size(), 1u);
    EXPECT_EQ(rig.histories[0].entries.size(), c.entries);
    EXPECT_EQ(rig.histories[0].current_index, c.index);
    if (c.entries > 0) EXPECT_EQ(rig.histories[0].entries[0].id, c.first_id);
  }
  // Neither a withdrawn request nor one for a key missing from the table is answered, not even
  // with an empty report.
  Rig rig;
  request_navigation_history_task(rig.host, kView, kRequest, live_flag(false));
  request_navigation_history_task(rig.host, ViewKey{1, 1}, kRequest, live_flag());
  rig.world.run_until_idle();
  EXPECT_TRUE(rig.events.empty());
}

// The reset needs a successful call, exactly two entries, index 1 and a first URL of exactly
// about:blank. Each other row breaks one of these, or the JSON itself.
TEST(BlankHistoryReset, OnlyABlankEntryBeforeTheCurrentOfTwoIsReset) {
  const auto entry = [](std::string url) { return nlohmann::json{{"id", 1}, {"url", url}, {"title", ""}}; };
  struct Case {
    const char* name;
    std::string answer;
    bool failed;
    bool reset;
  };
  // The value 1.0 is written out as a floating-point number, so it is not accepted as an index
  // although it equals 1. The text "{" does not parse and must end quietly without a reset.
  const Case cases[] = {
      {"[blank, X] at 1",
       nlohmann::json{{"currentIndex", 1}, {"entries", {entry("about:blank"), entry("https://x.test/")}}}.dump(),
       false, true},
      {"the call failed",
       nlohmann::json{{"currentIndex", 1}, {"entries", {entry("about:blank"), entry("https://x.test/")}}}.dump(),
       true, false},
      {"[blank, X, Y] at 1",
       nlohmann::json{{"currentIndex", 1},
                      {"entries", {entry("about:blank"), entry("https://x.test/"), entry("https://y.test/")}}}
           .dump(),
       false, false},
      {"[X, blank] at 1",
       nlohmann::json{{"currentIndex", 1}, {"entries", {entry("https://x.test/"), entry("about:blank")}}}.dump(),
       false, false},
      {"blank with a fragment",
       nlohmann::json{{"currentIndex", 1}, {"entries", {entry("about:blank#x"), entry("https://x.test/")}}}.dump(),
       false, false},
      {"index 0",
       nlohmann::json{{"currentIndex", 0}, {"entries", {entry("about:blank"), entry("https://x.test/")}}}.dump(),
       false, false},
      {"index not an unsigned integer",
       nlohmann::json{{"currentIndex", 1.0}, {"entries", {entry("about:blank"), entry("https://x.test/")}}}.dump(),
       false, false},
      {"not JSON", "{", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_runtime::FakeRuntime fake;
    reset_blank_history_entry(fake.view, c.failed, c.answer);
    fake.world.run_until_idle();
    std::vector<std::string> methods;
    for (const auto& call : fake.world.cdp().calls()) methods.push_back(call.method);
    // The history answer is passed in directly, so the reset is the one DevTools call expected.
    // Comparing the whole list also catches a surplus call.
    EXPECT_EQ(methods, c.reset ? std::vector<std::string>{"Page.resetNavigationHistory"} : std::vector<std::string>{});
  }
}

TEST(ViewNavigation, AViewsBlankFirstEntryIsLookedForOnceWhenItCanGoBackButNotForward) {
  // A fixed answer with a blank first entry, given whatever pages were visited. Whether it is
  // asked for at all therefore depends on the flags alone.
  const auto two = nlohmann::json{{"currentIndex", 1},
                                  {"entries",
                                   {{{"id", 1}, {"url", "about:blank"}, {"title", ""}},
                                    {{"id", 2}, {"url", "https://b.test/"}, {"title", "b"}}}}}
                       .dump();
  struct Case {
    const char* name;
    std::vector<std::string> pages;  // visited in order
    bool step_back;
    bool closed;  // the flags cannot be read
    // Back comes first, then forward. Two pages give {1, 0}, the middle of three gives {1, 1}, and
    // 2 in both places means that the flags could not be read.
    HistoryFlags flags;
    std::vector<std::string> methods;
  };
  const std::vector<Case> cases = {
      {"a first page after the blank one",
       {"https://a.test/", "https://b.test/"},
       false,
       false,
       {1, 0},
       {"Page.getNavigationHistory", "Page.resetNavigationHistory"}},
      {"one page, nowhere to go back", {"https://a.test/"}, false, false, {0, 0}, {}},
      {"a forward entry", {"https://a.test/", "https://b.test/", "https://c.test/"}, true, false, {1, 1}, {}},
      {"a closed view's flags cannot be read", {"https://a.test/", "https://b.test/"}, false, true, {2, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_runtime::FakeRuntime fake;
    fake.world.cdp().on("Page.getNavigationHistory",
                        [&](const wv2::fake::CdpCall&) { return nlohmann::json::parse(two); });
    fake.world.cdp().on("Page.resetNavigationHistory",
                        [](const wv2::fake::CdpCall&) { return nlohmann::json::object(); });
    for (const auto& page : c.pages) {
      ASSERT_EQ(fake.view->Navigate(page), wv2::S_OK);
      fake.world.run_until_idle();
    }
    // Going back from the third page to the second leaves an entry on either side, so the view can
    // go forward and no lookup is made.
    if (c.step_back) {
      ASSERT_EQ(fake.view->GoBack(), wv2::S_OK);
      fake.world.run_until_idle();
    }
    // Closed after the visits and before the first read, so the {1, 0} these two pages would give
    // is out of reach.
    if (c.closed) ASSERT_EQ(fake.controller->Close(), wv2::S_OK);
    EXPECT_EQ(agent_navigation_history(fake.view), c.flags);
    // Lets the history answer arrive and the reset that follows from it be issued before the flags
    // are read again.
    fake.world.run_until_idle();
    if (!c.closed) {
      // The flags still say back but not forward, so this second read would start another lookup
      // if the view were not remembered. The expected list, with one lookup and one reset, shows
      // that it does not.
      EXPECT_EQ(agent_navigation_history(fake.view), c.flags);
      fake.world.run_until_idle();
    }
    std::vector<std::string> methods;
    for (const auto& call : fake.world.cdp().calls()) methods.push_back(call.method);
    EXPECT_EQ(methods, c.methods) << "checked once per view";
  }
}

}  // namespace view_navigation_test
