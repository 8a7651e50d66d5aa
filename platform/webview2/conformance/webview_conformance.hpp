#pragma once
// The conformance suite of the web-view layer: what every implementation must do, written once against the abstract
// classes. An implementation instantiates it with a factory:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Fake, WebViewConformance, ::testing::Types<FakeFactory>);
//
// A factory is a class with
//   static constexpr std::string_view kName;
//   static bool enabled(std::string_view case_name);    // the cases it serves so far; the others are skipped
//   Factory(std::span<const RouteSpec>, std::span<const ScriptSpec>); // serves the scenario's web content
//   std::string url(std::string_view path) const;        // the address a route's path is served at
//   std::string user_data_folder(std::string_view name); // a folder of the session's own for one environment
//   Loader& loader();  UiLoop& loop();
//   bool wait_for(WaitCondition ready, std::chrono::milliseconds limit);  // pumps the loop
//   std::vector<std::string> unexpected_faults();        // exactly-once breaches seen, one line each
//   HWND parent();                                       // a window a view can be hosted in
//   void end_browser(Environment&, WebView&);            // ends the browser of the environment as a crash would
//   void crash_renderer(WebView& view);                  // ends the view's renderer as a crash would
// and, optionally, static bool serves_test(std::string_view test_name): a case it does not serve then skips before
// any session opens (a browser's session costs seconds).
//
// The fake serves the routes from FakeWeb under a made-up host and pumps on its virtual clock; the browser's factory
// serves them from a loopback test server and pumps in real time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "navigation_trace.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::conformance {

// One route of a scenario's web content; paths begin with "/".
struct RouteSpec {
  const char* path;
  int status;
  const char* body;
  const char* redirect_to;  // a path, or nullptr
};

// The web content every case is served with.
inline constexpr RouteSpec kRoutes[] = {
    {"/a", 200, "<html><head><title>Page A</title></head><body>alpha beta alpha</body></html>", nullptr},
    {"/b", 200, "<html><head><title>Page B</title></head><body>bravo</body></html>", nullptr},
    {"/hop", 302, "", "/b"},
};

// The scripts the cases run, with the JSON a page answers for each (the fake is scripted with these; a browser must
// evaluate them to the same).
struct ScriptSpec {
  const char* expression;
  const char* json;
};
inline constexpr ScriptSpec kScripts[] = {
    {"1 + 1", "2"}, {"0", "0"}, {"1", "1"}, {"2", "2"}, {"3", "3"},
};

inline constexpr std::chrono::milliseconds kWait{10'000};

#define NOMVEL_CONFORMANCE_CASE(name)                                                   \
  if (!TypeParam::enabled(name)) GTEST_SKIP() << TypeParam::kName << " does not serve " \
                                              << name << " yet"

template <class Factory>
class WebViewConformance : public ::testing::Test {
 protected:
  // One view of its own environment on a fresh factory.
  struct Session {
    Factory factory{kRoutes, kScripts};
    std::shared_ptr<Environment> environment;
    std::shared_ptr<Controller> controller;
    std::shared_ptr<WebView> view;
  };

  static void open(Session& session) {
    Hr created = E_PENDING_FOR_TEST;
    ASSERT_EQ(session.factory.loader().CreateCoreWebView2EnvironmentWithOptions(
                  {}, session.factory.user_data_folder("conformance"), EnvironmentOptions{},
                  [&](Hr hr, std::shared_ptr<Environment> environment) {
                    created = hr;
                    session.environment = std::move(environment);
                  }),
              S_OK);
    ASSERT_TRUE(session.factory.wait_for([&] { return created != E_PENDING_FOR_TEST; }, kWait));
    ASSERT_EQ(created, S_OK);
    Hr made = E_PENDING_FOR_TEST;
    ASSERT_EQ(session.environment->CreateCoreWebView2Controller(session.factory.parent(),
                                                                [&](Hr hr, std::shared_ptr<Controller> controller) {
                                                                  made = hr;
                                                                  session.controller = std::move(controller);
                                                                }),
              S_OK);
    ASSERT_TRUE(session.factory.wait_for([&] { return made != E_PENDING_FOR_TEST; }, kWait));
    ASSERT_EQ(made, S_OK);
    session.view = *session.controller->get_CoreWebView2();
  }

  static void close(Session& session) {
    if (session.controller) (void)session.controller->Close();
    if (!session.environment) return;
    for (const std::string& line : session.factory.unexpected_faults()) {
      ADD_FAILURE() << Factory::kName << ": " << line;
    }
  }

  void SetUp() override {
    if constexpr (requires(std::string_view name) { Factory::serves_test(name); }) {
      const std::string_view name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      if (!Factory::serves_test(name)) GTEST_SKIP() << Factory::kName << " does not serve " << name << " yet";
    }
    open(main);
  }
  void TearDown() override { close(main); }

  // Navigates and pumps until that navigation's NavigationCompleted.
  bool navigate_and_wait(Session& session, NavigationTrace& trace, const std::string& url) {
    const std::size_t before = trace.completed_ids.size();
    if (session.view->Navigate(url) != S_OK) return false;
    return session.factory.wait_for([&] { return trace.completed_ids.size() > before; }, kWait);
  }

  // Attaches the trace to the main view and shows page A there; false when it did not load.
  bool on_page_a(NavigationTrace& trace) {
    trace.attach(*main.view);
    return navigate_and_wait(main, trace, main.factory.url("/a"));
  }

  // A code no call answers, to tell "not answered yet" from every real answer.
  static constexpr Hr E_PENDING_FOR_TEST{0x8000'000Au};

  Session main;
};

TYPED_TEST_SUITE_P(WebViewConformance);

// Navigate returns before any event; then Starting, ContentLoading, SourceChanged, HistoryChanged, title and
// Completed come in that order under one NavigationId, and a second run of the same scenario traces the same.
TYPED_TEST_P(WebViewConformance, NavigationEventsComeInOrderUnderOneId) {
  NOMVEL_CONFORMANCE_CASE("navigation order");
  auto run = [](typename TestFixture::Session& session) {
    NavigationTrace trace;
    trace.attach(*session.view);
    EXPECT_EQ(session.view->Navigate(session.factory.url("/a")), S_OK);
    EXPECT_TRUE(trace.lines.empty()) << "an event ran inside Navigate";
    EXPECT_TRUE(session.factory.wait_for([&] { return !trace.completed_ids.empty(); }, kWait));
    return trace;
  };
  const NavigationTrace first = run(this->main);
  EXPECT_EQ(first.names(), (std::vector<std::string>{"NavigationStarting", "ContentLoading", "SourceChanged",
                                                     "HistoryChanged", "DocumentTitleChanged",
                                                     "NavigationCompleted"}));
  const std::string id = std::to_string(first.completed_ids.at(0));
  for (const std::string& line : first.lines) {
    const std::string name = line.substr(0, line.find(' '));
    if (name == "NavigationStarting" || name == "ContentLoading" || name == "NavigationCompleted") {
      EXPECT_EQ(line.substr(name.size() + 1, id.size()), id) << line;
    }
  }
  EXPECT_EQ(first.lines.back(), "NavigationCompleted " + id + " success");
  EXPECT_EQ(*this->main.view->get_DocumentTitle(), "Page A");

  typename TestFixture::Session second;
  this->open(second);
  EXPECT_EQ(run(second).lines, first.lines);
  this->close(second);
}

// A redirect raises NavigationStarting again, flagged, with the same id; one completion ends it.
TYPED_TEST_P(WebViewConformance, RedirectKeepsTheNavigationId) {
  NOMVEL_CONFORMANCE_CASE("redirect");
  NavigationTrace trace;
  trace.attach(*this->main.view);
  ASSERT_TRUE(this->navigate_and_wait(this->main, trace, this->main.factory.url("/hop")));
  ASSERT_EQ(trace.completed_ids.size(), 1u);
  const std::string id = std::to_string(trace.completed_ids[0]);
  EXPECT_EQ(trace.lines.at(0), "NavigationStarting " + id + " " + this->main.factory.url("/hop"));
  EXPECT_EQ(trace.lines.at(1), "NavigationStarting " + id + " redirected " + this->main.factory.url("/b"));
  EXPECT_EQ(*this->main.view->get_Source(), this->main.factory.url("/b"));
}

// A cancel in NavigationStarting ends the navigation with OPERATION_CANCELED and leaves the page as it was.
TYPED_TEST_P(WebViewConformance, CancelInStartingKeepsThePage) {
  NOMVEL_CONFORMANCE_CASE("cancel");
  NavigationTrace trace;
  trace.attach(*this->main.view);
  ASSERT_TRUE(this->navigate_and_wait(this->main, trace, this->main.factory.url("/a")));
  (void)this->main.view->add_NavigationStarting([](WebView&, NavigationStartingEventArgs& args) {
    return args.put_Cancel(true);
  });
  ASSERT_TRUE(this->navigate_and_wait(this->main, trace, this->main.factory.url("/b")));
  EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids.back()) + " failed");
  EXPECT_EQ(trace.completed_status.back(), WebErrorStatus::OPERATION_CANCELED);
  EXPECT_EQ(*this->main.view->get_Source(), this->main.factory.url("/a"));
}

// A navigation superseded by another still ends exactly once, cancelled; the newer one completes.
TYPED_TEST_P(WebViewConformance, SupersededNavigationEndsOnceCancelled) {
  NOMVEL_CONFORMANCE_CASE("supersede");
  NavigationTrace trace;
  trace.attach(*this->main.view);
  std::vector<std::uint64_t> started;
  (void)this->main.view->add_NavigationStarting([&](WebView&, NavigationStartingEventArgs& args) {
    started.push_back(*args.get_NavigationId());
    return S_OK;
  });
  ASSERT_EQ(this->main.view->Navigate(this->main.factory.url("/a")), S_OK);
  ASSERT_EQ(this->main.view->Navigate(this->main.factory.url("/b")), S_OK);
  ASSERT_TRUE(this->main.factory.wait_for([&] { return trace.completed_ids.size() >= 2; }, kWait));
  // Pump a while longer: nothing more may come.
  (void)this->main.factory.wait_for([] { return false; }, std::chrono::milliseconds(500));
  ASSERT_EQ(trace.completed_ids.size(), 2u) << trace.text();
  EXPECT_NE(trace.completed_ids[0], trace.completed_ids[1]);
  EXPECT_EQ(trace.completed_status[0], WebErrorStatus::OPERATION_CANCELED);
  EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids[1]) + " success");
  EXPECT_EQ(*this->main.view->get_Source(), this->main.factory.url("/b"));
}

// A handler that pumps the loop while it waits for ExecuteScript gets the answer inside its wait, and the
// navigation's own events keep their order around it.
TYPED_TEST_P(WebViewConformance, NestedWaitInsideAHandlerGetsTheScriptAnswer) {
  NOMVEL_CONFORMANCE_CASE("nested wait");
  NavigationTrace trace;
  std::vector<std::string> inside;
  UiLoop& loop = this->main.factory.loop();
  (void)this->main.view->add_NavigationStarting([&](WebView& sender, NavigationStartingEventArgs&) {
    std::optional<std::string> answer;
    EXPECT_EQ(sender.ExecuteScript("1 + 1", [&](Hr hr, std::string json) {
      EXPECT_EQ(hr, S_OK);
      answer = std::move(json);
    }),
              S_OK);
    inside.push_back("waiting");
    EXPECT_TRUE(loop.run_until([&] { return answer.has_value(); }, loop.clock().now() + kWait));
    inside.push_back("answered " + answer.value_or("-"));
    return S_OK;
  });
  trace.attach(*this->main.view);
  ASSERT_TRUE(this->navigate_and_wait(this->main, trace, this->main.factory.url("/a")));
  EXPECT_EQ(inside, (std::vector<std::string>{"waiting", "answered 2"}));
  EXPECT_EQ(trace.names(), (std::vector<std::string>{"NavigationStarting", "ContentLoading", "SourceChanged",
                                                     "HistoryChanged", "DocumentTitleChanged",
                                                     "NavigationCompleted"}));
}

// A quit posted inside a nested wait ends that wait, then the outer loop, with its own exit code.
TYPED_TEST_P(WebViewConformance, QuitInsideANestedWaitEndsTheOuterLoop) {
  NOMVEL_CONFORMANCE_CASE("quit in nested wait");
  UiLoop& loop = this->main.factory.loop();
  bool nested_result = true;
  (void)this->main.view->add_NavigationStarting([&](WebView& sender, NavigationStartingEventArgs&) {
    EXPECT_EQ(sender.ExecuteScript("0", [&](Hr, std::string) { loop.post_quit(7); }), S_OK);
    nested_result = loop.run_until([] { return false; }, loop.clock().now() + kWait);
    return S_OK;
  });
  ASSERT_EQ(this->main.view->Navigate(this->main.factory.url("/a")), S_OK);
  EXPECT_EQ(loop.run(), 7);
  EXPECT_FALSE(nested_result);
  EXPECT_FALSE(loop.pending_quit().has_value());
}

// A path nothing serves answers 404: the page commits, and the navigation does not succeed.
TYPED_TEST_P(WebViewConformance, UnservedUrlAnswers404) {
  NOMVEL_CONFORMANCE_CASE("404");
  NavigationTrace trace;
  trace.attach(*this->main.view);
  ASSERT_TRUE(this->navigate_and_wait(this->main, trace, this->main.factory.url("/nowhere")));
  EXPECT_EQ(trace.names(), (std::vector<std::string>{"NavigationStarting", "ContentLoading", "SourceChanged",
                                                     "HistoryChanged", "DocumentTitleChanged",
                                                     "NavigationCompleted"}));
  EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids.back()) + " failed");
  EXPECT_EQ(*this->main.view->get_Source(), this->main.factory.url("/nowhere"));
}

// A custom protocol answered later through the deferral: the document is the handler's response.
TYPED_TEST_P(WebViewConformance, CustomProtocolAnsweredThroughTheDeferral) {
  NOMVEL_CONFORMANCE_CASE("custom protocol");
  WebView& view = *this->main.view;
  ASSERT_EQ(view.AddWebResourceRequestedFilter("http://nomvel-preview.*", WebResourceContext::ALL), S_OK);
  std::shared_ptr<WebResourceRequestedEventArgs> held;
  std::shared_ptr<Deferral> deferral;
  std::vector<std::string> uris;
  (void)view.add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
    uris.push_back(args.get_Request()->uri);
    held = args.shared_from_this();
    deferral = *args.GetDeferral();
    return S_OK;
  });
  NavigationTrace trace;
  trace.attach(view);
  ASSERT_EQ(view.Navigate("http://nomvel-preview.localhost/card"), S_OK);
  ASSERT_TRUE(this->main.factory.wait_for([&] { return deferral != nullptr; }, kWait));
  EXPECT_TRUE(trace.completed_ids.empty());
  auto response = this->main.environment->CreateWebResourceResponse(
      "<html><head><title>Card</title></head></html>", 200, "OK", "Content-Type: text/html\n");
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(held->put_Response(*response), S_OK);
  ASSERT_EQ(deferral->Complete(), S_OK);
  ASSERT_TRUE(this->main.factory.wait_for([&] { return !trace.completed_ids.empty(); }, kWait));
  EXPECT_EQ(uris, (std::vector<std::string>{"http://nomvel-preview.localhost/card"}));
  EXPECT_EQ(*view.get_DocumentTitle(), "Card");
  EXPECT_EQ(trace.lines.back(), "NavigationCompleted " + std::to_string(trace.completed_ids.back()) + " success");
}

// Script completions come back in call order, each once.
TYPED_TEST_P(WebViewConformance, ScriptCompletionsComeInCallOrder) {
  NOMVEL_CONFORMANCE_CASE("script order");
  NavigationTrace trace;
  trace.attach(*this->main.view);
  ASSERT_TRUE(this->navigate_and_wait(this->main, trace, this->main.factory.url("/a")));
  std::vector<std::string> answers;
  for (const char* script : {"1", "2", "3"}) {
    ASSERT_EQ(this->main.view->ExecuteScript(script, [&answers](Hr hr, std::string json) {
      answers.push_back(hr == S_OK ? json : "failed");
    }),
              S_OK);
  }
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(this->main.factory.wait_for([&] { return answers.size() == 3; }, kWait));
  EXPECT_EQ(answers, (std::vector<std::string>{"1", "2", "3"}));
}

// A protocol method nobody answers fails its completion with E_FAIL and the protocol's error object.
TYPED_TEST_P(WebViewConformance, UnknownProtocolMethodFailsItsCompletion) {
  NOMVEL_CONFORMANCE_CASE("protocol error");
  std::optional<Hr> result;
  std::string body;
  ASSERT_EQ(this->main.view->CallDevToolsProtocolMethod("Nomvel.noSuchMethod", "{}",
                                                        [&](Hr hr, std::string json) {
                                                          result = hr;
                                                          body = std::move(json);
                                                        }),
            S_OK);
  ASSERT_TRUE(this->main.factory.wait_for([&] { return result.has_value(); }, kWait));
  EXPECT_EQ(*result, E_FAIL);
  EXPECT_NE(body.find("\"code\":-32601"), std::string::npos) << body;
  // Parameters that are not a JSON object are refused at the call.
  EXPECT_EQ(this->main.view->CallDevToolsProtocolMethod("Page.reload", "[1]", [](Hr, std::string) {}),
            E_INVALIDARG);
}

// A browser that ends while a navigation is in flight tells each of its views, in the order they were made; the
// navigation then ends cancelled and nothing else begins; and each view is closed: a later Navigate answers
// ERROR_INVALID_STATE.
TYPED_TEST_P(WebViewConformance, ABrowserThatEndsMidNavigationTellsEachViewInOrderAndClosesIt) {
  NOMVEL_CONFORMANCE_CASE("browser end");
  auto& main = this->main;
  std::vector<std::shared_ptr<Controller>> controllers;
  std::vector<std::shared_ptr<WebView>> views{main.view};
  for (int made_views = 0; made_views < 3; ++made_views) {
    Hr made = TestFixture::E_PENDING_FOR_TEST;
    std::shared_ptr<Controller> controller;
    ASSERT_EQ(main.environment->CreateCoreWebView2Controller(main.factory.parent(),
                                                             [&](Hr hr, std::shared_ptr<Controller> created) {
                                                               made = hr;
                                                               controller = std::move(created);
                                                             }),
              S_OK);
    ASSERT_TRUE(main.factory.wait_for([&] { return made != TestFixture::E_PENDING_FOR_TEST; }, kWait));
    ASSERT_EQ(made, S_OK);
    views.push_back(*controller->get_CoreWebView2());
    controllers.push_back(std::move(controller));
  }
  NavigationTrace trace;
  std::vector<std::string> told;
  for (std::size_t at = 0; at < views.size(); ++at) {
    (void)views[at]->add_ProcessFailed([&, at](WebView&, ProcessFailedEventArgs& args) {
      const std::string line = "ProcessFailed " + std::to_string(static_cast<int>(*args.get_ProcessFailedKind()));
      told.push_back(line + " view " + std::to_string(at));
      if (at == 0) trace.lines.push_back(line);
      return S_OK;
    });
  }
  bool exited = false;
  (void)(*main.environment->as_Environment5())
      ->add_BrowserProcessExited([&](Environment&, BrowserProcessExitedEventArgs&) {
        exited = true;
        return S_OK;
      });
  trace.attach(*main.view);
  bool ended = false;
  (void)main.view->add_NavigationStarting([&](WebView& sender, NavigationStartingEventArgs&) {
    if (!std::exchange(ended, true)) main.factory.end_browser(*main.environment, sender);
    return S_OK;
  });
  ASSERT_EQ(main.view->Navigate(main.factory.url("/a")), S_OK);
  ASSERT_TRUE(main.factory.wait_for([&] { return exited; }, kWait));
  // Pump a while longer: nothing more may come.
  (void)main.factory.wait_for([] { return false; }, std::chrono::milliseconds(500));
  const std::string id = trace.completed_ids.empty() ? "-" : std::to_string(trace.completed_ids[0]);
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"NavigationStarting " + id + " " + main.factory.url("/a"),
                                                   "ProcessFailed 0", "NavigationCompleted " + id + " failed"}))
      << trace.text();
  EXPECT_EQ(trace.completed_status, std::vector<WebErrorStatus>{WebErrorStatus::OPERATION_CANCELED});
  EXPECT_EQ(told, (std::vector<std::string>{"ProcessFailed 0 view 0", "ProcessFailed 0 view 1",
                                            "ProcessFailed 0 view 2", "ProcessFailed 0 view 3"}));
  for (const auto& view : views) {
    EXPECT_EQ(view->Navigate(main.factory.url("/b")), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  }
  for (const auto& controller : controllers) EXPECT_EQ(controller->Close(), S_OK);
}

// A script made while a navigation is under way is the shown document's: the next document never runs it, and once
// that one has committed the script fails.
TYPED_TEST_P(WebViewConformance, AScriptMadeDuringANavigationIsNotRunByTheNextDocument) {
  NOMVEL_CONFORMANCE_CASE("script during navigation");
  WebView& view = *this->main.view;
  NavigationTrace trace;
  ASSERT_TRUE(this->on_page_a(trace));
  UiLoop& loop = this->main.factory.loop();
  std::optional<std::string> answer;
  (void)view.add_NavigationStarting([&](WebView& sender, NavigationStartingEventArgs&) {
    // Made just after the navigation was let go, long before it commits.
    (void)loop.post([&] {
      EXPECT_EQ(sender.ExecuteScript("document.title", [&](Hr hr, std::string json) {
        answer = hr == S_OK ? json : hr == E_FAIL ? "E_FAIL" : "other";
      }),
                S_OK);
    });
    return S_OK;
  });
  ASSERT_TRUE(this->navigate_and_wait(this->main, trace, this->main.factory.url("/b")));
  ASSERT_TRUE(this->main.factory.wait_for([&] { return answer.has_value(); }, kWait));
  EXPECT_EQ(*answer, "E_FAIL");
  EXPECT_EQ(*view.get_DocumentTitle(), "Page B");
}

// An environment its caller lets go of while a view of it is being made still answers that creation, once: aborted.
TYPED_TEST_P(WebViewConformance, AViewBeingMadeWhenItsEnvironmentGoesIsAborted) {
  NOMVEL_CONFORMANCE_CASE("environment dropped");
  auto& factory = this->main.factory;
  Hr created = TestFixture::E_PENDING_FOR_TEST;
  std::shared_ptr<Environment> environment;
  ASSERT_EQ(factory.loader().CreateCoreWebView2EnvironmentWithOptions(
                {}, factory.user_data_folder("dropped"), EnvironmentOptions{},
                [&](Hr hr, std::shared_ptr<Environment> made) {
                  created = hr;
                  environment = std::move(made);
                }),
            S_OK);
  ASSERT_TRUE(factory.wait_for([&] { return created != TestFixture::E_PENDING_FOR_TEST; }, kWait));
  ASSERT_EQ(created, S_OK);
  std::vector<Hr> answers;
  std::shared_ptr<Controller> controller;
  ASSERT_EQ(environment->CreateCoreWebView2Controller(factory.parent(),
                                                      [&](Hr hr, std::shared_ptr<Controller> made) {
                                                        answers.push_back(hr);
                                                        controller = std::move(made);
                                                      }),
            S_OK);
  environment.reset();
  ASSERT_TRUE(factory.wait_for([&] { return !answers.empty(); }, kWait));
  // Pump a while longer: no second answer may come.
  (void)factory.wait_for([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(answers, std::vector<Hr>{E_ABORT});
  EXPECT_EQ(controller, nullptr);
}

// A menu event the page dispatches itself is nobody's right-click: no ContextMenuRequested, no menu.
TYPED_TEST_P(WebViewConformance, APagesOwnMenuEventOpensNoContextMenu) {
  NOMVEL_CONFORMANCE_CASE("untrusted menu");
  WebView& view = *this->main.view;
  NavigationTrace trace;
  ASSERT_TRUE(this->on_page_a(trace));
  int requested = 0;
  ASSERT_TRUE((*view.as_WebView_11())->add_ContextMenuRequested([&](WebView&, ContextMenuRequestedEventArgs&) {
    ++requested;
    return S_OK;
  }));
  std::optional<Hr> dispatched;
  ASSERT_EQ(view.ExecuteScript("document.body.dispatchEvent(new MouseEvent('contextmenu', "
                               "{bubbles: true, cancelable: true, clientX: 5, clientY: 5})), 0",
                               [&](Hr hr, std::string) { dispatched = hr; }),
            S_OK);
  ASSERT_TRUE(this->main.factory.wait_for([&] { return dispatched.has_value(); }, kWait));
  EXPECT_EQ(*dispatched, S_OK);
  // Pump a while longer: the page's word would come through the layer's world a moment later.
  (void)this->main.factory.wait_for([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(requested, 0);
}

// After its renderer crashed, a view's scripts and the protocol calls its page would answer fail at once (E_FAIL),
// until a new document commits; a navigation still brings the page back.
TYPED_TEST_P(WebViewConformance, CallsFailAfterARendererCrashUntilADocumentCommits) {
  NOMVEL_CONFORMANCE_CASE("renderer crash");
  WebView& view = *this->main.view;
  NavigationTrace trace;
  ASSERT_TRUE(this->on_page_a(trace));
  std::vector<ProcessFailedKind> failed;
  (void)view.add_ProcessFailed([&](WebView&, ProcessFailedEventArgs& args) {
    failed.push_back(*args.get_ProcessFailedKind());
    return S_OK;
  });
  this->main.factory.crash_renderer(view);
  ASSERT_TRUE(this->main.factory.wait_for([&] { return !failed.empty(); }, kWait));
  EXPECT_EQ(failed, std::vector<ProcessFailedKind>{ProcessFailedKind::RENDER_PROCESS_EXITED});
  // Each answer as "hr json", in the order the calls were made.
  std::vector<std::string> answers;
  const auto record = [&answers](Hr hr, std::string json) {
    answers.push_back((hr == S_OK ? "S_OK " : hr == E_FAIL ? "E_FAIL " : "other ") + json);
  };
  ASSERT_EQ(view.ExecuteScript("1 + 1", record), S_OK);
  ASSERT_EQ(view.CallDevToolsProtocolMethod("Runtime.evaluate", R"({"expression":"1 + 1"})", record), S_OK);
  // What the browser answers without the document still answers.
  std::optional<Hr> history;
  ASSERT_EQ(
      view.CallDevToolsProtocolMethod("Page.getNavigationHistory", "{}", [&](Hr hr, std::string) { history = hr; }),
      S_OK);
  ASSERT_TRUE(this->main.factory.wait_for([&] { return answers.size() == 2 && history.has_value(); }, kWait));
  EXPECT_EQ(answers, (std::vector<std::string>{"E_FAIL ", "E_FAIL {\"code\":-32000,\"message\":\"Target crashed\"}"}));
  EXPECT_EQ(*history, S_OK);
  answers.clear();
  ASSERT_TRUE(this->navigate_and_wait(this->main, trace, this->main.factory.url("/b")));
  ASSERT_EQ(view.ExecuteScript("1 + 1", record), S_OK);
  ASSERT_TRUE(this->main.factory.wait_for([&] { return answers.size() == 1; }, kWait));
  EXPECT_EQ(answers, std::vector<std::string>{"S_OK 2"});
}

REGISTER_TYPED_TEST_SUITE_P(WebViewConformance, NavigationEventsComeInOrderUnderOneId, RedirectKeepsTheNavigationId,
                            CancelInStartingKeepsThePage, SupersededNavigationEndsOnceCancelled,
                            NestedWaitInsideAHandlerGetsTheScriptAnswer, QuitInsideANestedWaitEndsTheOuterLoop,
                            UnservedUrlAnswers404, CustomProtocolAnsweredThroughTheDeferral,
                            ScriptCompletionsComeInCallOrder, UnknownProtocolMethodFailsItsCompletion,
                            ABrowserThatEndsMidNavigationTellsEachViewInOrderAndClosesIt,
                            AScriptMadeDuringANavigationIsNotRunByTheNextDocument, AViewBeingMadeWhenItsEnvironmentGoesIsAborted,
                            APagesOwnMenuEventOpensNoContextMenu, CallsFailAfterARendererCrashUntilADocumentCommits);

}  // namespace nomvel::platform::webview2::conformance
