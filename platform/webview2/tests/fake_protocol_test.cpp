// The protocol methods the fake answers itself on a view's caller session, as the browser does.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nomvel/platform/webview2/fake/world.hpp"

namespace fake_protocol_test {

using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;
using Json = nlohmann::json;

// Sends DevTools protocol calls to one fake view and checks the answers and events that come back.
// SetUp builds environment, controller and view in that order, running the world's queue after
// each creation, and then subscribes to Runtime.executionContextCreated, so contexts gathers the
// parsed parameters of those events in the order they arrive. The tests work through call and
// navigate, which run the queue before they return, so their effects can be checked on the next
// line. Nothing clears contexts, so the sizes and indexes a test expects count from its start.
struct CallerSession : FakeWorldTest {
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  std::vector<Json> contexts;

  void SetUp() override {
    world.web().add(Route::page("https://a.test/", "<title>A</title>"));
    world.web().add(Route::page("https://b.test/", "<title>B</title>"));
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions({}, "/profiles/default", {},
                                                             [&](Hr, std::shared_ptr<Environment> e) {
                                                               environment = std::move(e);
                                                             }),
              S_OK);
    // Creation answers through its handler; the pointer is checked only after the queue has run.
    world.run_until_idle();
    ASSERT_TRUE(environment);
    ASSERT_EQ(environment->CreateCoreWebView2Controller(HWND{7},
                                                        [&](Hr, std::shared_ptr<Controller> c) {
                                                          controller = std::move(c);
                                                        }),
              S_OK);
    world.run_until_idle();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    auto receiver = view->GetDevToolsProtocolEventReceiver("Runtime.executionContextCreated");
    ASSERT_TRUE(receiver.has_value());
    // The receiver pointer is local to SetUp while the tests rely on the handler afterwards, so
    // the subscription has to outlast it.
    ASSERT_TRUE((*receiver)
                    ->add_DevToolsProtocolEventReceived([this](WebView&, DevToolsProtocolEventReceivedEventArgs& args) {
                      contexts.push_back(Json::parse(*args.get_ParameterObjectAsJson()));
                      return S_OK;
                    })
                    .has_value());
  }

  // Gives the code and JSON of one protocol call. A call refused on the spot returns its own code
  // with an empty string; an accepted call whose completion did not come returns E_UNEXPECTED,
  // which keeps a lost answer apart from the E_FAIL of an unknown method.
  std::pair<Hr, std::string> call(const std::string& method, const std::string& params) {
    std::optional<std::pair<Hr, std::string>> answer;
    const Hr sent =
        view->CallDevToolsProtocolMethod(method, params, [&](Hr hr, std::string json) { answer.emplace(hr, json); });
    if (sent.failed()) return {sent, {}};
    world.run_until_idle();
    return answer.value_or(std::pair{E_UNEXPECTED, std::string()});
  }
  void navigate(const std::string& url) {
    ASSERT_EQ(view->Navigate(url), S_OK);
    world.run_until_idle();
  }
};

TEST_F(CallerSession, ContextsAreToldWhileTheRuntimeIsOnOneForEachNewContext) {
  navigate("https://a.test/");
  // The page has loaded, but no event is told before Runtime.enable.
  EXPECT_TRUE(contexts.empty());
  ASSERT_EQ(call("Runtime.enable", "{}").first, S_OK);
  ASSERT_EQ(contexts.size(), 1u);  // the document that was already there
  navigate("https://b.test/");
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_NE(contexts[0]["context"]["id"], contexts[1]["context"]["id"]);
  EXPECT_EQ(contexts[1]["context"]["origin"], "https://b.test/");
  EXPECT_EQ(contexts[1]["context"]["auxData"]["isDefault"], true);

  // An isolated world of the top frame: its context is told before the answer names it.
  const auto [tree_hr, tree] = call("Page.getFrameTree", "{}");
  ASSERT_EQ(tree_hr, S_OK);
  const std::string frame = Json::parse(tree)["frameTree"]["frame"]["id"];
  // Taken inside the completion, because after run_until_idle both the event and the answer have
  // arrived and their order can no longer be seen.
  std::size_t seen_before_answer = 0;
  std::optional<Json> created;
  ASSERT_EQ(view->CallDevToolsProtocolMethod("Page.createIsolatedWorld",
                                             Json{{"frameId", frame}, {"worldName", "w"}}.dump(),
                                             [&](Hr hr, std::string json) {
                                               seen_before_answer = contexts.size();
                                               if (hr == S_OK) created = Json::parse(json);
                                             }),
            S_OK);
  world.run_until_idle();
  ASSERT_TRUE(created.has_value());
  // Two documents were told before, so 3 means that the isolated world's event was already in
  // contexts when the answer ran; 2 would mean that the answer came first.
  ASSERT_EQ(seen_before_answer, 3u);
  EXPECT_EQ(contexts[2]["context"]["id"], (*created)["executionContextId"]);
  EXPECT_EQ(contexts[2]["context"]["name"], "w");
  EXPECT_EQ(contexts[2]["context"]["auxData"]["frameId"], frame);
  // No frame has this id, so the call fails, and the final count of 3 shows that it told no
  // context either.
  EXPECT_EQ(call("Page.createIsolatedWorld", R"({"frameId":"elsewhere","worldName":"w"})").first, E_FAIL);

  ASSERT_EQ(call("Runtime.disable", "{}").first, S_OK);
  navigate("https://a.test/");
  EXPECT_EQ(contexts.size(), 3u);
}

TEST_F(CallerSession, TheWindowOfTheTargetIsAnsweredAndUnknownMethodsFail) {
  const auto [window_hr, window] = call("Browser.getWindowForTarget", "{}");
  ASSERT_EQ(window_hr, S_OK);
  // Only the type is checked; the number itself is the fake's choice.
  EXPECT_TRUE(Json::parse(window)["windowId"].is_number_integer());
  const auto [unknown_hr, unknown] = call("Nowhere.toBeFound", "{}");
  EXPECT_EQ(unknown_hr, E_FAIL);
  // A failed call still carries a JSON error object; -32601 is JSON-RPC's code for a method that
  // is not found.
  EXPECT_EQ(Json::parse(unknown)["code"], -32601);
  // A scripted answer of any length comes whole.
  world.cdp().on("Runtime.evaluate", [](const CdpCall&) { return Json{{"result", {{"value", std::string(70000, 'z')}}}}; });
  const auto [long_hr, long_answer] = call("Runtime.evaluate", "{}");
  ASSERT_EQ(long_hr, S_OK);
  EXPECT_EQ(Json::parse(long_answer)["result"]["value"].get<std::string>().size(), 70000u);
}

}  // namespace fake_protocol_test
