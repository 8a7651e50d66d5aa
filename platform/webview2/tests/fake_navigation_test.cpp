// Navigations and history on the fake: vetoes, redirects, error statuses, documents without a request, fragments,
// history steps, the string and request forms of Navigate, the close request and error pages.

#include "navigation_trace.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/net_errors.hpp"

namespace fake_navigation_test {

using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;
using conformance::NavigationTrace;

// Sends a view through navigations on the fake world and compares the recorded events, statuses
// and source with what a browser would report. The fixture serves three pages, creates the view
// and attaches the trace before the first navigation, so no event is missed. Tests usually clear
// the trace's lines, navigate, let the world settle and then compare. The completed ids and
// statuses are not cleared with the lines and grow through a whole test, which is why the latest
// entry is read from their end.
struct Navigations : FakeWorldTest {
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  NavigationTrace trace;

  void SetUp() override {
    for (const char* name : {"a", "b", "c"}) {
      world.web().add(Route::page(std::string("https://site.test/") + name,
                                  std::string("<title>Page ") + name + "</title>"));
    }
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions({}, "/profiles/navigation", {},
                                                             [&](Hr, std::shared_ptr<Environment> made) {
                                                               environment = std::move(made);
                                                             }),
              S_OK);
    world.run_until_idle();
    ASSERT_EQ(environment->CreateCoreWebView2Controller(HWND{3},
                                                        [&](Hr, std::shared_ptr<Controller> made) {
                                                          controller = std::move(made);
                                                        }),
              S_OK);
    world.run_until_idle();
    view = *controller->get_CoreWebView2();
    trace.attach(*view);
  }
  void go(const std::string& url) {
    // A failed ASSERT_EQ returns from this helper alone; the test is marked as failed but goes on
    // after the call.
    ASSERT_EQ(view->Navigate(url), S_OK);
    world.run_until_idle();
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    // Compares whole event names, so a name that merely contains the wanted one is not counted.
    for (const std::string& event : trace.names()) n += event == name ? 1 : 0;
    return n;
  }
};

// The handler's last put_Cancel decides; a refused navigation ends once, cancelled, and leaves the page as it was.
TEST_F(Navigations, TheLastCancelOfTheHandlerDecides) {
  struct Case {
    std::vector<bool> puts;
    bool goes;
  };
  // The two mixed rows hold the same values in opposite order: true then false goes on, false then
  // true is refused. The empty row shows that a handler that says nothing lets the navigation go.
  const Case cases[] = {{{true}, false}, {{true, false}, true}, {{false, true}, false}, {{}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.puts));
    // Sets the starting page before the handler exists, so a refused navigation has a known page
    // to stay on.
    go("https://site.test/a");
    auto token = view->add_NavigationStarting([&](WebView&, NavigationStartingEventArgs& args) {
      // A navigation started by the host's Navigate does not count as the user's.
      EXPECT_FALSE(*args.get_IsUserInitiated());
      for (const bool put : c.puts) EXPECT_EQ(args.put_Cancel(put), S_OK);
      return S_OK;
    });
    // Drops the events of the starting page, so the counts below belong to the second navigation.
    // The handler is removed after it, or it would also veto the next case's start.
    trace.lines.clear();
    go("https://site.test/b");
    (void)view->remove_NavigationStarting(*token);
    EXPECT_EQ(count("NavigationCompleted"), 1u);
    EXPECT_EQ(count("ContentLoading"), c.goes ? 1u : 0u);
    EXPECT_EQ(*view->get_Source(), c.goes ? "https://site.test/b" : "https://site.test/a");
    // UNKNOWN is also the status of a navigation that succeeded, so it does not signal an error
    // here.
    EXPECT_EQ(trace.completed_status.back(), c.goes ? WebErrorStatus::UNKNOWN : WebErrorStatus::OPERATION_CANCELED);
  }
}

// 302 → 302 → 200: three starts under one id, the later two redirected; one ContentLoading and one success.
TEST_F(Navigations, ARedirectChainKeepsOneId) {
  world.web().add(Route::redirect("https://site.test/r1", "https://site.test/r2"));
  world.web().add(Route::redirect("https://site.test/r2", "https://site.test/c"));
  go("https://site.test/r1");
  // The id is taken from the single completion and then looked for in the start lines, which
  // proves that all three hops share it.
  ASSERT_EQ(trace.completed_ids.size(), 1u);
  const std::string id = std::to_string(trace.completed_ids[0]);
  EXPECT_EQ(std::vector(trace.lines.begin(), trace.lines.begin() + 3),
            (std::vector<std::string>{"NavigationStarting " + id + " https://site.test/r1",
                                      "NavigationStarting " + id + " redirected https://site.test/r2",
                                      "NavigationStarting " + id + " redirected https://site.test/c"}));
  EXPECT_EQ(count("ContentLoading"), 1u);
  EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + id + " success");
}

// Every network error the browser names has its status, after an error page (an aborted document has none).
TEST_F(Navigations, NetworkErrorsMapToTheirStatus) {
  struct Row {
    const char* error;
    WebErrorStatus status;
  };
  using enum WebErrorStatus;
  // Names are matched whole, with or without the "net::" prefix: the bare ERR_CONNECTION_REFUSED
  // maps like the full one, while the same name with an underscore added is UNKNOWN. Several
  // errors may share one status, as both timeouts do.
  const Row rows[] = {
      {"net::ERR_CERT_DATE_INVALID", CERTIFICATE_EXPIRED},
      {"net::ERR_CERT_AUTHORITY_INVALID", CERTIFICATE_IS_INVALID},
      {"net::ERR_CERT_INVALID", CERTIFICATE_IS_INVALID},
      {"net::ERR_CERT_COMMON_NAME_INVALID", CERTIFICATE_COMMON_NAME_IS_INCORRECT},
      {"net::ERR_CERT_REVOKED", CERTIFICATE_REVOKED},
      {"net::ERR_INTERNET_DISCONNECTED", DISCONNECTED},
      {"net::ERR_NAME_NOT_RESOLVED", HOST_NAME_NOT_RESOLVED},
      {"net::ERR_ADDRESS_UNREACHABLE", SERVER_UNREACHABLE},
      {"net::ERR_CONNECTION_REFUSED", CANNOT_CONNECT},
      {"net::ERR_CONNECTION_FAILED", CANNOT_CONNECT},
      {"net::ERR_CONNECTION_RESET", CONNECTION_RESET},
      {"net::ERR_TIMED_OUT", TIMEOUT},
      {"net::ERR_CONNECTION_TIMED_OUT", TIMEOUT},
      {"net::ERR_BAD_SSL_CLIENT_AUTH_CERT", CLIENT_CERTIFICATE_CONTAINS_ERRORS},
      {"net::ERR_ABORTED", OPERATION_CANCELED},
      {"net::ERR_CONNECTION_ABORTED", CONNECTION_ABORTED},
      {"ERR_CONNECTION_REFUSED", CANNOT_CONNECT},
      {"net::ERR_SSL_PROTOCOL_ERROR", UNKNOWN},
      {"net::ERR_CONNECTION_REFUSED_", UNKNOWN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    // The address is the same in every round, so the route added last has to be the one that
    // answers.
    world.web().add(Route::failing_with("https://down.test/", row.error));
    trace.lines.clear();
    go("https://down.test/");
    ASSERT_EQ(count("NavigationCompleted"), 1u);
    EXPECT_EQ(trace.completed_status.back(), row.status);
    // A failure loads an error page and so has content, except for the aborted one, the single row
    // expected as cancelled.
    EXPECT_EQ(count("ContentLoading"), row.status == OPERATION_CANCELED ? 0u : 1u);
    // Goes back to a working page, so each error is met from the same starting point and not from
    // the previous error page.
    go("https://site.test/a");
  }
}

// The blank page and a data URL are navigations without a request; another fragment of the document is none.
TEST_F(Navigations, DocumentsWithoutARequestAndFragments) {
  for (const char* url : {"about:blank", "data:text/html,<title>inline</title>"}) {
    SCOPED_TRACE(url);
    trace.lines.clear();
    go(url);
    EXPECT_EQ(trace.names().front(), "NavigationStarting");
    // The id is read from the trace rather than written out, since it depends on how many
    // navigations came before.
    EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids.back()) + " success");
  }
  // The title of the data URL, which ran last, comes from the markup inside the address itself.
  EXPECT_EQ(*view->get_DocumentTitle(), "inline");

  go("https://site.test/a");
  trace.lines.clear();
  go("https://site.test/a#part");
  // The whole list is compared: moving to a fragment changes the source and the history but has no
  // start, no content and no completion.
  EXPECT_EQ(trace.names(), (std::vector<std::string>{"SourceChanged", "HistoryChanged"}));
  EXPECT_EQ(*view->get_Source(), "https://site.test/a#part");
  EXPECT_TRUE(*view->get_CanGoBack());
}

// After A, B, C two steps back reach A, each step changing the history.
TEST_F(Navigations, StepsBackThroughTheHistory) {
  for (const char* name : {"a", "b", "c"}) go(std::string("https://site.test/") + name);
  // The expected pages in order: from C the first step reaches B and the second reaches A.
  for (const char* expected : {"https://site.test/b", "https://site.test/a"}) {
    trace.lines.clear();
    ASSERT_EQ(view->GoBack(), S_OK);
    world.run_until_idle();
    EXPECT_EQ(count("HistoryChanged"), 1u);
    EXPECT_EQ(*view->get_Source(), expected);
  }
  // A is the first entry, so whatever the new view held before its first navigation takes no place
  // in the history.
  EXPECT_FALSE(*view->get_CanGoBack());
  EXPECT_TRUE(*view->get_CanGoForward());
  // A step past the first entry does nothing.
  trace.lines.clear();
  // The step is accepted with S_OK although there is nowhere to go, so a caller cannot tell from
  // the result; the empty trace shows it.
  ASSERT_EQ(view->GoBack(), S_OK);
  world.run_until_idle();
  EXPECT_TRUE(trace.lines.empty());
}

// A navigation overtaken by another ends once, cancelled; one open when its view closes ends unannounced.
TEST_F(Navigations, OneEndPerIdWhenOvertakenOrClosed) {
  world.web().add(Route::page("https://slow.test/", "<title>Slow</title>").delayed(std::chrono::milliseconds(5'000)));
  ASSERT_EQ(view->Navigate("https://slow.test/"), S_OK);
  // Ten milliseconds of the 5,000 leave the slow navigation started but unanswered when the next
  // one overtakes it.
  world.advance(std::chrono::milliseconds(10));
  ASSERT_EQ(view->Navigate("https://site.test/a"), S_OK);
  // Passes the slow page's delay by far, so a late answer would show up as a third completion.
  world.advance(std::chrono::milliseconds(10'000));
  ASSERT_EQ(trace.completed_ids.size(), 2u);
  // The overtaken navigation ends first and therefore holds index 0, ahead of the page that
  // replaced it.
  EXPECT_EQ(trace.completed_status[0], WebErrorStatus::OPERATION_CANCELED);

  ASSERT_EQ(view->Navigate("https://slow.test/"), S_OK);
  world.advance(std::chrono::milliseconds(10));
  ASSERT_EQ(controller->Close(), S_OK);
  world.advance(std::chrono::milliseconds(10'000));
  // Still the two completions from above: closing the controller ends the open navigation without
  // an event, even after its delay has passed.
  EXPECT_EQ(trace.completed_ids.size(), 2u);
}

// NavigateToString takes up to 2 MiB of markup; NavigateWithWebResourceRequest's header goes with the first request
// and not with its redirect.
TEST_F(Navigations, StringAndRequestForms) {
  // The bound is inclusive: 2 × 1024 × 1024 = 2,097,152 characters are accepted and one more is
  // refused. The refused call does not disturb the navigation begun by the first.
  EXPECT_EQ(view->NavigateToString(std::string(2'097'152, 'x')), S_OK);
  EXPECT_EQ(view->NavigateToString(std::string(2'097'153, 'x')), E_INVALIDARG);
  world.run_until_idle();
  EXPECT_EQ(*view->get_Source(), "about:blank");

  world.web().add(Route::redirect("https://site.test/hop", "https://site.test/b"));
  // Requests reach the handler below through this filter; the pattern covers both the first
  // address and its redirect.
  ASSERT_EQ(view->AddWebResourceRequestedFilter("https://site.test/*", WebResourceContext::DOCUMENT), S_OK);
  std::vector<std::string> headers;
  (void)view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    // The address and headers are joined by a space, so a request without headers ends in that
    // space, as the second expected entry does.
    headers.push_back(args.get_Request()->uri + " " + args.get_Request()->headers);
    return S_OK;
  });
  auto request = environment->CreateWebResourceRequest("https://site.test/hop", "GET", std::nullopt,
                                                       "X-Nomvel-Probe: first\n");
  ASSERT_TRUE(request.has_value());
  ASSERT_EQ((*view->as_WebView_10())->NavigateWithWebResourceRequest(*request), S_OK);
  world.run_until_idle();
  // Two entries show that the redirect makes a request of its own, and that one starts without the
  // header given to the first.
  EXPECT_EQ(headers, (std::vector<std::string>{"https://site.test/hop X-Nomvel-Probe: first\n",
                                               "https://site.test/b "}));
  EXPECT_EQ(*view->get_Source(), "https://site.test/b");
}

// window.close asks the owner and closes nothing.
TEST_F(Navigations, WindowCloseAsksTheOwner) {
  go("https://site.test/a");
  int requests = 0;
  (void)view->add_WindowCloseRequested([&](WebView&, EmptyEventArgs&) {
    ++requests;
    return S_OK;
  });
  world.request_window_close(*view);
  world.run_until_idle();
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(*view->get_Source(), "https://site.test/a");
  // A further navigation shows that the view still works after the request and was not merely left
  // with its old source.
  go("https://site.test/b");
  EXPECT_EQ(*view->get_Source(), "https://site.test/b");
}

// A refused connection shows the built-in error page, flagged, before its one end; without that page the failed
// navigation leaves an empty document.
TEST_F(Navigations, ErrorPagesAreFlaggedAndCanBeEmpty) {
  world.web().add(Route::failing_with("https://refused.test/", "net::ERR_CONNECTION_REFUSED"));
  for (const bool builtin : {true, false}) {
    SCOPED_TRACE(builtin);
    // The setting is changed before the navigation that fails, so it is in force when the error
    // page is due.
    ASSERT_EQ((*view->get_Settings())->put_IsBuiltInErrorPageEnabled(builtin), S_OK);
    go("https://site.test/a");
    trace.lines.clear();
    go("https://refused.test/");
    const std::string id = std::to_string(trace.completed_ids.back());
    EXPECT_EQ(trace.lines.front(), "NavigationStarting " + id + " https://refused.test/");
    // The content is flagged as an error page in both rounds, even when the built-in page is off
    // and the document is empty.
    EXPECT_EQ(trace.lines.at(1), "ContentLoading " + id + " error-page");
    EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + id + " failed");
    EXPECT_EQ(count("NavigationCompleted"), 1u);
    EXPECT_EQ(trace.completed_status.back(), WebErrorStatus::CANNOT_CONNECT);
    // One line for both rounds: with the built-in page on, the body must not be empty; with it
    // off, it must be.
    EXPECT_EQ(world.document_body(*view).empty(), !builtin);
  }
}

}  // namespace fake_navigation_test
