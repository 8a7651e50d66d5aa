/*
 * Drives the window host end to end against a simulated display, browser world and message loop,
 * so that a test decides when queued work runs and when time passes. SetUp makes the web view
 * environment, start() builds the application and the host around recording callbacks, and open()
 * creates a window and drains the loop; start() has to come before open(). Page messages go in
 * through call(), which returns the scripts the host ran in answer. The callbacks write what they
 * were told into the shared Seen record, which the tests compare with exact lists.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"

namespace nomvel::platform::host {
namespace host_windows_test {

namespace w32 = win32;
namespace wv = webview2;

using namespace std::chrono_literals;

// The path of this address is the one the asset table in start() answers. Its http scheme lets it
// pass the navigation lock, which refuses https, until a test adds it to the refused set.
constexpr std::string_view kStart = "http://nomvel-app.localhost/browser.html";

// Everything but the label keeps its default, so a test spells out just the settings it is about.
WindowConfig labelled(std::string label) {
  WindowConfig config;
  config.label = std::move(label);
  return config;
}

// Filled by the callbacks that start() installs and read by the tests. The lists grow for the
// whole test, so a test that wants one step's effect clears the list first or remembers its size.
struct Seen {
  std::vector<std::string> calls;  // "<label> <command> <body>"
  std::vector<std::string> navigations;  // "<label> <url>"
  std::vector<std::string> events;
  std::vector<SchemeRequest> scheme_requests;
  // Pushed together with scheme_requests, so an index means the same request in both until a test
  // erases a responder. Destroying a responder uncalled is itself an answer: the page then gets a
  // 404.
  std::vector<SchemeResponder> responders;
  std::vector<std::string> hooked;  // "<label> <status> <uri>"
  // The transparent comparator lets the lock look up a string_view without building a string.
  std::set<std::string, std::less<>> refused;  // addresses the navigation lock refuses besides https
};

// Member order matters: the display needs the world's loop, the window system needs both, and the
// host is given references to the application, the system and the environment. Declared after
// them, it is also destroyed before them.
struct HostWindowsFixture : wv::fake::FakeWorldTest {
  w32::FakeDisplay display{world.loop()};
  w32::WindowSystem system{world.loop(), display};
  std::shared_ptr<RecordingDialogService> dialogs = std::make_shared<RecordingDialogService>();
  std::shared_ptr<wv::Environment> environment;
  std::unique_ptr<Application> app;
  std::unique_ptr<HostWindows> host;
  Seen seen;

  void SetUp() override {
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        "", "/tmp/nomvel-host-windows", wv::EnvironmentOptions{},
        [this](wv::Hr, std::shared_ptr<wv::Environment> made) { environment = std::move(made); });
    // The environment arrives through the callback, so the loop is drained before the pointer is
    // checked; start() dereferences it later.
    world.run_until_idle();
    ASSERT_NE(environment, nullptr);
    world.web().add(wv::fake::Route::page(std::string(kStart), "<title>Browser</title>"));
  }
  void TearDown() override {
    // The host goes first, while the loop and the browser world are still there, and the drain
    // then runs whatever closing its windows has queued. Tearing the world down earlier would
    // leave that work nothing to run on.
    host.reset();
    world.run_until_idle();
    wv::fake::FakeWorldTest::TearDown();
  }

  // The host with a dispatcher that answers each call by the table in `answer`, the "nomvel-preview" scheme kept
  // waiting in `seen`, a capability for "main" alone and a navigation lock on https.
  void start(InvokeDispatcher dispatcher) {
    Builder builder;
    builder
        .plugin(Plugin{"ui-navigation-lock",
                       [this](std::string_view label, std::string_view url) {
                         // Recorded before the verdict, so refused addresses show up in the list
                         // as well.
                         seen.navigations.push_back(std::string(label) + " " + std::string(url));
                         // True admits the address. The refused set is read on each call, so a
                         // test can change the verdict between a navigation's start and its
                         // commit.
                         return !url.starts_with("https:") && !seen.refused.contains(url);
                       }})
        .register_asynchronous_uri_scheme_protocol("nomvel-preview",
                                                   [this](const SchemeRequest& request, SchemeResponder respond) {
                                                     seen.scheme_requests.push_back(request);
                                                     // Keeping the responder leaves the request open
                                                     // until the test calls or destroys it.
                                                     seen.responders.push_back(std::move(respond));
                                                   })
        .capability([](std::string_view label, std::string_view, std::string_view command) {
          // The command is compared without the "plugin:" the page writes in front of it:
          // "plugin:window|close" is judged here as "window|close". Plain commands are not held to
          // this answer; "echo" from the panel is dispatched although this would return false for
          // it.
          return label == "main" && command == "window|close";
        })
        .invoke_dispatcher(std::move(dispatcher));
    auto built = builder.build(BuildContext{world.loop(), nullptr, dialogs, "app.nomvel.test", std::nullopt, {}, {}});
    ASSERT_TRUE(built) << built.error();
    app = std::move(std::get<std::unique_ptr<Application>>(*built));
    HostOptions options;
    // A fixed theme makes the starting point independent of the machine's settings, so a later
    // switch to Dark is a real change and is reported as one.
    options.theme = ThemeSetting::Light;
    options.assets = [](std::string_view path) -> std::optional<SchemeResponse> {
      // No value means the table has no such asset. The page gets a 404 "not found", and that
      // response still passes through the hook below.
      if (path != "/browser.html") return std::nullopt;
      return SchemeResponse{200, "text/html", "<title>Browser</title>", {}};
    };
    options.on_resource_response = [this](std::string_view label, const SchemeRequest& request,
                                           SchemeResponse& response) {
      seen.hooked.push_back(std::string(label) + " " + std::to_string(response.status) + " " + request.uri);
      response.headers.emplace_back("Cache-Control", "no-store");
    };
    host = std::make_unique<HostWindows>(*app, system, *environment, std::move(options));
    host->on_window_event([this](const WindowEvent& event) {
      // Indexed by the numeric value of the event kind, so the names have to stay in the order of
      // the WindowEventKind enumerators. A kind that is added or moved there needs the same change
      // here, or the events are recorded under the wrong name.
      static constexpr const char* kNames[] = {"close-requested", "focused",   "moved",        "resized",
                                               "destroyed",       "theme-changed", "unfocused", "scale-changed"};
      seen.events.push_back(event.label + " " + kNames[static_cast<int>(event.kind)]);
    });
  }

  // Creates a window and waits until its web view exists, which happens on the loop after create()
  // has returned. A failure is recorded without ending the test and gives null, so callers assert
  // on the result before using it.
  std::shared_ptr<HostWindow> open(std::string label, std::string url = {}) {
    WindowConfig config = labelled(std::move(label));
    config.title = "Nomvel";
    config.url = std::move(url);
    auto made = host->create(std::move(config));
    EXPECT_TRUE(made) << made.error();
    world.run_until_idle();
    return made ? *made : nullptr;
  }

  // Posts a web message from the window's page and answers what the page's settle function was called with.
  std::vector<std::string> call(HostWindow& window, const std::string& message) {
    // A shared pointer of its own, because the command may close the window; the script list is
    // still read from the view afterwards.
    const std::shared_ptr<wv::WebView> view = window.webview();
    // The view's list of scripts is cumulative. Remembering its length lets the return below hand
    // back just what this message caused.
    const std::size_t before = world.executed_scripts(*view).size();
    // The page posts a string whose text is JSON, not a JSON object, so the message is wrapped as
    // a JSON string value. That also lets a test send text that is no JSON at all.
    world.post_web_message(*view, nlohmann::json(message));
    world.run_until_idle();
    const auto all = world.executed_scripts(*view);
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // Builds the script expected for one answer, to be compared character by character. For id 3 and
  // the answer [1,2] it is the settle function called with 3, true and the answer as a string
  // literal. The function's name is asked of the host, and the optional call does nothing in a
  // page that lacks the function.
  std::string settle(std::uint64_t id, bool ok, std::string_view json) const {
    return "globalThis['" + host->settle_function() + "']?.(" + std::to_string(id) + ", " + (ok ? "true" : "false") +
           ", " + json_string_literal(json) + ")";
  }
};

// A dispatcher that answers by command name: "echo" resolves with the call's label and body, "drop" takes the call
// and lets its resolver go unanswered, anything else is unknown.
InvokeDispatcher answering(Seen& seen) {
  return [&seen](Invoke invoke) {
    // Recorded before the command is looked at, so unknown commands leave a trace too. A message
    // without arguments arrives with the body {}.
    seen.calls.push_back(invoke.context.label() + " " + invoke.command + " " +
                         std::get<std::string>(invoke.body.payload));
    if (invoke.command == "echo") {
      invoke.resolver.resolve(nlohmann::json{{"label", invoke.context.label()}}.dump());
      return true;
    }
    // False makes the host refuse the command as not found. For "drop" the call counts as taken,
    // but its resolver dies with the Invoke at the end of this function, and the host turns that
    // into a refusal for the page.
    return invoke.command == "drop";
  };
}

TEST_F(HostWindowsFixture, LabelsAreUniqueAndAWebViewIsFoundThroughItsWindow) {
  start(answering(seen));
  auto main = open("main", std::string(kStart));
  ASSERT_NE(main, nullptr);
  ASSERT_NE(main->webview(), nullptr);
  EXPECT_EQ(*main->webview()->get_Source(), kStart);

  // The label is claimed as long as the first window lives, so the second create fails with a text
  // naming it and leaves the first window as it was.
  const auto again = host->create(labelled("main"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window labelled main exists already");
  // An empty label is refused as well, since windows are looked up by label.
  EXPECT_FALSE(host->create(labelled("")));

  auto panel = open("panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(host->labels(), (std::vector<std::string>{"main", "panel"}));
  ASSERT_NE(host->window_of_webview("panel"), nullptr);
  EXPECT_EQ(host->window_of_webview("panel")->label(), "panel");
  EXPECT_TRUE(read_invoke_caller(panel->invoke_context()));

  // A closed window frees its label; a call still on its way from its web view finds no window.
  const InvokeContext late = panel->invoke_context();
  // The context was taken before the close, as for a message posted just ahead of it. Reading its
  // caller has to fail afterwards rather than find a window that is gone.
  panel->close();
  world.run_until_idle();
  EXPECT_EQ(host->window("panel"), nullptr);
  EXPECT_EQ(host->labels(), (std::vector<std::string>{"main"}));
  EXPECT_EQ(read_invoke_caller(late).error(), CallerRefusal::NotAWebviewWindow);
  // The test's shared pointer keeps the HostWindow object alive after its native window is gone.
  // Requests on it then return an error code.
  EXPECT_EQ(panel->show(), w32::ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(host->create(labelled("panel")));
  world.run_until_idle();
}

// Each request is checked at the far end, on the display's node for the window, and not by asking
// the host what it has stored.
TEST_F(HostWindowsFixture, WindowRequestsReachTheWindowManagersView) {
  start(answering(seen));
  auto main = open("main");
  ASSERT_NE(main, nullptr);
  const w32::HWND handle = main->handle();

  EXPECT_EQ(main->set_title("Nomvel — Private"), w32::ERROR_SUCCESS);
  EXPECT_EQ(main->set_decorations(false), w32::ERROR_SUCCESS);
  EXPECT_EQ(main->set_min_size(480, 320), w32::ERROR_SUCCESS);
  EXPECT_EQ(main->set_icon(WindowIcon{2, 2, {0xff000000, 0xffffffff, 0xffff0000, 0xff00ff00}}), w32::ERROR_SUCCESS);
  // A 2 by 2 icon needs four pixels and this one brings one. It is refused whole, and the width
  // read below is still that of the icon set before.
  EXPECT_EQ(main->set_icon(WindowIcon{2, 2, {0xff000000}}), w32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(main->set_size(1024, 700), w32::ERROR_SUCCESS);
  const auto* node = display.node(handle);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->title, "Nomvel — Private");
  EXPECT_FALSE(node->decorated);
  ASSERT_TRUE(node->min_size);
  EXPECT_EQ(node->min_size->x, 480);
  EXPECT_EQ(node->min_size->y, 320);
  EXPECT_EQ(node->icon_width, 2u);
  EXPECT_EQ(main->inner_size(), (std::pair<std::uint32_t, std::uint32_t>{1024, 700}));
  // The outer size is the window's own until the window manager names a frame around it.
  EXPECT_EQ(main->outer_size(), (std::pair<std::uint32_t, std::uint32_t>{1024, 700}));
  // The frame is given as left, top, right and bottom thickness, not as a position. The outer
  // width becomes 1024 + 4 + 6 = 1034 and the height 700 + 30 + 8 = 738.
  display.set_frame_extents(handle, w32::RECT{4, 30, 6, 8});
  EXPECT_EQ(main->outer_size(), (std::pair<std::uint32_t, std::uint32_t>{1034, 738}));
  EXPECT_TRUE(display.node(handle)->resizable && display.node(handle)->maximizable);
  EXPECT_EQ(main->set_resizable(false), w32::ERROR_SUCCESS);
  EXPECT_EQ(main->set_maximizable(false), w32::ERROR_SUCCESS);
  EXPECT_FALSE(display.node(handle)->resizable || display.node(handle)->maximizable);
  // The two settings are independent: allowing the window to be maximized again must not make it
  // resizable again.
  EXPECT_EQ(main->set_maximizable(true), w32::ERROR_SUCCESS);
  EXPECT_TRUE(display.node(handle)->maximizable);
  EXPECT_FALSE(display.node(handle)->resizable);
  // The web view sits in a child filling the window (the window manager's grabs stay on the window itself) and
  // follows the window's size.
  EXPECT_EQ(*main->controller()->get_ParentWindow(), main->container());
  EXPECT_EQ(system.GetParent(main->container()), handle);
  w32::RECT inside;
  ASSERT_TRUE(system.GetClientRect(main->container(), &inside));
  EXPECT_EQ(inside, (w32::RECT{0, 0, 1024, 700}));
  EXPECT_EQ(*main->controller()->get_Bounds(), (w32::RECT{0, 0, 1024, 700}));

  EXPECT_EQ(main->hide(), w32::ERROR_SUCCESS);
  EXPECT_FALSE(display.node(handle)->mapped);
  EXPECT_EQ(main->show(), w32::ERROR_SUCCESS);
  EXPECT_TRUE(display.node(handle)->mapped);
  // Hiding unmaps the window while minimizing makes it iconic. They are separate states on the
  // display, and each is undone by its own request.
  EXPECT_EQ(main->minimize(), w32::ERROR_SUCCESS);
  EXPECT_TRUE(display.iconic(handle));
  EXPECT_EQ(main->unminimize(), w32::ERROR_SUCCESS);
  EXPECT_FALSE(display.iconic(handle));
  EXPECT_TRUE(display.node(handle)->mapped);
  EXPECT_EQ(main->set_focus(), w32::ERROR_SUCCESS);
  EXPECT_EQ(display.active_window(), handle);
  // Zero stands for a focus request made without a time.
  EXPECT_EQ(display.activation_time(), 0u);
  // A focus asked for an act of the person's carries its time to the window manager.
  EXPECT_EQ(main->set_focus(90210), w32::ERROR_SUCCESS);
  EXPECT_EQ(display.activation_time(), 90210u);
  EXPECT_DOUBLE_EQ(main->scale_factor(), 1.0);
}

// A window whose web view is hidden with it: made hidden, its page is hidden from the start; each request that maps
// the window shows the page again, and a page its owner hid stays hidden. Without the setting the page is left as it is.
TEST_F(HostWindowsFixture, AWebViewHiddenWithItsWindowFollowsEveryShowAndHide) {
  start(answering(seen));
  WindowConfig config = labelled("panel");
  config.visible = false;
  config.view_hidden_with_window = true;
  auto made = host->create(std::move(config));
  ASSERT_TRUE(made) << made.error();
  world.run_until_idle();
  const std::shared_ptr<HostWindow> panel = *made;
  ASSERT_NE(panel->controller(), nullptr);
  // The controller itself is read, so the test sees the page's own visibility and not a flag kept
  // by the host.
  wv::Controller& view = *panel->controller();
  EXPECT_EQ(view.get_IsVisible(), false) << "made hidden";
  struct Step {
    const char* name;
    // The pointer type picks the form of set_focus without a time. A default argument would not
    // fit it, so that overload has to exist.
    w32::DWORD (HostWindow::*request)();
    bool visible;
  };
  // The steps run in order on one window, and each starts from the state the one before left. The
  // unminimize comes after a hide, so the window is not iconic: the request succeeds and changes
  // nothing.
  static const Step steps[] = {
      {"shown", &HostWindow::show, true},
      {"hidden", &HostWindow::hide, false},
      {"not minimized, so left hidden", &HostWindow::unminimize, false},
      {"focused", &HostWindow::set_focus, true},
      {"hidden again", &HostWindow::hide, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ((*panel.*step.request)(), w32::ERROR_SUCCESS);
    EXPECT_EQ(view.get_IsVisible(), step.visible);
    EXPECT_EQ(display.node(panel->handle())->mapped, step.visible);
  }
  // The owner's own choice is kept: a page it hid while the window showed comes back hidden.
  ASSERT_EQ(panel->show(), w32::ERROR_SUCCESS);
  // Set on the controller directly, past the host. When the window is then hidden, the host has to
  // notice that the page was hidden already, or the next show would bring it back.
  ASSERT_EQ(view.put_IsVisible(false), wv::S_OK);
  ASSERT_EQ(panel->hide(), w32::ERROR_SUCCESS);
  ASSERT_EQ(panel->show(), w32::ERROR_SUCCESS);
  EXPECT_EQ(view.get_IsVisible(), false);

  // A window without the setting keeps its page visible while hidden (its owner decides).
  auto main = open("main");
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(main->hide(), w32::ERROR_SUCCESS);
  EXPECT_EQ(main->controller()->get_IsVisible(), true);
}

// The window entries of a menu act on the window that showed it and report nothing: Minimize iconifies it, Maximize
// toggles its maximised state, Close asks the close-request handlers, as the window manager's close button does.
TEST_F(HostWindowsFixture, AMenusWindowEntriesActOnTheWindowThatShowedIt) {
  start(answering(seen));
  auto main = open("main");
  auto other = open("browser-2");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(other, nullptr);
  bool hold = true;
  // Added beside the handler from start(), and both are run for every event. The field
  // prevent_close can be set through the const reference, which is how a handler answers the host.
  host->on_window_event([&hold](const WindowEvent& event) {
    if (event.kind == WindowEventKind::CloseRequested) event.prevent_close = hold;
  });
  auto ui = std::make_shared<ScriptedNativeUi>();
  const auto menus = host_window_menus([this]() -> const HostWindows* { return host.get(); }, ui);
  const auto pick = [&](std::string_view predefined) {
    MenuItem entry{"", std::string(predefined_window_entry_text(predefined)), true, std::nullopt, false, {},
                   std::nullopt};
    entry.predefined = std::string(predefined);
    // Two layers tell two things apart: the outer one is filled once the callback has run, the
    // inner one holds the chosen id. A window entry has to call back with no id, so the outer is
    // set and the inner empty.
    std::optional<std::optional<std::string>> chosen;
    // The number of popups so far is the index the next one will get.
    const std::size_t at = ui->popups();
    EXPECT_TRUE(menus->popup_menu("main", 5, 5, {entry}, [&chosen](std::optional<std::string> id) { chosen = id; }));
    // The answer uses the id found in the menu as it was shown, because the entry above was made
    // with an empty one.
    EXPECT_TRUE(ui->answer_menu(at, ui->popup(at).items.at(0).id));
    world.run_until_idle();
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, std::nullopt);
  };
  // The order carries meaning. Maximize runs twice to show the toggle, from normal to maximised
  // and back; the close is held back, so the window is there for the next step; minimize comes
  // last because it leaves the window iconic.
  const struct {
    const char* predefined;
    const char* text;
    bool iconic;
    bool maximized;
    std::vector<std::string> events;
  } steps[] = {
      {"maximize", "Maximize", false, true, {}},
      {"maximize", "Maximize", false, false, {}},
      {"close", "Close", false, false, {"main close-requested"}},
      {"minimize", "Minimize", true, false, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.predefined);
    seen.events.clear();
    EXPECT_EQ(predefined_window_entry_text(step.predefined), step.text);
    pick(step.predefined);
    EXPECT_EQ(display.iconic(main->handle()), step.iconic);
    EXPECT_EQ(main->maximized(), std::optional<bool>(step.maximized));
    // Maximizing or minimizing may bring other events such as a resize. Only the close requests
    // are compared, so those do not matter here.
    std::erase_if(seen.events, [](const std::string& event) { return !event.ends_with("close-requested"); });
    EXPECT_EQ(seen.events, step.events);
    // The close the handlers held back leaves the window; the other window is never touched.
    EXPECT_EQ(host->window("main"), main);
    EXPECT_FALSE(display.iconic(other->handle()));
    EXPECT_EQ(other->maximized(), std::optional<bool>(false));
  }
  // Copy is no window entry, and the empty text says so.
  EXPECT_EQ(predefined_window_entry_text("copy"), "");
  // Let through, the close request closes the window.
  hold = false;
  (void)main->unminimize();
  pick("close");
  EXPECT_EQ(host->window("main"), nullptr);
  EXPECT_EQ(main->request_close(), w32::ERROR_INVALID_WINDOW_HANDLE);
  // No value, not false: a closed window has no maximised state to report.
  EXPECT_EQ(main->maximized(), std::nullopt);
}

// Some events are there as soon as the request returns, such as those of a resize or a theme
// change; the ones that start at the display are looked for after the loop has been drained.
TEST_F(HostWindowsFixture, ACloseRequestMayBeHeldBackAndEventsReachTheHandlers) {
  start(answering(seen));
  auto main = open("main");
  ASSERT_NE(main, nullptr);
  bool hold = true;
  host->on_window_event([&hold](const WindowEvent& event) {
    if (event.kind == WindowEventKind::CloseRequested) event.prevent_close = hold;
  });
  seen.events.clear();
  (void)system.SendMessageW(main->handle(), w32::WM_CLOSE, 0, 0);
  // The handler set prevent_close, so the window is still registered and no destroyed event
  // follows the request.
  EXPECT_EQ(host->window("main"), main);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"main close-requested"}));

  (void)main->set_size(640, 480);
  EXPECT_EQ(seen.events.back(), "main resized");
  // The window manager hands the window the keyboard, and the person drags it elsewhere: both are told, the move
  // with the window's new place.
  std::optional<w32::RECT> moved_to;
  host->on_window_event([&moved_to](const WindowEvent& event) {
    if (event.kind == WindowEventKind::Moved) moved_to = event.rect;
  });
  // The focus is set on the display and not through the window, as a change coming from outside
  // would be.
  ASSERT_EQ(display.set_focus(main->handle()), w32::ERROR_SUCCESS);
  world.run_until_idle();
  EXPECT_EQ(seen.events.back(), "main focused");
  // The keyboard goes elsewhere, the screen's resolution changes, the person minimizes the window.
  ASSERT_EQ(display.set_focus(w32::kNoWindow), w32::ERROR_SUCCESS);
  world.run_until_idle();
  EXPECT_EQ(seen.events.back(), "main unfocused");
  display.set_dpi(144);
  world.run_until_idle();
  EXPECT_EQ(seen.events.back(), "main scale-changed");
  // The scale is the resolution divided by 96, the Windows default: 144 / 96 = 1.5.
  EXPECT_DOUBLE_EQ(main->scale_factor(), 1.5);
  EXPECT_EQ(main->minimized(), false);
  (void)main->minimize();
  world.run_until_idle();
  EXPECT_EQ(main->minimized(), true);
  (void)main->unminimize();
  world.run_until_idle();
  // The rectangle is 640 by 480, the size set above, so this is a move alone. With another size a
  // resize would be mixed in and the last event could be a different one.
  display.external_configure(main->handle(), w32::RECT{40, 30, 680, 510});
  world.run_until_idle();
  EXPECT_EQ(seen.events.back(), "main moved");
  EXPECT_EQ(moved_to, (std::optional<w32::RECT>(w32::RECT{40, 30, 680, 510})));
  host->set_theme(ThemeSetting::Dark);
  EXPECT_EQ(seen.events.back(), "main theme-changed");
  EXPECT_EQ(host->theme(), Theme::Dark);
  // The pages follow the application's theme.
  const auto page_scheme = [&main] {
    // Reads the scheme from the browser profile behind the page, so the checks cover what the page
    // is told and not just what the host says its theme is.
    return *(*(*main->webview()->as_WebView_13())->get_Profile())->get_PreferredColorScheme();
  };
  EXPECT_EQ(page_scheme(), wv::PreferredColorScheme::DARK);
  // A fixed theme does not change with the system's.
  const std::size_t before = seen.events.size();
  host->system_theme_changed(Theme::Light);
  EXPECT_EQ(seen.events.size(), before);
  // Following a system without any colour-scheme setting: light.
  ScratchDirectory no_settings;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Copied, because a later setenv may invalidate the text getenv points to. The optional keeps an
  // unset variable apart from an empty one, so that the environment is put back as it was.
  const std::optional<std::string> saved = config != nullptr ? std::optional<std::string>(config) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", no_settings.path().c_str(), 1);
  // The variable has to point at the empty directory while this call reads the system's setting,
  // so it is restored after the call. The step from Dark to Light is a change and is reported.
  host->set_theme(ThemeSetting::System);
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_EQ(seen.events.back(), "main theme-changed");
  EXPECT_EQ(host->theme(), Theme::Light);
  EXPECT_EQ(page_scheme(), wv::PreferredColorScheme::LIGHT);
  // The desktop turns dark: the pages are told, whatever the browser itself would read.
  host->system_theme_changed(Theme::Dark);
  EXPECT_EQ(seen.events.back(), "main theme-changed");
  EXPECT_EQ(host->theme(), Theme::Dark);
  EXPECT_EQ(page_scheme(), wv::PreferredColorScheme::DARK);

  hold = false;
  seen.events.clear();
  (void)system.SendMessageW(main->handle(), w32::WM_CLOSE, 0, 0);
  // Both events are there when SendMessageW returns, the request before the destruction. Nothing
  // is drained in between.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"main close-requested", "main destroyed"}));
  EXPECT_EQ(host->window("main"), nullptr);
  EXPECT_FALSE(system.IsWindow(main->handle()));
}

// The settle scripts are compared as a whole list, so a call answered twice fails just as one that
// is not answered.
TEST_F(HostWindowsFixture, EachCallIsSettledOnceWithItsAnswerOrItsRefusal) {
  start(answering(seen));
  auto main = open("main", std::string(kStart));
  auto panel = open("panel");
  ASSERT_TRUE(main && panel);
  // The page bridge and `invoke` over it are in the web view before its first document.
  const auto scripts = world.document_scripts(*main->webview());
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], webview_host::kBridgeScript);
  EXPECT_NE(scripts[1].find("nomvelHost"), std::string::npos);
  EXPECT_NE(scripts[1].find(host->settle_function()), std::string::npos);

  // One message and its two visible effects. The page can be settled without the dispatcher having
  // seen the call, which is how a refusal made by the host itself differs from one that follows an
  // unknown command.
  struct CallCase {
    const char* what;
    bool from_main;
    const char* message;
    std::uint64_t id;
    bool ok;
    const char* answer;     // JSON the page is settled with; null: the page is not settled
    const char* dispatched;  // what the dispatcher saw; null: nothing
  };
  // The two plugin cases fail different halves of the capability: the panel asks for the right
  // command under the wrong label, main for a command that is not granted. Both get the same kind
  // of refusal and never reach the dispatcher. Without an id there is nothing to address an answer
  // to, so the last two cases expect silence.
  static constexpr CallCase kCases[] = {
      {"answered", true, R"({"id":7,"command":"echo","args":{"a":1}})", 7, true, R"({"label":"main"})",
       R"(main echo {"a":1})"},
      {"from the panel", false, R"({"id":8,"command":"echo"})", 8, true, R"({"label":"panel"})", "panel echo {}"},
      {"dropped unanswered", true, R"({"id":9,"command":"drop"})", 9, false,
       R"("the command ended without an answer")", "main drop {}"},
      {"unknown", true, R"({"id":10,"command":"tabs_Close"})", 10, false, R"("Command tabs_Close not found")",
       "main tabs_Close {}"},
      {"plugin outside the capability", false, R"({"id":11,"command":"plugin:window|close"})", 11, false,
       R"("Command plugin:window|close not allowed by ACL")", nullptr},
      {"unknown plugin command", true, R"({"id":12,"command":"plugin:window|fly"})", 12, false,
       R"("Command plugin:window|fly not allowed by ACL")", nullptr},
      {"no command", true, R"({"id":13,"args":{}})", 13, false, R"("invoke message without a command")", nullptr},
      {"no id", true, R"({"command":"echo"})", 0, false, nullptr, nullptr},
      {"not JSON", true, "echo", 0, false, nullptr, nullptr},
  };
  for (const CallCase& c : kCases) {
    SCOPED_TRACE(c.what);
    seen.calls.clear();
    const auto settled = call(c.from_main ? *main : *panel, c.message);
    if (c.answer == nullptr) {
      EXPECT_TRUE(settled.empty());
    } else {
      EXPECT_EQ(settled, (std::vector<std::string>{settle(c.id, c.ok, c.answer)}));
    }
    if (c.dispatched == nullptr) {
      EXPECT_TRUE(seen.calls.empty());
    } else {
      EXPECT_EQ(seen.calls, (std::vector<std::string>{c.dispatched}));
    }
  }
  // The refused close from the panel really did nothing: its window is still there.
  EXPECT_NE(host->window("panel"), nullptr);

  // Arguments are passed on as written out again: nested past the codec's reading budget, the call is refused before
  // anything walks them. A message longer than the page bridge carries never reaches the host at all.
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  enum class Outcome { Dispatched, Refused, Dropped };
  struct NestedCase {
    const char* what;
    std::size_t levels;
    Outcome outcome;
  };
  // The message object around the arguments adds a level of its own, so 126 levels of arguments
  // make 127 in all and 127 make 128. The last two rows straddle the length bound instead: 30,000
  // levels are 60,000 characters and 50,000 are 100,000, before the rest of the message.
  static constexpr NestedCase kNested[] = {
      {"within the budget", 126, Outcome::Dispatched},
      {"one level past it", 127, Outcome::Refused},
      {"30,000 levels, within the bridge's bound", 30'000, Outcome::Refused},
      {"50,000 levels, past the bridge's bound", 50'000, Outcome::Dropped},
  };
  for (const NestedCase& c : kNested) {
    SCOPED_TRACE(c.what);
    seen.calls.clear();
    const std::string args = nested(c.levels);
    const auto settled = call(*main, R"({"id":15,"command":"echo","args":)" + args + "}");
    switch (c.outcome) {
      case Outcome::Dispatched:
        EXPECT_EQ(settled, (std::vector<std::string>{settle(15, true, R"({"label":"main"})")}));
        // The arguments are written without spaces, so the text the dispatcher receives after
        // parsing and writing out again is the same as what was sent.
        EXPECT_EQ(seen.calls, (std::vector<std::string>{"main echo " + args}));
        break;
      case Outcome::Refused:
        EXPECT_EQ(settled, (std::vector<std::string>{settle(15, false, R"("invoke message nested too deeply")")}));
        EXPECT_TRUE(seen.calls.empty());
        break;
      case Outcome::Dropped:
        EXPECT_TRUE(settled.empty());
        EXPECT_TRUE(seen.calls.empty());
        break;
    }
  }

  // Within the capability, the window plugin closes the calling window.
  EXPECT_EQ(call(*main, R"({"id":14,"command":"plugin:window|close"})"),
            (std::vector<std::string>{}));  // the window (and its web view) went before the answer could run
  // The window closes during the call, which is why call() holds on to the web view.
  EXPECT_EQ(host->window("main"), nullptr);
}

TEST_F(HostWindowsFixture, AnAnswerFromAnotherThreadSettlesThePageOnTheMainThread) {
  std::optional<InvokeResolver> held;
  start([&held](Invoke invoke) {
    // Moving the resolver out keeps the call open after the dispatcher has returned. Left inside
    // the Invoke it would be destroyed here and the page refused.
    held = std::move(invoke.resolver);
    return true;
  });
  auto main = open("main", std::string(kStart));
  ASSERT_NE(main, nullptr);
  // Taking the call settles nothing by itself, so the page has heard nothing yet.
  EXPECT_TRUE(call(*main, R"({"id":3,"command":"later"})").empty());
  ASSERT_TRUE(held);
  std::thread worker([&held] {
    EXPECT_TRUE(held->resolve("[1,2]"));
    // The second answer is turned down and reports it, so a page cannot be settled twice by one
    // call.
    EXPECT_FALSE(held->resolve("[3]"));
  });
  worker.join();
  // Destroyed after it has answered, the resolver must not add the refusal that an unanswered one
  // would send. The exact list below would show it.
  held.reset();
  // The worker has ended before the loop runs again, so the script is executed from the loop on
  // this thread and not by the worker.
  world.run_until_idle();
  EXPECT_EQ(world.executed_scripts(*main->webview()), (std::vector<std::string>{settle(3, true, "[1,2]")}));
}

TEST_F(HostWindowsFixture, MadeUpHostsAreServedByTheirSchemeOrTheAssetTableAndNeverReachTheNetwork) {
  start(answering(seen));
  auto main = open("main", std::string(kStart));
  ASSERT_NE(main, nullptr);
  wv::WebView& view = *main->webview();
  // A trap: the network has a page at this address. If the request got past the web view layer,
  // the answer would be "from a socket" in place of the expected 404.
  world.web().add(wv::fake::Route::page("http://unregistered.localhost:8080/x", "from a socket"));
  world.page_request(view, "http://nomvel-preview.localhost/x", wv::WebResourceContext::FETCH, "POST");
  world.page_request(view, "http://nomvel-preview.localhost/dropped", wv::WebResourceContext::IMAGE);
  world.page_request(view, "http://unregistered.localhost:8080/x", wv::WebResourceContext::FETCH);
  world.page_request(view, "http://nomvel-app.localhost/missing.js", wv::WebResourceContext::SCRIPT);
  world.run_until_idle();
  // Just the two preview requests reach the scheme handler; the unregistered host and the missing
  // asset are answered elsewhere.
  ASSERT_EQ(seen.scheme_requests.size(), 2u);
  EXPECT_EQ(seen.scheme_requests[0].label, "main");
  EXPECT_EQ(seen.scheme_requests[0].uri, "http://nomvel-preview.localhost/x");
  EXPECT_EQ(seen.scheme_requests[0].method, "POST");
  seen.responders[0](SchemeResponse{200, "image/png", "preview bytes", {}});
  seen.responders.erase(seen.responders.begin() + 1);  // dropped without an answer
  world.run_until_idle();

  struct ServedCase {
    const char* uri;
    int status;
    const char* body;
  };
  // Listed in the order of the answers, not of the requests. The preview requests were made first
  // but wait for their responders, so the two 404s that need no handler come ahead of them.
  static constexpr ServedCase kServed[] = {
      // Nobody's made-up host: no handler of the application sees it, and the web-view layer answers it, never a
      // socket.
      {"http://unregistered.localhost:8080/x", 404, ""},
      {"http://nomvel-app.localhost/missing.js", 404, "not found"},
      {"http://nomvel-preview.localhost/x", 200, "preview bytes"},
      {"http://nomvel-preview.localhost/dropped", 404, "not found"},
  };
  std::vector<std::string> served;
  for (const auto& s : world.served(view)) served.push_back(s.uri + " " + std::to_string(s.status) + " " + s.body);
  std::vector<std::string> expected;
  for (const auto& s : kServed) expected.push_back(std::string(s.uri) + " " + std::to_string(s.status) + " " + s.body);
  EXPECT_EQ(served, expected);
  // The hook saw every asset response, the document's too.
  EXPECT_EQ(seen.hooked, (std::vector<std::string>{"main 200 http://nomvel-app.localhost/browser.html",
                                                   "main 404 http://nomvel-app.localhost/missing.js"}));
}

// A private scheme's handler that keeps its answers: the web view's gate lets 32 of its requests be with the handler
// and keeps the 33rd waiting, the watchdog answers those still unanswered after 30 seconds, and an answer given after
// that changes nothing.
TEST_F(HostWindowsFixture, AnUnansweredSchemeRequestGets504AfterThirtySecondsAndAFreedPermitAdmitsTheNext) {
  start(answering(seen));
  auto main = open("main", std::string(kStart));
  ASSERT_NE(main, nullptr);
  wv::WebView& view = *main->webview();
  // Counted before the images are requested, so that earlier responses stay out of the sums below.
  const std::size_t before = world.served(view).size();
  // One more than the gate admits, so exactly one request has to wait.
  for (int n = 0; n < 33; ++n) {
    world.page_request(view, "http://nomvel-preview.localhost/" + std::to_string(n), wv::WebResourceContext::IMAGE);
  }
  world.run_until_idle();
  ASSERT_EQ(seen.scheme_requests.size(), 32u);
  // One millisecond short of the limit: nothing may have been answered yet.
  world.advance(29'999ms);
  world.run_until_idle();
  EXPECT_EQ(world.served(view).size(), before);

  // The first answer frees a permit: the waiting request reaches the handler.
  seen.responders[0](SchemeResponse{200, "image/png", "first", {}});
  world.run_until_idle();
  ASSERT_EQ(seen.scheme_requests.size(), 33u);
  // Requests are numbered from 0, so the waiting one is number 32, the 33rd.
  EXPECT_EQ(seen.scheme_requests[32].uri, "http://nomvel-preview.localhost/32");

  // Now 30,000 ms have passed for the first 32. One was answered with 200, which leaves 31 for the
  // watchdog. The 33rd was admitted a millisecond ago, and its time counts from then and not from
  // when the page asked.
  world.advance(1ms);
  world.run_until_idle();
  std::map<int, int> statuses;  // status -> requests answered with it
  for (std::size_t i = before; i < world.served(view).size(); ++i) ++statuses[world.served(view)[i].status];
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {504, 31}}));

  // A late answer is discarded; the request admitted last still has its own half minute.
  seen.responders[1](SchemeResponse{200, "image/png", "late", {}});
  world.run_until_idle();
  // Still 1 + 31 answers: the late one neither replaces its 504 nor is counted again.
  EXPECT_EQ(world.served(view).size(), before + 32);
  // The last request was admitted at 29,999 ms, so its limit falls at 59,999 ms. This brings the
  // clock to 60,000.
  world.advance(30'000ms);
  world.run_until_idle();
  ASSERT_EQ(world.served(view).size(), before + 33);
  EXPECT_EQ(world.served(view).back().uri, "http://nomvel-preview.localhost/32");
  EXPECT_EQ(world.served(view).back().status, 504);
}

TEST_F(HostWindowsFixture, TheNavigationHookSeesLabelAndAddressAndMayKeepTheDocument) {
  start(answering(seen));
  auto main = open("main", std::string(kStart));
  ASSERT_NE(main, nullptr);
  // Opening the window has already asked the lock about the first document; clearing leaves the
  // refused address alone in the list.
  seen.navigations.clear();
  (void)main->webview()->Navigate("https://example.invalid/");
  world.run_until_idle();
  EXPECT_EQ(seen.navigations, (std::vector<std::string>{"main https://example.invalid/"}));
  EXPECT_EQ(*main->webview()->get_Source(), kStart);
}

TEST_F(HostWindowsFixture, ADocumentRefusedByTheTimeItCommitsSendsTheWindowBackToItsFirstDocument) {
  start(answering(seen));
  // The delay opens a gap between the start of a navigation and its commit. The lock is asked at
  // both points, and the test changes its verdict in between.
  world.web().add(wv::fake::Route::page("http://late.test/", "<title>Late</title>").delayed(100ms));
  world.web().add(wv::fake::Route::page("http://later.test/", "<title>Later</title>").delayed(100ms));
  auto main = open("main", std::string(kStart));
  ASSERT_NE(main, nullptr);

  ASSERT_EQ(main->webview()->Navigate("http://late.test/"), wv::S_OK);
  world.run_until_idle();  // admitted at its start, still loading
  seen.refused.insert("http://late.test/");
  // Drops the question asked at the start, so the list begins with the one at the commit.
  seen.navigations.clear();
  world.advance(100ms);
  world.run_until_idle();
  EXPECT_EQ(*main->webview()->get_Source(), kStart);
  EXPECT_EQ(seen.navigations, (std::vector<std::string>{"main http://late.test/", "main " + std::string(kStart),
                                                        "main " + std::string(kStart), "main " + std::string(kStart)}))
      << "the committed address, the way back, its start and its commit";

  // A first document the lock refuses too is not gone back to: the window does not go round and round.
  seen.refused.insert(std::string(kStart));
  // Admitted here, since the address joins the refused set after the navigation has started.
  ASSERT_EQ(main->webview()->Navigate("http://later.test/"), wv::S_OK);
  world.run_until_idle();
  seen.refused.insert("http://later.test/");
  world.advance(100ms);
  world.run_until_idle();
  // With the way back refused too, the host stops there and the committed document remains.
  EXPECT_EQ(*main->webview()->get_Source(), "http://later.test/");
}

TEST_F(HostWindowsFixture, ThePageLoadHookSeesEachAdmittedStartAndEachLoadedDocument) {
  start(answering(seen));
  world.web().add(wv::fake::Route::page("http://next.test/", "<title>Next</title>"));
  // This navigation passes the lock and then fails to connect, so it has a start but no finished
  // document.
  world.web().add(wv::fake::Route::failing("http://down.test/", wv::WebErrorStatus::CANNOT_CONNECT));
  std::vector<std::string> loads;
  WindowConfig config = labelled("main");
  config.url = std::string(kStart);
  // The hook belongs to this window's configuration. Whatever is not a start is written down as
  // finished.
  config.on_page_load = [&loads](HostWindow& window, PageLoad event, const std::string& url) {
    loads.push_back(window.label() + (event == PageLoad::Started ? " started " : " finished ") + url);
  };
  auto made = host->create(std::move(config));
  ASSERT_TRUE(made);
  world.run_until_idle();
  const auto& main = *made;
  ASSERT_NE(main->webview(), nullptr);
  // Refused at its start: nothing; failed: only its start.
  (void)main->webview()->Navigate("https://example.invalid/");
  world.run_until_idle();
  (void)main->webview()->Navigate("http://down.test/");
  world.run_until_idle();
  (void)main->webview()->Navigate("http://next.test/");
  world.run_until_idle();
  EXPECT_EQ(loads, (std::vector<std::string>{"main started " + std::string(kStart), "main finished " + std::string(kStart),
                                             "main started http://down.test/", "main started http://next.test/",
                                             "main finished http://next.test/"}));
}

TEST_F(HostWindowsFixture, AWindowsScriptsBackgroundRefusalsAndProcessFailuresReachItsWebView) {
  start(answering(seen));
  std::vector<std::string> failures;
  // Makes one window with every extra setting and one with none, so each effect can be checked on
  // the first and its absence on the second.
  const auto make = [&](std::string label, bool privileged) {
    WindowConfig config = labelled(label);
    config.url = std::string(kStart);
    if (privileged) {
      config.document_scripts = {"window.first = 1;", "window.second = 2;"};
      config.background = wv::Color{0, 0, 0, 0};
      config.refuse_downloads = true;
      config.refuse_new_windows = true;
      config.on_process_failed = [&failures](HostWindow& window, wv::ProcessFailedKind kind) {
        failures.push_back(window.label() + " " + std::to_string(static_cast<int>(kind)));
      };
    }
    auto made = host->create(std::move(config));
    EXPECT_TRUE(made);
    world.run_until_idle();
    return made ? *made : nullptr;
  };
  const auto chrome = make("main", true);
  const auto plain = make("browser-2", false);
  ASSERT_TRUE(chrome && chrome->webview() && plain && plain->webview());

  // The page bridge runs first in every document, then the window's own scripts, then `invoke` over the bridge.
  const auto scripts = world.document_scripts(*chrome->webview());
  ASSERT_EQ(scripts.size(), 4U);
  EXPECT_EQ(scripts[0], webview_host::kBridgeScript);
  EXPECT_EQ(scripts[1], "window.first = 1;");
  EXPECT_EQ(scripts[2], "window.second = 2;");
  EXPECT_EQ(scripts[3], host->bridge_script());
  // The plain window has the two scripts of the host and none from the other window's
  // configuration.
  EXPECT_EQ(world.document_scripts(*plain->webview()).size(), 2U);
  EXPECT_EQ(*chrome->webview()->get_Source(), kStart) << "the first document still loads";
  const auto second = chrome->controller()->as_Controller2();
  // Two checks in one: the call succeeded, and the interface it gave is not null.
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(*(*second)->get_DefaultBackgroundColor(), (wv::Color{0, 0, 0, 0}));

  for (const auto& window : {chrome, plain}) {
    world.open_window(*window->webview(), "https://a.test/popup-" + window->label(), true);
    world.start_download(*window->webview(), "https://a.test/file-" + window->label(), 10);
  }
  // Both renderers crash, but the failure list below has one entry, because the second window has
  // no hook.
  world.crash_renderer(*chrome->webview());
  world.crash_renderer(*plain->webview());
  world.run_until_idle();
  std::vector<std::string> outcomes;
  for (const std::string& line : world.trace()) {
    // The trace holds lines of many kinds. Each match is cut at its first telling word, so what
    // the line says before it does not enter the comparison.
    if (line.find("opens=") != std::string::npos) outcomes.push_back(line.substr(line.find("uri=")));
    if (line.find("download https://a.test/") != std::string::npos) outcomes.push_back(line.substr(line.find("download")));
  }
  EXPECT_EQ(outcomes[0], "uri=https://a.test/popup-main opens=nothing");
  EXPECT_EQ(outcomes[1], "download https://a.test/file-main cancelled");
  // The plain window's popup must merely not be refused; what it opens is left open here.
  EXPECT_NE(outcomes[2], "uri=https://a.test/popup-browser-2 opens=nothing");
  EXPECT_EQ(failures, std::vector<std::string>{"main 1"}) << "RENDER_PROCESS_EXITED, of the window with the hook only";
}

// A window given an environment of its own makes its web view there (its own browser, its own user-data folder),
// its application-origin documents are answered through that environment, and it is told once that its web view is
// ready.
TEST_F(HostWindowsFixture, AWindowOfItsOwnEnvironmentIsMadeThereAndToldWhenItsWebViewIsReady) {
  start(answering(seen));
  std::shared_ptr<wv::Environment> own;
  (void)world.CreateCoreWebView2EnvironmentWithOptions(
      "", "/tmp/nomvel-host-windows-own", wv::EnvironmentOptions{},
      [&own](wv::Hr, std::shared_ptr<wv::Environment> made) { own = std::move(made); });
  world.run_until_idle();
  ASSERT_NE(own, nullptr);
  // A list and not a flag, so that a second notice for the same window would be seen.
  std::vector<std::string> ready;
  WindowConfig config = labelled("browser-2");
  config.url = std::string(kStart);
  config.environment = own;
  // Written from inside the hook, so it shows that the web view is already in place when the
  // window is told, not just some time later.
  config.on_ready = [&](HostWindow& window) {
    ready.push_back(window.label() + " " + (window.webview() ? "with" : "without") + " its web view");
  };
  auto made = host->create(std::move(config));
  ASSERT_TRUE(made) << made.error();
  world.run_until_idle();
  const auto window = *made;
  // The counterpart: a window without an environment of its own has to land in the one given to
  // the host.
  const auto shared = open("main", std::string(kStart));
  ASSERT_TRUE(window->webview() && shared && shared->webview());

  // Goes from the view back to the environment that made it and asks for its folder. A step that
  // fails gives an empty string, which then fails the comparison in the test instead of
  // dereferencing nothing.
  const auto folder_of = [](wv::WebView& view) -> std::string {
    const auto second = view.as_WebView_2();
    if (!second || !*second) return "";
    const auto environment = (*second)->get_Environment();
    if (!environment || !*environment) return "";
    const auto seventh = (*environment)->as_Environment7();
    if (!seventh || !*seventh) return "";
    return (*seventh)->get_UserDataFolder().value_or("");
  };
  EXPECT_EQ(folder_of(*window->webview()), "/tmp/nomvel-host-windows-own");
  EXPECT_EQ(folder_of(*shared->webview()), "/tmp/nomvel-host-windows");
  EXPECT_EQ(ready, std::vector<std::string>{"browser-2 with its web view"});
  // The first document was answered from the asset table through the window's own environment.
  EXPECT_NE(std::ranges::find(seen.hooked, "browser-2 200 " + std::string(kStart)), seen.hooked.end());
  EXPECT_EQ(*window->webview()->get_Source(), kStart);
  EXPECT_EQ(*shared->webview()->get_Source(), kStart);
}

TEST_F(HostWindowsFixture, APrivateWebViewIsLentBeforeItsFirstDocumentAndARefusedOneIsClosed) {
  start(answering(seen));
  std::vector<std::string> lent;
  const auto lend = [&](bool accept) {
    // The verdict is captured by value because the hook outlives the call that made it; the list
    // is shared by both hooks and lives in the test.
    return [&lent, accept](HostWindow& window, wv::Controller& controller,
                           const std::shared_ptr<wv::Environment>& given) {
      auto view = controller.get_CoreWebView2();
      auto thirteenth = (*view)->as_WebView_13();
      auto profile = (*thirteenth)->get_Profile();
      const auto folder = (*given->as_Environment7())->get_UserDataFolder();
      const bool in_private = (*profile)->get_IsInPrivateModeEnabled().value_or(false);
      // The source is read at the moment of lending. It is still about:blank, which shows that the
      // first document has not been loaded by then.
      lent.push_back(window.label() + " private=" + (in_private ? "yes" : "no") + " folder=" + folder.value_or("") +
                     " source=" + (*view)->get_Source().value_or("?"));
      return accept;
    };
  };
  // The two windows differ in the hook's answer and in their labels. Both labels are in use at
  // once, because a refused web view does not close its window.
  for (const bool accept : {true, false}) {
    WindowConfig config = labelled(accept ? "browser-1" : "browser-2");
    config.url = std::string(kStart);
    config.private_profile = true;
    config.on_webview_lent = lend(accept);
    ASSERT_TRUE(host->create(std::move(config)));
    world.run_until_idle();
  }
  EXPECT_EQ(lent, (std::vector<std::string>{
                      "browser-1 private=yes folder=/tmp/nomvel-host-windows source=about:blank",
                      "browser-2 private=yes folder=/tmp/nomvel-host-windows source=about:blank",
                  }));
  const auto accepted = host->window("browser-1");
  const auto refused = host->window("browser-2");
  ASSERT_TRUE(accepted && accepted->webview() && refused);
  EXPECT_EQ(*accepted->webview()->get_Source(), kStart);
  // The refusal takes away the web view and leaves the window, so callers have to expect a window
  // without one.
  EXPECT_EQ(refused->webview(), nullptr);
  // The hook sees every asset response, so no entry for this window means that its first document
  // was never served from the table.
  EXPECT_EQ(std::ranges::find(seen.hooked, "browser-2 200 " + std::string(kStart)), seen.hooked.end());
}

}  // namespace host_windows_test
}  // namespace nomvel::platform::host
