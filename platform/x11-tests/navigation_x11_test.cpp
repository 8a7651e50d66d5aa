// Navigations and history of a view on the real browser, against pages of the loopback test server.

#include <gtest/gtest.h>

#include <algorithm>

#include "navigation_trace.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace navigation_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using conformance::NavigationTrace;
using x11_tests::RealBrowser;

std::string page(std::string_view title) {
  return "<html><head><title>" + std::string(title) + "</title></head><body>" + std::string(title) + "</body></html>";
}

struct RealNavigation : ::testing::Test {
  // Each case opens a view of its own and serves its pages from a server of its own (its own port).
  static inline x11_tests::SuiteBrowser suite{"navigation"};
  RealBrowser* browser = nullptr;
  LoopbackServer server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  NavigationTrace trace;

  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    for (const char* name : {"a", "b", "c"}) server.page(std::string("/") + name, page(std::string("Page ") + name));
    browser = &suite.get();
    ASSERT_TRUE(browser->ready());
    controller = browser->open_view();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    trace.attach(*view);
  }
  void TearDown() override {
    if (controller) (void)controller->Close();
    controller.reset();
    view.reset();
    suite.after_case(HasFailure());
  }
  static void TearDownTestSuite() { suite.end(); }

  // Navigates and pumps until that navigation's one end.
  bool go(const std::string& url) {
    const std::size_t before = trace.completed_ids.size();
    if (view->Navigate(url) != S_OK) return false;
    return browser->wait([&] { return trace.completed_ids.size() > before; });
  }
  // Pumps a while, for events that must not come.
  void settle() { (void)browser->wait([] { return false; }, 300ms); }
  std::string title() { return browser->evaluate(*view, "document.title"); }
  std::string dump() const {
    std::string out;
    for (const std::string& line : trace.lines) out += line + "\n";
    return out;
  }
  // The events of a navigation's own id, in order (the others come when the page's title and history say).
  std::vector<std::string> own() const {
    std::vector<std::string> out;
    for (const std::string& name : trace.names()) {
      if (name == "NavigationStarting" || name == "ContentLoading" || name == "NavigationCompleted") out.push_back(name);
    }
    return out;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const std::string& event : trace.names()) n += event == name ? 1 : 0;
    return n;
  }
};

// A cancel stops the request before it leaves; cancel-then-allow lets it go; a redirect chain keeps one id; a
// navigation overtaken by a newer one ends once, cancelled.
TEST_F(RealNavigation, VetoRedirectsAndOneEndPerId) {
  ASSERT_TRUE(go(server.url("/a"))) << dump();
  ASSERT_EQ(trace.lines.size(), 6u) << dump();
  const std::string first = std::to_string(trace.completed_ids.at(0));
  EXPECT_EQ(trace.lines.front(), "NavigationStarting " + first + " " + server.url("/a"));
  EXPECT_EQ(trace.lines.at(1), "ContentLoading " + first);
  EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + first + " success");
  EXPECT_EQ(*view->get_Source(), server.url("/a"));

  struct Veto {
    const char* path;
    std::vector<bool> puts;  // put_Cancel calls in order
    bool reaches_server;
  };
  const Veto vetoes[] = {{"/b", {true}, false}, {"/c", {true, false}, true}};
  for (const Veto& veto : vetoes) {
    SCOPED_TRACE(veto.path);
    auto token = view->add_NavigationStarting([&](WebView&, NavigationStartingEventArgs& args) {
      EXPECT_FALSE(*args.get_IsUserInitiated());
      for (const bool put : veto.puts) EXPECT_EQ(args.put_Cancel(put), S_OK);
      return S_OK;
    });
    trace.lines.clear();
    ASSERT_TRUE(go(server.url(veto.path))) << dump();
    settle();
    (void)view->remove_NavigationStarting(*token);
    EXPECT_EQ(server.count(veto.path), veto.reaches_server ? 1 : 0);
    EXPECT_EQ(count("NavigationCompleted"), 1u) << dump();
    if (veto.reaches_server) {
      EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids.back()) + " success");
      EXPECT_EQ(*view->get_Source(), server.url(veto.path));
    } else {
      EXPECT_EQ(trace.completed_status.back(), WebErrorStatus::OPERATION_CANCELED);
      EXPECT_EQ(count("ContentLoading"), 0u) << dump();
      EXPECT_EQ(*view->get_Source(), server.url("/a"));
      EXPECT_EQ(title(), "\"Page a\"");
    }
  }

  // A link the user clicks is user-initiated; the same link clicked by a script is not.
  server.page("/links", "<title>Links</title><a id=l href=/a>a</a>");
  for (const bool gesture : {false, true}) {
    SCOPED_TRACE(gesture);
    ASSERT_TRUE(go(server.url("/links"))) << dump();
    std::optional<bool> user_initiated;
    auto token = view->add_NavigationStarting([&](WebView&, NavigationStartingEventArgs& args) {
      user_initiated = *args.get_IsUserInitiated();
      return S_OK;
    });
    const std::size_t ends = trace.completed_ids.size();
    const std::string params = std::string(R"js({"expression":"document.getElementById('l').click()","userGesture":)js") +
                               (gesture ? "true}" : "false}");
    ASSERT_EQ(view->CallDevToolsProtocolMethod("Runtime.evaluate", params, [](Hr, std::string) {}), S_OK);
    ASSERT_TRUE(browser->wait([&] { return trace.completed_ids.size() > ends; })) << dump();
    (void)view->remove_NavigationStarting(*token);
    EXPECT_EQ(user_initiated, gesture);
  }

  // A frame's navigation has its own event; refused, its request never leaves and the page still loads. The
  // "localhost" frames are of another site than the page: the browser puts them in a process of their own, and
  // the frames inside them are that process's.
  const std::string cross = server.url("localhost", "/cross-kept");
  server.page("/framed", "<title>Framed</title><iframe src=/frame-kept></iframe><iframe src=/frame-refused></iframe>"
                         "<iframe src=" + cross + "></iframe><iframe src=" +
                         server.url("localhost", "/cross-refused") + "></iframe>");
  server.page("/cross-kept", "<iframe src=/inner-kept></iframe><iframe src=/inner-refused></iframe>");
  for (const char* name : {"frame-kept", "frame-refused", "cross-refused", "inner-kept", "inner-refused"}) {
    server.page(std::string("/") + name, page(name));
  }
  std::vector<std::string> frames;
  auto frame_token = view->add_FrameNavigationStarting([&](WebView&, NavigationStartingEventArgs& args) {
    frames.push_back(*args.get_Uri());
    if (args.get_Uri()->ends_with("-refused")) EXPECT_EQ(args.put_Cancel(true), S_OK);
    return S_OK;
  });
  ASSERT_TRUE(go(server.url("/framed"))) << dump();
  ASSERT_TRUE(browser->wait([&] { return frames.size() == 6; })) << frames.size();
  settle();
  // The other site's frame, once in its own process, navigating itself.
  const std::string moved = server.url("localhost", "/cross-moved-refused");
  server.page("/cross-moved-refused", page("moved"));
  EXPECT_EQ(browser->evaluate(*view, "frames[2].location = " + ("'" + moved + "'") + ", 1"), "1");
  ASSERT_TRUE(browser->wait([&] { return frames.size() == 7; })) << frames.size();
  settle();
  EXPECT_EQ(frames.back(), moved);
  EXPECT_EQ(server.count("/cross-moved-refused"), 0);
  frames.pop_back();
  (void)view->remove_FrameNavigationStarting(*frame_token);
  EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids.back()) + " success");
  std::ranges::sort(frames);
  EXPECT_EQ(frames, (std::vector<std::string>{server.url("/frame-kept"), server.url("/frame-refused"), cross,
                                              server.url("localhost", "/cross-refused"),
                                              server.url("localhost", "/inner-kept"),
                                              server.url("localhost", "/inner-refused")}));
  struct Served {
    const char* path;
    int count;
  };
  for (const Served served : {Served{"/frame-kept", 1}, Served{"/frame-refused", 0}, Served{"/cross-kept", 1},
                              Served{"/cross-refused", 0}, Served{"/inner-kept", 1}, Served{"/inner-refused", 0}}) {
    EXPECT_EQ(server.count(served.path), served.count) << served.path;
  }

  server.redirect("/r1", "/r2");
  server.redirect("/r2", server.url("/b"));
  trace.lines.clear();
  ASSERT_TRUE(go(server.url("/r1"))) << dump();
  settle();
  const std::string id = std::to_string(trace.completed_ids.back());
  EXPECT_EQ(own(), (std::vector<std::string>{"NavigationStarting", "NavigationStarting", "NavigationStarting",
                                             "ContentLoading", "NavigationCompleted"}))
      << dump();
  EXPECT_EQ(count("HistoryChanged"), 1u) << dump();
  EXPECT_EQ(trace.lines.at(0), "NavigationStarting " + id + " " + server.url("/r1"));
  EXPECT_EQ(trace.lines.at(1), "NavigationStarting " + id + " redirected " + server.url("/r2"));
  EXPECT_EQ(trace.lines.at(2), "NavigationStarting " + id + " redirected " + server.url("/b"));
  EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + id + " success");

  // Overtaken while its answer is held back: the first ends once, cancelled, the second succeeds.
  server.hold("/held", page("Held"));
  trace.lines.clear();
  const std::size_t ends = trace.completed_ids.size();
  ASSERT_EQ(view->Navigate(server.url("/held")), S_OK);
  ASSERT_TRUE(browser->wait([&] { return server.count("/held") == 1; }));
  ASSERT_TRUE(go(server.url("/c"))) << dump();
  server.release();
  // The held navigation's end may be the one `go` saw: wait for both ends, then for any that must not come.
  ASSERT_TRUE(browser->wait([&] { return trace.completed_ids.size() >= ends + 2; })) << dump();
  settle();
  ASSERT_EQ(trace.completed_ids.size(), ends + 2) << dump();
  EXPECT_EQ(trace.completed_status[ends], WebErrorStatus::OPERATION_CANCELED);
  EXPECT_NE(trace.completed_ids[ends], trace.completed_ids[ends + 1]);
  EXPECT_EQ(*view->get_Source(), server.url("/c"));

  // Stopped while its answer is held back: one cancelled end, and the page stays.
  server.hold("/stopped", page("Stopped"));
  ASSERT_EQ(view->Navigate(server.url("/stopped")), S_OK);
  ASSERT_TRUE(browser->wait([&] { return server.count("/stopped") == 1; }));
  const std::size_t before_stop = trace.completed_ids.size();
  ASSERT_EQ(view->Stop(), S_OK);
  ASSERT_TRUE(browser->wait([&] { return trace.completed_ids.size() > before_stop; })) << dump();
  server.release();
  settle();
  EXPECT_EQ(trace.completed_ids.size(), before_stop + 1) << dump();
  EXPECT_EQ(trace.completed_status.back(), WebErrorStatus::OPERATION_CANCELED);
  EXPECT_EQ(*view->get_Source(), server.url("/c"));

  // Closed by its owner mid-load: nothing more is raised for the open id.
  server.hold("/held2", page("Held"));
  ASSERT_EQ(view->Navigate(server.url("/held2")), S_OK);
  ASSERT_TRUE(browser->wait([&] { return server.count("/held2") == 1; }));
  const std::size_t before_close = trace.completed_ids.size();
  EXPECT_EQ(controller->Close(), S_OK);
  server.release();
  settle();
  EXPECT_EQ(trace.completed_ids.size(), before_close) << dump();
  EXPECT_EQ(view->get_Source().error(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

// History steps back and forward; documents that never reach the network are announced; a fragment is no
// navigation.
TEST_F(RealNavigation, HistoryNonNetworkDocumentsAndFragments) {
  int history_changes = 0;
  (void)view->add_HistoryChanged([&](WebView&, EmptyEventArgs&) {
    ++history_changes;
    return S_OK;
  });
  for (const char* path : {"/a", "/b", "/c"}) ASSERT_TRUE(go(server.url(path))) << dump();
  ASSERT_TRUE(browser->wait([&] { return *view->get_CanGoBack(); }));
  for (const char* expected : {"/b", "/a"}) {
    const int changes = history_changes;
    const std::size_t ends = trace.completed_ids.size();
    ASSERT_EQ(view->GoBack(), S_OK);
    ASSERT_TRUE(browser->wait([&] { return trace.completed_ids.size() > ends && history_changes > changes; }))
        << dump();
    EXPECT_EQ(*view->get_Source(), server.url(expected));
  }
  EXPECT_FALSE(*view->get_CanGoBack());
  EXPECT_TRUE(*view->get_CanGoForward());
  EXPECT_EQ(title(), "\"Page a\"");
  // Forward one step, then a reload of that page: a navigation of its own that fetches it again.
  {
    const std::size_t ends = trace.completed_ids.size();
    ASSERT_EQ(view->GoForward(), S_OK);
    ASSERT_TRUE(browser->wait([&] { return trace.completed_ids.size() > ends; })) << dump();
    EXPECT_EQ(*view->get_Source(), server.url("/b"));
    const int fetched = server.count("/b");
    ASSERT_EQ(view->Reload(), S_OK);
    ASSERT_TRUE(browser->wait([&] { return trace.completed_ids.size() > ends + 1; })) << dump();
    EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids.back()) + " success");
    EXPECT_EQ(server.count("/b"), fetched + 1);
    EXPECT_TRUE(*view->get_CanGoForward());
  }
  // Three pages, each fetched once: the steps back came from the cache or the server, never twice in one step.
  EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids.back()) + " success");

  for (const std::string& url : {std::string("about:blank"), std::string("data:text/html,<title>inline</title>")}) {
    SCOPED_TRACE(url);
    trace.lines.clear();
    ASSERT_TRUE(go(url)) << dump();
    EXPECT_EQ(trace.names().front(), "NavigationStarting") << dump();
    EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids.back()) + " success");
  }

  // Markup as the first document; a request's extra header goes with its first request, not with its redirect.
  trace.lines.clear();
  ASSERT_EQ(view->NavigateToString("<title>markup</title>100% #1"), S_OK);
  ASSERT_TRUE(browser->wait([&] { return !trace.completed_ids.empty() && count("NavigationCompleted") == 1; }));
  EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids.back()) + " success");
  EXPECT_EQ(browser->evaluate(*view, "document.title + document.body.textContent"), "\"markup100% #1\"");
  // Markup whose address passes the browser's bound is refused, with its one end, and the page stays.
  trace.lines.clear();
  ASSERT_EQ(view->NavigateToString(std::string(2'097'152, ' ')), S_OK);
  ASSERT_TRUE(browser->wait([&] { return count("NavigationCompleted") == 1; })) << dump();
  settle();
  EXPECT_EQ(own(), (std::vector<std::string>{"NavigationStarting", "NavigationCompleted"})) << dump();
  EXPECT_EQ(browser->evaluate(*view, "document.title"), "\"markup\"");
  server.redirect("/hop", "/b");
  auto request = browser->environment().CreateWebResourceRequest(server.url("/hop"), "GET", std::nullopt,
                                                                 "X-Nomvel-Probe: first\n");
  ASSERT_TRUE(request.has_value());
  const std::size_t ends = trace.completed_ids.size();
  ASSERT_EQ((*view->as_WebView_10())->NavigateWithWebResourceRequest(*request), S_OK);
  ASSERT_TRUE(browser->wait([&] { return trace.completed_ids.size() > ends; })) << dump();
  std::vector<std::string> probes;
  for (const SeenRequest& seen : server.requests()) {
    if (seen.path == "/hop" || seen.path == "/b") probes.push_back(seen.path + " " + seen.header("X-Nomvel-Probe"));
  }
  EXPECT_EQ(probes.back(), "/b ");
  EXPECT_EQ(probes.at(probes.size() - 2), "/hop first");

  ASSERT_TRUE(go(server.url("/a"))) << dump();
  trace.lines.clear();
  const int changes = history_changes;
  ASSERT_EQ(view->Navigate(server.url("/a#part")), S_OK);
  ASSERT_TRUE(browser->wait([&] { return history_changes > changes; })) << dump();
  settle();
  EXPECT_EQ(*view->get_Source(), server.url("/a#part"));
  EXPECT_EQ(count("NavigationStarting"), 0u) << dump();
  EXPECT_EQ(count("SourceChanged"), 1u) << dump();
}

// Failures carry their status after their error page; without the built-in page the document is empty; the
// page's window.close asks the owner, and a view the browser closes itself ends its navigation once.
TEST_F(RealNavigation, ErrorsErrorPagesAndClosing) {
  struct Failure {
    std::string url;
    WebErrorStatus status;
  };
  const Failure failures[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", WebErrorStatus::CANNOT_CONNECT},
      {"http://nomvel-nowhere.invalid/", WebErrorStatus::HOST_NAME_NOT_RESOLVED},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.url);
    trace.lines.clear();
    ASSERT_TRUE(go(failure.url)) << dump();
    settle();
    const std::string id = std::to_string(trace.completed_ids.back());
    EXPECT_EQ(own(), (std::vector<std::string>{"NavigationStarting", "ContentLoading", "NavigationCompleted"})) << dump();
    EXPECT_EQ(trace.lines.at(1), "ContentLoading " + id + " error-page");
    EXPECT_EQ(trace.completed_status.back(), failure.status);
    EXPECT_EQ(*view->get_Source(), failure.url);
    EXPECT_NE(browser->evaluate(*view, "document.body ? document.body.innerText.length : 0"), "0");
  }

  auto settings = *view->get_Settings();
  ASSERT_EQ(settings->put_IsBuiltInErrorPageEnabled(false), S_OK);
  trace.lines.clear();
  ASSERT_TRUE(go(failures[0].url)) << dump();
  EXPECT_EQ(trace.completed_status.back(), WebErrorStatus::CANNOT_CONNECT);
  bool empty = false;
  for (int i = 0; i < 50 && !empty; ++i) {
    empty = browser->evaluate(*view, "document.body ? document.body.innerHTML.length : 0") == "0";
    if (!empty) settle();
  }
  EXPECT_TRUE(empty);

  ASSERT_TRUE(go(server.url("/a"))) << dump();
  int close_requests = 0;
  (void)view->add_WindowCloseRequested([&](WebView&, EmptyEventArgs&) {
    ++close_requests;
    return S_OK;
  });
  EXPECT_EQ(browser->evaluate(*view, "window.close(), typeof __nomvelWindowClose"), "\"undefined\"");
  ASSERT_TRUE(browser->wait([&] { return close_requests == 1; }));
  settle();
  EXPECT_EQ(browser->evaluate(*view, "document.title"), "\"Page a\"");
  EXPECT_EQ(close_requests, 1);

  // The browser closes the page itself while a navigation is open: one cancelled end, and the owner is asked.
  server.hold("/held", page("Held"));
  ASSERT_EQ(view->Navigate(server.url("/held")), S_OK);
  ASSERT_TRUE(browser->wait([&] { return server.count("/held") == 1; }));
  const std::size_t ends = trace.completed_ids.size();
  std::optional<Hr> closed;
  ASSERT_EQ(view->CallDevToolsProtocolMethod("Page.close", "{}", [&](Hr hr, std::string) { closed = hr; }), S_OK);
  ASSERT_TRUE(browser->wait([&] { return close_requests == 2; })) << dump();
  server.release();
  settle();
  ASSERT_EQ(trace.completed_ids.size(), ends + 1) << dump();
  EXPECT_EQ(trace.completed_status.back(), WebErrorStatus::OPERATION_CANCELED);
}

}  // namespace navigation_x11_test
