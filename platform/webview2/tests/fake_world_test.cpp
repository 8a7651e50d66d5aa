// The fake's own promises: virtual time, the exactly-once ledger, fault injection and the DevTools record.

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "nomvel/platform/webview2/fake/world.hpp"
#include "navigation_trace.hpp"

namespace fake_world_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;
using conformance::NavigationTrace;

// Each test makes calls on a fake world, runs its queue or advances its clock, and then compares
// what was raised, served or recorded with exact expectations. ViewFixture does the shared setup:
// it registers a few routes, opens one view and attaches a NavigationTrace. Fixtures derived from
// it add a request handler or take their cases from a table. Faults in the ledger have to be
// declared with expect_fault, or the fixture's teardown fails the test. Where a completion's code
// is awaited, kNotYet is the starting value that shows none has come.
constexpr Hr kNotYet{0x8000'000Au};

// One view of one environment, with the fake web's pages.
struct ViewFixture : FakeWorldTest {
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  NavigationTrace trace;

  void SetUp() override {
    world.web().add(Route::page("https://a.test/", "<title>A</title>alpha beta Alpha"));
    world.web().add(Route::page("https://b.test/", "<title>B</title>bravo"));
    // The delay is in virtual time, so this page arrives only when a test advances the clock by 30
    // seconds; running the queue until idle leaves it on the wire.
    world.web().add(Route::page("https://slow.test/", "<title>Slow</title>").delayed(30'000ms));
    world.web().add(Route::redirect("https://hop.test/", "https://b.test/"));
    world.web().add(Route::failing("https://down.test/", WebErrorStatus::HOST_NAME_NOT_RESOLVED));
    open(world, environment, controller, view);
    trace.attach(*view);
  }

  // Static, so that a test can open a view with a world or pointers of its own. The results go out
  // through references because ASSERT needs a function returning void. A further call on the same
  // world uses the same profile folder and gets the environment that is already open, with a new
  // controller and view.
  static void open(FakeWorld& w, std::shared_ptr<Environment>& env, std::shared_ptr<Controller>& ctl,
                   std::shared_ptr<WebView>& wv) {
    ASSERT_EQ(w.CreateCoreWebView2EnvironmentWithOptions({}, "/profiles/default", {},
                                                         [&](Hr hr, std::shared_ptr<Environment> e) {
                                                           ASSERT_EQ(hr, S_OK);
                                                           env = std::move(e);
                                                         }),
              S_OK);
    // The environment arrives through its handler, and the next call is made on it, so the queue
    // has to run between the two creations.
    w.run_until_idle();
    ASSERT_TRUE(env);
    ASSERT_EQ(env->CreateCoreWebView2Controller(HWND{7},
                                                [&](Hr hr, std::shared_ptr<Controller> c) {
                                                  ASSERT_EQ(hr, S_OK);
                                                  ctl = std::move(c);
                                                }),
              S_OK);
    w.run_until_idle();
    ASSERT_TRUE(ctl);
    wv = *ctl->get_CoreWebView2();
  }

  // ExecuteScript's answer after the queue ran dry: (code, JSON), or kNotYet when none came.
  std::pair<Hr, std::string> script(const std::string& expression) {
    // Stays as it is when the completion does not come, which is how the tests for dropped
    // completions notice it.
    std::pair<Hr, std::string> answer{kNotYet, {}};
    EXPECT_EQ(view->ExecuteScript(expression, [&](Hr hr, std::string json) { answer = {hr, std::move(json)}; }),
              S_OK);
    world.run_until_idle();
    return answer;
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Order and determinism.

// The same scenario in two worlds gives byte-equal traces of everything the fake raised.
TEST(FakeWorldDeterminism, TwoRunsTraceByteEqual) {
  // Builds a world of its own for each run, so no numbering or clock carries over. The pointers
  // are declared after the world and are therefore released before it.
  auto run = [] {
    FakeWorld w;
    w.web().add(Route::page("https://a.test/", "<title>A</title>"));
    w.web().add(Route::redirect("https://hop.test/", "https://a.test/").delayed(250ms));
    std::shared_ptr<Environment> env;
    std::shared_ptr<Controller> ctl;
    std::shared_ptr<WebView> wv;
    ViewFixture::open(w, env, ctl, wv);
    (void)wv->AddWebResourceRequestedFilter("https://img.test/*", WebResourceContext::IMAGE);
    (void)wv->add_WebResourceRequested([](WebView&, WebResourceRequestedEventArgs&) { return S_OK; });
    (void)wv->Navigate("https://hop.test/");
    (void)wv->ExecuteScript("document.title", [](Hr, std::string) {});
    w.page_request(*wv, "https://img.test/x.png", WebResourceContext::IMAGE);
    // One second is more than the redirect's 250ms delay, so the first navigation can get through
    // before the next one starts.
    w.advance(1s);
    (void)wv->Navigate("https://a.test/#again");
    w.run_until_idle();
    std::string joined;
    for (const std::string& line : w.trace()) joined += line + "\n";
    return joined;
  };
  const std::string first = run();
  // Two empty traces would be equal as well, so the first run must be seen to contain real events.
  // The id is still 1 after the redirect, because following it belongs to the same navigation.
  EXPECT_NE(first.find("NavigationStarting id=1 uri=https://a.test/ redirected"), std::string::npos) << first;
  EXPECT_EQ(run(), first);
}

// ---------------------------------------------------------------------------------------------------------------
// Time.

struct TimeCase {
  const char* url;
  int advance_ms;  // -1: run_until_idle only; -2: never step
  std::size_t completions;
  // Read only when completions is above 0; in the other rows it has no effect.
  bool success;
};

// The rows with 29'999 and 30'000 stand on either side of the delay that SetUp gives to slow.test.
constexpr TimeCase kTimeCases[] = {
    {"https://slow.test/", -2, 0, false},       // nothing happens without a step
    {"https://slow.test/", -1, 0, false},       // idle work does not move time
    {"https://slow.test/", 29'999, 0, false},   // one millisecond early
    {"https://slow.test/", 30'000, 1, true},    // exactly on time
    {"https://a.test/", -1, 1, true},           // no delay: done when idle
};

// The fixture already brings a test class as its base, so only the parameter interface is added;
// TestWithParam would bring in a second one.
struct TimeTest : ViewFixture, ::testing::WithParamInterface<TimeCase> {};

TEST_P(TimeTest, ADelayedRouteCompletesOnlyWhenTimeReachesIt) {
  const TimeCase& c = GetParam();
  ASSERT_EQ(view->Navigate(c.url), S_OK);
  if (c.advance_ms == -1) world.run_until_idle();
  if (c.advance_ms >= 0) world.advance(std::chrono::milliseconds(c.advance_ms));
  // Navigate by itself only queues work: even the starting event is not raised before the world is
  // stepped.
  if (c.advance_ms == -2) {
    EXPECT_TRUE(trace.lines.empty());
  }
  // Fatal, because the last trace line is read next and exists only if a navigation has completed.
  ASSERT_EQ(trace.completed_ids.size(), c.completions);
  if (c.completions > 0) {
    EXPECT_EQ(trace.lines.back().ends_with(" success"), c.success);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, TimeTest, ::testing::ValuesIn(kTimeCases));

// A navigation superseded while its response is still on the wire ends once; its late timer changes nothing.
TEST_F(ViewFixture, SupersededWhileDelayedEndsOnce) {
  ASSERT_EQ(view->Navigate("https://slow.test/"), S_OK);
  // Only 1'000 of the 30'000 ms have passed, so the first response is still outstanding when the
  // second navigation begins.
  world.advance(1'000ms);
  ASSERT_EQ(view->Navigate("https://a.test/"), S_OK);
  // Brings the clock to 61'000 ms, well past the moment the first response was due. The count of 2
  // then shows that its timer ended nothing a second time.
  world.advance(60'000ms);
  ASSERT_EQ(trace.completed_ids.size(), 2u);
  EXPECT_EQ(trace.completed_status[0], WebErrorStatus::OPERATION_CANCELED);
  EXPECT_EQ(*view->get_Source(), "https://a.test/");
}

// A failing route commits an error page and ends with its status.
TEST_F(ViewFixture, FailingRouteShowsAnErrorPage) {
  ASSERT_EQ(view->Navigate("https://down.test/"), S_OK);
  world.run_until_idle();
  EXPECT_EQ(trace.names(), (std::vector<std::string>{"NavigationStarting", "ContentLoading", "SourceChanged",
                                                     "NavigationCompleted"}));
  // The error page is a document with content of its own, so ContentLoading is raised and carries
  // a mark that sets it apart from a normal page.
  EXPECT_EQ(trace.lines[1], "ContentLoading 1 error-page");
  EXPECT_EQ(trace.completed_status.back(), WebErrorStatus::HOST_NAME_NOT_RESOLVED);
}

// ---------------------------------------------------------------------------------------------------------------
// Exactly once.

struct ProtocolFixture : ViewFixture {
  std::vector<std::shared_ptr<Deferral>> deferrals;
  void SetUp() override {
    ViewFixture::SetUp();
    // Its body differs from the handler's, so a test can tell who answered the request.
    world.web().add(Route::page("http://nomvel-media.example/known", "from the web"));
    // The star follows the dot directly, so the filter matches both the localhost and the example
    // host used below.
    ASSERT_EQ(view->AddWebResourceRequestedFilter("http://nomvel-media.*", WebResourceContext::ALL), S_OK);
    (void)view->add_WebResourceRequested([this](WebView&, WebResourceRequestedEventArgs& args) {
      deferrals.push_back(*args.GetDeferral());
      return args.put_Response(WebResourceResponse{200, "OK", "", "from the handler"});
    });
  }
};

TEST_F(ProtocolFixture, DeferralCompletedTwiceIsAFaultNamingTheMember) {
  // Declared before the fault happens. The name and kind have to match what the ledger records,
  // otherwise teardown reports the fault as undeclared and this one as missing.
  expect_fault("WebResourceRequested deferral", FaultKind::completed_twice);
  world.page_request(*view, "http://nomvel-media.localhost/a", WebResourceContext::IMAGE);
  world.run_until_idle();
  ASSERT_EQ(deferrals.size(), 1u);
  EXPECT_EQ(deferrals[0]->Complete(), S_OK);
  // The second Complete is refused and recorded, and the request keeps its first answer: served
  // has one entry with the handler's body.
  EXPECT_EQ(deferrals[0]->Complete(), E_UNEXPECTED);
  world.run_until_idle();
  const auto& served = world.served(*view);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0].fulfilled);
  EXPECT_EQ(served[0].body, "from the handler");
}

// One request whose deferral is dropped, with the answer that takes its place. The host in the uri
// decides between the two outcomes.
struct DropCase {
  const char* uri;
  int status;      // what the member's default answers
  bool fulfilled;  // the layer's own 404 on a made-up host, or continued
};
constexpr DropCase kDropCases[] = {
    {"http://nomvel-media.localhost/made-up", 404, true},  // a made-up host: never the network
    {"http://nomvel-media.example/known", 200, false},     // continued to what the web serves
};

struct DropTest : ProtocolFixture, ::testing::WithParamInterface<DropCase> {};

TEST_P(DropTest, DroppedDeferralAnswersTheDefaultAndIsAFault) {
  expect_fault("WebResourceRequested deferral", FaultKind::dropped_uncompleted);
  world.page_request(*view, GetParam().uri, WebResourceContext::FETCH);
  world.run_until_idle();
  ASSERT_EQ(deferrals.size(), 1u);
  // The list holds the references that keep the deferrals open, so emptying it destroys them.
  deferrals.clear();  // dropped uncompleted: the response put in the handler does not count
  world.run_until_idle();
  const auto& served = world.served(*view);
  ASSERT_EQ(served.size(), 1u);
  // For the made-up host this is a 404 given in place of the web. For the other host the request
  // goes on and finds the route added in SetUp, hence 200 and not fulfilled.
  EXPECT_EQ(served[0].fulfilled, GetParam().fulfilled);
  EXPECT_EQ(served[0].status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Defaults, DropTest, ::testing::ValuesIn(kDropCases));

// Many requests deferred and completed in reverse order: each is answered once, with its own answer (the ledger
// fails teardown on a double or a drop).
TEST_F(ViewFixture, DeferredRequestsCompletedInReverseAreEachAnsweredOnce) {
  constexpr std::size_t kRequests = 200;
  ASSERT_EQ(view->AddWebResourceRequestedFilter("http://nomvel-preview.localhost/*", WebResourceContext::ALL), S_OK);
  std::vector<std::pair<std::shared_ptr<WebResourceRequestedEventArgs>, std::shared_ptr<Deferral>>> held;
  (void)view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    // The event arguments are needed after the handler has returned, to put the response, so a
    // shared reference to them is kept beside the deferral.
    held.emplace_back(args.shared_from_this(), *args.GetDeferral());
    return S_OK;
  });
  for (std::size_t i = 0; i < kRequests; ++i) {
    world.page_request(*view, "http://nomvel-preview.localhost/n/" + std::to_string(i), WebResourceContext::FETCH);
  }
  world.run_until_idle();
  ASSERT_EQ(held.size(), kRequests);
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    // The body is the request's own uri. When body and uri are compared below, an answer given to
    // the wrong request shows at once.
    EXPECT_EQ(it->first->put_Response({200, "OK", "", it->first->get_Request()->uri}), S_OK);
    EXPECT_EQ(it->second->Complete(), S_OK);
  }
  world.run_until_idle();
  const auto& served = world.served(*view);
  ASSERT_EQ(served.size(), kRequests);
  for (const auto& request : served) {
    EXPECT_TRUE(request.fulfilled);
    EXPECT_EQ(request.status, 200);
    EXPECT_EQ(request.body, request.uri);
  }
}

// The blocker's one prepared response answers every request it refuses, each with exactly its status line and its
// two header lines and no body; requests it lets go reach the web.
TEST_F(ViewFixture, OnePreparedResponseAnswersManyRequestsExactlyAsMade) {
  world.web().add(Route::page("https://a.test/kept.png", "png"));
  // Made once, with no content, and put on each refused request, so any change left behind by the
  // first use would show in the second.
  const auto blocked = environment->CreateWebResourceResponse(std::nullopt, 403, "Blocked",
                                                               "Cache-Control: no-store\r\nContent-Length: 0");
  ASSERT_TRUE(blocked.has_value());
  ASSERT_EQ(view->AddWebResourceRequestedFilter("*", WebResourceContext::ALL), S_OK);
  (void)view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    if (args.get_Request()->uri.starts_with("https://ads.test/")) return args.put_Response(*blocked);
    // Returning without a response and without a deferral lets the request continue to the web.
    return S_OK;
  });
  // The request that is let through stands between the two refused ones, so indexes 0 and 2 of
  // served are refusals and index 1 comes from the web.
  for (const char* uri : {"https://ads.test/1.png", "https://a.test/kept.png", "https://ads.test/2.js"}) {
    world.page_request(*view, uri, WebResourceContext::IMAGE);
  }
  world.run_until_idle();
  const auto& served = world.served(*view);
  ASSERT_EQ(served.size(), 3u);
  for (const std::size_t refused : {0u, 2u}) {
    SCOPED_TRACE(served[refused].uri);
    EXPECT_TRUE(served[refused].fulfilled);
    EXPECT_EQ(served[refused].status, 403);
    EXPECT_EQ(served[refused].reason, "Blocked");
    // Compared as one string, so an added, missing or reordered header line fails the test.
    EXPECT_EQ(served[refused].headers, "Cache-Control: no-store\r\nContent-Length: 0");
    EXPECT_EQ(served[refused].body, "");
  }
  EXPECT_FALSE(served[1].fulfilled);
  EXPECT_EQ(served[1].status, 200);
  EXPECT_EQ(served[1].body, "png");
}

// Bodies both ways: a 64 KiB posted body reaches the handler whole, and a media element's range request is answered
// with 206 and its Content-Range as the handler made them.
TEST_F(ViewFixture, APostedBodyReachesTheHandlerWholeAndARangeIsAnsweredPartially) {
  const std::string posted(65'536, 'p');
  // A lone 0x80 byte is not valid UTF-8, so a body that was treated as text on the way would not
  // come back unchanged.
  const std::string sound(8'000, '\x80');
  // The end of a range counts as part of it: bytes 0 to 7999 are the 8'000 bytes of the body.
  const std::string range_headers = "Content-Type: audio/wav\r\nContent-Range: bytes 0-7999/8000";
  ASSERT_EQ(view->AddWebResourceRequestedFilter("http://nomvel-media.localhost/*", WebResourceContext::ALL), S_OK);
  // Optional entries keep a request without a body apart from one whose body is empty.
  std::vector<std::optional<std::string>> bodies;
  (void)view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    // Copied out of the arguments, as several fields are read from it.
    const WebResourceRequest request = *args.get_Request();
    bodies.push_back(request.content);
    if (request.method == "POST") return args.put_Response({200, "OK", "", "taken"});
    return args.put_Response({206, "Partial Content", range_headers, sound});
  });
  world.page_request(*view, WebResourceRequest{"http://nomvel-media.localhost/save", "POST", posted, ""},
                     WebResourceContext::FETCH);
  world.page_request(*view,
                     WebResourceRequest{"http://nomvel-media.localhost/a.wav", "GET", std::nullopt, "Range: bytes=0-"},
                     WebResourceContext::MEDIA);
  world.run_until_idle();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], posted);
  EXPECT_FALSE(bodies[1].has_value());
  const auto& served = world.served(*view);
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].body, "taken");
  EXPECT_EQ(served[1].status, 206);
  EXPECT_EQ(served[1].headers, range_headers);
  EXPECT_EQ(served[1].body, sound);
}

// The filters are a set: IMAGE and SCRIPT added and IMAGE removed raise only scripts; ALL raises every kind; once
// the view is closed a removal fails as the closed object's.
TEST_F(ViewFixture, TheFilterSetDecidesWhatIsRaised) {
  const std::string pattern = "https://a.test/r/*";
  std::vector<WebResourceContext> seen;
  (void)view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    seen.push_back(*args.get_ResourceContext());
    return S_OK;
  });
  // Sends one request of each kind with the same pattern and starts with an empty list, so seen
  // shows just the effect of the filters set at that moment.
  const auto load_both = [&] {
    seen.clear();
    world.page_request(*view, "https://a.test/r/i.png", WebResourceContext::IMAGE);
    world.page_request(*view, "https://a.test/r/s.js", WebResourceContext::SCRIPT);
    world.run_until_idle();
  };
  ASSERT_EQ(view->AddWebResourceRequestedFilter(pattern, WebResourceContext::IMAGE), S_OK);
  ASSERT_EQ(view->AddWebResourceRequestedFilter(pattern, WebResourceContext::SCRIPT), S_OK);
  ASSERT_EQ(view->RemoveWebResourceRequestedFilter(pattern, WebResourceContext::IMAGE), S_OK);
  // The filter is gone after the first removal, so a second one finds nothing to remove and says
  // so.
  EXPECT_EQ(view->RemoveWebResourceRequestedFilter(pattern, WebResourceContext::IMAGE), E_INVALIDARG);
  load_both();
  EXPECT_EQ(seen, std::vector<WebResourceContext>{WebResourceContext::SCRIPT});
  // Added while the SCRIPT filter is still there, so the script request now matches two filters.
  ASSERT_EQ(view->AddWebResourceRequestedFilter(pattern, WebResourceContext::ALL), S_OK);
  load_both();
  // The script appears once although two filters cover it: the filters decide whether a request is
  // raised, not how often.
  EXPECT_EQ(seen, (std::vector<WebResourceContext>{WebResourceContext::IMAGE, WebResourceContext::SCRIPT}));
  ASSERT_EQ(controller->Close(), S_OK);
  // The ALL filter is still set, so only the closed view explains the failure. The code also
  // differs from the E_INVALIDARG of an unknown filter.
  EXPECT_EQ(view->RemoveWebResourceRequestedFilter(pattern, WebResourceContext::ALL),
            HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

// The fixture's teardown check: an undeclared fault fails the test, and so does a declared one that never came.
TEST(FakeWorldLedger, UndeclaredAndMissingFaultsFailTheTest) {
  // A world of its own, because the fixture would run this same check on its ledger at teardown
  // and fail this test for good.
  FakeWorld w;
  w.ledger().record("WebResourceRequested deferral", FaultKind::dropped_uncompleted);
  // The failure is caught and has to be the only one with this text in it. The macro for non-fatal
  // failures may use local variables, which the fatal one may not.
  EXPECT_NONFATAL_FAILURE(expect_ledger_clean(w), "WebResourceRequested deferral: dropped uncompleted");
  // Declaring the fault already recorded settles it, so the next check has just the missing one
  // left to report.
  w.ledger().expect("WebResourceRequested deferral", FaultKind::dropped_uncompleted);
  w.ledger().expect("ExecuteScript completion", FaultKind::completion_dropped);
  EXPECT_NONFATAL_FAILURE(expect_ledger_clean(w), "declared but never seen: ExecuteScript completion");
}

// ---------------------------------------------------------------------------------------------------------------
// Faults.

struct FailCase {
  const char* member;
  // Counted from 1, for the named member alone.
  int nth;
  Hr hr;
  // Decides where the code shows: in the return value of the call, with no completion to follow,
  // or in the completion of a call that returned S_OK.
  FailAt at;
};
constexpr FailCase kFailCases[] = {
    {"ExecuteScript", 3, E_FAIL, FailAt::completion},
    {"ExecuteScript", 1, E_OUTOFMEMORY, FailAt::call},
    {"CallDevToolsProtocolMethod", 2, E_ACCESSDENIED, FailAt::completion},
    {"AddScriptToExecuteOnDocumentCreated", 1, E_UNEXPECTED, FailAt::completion},
};

struct FailTest : ViewFixture, ::testing::WithParamInterface<FailCase> {
  // Calls the member; the code the call answered and, when it was accepted, the completion's.
  std::pair<Hr, Hr> call(std::string_view member) {
    Hr completion = kNotYet;
    Hr returned = kNotYet;
    auto done = [&completion](Hr hr, std::string) { completion = hr; };
    // The member is chosen by name. A new name in the table needs a line here, otherwise both
    // codes stay kNotYet and the checks fail.
    if (member == "ExecuteScript") returned = view->ExecuteScript("1", done);
    if (member == "CallDevToolsProtocolMethod") returned = view->CallDevToolsProtocolMethod("Page.reload", "{}", done);
    if (member == "AddScriptToExecuteOnDocumentCreated") returned = view->AddScriptToExecuteOnDocumentCreated("1", done);
    world.run_until_idle();
    return {returned, completion};
  }
};

TEST_P(FailTest, TheNthCallOfAMemberFailsAndTheOthersDoNot) {
  const FailCase& c = GetParam();
  // Scripted so that the calls not chosen to fail can complete with S_OK; an unscripted method may
  // itself end in an error.
  world.cdp().on("Page.reload", [](const CdpCall&) { return nlohmann::json::object(); });
  world.fail_call(c.member, c.nth, c.hr, c.at);
  // Goes one call past the chosen one to show that the fault strikes once. With nth 3, calls 1, 2
  // and 4 succeed and call 3 fails.
  for (int n = 1; n <= c.nth + 1; ++n) {
    const auto [returned, completion] = call(c.member);
    if (n != c.nth) {
      EXPECT_EQ(returned, S_OK) << n;
      EXPECT_EQ(completion, S_OK) << n;
    } else if (c.at == FailAt::call) {
      EXPECT_EQ(returned, c.hr);
      EXPECT_EQ(completion, kNotYet) << "a refused call completes nothing";
    } else {
      EXPECT_EQ(returned, S_OK);
      EXPECT_EQ(completion, c.hr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Members, FailTest, ::testing::ValuesIn(kFailCases));

TEST_F(ViewFixture, DroppedCompletionNeverComesAndIsRecorded) {
  expect_fault("ExecuteScript completion", FaultKind::completion_dropped);
  world.drop_completion("ExecuteScript", 1);
  // The call is accepted, but its completion never comes, so script returns its starting value.
  // The next line shows that only the first completion was dropped.
  EXPECT_EQ(script("1").first, kNotYet);
  EXPECT_EQ(script("1").first, S_OK);
}

TEST_F(ViewFixture, DelayedCompletionComesAfterItsDelayAndLaterOnesInLine) {
  // Only the first call is delayed; the second one is there to show that it does not queue up
  // behind it.
  world.delay_completion("AddScriptToExecuteOnDocumentCreated", 1, std::chrono::milliseconds(2'500));
  std::vector<std::string> answered;
  for (const char* source : {"late();", "next();"}) {
    ASSERT_EQ(view->AddScriptToExecuteOnDocumentCreated(
                  source, [&answered, source](Hr, std::string) { answered.emplace_back(source); }),
              S_OK);
  }
  world.run_until_idle();
  EXPECT_EQ(answered, std::vector<std::string>{"next();"});
  // One millisecond short of the 2'500 ms, so the delayed answer must still be missing; the next
  // step of 1 ms brings it.
  world.advance(std::chrono::milliseconds(2'499));
  EXPECT_EQ(answered.size(), 1u);
  world.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(answered, (std::vector<std::string>{"next();", "late();"}));
}

// A withheld group answers E_NOINTERFACE through its accessor; the rest stay offered.
TEST_F(ViewFixture, WithheldInterfacesAnswerNoInterface) {
  // The view and the environment were already open at this point, so the fake has to look at what
  // is withheld when the accessor is asked, not when the object is made.
  world.withhold(Interface::WebView_13);
  world.withhold(Interface::Settings9);
  world.withhold(Interface::Environment5);
  EXPECT_EQ(view->as_WebView_13().error(), E_NOINTERFACE);
  EXPECT_EQ((*view->get_Settings())->as_Settings9().error(), E_NOINTERFACE);
  EXPECT_EQ(environment->as_Environment5().error(), E_NOINTERFACE);
  // Other groups of the same objects, including later and earlier ones, to show that withholding
  // takes away just the group it names.
  EXPECT_TRUE(view->as_WebView_10().has_value());
  EXPECT_TRUE((*view->get_Settings())->as_Settings3().has_value());
  EXPECT_TRUE(environment->as_Environment8().has_value());
  EXPECT_TRUE(controller->as_Controller2().has_value());
}

// Settings whose read-back stays TRUE after a put of FALSE, as a runtime that silently ignores the put.
TEST_F(ViewFixture, StickySettingsReadBackTrue) {
  world.make_sticky(StickySetting::AreBrowserAcceleratorKeysEnabled);
  world.make_sticky(StickySetting::IsGeneralAutofillEnabled);
  auto settings = *view->get_Settings();
  Settings3& s3 = **settings->as_Settings3();
  Settings4& s4 = **settings->as_Settings4();
  // The put reports success although the value will not change, so only reading it back reveals
  // the difference.
  EXPECT_EQ(s3.put_AreBrowserAcceleratorKeysEnabled(false), S_OK);
  EXPECT_EQ(s4.put_IsGeneralAutofillEnabled(false), S_OK);
  // Not made sticky, so it serves as the control: on the same Settings4 object this put does take
  // effect.
  EXPECT_EQ(s4.put_IsPasswordAutosaveEnabled(false), S_OK);
  EXPECT_TRUE(*s3.get_AreBrowserAcceleratorKeysEnabled());
  EXPECT_TRUE(*s4.get_IsGeneralAutofillEnabled());
  EXPECT_FALSE(*s4.get_IsPasswordAutosaveEnabled());
}

// A stale answer: asked on the old document, delivered after the next navigation, evaluated there.
TEST_F(ViewFixture, StaleScriptAnswerComesAfterTheNextNavigation) {
  // The same expression has one answer for each document, so the JSON tells which document it was
  // evaluated on.
  world.page().answer("document.title", "\"A\"", "https://a.test/");
  world.page().answer("document.title", "\"B\"", "https://b.test/");
  ASSERT_EQ(view->Navigate("https://a.test/"), S_OK);
  world.run_until_idle();
  // Applies to one answer, so the script at the end of the test is answered in the normal way
  // again.
  world.hold_stale_answer(1);
  std::vector<std::string> order;
  (void)view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
    order.push_back("completed");
    return S_OK;
  });
  ASSERT_EQ(view->ExecuteScript("document.title", [&](Hr hr, std::string json) {
    EXPECT_EQ(hr, S_OK);
    order.push_back("answer " + json);
  }),
            S_OK);
  world.run_until_idle();
  // Not even an idle queue releases the held answer; it takes another navigation.
  EXPECT_TRUE(order.empty());
  ASSERT_EQ(view->Navigate("https://b.test/"), S_OK);
  world.run_until_idle();
  // The answer comes after b.test has completed and still says A, the title of the document that
  // was left. Code that relies on an answer's timing would take it for the new page's title.
  EXPECT_EQ(order, (std::vector<std::string>{"completed", "answer \"A\""}));
  EXPECT_EQ(script("document.title").second, "\"B\"");
}

struct ExitCase {
  BrowserProcessExitKind kind;
};
constexpr ExitCase kExitCases[] = {{BrowserProcessExitKind::NORMAL}, {BrowserProcessExitKind::FAILED}};

struct ExitTest : ViewFixture, ::testing::WithParamInterface<ExitCase> {};

// The browser's exit: each view's ProcessFailed, its open navigation ended, then BrowserProcessExited with the kind
// and the browser's process id; the views are dead after it.
TEST_P(ExitTest, BrowserExitReachesViewsThenTheEnvironment) {
  std::vector<std::string> seen;
  (void)view->add_ProcessFailed([&](WebView&, ProcessFailedEventArgs& args) {
    seen.push_back("ProcessFailed " + std::to_string(static_cast<int>(*args.get_ProcessFailedKind())));
    return S_OK;
  });
  Environment5& env5 = **environment->as_Environment5();
  (void)env5.add_BrowserProcessExited([&](Environment&, BrowserProcessExitedEventArgs& args) {
    seen.push_back("Exited " + std::to_string(static_cast<int>(*args.get_BrowserProcessExitKind())) + " " +
                   std::to_string(*args.get_BrowserProcessId()));
    return S_OK;
  });
  // Read while the browser is still running, because the view refuses calls once the browser has
  // exited.
  const std::uint32_t pid = *view->get_BrowserProcessId();
  ASSERT_EQ(view->Navigate("https://slow.test/"), S_OK);
  // Running until idle does not move the clock, so the slow page is still loading when the browser
  // goes away.
  world.run_until_idle();
  world.exit_browser(*environment, GetParam().kind);
  world.run_until_idle();
  // The view hears first and the environment last. The 0 is the kind for the end of the browser
  // process and is the same for both parameters; only the exit kind varies.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "ProcessFailed 0",
                      "Exited " + std::to_string(static_cast<int>(GetParam().kind)) + " " + std::to_string(pid)}));
  // The open navigation is not left hanging: it ends once, as cancelled, although its response
  // never arrived.
  ASSERT_EQ(trace.completed_ids.size(), 1u);
  EXPECT_EQ(trace.completed_status[0], WebErrorStatus::OPERATION_CANCELED);
  EXPECT_EQ(view->Navigate("https://a.test/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_TRUE((*environment->as_Environment8())->GetProcessInfos()->empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExitTest, ::testing::ValuesIn(kExitCases));

TEST_F(ViewFixture, RendererCrashFailsScriptsUntilTheNextDocument) {
  std::vector<ProcessFailedKind> kinds;
  (void)view->add_ProcessFailed([&](WebView&, ProcessFailedEventArgs& args) {
    kinds.push_back(*args.get_ProcessFailedKind());
    return S_OK;
  });
  ASSERT_EQ(view->Navigate("https://a.test/"), S_OK);
  world.run_until_idle();
  world.crash_renderer(*view);
  world.run_until_idle();
  EXPECT_EQ(kinds, std::vector<ProcessFailedKind>{ProcessFailedKind::RENDER_PROCESS_EXITED});
  // The script is answered with a failure and is not left waiting, unlike on a hung renderer.
  EXPECT_EQ(script("0").first, E_FAIL);
  // A reload brings a new document, and scripts work again with no further call to repair the
  // view.
  ASSERT_EQ(view->Reload(), S_OK);
  world.run_until_idle();
  EXPECT_EQ(script("0").first, S_OK);
}

// Two views of one browser: a renderer's crash is told to its own view only, and a navigation brings that view's page
// back; the browser's end is told once to each view, then FAILED to the environment, and a script the hung view
// still owed is answered.
TEST_F(ViewFixture, ACrashIsToldToItsViewAloneAndTheBrowsersEndToEveryViewOnce) {
  std::shared_ptr<Controller> other_controller;
  ASSERT_EQ(environment->CreateCoreWebView2Controller(HWND{8}, [&](Hr, std::shared_ptr<Controller> made) {
    other_controller = std::move(made);
  }),
            S_OK);
  world.run_until_idle();
  ASSERT_TRUE(other_controller);
  std::shared_ptr<WebView> other = *other_controller->get_CoreWebView2();
  std::vector<std::string> told;
  // The same handler goes on both views, with the name captured by value, so each line in told
  // says which view heard the event.
  for (const auto& [name, each] : {std::pair{"first", view}, std::pair{"other", other}}) {
    (void)each->add_ProcessFailed([&told, name](WebView&, ProcessFailedEventArgs& args) {
      told.push_back(std::string(name) + " " + std::to_string(static_cast<int>(*args.get_ProcessFailedKind())));
      return S_OK;
    });
  }
  (void)(*environment->as_Environment5())->add_BrowserProcessExited([&](Environment&, BrowserProcessExitedEventArgs& a) {
    told.push_back("environment " + std::to_string(static_cast<int>(*a.get_BrowserProcessExitKind())));
    return S_OK;
  });
  ASSERT_EQ(view->Navigate("https://a.test/"), S_OK);
  ASSERT_EQ(other->Navigate("https://b.test/"), S_OK);
  world.run_until_idle();

  world.crash_renderer(*view);
  world.run_until_idle();
  // Only the crashed view is told; the 1 is the kind for the exit of a renderer process.
  EXPECT_EQ(told, std::vector<std::string>{"first 1"});
  // The trace is attached to the first view and already holds its earlier navigation, so the test
  // counts from here.
  const std::size_t completed_before = trace.completed_ids.size();
  ASSERT_EQ(view->Navigate("https://a.test/"), S_OK);
  world.run_until_idle();
  ASSERT_EQ(trace.completed_ids.size(), completed_before + 1);
  // A successful navigation has no web error to name, so its status reads UNKNOWN.
  EXPECT_EQ(trace.completed_status.back(), WebErrorStatus::UNKNOWN);
  EXPECT_EQ(*view->get_DocumentTitle(), "A");
  EXPECT_EQ(script("0").first, S_OK);

  // The hang belongs to the other view, whose script then stays unanswered until the browser's
  // exit settles it.
  world.hang_renderer(*other);
  std::optional<Hr> owed;
  ASSERT_EQ(other->ExecuteScript("0", [&](Hr hr, std::string) { owed = hr; }), S_OK);
  world.run_until_idle();
  EXPECT_FALSE(owed.has_value());
  // Drops the line of the earlier crash, so that the next comparison holds only what the browser's
  // end sends.
  told.clear();
  world.exit_browser(*environment, BrowserProcessExitKind::FAILED);
  world.run_until_idle();
  // The first view hears of this exit too, although its renderer had crashed before, and the
  // environment comes after both views.
  EXPECT_EQ(told, (std::vector<std::string>{"first 0", "other 0", "environment 1"}));
  ASSERT_TRUE(owed.has_value());
  // Any failing code will do; what counts is that the caller gets an answer instead of waiting
  // forever.
  EXPECT_TRUE(owed->failed());
}

// An unresponsive renderer: ProcessFailed, and script answers wait until it recovers (the liveness probe).
TEST_F(ViewFixture, UnresponsiveRendererHoldsScriptAnswers) {
  world.page().answer("0", "0");
  std::vector<ProcessFailedKind> kinds;
  (void)view->add_ProcessFailed([&](WebView&, ProcessFailedEventArgs& args) {
    kinds.push_back(*args.get_ProcessFailedKind());
    return S_OK;
  });
  world.hang_renderer(*view);
  // Exactly the wait, which is enough because the view is visible and nothing has answered in the
  // meantime.
  world.advance(kUnresponsiveAfter);
  EXPECT_EQ(kinds, std::vector<ProcessFailedKind>{ProcessFailedKind::RENDER_PROCESS_UNRESPONSIVE});
  std::optional<std::string> probe;
  ASSERT_EQ(view->ExecuteScript("0", [&](Hr, std::string json) { probe = json; }), S_OK);
  // Time alone does not release the answer; that takes the recovery below, after which the
  // scripted reply arrives.
  world.advance(5'000ms);
  EXPECT_FALSE(probe.has_value());
  world.recover_renderer(*view);
  world.run_until_idle();
  EXPECT_EQ(probe, "0");
}

// ---------------------------------------------------------------------------------------------------------------
// The DevTools record.

TEST_F(ViewFixture, ProtocolCallsAreRecordedOnTheCallerSession) {
  world.cdp().on("Page.reload", [](const CdpCall&) { return nlohmann::json::object(); });
  std::optional<std::pair<Hr, std::string>> reload, unscripted;
  ASSERT_EQ(view->CallDevToolsProtocolMethod("Page.reload", "{\"ignoreCache\":true}",
                                             [&](Hr hr, std::string json) { reload = {hr, json}; }),
            S_OK);
  ASSERT_EQ(view->CallDevToolsProtocolMethod("Nowhere.toBeFound", "{\"frameId\":\"F\"}",
                                             [&](Hr hr, std::string json) { unscripted = {hr, json}; }),
            S_OK);
  world.run_until_idle();
  // Both calls are recorded, the one without a scripted answer as well. A total of 2 also shows
  // that opening the view recorded none.
  ASSERT_EQ(world.cdp().calls().size(), 2u);
  const CdpCall& call = world.cdp().calls()[0];
  EXPECT_EQ(call.method, "Page.reload");
  // The text is kept exactly as it was passed, beside the parsed form in params, so a test can
  // check either spelling or meaning.
  EXPECT_EQ(call.params_json, "{\"ignoreCache\":true}");
  EXPECT_EQ(call.params, (nlohmann::json{{"ignoreCache", true}}));
  EXPECT_EQ(call.session, CdpSession::caller);
  EXPECT_EQ(call.view, world.view_number(*view));
  EXPECT_EQ(reload, (std::pair<Hr, std::string>{S_OK, "{}"}));
  ASSERT_TRUE(unscripted.has_value());
  EXPECT_EQ(unscripted->first, E_FAIL);
  // The error object reaches the caller as the completion's JSON together with E_FAIL, and its
  // message names the method.
  EXPECT_EQ(unscripted->second, "{\"code\":-32601,\"message\":\"'Nowhere.toBeFound' wasn't found\"}");
}

// The history answer is the layer's own record, readable by the engine's reader of the protocol's shape.
TEST_F(ViewFixture, NavigationHistoryAnswersTheViewsEntries) {
  ASSERT_EQ(view->Navigate("https://a.test/"), S_OK);
  world.run_until_idle();
  ASSERT_EQ(view->Navigate("https://b.test/"), S_OK);
  world.run_until_idle();
  // Going back moves the current position but keeps the later entry, so the answer still has two
  // entries, with index 0 as the current one.
  ASSERT_EQ(view->GoBack(), S_OK);
  world.run_until_idle();
  std::string answer;
  ASSERT_EQ(view->CallDevToolsProtocolMethod("Page.getNavigationHistory", "{}",
                                             [&](Hr hr, std::string json) {
                                               EXPECT_EQ(hr, S_OK);
                                               answer = std::move(json);
                                             }),
            S_OK);
  world.run_until_idle();
  // Read with the engine's own reader rather than by picking out fields, so an answer in a shape
  // that it cannot take fails here.
  const auto history = nomvel::json::read<NavigationHistory>(answer, nomvel::json::work_conventions);
  ASSERT_TRUE(history.has_value()) << answer;
  EXPECT_EQ(history->current_index, 0);
  ASSERT_EQ(history->entries.size(), 2u);
  EXPECT_EQ(history->entries[0].url, "https://a.test/");
  EXPECT_EQ(history->entries[1].title, "B");
  // Index 0 of two entries leaves one to go forward to and none to go back to, so the view's own
  // flags have to agree with the protocol's answer.
  EXPECT_TRUE(*view->get_CanGoForward());
  EXPECT_FALSE(*view->get_CanGoBack());
}

// Events of the caller session reach the receivers of their name only.
TEST_F(ViewFixture, ProtocolEventsReachTheirReceivers) {
  // No Runtime.enable is needed here, because emit_cdp_event raises the event directly.
  auto receiver = *view->GetDevToolsProtocolEventReceiver("Runtime.executionContextCreated");
  std::vector<std::string> params;
  (void)receiver->add_DevToolsProtocolEventReceived([&](WebView&, DevToolsProtocolEventReceivedEventArgs& args) {
    params.push_back(*args.get_ParameterObjectAsJson());
    return S_OK;
  });
  world.emit_cdp_event(*view, "Runtime.executionContextCreated", "{\"context\":{\"id\":1}}");
  // Sent on the same view under another name; the single entry in params shows that it did not
  // reach this receiver.
  world.emit_cdp_event(*view, "Page.frameNavigated", "{}");
  world.run_until_idle();
  EXPECT_EQ(params, std::vector<std::string>{"{\"context\":{\"id\":1}}"});
}

// A filter covers the requests of the senders its kinds name: the plain filter only the document's (a dedicated
// worker's included), a worker kind only that worker's; a filter is removed with the kinds it was added with.
TEST_F(ViewFixture, FilterSourceKindsDecideWhoseRequestsAreRaised) {
  using Kinds = WebResourceRequestSourceKinds;
  // The kinds a filter is added with, the kind of sender that makes a request, and whether the
  // handler is to see it.
  struct Case {
    Kinds filter;
    Kinds sender;
    bool raised;
  };
  constexpr Case kCases[] = {
      {Kinds::DOCUMENT, Kinds::DOCUMENT, true},           {Kinds::DOCUMENT, Kinds::SHARED_WORKER, false},
      {Kinds::SHARED_WORKER, Kinds::SHARED_WORKER, true}, {Kinds::SHARED_WORKER, Kinds::DOCUMENT, false},
      {Kinds::SHARED_WORKER, Kinds::SERVICE_WORKER, false}, {Kinds::SERVICE_WORKER, Kinds::SERVICE_WORKER, true},
      {Kinds::DOCUMENT | Kinds::SERVICE_WORKER, Kinds::SERVICE_WORKER, true}, {Kinds::ALL, Kinds::SHARED_WORKER, true},
  };
  WebView_22* filters = *view->as_WebView_22();
  const std::string pattern = "http://nomvel-worker.localhost/*";
  int raised = 0;
  (void)view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs&) {
    ++raised;
    return S_OK;
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << static_cast<std::uint32_t>(c.filter) << " / " << static_cast<std::uint32_t>(c.sender));
    ASSERT_EQ(filters->AddWebResourceRequestedFilterWithRequestSourceKinds(pattern, WebResourceContext::ALL, c.filter),
              S_OK);
    raised = 0;
    // Uri, pattern and resource context are the same in all rows, so the sender's kind alone
    // decides the outcome.
    world.page_request(*view, "http://nomvel-worker.localhost/a", WebResourceContext::FETCH, "GET", c.sender);
    world.run_until_idle();
    EXPECT_EQ(raised, c.raised ? 1 : 0);
    // The removal without kinds stands for DOCUMENT. On a DOCUMENT filter it would succeed and
    // leave nothing for the removal below, so that row is skipped; on the others it must find no
    // match.
    if (c.filter != Kinds::DOCUMENT) {
      EXPECT_EQ(view->RemoveWebResourceRequestedFilter(pattern, WebResourceContext::ALL), E_INVALIDARG);
    }
    // Takes the filter away again, so that the next row is judged by its own filter alone.
    ASSERT_EQ(filters->RemoveWebResourceRequestedFilterWithRequestSourceKinds(pattern, WebResourceContext::ALL, c.filter),
              S_OK);
  }
  ASSERT_EQ(controller->Close(), S_OK);
  EXPECT_EQ(filters->AddWebResourceRequestedFilterWithRequestSourceKinds(pattern, WebResourceContext::ALL,
                                                                        Kinds::SHARED_WORKER),
            HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

// Each renderer lists the frame it serves under the number the view's get_FrameId answers; the browser and the GPU
// process serve none; a closed view's renderer is gone from the list.
TEST_F(ViewFixture, ExtendedProcessInfosListEachRenderersFrames) {
  std::shared_ptr<Environment> env;
  std::shared_ptr<Controller> second_controller;
  std::shared_ptr<WebView> second;
  // Opens a second view on the same world and profile folder, which is why the environment it gets
  // is the one from SetUp.
  open(world, env, second_controller, second);
  ASSERT_EQ(env, environment);
  // Runs the query to its end and returns a fresh list. The done flag tells an empty answer apart
  // from a completion that did not come.
  const auto query = [&] {
    std::vector<ProcessExtendedInfo> infos;
    bool done = false;
    EXPECT_EQ((*environment->as_Environment13())->GetProcessExtendedInfos([&](Hr hr, std::vector<ProcessExtendedInfo> got) {
      EXPECT_EQ(hr, S_OK);
      infos = std::move(got);
      done = true;
    }),
              S_OK);
    world.run_until_idle();
    EXPECT_TRUE(done);
    return infos;
  };
  // Groups the frame ids by the process id of their renderer and checks on the way that other
  // processes list no frames. A renderer without frames gets no entry, so the size of the map
  // counts the renderers that serve one.
  const auto frames_of = [](const std::vector<ProcessExtendedInfo>& infos) {
    std::map<std::int32_t, std::vector<std::uint32_t>> by_renderer;
    for (const ProcessExtendedInfo& info : infos) {
      if (info.process_info.kind != ProcessKind::RENDERER) {
        EXPECT_TRUE(info.associated_frame_infos.empty());
        continue;
      }
      for (const FrameInfo& frame : info.associated_frame_infos) by_renderer[info.process_info.process_id].push_back(frame.frame_id);
    }
    return by_renderer;
  };
  const std::uint32_t first_id = *(*view->as_WebView_20())->get_FrameId();
  const std::uint32_t second_id = *(*second->as_WebView_20())->get_FrameId();
  auto frames = frames_of(query());
  ASSERT_EQ(frames.size(), 2u);
  std::vector<std::uint32_t> all;
  for (const auto& [pid, ids] : frames) {
    // One frame in each of the two entries means that the views do not share a renderer.
    EXPECT_EQ(ids.size(), 1u);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  // The map is ordered by process id, which says nothing about which view came first, so the ids
  // are sorted before they are compared.
  std::ranges::sort(all);
  EXPECT_EQ(all, (std::vector<std::uint32_t>{std::min(first_id, second_id), std::max(first_id, second_id)}));
  ASSERT_EQ(second_controller->Close(), S_OK);
  world.run_until_idle();
  frames = frames_of(query());
  ASSERT_EQ(frames.size(), 1u);
  // Closing the second view removes its renderer and leaves the first view's frame under the id it
  // had before.
  EXPECT_EQ(frames.begin()->second, std::vector<std::uint32_t>{first_id});
}

}  // namespace fake_world_test

// ---------------------------------------------------------------------------------------------------------------
// The view's window: where its page is on the screen, and the order a view is taken down in.

namespace fake_world_test {

using nomvel::platform::win32::POINT;

// The page learns where it is when it is created, given a new parent or moved within it, and when the host says its
// parent moved; a host move alone leaves it where it was.
TEST_F(ViewFixture, APageKnowsItsScreenPlaceOnlyOnceTheHostTellsIt) {
  // The desktop as the world sees it: window number to the place of its corner. The lookup reads
  // this map by reference, so a later change here moves the window without telling the page.
  std::map<std::uint64_t, POINT> places{{7, POINT{100, 50}}, {8, POINT{900, 10}}};
  world.set_window_places([&](HWND window) -> std::optional<POINT> {
    const auto found = places.find(static_cast<std::uint64_t>(window));
    if (found == places.end()) return std::nullopt;
    return found->second;
  });
  // Asks the page itself, through the view member that script uses.
  const auto place = [&] { return script("screenX").second + "," + script("screenY").second; };
  std::shared_ptr<Controller> placed;
  // The view from SetUp was created before the places were known, so a new one is made on the same
  // window.
  ASSERT_EQ(environment->CreateCoreWebView2Controller(HWND{7}, [&](Hr, std::shared_ptr<Controller> c) {
    placed = std::move(c);
  }),
            S_OK);
  world.run_until_idle();
  ASSERT_TRUE(placed);
  // Replaces the fixture's view, otherwise script would go on asking the page of the first
  // controller.
  view = *placed->get_CoreWebView2();
  EXPECT_EQ(place(), "100,50");

  struct Step {
    const char* what;
    std::function<Hr()> act;
    const char* expected;
  };
  // The steps build on one another. Bounds at 10,20 in a window at 100,50 give 110,70. Moving the
  // window to 300,200 changes nothing until the controller is told, which gives 310,220. The
  // parent at 900,10 then gives 910,30, with the bounds kept.
  const Step steps[] = {
      {"bounds", [&] { return placed->put_Bounds(RECT{10, 20, 110, 120}); }, "110,70"},
      {"host moved, not told", [&] { places[7] = POINT{300, 200}; return S_OK; }, "110,70"},
      {"told", [&] { return placed->NotifyParentWindowPositionChanged(); }, "310,220"},
      {"new parent", [&] { return placed->put_ParentWindow(HWND{8}); }, "910,30"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Fatal, because the later steps start from the state this one leaves behind.
    ASSERT_EQ(step.act(), S_OK);
    EXPECT_EQ(place(), step.expected);
  }
  EXPECT_EQ(placed->Close(), S_OK);
  EXPECT_EQ(placed->NotifyParentWindowPositionChanged(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

// A controller closes before its container is destroyed; the other way round is a fault naming Close, unless Close
// had failed before and is retried.
TEST_F(ViewFixture, ClosingAViewAfterItsContainerWasDestroyedIsAFault) {
  // The windows that exist. Erasing 7 stands for the destruction of the container, as the lookup
  // then finds no place for it.
  std::set<std::uint64_t> alive{7};
  world.set_window_places([&](HWND window) -> std::optional<POINT> {
    if (!alive.contains(static_cast<std::uint64_t>(window))) return std::nullopt;
    return POINT{};
  });
  ASSERT_EQ(controller->Close(), S_OK);  // in order: nothing recorded
  alive.erase(7);

  std::shared_ptr<Environment> other_environment;
  std::shared_ptr<Controller> late;
  std::shared_ptr<WebView> late_view;
  // The container has to exist again while the next view is opened in it; only the close is meant
  // to come too late.
  alive.insert(7);
  open(world, other_environment, late, late_view);
  alive.erase(7);
  // Covers the late close alone. The retried close below must record nothing, or teardown would
  // report a fault that was not declared.
  expect_fault("Close", FaultKind::container_gone);
  // The close succeeds even so; the wrong order shows in the ledger and not in the returned code.
  EXPECT_EQ(late->Close(), S_OK);

  std::shared_ptr<Controller> retried;
  std::shared_ptr<WebView> retried_view;
  alive.insert(7);
  open(world, other_environment, retried, retried_view);
  // The count runs over all controllers of this world: the fixture's Close was the first and the
  // late one the second, so the third is the first attempt on the retried controller.
  world.fail_call("Close", 3, E_FAIL, FailAt::call);
  EXPECT_EQ(retried->Close(), E_FAIL);
  // The container goes only after a Close was tried and failed, and that earlier attempt is what
  // keeps the retry from being recorded.
  alive.erase(7);
  EXPECT_EQ(retried->Close(), S_OK);
}

}  // namespace fake_world_test
