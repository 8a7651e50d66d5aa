#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/chromium/layer_world.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "x11_session.hpp"

namespace scripting_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace w32 = nomvel::platform::win32;

// The page bridge the engine installs first in every view that takes messages.
constexpr std::string_view kBridgeScript =
    "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: function(s) { if (typeof s === "
    "'string' && s.length <= 65536) window.chrome.webview.postMessage(s); } }) });";

// Set while the suite lives, because the window procedure is a plain function and has no other way
// to reach the window system.
w32::WindowSystem* windows = nullptr;
w32::LRESULT host_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return windows->DefWindowProcW(window, message, wparam, lparam);
}

// What the message handler keeps of one event; text is empty when the page posted something other
// than a string.
struct Message {
  std::string source;
  std::optional<std::string> text;
};

// One browser for the suite; each case opens views of its own.
struct RealScripts : ::testing::Test {
  // Static, so that the cases share them: pages served, requests recorded and the browser profile
  // carry over from one case to the next, while the controller and view below do not.
  static inline std::unique_ptr<PollLoop> loop;
  static inline std::unique_ptr<w32::X11Display> display;
  static inline std::unique_ptr<w32::WindowSystem> system;
  static inline std::unique_ptr<Loader> loader;
  static inline std::shared_ptr<Environment> environment;
  static inline std::unique_ptr<LoopbackServer> server;
  static inline fs::path root;
  static inline w32::HWND host = w32::kNoWindow;

  // Returns quietly when the session or the browser is missing, leaving the pointers null; SetUp
  // repeats both checks and decides there between skipping and failing.
  static void SetUpTestSuite() {
    if (!x11_session::ready() || !fs::exists(cdp::kBrowserBinary)) return;
    loop = std::move(*PollLoop::create());
    display = std::move(*w32::X11Display::open(*loop));
    system = std::make_unique<w32::WindowSystem>(*loop, *display);
    // Must be in place before the first window of the class exists, since host_proc dereferences
    // it.
    windows = system.get();
    system->RegisterClassW(w32::WNDCLASSW{host_proc, u"NomvelScriptHost"});
    host = system->CreateWindowExW(0, u"NomvelScriptHost", u"", w32::WS_VISIBLE, 0, 0, 800, 600, w32::kNoWindow);
    server = std::make_unique<LoopbackServer>();
    chromium::LoaderOptions options;
    options.display = display.get();
    loader = chromium::make_loader(*loop, options);
    // The process id keeps the profiles of test processes running at the same time apart.
    root = fs::temp_directory_path() / ("nomvel-real-scripts-" + std::to_string(::getpid()));
    // An optional rather than a plain Hr, so that "no answer yet" differs from every real result.
    std::optional<Hr> hr;
    loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "profile").string(), EnvironmentOptions{},
                                                     [&](Hr result, std::shared_ptr<Environment> created) {
                                                       hr = result;
                                                       environment = std::move(created);
                                                     });
    loop->run_until([&] { return hr.has_value(); }, loop->clock().now() + 60s);
    // An empty optional also compares unequal to S_OK, so a timeout drops the environment just as
    // a failed start does, and SetUp then reports it.
    if (hr != S_OK) environment.reset();
  }
  // Releases in the reverse order of creation: the environment before its loader, the window
  // system before the display it was built on, and the loop last because the others were given it.
  static void TearDownTestSuite() {
    environment.reset();
    loader.reset();
    server.reset();
    system.reset();
    windows = nullptr;
    display.reset();
    loop.reset();
    // The path is still empty when SetUpTestSuite returned early, and then there is nothing to
    // delete.
    if (!root.empty()) {
      fs::remove_all(root);
      fs::remove_all(root.string() + "/profile.browser-home");
    }
  }

  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;

  void SetUp() override {
    if (!x11_session::ready()) GTEST_SKIP() << "no X session";
    if (!fs::exists(cdp::kBrowserBinary)) {
      if (std::getenv("CI") != nullptr) FAIL() << "the browser is not installed";
      GTEST_SKIP() << "no browser";
    }
    // Reached only with a session and a browser present, so a null environment here means that the
    // start itself failed or timed out.
    ASSERT_TRUE(environment) << "the browser did not start";
    ASSERT_TRUE(server->listening());
    const w32::HWND container = system->CreateWindowExW(
        0, u"NomvelScriptHost", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0, 400, 300, host);
    display->sync();
    std::optional<Hr> hr;
    ASSERT_EQ(environment->CreateCoreWebView2Controller(container,
                                                        [&](Hr result, std::shared_ptr<Controller> created) {
                                                          hr = result;
                                                          controller = std::move(created);
                                                        }),
              S_OK);
    ASSERT_TRUE(wait([&] { return hr.has_value(); }, 30s));
    ASSERT_EQ(*hr, S_OK);
    // Taken only after the callback reported S_OK, because until then the controller may be null.
    view = *controller->get_CoreWebView2();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skipped or failed, so there may be no controller
    // to close.
    if (controller) controller->Close();
    view.reset();
    controller.reset();
  }

  static bool wait(WaitCondition ready, std::chrono::seconds limit = 20s) {
    return loop->run_until(ready, loop->clock().now() + limit);
  }
  static void pump(std::chrono::milliseconds span) {
    // The condition never holds, so the loop keeps handling events for the whole span; this gives
    // an event that should not come the time to show itself.
    loop->run_until([] { return false; }, loop->clock().now() + span);
  }
  // Answers with the JSON text of the result, so a string keeps its quotes: 'a' comes back as "a"
  // with them. The bare words for failure and timeout are not valid JSON and cannot be mistaken
  // for a script's answer.
  std::string evaluate(const std::string& script) {
    std::optional<std::string> answer;
    EXPECT_EQ(view->ExecuteScript(script, [&](Hr hr, std::string json) { answer = hr.succeeded() ? json : "failed"; }),
              S_OK);
    EXPECT_TRUE(wait([&] { return answer.has_value(); }));
    return answer.value_or("timed out");
  }
  // Polls until `script` reads `expected` (a new document, a frame's message).
  bool reads(const std::string& script, const std::string& expected) {
    std::string last;
    // With 25 ms between tries, 200 tries give about 5 seconds plus the time the evaluations take.
    for (int i = 0; i < 200; ++i) {
      last = evaluate(script);
      if (last == expected) return true;
      pump(25ms);
    }
    ADD_FAILURE() << script << " reads " << last << ", not " << expected;
    return false;
  }
  // Sends a DevTools call and waits for its answer. A call refused at once returns its own code
  // with empty text; one that the browser answers with an error returns the failed code together
  // with the error's JSON; a timeout gives E_UNEXPECTED.
  std::pair<Hr, std::string> call(const std::string& method, const std::string& params) {
    std::optional<std::pair<Hr, std::string>> answer;
    const Hr sent = view->CallDevToolsProtocolMethod(method, params,
                                                     [&](Hr hr, std::string json) { answer.emplace(hr, json); });
    if (sent.failed()) return {sent, {}};
    EXPECT_TRUE(wait([&] { return answer.has_value(); }));
    return answer.value_or(std::pair{E_UNEXPECTED, std::string()});
  }
  // Returns the id that removal needs. The wait makes sure the script is registered before the
  // caller navigates.
  std::string add_script(const std::string& source) {
    std::optional<std::string> id;
    EXPECT_EQ(view->AddScriptToExecuteOnDocumentCreated(
                  source, [&](Hr hr, std::string added) { id = hr.succeeded() ? added : "failed"; }),
              S_OK);
    EXPECT_TRUE(wait([&] { return id.has_value(); }));
    return id.value_or("timed out");
  }
  // Navigates and waits until the new document answers (the old one is marked first).
  void open(const std::string& url) {
    // Without the mark, the old document, which is already complete, could satisfy the check below
    // before the navigation has replaced it. A new document has a fresh window, where the mark is
    // undefined.
    evaluate("window.__previousDocument = true");
    ASSERT_EQ(view->Navigate(url), S_OK);
    // An ASSERT leaves only the function it stands in: a failure here ends open(), and the calling
    // case goes on with the failure recorded.
    ASSERT_TRUE(reads("document.readyState === 'complete' && !window.__previousDocument", "true")) << url;
  }
};

struct ScriptCase {
  const char* script;
  const char* json;
};

// Scripts and the exact JSON text expected back. Undefined, a thrown error and NaN all read null,
// and -0 loses its sign. The doubled backslash hands the escape to JavaScript, and the answer
// carries the character itself.
constexpr ScriptCase kResults[] = {
    {"1+1", "2"},
    {"undefined", "null"},
    {"throw new Error('x')", "null"},
    {"({a:[1,'b']})", R"({"a":[1,"b"]})"},
    {"'é\\u2603'", "\"é☃\""},
    {"-0", "0"},
    {"NaN", "null"},
};

TEST_F(RealScripts, ScriptsAnswerAsJsonInCallOrderAndRunFirstInEveryFrame) {
  for (const ScriptCase& c : kResults) EXPECT_EQ(evaluate(c.script), c.json) << c.script;

  // The three scripts are sent without waiting in between, so the order of the callbacks is what
  // is tested.
  std::vector<std::string> order;
  for (const char* script : {"1", "2", "3"}) {
    ASSERT_EQ(view->ExecuteScript(script, [&order](Hr, std::string json) { order.push_back(json); }), S_OK);
  }
  ASSERT_TRUE(wait([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3"}));

  // The top document and a frame of another site (so in a process of its own) both see what the scripts added, in
  // the order they were added, before their own first script.
  const std::string frame = server->url("localhost", "/frames/child.html");
  // The listener is added before the iframe is parsed, so the child's message cannot arrive ahead
  // of it. The child posts to '*' because its parent has a different origin.
  server->page("/frames/top.html",
               "<script>window.firstSeen = (window.order || []).join(',');"
               "addEventListener('message', e => { window.frameSeen = e.data; });</script>"
               "<iframe src='" + frame + "'></iframe>");
  server->page("/frames/child.html", "<script>parent.postMessage((window.order || []).join(','), '*');</script>");
  EXPECT_NE(add_script("(window.order = window.order || []).push('A')"), "failed");
  const std::string second = add_script("(window.order = window.order || []).push('B')");
  open(server->url("127.0.0.1", "/frames/top.html"));
  // Polled, since the frame's message is delivered as a separate event: until then the text reads
  // A,B|undefined.
  EXPECT_TRUE(reads("window.firstSeen + '|' + window.frameSeen", "\"A,B|A,B\""));
  // The frame is another site's: the top document cannot reach into it.
  EXPECT_EQ(evaluate("(() => { try { return frames[0].document.title; } catch (e) { return 'cross-site'; } })()"),
            "\"cross-site\"");

  // Removal acts on documents created later, so the page is opened again; script A must stay when
  // only B's id is given.
  ASSERT_EQ(view->RemoveScriptToExecuteOnDocumentCreated(second), S_OK);
  open(server->url("127.0.0.1", "/frames/top.html"));
  EXPECT_TRUE(reads("window.firstSeen + '|' + window.frameSeen", "\"A|A\""));

  // The layer's own world: its globals and its binding stay out of the page's reach.
  auto world = chromium::layer_world(*view);
  ASSERT_TRUE(world.has_value());
  std::vector<std::string> calls;
  // The layer's own emulations post their messages ({"k": ...}) through the same binding.
  (*world)->on_binding_called([&](std::string_view payload) {
    if (!payload.starts_with(R"({"k":)")) calls.emplace_back(payload);
  });
  std::optional<Hr> added;
  // The script waits for the next document: the navigation below runs it, which sets the mark and
  // calls the binding once.
  ASSERT_EQ((*world)->add_script("globalThis.layerMark = 'L'; globalThis['" + (*world)->binding_name() +
                                     "']('from the layer');",
                                 [&](Hr hr, std::string) { added = hr; }),
            S_OK);
  ASSERT_TRUE(wait([&] { return added.has_value(); }));
  ASSERT_EQ(*added, S_OK);
  open(server->url("127.0.0.1", "/frames/top.html"));
  std::optional<std::string> in_world;
  ASSERT_EQ((*world)->evaluate("layerMark + typeof globalThis['" + (*world)->binding_name() + "']",
                               [&](Hr hr, std::string json) { in_world = hr.succeeded() ? json : "failed"; }),
            S_OK);
  ASSERT_TRUE(wait([&] { return in_world.has_value(); }));
  // 'L' joined with typeof of the binding, "function", gives Lfunction: both exist inside the
  // layer's world, while the next two checks find neither in the page's.
  EXPECT_EQ(*in_world, "\"Lfunction\"");
  EXPECT_EQ(evaluate("typeof layerMark"), "\"undefined\"");
  EXPECT_EQ(evaluate("typeof window['" + (*world)->binding_name() + "']"), "\"undefined\"");
  EXPECT_TRUE(wait([&] { return !calls.empty(); }));
  EXPECT_EQ(calls, (std::vector<std::string>{"from the layer"}));

  // Isolated worlds of the engine's own, through the pass-through.
  const auto [tree_hr, tree] = call("Page.getFrameTree", "{}");
  ASSERT_EQ(tree_hr, S_OK);
  const std::string frame_id = Json::parse(tree)["frameTree"]["frame"]["id"];
  const auto [world_hr, created] =
      call("Page.createIsolatedWorld", Json{{"frameId", frame_id}, {"worldName", "engine-world"}}.dump());
  ASSERT_EQ(world_hr, S_OK);
  // A missing id falls back to 0 and fails the comparison.
  EXPECT_GT(Json::parse(created).value("executionContextId", 0), 0);
}

// Covers a call that needs the view's own target, an unknown method, malformed parameters and a
// long answer.
TEST_F(RealScripts, PassThroughAnswersWholeFromTheRightSession) {
  const auto [window_hr, window] = call("Browser.getWindowForTarget", "{}");
  ASSERT_EQ(window_hr, S_OK) << window;
  EXPECT_TRUE(Json::parse(window)["windowId"].is_number_integer()) << window;

  // The call is accepted and the error arrives through the callback, with the protocol's error
  // object as its JSON; the malformed parameters further down are refused by the return value
  // instead.
  const auto [unknown_hr, unknown] = call("Nowhere.toBeFound", "{}");
  EXPECT_EQ(unknown_hr, E_FAIL);
  EXPECT_TRUE(Json::parse(unknown).contains("code")) << unknown;
  EXPECT_EQ(view->CallDevToolsProtocolMethod("Runtime.evaluate", "not json", [](Hr, std::string) {}), E_INVALIDARG);

  // The raw string needs its own delimiter, because the script text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  const auto [long_hr, long_answer] =
      call("Runtime.evaluate", R"j({"expression":"'z'.repeat(70000)","returnByValue":true})j");
  ASSERT_EQ(long_hr, S_OK);
  EXPECT_EQ(Json::parse(long_answer)["result"]["value"].get<std::string>().size(), 70000u);
}

TEST_F(RealScripts, MessagesComeFromTheTopDocumentOnlyWhateverTheCallerSessionDoes) {
  std::vector<Message> messages;
  ASSERT_TRUE(view->add_WebMessageReceived([&](WebView&, WebMessageReceivedEventArgs& args) {
                    auto text = args.TryGetWebMessageAsString();
                    // Reading the text fails for a message that is not a string, and that is
                    // stored as an empty optional instead of being dropped.
                    messages.push_back(Message{*args.get_Source(), text ? std::optional(*text) : std::nullopt});
                    return S_OK;
                  }).has_value());
  // Scripts run in the order they were added, so the second one records what a script at document
  // start finds after the bridge.
  EXPECT_NE(add_script(std::string(kBridgeScript)), "failed");
  EXPECT_NE(add_script("window.bridgeAtStart = typeof window.chrome.webview.postMessage"), "failed");

  // The engine's own Runtime switches on its session leave the layer's alone.
  auto receiver = view->GetDevToolsProtocolEventReceiver("Runtime.executionContextCreated");
  ASSERT_TRUE(receiver.has_value());
  std::vector<Json> contexts;
  ASSERT_TRUE((*receiver)->add_DevToolsProtocolEventReceived([&](WebView&, DevToolsProtocolEventReceivedEventArgs& args) {
                            contexts.push_back(Json::parse(*args.get_ParameterObjectAsJson()));
                            return S_OK;
                          }).has_value());
  ASSERT_EQ(call("Runtime.enable", "{}").first, S_OK);

  server->page("/messages/top.html",
               "<iframe src='/messages/same.html'></iframe>"
               "<iframe src='" + server->url("localhost", "/messages/other.html") + "'></iframe>");
  server->page("/messages/same.html", "<script>window.chrome.webview.postMessage('from a frame');</script>");
  server->page("/messages/other.html", "<script>window.chrome.webview.postMessage('from another site');</script>");
  const std::string page = server->url("127.0.0.1", "/messages/top.html");
  // Enabling Runtime also reports contexts that already exist; counting from here leaves only
  // those made by the navigation.
  const std::size_t contexts_before = contexts.size();
  open(page);
  EXPECT_EQ(evaluate("window.bridgeAtStart"), "\"function\"");
  // The frames had their turn: what they posted raised nothing.
  EXPECT_TRUE(reads("frames.length", "2"));
  evaluate("window.ipc.postMessage('hi')");
  ASSERT_TRUE(wait([&] { return !messages.empty(); }));
  // The wait above ends at the first message, so this pause lets a second one arrive and break the
  // count of exactly one.
  pump(200ms);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "hi");
  EXPECT_EQ(messages[0].source, page);

  // One event per new context, each its own, with the browser's parameters.
  EXPECT_GT(contexts.size(), contexts_before);
  std::set<std::int64_t> ids;
  for (std::size_t i = contexts_before; i < contexts.size(); ++i) {
    // insert returns false in second for an id already seen, so an event delivered twice fails
    // here.
    EXPECT_TRUE(ids.insert(contexts[i]["context"]["id"].get<std::int64_t>()).second);
  }

  // From here on the caller's Runtime domain is off, and messages must still come through.
  ASSERT_EQ(call("Runtime.disable", "{}").first, S_OK);
  messages.clear();
  // Four posts give three messages. The bridge passes 65536 characters and drops 65537, as its
  // limit is inclusive; the direct post of 65537 'y' has no such limit and arrives whole; the
  // object arrives without text.
  evaluate("window.ipc.postMessage('x'.repeat(65536)); window.ipc.postMessage('x'.repeat(65537));"
           "window.chrome.webview.postMessage('y'.repeat(65537)); window.chrome.webview.postMessage({});");
  ASSERT_TRUE(wait([&] { return messages.size() == 3; }));
  EXPECT_EQ(messages[0].text.value_or("").size(), 65536u);
  EXPECT_EQ(messages[1].text.value_or(""), std::string(65537, 'y'));
  EXPECT_FALSE(messages[2].text.has_value());

  // The bridge survives a navigation; switched off, it is gone from the next document.
  open(server->url("127.0.0.1", "/messages/same.html"));
  // same.html is the top document now, so its own post counts as a message and must be cleared
  // before 'again' is sent.
  messages.clear();
  evaluate("window.ipc.postMessage('again')");
  ASSERT_TRUE(wait([&] { return !messages.empty(); }));
  EXPECT_EQ(messages[0].text, "again");
  auto settings = view->get_Settings();
  ASSERT_TRUE(settings.has_value());
  ASSERT_EQ((*settings)->put_IsWebMessageEnabled(false), S_OK);
  ASSERT_EQ((*settings)->put_AreHostObjectsAllowed(false), S_OK);
  // The switches are checked on a new document. The expression reads undefined whether chrome
  // itself or only its webview member is absent.
  open(page);
  EXPECT_EQ(evaluate("typeof (window.chrome && window.chrome.webview)"), "\"undefined\"");
}

TEST_F(RealScripts, TheAgentAndTheScriptSwitchHoldFromTheFirstNavigation) {
  auto settings = view->get_Settings();
  ASSERT_TRUE(settings.has_value());
  auto agent_settings = (*settings)->as_Settings2();
  ASSERT_TRUE(agent_settings.has_value());
  EXPECT_NE((*agent_settings)->get_UserAgent().value_or(""), "");
  const std::string agent = "NomvelProbe/1.0 (X11; Linux x86_64)";
  ASSERT_EQ((*agent_settings)->put_UserAgent(agent), S_OK);
  EXPECT_EQ((*agent_settings)->get_UserAgent().value_or(""), agent);
  server->page("/settings/agent.html", "<title>agent</title><script>window.ran = true;</script>");
  open(server->url("127.0.0.1", "/settings/agent.html"));
  // Without this flag the loop would pass even if no request for the page had been recorded.
  bool seen = false;
  for (const SeenRequest& request : server->requests()) {
    if (request.path == "/settings/agent.html") {
      EXPECT_EQ(request.header("User-Agent"), agent);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  // The header above shows what went over the wire, this what scripts see; dump() adds the quotes
  // that evaluate returns.
  EXPECT_EQ(evaluate("navigator.userAgent"), Json(agent).dump());
  EXPECT_EQ(evaluate("window.ran === true"), "true");

  ASSERT_EQ((*settings)->put_IsScriptEnabled(false), S_OK);
  EXPECT_FALSE(*(*settings)->get_IsScriptEnabled());
  open(server->url("127.0.0.1", "/settings/agent.html"));
  // Switching scripts off stops the page's own script, but ExecuteScript still answers, which
  // open() depends on too. Comparing with true turns a missing value into false instead of null.
  EXPECT_EQ(evaluate("window.ran === true"), "false");
}

}  // namespace scripting_x11_test
