// The engine port's tab operations on the real browser, as the program wires them: the engine built with the view
// task bodies over the real content-view construction, a tab created on a loopback page through the port, navigated,
// taken back, its history reported to the desktop's sink, and closed out of the host; then the host taken down at
// the end with a tab still open. Also the content blocker on a tab: its requests and its site's sheet.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/page_assist_desktop.hpp"
#include "nomvel/desktop/page_style_store.hpp"
#include "nomvel/engine/browsing_data.hpp"
#include "nomvel/engine/certificate_exceptions.hpp"
#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/discard_probe.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/fullscreen_transition.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/navigation_history.hpp"
#include "nomvel/engine/new_window_views.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_registry.hpp"
#include "nomvel/engine/paint_cover.hpp"
#include "nomvel/engine/presentation_targets.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/scriptlet_program.hpp"
#include "nomvel/engine/site_permission_tasks.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/browser_home.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"
#include "self_signed_server.hpp"

namespace view_tasks_x11_test {

using namespace nomvel::engine;
using namespace nomvel::platform;
namespace wv = nomvel::platform::webview2;
using x11_tests::RealBrowser;

constexpr ViewKey kTab{0x0197'0000'0000'00A1, 7};
constexpr ViewKey kSecondTab{0x0197'0000'0000'00A2, 8};
constexpr ViewKey kProfile{0x9000, 0xA1};

class NoReservedScopes final : public ReservedScopeCheck {
 public:
  std::vector<ReservedScopeProblem> find_reserved_scope_problems(
      std::span<const nomvel::core::UserScriptEntry>, std::span<const nomvel::core::UserStyleEntry>) override {
    return {};
  }
};

// Runs `task` on the thread's host at once (the host is free between the port's calls).
template <class F>
bool on_host(F&& task) {
  return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, std::forward<F>(task));
}

// The web view of the host's view under the key; none when there is no such view.
std::shared_ptr<wv::WebView> hosted_web_view(ViewKey view) {
  std::shared_ptr<wv::WebView> web_view;
  static_cast<void>(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(view); found != host.views().end()) web_view = found->second.web_view;
  }));
  return web_view;
}

// The controller and web view of the host's view under the key; none when there is no such view.
std::pair<std::shared_ptr<wv::Controller>, std::shared_ptr<wv::WebView>> hosted_controller_and_view(ViewKey view) {
  std::pair<std::shared_ptr<wv::Controller>, std::shared_ptr<wv::WebView>> found_view;
  static_cast<void>(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(view); found != host.views().end()) {
      found_view = {found->second.controller, found->second.web_view};
    }
  }));
  return found_view;
}

// The engine as the program builds it on the calling thread over the bodies: the engine folder of the browser's
// case, the desktop's sink `hear`, the main loop of the browser's loop and the terminal failures kept in `failures`.
EngineBuild build_over(RealBrowser& browser, std::shared_ptr<PortTaskBodies> bodies, DesktopEventSink hear,
                       std::vector<std::string>& failures, SharedMainLoopDispatcher loop = {}) {
  const auto leftovers = leftover_process_checker();
  NoReservedScopes scopes;
  EngineHostInstall install{browser.folder("engine"),
                            {},
                            0,
                            {},
                            *leftovers,
                            scopes,
                            nomvel::core::system_webview2_platform(),
                            {},
                            std::move(bodies)};
  if (!loop) loop = std::make_shared<UiLoopDispatcher>(browser.loop());
  return build_engine(std::move(hear), std::move(loop),
                      [&failures](std::string_view text) { failures.emplace_back(text); }, nullptr,
                      std::move(install));
}

// The engine as the program builds it on the calling thread, over the browser's loader and windows, with what the
// desktop's sink heard and the terminal failures it reported.
struct BuiltEngine {
  std::vector<EngineEvent> heard;
  std::vector<std::string> failures;
  EngineBuild build;

  BuiltEngine(RealBrowser& browser, ContentViewSupport& support)
      : build(build_over(browser, support.port_task_bodies(),
                         [this](EngineEvent event) { heard.push_back(std::move(event)); }, failures)) {}
};

// Registers `window` as browser window `id` for the tabs and opens tab kTab of that window on `url`, its profile's
// content policy applied first. False when a step was refused.
[[nodiscard]] bool open_tab_in_window(ViewPortTaskBodies& bodies, EnginePort& port, std::uint64_t id,
                                      win32::HWND window, const std::string& url) {
  return bodies.register_window(id, window) == kTargetAnswerDone &&
         on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }) &&
         port.create_view(kTab, kProfile, url, PortPayload::of(ViewCreateOptions{ProfileStorageKind{1, 0}, id, {}}));
}

void create_navigate_go_back_and_close(LoopbackServer& server) {
  RealBrowser browser("view-tasks", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  BuiltEngine engine(browser, support);
  auto& [heard, failures, build] = engine;
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  EnginePort& port = *build.port;
  // The content blocker's first application for the profile, which no tab is created before.
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }));

  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/one"), {}));
  std::shared_ptr<wv::WebView> web_view;
  std::uint32_t tabs = 0;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(kTab); found != host.views().end()) web_view = found->second.web_view;
    tabs = host.view_construction().ledger.held(ReservationClass::Tab);
  }));
  ASSERT_TRUE(web_view) << "the create task built no view";
  EXPECT_EQ(tabs, 1u);
  const auto title_is = [&](const char* title) {
    return browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == title; });
  };
  ASSERT_TRUE(title_is("One"));

  ASSERT_TRUE(port.navigate_view(kTab, server.url("/two")));
  ASSERT_TRUE(title_is("Two"));
  EXPECT_EQ(web_view->get_Source().value_or(""), server.url("/two"));

  // The tab's mute reaches its page, and a search in it is answered with its matches.
  auto* sound = *web_view->as_WebView_8();
  EXPECT_EQ(port.set_view_muted(kTab, true), PortAnswer::Handed);
  EXPECT_TRUE(browser.wait([&] { return sound->get_IsMuted().value_or(false); }));
  EXPECT_EQ(port.set_view_muted(kTab, false), PortAnswer::Handed);
  EXPECT_TRUE(browser.wait([&] { return !sound->get_IsMuted().value_or(true); }));
  EXPECT_EQ(port.find_in_page(kTab, "two"), PortAnswer::Handed);
  const auto found_once = [&] {
    for (const auto& event : heard) {
      const auto* report = event.as<ViewReport>();
      if (event.kind() == EngineEventKind::FindResult && report->text == "two" && report->amount == 1 &&
          report->number == 0) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(browser.wait(found_once));
  EXPECT_EQ(port.find_in_page(kTab, std::nullopt), PortAnswer::Handed);

  ASSERT_TRUE(browser.wait([&] { return web_view->get_CanGoBack().value_or(false); }));
  EXPECT_EQ(port.go_back(kTab), PortAnswer::Handed);
  ASSERT_TRUE(title_is("One"));


  // The report reaches the desktop's sink through the event router, which hears the view by its registration.
  EXPECT_EQ(port.query_navigation_history(kTab, 7), PortAnswer::Handed);
  const auto history = [&]() -> const NavigationHistory* {
    for (const auto& event : heard) {
      if (event.kind() != EngineEventKind::NavigationHistoryReport) continue;
      if (const auto* report = event.as<ViewReport>()) return report->record.get<NavigationHistory>();
    }
    return nullptr;
  };
  ASSERT_TRUE(browser.wait([&] { return history() != nullptr; }));
  std::vector<std::string> urls;
  for (const auto& entry : history()->entries) urls.push_back(entry.url);
  ASSERT_GE(urls.size(), 2u);
  EXPECT_EQ(urls[urls.size() - 2], server.url("/one"));
  EXPECT_EQ(urls.back(), server.url("/two"));
  EXPECT_EQ(history()->current_index, urls.size() - 2);

  EXPECT_EQ(port.close_view(kTab), PortAnswer::Handed);
  bool in_tables = true;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    in_tables = host.views().contains(kTab) || host.view_tasks().views.contains(kTab) ||
                host.reports().views.contains(kTab);
    tabs = host.view_construction().ledger.held(ReservationClass::Tab);
  }));
  EXPECT_FALSE(in_tables);
  EXPECT_EQ(tabs, 0u);
  EXPECT_TRUE(failures.empty());

  // The program's end takes a tab still open down with the host, while the loader that started its browser is
  // still there.
  ASSERT_TRUE(port.create_view(kSecondTab, kProfile, server.url("/two"), {}));
  std::weak_ptr<wv::WebView> second;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(kSecondTab); found != host.views().end()) second = found->second.web_view;
  }));
  ASSERT_FALSE(second.expired());
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(host_closed());
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

// A tab opened for a registered browser window is built hidden in that window; its first completed load settles
// it and presents it there, shown and filling it, on the page it loaded. Each later document
// takes it off screen from its commit until its own load completed. The window's content
// layout then places it at its pane, and a later layout without it hides it.
void present_on_first_load(LoopbackServer& server) {
  RealBrowser browser("view-presentation", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  const auto bodies = support.port_task_bodies();
  std::vector<std::string> failures;
  std::vector<std::string> titles;  // what the desktop's sink heard of the tab's title
  const auto hear = [&titles](EngineEvent event) {
    const auto* report = event.as<ViewReport>();
    if (event.kind() == EngineEventKind::TitleChanged && report != nullptr) titles.push_back(report->text);
  };
  EngineBuild build = build_over(browser, bodies, hear, failures);
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  constexpr std::uint64_t kWindow = 3;
  const win32::HWND window = browser.container();
  ASSERT_TRUE(open_tab_in_window(*bodies, *build.port, kWindow, window, server.url("/one")));
  std::shared_ptr<wv::Controller> controller;
  std::shared_ptr<wv::WebView> web_view;
  std::tie(controller, web_view) = hosted_controller_and_view(kTab);
  ASSERT_TRUE(controller && web_view) << "the create task built no view";
  const win32::HWND container = controller->get_ParentWindow().value_or(win32::kNoWindow);
  // Nothing has loaded yet: the view waits, hidden, in its browser window.
  EXPECT_EQ(browser.windows().GetParent(container), window);
  EXPECT_FALSE(browser.windows().IsWindowVisible(container));
  EXPECT_EQ(controller->get_IsVisible(), false);
  EXPECT_FALSE(bodies->presented(kTab));

  ASSERT_TRUE(browser.wait([&] { return bodies->presented(kTab); }));
  // The window's stage shows it at its next layout pass.
  win32::RECT area;
  win32::RECT placed;
  ASSERT_TRUE(browser.windows().GetClientRect(window, &area));
  ASSERT_TRUE(browser.wait([&] {
    return browser.windows().IsWindowVisible(container) && browser.windows().GetClientRect(container, &placed) &&
           placed.right - placed.left == area.right - area.left;
  }));
  browser.display().sync();
  EXPECT_EQ(web_view->get_DocumentTitle().value_or(""), "One");
  EXPECT_EQ(browser.windows().GetParent(container), window);
  EXPECT_TRUE(browser.windows().IsWindowVisible(container));
  EXPECT_EQ(controller->get_IsVisible(), true);
  EXPECT_EQ(placed.right - placed.left, area.right - area.left);
  EXPECT_EQ(placed.bottom - placed.top, area.bottom - area.top);
  // The shell hears the served page's title, through the event router that knows the tab by its registration.
  EXPECT_TRUE(browser.wait([&] { return std::ranges::find(titles, "One") != titles.end(); }));

  // A later page of the same tab keeps it where it is.
  ASSERT_TRUE(build.port->navigate_view(kTab, server.url("/two")));
  ASSERT_TRUE(browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == "Two"; }));
  ASSERT_TRUE(browser.wait([&] { return bodies->presented(kTab) && controller->get_IsVisible() == true; }));
  browser.display().sync();
  EXPECT_EQ(browser.windows().GetParent(container), window);
  EXPECT_TRUE(browser.windows().IsWindowVisible(container));

  // A later document takes the tab off screen from its commit until its load completed: the page's image is held
  // back, so the load cannot complete before the server lets it go.
  server.page("/slow", "<title>Slow</title><img src=\"/held\">");
  server.hold("/held", "");
  ASSERT_TRUE(build.port->navigate_view(kTab, server.url("/slow")));
  ASSERT_TRUE(browser.wait([&] { return !bodies->presented(kTab); })) << "the new document was not re-armed";
  browser.display().sync();
  EXPECT_EQ(controller->get_IsVisible(), false);
  EXPECT_FALSE(browser.windows().IsWindowVisible(container));
  EXPECT_EQ(web_view->get_Source().value_or(""), server.url("/slow"));
  server.release();
  ASSERT_TRUE(browser.wait([&] { return bodies->presented(kTab) && controller->get_IsVisible() == true; }));
  browser.display().sync();
  EXPECT_EQ(browser.windows().GetParent(container), window);
  EXPECT_TRUE(browser.windows().IsWindowVisible(container));

  // The window's content layout, sent through the port, puts the tab at its pane below the chrome; a layout that
  // leaves it out hides it in the window.
  const std::int32_t chrome = 80;
  const nomvel::core::SplitRect pane{0, static_cast<double>(chrome), static_cast<double>(area.right - area.left),
                                     static_cast<double>(area.bottom - area.top - chrome)};
  const auto layout = [](std::vector<ViewKey> views, std::vector<nomvel::core::SplitRect> panes) {
    return ContentLayout{PortPayload::of(ContentLayoutPanes{std::move(panes), {}, {}}), std::nullopt, std::move(views)};
  };
  ASSERT_EQ(build.port->apply_content_layout(kWindow, layout({kTab}, {pane})), PortAnswer::Handed);
  const auto at_pane = [&] {
    win32::RECT size;
    std::array<win32::POINT, 1> origin{};
    if (browser.windows().GetClientRect(container, &size) == 0) return false;
    static_cast<void>(browser.windows().MapWindowPoints(container, window, origin));
    return size.bottom - size.top == area.bottom - area.top - chrome && origin[0].x == 0 && origin[0].y == chrome;
  };
  ASSERT_TRUE(browser.wait(at_pane)) << "the tab was not moved to its pane";
  EXPECT_TRUE(browser.windows().IsWindowVisible(container));
  EXPECT_EQ(controller->get_IsVisible(), true);
  ASSERT_EQ(build.port->apply_content_layout(kWindow, layout({}, {})), PortAnswer::Handed);
  ASSERT_TRUE(browser.wait([&] { return !browser.windows().IsWindowVisible(container); }));
  EXPECT_EQ(browser.windows().GetParent(container), window);
  EXPECT_EQ(controller->get_IsVisible(), false);
  EXPECT_FALSE(bodies->presented(kTab));

  controller.reset();
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}


// A browser window's stage on the real browser. A new tab goes onto it, and its committed page is covered there
// until it has painted: the cover comes up over the tab's view and goes once the page answers that it painted (well
// before the cover's deadline). The window's layouts then place the tab on the stage. Its page entering fullscreen,
// on a gesture of the person, turns the stage to that view behind the fullscreen cover, which goes again once the
// page and the window agree (at the latest after its deadline); leaving turns it back the same way.
void stage_covers_and_fullscreen_of_a_tab(LoopbackServer& server) {
  RealBrowser browser("view-stage", false);
  // The stage's layouts, the covers' probes and the fullscreen ticks run on the thread's timers, as the program's.
  const NativeTimerBinding timers(browser.windows());
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  const auto bodies = support.port_task_bodies();
  std::vector<std::string> failures;
  EngineBuild build = build_over(browser, bodies, [](EngineEvent) {}, failures);
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  constexpr std::uint64_t kWindow = 4;
  const win32::HWND window = browser.container();
  ASSERT_TRUE(open_tab_in_window(*bodies, *build.port, kWindow, window, server.url("/one")));
  const StageRef stage = bodies->stage_of_window(kWindow);
  ASSERT_TRUE(stage) << "the registered window got no stage";

  // The cover comes up with the committed page and goes once the page has painted.
  std::optional<win32::HWND> cover;
  ASSERT_TRUE(browser.wait([&] {
    if (const auto s = stage->try_borrow(); s && !cover) {
      if (const auto found = s->covers.find(kTab); found != s->covers.end()) cover = found->second.window;
    }
    return cover.has_value();
  })) << "the new tab's page was never covered on its stage";
  EXPECT_TRUE(browser.windows().IsWindow(*cover));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(browser.wait([&] { return stage->try_borrow()->covers.empty(); })) << "the cover stayed";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1100))
      << "the cover went by its deadline, not on the page's first paint";
  EXPECT_TRUE(bodies->first_painted(kTab));
  EXPECT_FALSE(browser.windows().IsWindow(*cover));
  std::shared_ptr<wv::WebView> web_view = hosted_web_view(kTab);
  ASSERT_TRUE(web_view) << "the create task built no view";
  EXPECT_EQ(browser.evaluate(*web_view, std::string(kFirstPaintProbeScript)), "true")
      << "the cover went before the page painted";
  ASSERT_TRUE(browser.wait([&] { return bodies->presented(kTab); }));
  win32::RECT area;
  ASSERT_TRUE(browser.windows().GetClientRect(window, &area));
  const double width = area.right - area.left;
  const double height = area.bottom - area.top;
  const nomvel::core::SplitRect below_chrome{0, 80, width, height - 80};
  ASSERT_EQ(build.port->apply_content_layout(
                kWindow, ContentLayout{PortPayload::of(ContentLayoutPanes{{below_chrome}, std::nullopt, below_chrome}),
                                       std::nullopt, {kTab}}),
            PortAnswer::Handed);
  ASSERT_TRUE(browser.wait([&] { return is_view_shown_on_stage(stage, kTab); })) << "the stage never showed the tab";

  const auto gesture = [&](const char* script) {
    return web_view->CallDevToolsProtocolMethod(
        "Runtime.evaluate", nlohmann::json{{"expression", script}, {"userGesture", true}}.dump(),
        [](wv::Hr, std::string) {});
  };
  struct Turn {
    const char* name;
    const char* script;
    std::optional<ViewKey> fullscreen_view;
  };
  for (const Turn& turn : {Turn{"entering", "document.documentElement.requestFullscreen(), 0", kTab},
                           Turn{"leaving", "document.exitFullscreen(), 0", std::nullopt}}) {
    SCOPED_TRACE(turn.name);
    ASSERT_EQ(gesture(turn.script), wv::S_OK);
    bool covered = false;
    ASSERT_TRUE(browser.wait([&] {
      const auto s = stage->try_borrow();
      if (!s || s->fullscreen_view != turn.fullscreen_view) return false;
      if (s->fullscreen_transition) {
        const auto t = s->fullscreen_transition->try_borrow();
        covered |= t && t->cover.has_value();
      }
      return true;
    })) << "the stage did not follow the page's fullscreen";
    EXPECT_TRUE(covered) << "no fullscreen cover went up";
    ASSERT_TRUE(browser.wait([&] {
      const auto s = stage->try_borrow();
      if (!s) return false;
      if (!s->fullscreen_transition) return true;
      const auto t = s->fullscreen_transition->try_borrow();
      return t && !t->cover.has_value();
    })) << "the fullscreen cover stayed";
    EXPECT_EQ(*web_view->get_ContainsFullScreenElement(), turn.fullscreen_view.has_value());
  }
  EXPECT_TRUE(is_view_shown_on_stage(stage, kTab));

  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

// A hidden tab offered for suspension is probed and frozen: its page's timer, which asks the server every 100 ms,
// stops while it sleeps, and a call that wakes it behind its suspension's back is followed by a new suspension at the
// next layout; once the window's layout shows the tab again the page runs again.
void suspend_a_hidden_tab(LoopbackServer& server) {
  server.page("/ticking",
              "<title>Ticking</title><p>Ticking</p><script>setInterval(() => fetch('/tick'), 100)</script>");
  server.page("/tick", "");
  RealBrowser browser("tab-suspension", false);
  // The probes' limits and the retries are native timers on this thread, as on the program's.
  const NativeTimerBinding timers(browser.windows());
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  const auto bodies = support.port_task_bodies();
  std::vector<std::string> failures;
  std::vector<EngineEvent> heard;
  EngineBuild build = build_over(browser, bodies, [&heard](EngineEvent event) { heard.push_back(std::move(event)); },
                                 failures);
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  constexpr std::uint64_t kWindow = 3;
  const win32::HWND window = browser.container();
  ASSERT_TRUE(open_tab_in_window(*bodies, *build.port, kWindow, window, server.url("/ticking")));
  std::shared_ptr<wv::Controller> controller;
  std::shared_ptr<wv::WebView> web_view;
  std::tie(controller, web_view) = hosted_controller_and_view(kTab);
  ASSERT_TRUE(controller && web_view) << "the create task built no view";
  ASSERT_TRUE(browser.wait([&] { return bodies->presented(kTab) && server.count("/tick") >= 3; }));
  // The first-paint cover's probe asks the page until it has painted, which would wake it: the page paints first.
  const StageRef stage = bodies->stage_of_window(kWindow);
  ASSERT_TRUE(stage);
  ASSERT_TRUE(browser.wait([&] { return stage->try_borrow()->covers.empty(); }));
  auto* suspension = *web_view->as_WebView_3();
  win32::RECT area;
  ASSERT_TRUE(browser.windows().GetClientRect(window, &area));
  const nomvel::core::SplitRect pane{0, 0, static_cast<double>(area.right - area.left),
                                     static_cast<double>(area.bottom - area.top)};
  const auto layout = [](std::vector<ViewKey> views, std::vector<nomvel::core::SplitRect> panes) {
    return ContentLayout{PortPayload::of(ContentLayoutPanes{std::move(panes), {}, {}}), std::nullopt, std::move(views)};
  };

  // A shown tab is not taken, whatever the shell offers.
  ASSERT_TRUE(build.port->apply_suspension_candidates(std::vector<ViewKey>{kTab}, 1));
  const int shown_ticks = server.count("/tick");
  ASSERT_TRUE(browser.wait([&] { return server.count("/tick") >= shown_ticks + 3; }));
  EXPECT_FALSE(suspension->get_IsSuspended().value_or(true));

  ASSERT_EQ(build.port->apply_content_layout(kWindow, layout({}, {})), PortAnswer::Handed);
  ASSERT_TRUE(browser.wait([&] { return controller->get_IsVisible() == false; }));
  ASSERT_TRUE(build.port->apply_suspension_candidates(std::vector<ViewKey>{kTab}, 2));
  ASSERT_TRUE(browser.wait([&] { return suspension->get_IsSuspended().value_or(false); }))
      << "the hidden tab was not suspended";
  // A request the page had under way when it froze may still arrive; after that the timer asks nothing.
  static_cast<void>(browser.wait([] { return false; }, std::chrono::milliseconds(300)));
  const int frozen_ticks = server.count("/tick");
  static_cast<void>(browser.wait([] { return false; }, std::chrono::milliseconds(2'500)));
  EXPECT_EQ(server.count("/tick"), frozen_ticks) << "the suspended page's timer kept running";
  EXPECT_TRUE(suspension->get_IsSuspended().value_or(false));

  // A script call wakes the page behind its suspension's back; the next layout finds it awake and suspends it again.
  bool answered = false;
  ASSERT_TRUE(web_view->ExecuteScript("1", [&answered](wv::Hr, std::string) { answered = true; }).succeeded());
  ASSERT_TRUE(browser.wait([&] { return answered && server.count("/tick") >= frozen_ticks + 3; }))
      << "the script call did not wake the page";
  ASSERT_EQ(build.port->apply_content_layout(kWindow, layout({}, {})), PortAnswer::Handed);
  ASSERT_TRUE(browser.wait([&] { return suspension->get_IsSuspended().value_or(false); }))
      << "the page woken behind its suspension's back was not suspended again";
  static_cast<void>(browser.wait([] { return false; }, std::chrono::milliseconds(300)));
  const int frozen_again = server.count("/tick");
  static_cast<void>(browser.wait([] { return false; }, std::chrono::milliseconds(1'500)));
  EXPECT_EQ(server.count("/tick"), frozen_again) << "the page suspended again kept its timer running";

  ASSERT_EQ(build.port->apply_content_layout(kWindow, layout({kTab}, {pane})), PortAnswer::Handed);
  EXPECT_TRUE(browser.wait([&] { return server.count("/tick") >= frozen_again + 3; }))
      << "the shown page's timer did not run again";
  EXPECT_FALSE(suspension->get_IsSuspended().value_or(true));
  EXPECT_TRUE(std::ranges::none_of(heard, [](const EngineEvent& e) { return e.kind() == EngineEventKind::SleepRefused; }));

  controller.reset();
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

// A page's answer to a permission query, through the protocol (the query is a promise).
std::string permission_state(RealBrowser& browser, wv::WebView& page, std::string_view name) {
  const std::string expression = "navigator.permissions.query({name: '" + std::string(name) + "'}).then(s => s.state)";
  std::optional<std::string> said;
  if (page.CallDevToolsProtocolMethod(
          "Runtime.evaluate",
          nlohmann::json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}.dump(),
          [&](wv::Hr hr, std::string json) { said = hr.succeeded() ? std::move(json) : "failed"; }) != wv::S_OK ||
      !browser.wait([&] { return said.has_value(); })) {
    return "no answer";
  }
  const auto answer = nlohmann::json::parse(*said, nullptr, false);
  if (answer.is_discarded() || !answer.contains("result")) return *said;
  return answer["result"].value("value", *said);
}

// The first page of a tab has what it may ask for decided for the browser window it opens in: its view is built
// hidden in that window, so the decisions the browser is given at its first commit are made for that window, not for
// a parked view behind every other. With the window in front geolocation is left to the browser's prompt; with
// another window in front it is refused.
void first_page_decided_for_its_window(LoopbackServer& server, bool window_in_front) {
  RealBrowser browser("first-page-permissions", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  const auto bodies = support.port_task_bodies();
  std::vector<std::string> failures;
  EngineBuild build = build_over(browser, bodies, [](EngineEvent) {}, failures);
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  constexpr std::uint64_t kWindow = 4;
  const win32::HWND window = browser.container();
  win32::HWND in_front = browser.windows().GetAncestor(window, win32::GA_ROOT);
  if (!window_in_front) {
    static_cast<void>(browser.windows().RegisterClassW(win32::WNDCLASSW{
        [](win32::HWND, win32::UINT, win32::WPARAM, win32::LPARAM) -> win32::LRESULT { return 0; },
        u"FirstPageOtherWindow"}));
    in_front = browser.windows().CreateWindowExW(0, u"FirstPageOtherWindow", u"", win32::WS_VISIBLE, 0, 0, 200, 200,
                                                 win32::kNoWindow);
    ASSERT_NE(in_front, win32::kNoWindow);
  }
  ASSERT_TRUE(browser.wait([&] {
    static_cast<void>(browser.windows().SetForegroundWindow(in_front));
    return browser.windows().GetForegroundWindow() == in_front;
  }));
  ASSERT_EQ(bodies->register_window(kWindow, window), kTargetAnswerDone);
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }));

  const auto options = PortPayload::of(ViewCreateOptions{ProfileStorageKind{1, 0}, kWindow, {}});
  ASSERT_TRUE(build.port->create_view(kTab, kProfile, server.url("/one"), options));
  std::shared_ptr<wv::WebView> web_view = hosted_web_view(kTab);
  ASSERT_TRUE(web_view) << "the create task built no view";
  ASSERT_TRUE(browser.wait([&] { return bodies->presented(kTab); }));
  EXPECT_EQ(permission_state(browser, *web_view, "geolocation"), window_in_front ? "prompt" : "denied");

  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
  if (!window_in_front) static_cast<void>(browser.windows().DestroyWindow(in_front));
}

// A tab's own navigations pass the handler its construction installed: a link to a host on the Work block list is
// refused (the shell hears event 50 with the address) and the tab stays on its page; a link to a page of the
// public web loads. A tab whose first load the handler refuses ends before anything committed: it is retired, and
// the shell hears 62.
void navigation_handler_and_failed_first_load(LoopbackServer& server) {
  const std::string blocked = server.url("localhost", "/two");
  server.page("/links", "<title>Links</title><a id=blocked href=\"" + blocked + "\">b</a><a id=open href=\"" +
                            server.url("/two") + "\">o</a>");
  RealBrowser browser("view-navigation-rules", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  BuiltEngine engine(browser, support);
  auto& [heard, failures, build] = engine;
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  EnginePort& port = *build.port;
  ASSERT_TRUE(on_host([](EngineHost& host) {
    host.content_policy().profiles[kProfile].generation = 1;
    auto list = std::make_shared<SharedWorkBlockList>();
    list->list.domains = {"localhost"};
    host.view_construction().work_block_list = std::move(list);
  }));

  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/links"), {}));
  std::shared_ptr<wv::WebView> web_view;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(kTab); found != host.views().end()) web_view = found->second.web_view;
  }));
  ASSERT_TRUE(web_view) << "the create task built no view";
  const auto title_is = [&](const char* title) {
    return browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == title; });
  };
  ASSERT_TRUE(title_is("Links"));
  const auto shut = [&]() -> const ViewReport* {
    for (const auto& event : heard) {
      if (event.kind() == EngineEventKind::FocusSiteShut) return event.as<ViewReport>();
    }
    return nullptr;
  };
  static_cast<void>(browser.evaluate(*web_view, "document.getElementById('blocked').click()"));
  ASSERT_TRUE(browser.wait([&] { return shut() != nullptr; }));
  EXPECT_EQ(shut()->text, blocked);
  EXPECT_EQ(web_view->get_Source().value_or(""), server.url("/links"));
  EXPECT_EQ(web_view->get_DocumentTitle().value_or(""), "Links");
  static_cast<void>(browser.evaluate(*web_view, "document.getElementById('open').click()"));
  ASSERT_TRUE(title_is("Two"));
  EXPECT_EQ(std::ranges::count(heard, EngineEventKind::FocusSiteShut, &EngineEvent::kind), 1);

  // A tab whose first load the handler refuses ends before anything committed: it is retired.
  ASSERT_TRUE(port.create_view(kSecondTab, kProfile, server.url("localhost", "/one"), {}));
  const auto retired = [&] {
    bool in_tables = true;
    static_cast<void>(on_host([&](EngineHost& host) { in_tables = host.view_tasks().views.contains(kSecondTab); }));
    return !in_tables;
  };
  ASSERT_TRUE(browser.wait(retired)) << "the tab whose first load failed stayed";
  EXPECT_EQ(std::ranges::count(heard, EngineEventKind::ViewCreationFailed, &EngineEvent::kind), 1);
  EXPECT_EQ(std::ranges::count(heard, EngineEventKind::FocusSiteShut, &EngineEvent::kind), 2);
  std::uint32_t tabs = 0;
  ASSERT_TRUE(on_host([&](EngineHost& host) { tabs = host.view_construction().ledger.held(ReservationClass::Tab); }));
  EXPECT_EQ(tabs, 1u);
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

// A tab put to sleep on the real browser. Its page answers through the engine's own helper: scrolled down it may not
// go (38, not ready); back at the top of its only entry it may (38, ready); the discard retires it and tells its
// profile (39); built again when the tab is selected, it asks its server for the page once more.
void discard_and_bring_back(LoopbackServer& server) {
  server.page("/long", "<title>Long</title><div style=\"height:20000px\">long</div>");
  RealBrowser browser("view-discard", false);
  // The last step asks the page under a limit armed on the thread's timers, as the program's are.
  const NativeTimerBinding timers(browser.windows());
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  BuiltEngine engine(browser, support);
  auto& [heard, failures, build] = engine;
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  EnginePort& port = *build.port;
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }));

  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/long"), {}));
  std::shared_ptr<wv::WebView> web_view;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(kTab); found != host.views().end()) web_view = found->second.web_view;
  }));
  ASSERT_TRUE(web_view) << "the create task built no view";
  // The long page's own load: a script made before its navigation began is the blank page's, complete at once.
  ASSERT_TRUE(browser.wait([&] {
    return browser.evaluate(*web_view, "document.title === 'Long' && document.readyState") == "\"complete\"";
  }));
  EXPECT_EQ(browser.evaluate(*web_view, "globalThis.__nomvel_discard_safety_v1__()"), "1");
  const auto verdict = [&](std::uint64_t token) -> std::optional<bool> {
    for (const auto& event : heard) {
      const auto* report = event.as<SleepReport>();
      if (event.kind() == EngineEventKind::SleepSettled && report && report->sleep_generation == token) {
        return report->ready;
      }
    }
    return std::nullopt;
  };
  const auto ended = [&](EngineEventKind kind, std::uint64_t token) {
    return std::ranges::any_of(heard, [&](const EngineEvent& event) {
      const auto* report = event.as<SleepReport>();
      return event.kind() == kind && report && report->sleep_generation == token && report->profile;
    });
  };

  EXPECT_EQ(browser.evaluate(*web_view, "(scrollTo(0, 5000), scrollY > 0)"), "true");
  ASSERT_TRUE(port.discard_tab_view(kTab, 8));
  ASSERT_TRUE(browser.wait([&] { return verdict(8).has_value(); }));
  EXPECT_EQ(verdict(8), false);

  EXPECT_EQ(browser.evaluate(*web_view, "(scrollTo(0, 0), scrollY)"), "0");
  ASSERT_TRUE(port.discard_tab_view(kTab, 9));
  ASSERT_TRUE(browser.wait([&] { return verdict(9).has_value(); }));
  EXPECT_EQ(verdict(9), true);
  ASSERT_TRUE(port.begin_discard_probe(kTab, 9));
  const auto kinds = [&] {
    std::string said;
    for (const auto& event : heard) said += std::to_string(static_cast<int>(event.kind())) + " ";
    return said;
  };
  ASSERT_TRUE(browser.wait([&] { return ended(EngineEventKind::SleptViewEnded, 9); })) << kinds();
  EXPECT_FALSE(ended(EngineEventKind::WakeSettled, 9));
  bool in_tables = true;
  std::uint32_t tabs = 1;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    in_tables = host.views().contains(kTab) || host.view_tasks().views.contains(kTab);
    tabs = host.view_construction().ledger.held(ReservationClass::Tab);
  }));
  EXPECT_FALSE(in_tables);
  EXPECT_EQ(tabs, 0u);
  web_view.reset();

  // Selected again: the tab is built anew and its page is asked for once more.
  EXPECT_EQ(server.count("/long"), 1);
  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/long"), {}));
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(kTab); found != host.views().end()) web_view = found->second.web_view;
  }));
  ASSERT_TRUE(web_view) << "the tab was not built again";
  ASSERT_TRUE(browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == "Long"; }));
  EXPECT_EQ(server.count("/long"), 2);
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

// A focus round on the real browser: while a loopback site is shut, a tab's navigation there is stopped before the
// browser asks for the page (the server never sees it; the shell hears event 50 with the address), and a covered
// tab's page is hidden in its window. Once the round lets the site go and lifts the cover, the tab is shown again
// and the page loads.
void focus_round_shuts_a_site_and_covers_a_tab(LoopbackServer& server) {
  RealBrowser browser("focus-round", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  const auto bodies = support.port_task_bodies();
  std::vector<std::string> failures;
  std::vector<std::string> shut;  // the addresses the shell heard were stopped
  const auto hear = [&shut](EngineEvent event) {
    const auto* report = event.as<ViewReport>();
    if (event.kind() == EngineEventKind::FocusSiteShut && report != nullptr) shut.push_back(report->text);
  };
  EngineBuild build = build_over(browser, bodies, hear, failures);
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  EnginePort& port = *build.port;
  constexpr std::uint64_t kWindow = 5;
  ASSERT_EQ(bodies->register_window(kWindow, browser.container()), kTargetAnswerDone);
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }));
  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/one"),
                               PortPayload::of(ViewCreateOptions{ProfileStorageKind{1, 0}, kWindow, {}})));
  std::shared_ptr<wv::Controller> controller;
  std::shared_ptr<wv::WebView> web_view;
  std::tie(controller, web_view) = hosted_controller_and_view(kTab);
  ASSERT_TRUE(controller && web_view) << "the create task built no view";
  ASSERT_TRUE(browser.wait([&] { return bodies->presented(kTab); }));
  const win32::HWND container = controller->get_ParentWindow().value_or(win32::kNoWindow);
  // What the view's navigations did, heard after the engine's own handlers: told when the second page never comes.
  auto trace = std::make_shared<std::string>();
  ASSERT_TRUE(web_view->add_NavigationStarting([trace](wv::WebView&, wv::NavigationStartingEventArgs& args) {
    *trace += " start " + std::to_string(args.get_NavigationId().value_or(0)) + " " + args.get_Uri().value_or("") +
             (args.get_Cancel().value_or(false) ? " cancelled;" : ";");
    return wv::S_OK;
  }));
  ASSERT_TRUE(web_view->add_NavigationCompleted([trace](wv::WebView&, wv::NavigationCompletedEventArgs& args) {
    *trace += " end " + std::to_string(args.get_NavigationId().value_or(0)) +
             (args.get_IsSuccess().value_or(false) ? " ok" : " failed") + " status " +
             std::to_string(static_cast<int>(args.get_WebErrorStatus().value_or(wv::WebErrorStatus::UNKNOWN))) + ";";
    return wv::S_OK;
  }));

  const std::string shut_page = server.url("localhost", "/two");
  ASSERT_TRUE(port.set_focus_shut_sites({"localhost"}));
  ASSERT_TRUE(port.navigate_view(kTab, shut_page));
  ASSERT_TRUE(browser.wait([&] { return !shut.empty(); }));
  EXPECT_EQ(shut, std::vector{shut_page});
  EXPECT_EQ(server.count("/two"), 0);
  EXPECT_EQ(web_view->get_Source().value_or(""), server.url("/one"));

  ASSERT_TRUE(port.cover_tab_view(kTab, true));
  browser.display().sync();
  EXPECT_FALSE(bodies->presented(kTab));
  EXPECT_FALSE(browser.windows().IsWindowVisible(container));
  EXPECT_EQ(controller->get_IsVisible(), false);

  ASSERT_TRUE(port.set_focus_shut_sites({}));
  // The lifted list and the next navigation reach the host by different roads, whose tasks a busy loop may take in
  // either order: the page is asked for once the host holds the empty list.
  ASSERT_TRUE(browser.wait([] {
    bool lifted = false;
    static_cast<void>(on_host([&lifted](EngineHost& host) {
      const auto& list = host.view_construction().work_block_list;
      std::shared_lock lock(list->mutex);
      lifted = list->list.domains.empty();
    }));
    return lifted;
  }));
  ASSERT_TRUE(port.cover_tab_view(kTab, false));
  EXPECT_TRUE(browser.wait([&] { return browser.windows().IsWindowVisible(container); }))
      << "the window's stage did not show the tab again";
  browser.display().sync();
  EXPECT_TRUE(bodies->presented(kTab));
  EXPECT_TRUE(browser.windows().IsWindowVisible(container));
  EXPECT_EQ(controller->get_IsVisible(), true);
  ASSERT_TRUE(port.navigate_view(kTab, shut_page));
  // Which road stopped a page that never came: the server asked or not, a second stop heard, the view's address.
  ASSERT_TRUE(browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == "Two"; }))
      << "server asked " << server.count("/two") << " times; stops heard " << shut.size() << "; source "
      << web_view->get_Source().value_or("") << "; title " << web_view->get_DocumentTitle().value_or("")
      << "; navigations:" << *trace;
  EXPECT_EQ(server.count("/two"), 1);
  EXPECT_EQ(shut.size(), 1u);
  controller.reset();
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

// The processes of `kind` the profile's captured browser lists, none when it has no captured browser.
std::vector<pid_t> profile_processes(wv::ProcessKind kind) {
  std::vector<pid_t> found;
  static_cast<void>(on_host([&](EngineHost& host) {
    const auto& captured = host.view_construction().captured_environments;
    const auto entry = captured.find(kProfile);
    if (entry == captured.end() || !entry->second.environment) return;
    const auto environment8 = entry->second.environment->as_Environment8();
    if (!environment8 || *environment8 == nullptr) return;
    for (const wv::ProcessInfo& info : (*environment8)->GetProcessInfos().value_or(std::vector<wv::ProcessInfo>{})) {
      if (info.kind == kind) found.push_back(static_cast<pid_t>(info.process_id));
    }
  }));
  return found;
}

// What a process holds in memory now; 0 once it is gone.
std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Whether the host's view of the tab comes to show a document of that title.
bool tab_loads(RealBrowser& browser, ViewKey tab, const char* title) {
  return browser.wait([&] {
    const auto web_view = hosted_web_view(tab);
    return web_view && web_view->get_DocumentTitle().value_or("") == title;
  });
}

// The engine over the browser's tab views, for the tabs of kProfile.
struct TabsOfOneProfile {
  explicit TabsOfOneProfile(RealBrowser& browser)
      : support(browser.windows(), browser.loader()), engine(browser, support) {}
  // The engine stands ready: its views have their parking window, the host is installed and the profile's content
  // policy is applied.
  void ready() {
    ASSERT_NE(support.parking_window(), win32::kNoWindow);
    ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
    ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }));
  }
  ContentViewSupport support;
  BuiltEngine engine;
};

// A page that holds 96 MiB of its own.
constexpr const char* kHeavyPage =
    "<title>Heavy</title><script>window.held = new Uint8Array(96 << 20).fill(1);</script>";

// A killed renderer ends the tab's view (64), which the shell builds anew on its page; a killed browser ends every view
// of its profile (63) and lets its environment go, so that the profile's next tab starts a new browser and loads.
void killed_renderer_then_browser(LoopbackServer& server) {
  RealBrowser browser("view-process-exits", false);
  TabsOfOneProfile tabs(browser);
  ASSERT_NO_FATAL_FAILURE(tabs.ready());
  auto& [heard, failures, build] = tabs.engine;
  EnginePort& port = *build.port;
  const auto loads = [&](ViewKey tab, const char* title) { return tab_loads(browser, tab, title); };
  const auto told = [&](EngineEventKind kind, ViewKey tab) {
    return browser.wait([&] {
      return std::ranges::any_of(heard, [&](const EngineEvent& event) {
        if (event.kind() != kind) return false;
        if (const auto* report = event.as<ViewReport>()) return key_of(report->view.value()) == tab;
        const auto* ended = event.as<ProfileViewsReport>();
        return ended != nullptr && std::ranges::any_of(ended->views, [&](const auto& view) {
                 return key_of(view.value()) == tab;
               });
      });
    });
  };

  // The tab's page holds 96 MiB, which tells its renderer from the browser's others.
  server.page("/heavy", kHeavyPage);
  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/heavy"), {}));
  ASSERT_TRUE(loads(kTab, "Heavy"));
  pid_t heaviest = 0;
  std::uint64_t most = 0;
  for (const pid_t renderer : profile_processes(wv::ProcessKind::RENDERER)) {
    if (const std::uint64_t held = resident_bytes(renderer); held > most) std::tie(heaviest, most) = std::pair{renderer, held};
  }
  ASSERT_GT(most, 96u << 20) << "no renderer holds the tab's page";
  ASSERT_EQ(::kill(heaviest, SIGKILL), 0);
  ASSERT_TRUE(told(EngineEventKind::RendererGone, kTab)) << "no end of the tab's view was told";
  EXPECT_FALSE(hosted_web_view(kTab));
  // As the shell does for a shown tab whose view ended: a new view of the same tab, on its page.
  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/heavy"), {}));
  ASSERT_TRUE(loads(kTab, "Heavy"));
  EXPECT_EQ(server.count("/heavy"), 2);

  const auto dead = hosted_web_view(kTab)->get_BrowserProcessId();
  ASSERT_TRUE(dead && *dead != 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(*dead), SIGKILL), 0);
  ASSERT_TRUE(told(EngineEventKind::ProfileViewsEnded, kTab)) << "no end of the profile's views was told";
  EXPECT_FALSE(hosted_web_view(kTab));
  EXPECT_TRUE(profile_processes(wv::ProcessKind::BROWSER).empty());
  // The profile's next tab starts a browser of its own and loads.
  ASSERT_TRUE(port.create_view(kSecondTab, kProfile, server.url("/two"), {}));
  ASSERT_TRUE(loads(kSecondTab, "Two")) << "the profile's next tab did not load";
  const auto fresh = hosted_web_view(kSecondTab)->get_BrowserProcessId();
  EXPECT_TRUE(fresh && *fresh != *dead);
  EXPECT_TRUE(std::ranges::none_of(heard, [](const EngineEvent& event) {
    return event.kind() == EngineEventKind::ViewCreationFailed;
  }));
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

// The shell's memory sweep through the port on the real browser: each tab's page is measured, the tab holding 96 MiB
// more than the one holding a line of text, each figure with the tab's profile; a later sweep reads each page's memory
// afresh though no frame changed, so the lighter tab that took 96 MiB meanwhile weighs that much more.
void measure_two_tabs(LoopbackServer& server) {
  RealBrowser browser("view-memory", false);
  TabsOfOneProfile tabs(browser);
  ASSERT_NO_FATAL_FAILURE(tabs.ready());
  auto& [heard, failures, build] = tabs.engine;
  EnginePort& port = *build.port;
  const auto loads = [&](ViewKey tab, const char* title) { return tab_loads(browser, tab, title); };
  server.page("/heavy", kHeavyPage);
  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/heavy"), {}));
  ASSERT_TRUE(loads(kTab, "Heavy"));
  ASSERT_TRUE(port.create_view(kSecondTab, kProfile, server.url("/two"), {}));
  ASSERT_TRUE(loads(kSecondTab, "Two"));

  // The tab's reports, oldest first.
  const auto reports = [&](ViewKey tab) {
    std::vector<SleepReport> found;
    for (const EngineEvent& event : heard) {
      const auto* report = event.as<SleepReport>();
      if (event.kind() == EngineEventKind::MemoryReport && report && key_of(report->view.value()) == tab) {
        found.push_back(*report);
      }
    }
    return found;
  };
  const auto measured = [&](ViewKey tab) -> std::optional<SleepReport> {
    const auto found = reports(tab);
    return found.empty() ? std::nullopt : std::optional(found.front());
  };
  const std::vector<ViewKey> both = {kTab, kSecondTab};
  ASSERT_TRUE(port.query_page_memory(both));
  ASSERT_TRUE(browser.wait([&] { return measured(kTab) && measured(kSecondTab); })) << "no report for each tab";
  const SleepReport heavy = *measured(kTab);
  const SleepReport light = *measured(kSecondTab);
  for (const SleepReport* report : {&heavy, &light}) {
    ASSERT_TRUE(report->profile.has_value());
    EXPECT_EQ(key_of(report->profile->value()), kProfile);
  }
  EXPECT_GT(light.bytes, 0u);
  EXPECT_GE(heavy.bytes, std::uint64_t{96} << 20) << "the page's own 96 MiB are not in its figure";
  EXPECT_GE(heavy.bytes, light.bytes + (64u << 20)) << "the 96 MiB page does not weigh more";
  EXPECT_LT(heavy.bytes, std::uint64_t{2} << 30) << "not a plausible figure for one page";

  const auto light_view = hosted_web_view(kSecondTab);
  ASSERT_TRUE(light_view);
  ASSERT_EQ(browser.evaluate(*light_view, "(window.held = new Uint8Array(96 << 20).fill(1)).length > 0"), "true");
  ASSERT_TRUE(port.query_page_memory(both));
  ASSERT_TRUE(browser.wait([&] { return reports(kSecondTab).size() == 2; })) << "no report from the second sweep";
  EXPECT_GE(reports(kSecondTab).back().bytes, light.bytes + (64u << 20)) << "the second sweep's figure is the first's";
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

// Serves the two pages to the case, which runs on a thread of its own: a thread holds one engine host for its life.
void serve_two_pages_to(void (*body)(LoopbackServer&)) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/one", "<title>One</title>one");
  server.page("/two", "<title>Two</title>two");
  std::thread([&] { body(server); }).join();
}

TEST(ViewTasksThroughThePort, ATabIsCreatedOnALoopbackPageNavigatedTakenBackReportedAndClosed) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(create_navigate_go_back_and_close);
}

TEST(ViewTasksThroughThePort, ATabsOwnLinkToABlockedSiteIsRefusedAndATabWhoseFirstLoadFailsIsRetired) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(navigation_handler_and_failed_first_load);
}

TEST(ViewTasksThroughThePort, AShutSiteIsNeverAskedForACoveredTabIsHiddenAndBothEndWhenTheRoundLetsGo) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(focus_round_shuts_a_site_and_covers_a_tab);
}

TEST(ViewTasksThroughThePort, ADiscardedTabsViewEndsAndItsPageLoadsAgainWhenItIsBuiltAnew) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(discard_and_bring_back);
}

TEST(ViewTasksThroughThePort, ATabsFirstLoadPresentsItInItsRegisteredBrowserWindow) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(present_on_first_load);
}

TEST(ViewTasksThroughThePort, ANewTabIsCoveredOnItsWindowsStageUntilItPaintsAndTheStageFollowsItsFullscreen) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(stage_covers_and_fullscreen_of_a_tab);
}

TEST(ViewTasksThroughThePort, AHiddenTabsPageTimerStopsWhileItIsSuspendedAndRunsAgainWhenItIsShown) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(suspend_a_hidden_tab);
}

TEST(ViewTasksThroughThePort, ATabsFirstPageIsAskedForWhatItMayAskWhileItsWindowIsInFrontAndRefusedBehindAnother) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to([](LoopbackServer& server) { first_page_decided_for_its_window(server, true); });
  serve_two_pages_to([](LoopbackServer& server) { first_page_decided_for_its_window(server, false); });
}

TEST(ViewTasksThroughThePort, AKilledRendererEndsItsTabsViewAndAKilledBrowserItsProfilesWhoseNextTabLoads) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(killed_renderer_then_browser);
}

TEST(ViewTasksThroughThePort, EachTabsPageIsMeasuredWithItsProfileAndTheHeavyPageWeighsMore) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(measure_two_tabs);
}

// ---- Browsing data on the real browser -------------------------------------------------------------------------

// Asks the engine through the port and waits for its one answer.
std::optional<BrowsingDataOutcome> ask_browsing_data(RealBrowser& browser, EnginePort& port, BrowsingDataCall call) {
  auto answers = std::make_shared<std::vector<BrowsingDataOutcome>>();
  auto reply =
      arm_browsing_data_reply([answers](BrowsingDataOutcome outcome) { answers->push_back(std::move(outcome)); });
  if (!port.clear_profile_browsing_data(kProfile,
                                        PortPayload::of(BrowsingDataRequest{{}, kProfile, std::move(call), reply}),
                                        [](std::uint8_t) {})) {
    return std::nullopt;
  }
  reply.reset();
  if (!browser.wait([&] { return !answers->empty(); })) return std::nullopt;
  EXPECT_EQ(answers->size(), 1u);
  return answers->front();
}

std::vector<std::string> listed_sites(RealBrowser& browser, EnginePort& port) {
  const auto answer = ask_browsing_data(browser, port, ListSitesCall{});
  if (!answer || answer->failure) return {"no answer"};
  return answer->sites;
}

// The names of the cookies a browser started anew on `folder` holds, after one view of it loaded `url`; "failed" when
// it could not be asked.
std::vector<std::string> cookies_in_new_browser_on(RealBrowser& browser, const std::string& folder,
                                                   const std::string& url) {
  std::shared_ptr<wv::Environment> environment;
  bool made = false;
  if (browser.loader()
          .CreateCoreWebView2EnvironmentWithOptions("", folder, {},
                                                    [&](wv::Hr hr, std::shared_ptr<wv::Environment> made_one) {
                                                      made = true;
                                                      if (hr.succeeded()) environment = std::move(made_one);
                                                    })
          .failed() ||
      !browser.wait([&] { return made; }) || !environment) {
    return {"failed"};
  }
  std::shared_ptr<wv::Controller> controller;
  bool built = false;
  if (environment
          ->CreateCoreWebView2Controller(browser.container(),
                                         [&](wv::Hr hr, std::shared_ptr<wv::Controller> made_one) {
                                           built = true;
                                           if (hr.succeeded()) controller = std::move(made_one);
                                         })
          .failed() ||
      !browser.wait([&] { return built; }) || !controller) {
    return {"failed"};
  }
  auto web_view = controller->get_CoreWebView2();
  if (!web_view || !*web_view || (*web_view)->Navigate(url).failed() ||
      !browser.wait([&] { return (*web_view)->get_DocumentTitle().value_or("") == "Plain"; })) {
    return {"failed"};
  }
  auto with_cookies = (*web_view)->as_WebView_2();
  if (!with_cookies || !*with_cookies) return {"failed"};
  auto cookies = (*with_cookies)->get_CookieManager();
  std::optional<std::vector<std::string>> names;
  if (!cookies || !*cookies ||
      (*cookies)
          ->GetCookies("", [&](wv::Hr hr, std::vector<wv::Cookie> list) {
            names.emplace();
            if (hr.failed()) names->push_back("failed");
            for (const auto& cookie : list) names->push_back(cookie.name);
          })
          .failed() ||
      !browser.wait([&] { return names.has_value(); })) {
    return {"failed"};
  }
  controller->Close();
  return *names;
}

void clear_and_list_through_the_port(LoopbackServer& server) {
  RealBrowser browser("browsing-data", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  BuiltEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  EnginePort& port = *engine.build.port;
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }));

  // The page leaves a cookie of its site.
  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/cookie"), {}));
  ASSERT_TRUE(browser.wait([&] { return listed_sites(browser, port) == std::vector<std::string>{"127.0.0.1"}; }));

  // Clearing cookies and site data from a start time clears them whole, and says so.
  const auto ranged = ask_browsing_data(browser, port, ClearDataCall{false, true, false, 1'000'000'000.0});
  ASSERT_TRUE(ranged.has_value());
  EXPECT_FALSE(ranged->failure.has_value());
  EXPECT_TRUE(ranged->range_ignored);
  EXPECT_EQ(listed_sites(browser, port), std::vector<std::string>{});

  // With the tab closed, the profile's browser is reached through a hidden blank view, which the clear of all
  // kinds runs through and which stays for the next request.
  ASSERT_TRUE(port.navigate_view(kTab, server.url("/cookie")));
  ASSERT_TRUE(browser.wait([&] { return listed_sites(browser, port) == std::vector<std::string>{"127.0.0.1"}; }));
  EXPECT_EQ(port.close_view(kTab), PortAnswer::Handed);
  const auto all = ask_browsing_data(browser, port, ClearDataCall{true, true, true, std::nullopt});
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->failure.has_value());
  EXPECT_FALSE(all->range_ignored);
  std::string hidden_source;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    const auto& slot = host.view_tables().browsing_data_view;
    if (slot && slot->view.web_view) hidden_source = slot->view.web_view->get_Source().value_or("");
  }));
  EXPECT_EQ(hidden_source, "about:blank");
  EXPECT_EQ(listed_sites(browser, port), std::vector<std::string>{});

  // Erased with a cookie of its site again, the profile leaves no folder behind, and a browser started anew on its
  // folder's name holds no cookie.
  ASSERT_TRUE(port.create_view(kSecondTab, kProfile, server.url("/cookie"), {}));
  ASSERT_TRUE(browser.wait([&] { return listed_sites(browser, port) == std::vector<std::string>{"127.0.0.1"}; }));
  std::string folder;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    folder = host.view_construction().persistent_data_root + "/" +
             nomvel::core::fixed_hex_lower((static_cast<unsigned __int128>(kProfile.high) << 64) | kProfile.low, 32);
  }));
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  auto outcomes = std::make_shared<std::vector<std::uint8_t>>();
  port.erase_profile(kProfile, [outcomes](std::uint8_t outcome) { outcomes->push_back(outcome); });
  ASSERT_TRUE(browser.wait([&] { return !outcomes->empty(); }));
  EXPECT_EQ(*outcomes, std::vector<std::uint8_t>{0});
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(browser_home_path(folder)));
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(engine.failures.empty());
  EXPECT_EQ(cookies_in_new_browser_on(browser, folder, server.url("/plain")), std::vector<std::string>{});
}

TEST(BrowsingDataThroughThePort, ASeededCookieIsClearedThroughTheTabAndTheHiddenViewAndGoesWithItsErasedProfile) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/cookie", "<title>Cookie</title><script>document.cookie='seeded=1; max-age=3600'</script>");
  server.page("/plain", "<title>Plain</title>plain");
  std::thread([&] { clear_and_list_through_the_port(server); }).join();
}

// ---- Sign-in answers on the real browser ------------------------------------------------------------------------

// The number of the newest sign-in prompt the desktop's sink heard, once one more than `seen` came.
std::optional<std::uint32_t> next_prompt(RealBrowser& browser, const std::vector<EngineEvent>& heard,
                                         std::size_t seen) {
  std::optional<std::uint32_t> prompt;
  const auto count = [&] {
    std::size_t prompts = 0;
    for (const auto& event : heard) {
      if (event.kind() != EngineEventKind::HttpAuthRequested) continue;
      ++prompts;
      if (const auto* report = event.as<ViewReport>()) prompt = report->number;
    }
    return prompts;
  };
  if (!browser.wait([&] { return count() > seen; })) return std::nullopt;
  return prompt;
}

// The tab's view, created on `url` for the profile whose content policy is set.
void open_tab(EnginePort& port, const std::string& url, std::shared_ptr<wv::WebView>& web_view) {
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }));
  ASSERT_TRUE(port.create_view(kTab, kProfile, url, {}));
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(kTab); found != host.views().end()) web_view = found->second.web_view;
  }));
  ASSERT_TRUE(web_view);
}

void sign_in_through_the_port(LoopbackServer& server) {
  RealBrowser browser("sign-in", false);
  // A prompt is shown only with its expiry armed on the thread's timers.
  const NativeTimerBinding timers(browser.windows());
  ContentViewSupport support(browser.windows(), browser.loader());
  BuiltEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  EnginePort& port = *engine.build.port;
  std::shared_ptr<wv::WebView> web_view;
  ASSERT_NO_FATAL_FAILURE(open_tab(port, server.url("/one"), web_view));
  const auto title_is = [&](const char* title) {
    return browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == title; });
  };
  ASSERT_TRUE(title_is("One"));
  const auto signed_in = [&](std::string_view path) {
    for (const SeenRequest& seen : server.requests()) {
      if (seen.path == path && seen.header("Authorization") == "Basic dTpw") return true;
    }
    return false;
  };

  // The prompts accept the origin the view's own navigation heads for: nothing is set by hand. Answered with
  // credentials, the request goes again with them.
  ASSERT_TRUE(port.navigate_view(kTab, server.url("/secret")));
  const auto first = next_prompt(browser, engine.heard, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(port.answer_http_auth(kTab, *first + 1, SignInAnswer{nomvel::vault::SecretText("u"),
                                                                  nomvel::vault::SecretText("p")}),
            PortAnswer::Handed);  // taken, but no prompt of that number is open
  EXPECT_EQ(port.answer_http_auth(kTab, *first,
                                  SignInAnswer{nomvel::vault::SecretText("u"), nomvel::vault::SecretText("p")}),
            PortAnswer::Handed);
  ASSERT_TRUE(browser.wait([&] { return signed_in("/secret"); }));

  // The site refuses them and asks again (a static route): answered without, the request stays refused and goes no
  // further.
  const auto second = next_prompt(browser, engine.heard, 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(port.answer_http_auth(kTab, *second, std::nullopt), PortAnswer::Handed);
  ASSERT_TRUE(title_is("refused"));
  // The browser's own icon fetch may go after the sign-in with the site's credentials too; only the page's count.
  const auto credentialed = [&] {
    int count = 0;
    for (const SeenRequest& seen : server.requests()) {
      count += seen.header("Authorization").empty() || seen.path == "/favicon.ico" ? 0 : 1;
    }
    return count;
  };
  // A failure names what the server was asked, so that a stray credentialed request shows where it came from.
  EXPECT_EQ(credentialed(), 1) << [&] {
    std::string asked;
    for (const SeenRequest& seen : server.requests()) {
      asked += seen.path + (seen.header("Authorization").empty() ? " " : " (credentialed) ");
    }
    return asked;
  }();

  // A view that has gone takes no answer.
  EXPECT_EQ(port.close_view(kTab), PortAnswer::Handed);
  EXPECT_EQ(port.answer_http_auth(kTab, *second, std::nullopt), PortAnswer::Refused);
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(engine.failures.empty());
}

TEST(SignInThroughThePort, ASiteAnsweredWithCredentialsGetsThemAndOneAnsweredWithoutStaysRefused) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/one", "<title>One</title>one");
  const ServedRoute challenge{401, {{"WWW-Authenticate", "Basic realm=\"nomvel\""}, {"Content-Type", "text/html"}},
                              "<title>refused</title>", false};
  server.route("/secret", challenge);
  std::thread([&] { sign_in_through_the_port(server); }).join();
}

// ---- The page assistant's way to a tab's page -------------------------------------------------------------------

// The desktop reaches a tab's page through the page engine's posted tasks: it reads the page's elements on the
// reader's current document and marks them with the recipe its steps ask for.
void read_and_mark_through_the_page_engine(LoopbackServer& server) {
  RealBrowser browser("page-steps", false);
  const NativeTimerBinding timers(browser.windows());  // each page query's time limit
  ContentViewSupport support(browser.windows(), browser.loader());
  BuiltEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  EnginePort& port = *engine.build.port;
  std::shared_ptr<wv::WebView> web_view;
  ASSERT_NO_FATAL_FAILURE(open_tab(port, server.url("/marks"), web_view));
  ASSERT_TRUE(browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == "Marks"; }));
  set_page_query_authorizer([](std::string_view) { return false; });

  auto pages = std::make_shared<HostPageEngine>(std::make_shared<UiLoopDispatcher>(browser.loop()));
  const EngineKey tab{kTab.high, kTab.low};
  std::optional<PageToken> token;
  ASSERT_TRUE(browser.wait([&] {
    static_cast<void>(pages->post([&](PageEngine& on_ui) { token = on_ui.page_reader_lookup(tab); }));
    return token.has_value();
  }));
  std::optional<std::optional<std::size_t>> recorded;
  ASSERT_TRUE(pages->post([&](PageEngine& on_ui) {
    on_ui.read_page_elements(tab, *token, [&](std::optional<std::size_t> n) { recorded = n; });
  }));
  ASSERT_TRUE(browser.wait([&] { return recorded.has_value(); }));
  EXPECT_EQ(*recorded, 4u);

  // Steps name the read's elements by their place in it: the heading, the text and the button are marked, and a
  // fifth element the read never listed makes no step.
  std::optional<std::vector<std::uint8_t>> placed;
  ASSERT_TRUE(pages->post([&](PageEngine& on_ui) {
    on_ui.run_page_recipe(tab, *token, {{1, 1}, {2, 2}, {4, 3}, {5, 4}}, true,
                          [&](std::vector<std::uint8_t> ids) { placed = std::move(ids); });
  }));
  ASSERT_TRUE(browser.wait([&] { return placed.has_value(); }));
  EXPECT_EQ(*placed, (std::vector<std::uint8_t>{1, 2, 3}));
  // A token of another document reaches no page.
  placed.reset();
  ASSERT_TRUE(pages->post([&](PageEngine& on_ui) {
    on_ui.run_page_recipe(tab, *token + 1, {{1, 1}}, true,
                          [&](std::vector<std::uint8_t> ids) { placed = std::move(ids); });
  }));
  ASSERT_TRUE(browser.wait([&] { return placed.has_value(); }));
  EXPECT_TRUE(placed->empty());

  set_page_query_authorizer({});
  EXPECT_EQ(port.close_view(kTab), PortAnswer::Handed);
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(engine.failures.empty());
}

TEST(PageStepsThroughThePageEngine, ATabsPageIsReadAndMarkedByTheStepsItsElementsAllow) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/marks", "<!doctype html><title>Marks</title><h1>Welcome</h1><p>Some text</p>"
                        "<a href=/more>Read more</a><button>Go</button>");
  std::thread([&] { read_and_mark_through_the_page_engine(server); }).join();
}

// The desktop's page-assistant host reads a tab's page outline on the real browser: its own hooks let the page be
// queried while AI is on, the query is the page engine's posted task, and the answer comes back to a coroutine on the
// runtime's thread under the host's 20-second limit.
void read_the_outline_through_the_page_assistant(LoopbackServer& server) {
  RealBrowser browser("page-outline", false);
  const NativeTimerBinding timers(browser.windows());
  ContentViewSupport support(browser.windows(), browser.loader());
  BuiltEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  EnginePort& port = *engine.build.port;
  std::shared_ptr<wv::WebView> web_view;
  ASSERT_NO_FATAL_FAILURE(open_tab(port, server.url("/outline"), web_view));
  ASSERT_TRUE(browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == "Outline"; }));

  auto pages = std::make_shared<HostPageEngine>(std::make_shared<UiLoopDispatcher>(browser.loop()));
  auto assist = std::make_shared<nomvel::desktop::PageAssistDesktop>(pages, std::span<const std::string_view>{});
  assist->start(true);
  const std::string tab = nomvel::core::format_ulid({kTab.high, kTab.low});
  asio::io_context io;
  auto keep_running = asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  // Each read is spawned on the runtime and awaited here, where the browser's loop runs the engine's tasks.
  const auto await_on_runtime = [&]<class T>(asio::awaitable<T> read) {
    std::atomic<bool> done = false;
    std::optional<T> got;
    asio::co_spawn(io, std::move(read), [&](std::exception_ptr, T value) {
      got = std::move(value);
      done = true;
    });
    EXPECT_TRUE(browser.wait([&] { return done.load(); }));
    return got;
  };
  const EngineKey key{kTab.high, kTab.low};
  std::optional<PageToken> token;
  ASSERT_TRUE(browser.wait([&] {
    static_cast<void>(pages->post([&](PageEngine& on_ui) { token = on_ui.page_reader_lookup(key); }));
    return token.has_value();
  }));
  // The host's first query names the same page.
  const auto reader = await_on_runtime(assist->first_page_query(tab));
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader, token);
  // The outline rules stand in as the regions' kinds and selectors.
  const std::function<std::optional<std::vector<std::string>>(std::string_view)> regions = [](std::string_view reply) {
    const auto outline = nlohmann::json::parse(reply, nullptr, false);
    if (!outline.is_object() || !outline.contains("n") || !outline["n"].is_array()) {
      return std::optional<std::vector<std::string>>();
    }
    std::vector<std::string> named;
    for (const auto& node : outline["n"]) named.push_back(node.value("k", "") + " " + node.value("s", ""));
    return std::optional(named);
  };
  const auto outline = await_on_runtime(assist->read_page_outline<std::vector<std::string>>(tab, regions));
  ASSERT_TRUE(outline);
  ASSERT_TRUE(*outline);
  EXPECT_NE(std::ranges::find(**outline, "heading h1#top"), (*outline)->end());
  EXPECT_NE(std::ranges::find(**outline, "main main"), (*outline)->end());
  // With AI switched off the engine has no authorizer: the page is not asked and nothing comes back.
  assist->apply_preference("ai.enabled", "false");
  const auto refused = await_on_runtime(assist->read_page_outline<std::vector<std::string>>(tab, regions));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  keep_running.reset();
  io.stop();
  runtime.join();
  EXPECT_EQ(port.close_view(kTab), PortAnswer::Handed);
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(engine.failures.empty());
}

TEST(PageAssistantOnTheRealBrowser, TheHostReadsATabsPageOutlineWhileAiIsOnAndNothingOnceItIsOff) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/outline",
              "<!doctype html><title>Outline</title><header><h1 id=top>Welcome</h1></header>"
              "<main><p>Some text on the page</p><button>Go</button></main>");
  std::thread([&] { read_the_outline_through_the_page_assistant(server); }).join();
}

// ---- Site styles on the real browser ----------------------------------------------------------------------------

// A style the person approved reaches the open page of its site: the site styles hand the site's joined sheet to
// the engine through the program's page port, the page's text takes the approved colour, and loses it again once
// the style is switched off.
void restyle_the_site_through_the_site_styles(LoopbackServer& server) {
  RealBrowser browser("site-styles", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  // The tab bodies over the content-rule policy bodies, as the program chains them: they take the profile's site
  // settings, which the program delivers when the profile starts and without which its pages take no styles.
  std::vector<std::string> failures;
  EngineBuild build = build_over(
      browser, support.port_task_bodies(std::make_shared<ContentRulePolicyBodies>()), [](EngineEvent) {}, failures);
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  EnginePort& port = *build.port;
  auto settings = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
  settings->revision = 1;
  std::vector<bool> delivered;
  auto answer = std::make_shared<SiteSettingsAnswer>([&](bool done) { delivered.push_back(done); });
  ASSERT_TRUE(
      port.replace_profile_site_set(kProfile, PortPayload::of(SiteSettingsDelivery{settings, std::move(answer)})));
  ASSERT_TRUE(browser.wait([&] { return !delivered.empty(); }));
  std::shared_ptr<wv::WebView> web_view;
  ASSERT_NO_FATAL_FAILURE(open_tab(port, server.url("/styled"), web_view));
  ASSERT_TRUE(browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == "Styled"; }));
  const auto colour = [&] {
    return browser.evaluate(*web_view, "getComputedStyle(document.getElementById('own')).color");
  };
  ASSERT_EQ(colour(), "\"rgb(0, 0, 0)\"");

  struct Memory final : nomvel::page_assist::PageStyleStore {
    std::vector<nomvel::page_assist::StoredPageStyle> load(std::string_view) override { return {}; }
    bool save(std::string_view, const std::vector<nomvel::page_assist::StoredPageStyle>&) override { return true; }
  };
  auto pages = std::make_shared<HostPageEngine>(std::make_shared<UiLoopDispatcher>(browser.loop()));
  nomvel::page_assist::PageStyleHost styles(
      std::make_shared<Memory>(), nomvel::desktop::assistant_style_pages({}, pages), [] { return std::uint64_t{1}; });
  const std::string profile = nomvel::core::format_ulid({kProfile.high, kProfile.low});
  EXPECT_EQ(styles.approve_site_style(profile, "127.0.0.1", "Coloured text", "#own{color:rgb(1, 2, 3)}").state,
            nomvel::ipc::page_assist::PageStyleStateV1::Applied);
  EXPECT_TRUE(browser.wait([&] { return colour() == "\"rgb(1, 2, 3)\""; })) << colour();
  styles.change_site_style(profile, "127.0.0.1", "s1-1", nomvel::page_assist::PageStyleChange::Disable);
  EXPECT_TRUE(browser.wait([&] { return colour() == "\"rgb(0, 0, 0)\""; })) << colour();

  EXPECT_EQ(port.close_view(kTab), PortAnswer::Handed);
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

TEST(PageAssistantOnTheRealBrowser, AnApprovedSiteStyleRestylesTheSitesOpenPageUntilItIsSwitchedOff) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/styled", "<!doctype html><title>Styled</title><p id=own>Some text on the page</p>");
  std::thread([&] { restyle_the_site_through_the_site_styles(server); }).join();
}

// ---- Reloads on the real browser -------------------------------------------------------------------------------

// A tab's reload asks its server for the page again; a reload ignoring the cache says so in its request.
void reload_through_the_port(LoopbackServer& server) {
  RealBrowser browser("reload", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  BuiltEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  EnginePort& port = *engine.build.port;
  std::shared_ptr<wv::WebView> web_view;
  ASSERT_NO_FATAL_FAILURE(open_tab(port, server.url("/one"), web_view));
  ASSERT_TRUE(browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == "One"; }));
  // The cache directive of each request for the page, in order.
  const auto asked = [&] {
    std::vector<std::string> directives;
    for (const SeenRequest& seen : server.requests()) {
      if (seen.path == "/one") directives.push_back(seen.header("Cache-Control"));
    }
    return directives;
  };
  // A reload asked while the last one still loads may be folded into it: each waits for a document the reload
  // made, one without the mark the document before carried.
  const auto reloaded = [&] {
    return browser.evaluate(*web_view, "document.readyState === 'complete' && !window.reloadMark") == "true";
  };
  const std::size_t before = asked().size();
  ASSERT_EQ(browser.evaluate(*web_view, "window.reloadMark = true"), "true");
  EXPECT_EQ(port.reload_view(kTab), PortAnswer::Handed);
  ASSERT_TRUE(browser.wait([&] { return asked().size() == before + 1; })) << asked().size();
  EXPECT_NE(asked().back(), "no-cache");
  ASSERT_TRUE(browser.wait(reloaded));
  ASSERT_EQ(browser.evaluate(*web_view, "window.reloadMark = true"), "true");
  EXPECT_EQ(port.reload_view_ignoring_cache(kTab), PortAnswer::Handed);
  ASSERT_TRUE(browser.wait([&] { return asked().size() == before + 2; })) << asked().size();
  EXPECT_EQ(asked().back(), "no-cache");
  EXPECT_EQ(web_view->get_DocumentTitle().value_or(""), "One");

  EXPECT_EQ(port.close_view(kTab), PortAnswer::Handed);
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(engine.failures.empty());
}

TEST(ViewTasksThroughThePort, ATabsReloadAsksItsServerAgainAndAHardOneBypassesTheCache) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(reload_through_the_port);
}

// ---- Certificate exceptions on the real browser ------------------------------------------------------------------

// The SHA-256 of a PEM certificate file's DER form, as openssl converts it.
std::optional<nomvel::core::CertificateDigest> der_digest_of(const std::filesystem::path& pem) {
  const std::filesystem::path der = pem.parent_path() / "cert.der";
  const std::string convert = "openssl x509 -in '" + pem.string() + "' -outform DER -out '" + der.string() + "'";
  if (std::system(convert.c_str()) != 0) return std::nullopt;
  std::ifstream in(der, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  return nomvel::core::work::sha256_digest(bytes);
}

void continue_past_certificate_through_the_port(LoopbackServer& server) {
  RealBrowser browser("certificates", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  BuiltEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  EnginePort& port = *engine.build.port;
  std::shared_ptr<wv::WebView> web_view;
  ASSERT_NO_FATAL_FAILURE(open_tab(port, server.url("/one"), web_view));
  const auto title_is = [&](const char* title) {
    return browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == title; });
  };
  ASSERT_TRUE(title_is("One"));

  const std::filesystem::path folder = browser.folder("tls");
  std::filesystem::create_directories(folder);
  // A server that takes a second connection while the browser's first one waits for the certificate's decision.
  x11_tests::ConcurrentSelfSignedServer tls(folder, "<!doctype html><title>Local</title>local");
  ASSERT_TRUE(tls.running());
  const auto digest = der_digest_of(folder / "cert.pem");
  ASSERT_TRUE(digest.has_value());
  const std::string page = tls.origin() + "/";
  // What the view's certificate routing noted for its current document, and what the profile remembers.
  const auto noted = [&] {
    std::optional<nomvel::core::CertificateDigest> certificate;
    static_cast<void>(on_host([&](EngineHost& host) {
      const auto found = host.view_tasks().views.find(kTab);
      if (found == host.view_tasks().views.end() || !found->second.native.handler_state) return;
      const auto error = found->second.native.handler_state->certificate_error.try_borrow();
      if (error && error->has_value()) certificate = (*error)->certificate;
    }));
    return certificate;
  };
  const auto remembered = [&] {
    std::size_t count = 0;
    static_cast<void>(on_host([&](EngineHost& host) {
      const auto list = profile_certificate_exceptions(host, kProfile);
      if (const auto read = list->try_borrow()) count = read->exceptions.size();
    }));
    return count;
  };

  // The navigations of the view that ended, refused or not.
  const auto settled = [&] {
    return std::ranges::count_if(engine.heard,
                                 [](const EngineEvent& event) { return event.kind() == EngineEventKind::NavigationSettled; });
  };

  // The failures told to the shell: [0] whether the browser named the address, [1] the class, [2] the detail, and
  // the address.
  const auto failures = [&] {
    std::vector<std::tuple<std::array<std::uint8_t, 3>, std::string>> told;
    for (const EngineEvent& event : engine.heard) {
      const auto* report = event.as<ViewReport>();
      if (event.kind() == EngineEventKind::NavigationFailed && report != nullptr)
        told.emplace_back(report->flags, report->address.value_or("none"));
    }
    return told;
  };

  // Refused, with the very certificate the server shows noted for the view's document, and told to the shell as a
  // refused certificate (untrusted) at the page's address; the person answers once the refused navigation has ended.
  const auto before = settled();
  ASSERT_TRUE(port.navigate_view(kTab, page));
  ASSERT_TRUE(browser.wait([&] { return noted() == digest && settled() > before; }));
  EXPECT_NE(web_view->get_DocumentTitle().value_or(""), "Local");
  using Told = std::vector<std::tuple<std::array<std::uint8_t, 3>, std::string>>;
  EXPECT_TRUE(browser.wait([&] { return !failures().empty(); }));
  EXPECT_EQ(failures(), (Told{{{0, 5, 1}, page}}));

  // The person continues: the site and its certificate are remembered, and the page is shown from then on.
  EXPECT_EQ(port.remember_certificate_exception(kTab, page), PortAnswer::Handed);
  ASSERT_TRUE(browser.wait([&] { return remembered() == 1; })) << "nothing was remembered";
  ASSERT_TRUE(port.navigate_view(kTab, page));
  EXPECT_TRUE(title_is("Local"));

  // The same server under another name is another site: refused again.
  ASSERT_TRUE(port.navigate_view(kTab, server.url("/one")));
  ASSERT_TRUE(title_is("One"));
  ASSERT_TRUE(port.navigate_view(kTab, tls.origin("localhost") + "/"));
  EXPECT_TRUE(browser.wait([&] { return noted() == digest; }));
  EXPECT_NE(web_view->get_DocumentTitle().value_or(""), "Local");
  EXPECT_EQ(remembered(), 1u);
  EXPECT_TRUE(browser.wait([&] { return failures().size() == 2; }));
  EXPECT_EQ(failures(), (Told{{{0, 5, 1}, page}, {{0, 5, 1}, tls.origin("localhost") + "/"}}));

  EXPECT_EQ(port.close_view(kTab), PortAnswer::Handed);
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(engine.failures.empty());
}

TEST(CertificatesThroughThePort, ARememberedCertificateLetsItsLocalSiteThroughAndNoOtherSite) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/one", "<title>One</title>one");
  std::thread([&] { continue_past_certificate_through_the_port(server); }).join();
}

// ---- Site permissions on the real browser -----------------------------------------------------------------------

// What the page itself says of its geolocation permission, once its query settled into `expected` (or the last
// answer after ten seconds).
std::string geolocation_state(RealBrowser& browser, wv::WebView& view, const std::string& expected) {
  const std::string query =
      "navigator.permissions.query({name: 'geolocation'}).then(s => window.__geo = s.state); window.__geo";
  std::string last;
  (void)browser.wait(
      [&] {
        last = browser.evaluate(view, query);
        return last == expected;
      },
      std::chrono::seconds(10));
  return last;
}

void decide_through_the_port(LoopbackServer& server) {
  RealBrowser browser("site-permissions", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  BuiltEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  EnginePort& port = *engine.build.port;
  std::vector<bool> writes;
  std::vector<std::optional<PermissionSettings>> reads;
  const std::string origin = server.url("/one").substr(0, server.url("/one").size() - 4);
  const auto write = [&](std::uint8_t decision) {
    return port.write_site_permission(SitePermissionWrite{
        kProfile, origin, 2, decision,
        std::make_shared<nomvel::base::OneShotSlot<bool>>([&writes](bool ok) { writes.push_back(ok); })});
  };
  const auto read = [&] {
    return port.read_site_permissions(SitePermissionRead{
        kProfile, std::make_shared<nomvel::base::OneShotSlot<std::optional<PermissionSettings>>>(
                      [&reads](std::optional<PermissionSettings> settings) { reads.push_back(std::move(settings)); })});
  };

  // No view of the profile yet: nothing reaches its engine profile, and the caller hears so.
  ASSERT_TRUE(write(1));
  EXPECT_EQ(writes, std::vector<bool>{false});

  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }));
  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/one"), {}));
  std::shared_ptr<wv::WebView> web_view;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(kTab); found != host.views().end()) web_view = found->second.web_view;
  }));
  ASSERT_TRUE(web_view);
  ASSERT_TRUE(browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == "One"; }));

  // Blocked through the tab's engine profile: the page is denied at once, without a reload; then allowed.
  writes.clear();
  ASSERT_TRUE(write(1));
  ASSERT_TRUE(browser.wait([&] { return writes.size() == 1; }));
  EXPECT_EQ(writes, std::vector<bool>{true});
  EXPECT_EQ(geolocation_state(browser, *web_view, "\"denied\""), "\"denied\"");
  ASSERT_TRUE(write(0));
  ASSERT_TRUE(browser.wait([&] { return writes.size() == 2; }));
  EXPECT_EQ(writes, (std::vector<bool>{true, true}));
  EXPECT_EQ(geolocation_state(browser, *web_view, "\"granted\""), "\"granted\"");

  // The profile's settings read back hold the allowance; a reset removes it and the page is no longer granted.
  ASSERT_TRUE(read());
  ASSERT_TRUE(browser.wait([&] { return reads.size() == 1; }));
  ASSERT_TRUE(reads[0].has_value());
  EXPECT_EQ(*reads[0], (PermissionSettings{{wv::PermissionKind::GEOLOCATION, origin, wv::PermissionState::ALLOW}}));
  ASSERT_TRUE(write(2));
  ASSERT_TRUE(browser.wait([&] { return writes.size() == 3; }));
  EXPECT_TRUE(writes.back());
  EXPECT_NE(geolocation_state(browser, *web_view, "\"prompt\""), "\"granted\"");
  ASSERT_TRUE(read());
  ASSERT_TRUE(browser.wait([&] { return reads.size() == 2; }));
  EXPECT_EQ(reads[1], std::optional(PermissionSettings{}));

  EXPECT_EQ(port.close_view(kTab), PortAnswer::Handed);
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(engine.failures.empty());
}

TEST(SitePermissionsThroughThePort, ADecisionIsWrittenIntoTheTabsProfileAndThePageObeysIt) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/one", "<title>One</title>");
  std::thread([&] { decide_through_the_port(server); }).join();
}

// ---- A page's new window on the real browser -------------------------------------------------------------------

// The engine with the window services as the program builds it, a tab of the registered browser window on a
// loopback page, and the page opening a window (by script and by a link to a new window): the engine offers a new
// tab view beside the opener (event 45); once the shell's answer comes back the page's address loads in that view,
// which is then presented in the browser window.
constexpr std::uint64_t kOpenerWindow = 5;

struct Opening {
  const char* name;
  const char* script;  // run in the opener with a user's gesture; true once it ran
};

void open_and_adopt(LoopbackServer& server, const Opening& opening) {
  RealBrowser browser("page-windows", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  auto dispatcher = std::make_shared<UiLoopDispatcher>(browser.loop());
  const auto bodies = support.port_task_bodies();
  bodies->set_window_services(std::make_shared<HostNewWindowServices>(dispatcher));
  std::vector<std::string> failures;
  std::vector<EngineEvent> offers;  // what reached the desktop's sink of event 45
  std::vector<EngineEventKind> blocked;
  EngineBuild build = build_over(
      browser, bodies,
      [&](EngineEvent event) {
        if (event.kind() == EngineEventKind::OpenedViewAdoption) offers.push_back(std::move(event));
        if (event.kind() == EngineEventKind::PopupBlocked) blocked.push_back(event.kind());
      },
      failures, dispatcher);
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  const win32::HWND window = browser.container();
  ASSERT_EQ(bodies->register_window(kOpenerWindow, window), kTargetAnswerDone);
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }));

  const auto options = PortPayload::of(ViewCreateOptions{ProfileStorageKind{1, 0}, kOpenerWindow, {}});
  ASSERT_TRUE(build.port->create_view(kTab, kProfile, server.url("/opener"), options));
  std::shared_ptr<wv::WebView> opener = hosted_web_view(kTab);
  ASSERT_TRUE(opener);
  ASSERT_TRUE(browser.wait([&] { return bodies->presented(kTab); }));

  // As the person's click runs it: with a gesture, which the browser's own popup rule asks for.
  std::optional<std::string> said;
  ASSERT_EQ(opener->CallDevToolsProtocolMethod(
                "Runtime.evaluate", nlohmann::json{{"expression", opening.script}, {"userGesture", true}}.dump(),
                [&](wv::Hr hr, std::string json) { said = hr.succeeded() ? std::move(json) : "failed"; }),
            wv::S_OK);
  ASSERT_TRUE(browser.wait([&] { return said.has_value(); }));
  EXPECT_NE(said->find("true"), std::string::npos) << *said;
  ASSERT_TRUE(browser.wait([&] { return !offers.empty(); })) << "no new tab view was offered";
  EXPECT_TRUE(blocked.empty());
  auto* report = offers.front().as<ViewReport>();
  ASSERT_TRUE(report != nullptr && report->new_item);
  EXPECT_EQ(key_of(report->view.value()), kTab);
  const ViewKey opened = key_of(report->new_item->value());
  std::shared_ptr<wv::WebView> web_view;
  win32::HWND container = win32::kNoWindow;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    if (const auto found = host.views().find(opened); found != host.views().end()) {
      web_view = found->second.web_view;
      container = found->second.controller->get_ParentWindow().value_or(win32::kNoWindow);
    }
  }));
  ASSERT_TRUE(web_view) << "the offered view is not in the host";
  // Nothing loads in it before the shell answers; it waits hidden in the opener's window, where its first document
  // is decided.
  EXPECT_NE(web_view->get_Source().value_or(""), server.url("/opened"));
  EXPECT_EQ(browser.windows().GetParent(container), window);
  EXPECT_FALSE(browser.windows().IsWindowVisible(container));

  auto* reply = report->record.get<OpenedViewReply>();
  ASSERT_TRUE(reply != nullptr && reply->adopted);
  // The shell answers from its own thread.
  std::thread([adopted = reply->adopted] { adopted(); }).join();
  ASSERT_TRUE(browser.wait([&] { return web_view->get_DocumentTitle().value_or("") == "Opened"; }))
      << "the page's window did not open in the new view";
  EXPECT_EQ(web_view->get_Source().value_or(""), server.url("/opened"));
  // Its first load settles it in the opener's browser window, where the shell's layout can show it.
  EXPECT_TRUE(browser.wait([&] { return bodies->presented(opened); }));
  // The opener stays on its own page.
  EXPECT_EQ(opener->get_Source().value_or(""), server.url("/opener"));

  opener.reset();
  web_view.reset();
  offers.clear();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

void serve_pages_to(const Opening& opening) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/opener", "<title>Opener</title><a id=\"link\" href=\"/opened\" target=\"_blank\">open</a>");
  server.page("/opened", "<title>Opened</title>opened");
  std::thread([&] { open_and_adopt(server, opening); }).join();
}

TEST(PageWindowsOnTheRealBrowser, APageOpenedWindowBecomesTheOfferedTabViewOnceTheShellAdoptsIt) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  for (const Opening& opening : {Opening{"script", "window.open('/opened') !== null"},
                                 Opening{"link", "document.getElementById('link').click(), true"}}) {
    SCOPED_TRACE(opening.name);
    serve_pages_to(opening);
  }
}

// ---- The content blocker on a tab ----------------------------------------------------------------------------
// A profile's applied policy with a rule engine listing one host, and its site settings with the person's sheet for
// the page's site. The tab's page loads a script and a frame from the listed host and the same from its own; only its
// own arrive, each listed request (the frame's document as its navigation starts) is refused and counted for the
// profile, and the sheet hides the element it names.

constexpr ViewKey kBlockerTab{0x0197'0000'0000'00C1, 11};
constexpr ViewKey kBlockerProfile{0x9000, 0xC1};

// Blocks every request to the one host it lists.
class OneListedHost final : public RequestRuleEngine {
 public:
  explicit OneListedHost(std::string host) : host_(std::move(host)) {}
  bool blocks(const BlockerRequest& request) const override {
    return nomvel::core::blocker::parse_http_url_text(request.url) == host_;
  }

 private:
  std::string host_;
};

// Runs `body` on an engine whose blocker profile blocks what `rules` block, with the site settings applied and the
// blocked counts summed into `counted`; the engine host is taken down after it.
void with_blocking_engine(std::shared_ptr<const RequestRuleEngine> rules,
                          const std::function<void(RealBrowser&, EnginePort&, const std::uint64_t& counted)>& body) {
  RealBrowser browser("content-blocking", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  const auto leftovers = leftover_process_checker();
  NoReservedScopes scopes;
  // The tab bodies over the content-rule policy bodies, as the program chains them.
  EngineHostInstall install{browser.folder("engine"),
                            {},
                            0,
                            {},
                            *leftovers,
                            scopes,
                            nomvel::core::system_webview2_platform(),
                            {},
                            support.port_task_bodies(std::make_shared<ContentRulePolicyBodies>())};
  std::vector<std::string> failures;
  EngineBuild build = build_engine([](EngineEvent) {}, std::make_shared<UiLoopDispatcher>(browser.loop()),
                                   [&](std::string_view text) { failures.emplace_back(text); }, nullptr,
                                   std::move(install));
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  EnginePort& port = *build.port;
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kBlockerProfile].generation = 1; }));

  // The profile's policy is the rules given; the person's sheet for the page's site hides ".ad".
  auto filters = std::make_shared<ContentFilterSet>();
  filters->digest = "the rules under test";
  auto requests = std::make_shared<RequestPolicy>();
  requests->first = std::move(rules);
  filters->requests = std::move(requests);
  auto policy = PortPayload::of(ContentRulePolicy{2, std::move(filters)});
  ASSERT_EQ(port.set_content_rule_policy(kBlockerProfile, std::move(policy), {}), PortAnswer::Handed);
  auto settings = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
  settings->revision = 1;
  settings->sites["127.0.0.1"].style_sheet = ".ad{display:none!important}";
  std::vector<bool> applied;
  auto answer = std::make_shared<SiteSettingsAnswer>([&](bool done) { applied.push_back(done); });
  ASSERT_TRUE(port.replace_profile_site_set(kBlockerProfile,
                                            PortPayload::of(SiteSettingsDelivery{settings, std::move(answer)})));
  std::uint64_t counted = 0;
  ASSERT_TRUE(port.register_blocked_count_sink(kBlockerProfile, [&](std::uint64_t blocked) { counted += blocked; }));
  ASSERT_TRUE(browser.wait([&] { return !applied.empty(); }));
  EXPECT_EQ(applied, std::vector{true});

  body(browser, port, counted);
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

void block_and_hide(LoopbackServer& server) {
  with_blocking_engine(std::make_shared<OneListedHost>("localhost"), [&](RealBrowser& browser, EnginePort& port,
                                                                         const std::uint64_t& counted) {
    // The tab's first document already has its requests decided.
    ASSERT_TRUE(port.create_view(kBlockerTab, kBlockerProfile, server.url("/page"), {}));
    std::shared_ptr<wv::WebView> web_view;
    ASSERT_TRUE(on_host([&](EngineHost& host) {
      const auto found = host.views().find(kBlockerTab);
      if (found != host.views().end()) web_view = found->second.web_view;
    }));
    ASSERT_TRUE(web_view) << "the create task built no view";
    // For the first document and again for the next one the tab navigates to: the page's own script runs and its own
    // frame loads, the listed ones never reach the server, each refusal is counted, and the person's sheet for the
    // site hides the element it names, and only that one. The third document is at the second one's address.
    int document = 0;
    for (const char* path : {"/page", "/again", "/again"}) {
      SCOPED_TRACE(path);
      ++document;
      if (document > 1) ASSERT_TRUE(port.navigate_view(kBlockerTab, server.url(path)));
      ASSERT_TRUE(browser.wait([&] {
        return web_view->get_Source().value_or("") == server.url(path) && server.count("/unlisted.js") == document;
      }));
      ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*web_view, "window.unlistedRan === true") == "true"; }));
      EXPECT_EQ(browser.evaluate(*web_view, "window.listedRan === true"), "false");
      EXPECT_EQ(server.count("/unlisted.js"), document);
      EXPECT_EQ(server.count("/listed.js"), 0);
      ASSERT_TRUE(browser.wait([&] { return server.count("/unlisted-frame") == document; }));
      EXPECT_EQ(server.count("/listed-frame"), 0);
      // The listed script and the listed frame of each document.
      ASSERT_TRUE(browser.wait([&] { return counted == 2 * static_cast<std::uint64_t>(document); }));
      std::uint64_t on_view = 0;
      ASSERT_TRUE(
          on_host([&](EngineHost& host) { on_view = view_blocked_requests(host.request_blocking(), kBlockerTab); }));
      EXPECT_EQ(on_view, 2 * static_cast<std::uint64_t>(document));
      EXPECT_EQ(server.count("/listed-frame"), 0);
      ASSERT_TRUE(browser.wait([&] {
        return browser.evaluate(*web_view, "getComputedStyle(document.querySelector('.ad')).display") == "\"none\"";
      }));
      EXPECT_EQ(browser.evaluate(*web_view, "getComputedStyle(document.getElementById('keep')).display"), "\"block\"");
    }
    web_view.reset();
  });
}

TEST(ContentBlockingThroughThePort, AListedSubresourceOrFrameIsBlockedAndCountedAnUnlistedOneLoadsAndTheSheetHides) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  const std::string page = "<title>Page</title><div class=\"ad\">ad</div><div id=\"keep\">keep</div>"
                           "<script src=\"" + server.url("localhost", "/listed.js") + "\"></script>"
                           "<script src=\"/unlisted.js\"></script>"
                           "<iframe src=\"" + server.url("localhost", "/listed-frame") + "\"></iframe>"
                           "<iframe src=\"/unlisted-frame\"></iframe>";
  server.page("/page", page);
  for (const char* frame : {"/listed-frame", "/unlisted-frame"}) {
    ServedRoute document;
    document.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}};
    document.body = "<title>Frame</title>frame";
    server.route(frame, std::move(document));
  }
  server.page("/again", page);
  for (const auto& [path, body] : {std::pair{"/listed.js", "window.listedRan = true;"},
                                   std::pair{"/unlisted.js", "window.unlistedRan = true;"}}) {
    ServedRoute script;
    // Asked for again by each document, never from the cache.
    script.headers = {{"Content-Type", "text/javascript"}, {"Cache-Control", "no-store"}};
    script.body = body;
    server.route(path, std::move(script));
  }
  std::thread([&] { block_and_hide(server); }).join();
}

// Blocks the one path it lists, on any host.
class OneListedPath final : public RequestRuleEngine {
 public:
  explicit OneListedPath(std::string path) : path_(std::move(path)) {}
  bool blocks(const BlockerRequest& request) const override { return request.url.ends_with(path_); }

 private:
  std::string path_;
};

constexpr int kPageImages = 100;
constexpr int kBlockedImage = 42;

void block_one_image(LoopbackServer& server) {
  const std::string blocked = "/img/" + std::to_string(kBlockedImage) + ".svg";
  with_blocking_engine(std::make_shared<OneListedPath>(blocked), [&](RealBrowser& browser, EnginePort& port,
                                                                     const std::uint64_t& counted) {
    ASSERT_TRUE(port.create_view(kBlockerTab, kBlockerProfile, server.url("/images"), {}));
    std::shared_ptr<wv::WebView> web_view = hosted_web_view(kBlockerTab);
    ASSERT_TRUE(web_view) << "the create task built no view";
    ASSERT_TRUE(browser.wait([&] {
      return web_view->get_Source().value_or("") == server.url("/images") &&
             browser.evaluate(*web_view,
                              "document.images.length === 100 && "
                              "Array.from(document.images).every(i => i.complete)") == "true";
    }));
    // Exactly the listed image is answered by the engine, with the empty 403, and never reaches the server.
    EXPECT_EQ(browser.evaluate(*web_view,
                               "Array.from(document.images).filter(i => i.naturalWidth === 0)"
                               ".map(i => i.id).join()"),
              "\"i" + std::to_string(kBlockedImage) + "\"");
    for (int i = 0; i < kPageImages; ++i) {
      EXPECT_EQ(server.count("/img/" + std::to_string(i) + ".svg"), i == kBlockedImage ? 0 : 1) << i;
    }
    EXPECT_EQ(browser.evaluate(*web_view, "performance.getEntriesByName(new URL('" + blocked +
                                              "', location.href).href)[0].responseStatus"),
              "403");
    ASSERT_TRUE(browser.wait([&] { return counted == 1; }));
    web_view.reset();
  });
}

TEST(ContentBlockingThroughThePort, OfAHundredImagesExactlyTheListedOneIsAnsweredWithTheEmpty403) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  std::string page = "<title>Images</title>";
  for (int i = 0; i < kPageImages; ++i) {
    const std::string path = "/img/" + std::to_string(i) + ".svg";
    page += "<img id=\"i" + std::to_string(i) + "\" src=\"" + path + "\">";
    ServedRoute image;
    image.headers = {{"Content-Type", "image/svg+xml"}, {"Cache-Control", "no-store"}};
    image.body = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"2\"></svg>";
    server.route(path, std::move(image));
  }
  server.page("/images", page);
  std::thread([&] { block_one_image(server); }).join();
}

// ---- The scriptlet program on a tab ------------------------------------------------------------------------------
// The profile's program reaches the engine through the port and exempts one site. The tab's first document already
// runs it, before the page's own script; the exempt site's page, loaded next in the same tab, does not.

constexpr ViewKey kScriptletTab{0x0197'0000'0000'00C2, 12};
constexpr ViewKey kScriptletProfile{0x9000, 0xC2};

void scriptlets_on_a_tab(LoopbackServer& server) {
  RealBrowser browser("scriptlets", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  std::vector<std::string> failures;
  EngineBuild build = build_over(browser, support.port_task_bodies(std::make_shared<ContentRulePolicyBodies>()),
                                 [](EngineEvent) {}, failures);
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  EnginePort& port = *build.port;
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kScriptletProfile].generation = 1; }));
  ASSERT_TRUE(port.replace_profile_scriptlets(
      PortPayload::of(ProfileScriptletSource{std::vector<ScriptletSiteEntry>{{"localhost", true}},
                                             "window.scriptletRan = true;"}),
      kScriptletProfile));

  ASSERT_TRUE(port.create_view(kScriptletTab, kScriptletProfile, server.url("/page"), {}));
  std::shared_ptr<wv::WebView> web_view = hosted_web_view(kScriptletTab);
  ASSERT_TRUE(web_view) << "the create task built no view";
  const auto loaded = [&](const std::string& url) {
    return browser.wait([&] {
      return web_view->get_Source().value_or("") == url &&
             browser.evaluate(*web_view, "document.readyState === 'complete'") == "true";
    });
  };
  ASSERT_TRUE(loaded(server.url("/page")));
  EXPECT_EQ(browser.evaluate(*web_view, "window.sawScriptlet === true"), "true");
  EXPECT_EQ(browser.evaluate(*web_view, "window.scriptletRan === true"), "true");

  ASSERT_TRUE(port.navigate_view(kScriptletTab, server.url("localhost", "/page")));
  ASSERT_TRUE(loaded(server.url("localhost", "/page")));
  EXPECT_EQ(browser.evaluate(*web_view, "window.sawScriptlet === false"), "true");
  EXPECT_EQ(browser.evaluate(*web_view, "window.scriptletRan === true"), "false");
  EXPECT_EQ(server.count("/page"), 2);
  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

TEST(ScriptletsThroughThePort, ATabsFirstDocumentRunsItsProfilesProgramBeforeItsOwnScriptAndAnExemptSitesDoesNot) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/page", "<title>Page</title><script>window.sawScriptlet = window.scriptletRan === true;</script>");
  std::thread([&] { scriptlets_on_a_tab(server); }).join();
}

// ---- The warm spare on the real browser --------------------------------------------------------------------------

// The host's warm spare's web view; none without one.
std::shared_ptr<wv::WebView> warm_spare_web_view() {
  std::shared_ptr<wv::WebView> web_view;
  static_cast<void>(on_host([&](EngineHost& host) {
    if (const auto& spare = host.view_tasks().spare) web_view = spare->view.native.web_view;
  }));
  return web_view;
}

// A spare kept for a profile in use waits at "about:blank"; the profile's next tab (of a window not yet a place for
// tabs) takes it: the tab's view is the spare's, built before the tab asked, and loads the tab's page as its first
// load, which settles it, so that once the window is registered its layout shows it. A second spare is then kept
// for the tab after that one.
void next_tab_takes_the_warm_spare(LoopbackServer& server) {
  RealBrowser browser("warm-spare", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  const auto bodies = support.port_task_bodies();
  std::vector<std::string> failures;
  std::vector<EngineEventKind> heard;
  EngineBuild build = build_over(browser, bodies, [&heard](EngineEvent event) { heard.push_back(event.kind()); },
                                 failures);
  ASSERT_FALSE(build.install_failure) << *build.install_failure;
  EnginePort& port = *build.port;
  ASSERT_TRUE(on_host([](EngineHost& host) { host.content_policy().profiles[kProfile].generation = 1; }));
  const auto held = [](ReservationClass account) {
    std::uint32_t count = 0;
    static_cast<void>(on_host([&](EngineHost& host) { count = host.view_construction().ledger.held(account); }));
    return count;
  };

  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/one"), {}));
  ASSERT_TRUE(port.keep_spare_profile(kProfile, 1));
  const std::shared_ptr<wv::WebView> spare = warm_spare_web_view();
  ASSERT_TRUE(spare) << "no spare was kept";
  EXPECT_EQ(spare->get_Source().value_or(""), "about:blank");
  EXPECT_EQ(held(ReservationClass::WarmSpare), 1u);
  // The spare has finished loading its blank page, as one kept after a tab's load has by the time the next tab opens
  // (a spare still loading it is not handed to a tab: the browser at times aborts a page asked of such a view). The
  // engine hears of that end a little after the page itself is complete.
  ASSERT_TRUE(browser.wait([&] {
    bool ended = false;
    static_cast<void>(on_host([&](EngineHost& host) {
      const auto& kept = host.view_tasks().spare;
      ended = kept && kept->view.blank_loaded && *kept->view.blank_loaded;
    }));
    return ended;
  })) << "the spare's blank page never finished loading";
  EXPECT_EQ(browser.evaluate(*spare, "document.readyState === 'complete'"), "true");

  constexpr std::uint64_t kWindow = 6;
  const auto options = PortPayload::of(ViewCreateOptions{ProfileStorageKind{1, 0}, kWindow, {}});
  ASSERT_TRUE(port.create_view(kSecondTab, kProfile, server.url("/two"), options));
  EXPECT_EQ(hosted_web_view(kSecondTab), spare) << "the tab built a view of its own";
  EXPECT_FALSE(warm_spare_web_view());
  EXPECT_EQ(held(ReservationClass::WarmSpare), 0u);
  EXPECT_EQ(held(ReservationClass::Tab), 2u);
  ASSERT_TRUE(browser.wait([&] { return spare->get_DocumentTitle().value_or("") == "Two"; }));
  EXPECT_EQ(spare->get_Source().value_or(""), server.url("/two"));

  const win32::HWND window = browser.container();
  ASSERT_EQ(bodies->register_window(kWindow, window), kTargetAnswerDone);
  win32::RECT area;
  ASSERT_TRUE(browser.windows().GetClientRect(window, &area));
  const nomvel::core::SplitRect pane{0, 0, static_cast<double>(area.right - area.left),
                                     static_cast<double>(area.bottom - area.top)};
  ASSERT_EQ(port.apply_content_layout(
                kWindow,
                ContentLayout{PortPayload::of(ContentLayoutPanes{{pane}, {}, {}}), std::nullopt, {kSecondTab}}),
            PortAnswer::Handed);
  EXPECT_TRUE(browser.wait([&] { return bodies->presented(kSecondTab); }))
      << "the adopted tab's first load never settled";

  ASSERT_TRUE(port.keep_spare_profile(kProfile, 1));
  std::shared_ptr<wv::WebView> next = warm_spare_web_view();
  ASSERT_TRUE(next) << "no second spare was kept";
  EXPECT_NE(next, spare);
  EXPECT_EQ(next->get_Source().value_or(""), "about:blank");
  EXPECT_EQ(held(ReservationClass::WarmSpare), 1u);

  // Spares switched off: the one kept goes at once, although its profile has tabs, its browser's view with it, and
  // none is kept ahead of a tab until spares are on again; the shell's release then retires the next one.
  const std::weak_ptr<wv::WebView> switched_off = std::exchange(next, nullptr);
  ASSERT_TRUE(port.set_spare_views_off(1));
  EXPECT_FALSE(warm_spare_web_view());
  EXPECT_EQ(held(ReservationClass::WarmSpare), 0u);
  EXPECT_TRUE(browser.wait([&] { return switched_off.expired(); })) << "the retired spare's view lives on";
  ASSERT_TRUE(port.keep_spare_profile(kProfile, 1));
  EXPECT_FALSE(warm_spare_web_view()) << "a spare was kept while spares are off";
  ASSERT_TRUE(port.set_spare_views_off(0));
  ASSERT_TRUE(port.keep_spare_profile(kProfile, 1));
  std::weak_ptr<wv::WebView> released = warm_spare_web_view();
  ASSERT_FALSE(released.expired()) << "no spare once spares are on again";
  ASSERT_TRUE(port.retire_warm_spare_view());
  EXPECT_FALSE(warm_spare_web_view());
  EXPECT_TRUE(browser.wait([&] { return released.expired(); })) << "the released spare's view lives on";
  EXPECT_EQ(held(ReservationClass::WarmSpare), 0u);
  EXPECT_EQ(held(ReservationClass::Tab), 2u);
  EXPECT_EQ(std::ranges::count(heard, EngineEventKind::ViewCreationFailed), 0);
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(failures.empty());
}

TEST(ViewTasksThroughThePort, TheNextTabTakesTheWarmSpareAlreadyBuiltAndASecondSpareIsKept) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  serve_two_pages_to(next_tab_takes_the_warm_spare);
}

}  // namespace view_tasks_x11_test
