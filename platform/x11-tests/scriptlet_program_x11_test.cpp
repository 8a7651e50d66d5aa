// The content blocker's page scripts on the real browser: a view's scriptlet registration made before its first
// navigation runs in that document, after a replacement only the new program runs in the reloaded page, and the
// style helper's calls answer nothing on a page without the helper.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/scriptlet_program.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace scriptlet_program_x11_test {

using namespace nomvel::platform::real_view;
using namespace nomvel::engine;

// Program sources are looked up by the profile key and views by the view key, so the two must not
// be swapped.
constexpr ViewKey kProfile{5, 1};
constexpr ViewKey kView{1, 1};
// Each program counts its runs in the document, so a second registration would show.
constexpr std::string_view kFirst = "window.firstRuns = (window.firstRuns || 0) + 1;";
constexpr std::string_view kSecond = "window.secondRuns = (window.secondRuns || 0) + 1;";
// The || 0 makes a program that never ran read 0. The result is a string holding JSON, so evaluate
// returns it in quotes: "[1,0]" means the first ran once and the second not at all.
constexpr std::string_view kRuns = "JSON.stringify([window.firstRuns || 0, window.secondRuns || 0])";

// Stands in for the engine's host: tasks the scriptlet code posts are queued and run only when a
// case asks, so the case controls when a replacement proceeds.
struct ScriptletProgram : RealView {
  nomvel::platform::LoopbackServer server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<std::deque<ScriptletTask>> tasks = std::make_shared<std::deque<ScriptletTask>>();
  ScriptletHost scriptlets;

  void TearDown() override {
    if (controller) static_cast<void>(controller->Close());
    controller.reset();
    // The stored views hold references to their web views, so they are released before the base
    // class takes down what those live on.
    scriptlets.views.clear();
    RealView::TearDown();
  }
  void set_program(std::string_view program) {
    // Changes the source only; a view picks it up when ensure_view_scriptlet_program or
    // replace_scriptlet_program is called.
    scriptlets.sources[kProfile] = ProfileScriptletSource{std::vector<ScriptletSiteEntry>{}, std::string(program)};
  }
  // Waits until the host tasks of the replacement have come in, then runs them.
  bool run_tasks_until_settled() {
    // The condition does the work itself: each check empties the queue and then looks for open
    // settlements. A task is moved out and popped before it runs, so it may post further tasks.
    const bool settled = wait([&] {
      while (!tasks->empty()) {
        auto task = std::move(tasks->front());
        tasks->pop_front();
        task(scriptlets);
      }
      return scriptlets.settlements.empty();
    });
    return settled;
  }
  bool reload_and_wait(WebView& view) {
    bool completed = false;
    // Added before Reload so that the completion cannot be missed, and removed afterwards because
    // the handler refers to a local variable.
    const auto token = view.add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
      completed = true;
      return S_OK;
    });
    // A refused Reload ends here without waiting for an event that would not come.
    const bool done = view.Reload() == S_OK && wait([&] { return completed; });
    if (token) static_cast<void>(view.remove_NavigationCompleted(*token));
    return done;
  }
};

TEST_F(ScriptletProgram, ARegisteredProgramRunsInTheNewDocumentAndAReplacedOneIsTheOnlyOneAfterAReload) {
  ASSERT_TRUE(server.listening());
  server.page("/page", "<title>page</title><p>text</p>");
  NativeTimerBinding timers{*system};
  scriptlets.loop = loop.get();
  // The lambda holds its own share of the queue, so the queue lasts as long as the host keeps this
  // function.
  scriptlets.post = [tasks = tasks](ScriptletTask task) {
    tasks->push_back(std::move(task));
    return true;
  };
  set_program(kFirst);
  controller = create_view(container(host(0, 0, 400, 300), 0, 0, 400, 300));
  ASSERT_TRUE(controller);
  ScriptletView view;
  view.profile = kProfile;
  view.web_view = *controller->get_CoreWebView2();
  ensure_view_scriptlet_program(scriptlets, kProfile, view.web_view, *view.registration);
  // Registration must be complete before the first navigation, or the first document would be
  // created without the program.
  ASSERT_EQ(view.registration->try_borrow()->state, ScriptletState::Registered);
  // Refers to the web view itself and not to the pointer in view, so it stays valid when view is
  // moved into the map on the next line.
  auto& web_view = *view.web_view;
  scriptlets.views.emplace(kView, std::move(view));

  const std::string url = server.url("localhost", "/page");
  ASSERT_TRUE(navigate_and_wait(web_view, url));
  EXPECT_EQ(evaluate(web_view, std::string(kRuns)), "\"[1,0]\"");

  set_program(kSecond);
  replace_scriptlet_program(scriptlets, kProfile);
  ASSERT_TRUE(run_tasks_until_settled());
  EXPECT_EQ(scriptlets.views.at(kView).registration->try_borrow()->state, ScriptletState::Registered);
  // The replacement is checked on a reloaded document, whose fresh window starts both counts at
  // nothing; [0,1] then shows that the first program is gone and the second is registered once.
  ASSERT_TRUE(reload_and_wait(web_view));
  EXPECT_EQ(evaluate(web_view, std::string(kRuns)), "\"[0,1]\"");
}

TEST_F(ScriptletProgram, TheStyleHelperCallsAnswerNothingWithoutTheHelper) {
  ASSERT_TRUE(server.listening());
  server.page("/page", "<title>page</title><p>text</p>");
  controller = create_view(container(host(0, 0, 400, 300), 0, 0, 400, 300));
  ASSERT_TRUE(controller);
  auto web_view = *controller->get_CoreWebView2();
  ASSERT_TRUE(navigate_and_wait(*web_view, server.url("localhost", "/page")));
  const std::string arguments = R"(["t","u","f",1,"g","css","{}","[]","p","x","y"])";
  struct Case {
    std::string call;
    const char* answer;
  };
  // Calls that fetch something answer null without the helper, and calls that apply something
  // answer false.
  const std::vector<Case> cases{
      {std::string(kInspectStylesCall), "null"},
      {pull_generic_call(arguments), "null"},
      {apply_generic_call(arguments), "false"},
      {apply_sheets_call(false, arguments), "false"},
      {apply_sheets_call(true, arguments), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(*web_view, c.call), c.answer) << c.call;
}

}  // namespace scriptlet_program_x11_test

namespace scriptlet_program_x11_test {

// The page's own first script sees what the document-created script left, and once the script is removed by its id
// a reloaded document runs it no more.
TEST_F(ScriptletProgram, ADocumentCreatedScriptRunsBeforeThePagesScriptsAndIsGoneOnceRemovedById) {
  ASSERT_TRUE(server.listening());
  server.page("/early", "<title>early</title><script>window.pageSaw = window.earlyRuns || 0;</script><p>text</p>");
  controller = create_view(container(host(0, 0, 400, 300), 0, 0, 400, 300));
  ASSERT_TRUE(controller);
  auto web_view = *controller->get_CoreWebView2();
  std::optional<std::string> script_id;
  ASSERT_EQ(web_view->AddScriptToExecuteOnDocumentCreated(
                "window.earlyRuns = (window.earlyRuns || 0) + 1;",
                [&](nomvel::platform::webview2::Hr hr, std::string id) {
                  // On failure the id stays empty, and the wait below reports it by timing out.
                  if (hr.succeeded()) script_id = std::move(id);
                }),
            S_OK);
  ASSERT_TRUE(wait([&] { return script_id.has_value(); }));
  EXPECT_FALSE(script_id->empty());
  const std::string url = server.url("localhost", "/early");
  ASSERT_TRUE(navigate_and_wait(*web_view, url));
  // The first 1 shows that the script ran before the page's own, the second that it ran just once.
  EXPECT_EQ(evaluate(*web_view, "JSON.stringify([window.pageSaw, window.earlyRuns])"), "\"[1,1]\"");

  ASSERT_EQ(web_view->RemoveScriptToExecuteOnDocumentCreated(*script_id), S_OK);
  ASSERT_TRUE(reload_and_wait(*web_view));
  // After the removal earlyRuns is undefined, which JSON.stringify would write as null inside an
  // array, hence the || 0 here.
  EXPECT_EQ(evaluate(*web_view, "JSON.stringify([window.pageSaw, window.earlyRuns || 0])"), "\"[0,0]\"");
}

}  // namespace scriptlet_program_x11_test
