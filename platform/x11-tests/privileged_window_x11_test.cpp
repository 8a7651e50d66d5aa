// A privileged web view as its builder makes it, on the real browser: the init script takes printing away from
// the top document and from a frame in it, whatever the page tries, while other editing commands still work, and a
// page's request for a new window opens nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/privileged_windows.hpp"
#include "nomvel/desktop/window_events.hpp"
#include "nomvel/platform/host/single_instance.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "real_browser.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace privileged_window_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::host;
namespace desktop = nomvel::desktop;
using x11_tests::RealBrowser;
using namespace std::chrono_literals;

constexpr std::string_view kPage =
    "<!doctype html><title>Chrome</title><p id=text>some text to copy</p>"
    "<iframe srcdoc='<p>inside</p>'></iframe>";

// The main window as set-up builds it, showing the chrome page, in a host over the real browser.
class RealPrivilegedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    browser.emplace("privileged-window");
    ASSERT_TRUE(browser->ready());
    Builder builder;
    builder.invoke_dispatcher([](Invoke) { return false; });
    auto built = builder.build(BuildContext{browser->loop(),
                                            &browser->loop(),
                                            std::make_shared<RecordingDialogService>(),
                                            "app.nomvel.privileged-window",
                                            std::nullopt,
                                            {},
                                            {}});
    ASSERT_TRUE(built) << built.error();
    app = std::move(std::get<std::unique_ptr<Application>>(*built));
    HostOptions options;
    options.assets = [](std::string_view path) -> std::optional<SchemeResponse> {
      if (path != "/chrome.html") return std::nullopt;
      return SchemeResponse{200, "text/html", std::string(kPage), {}};
    };
    host = std::make_unique<HostWindows>(*app, browser->windows(), browser->environment(), std::move(options));
    desktop::WindowDefinition definition;
    definition.label = "main";
    definition.title = "Nomvel";
    definition.inner_size = {800, 600};
    auto build = desktop::configure_privileged_webview(definition, browser->folder("main"),
                                                       "http://nomvel-app.localhost/chrome.html");
    desktop::install_chrome_hooks(build, {});
    auto created = host->create(std::move(build.window));
    ASSERT_TRUE(created) << created.error();
    window = *created;
    ASSERT_TRUE(browser->wait(
        [&] { return window->webview() && window->webview()->get_DocumentTitle().value_or("") == "Chrome"; }));
  }

  bool settles(const std::function<bool()>& done) {
    return browser->loop().run_until(done, browser->loop().clock().now() + 30s);
  }

  std::optional<RealBrowser> browser;
  std::unique_ptr<Application> app;
  std::unique_ptr<HostWindows> host;
  std::shared_ptr<HostWindow> window;
};

TEST_F(RealPrivilegedWindow, TheInitScriptTakesPrintingAwayInEveryFrameAndNewWindowsOpenNothing) {
  webview2::WebView& view = *window->webview();
  ASSERT_TRUE(browser->wait(
      [&] { return browser->evaluate(view, "frames.length === 1 && !!frames[0].document.body") == "true"; }));

  struct Row {
    const char* what;
    std::string script;
    std::string answer;
  };
  const Row rows[] = {
      {"print does nothing", "String(print())", R"("undefined")"},
      {"print cannot be replaced",
       "(() => { const before = window.print; window.print = () => 'replaced'; "
       "try { Object.defineProperty(window, 'print', {value: () => 1}); } catch (_) {} "
       "return window.print === before && String(window.print()); })()",
       R"("undefined")"},
      {"print is fixed on the prototype too",
       "(() => { const d = Object.getOwnPropertyDescriptor(Window.prototype, 'print'); "
       "return !!d && !d.writable && !d.configurable && !d.enumerable; })()",
       "true"},
      {"the print command in any case and spacing", "[' Print ', 'PRINT', 'print'].map(c => document.execCommand(c))",
       "[false,false,false]"},
      {"the guard cannot be replaced",
       "(() => { const before = document.execCommand; document.execCommand = () => true; "
       "return document.execCommand === before && document.execCommand('print'); })()",
       "false"},
      {"an unconvertible command answers false", "document.execCommand({toString() { throw 1; }})", "false"},
      {"other commands still run",
       "(() => { getSelection().removeAllRanges(); const done = document.execCommand('selectAll'); "
       "return done && getSelection().toString().includes('some text to copy'); })()",
       "true"},
      {"in the frame too",
       "(() => { const w = frames[0]; w.print = () => 'replaced'; "
       "return [String(w.print()), w.document.execCommand(' PRINT '), w.document.execCommand('selectAll')]; })()",
       R"(["undefined",false,true])"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(browser->evaluate(view, row.script), row.answer) << row.what;
  }

  // Copy needs the person's gesture: given one, the guard passes it on to the browser's own command.
  std::string copied;
  ASSERT_TRUE(view.CallDevToolsProtocolMethod(
                      "Runtime.evaluate",
                      R"json({"expression":"getSelection().selectAllChildren(document.getElementById('text')); document.execCommand('copy')","userGesture":true,"returnByValue":true})json",
                      [&copied](webview2::Hr, std::string result) { copied = std::move(result); })
                  .succeeded());
  ASSERT_TRUE(browser->wait([&] { return !copied.empty(); }));
  EXPECT_NE(copied.find(R"("value":true)"), std::string::npos) << copied;

  // A new window asked for by script opens nothing: the opener gets no window that stays open.
  (void)browser->evaluate(view, "window.__opened = window.open('http://nomvel-app.localhost/chrome.html'); null");
  EXPECT_TRUE(browser->wait(
      [&] { return browser->evaluate(view, "window.__opened === null || window.__opened.closed") == "true"; }));
  EXPECT_EQ(host->labels(), std::vector<std::string>{"main"});
  window->close();
}

// What the window manager is asked on the root window, as a pager or a launcher watching it sees it: the activation
// requests with their times, and the startup-notification messages, joined from their 20-byte pieces.
class RootWatch {
 public:
  RootWatch() : dpy_(XOpenDisplay(nullptr)) {
    if (dpy_ == nullptr) return;
    root_ = DefaultRootWindow(dpy_);
    XSelectInput(dpy_, root_, SubstructureNotifyMask | PropertyChangeMask);
    clock_ = XCreateSimpleWindow(dpy_, root_, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, clock_, PropertyChangeMask);
    XSync(dpy_, False);
  }
  ~RootWatch() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  RootWatch(const RootWatch&) = delete;
  RootWatch& operator=(const RootWatch&) = delete;

  bool open() const { return dpy_ != nullptr; }
  // The server's time now, as a launcher reads it for the click that starts a program.
  Time server_time() {
    const Atom stamp = XInternAtom(dpy_, "NOMVEL_TEST_TIME", False);
    XChangeProperty(dpy_, clock_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event{};
    XIfEvent(
        dpy_, &event,
        [](::Display*, XEvent* e, XPointer window) {
          return e->type == PropertyNotify && e->xproperty.window == *reinterpret_cast<::Window*>(window) ? True
                                                                                                          : False;
        },
        reinterpret_cast<XPointer>(&clock_));
    return event.xproperty.time;
  }
  // Reads what has arrived.
  void drain() {
    const Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    const Atom begin = XInternAtom(dpy_, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(dpy_, "_NET_STARTUP_INFO", False);
    while (XPending(dpy_) > 0) {
      XEvent event{};
      XNextEvent(dpy_, &event);
      if (event.type != ClientMessage) continue;
      const XClientMessageEvent& message = event.xclient;
      if (message.message_type == active && message.format == 32) {
        activations.emplace_back(message.window, static_cast<Time>(message.data.l[1]));
      } else if ((message.message_type == begin || message.message_type == more) && message.format == 8) {
        std::string& text = partial_[message.window];
        if (message.message_type == begin) text.clear();
        const std::string_view piece(message.data.b, sizeof(message.data.b));
        const auto end = piece.find('\0');
        text.append(piece.substr(0, end));
        if (end != std::string_view::npos) startup_messages.push_back(std::exchange(text, {}));
      }
    }
  }

  std::vector<std::pair<::Window, Time>> activations;
  std::vector<std::string> startup_messages;

 private:
  ::Display* dpy_;
  ::Window root_ = None;
  ::Window clock_ = None;
  std::map<::Window, std::string> partial_;
};

// A second launch's raise on the window the panel serves (the main window while no browser window was opened): a
// minimized window comes back, shown and in front. The launch's startup ID carries the time of the launcher's click:
// the activation request the window manager gets is stamped with it, and the launch is then told done.
TEST_F(RealPrivilegedWindow, ASecondLaunchBringsTheMinimizedMainWindowBackToTheFront) {
  RootWatch watch;
  ASSERT_TRUE(watch.open());
  // Set-up reveals the window once its page is ready; here it is shown at once.
  ASSERT_EQ(window->show(), win32::ERROR_SUCCESS);
  ASSERT_TRUE(settles([&] { return browser->windows().IsWindowVisible(window->handle()) != 0; }));
  ASSERT_EQ(window->minimize(), win32::ERROR_SUCCESS);
  ASSERT_TRUE(settles([&] { return window->minimized() == std::optional<bool>(true); }));
  const Time clicked = watch.server_time();
  const std::string startup_id = "launcher-" + std::to_string(::getpid()) + "-nomvel-1_TIME" + std::to_string(clicked);
  desktop::raise_browser_window(app->state(), *host, startup_id_timestamp(startup_id));
  ASSERT_EQ(host->window_system().display().complete_startup(startup_id), win32::ERROR_SUCCESS);
  EXPECT_TRUE(settles([&] {
    return window->minimized() == std::optional<bool>(false) && browser->windows().IsWindowVisible(window->handle()) &&
           browser->windows().GetForegroundWindow() == window->handle();
  }));
  const auto top = static_cast<::Window>(static_cast<std::uint64_t>(window->handle()));
  const std::string removal = "remove: ID=\"" + startup_id + "\"";
  EXPECT_TRUE(settles([&] {
    watch.drain();
    return std::ranges::count(watch.startup_messages, removal) == 1 &&
           std::ranges::count(watch.activations, std::pair{top, clicked}) >= 1;
  })) << watch.startup_messages.size()
      << " startup messages, " << watch.activations.size() << " activations";
  for (const auto& [asked, time] : watch.activations) {
    if (asked == top) EXPECT_EQ(time, clicked);
  }
}

}  // namespace privileged_window_x11_test
