// The page media control, mute and find tasks against the web-view fake: the media expression and the protocol
// calls that carry it into an isolated world, the held and the person's mute over the audio record, and the find
// task's search state, generations and failure reports.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/find_task.hpp"
#include "nomvel/engine/page_media.hpp"
#include "nomvel/engine/view_observers.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "fake_runtime.hpp"

namespace page_media_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

// The key under which SetUp enters the fixture's one view. ViewKey{9, 9} in the tests below is a
// view the host does not know.
constexpr ViewKey kView{5, 6};
// Sent as the match number when no match is active. It cannot be 0, because 0 already means the
// first match.
constexpr std::uint32_t kNoActive = std::numeric_limits<std::uint32_t>::max();

// Builds the expected expression by hand: the script runs only if the page still has the URL the
// request was made for, and otherwise the result is false. The URL is pasted in unescaped, so this
// helper suits only URLs without quotes or backslashes.
std::string expression_for(std::string_view url, std::string_view name, std::string_view value) {
  return "location.href === \"" + std::string(url) + "\" ? (" + media_script() + ")('" + std::string(name) + "', " +
         std::string(value) + ") : false";
}

TEST(MediaExpression, ActionsAndValuesBecomeTheExpressionOrNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::string url;
    std::uint8_t action;
    bool show;
    double value;
    // An expected nullopt means there is nothing to run, so no expression is built.
    std::optional<std::string> expected;  // the short name and the value text
  };
  const std::string page = "https://a.test/watch?v=1";
  // Seek carries its value and refuses negative or non-finite ones. The video action ignores the
  // value and takes show instead: value 3 with show false still gives 0. The about:blank and file
  // pages and the unknown action give none.
  const Case cases[] = {
      {"seek", page, kMediaActionSeek, false, 12.5, expression_for(page, "seek", "12.5")},
      {"seek to -0 is sent as 0", page, kMediaActionSeek, false, -0.0, expression_for(page, "seek", "0")},
      {"seek to 0", page, kMediaActionSeek, false, 0.0, expression_for(page, "seek", "0")},
      {"a whole second has no decimal point", page, kMediaActionSeek, false, 1.0, expression_for(page, "seek", "1")},
      {"the shortest form of a fraction", page, kMediaActionSeek, false, 0.1, expression_for(page, "seek", "0.1")},
      {"negative seek", page, kMediaActionSeek, false, -1.0, std::nullopt},
      {"infinite seek", page, kMediaActionSeek, false, inf, std::nullopt},
      {"NaN seek", page, kMediaActionSeek, false, nan, std::nullopt},
      {"play ignores its value", page, kMediaActionPlay, false, 7.0, expression_for(page, "play", "0")},
      {"pause", page, kMediaActionPause, false, 0, expression_for(page, "pause", "0")},
      {"picture-in-picture", page, kMediaActionPip, false, 0, expression_for(page, "pip", "0")},
      {"video shown", page, kMediaActionVideoWindow, true, 0, expression_for(page, "video", "1")},
      {"video restored", page, kMediaActionVideoWindow, false, 3, expression_for(page, "video", "0")},
      {"plain http", "http://b.test/", kMediaActionPlay, false, 0, expression_for("http://b.test/", "play", "0")},
      {"about:blank", "about:blank", kMediaActionPlay, false, 0, std::nullopt},
      {"a file page", "file:///home/a/movie.html", kMediaActionPlay, false, 0, std::nullopt},
      {"an unknown action", page, 9, false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_control_expression(c.url, c.action, c.show, c.value), c.expected) << c.name;
  }
  // The URL is a JSON string: quotes and backslashes cannot end it early.
  const auto quoted = media_control_expression("https://a.test/\"x\\", kMediaActionPlay, false, 0);
  ASSERT_TRUE(quoted);
  // The raw literal shows the escaped form: the quote in the URL gains a backslash and the final
  // backslash is doubled, so the next plain quote is the one that ends the string.
  EXPECT_TRUE(quoted->starts_with(R"(location.href === "https://a.test/\"x\\" ? ()")) << *quoted;
  const std::string script = media_script();
  // The script is a template whose placeholder must be gone before it reaches a page.
  EXPECT_EQ(script.find("__CHOOSE__"), std::string::npos);
  EXPECT_TRUE(script.starts_with("async (action, value) => { try { const documents = "));
  EXPECT_NE(script.find(kVideoOnlyMark), std::string::npos);
}

// A host whose view table holds one view of the fake, and the events its route delivers.
class PageTasks : public fake::FakeWorldTest {
 protected:
  // Enters the view in the host's table directly, with a new cell and the controller's own web
  // view, so tasks that look it up by kView find it. No audio record is set; tests that need one
  // add it themselves.
  void SetUp() override {
    controller = fake_runtime::make_fake_controller(world);
    ASSERT_TRUE(controller);
    host.views()[kView] = HostViewEntry{new_view_cell(), controller, *controller->get_CoreWebView2()};
  }
  // Releases the table's hold on the view before the base class takes down the fake world.
  void TearDown() override {
    host.views().clear();
    fake::FakeWorldTest::TearDown();
  }

  HostViewEntry& entry() { return host.views().at(kView); }
  wv2::WebView& web_view() { return *entry().web_view; }
  // Dereferences twice without a check: it expects the query for the interface to succeed and to
  // give a pointer.
  wv2::WebView_8& audio() { return **web_view().as_WebView_8(); }

  // Events land in this fixture's vector, so the sink must not outlive the fixture. It shares
  // live, the same token the find requests carry.
  ViewEventSink route() {
    return make_view_event_sink([this](EngineEvent event, std::optional<ViewLiveFlag>) {
      events.push_back(std::move(event));
    }, kView, live);
  }

  // Navigates the fake, then sets the host's side by hand: a new navigation epoch for the URL,
  // then the committed phase. The epoch comes first, so that the phase lands on the document of
  // this URL.
  void load(const std::string& url, const std::string& body = "<title>t</title>") {
    world.web().add(fake::Route::page(url, body));
    ASSERT_EQ(web_view().Navigate(url), wv2::S_OK);
    world.run_until_idle();
    ASSERT_TRUE(begin_navigation_epoch(*entry().cell, url, std::nullopt));
    entry().cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  }

  // Lists only protocol calls made in the caller's session, in order, so other traffic in the
  // fake's log does not disturb an exact comparison.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& call : world.cdp().calls()) {
      if (call.session == fake::CdpSession::caller) out.push_back(call.method);
    }
    return out;
  }
  // Gives the first logged call of the method, or null if there was none. Unlike methods(), it
  // looks at calls of any session.
  const fake::CdpCall* call_of(std::string_view method) {
    for (const auto& call : world.cdp().calls()) {
      if (call.method == method) return &call;
    }
    return nullptr;
  }
  // Counts over the whole log of the world, including calls the test itself makes, for example
  // through audio().get_IsMuted().
  int count_of(std::string_view member) const {
    int count = 0;
    for (const auto& call : world.calls()) count += call == member ? 1 : 0;
    return count;
  }

  // amount is the number of matches; number is the zero-based index of the active one, or
  // kNoActive.
  struct FindHeard {
    std::string text;
    std::uint64_t amount;
    std::uint32_t number;
    friend bool operator==(const FindHeard&, const FindHeard&) = default;
  };
  std::vector<FindHeard> find_reports() const {
    std::vector<FindHeard> out;
    for (const auto& event : events) {
      if (event.kind() != EngineEventKind::FindResult) continue;
      const auto* report = event.as<ViewReport>();
      out.push_back({report->text, report->amount, report->number});
    }
    return out;
  }
  // No text means stop. Running the world until idle lets the start and its match events finish,
  // so the reports can be read right after the call.
  void find(std::optional<std::string> text, bool forward = true) {
    start_find_task(host, FindRequest{std::move(text), forward, kView, live, route()});
    world.run_until_idle();
  }

  EngineHost host{PreparedHostInputs{}};
  std::shared_ptr<wv2::Controller> controller;
  // One token for the fixture's requests and route; tests that need an ended one make their own.
  ViewLiveFlag live = std::make_shared<std::atomic<bool>>(true);
  std::vector<EngineEvent> events;
};

// ---- media control ------------------------------------------------------------------------------------------------

TEST_F(PageTasks, AMediaControlOpensTheIsolatedWorldOfTheMainFrameAndEvaluatesThereWithAGesture) {
  load("https://a.test/watch");
  run_media_control(host, MediaControlRequest{kMediaActionSeek, false, 12.5, kView, live});
  world.run_until_idle();
  // The data forces this order: the frame tree gives the frame id, the isolated world made for
  // that frame gives the context id, and the evaluation runs in that context.
  ASSERT_EQ(methods(), (std::vector<std::string>{"Page.getFrameTree", "Page.createIsolatedWorld", "Runtime.evaluate"}));
  const auto* world_call = call_of("Page.createIsolatedWorld");
  EXPECT_EQ(world_call->params, (nlohmann::json{{"frameId", "frame-1"}, {"worldName", "nomvel-automatic-video-pip"}}));
  const auto* evaluation = call_of("Runtime.evaluate");
  EXPECT_EQ(evaluation->params.at("expression"),
            *media_control_expression("https://a.test/watch", kMediaActionSeek, false, 12.5));
  // Browsers may refuse actions such as picture-in-picture without a user gesture. The script is
  // an async function, so its promise must also be awaited to get a value.
  EXPECT_EQ(evaluation->params.at("userGesture"), true);
  EXPECT_EQ(evaluation->params.at("awaitPromise"), true);
  EXPECT_EQ(evaluation->params.at("returnByValue"), true);
  EXPECT_TRUE(evaluation->params.at("contextId").is_number_integer());
}

TEST_F(PageTasks, AMediaControlThatCannotRunSendsNothing) {
  struct Case {
    const char* name;
    std::string url;
    double seek;
    bool live_token;
    bool known_view;
  };
  // One thing is wrong in each row and its other columns are valid, so a row that sends a call
  // points to the one check that let it through.
  const Case cases[] = {
      {"about:blank", "about:blank", 1, true, true},
      {"negative seek", "https://a.test/", -2, true, true},
      {"NaN seek", "https://a.test/", std::numeric_limits<double>::quiet_NaN(), true, true},
      {"ended token", "https://a.test/", 1, false, true},
      {"unknown view", "https://a.test/", 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before load as well, so the comparison also requires that loading sends no protocol
    // calls.
    const auto before = world.cdp().calls().size();
    // about:blank is not navigated to in the fake; only the cell is told of it, in the same two
    // steps that load uses.
    if (c.url == "about:blank") {
      ASSERT_TRUE(begin_navigation_epoch(*entry().cell, c.url, std::nullopt));
      entry().cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    } else {
      load(c.url);
    }
    auto token = std::make_shared<std::atomic<bool>>(c.live_token);
    run_media_control(host, MediaControlRequest{kMediaActionSeek, false, c.seek, c.known_view ? kView : ViewKey{9, 9},
                                                token});
    world.run_until_idle();
    EXPECT_EQ(world.cdp().calls().size(), before);
  }
}

TEST_F(PageTasks, TheWorldIsOpenedOnlyForAStringFrameIdWhileTheRunIsWanted) {
  load("https://a.test/");
  struct Case {
    const char* name;
    nlohmann::json tree;
    bool wanted;
    bool opened;
  };
  const Case cases[] = {
      {"a string id", {{"frameTree", {{"frame", {{"id", "frame-1"}}}}}}, true, true},
      {"a number id", {{"frameTree", {{"frame", {{"id", 5}}}}}}, true, false},
      {"no id", {{"frameTree", {{"frame", nlohmann::json::object()}}}}, true, false},
      {"no frame tree", nlohmann::json::object(), true, false},
      {"an unwanted run", {{"frameTree", {{"frame", {{"id", "frame-1"}}}}}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = world.cdp().calls().size();
    // Feeds the frame tree reply in directly instead of waiting for the protocol. The return value
    // tells whether the reply led to a world being requested.
    EXPECT_EQ(open_media_world(entry().web_view, "true", [&] { return c.wanted; }, wv2::S_OK, c.tree.dump()),
              c.opened);
    world.run_until_idle();
    const auto made = world.cdp().calls().size() - before;
    EXPECT_EQ(made, c.opened ? 2u : 0u);  // the world, then the evaluation in it
    // The earlier call count is also the index of the first call this row made, the creation of
    // the world.
    if (c.opened) EXPECT_EQ(world.cdp().calls()[before].params.at("frameId"), "frame-1");
  }
  // A failed protocol result and unreadable JSON both end in false, although the run is still
  // wanted.
  EXPECT_FALSE(open_media_world(entry().web_view, "true", [] { return true; }, wv2::E_FAIL, "{}"));
  EXPECT_FALSE(open_media_world(entry().web_view, "true", [] { return true; }, wv2::S_OK, "not json"));
}

// ---- mute ---------------------------------------------------------------------------------------------------------

TEST_F(PageTasks, AHeldMuteKeepsThePageMutedUntilClearedAndThenThePersonsChoiceHolds) {
  auto registration = observe_audio_state(entry(), route());
  ASSERT_TRUE(registration);
  // The record must be in the entry first, as a hold on a view without one has no effect.
  entry().audio = std::make_shared<AudioRegistration>(std::move(*registration));
  hold_view_mute_task(host, kView, true, live);
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), true);
  // This choice is remembered although nothing changes yet. The page is muted if either the hold
  // or the person asks for it: held true with choice false stays muted, and clearing the hold then
  // gives false.
  set_view_mute_task(host, kView, false);  // the person unmutes
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), true) << "the held mute wins";
  hold_view_mute_task(host, kView, false, live);
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), false) << "the person's choice: unmuted";
  set_view_mute_task(host, kView, true);
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), true);
  // A hold whose token ended changes nothing.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Unmuting first matters: were the ended hold applied, the page would be muted again at the
  // check below.
  set_view_mute_task(host, kView, false);
  hold_view_mute_task(host, kView, true, ended);
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), false);
  // Takes the handlers off while the view is still in the table; TearDown clears it afterwards.
  remove_audio_observers(*entry().audio);
}

TEST_F(PageTasks, AFailedMuteReadStillPutsTheWantedState) {
  auto registration = observe_audio_state(entry(), route());
  ASSERT_TRUE(registration);
  entry().audio = std::make_shared<AudioRegistration>(std::move(*registration));
  // The ordinal counts calls since the world began, so one past the present count picks the next
  // read, which is the one the task makes.
  world.fail_call("get_IsMuted", count_of("get_IsMuted") + 1, wv2::E_FAIL, fake::FailAt::call);
  set_view_mute_task(host, kView, true);
  // The read happens inside the task call, before the loop runs, and is the first in this test.
  EXPECT_EQ(count_of("get_IsMuted"), 1);
  world.run_until_idle();
  // With the current state unknown, the task writes the wanted one rather than give up.
  EXPECT_EQ(audio().get_IsMuted(), true);
  remove_audio_observers(*entry().audio);
}

TEST_F(PageTasks, WithoutAnAudioRecordThePersonsByteGoesStraightToTheView) {
  set_view_mute_task(host, kView, true);
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), true);
  EXPECT_EQ(count_of("get_IsMuted"), 1) << "only the test's own read";
  hold_view_mute_task(host, kView, false, live);  // no record: the engine's hold does nothing
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), true);
  set_view_mute_task(host, kView, false);
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), false);
  // An unknown key must not reach another view: the unmuted state set just before stays.
  set_view_mute_task(host, ViewKey{9, 9}, true);  // a gone view
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), false);
}

// ---- find ---------------------------------------------------------------------------------------------------------

TEST_F(PageTasks, TheFirstQueryRegistersOnceAndTheSameQueryStepsWithoutStartingAgain) {
  load("https://a.test/", "<title>t</title><p>One two one three ONE</p>");
  find("one");
  EXPECT_EQ(count_of("add_MatchCountChanged"), 1);
  EXPECT_EQ(count_of("add_ActiveMatchIndexChanged"), 1);
  EXPECT_EQ(count_of("Start"), 1);
  ASSERT_FALSE(find_reports().empty());
  EXPECT_EQ(find_reports().back(), (FindHeard{"one", 3, 0})) << "not case-sensitive: three matches, the first active";
  EXPECT_EQ(world.last_find_options(), (wv2::FindOptions{"one", false, true, true}));
  // The active index goes 0, 1, 0 over the three calls: the start selects the first match,
  // FindNext moves to the second and FindPrevious goes back. The session is reused because the
  // text is unchanged.
  find("one");
  EXPECT_EQ(find_reports().back(), (FindHeard{"one", 3, 1}));
  find("one", false);
  EXPECT_EQ(find_reports().back(), (FindHeard{"one", 3, 0}));
  EXPECT_EQ(count_of("Start"), 1);
  EXPECT_EQ(count_of("FindNext"), 1);
  EXPECT_EQ(count_of("FindPrevious"), 1);
  EXPECT_EQ(count_of("add_MatchCountChanged"), 1) << "registered once per search";
  find("two");
  EXPECT_EQ(count_of("Start"), 2);
  EXPECT_EQ(find_reports().back(), (FindHeard{"two", 1, 0}));
  // The generation counts starts, not steps: four find calls with two different texts give 2.
  EXPECT_EQ(*entry().find->generation, 2u);
}

TEST_F(PageTasks, ALateFailedStartOfAnOlderQueryLeavesTheNewerOne) {
  load("https://a.test/", "<title>t</title><p>alpha beta</p>");
  // The loop does not run between the two requests below, so beta is already current, at
  // generation 2, when the failure of alpha's start comes back for generation 1.
  world.fail_call("Start", 1, wv2::E_FAIL);
  start_find_task(host, FindRequest{"alpha", true, kView, live, route()});
  start_find_task(host, FindRequest{"beta", true, kView, live, route()});
  EXPECT_EQ(*entry().find->generation, 2u);
  world.run_until_idle();
  // A result from an older generation must not touch the shared query, or alpha's failure would
  // clear the text that beta is searching for.
  EXPECT_EQ(*entry().find->query->try_borrow(), "beta");
  for (const auto& heard : find_reports()) EXPECT_NE(heard.text, "alpha") << "no zero report for the older query";
  EXPECT_EQ(find_reports().back(), (FindHeard{"beta", 1, 0}));

  // A failed start of the current query clears it and reports zero for it.
  world.fail_call("Start", 3, wv2::E_FAIL);
  // The start for gamma is the third in this test, after alpha and beta, and so the one set to
  // fail.
  find("gamma");
  EXPECT_EQ(*entry().find->query->try_borrow(), "");
  EXPECT_EQ(find_reports().back(), (FindHeard{"gamma", 0, kNoActive}));
}

// A find session's report reaches the view's target as event 67 with the query and its counts; once the view's
// target is gone it is dropped.
TEST(FindReport, TheViewsTargetHearsTheQueryWithItsCountsUntilItIsGone) {
  std::vector<EngineEvent> heard;
  auto live = std::make_shared<std::atomic<bool>>(true);
  FindReportSink sink(make_view_event_sink(
      [&](EngineEvent event, std::optional<ViewLiveFlag>) { heard.push_back(std::move(event)); }, kView, live));
  sink.report("needle", FindStatus{7, true, 3});
  sink.report("needle", FindStatus{7, false, 0});
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].kind(), EngineEventKind::FindResult);
  const auto* first = heard[0].as<ViewReport>();
  // The view's id is rebuilt from the two halves of its key.
  EXPECT_EQ(first->view, nomvel::core::ids::ItemId(nomvel::core::Ulid{kView.high, kView.low}));
  EXPECT_EQ(first->text, "needle");
  EXPECT_EQ(first->amount, 7u);
  // The status counts the active match from 1 and the event from 0, so 3 becomes 2. With no active
  // match the event carries kNoActive, which cannot be taken for the first match.
  EXPECT_EQ(first->number, 2u);
  EXPECT_EQ(heard[1].as<ViewReport>()->number, kNoActive);
  // The token is looked at on delivery, not only when the sink is made, so a sink kept longer than
  // its view goes quiet.
  live->store(false);
  sink.report("needle", FindStatus{7, true, 3});
  EXPECT_EQ(heard.size(), 2u);
}

TEST(FindStart, OnlyAFailedStartOfTheCurrentGenerationAndTextReports) {
  struct Case {
    const char* name;
    wv2::Hr result;
    std::uint64_t started;
    std::string current_text;
    bool reports;
  };
  // A report needs three things: a failed result, a started generation equal to the current 4, and
  // a query that still reads needle. The last three rows break one of them each.
  const Case cases[] = {
      {"current and failed", wv2::E_FAIL, 4, "needle", true},
      {"succeeded", wv2::S_OK, 4, "needle", false},
      {"an older generation", wv2::E_FAIL, 3, "needle", false},
      {"another text since", wv2::E_FAIL, 4, "other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EngineEvent> heard;
    auto live = std::make_shared<std::atomic<bool>>(true);
    auto sink = std::make_shared<FindReportSink>(make_view_event_sink(
        [&](EngineEvent event, std::optional<ViewLiveFlag>) { heard.push_back(std::move(event)); }, kView, live));
    auto query = std::make_shared<FindTextCell>(c.current_text);
    auto generation = std::make_shared<const std::uint64_t>(4);
    finish_find_start(c.result, "needle", c.started, query, generation, sink);
    ASSERT_EQ(heard.size(), c.reports ? 1u : 0u);
    // The query is cleared only together with a report. Otherwise it keeps its text, so a newer
    // search is not disturbed.
    EXPECT_EQ(*query->try_borrow(), c.reports ? "" : c.current_text);
    if (c.reports) {
      const auto* report = heard[0].as<ViewReport>();
      EXPECT_EQ(heard[0].kind(), EngineEventKind::FindResult);
      EXPECT_EQ(report->text, "needle");
      EXPECT_EQ(report->amount, 0u);
      EXPECT_EQ(report->number, kNoActive);
    }
  }
}

TEST_F(PageTasks, AStopEndsTheSearchWithoutAReportAndAStopWithoutOneDoesNothing) {
  load("https://a.test/", "<title>t</title><p>one one</p>");
  // No search exists yet, so this stop must neither call Stop, nor send an event, nor create find
  // state.
  find(std::nullopt);
  EXPECT_EQ(count_of("Stop"), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(entry().find);
  find("one");
  // Counted before the stop, since the search has already reported its matches by now.
  const auto heard = find_reports().size();
  find(std::nullopt);
  EXPECT_FALSE(entry().find);
  EXPECT_EQ(find_reports().size(), heard) << "a stop never reports, and the removed handlers hear nothing";
}

TEST_F(PageTasks, WithoutTheFindInterfaceOrWhenAStepFailsTheQueryHearsZeroAndTheLineIsWritten) {
  load("https://a.test/", "<title>t</title><p>one one</p>");
  // Without the interface there is no search to keep, so entry().find stays empty. The query still
  // gets a zero report, so whoever asked is not left without an answer.
  world.withhold(fake::Interface::WebViewFind);
  testing::internal::CaptureStderr();
  find("one");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "engine: find is unavailable in this web engine\n");
  EXPECT_EQ(find_reports(), (std::vector<FindHeard>{{"one", 0, kNoActive}}));
  EXPECT_FALSE(entry().find);
}

TEST_F(PageTasks, AFailedStepClearsTheQuerySoTheNextOneStartsAgain) {
  load("https://a.test/", "<title>t</title><p>one one</p>");
  find("one");
  // The first find used Start, so the step made by the next call is the first FindNext of this
  // test.
  world.fail_call("FindNext", 1, wv2::E_FAIL, fake::FailAt::call);
  testing::internal::CaptureStderr();
  find("one");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "engine: find is unavailable in this web engine\n");
  EXPECT_EQ(find_reports().back(), (FindHeard{"one", 0, kNoActive}));
  // A request steps only if its text equals the stored query. Once that is cleared, even the same
  // text counts as new and goes through Start instead of FindNext.
  find("one");
  EXPECT_EQ(count_of("Start"), 2) << "the cleared query starts again";
}

}  // namespace page_media_test
