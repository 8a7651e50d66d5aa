// The observers a content view carries and the small operations on it, against the web-view fake: find status and
// its handlers, the playing-sound event and the held mute state, the document-request record, the page icon and
// resume. A small stand-in find object injects the read failures and counts the fake cannot give.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/view_observers.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "fake_runtime.hpp"
#include "nomvel/platform/webview2/navigation_args.hpp"

namespace view_observers_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

// The two halves differ, so the id comparison in playing_flags would notice a report that swapped
// high and low.
constexpr ViewKey kView{5, 6};

// A find object whose two reads answer what the test says, or fail.
class ScriptedFind final : public wv2::Find {
 public:
  // The defaults describe a search without a match: count 0, and index -1, which read_find_status
  // turns into "none active".
  wv2::Result<std::int32_t> count = 0;
  wv2::Result<std::int32_t> index = -1;
  wv2::Hr Start(wv2::FindOptions, wv2::FindStartCompleted) override { return wv2::E_NOTIMPL; }
  wv2::Hr FindNext() override { return wv2::E_NOTIMPL; }
  wv2::Hr FindPrevious() override { return wv2::E_NOTIMPL; }
  wv2::Hr Stop() override { return wv2::E_NOTIMPL; }
  wv2::Result<std::int32_t> get_MatchCount() override { return count; }
  wv2::Result<std::int32_t> get_ActiveMatchIndex() override { return index; }
  wv2::Result<wv2::EventToken> add_MatchCountChanged(wv2::EventHandler<wv2::Find, wv2::EmptyEventArgs>) override {
    return std::unexpected(wv2::E_NOTIMPL);
  }
  wv2::Hr remove_MatchCountChanged(wv2::EventToken) override { return wv2::E_NOTIMPL; }
  wv2::Result<wv2::EventToken> add_ActiveMatchIndexChanged(
      wv2::EventHandler<wv2::Find, wv2::EmptyEventArgs>) override {
    return std::unexpected(wv2::E_NOTIMPL);
  }
  wv2::Hr remove_ActiveMatchIndexChanged(wv2::EventToken) override { return wv2::E_NOTIMPL; }
};

// The handlers take an argument object by reference; these events carry no data, so an empty one
// will do.
class NoArgs final : public wv2::EmptyEventArgs {};

struct Report {
  std::string text;
  FindStatus status;
};
class RecordingFindObserver final : public FindObserver {
 public:
  // The text arrives as a string_view, so it is copied into a string that can outlive the call.
  void report(std::string_view text, const FindStatus& status) override { reports.push_back({std::string(text), status}); }
  std::vector<Report> reports;
};

// The status holds the count, whether a match is active, and the active match's position counted
// from 1, so index 0 of 3 becomes {3, true, 1}. A failed count reads as 0 and a failed index as
// none active. With a count of 0 no match is active, whatever the index says.
TEST(FindStatusRead, CountsAndIndexBecomeOneStatus) {
  struct Case {
    wv2::Result<std::int32_t> count;
    wv2::Result<std::int32_t> index;
    FindStatus expected;
  };
  // The last row shows two things: the index is not compared with the count, and the step from
  // index to position is taken in unsigned arithmetic. 2,147,483,647 + 1 = 2,147,483,648 fits
  // std::uint32_t but would overflow a signed 32-bit integer.
  const Case cases[] = {
      {0, -1, {0, false, 0}},
      {3, 0, {3, true, 1}},
      {3, 2, {3, true, 3}},
      {5, -1, {5, false, 0}},
      {-4, 1, {0, false, 0}},  // a negative count: no matches, none active
      {0, 0, {0, false, 0}},
      {std::unexpected(wv2::E_FAIL), 2, {0, false, 0}},
      {4, std::unexpected(wv2::E_FAIL), {4, false, 0}},
      {std::unexpected(wv2::E_FAIL), std::unexpected(wv2::E_FAIL), {0, false, 0}},
      {INT_MAX, INT_MAX, {static_cast<std::uint32_t>(INT_MAX), true, static_cast<std::uint32_t>(INT_MAX) + 1}},
  };
  for (const Case& c : cases) {
    ScriptedFind find;
    find.count = c.count;
    find.index = c.index;
    // A failed read is printed as -99, a value none of the rows uses, so the message tells a
    // failure from a real -1 or -4.
    EXPECT_EQ(read_find_status(find), c.expected)
        << "count " << c.count.value_or(-99) << " index " << c.index.value_or(-99);
  }
}

// Calls both handlers directly, without registering them. Each is handed only the state, the find
// object and empty arguments, so the status it reports has to come from reading the find object
// again.
TEST(FindHandlers, BothEventsReportTheTextAndTheStatus) {
  auto observer = std::make_shared<RecordingFindObserver>();
  auto text = std::make_shared<FindTextCell>("needle");
  const FindHandlerState state{observer, text};
  ScriptedFind find;
  NoArgs args;
  find.count = 3;
  find.index = 0;
  EXPECT_EQ(on_find_match_count_changed(state, find, args), wv2::S_OK);
  // Only the index moves here. The second report still carries the count of 3, so the active-match
  // handler delivers a full status and not just the part that changed.
  find.index = 1;
  {
    auto shared = text->try_borrow();  // a shared borrow elsewhere does not stop a report
    EXPECT_EQ(on_find_active_match_changed(state, find, args), wv2::S_OK);
  }
  // Asserted, not expected: the lines below index into the vector and must not run on a shorter
  // one.
  ASSERT_EQ(observer->reports.size(), 2u);
  EXPECT_EQ(observer->reports[0].text, "needle");
  EXPECT_EQ(observer->reports[0].status, (FindStatus{3, true, 1}));
  EXPECT_EQ(observer->reports[1].status, (FindStatus{3, true, 2}));
}

// A function of its own, so that the cell, the borrow and the call are all made inside the process
// that is expected to die.
void report_with_the_text_held() {
  auto text = std::make_shared<FindTextCell>("needle");
  const FindHandlerState state{std::make_shared<RecordingFindObserver>(), text};
  ScriptedFind find;
  NoArgs args;
  // The borrow is kept in a named variable so that it lasts through the handler call below. Left
  // as a temporary, it would end with this statement and the handler would find the text free.
  auto held = text->try_borrow_mut();
  (void)on_find_match_count_changed(state, find, args);
}

// The counterpart of the shared borrow above: a handler that cannot read the text because someone
// holds it for writing ends the process and does not skip the report. The message on stderr has to
// contain "find text cell".
TEST(FindHandlersDeathTest, AnExclusivelyBorrowedSearchTextStopsTheProgram) {
  // In this style the test binary is started again for the death test instead of going on from a
  // bare fork, which matters once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(report_with_the_text_held(), "find text cell");
}

// A view on the fake, its entry as the host keeps it, and the events its route delivers.
class ViewObservers : public fake::FakeWorldTest {
 protected:
  // Leaves a view with a fresh cell and no committed document; the icon test depends on that
  // starting state. A failed ASSERT here keeps the test body from running on a null controller.
  void SetUp() override {
    controller = fake_runtime::make_fake_controller(world);
    ASSERT_TRUE(controller);
    entry = HostViewEntry{new_view_cell(), controller, *controller->get_CoreWebView2()};
  }

  // The callback records whatever reaches it and ignores the live flag it is handed. When a test
  // lowers `live` and sees no further event, the gate therefore lies ahead of this callback. It
  // captures the fixture, so a sink must not be used after the test ends.
  ViewEventSink route() {
    return make_view_event_sink([this](EngineEvent event, std::optional<ViewLiveFlag>) {
      events.push_back(std::move(event));
    }, kView, live);
  }

  // The route has to exist before Navigate, and the queue has to be drained before the caller
  // looks at anything the navigation causes.
  void load(const std::string& url, const std::string& body = "<title>t</title>") {
    world.web().add(fake::Route::page(url, body));
    ASSERT_EQ(entry.web_view->Navigate(url), wv2::S_OK);
    world.run_until_idle();
  }

  // The view's document as the navigation observer leaves it at commit.
  void commit(const std::string& url) {
    // The epoch must begin first: the step below dereferences state.document, which belongs to the
    // navigation just begun. The phase is changed inside locked(), the cell's own way to its
    // state.
    ASSERT_TRUE(begin_navigation_epoch(*entry.cell, url, std::nullopt));
    entry.cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  }

  // Both the result and the pointer in it are dereferenced unchecked, so this is for tests that
  // have not withheld WebView_8.
  wv2::WebView_8& audio() { return **entry.web_view->as_WebView_8(); }

  // Gives the first flag of each playback event in order of arrival, 1 for playing and 0 for
  // silent. Other kinds are skipped, and each report counted is also checked to name this view.
  std::vector<int> playing_flags() const {
    std::vector<int> flags;
    for (const auto& event : events) {
      if (event.kind() != EngineEventKind::MediaPlaybackChanged) continue;
      const auto* report = event.as<ViewReport>();
      EXPECT_EQ(report->view, nomvel::core::ids::ItemId(nomvel::core::Ulid{kView.high, kView.low}));
      flags.push_back(report->flags[0]);
    }
    return flags;
  }

  std::shared_ptr<wv2::Controller> controller;
  HostViewEntry entry;
  // Shared with the sink that route() makes, so storing false here is seen by handlers that are
  // already registered.
  ViewLiveFlag live = std::make_shared<std::atomic<bool>>(true);
  std::vector<EngineEvent> events;
};

// The page holds "one" three times, so the search starts at {3, true, 1} and one FindNext gives
// {3, true, 2}. Unlike the tests above, the events come from the fake's own find object through
// registered handlers.
TEST_F(ViewObservers, FindHandlersFollowARealSearchUntilRemoved) {
  load("https://a.test/", "<title>t</title><p>one two one three one</p>");
  auto find = (*entry.web_view->as_WebViewFind())->get_Find();
  ASSERT_TRUE(find);
  auto observer = std::make_shared<RecordingFindObserver>();
  auto text = std::make_shared<FindTextCell>("one");
  {
    // Registered before Start, so that the first count and index changes are heard. The enclosing
    // block ends the registration's life while the find object and its search go on.
    auto registration = register_find_handlers(*find, {observer, text});
    ASSERT_TRUE(registration);
    ASSERT_EQ((*find)->Start({"one"}, [](wv2::Hr) {}), wv2::S_OK);
    world.run_until_idle();
    // Guards the back() calls below, which are undefined on an empty vector.
    ASSERT_FALSE(observer->reports.empty());
    EXPECT_EQ(observer->reports.back().text, "one");
    EXPECT_EQ(observer->reports.back().status, (FindStatus{3, true, 1}));
    ASSERT_EQ((*find)->FindNext(), wv2::S_OK);
    world.run_until_idle();
    EXPECT_EQ(observer->reports.back().status, (FindStatus{3, true, 2}));
  }
  // The search still has a third match to step to, so the next FindNext would raise a report if a
  // handler were left.
  const auto seen = observer->reports.size();
  ASSERT_EQ((*find)->FindNext(), wv2::S_OK);
  world.run_until_idle();
  EXPECT_EQ(observer->reports.size(), seen) << "a dropped registration removed both handlers";
}

// Each change of the playing state gives one event, so on and off read as 1, 0. The tail of the
// test separates a view that is gone from an observer that is removed.
TEST_F(ViewObservers, PlayingSoundBecomesEvent30WhileTheViewIsLive) {
  auto registration = observe_audio_state(entry, route());
  ASSERT_TRUE(registration);
  world.set_playing_audio(*entry.web_view, true);
  world.run_until_idle();
  world.set_playing_audio(*entry.web_view, false);
  world.run_until_idle();
  EXPECT_EQ(playing_flags(), (std::vector<int>{1, 0}));
  // The observer is still registered at this point; the lowered flag alone has to silence it.
  live->store(false);
  world.set_playing_audio(*entry.web_view, true);
  world.run_until_idle();
  EXPECT_EQ(playing_flags().size(), 2u) << "a gone view's target hears nothing";
  // Audio observers are taken off by this explicit call, where the find handlers above go when
  // their registration is destroyed.
  remove_audio_observers(*registration);
}

// The view is held muted while `forced` or `wanted` is set. enforce_view_mute applies that at
// once, and the mute-changed observer applies it again whenever the state changes. Changing the
// wish alone touches nothing until one of the two runs.
TEST_F(ViewObservers, AForcedMuteWinsOverAPageThatUnmutesItself) {
  auto registration = observe_audio_state(entry, route());
  ASSERT_TRUE(registration);
  // A new registration wishes for neither, so observing a view does not by itself mute it.
  EXPECT_FALSE(registration->wish->forced);
  EXPECT_FALSE(registration->wish->wanted);
  registration->wish->forced = true;
  // The observer reacts to changes only, and writing the wish raises none, so the new wish has to
  // be applied by hand.
  enforce_view_mute(*entry.web_view, *registration->wish);
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), true);
  // The page (or anything but the engine) unmutes the view: the change event mutes it again.
  ASSERT_EQ(audio().put_IsMuted(false), wv2::S_OK);
  // The unmute is accepted first and undone when its change event is delivered, so the state may
  // be read only after the queue has run.
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), true);
  // Without the force the wanted state holds: unmuted.
  registration->wish->forced = false;
  enforce_view_mute(*entry.web_view, *registration->wish);
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), false);
  registration->wish->wanted = true;
  ASSERT_EQ(audio().put_IsMuted(false), wv2::S_OK);  // no change, no event
  // The view is already unmuted, so the call above gives the observer nothing to react to; this
  // call is what brings the wanted mute about.
  enforce_view_mute(*entry.web_view, *registration->wish);
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), true);
  remove_audio_observers(*registration);
  // `wanted` is still true here. The unmute now stays because no observer is left to answer the
  // change.
  ASSERT_EQ(audio().put_IsMuted(false), wv2::S_OK);
  world.run_until_idle();
  EXPECT_EQ(audio().get_IsMuted(), false) << "removed observers hold nothing";
}

TEST_F(ViewObservers, WithoutTheSoundInterfaceThereIsNoRegistrationAndNoEvent) {
  // Withheld before observing, since the interface is asked for during registration.
  world.withhold(fake::Interface::WebView_8);
  EXPECT_FALSE(observe_audio_state(entry, route()));
  world.set_playing_audio(*entry.web_view, true);
  world.run_until_idle();
  EXPECT_TRUE(events.empty());
}

// ---- document requests ----------------------------------------------------------------------------------------------

wv2::Hr start(const DocumentNoteState& state, std::string uri, std::uint64_t id) {
  // Calls the handler with a made-up argument object, so the note rules can be tested without a
  // web view or a running queue.
  wv2::NavigationStartingArgs args(std::move(uri), false, false, id);
  return on_navigation_starting_note(state, args);
}

// Copies the notes out through the record's guarded access. value() throws if the record gives no
// access, which is why the test with a broken record reads through recover() instead.
NavigationNotes notes_of(const DocumentNoteState& state) {
  return state.record->with([](NavigationNotes& notes) { return notes; }).value();
}

// The first navigation that qualifies is kept with its id, and later ones with other ids do not
// replace it. A blank page is noted only when the state is blank_aware and no web navigation came
// before it. `started` goes up in every row, even where nothing else is noted.
TEST(NavigationNotesAlgorithm, BlankAndWebNavigationsAreNotedOnce) {
  struct Step {
    std::string uri;
    std::uint64_t id;
  };
  struct Case {
    const char* name;
    bool blank_aware;
    std::vector<Step> steps;
    NavigationNotes expected;
  };
  const std::string long_url = "https://a.test/" + std::string(8'192 - 15, 'x');
  const Case cases[] = {
      {"the first blank is noted", true, {{"about:blank", 1}}, {true, 1, false, 0, {}, true, false}},
      {"a second blank of another id is ignored", true, {{"about:blank", 1}, {"about:blank", 2}},
       {true, 1, false, 0, {}, true, false}},
      {"the same blank again", true, {{"about:blank", 1}, {"about:blank", 1}}, {true, 1, false, 0, {}, true, false}},
      {"blank unseen without blank_aware", false, {{"about:blank", 1}}, {false, 0, false, 0, {}, true, false}},
      {"the first web navigation is noted", true, {{"https://a.test/", 3}, {"http://b.test/", 4}},
       {false, 0, true, 3, {}, true, false}},
      {"a blank after web is not", true, {{"http://a.test/", 3}, {"about:blank", 4}},
       {false, 0, true, 3, {}, true, false}},
      {"other schemes change nothing", true, {{"file:///x", 3}, {"data:text/html,", 4}},
       {false, 0, false, 0, {}, true, false}},
      {"a URI of 8,192 characters is noted", true, {{long_url, 9}}, {false, 0, true, 9, {}, true, false}},
      {"one over is not", true, {{long_url + "y", 9}}, {false, 0, false, 0, {}, true, false}},
  };
  for (const Case& c : cases) {
    // A new record for each row, because the first noted navigation sticks and would decide the
    // rows after it.
    const DocumentNoteState state{std::make_shared<NavigationRecord>(), c.blank_aware};
    for (const Step& step : c.steps) EXPECT_EQ(start(state, step.uri, step.id), wv2::S_OK);
    EXPECT_EQ(notes_of(state), c.expected) << c.name;
  }
}

// Navigation 7 is noted first. Navigation 8 leaves the posted address alone, and a second start
// with id 7 clears it, since a redirect keeps the id and the earlier post no longer describes the
// document being loaded.
TEST(NavigationNotesAlgorithm, APostedUrlIsClearedOnlyByTheNotedNavigation) {
  const DocumentNoteState state{std::make_shared<NavigationRecord>(), true};
  (void)start(state, "https://a.test/", 7);
  // Planted directly, as no request handler is involved here.
  state.record->with([](NavigationNotes& notes) { notes.posted_url = "https://a.test/form"; }).value();
  (void)start(state, "https://b.test/", 8);
  EXPECT_EQ(notes_of(state).posted_url, "https://a.test/form") << "another navigation leaves it";
  (void)start(state, "https://a.test/after", 7);  // the noted navigation, redirected
  EXPECT_EQ(notes_of(state).posted_url, std::nullopt);
  EXPECT_EQ(notes_of(state).web_navigation_id, 7u);
}

// Neither record takes a note, not even `started`. A stopped record can still be read in the
// normal way; one whose callback threw can be reached only through recover().
TEST(NavigationNotesAlgorithm, AStoppedOrBrokenRecordNotesNothing) {
  const DocumentNoteState stopped{std::make_shared<NavigationRecord>(), true};
  stopped.record->with([](NavigationNotes& notes) { notes.stopped = true; }).value();
  (void)start(stopped, "https://a.test/", 1);
  EXPECT_EQ(notes_of(stopped), (NavigationNotes{false, 0, false, 0, {}, false, true}));

  const DocumentNoteState broken{std::make_shared<NavigationRecord>(), true};
  // An exception that leaves the callback reaches the caller and marks the record as broken from
  // then on.
  EXPECT_THROW(broken.record->with([](NavigationNotes&) -> int { throw 1; }), int);
  (void)start(broken, "https://a.test/", 1);
  // recover() still gives access to the notes. They equal a default NavigationNotes, so the
  // handler call above changed nothing and did not throw either.
  const auto notes = broken.record->recover([](NavigationNotes& n, bool) { return n; });
  EXPECT_EQ(notes, NavigationNotes{});
}

TEST_F(ViewObservers, DocumentRequestsNotePostsOfTopLevelWebDocuments) {
  auto registration = observe_document_requests(entry.web_view, true);
  ASSERT_TRUE(registration);
  // Reads through the registration on each call, so it must not be used after the drop at the end,
  // which empties registration->record.
  const auto notes = [&] { return registration->record->with([](NavigationNotes& n) { return n; }).value(); };
  world.page_request(*entry.web_view, "https://a.test/early", wv2::WebResourceContext::DOCUMENT, "POST");
  world.run_until_idle();
  EXPECT_EQ(notes().posted_url, std::nullopt) << "no web navigation yet";
  EXPECT_TRUE(notes().started);

  // From here on a web navigation is noted, the condition the early post above did not meet.
  load("https://a.test/");
  EXPECT_TRUE(notes().web_seen);
  world.page_request(*entry.web_view, "https://a.test/form", wv2::WebResourceContext::DOCUMENT, "POST");
  world.run_until_idle();
  EXPECT_EQ(notes().posted_url, "https://a.test/form");
  struct Case {
    const char* uri;
    wv2::WebResourceContext context;
    const char* method;
  };
  // Each row misses in one respect: the method, the kind of resource, the scheme, and a method
  // that merely begins with POST.
  const Case ignored[] = {
      {"https://a.test/get", wv2::WebResourceContext::DOCUMENT, "GET"},
      {"https://a.test/img", wv2::WebResourceContext::IMAGE, "POST"},
      {"ftp://a.test/doc", wv2::WebResourceContext::DOCUMENT, "POST"},
      {"https://a.test/long-method", wv2::WebResourceContext::DOCUMENT, "POSTPOSTPOSTPOSTPOSTPOSTPOSTPOSTX"},
  };
  for (const Case& c : ignored) {
    world.page_request(*entry.web_view, c.uri, c.context, c.method);
    world.run_until_idle();
    // The address noted before must survive, so a row that overwrote it and a row that cleared it
    // would both fail.
    EXPECT_EQ(notes().posted_url, "https://a.test/form") << c.uri;
  }
  // The filter covers plain http as well, and a later post replaces the earlier one.
  world.page_request(*entry.web_view, "http://a.test/put", wv2::WebResourceContext::DOCUMENT, "PUT");
  world.run_until_idle();
  // The method was PUT, so POST is not the only one noted; the GET above was not.
  EXPECT_EQ(notes().posted_url, "http://a.test/put");
  // The filter is exactly the web one for documents: a wider one would hand every request to the handler.
  EXPECT_EQ(entry.web_view->RemoveWebResourceRequestedFilter("http*://*", wv2::WebResourceContext::DOCUMENT),
            wv2::S_OK);

  // Dropping empties both members, so the registration afterwards holds neither the web view nor
  // the record.
  drop_document_request_registration(*registration);
  EXPECT_FALSE(registration->web_view);
  EXPECT_FALSE(registration->record);
}

TEST_F(ViewObservers, ADroppedRegistrationStopsItsRecordAndItsHandlers) {
  auto registration = observe_document_requests(entry.web_view, false);
  ASSERT_TRUE(registration);
  // A second owner of the record, needed because the drop clears the registration's own pointer
  // and the test reads the notes afterwards.
  auto record = registration->record;
  // The drop marks the record as stopped. The load and the post that follow would otherwise set
  // `started`, the web navigation and the posted address.
  drop_document_request_registration(*registration);
  load("https://a.test/");
  world.page_request(*entry.web_view, "https://a.test/form", wv2::WebResourceContext::DOCUMENT, "POST");
  world.run_until_idle();
  EXPECT_EQ(record->with([](NavigationNotes& n) { return n; }).value(),
            (NavigationNotes{false, 0, false, 0, {}, false, true}));
}

// Fails each of three registration steps in turn. Whichever step is refused, the caller gets that
// step's error, and a second attempt on the same view works normally.
TEST_F(ViewObservers, RefusedRegistrationsAreUndoneAndReturned) {
  struct Case {
    const char* member;
  };
  for (const Case c : {Case{"add_WebResourceRequested"}, Case{"add_NavigationStarting"},
                       Case{"AddWebResourceRequestedFilter"}}) {
    // A world for each row, separate from the fixture's, so that an injected failure and its
    // leftovers cannot reach the next row.
    fake::FakeWorld local;
    auto made_controller = fake_runtime::make_fake_controller(local);
    ASSERT_TRUE(made_controller);
    auto view = *made_controller->get_CoreWebView2();
    // Only the first call of the member fails, so the second registration below gets through the
    // same step.
    local.fail_call(c.member, 1, wv2::E_ACCESSDENIED, fake::FailAt::call);
    auto registration = observe_document_requests(view, true);
    ASSERT_FALSE(registration) << c.member;
    EXPECT_EQ(registration.error(), wv2::E_ACCESSDENIED) << c.member;
    // Nothing stays registered: a fresh registration is the only one that hears the next post.
    auto again = observe_document_requests(view, true);
    ASSERT_TRUE(again) << c.member;
    local.web().add(fake::Route::page("https://a.test/", "<title>t</title>"));
    ASSERT_EQ(view->Navigate("https://a.test/"), wv2::S_OK);
    local.run_until_idle();
    local.page_request(*view, "https://a.test/form", wv2::WebResourceContext::DOCUMENT, "POST");
    local.run_until_idle();
    EXPECT_EQ(again->record->with([](NavigationNotes& n) { return n.posted_url; }).value(), "https://a.test/form");
    // The ledger is checked last, after the registration is dropped, the controller closed and the
    // queue drained, so that what still stands in it was left by the refused attempt and not by
    // this one.
    drop_document_request_registration(*again);
    (void)made_controller->Close();
    local.run_until_idle();
    fake::expect_ledger_clean(local);
  }
}

// ---- page icon and resume -------------------------------------------------------------------------------------------

struct FetchedIcon {
  wv2::Hr hr;
  std::string png;
  // The address of the committed document the icon belongs to, not the address of the icon itself.
  std::string url;
};

// An icon change is followed only when a document is committed and the icon address is not empty.
// The image is then fetched and handed on together with the result code and the document's URL.
TEST_F(ViewObservers, AChangedIconOfACommittedDocumentIsFetchedAsPng) {
  std::vector<FetchedIcon> fetched;
  auto owner = std::make_shared<int>(1);
  // The owner is moved into the registration, so this weak pointer shows whether the handler still
  // keeps it alive without doing so itself.
  const std::weak_ptr<int> owner_seen = owner;
  auto registration = observe_favicon(entry, std::move(owner), route(),
                                      [&](wv2::Hr hr, std::string png, CommittedDocumentUrl committed,
                                          const ViewEventSink& sink) {
                                        EXPECT_EQ(sink.view, kView);
                                        fetched.push_back({hr, std::move(png), std::move(committed.url)});
                                      });
  ASSERT_TRUE(registration);
  EXPECT_FALSE(owner_seen.expired()) << "the handler holds the owner";
  const std::uint8_t pixel[4] = {10, 20, 30, 255};
  // Real PNG bytes of a single opaque pixel, so that the fetch has a valid image to deliver.
  const std::string png = nomvel::image::encode_png_rgba(pixel, 1, 1).value();
  world.web().add(fake::Route::page("https://a.test/icon.png", png));

  // The route for this icon already exists, so the fetch that does not happen is due to the
  // document and not to a failed load.
  world.change_favicon(*entry.web_view, "https://a.test/icon.png");
  world.run_until_idle();
  EXPECT_TRUE(fetched.empty()) << "no committed document yet";

  commit("https://a.test/page");
  world.change_favicon(*entry.web_view, "https://a.test/other.png");
  world.run_until_idle();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_TRUE(fetched[0].hr.failed()) << "an icon without a route fails, and the failure is handed on";
  world.change_favicon(*entry.web_view, "https://a.test/icon.png");
  world.run_until_idle();
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[1].hr, wv2::S_OK);
  // These four bytes open the PNG signature.
  EXPECT_TRUE(fetched[1].png.starts_with("\x89PNG"));
  EXPECT_EQ(fetched[1].url, "https://a.test/page");
  world.change_favicon(*entry.web_view, "");
  world.run_until_idle();
  EXPECT_EQ(fetched.size(), 2u) << "an empty icon address fetches nothing";

  // Destroying the registration has to remove the handler and release what it captured; both are
  // checked below.
  registration.reset();
  world.change_favicon(*entry.web_view, "https://a.test/icon.png");
  world.run_until_idle();
  EXPECT_EQ(fetched.size(), 2u) << "the dropped registration removed its handler";
  EXPECT_TRUE(owner_seen.expired()) << "and let go of the owner";
}

TEST_F(ViewObservers, WithoutTheIconInterfaceThereIsNoRegistration) {
  world.withhold(fake::Interface::WebView_15);
  auto owner = std::make_shared<int>(1);
  const std::weak_ptr<int> owner_seen = owner;
  // An empty callback is enough, as nothing gets registered. The owner was moved in and has to be
  // released on this path too, or a refused registration would keep it alive.
  EXPECT_FALSE(observe_favicon(entry, std::move(owner), route(), {}));
  EXPECT_TRUE(owner_seen.expired());
}

TEST_F(ViewObservers, ResumeWakesASuspendedViewAndAbsorbsFailures) {
  // WebView2 refuses to suspend a view that is still visible, so it is hidden first.
  ASSERT_EQ(controller->put_IsVisible(false), wv2::S_OK);
  auto* suspending = *entry.web_view->as_WebView_3();
  std::optional<bool> suspended;
  ASSERT_EQ(suspending->TrySuspend([&](wv2::Hr, bool done) { suspended = done; }), wv2::S_OK);
  world.run_until_idle();
  // An empty optional does not equal true, so this also fails if the completion was never called.
  ASSERT_EQ(suspended, true);
  resume_view(entry);
  EXPECT_EQ(suspending->get_IsSuspended(), false);

  world.withhold(fake::Interface::WebView_3);
  resume_view(entry);  // nothing to call, nothing fails
  // An entry without a web view: resume_view has to return before it touches the null pointer.
  resume_view(HostViewEntry{});
}

}  // namespace view_observers_test
