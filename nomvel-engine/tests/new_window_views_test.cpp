// A page's new-window request over the fake layer, through the real host, view tables, construction and event
// registry: the new tab view is built beside its opener and offered to the shell, the shell's adoption opens the
// page's window in it and a dropped offer retires it; the refusals, the popup allow-lists and the burst limit.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/new_window_views.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_handlers.hpp"
#include "fake_runtime.hpp"

namespace new_window_views_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;
namespace fake = nomvel::platform::webview2::fake;
using Kind = EngineEventKind;

constexpr ViewKey kTab{0x0197'0000'0000'0001, 1};
constexpr ViewKey kProfile{0x9000, 1};
constexpr ViewKey kOtherProfile{0x9000, 2};
constexpr std::uint64_t kWindowNumber = 4;

// The web-view layer over the fake: what the layer does with a view's new-window and close callbacks is done here
// with the layer's own handler, so that a page's request reaches the engine's handler as it does in the program.
class WindowLayerBuilder final : public fake_runtime::FakeProcessBuilder {
 public:
  std::vector<std::shared_ptr<wv::WebView>> built;
  // Runs inside the next build, after the native view exists.
  std::function<void()> during_build;

  std::expected<BuiltContentView, std::string> build_view(const ViewConstructionRequest& request,
                                                          const ContentViewBuild& build) override {
    auto made = build_in(request, build);
    if (!made) return made;
    auto context = std::make_shared<nomvel::webview_host::HandlerContext>();
    auto callbacks = std::make_shared<nomvel::webview_host::WebViewCallbacks>();
    if (build.handlers.new_window) callbacks->new_window = layer_new_window_callback(build.handlers.new_window);
    if (build.handlers.close_requested) {
      callbacks->close_requested = [close = build.handlers.close_requested](wv::WebView&, wv::EmptyEventArgs&) {
        close();
      };
    }
    context->callbacks = std::move(callbacks);
    static_cast<void>(
        made->web_view->add_NewWindowRequested([context](wv::WebView&, wv::NewWindowRequestedEventArgs& args) {
          return nomvel::webview_host::on_new_window_requested(*context, args);
        }));
    static_cast<void>(
        made->web_view->add_WindowCloseRequested([context](wv::WebView& view, wv::EmptyEventArgs& args) {
          return nomvel::webview_host::on_window_close_requested(*context, view, args);
        }));
    built.push_back(made->web_view);
    if (during_build) std::exchange(during_build, nullptr)();
    return made;
  }
};

// The main loop as the shell's answers reach it from the shell's thread: queued until the test runs them.
class QueuedLoop final : public MainLoopDispatcher {
 public:
  std::vector<MainLoopClosure> queued;
  bool run_on_main_loop(MainLoopClosure closure) override {
    queued.push_back(std::move(closure));
    return true;
  }
  void run() {
    auto taken = std::exchange(queued, {});
    for (auto& closure : taken) closure();
  }
};

// The host installed on the test's thread, its view bodies over the fake with the window services, a browser
// window in the fake window system that tabs are placed in (shown there), the event registry with the opener's tab
// registered, and every event the host emitted.
struct Rig {
  std::filesystem::path base;
  std::shared_ptr<WindowLayerBuilder> builder = std::make_shared<WindowLayerBuilder>();
  w32::FakeDisplay display{builder->world.loop()};
  w32::WindowSystem windows{builder->world.loop(), display};
  nomvel::webview_host::HostWindowsScope scope{windows};
  nomvel::platform::ManualClock clock;
  std::shared_ptr<QueuedLoop> loop = std::make_shared<QueuedLoop>();
  SharedViewRegistry registry = new_view_registry();
  w32::HWND window = w32::kNoWindow;
  std::shared_ptr<ViewPortTaskBodies> bodies;
  EngineHost* host = nullptr;
  std::vector<EngineEvent> heard;
  ViewLiveFlag registration;

  Rig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "new-window-views-XXXXXX").string();
    base = std::filesystem::canonical(::mkdtemp(pattern.data()));
    windows.RegisterClassW(w32::WNDCLASSW{
        [](w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) -> w32::LRESULT { return 0; }, u"NewWindowTest"});
    window = windows.CreateWindowExW(0, u"NewWindowTest", u"", w32::WS_VISIBLE, 0, 0, 800, 600, w32::kNoWindow);
    // Placed as the layer places a tab: shown or hidden in its window.
    bodies = std::make_shared<ViewPortTaskBodies>(builder, window, nullptr, [](TaskView& view, const TabPlacement& at) {
      return !view.native.controller->put_IsVisible(at.shown).failed();
    });
    bodies->set_window_services(std::make_shared<HostNewWindowServices>(loop, &clock));
    PreparedHostInputs inputs;
    inputs.port_tasks = bodies;
    inputs.wiring.registry = registry;
    inputs.wiring.events = [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      heard.push_back(std::move(event));
    };
    EXPECT_TRUE(install_host_cell(std::move(inputs)).has_value());
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [this](EngineHost& installed) {
      host = &installed;
    }));
    fake_runtime::make_data_roots(host->view_construction(), base);
    host->content_policy().profiles[kProfile].generation = 1;
    for (const char* url : {"https://one.test/", "https://two.test/", "https://three.test/"}) {
      fake::Route route;
      route.url = url;
      route.body = "<title>page</title>";
      builder->world.web().add(std::move(route));
    }
    EXPECT_EQ(bodies->register_window(kWindowNumber, window), kTargetAnswerDone);
    {
      std::lock_guard lock(registry->mutex);
      registration = register_view(registry->state, kTab, kProfile).value_or(nullptr);
    }
    // The opener: a tab of the browser window on the first page.
    ViewCreateOptions options;
    options.window = kWindowNumber;
    PortCall call;
    call.view = kTab;
    call.profile = kProfile;
    call.text = "https://one.test/";
    call.payload = PortPayload::of(options);
    PortTask task{16, std::move(call), registration};
    host->port_tasks()->run_port_task(*host, task);
    builder->world.run_until_idle();
  }
  ~Rig() {
    if (host != nullptr) retire_views_and_tear_down(*host);
    loop->queued.clear();
    std::filesystem::remove_all(base);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  wv::WebView& opener() { return *host->view_tasks().views.at(kTab).native.web_view; }
  void open(std::string url, bool user_initiated) {
    builder->world.open_window(opener(), std::move(url), user_initiated);
    builder->world.run_until_idle();
  }
  // The offers heard, oldest first, taken out of what was heard.
  std::vector<EngineEvent> take(Kind kind) {
    std::vector<EngineEvent> taken;
    std::vector<EngineEvent> rest;
    for (auto& event : heard) (event.kind() == kind ? taken : rest).push_back(std::move(event));
    heard = std::move(rest);
    return taken;
  }
  std::vector<std::string> outcomes() {
    std::vector<std::string> lines;
    for (const auto& line : builder->world.trace()) {
      if (line.find("NewWindowRequested uri=") != std::string::npos) lines.push_back(line.substr(line.find("uri=")));
    }
    return lines;
  }
  std::uint32_t tabs() { return host->view_construction().ledger.held(ReservationClass::Tab); }
  bool registered(const ViewKey& view) {
    std::lock_guard lock(registry->mutex);
    return live_view_flag(registry->state, view).has_value();
  }
  // Runs what the shell's answer handed to the main loop, then the page's decision.
  void answer_arrives() {
    loop->run();
    builder->world.run_until_idle();
  }
};

ViewKey new_view_of(const EngineEvent& offer) {
  const auto* report = offer.as<ViewReport>();
  if (report == nullptr || !report->new_item) return {};
  return key_of(report->new_item->value());
}

void adopt(EngineEvent& offer) {
  auto* report = offer.as<ViewReport>();
  ASSERT_NE(report, nullptr);
  auto* reply = report->record.get<OpenedViewReply>();
  ASSERT_TRUE(reply != nullptr && reply->adopted);
  reply->adopted();
}

TEST(PageWindows, AnAdoptedOfferOpensThePagesWindowInTheNewTabViewBesideItsOpener) {
  // A thread keeps its engine host for its life: the case has a thread of its own.
  std::thread([] {
    Rig rig;
    rig.open("https://two.test/", true);
    auto offers = rig.take(Kind::OpenedViewAdoption);
    ASSERT_EQ(offers.size(), 1u);
    const auto* report = offers[0].as<ViewReport>();
    EXPECT_EQ(key_of(report->view.value()), kTab);
    EXPECT_EQ(report->flags[0], 1);
    const ViewKey opened = new_view_of(offers[0]);
    ASSERT_FALSE(opened == ViewKey{});
    // Built before the offer, in the opener's profile and browser window, registered beside it; the page's request
    // waits for the shell.
    ViewTaskHost& tables = rig.host->view_tasks();
    ASSERT_TRUE(tables.views.contains(opened));
    EXPECT_EQ(tables.view_profiles.at(opened), kProfile);
    EXPECT_EQ(tables.view_windows.at(opened), kWindowNumber);
    EXPECT_TRUE(rig.host->views().contains(opened));
    EXPECT_TRUE(rig.registered(opened));
    EXPECT_EQ(rig.tabs(), 2u);
    EXPECT_TRUE(rig.outcomes().empty());

    adopt(offers[0]);
    // The answer crosses to the UI thread first.
    EXPECT_TRUE(rig.outcomes().empty());
    rig.answer_arrives();
    EXPECT_EQ(rig.outcomes(), std::vector<std::string>{"uri=https://two.test/ opens=new-window"});
    EXPECT_EQ(tables.views.at(opened).native.web_view->get_Source().value_or(""), "https://two.test/");
    // The same handle called again, and the offer's drop afterwards, change nothing.
    adopt(offers[0]);
    offers.clear();
    rig.answer_arrives();
    EXPECT_TRUE(tables.views.contains(opened));
    EXPECT_EQ(rig.tabs(), 2u);

    // A view the page opened may close itself; the user's own tab may not.
    rig.builder->world.request_window_close(*tables.views.at(opened).native.web_view);
    rig.builder->world.request_window_close(rig.opener());
    rig.builder->world.run_until_idle();
    const auto closes = rig.take(Kind::ViewCloseRequested);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(key_of(closes[0].as<ViewReport>()->view.value()), opened);

    // The shell closes the tab as any other: operation 29 finds it by its own registration.
    {
      std::lock_guard lock(rig.registry->mutex);
      retire_view(rig.registry->state, opened);
    }
    PortCall close;
    close.view = opened;
    PortTask task{29, std::move(close), std::nullopt};
    rig.host->port_tasks()->run_port_task(*rig.host, task);
    EXPECT_FALSE(tables.views.contains(opened));
    EXPECT_EQ(rig.tabs(), 1u);
  }).join();
}

// The view a page's window is built in is registered before its build; a mute that comes for it during the build
// (the layer's nested waits run the registration's tasks) is the view's once it is offered.
TEST(PageWindows, AMuteThatComesWhileThePagesWindowViewIsBuiltMutesIt) {
  struct Case {
    const char* name;
    std::uint8_t operation;  // 36 the engine's hold, 2 the person's mute
    bool muted;
  };
  const Case cases[] = {{"held", 36, true}, {"muted by the person", 2, true}, {"released", 36, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A thread keeps its engine host for its life: the case has a thread of its own.
    std::thread([&c] {
      Rig rig;
      bool ran = false;
      rig.builder->during_build = [&] {
        std::optional<std::pair<ViewKey, ViewLiveFlag>> sibling;
        {
          std::lock_guard lock(rig.registry->mutex);
          for (const auto& [view, registration] : rig.registry->state.views) {
            if (!(view == kTab)) sibling.emplace(view, registration.live_flag);
          }
        }
        ASSERT_TRUE(sibling.has_value());
        ran = true;
        PortCall call;
        call.view = sibling->first;
        call.flag = c.muted;
        PortTask task{c.operation, std::move(call), sibling->second};
        rig.host->port_tasks()->run_port_task(*rig.host, task);
      };
      rig.open("https://two.test/", true);
      ASSERT_TRUE(ran);
      auto offers = rig.take(Kind::OpenedViewAdoption);
      ASSERT_EQ(offers.size(), 1u);
      const ViewKey opened = new_view_of(offers[0]);
      ASSERT_TRUE(rig.host->views().contains(opened));
      EXPECT_EQ((*rig.host->views().at(opened).web_view->as_WebView_8())->get_IsMuted(), c.muted);
      EXPECT_EQ((*rig.opener().as_WebView_8())->get_IsMuted(), false) << "the opener was muted";
      EXPECT_TRUE(rig.host->view_tasks().building_mutes.empty());
    }).join();
  }
}

TEST(PageWindows, AnOfferTheShellLetsGoRetiresTheViewAndOpensNothing) {
  // A thread keeps its engine host for its life: the case has a thread of its own.
  std::thread([] {
    Rig rig;
    rig.open("https://two.test/", true);
    auto offers = rig.take(Kind::OpenedViewAdoption);
    ASSERT_EQ(offers.size(), 1u);
    const ViewKey opened = new_view_of(offers[0]);
    offers.clear();
    EXPECT_TRUE(rig.host->view_tasks().views.contains(opened));
    rig.answer_arrives();
    EXPECT_FALSE(rig.host->view_tasks().views.contains(opened));
    EXPECT_FALSE(rig.host->views().contains(opened));
    EXPECT_FALSE(rig.registered(opened));
    EXPECT_EQ(rig.tabs(), 1u);
    EXPECT_EQ(rig.outcomes(), std::vector<std::string>{"uri=https://two.test/ opens=nothing"});
    // An adoption that comes after the view was closed opens nothing either.
    rig.open("https://three.test/", true);
    offers = rig.take(Kind::OpenedViewAdoption);
    ASSERT_EQ(offers.size(), 1u);
    const ViewKey second = new_view_of(offers[0]);
    ASSERT_TRUE(rig.host->view_tasks().create_tokens.contains(second));
    close_view_task(rig.host->view_tasks(), second, rig.host->view_tasks().create_tokens.at(second));
    adopt(offers[0]);
    rig.answer_arrives();
    EXPECT_EQ(rig.outcomes().back(), "uri=https://three.test/ opens=nothing");
    EXPECT_EQ(rig.tabs(), 1u);
  }).join();
}

TEST(PageWindows, ARequestWithoutAGestureOrFromATabNotShownIsBlockedAndNothingIsBuilt) {
  struct Case {
    const char* name;
    bool user_initiated;
    std::vector<std::pair<ViewKey, std::string>> popup_sites;
    bool opener_shown;
    bool opener_registered;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"a gesture", true, {}, true, true, true},
      {"no gesture, no list", false, {}, true, true, false},
      {"no gesture, the site on the profile's list", false, {{kProfile, "https://one.test"}}, true, true, true},
      {"no gesture, another site listed", false, {{kProfile, "https://two.test"}}, true, true, false},
      {"no gesture, the site on another profile's list", false, {{kOtherProfile, "https://one.test"}}, true, true,
       false},
      {"the opener's tab hidden in its window", true, {}, false, true, false},
      {"the opener's registration ended", true, {}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A thread keeps its engine host for its life: each case has a thread of its own.
    std::thread([&c] {
      Rig rig;
      for (const auto& [profile, origin] : c.popup_sites) ASSERT_TRUE(set_popup_sites(profile, {origin}));
      if (!c.opener_shown) {
        ASSERT_EQ(rig.host->view_tasks().views.at(kTab).native.controller->put_IsVisible(false), wv::S_OK);
      }
      if (!c.opener_registered) rig.registration->store(false);
      rig.open("https://two.test/", c.user_initiated);
      EXPECT_EQ(rig.take(Kind::OpenedViewAdoption).size(), c.offered ? 1u : 0u);
      EXPECT_EQ(rig.take(Kind::PopupBlocked).size(), c.offered ? 0u : 1u);
      EXPECT_EQ(rig.tabs(), c.offered ? 2u : 1u);
      if (!c.offered) EXPECT_EQ(rig.outcomes(), std::vector<std::string>{"uri=https://two.test/ opens=nothing"});
    }).join();
  }
}

TEST(PageWindows, AnOpenerThatMovedToAnotherDocumentDuringTheBuildGetsNoViewAndLeavesNoTrace) {
  // A thread keeps its engine host for its life: the case has a thread of its own.
  std::thread([] {
    Rig rig;
    ViewTaskHost& tables = rig.host->view_tasks();
    const SharedViewCell cell = tables.views.at(kTab).native.cell;
    rig.builder->during_build = [&] {
      ASSERT_TRUE(begin_navigation_epoch(*cell, "https://three.test/", std::nullopt));
    };
    rig.open("https://two.test/", true);
    EXPECT_TRUE(rig.take(Kind::OpenedViewAdoption).empty());
    EXPECT_EQ(rig.take(Kind::PopupBlocked).size(), 1u);
    EXPECT_EQ(tables.views.size(), 1u);
    EXPECT_EQ(rig.tabs(), 1u);
    std::lock_guard lock(rig.registry->mutex);
    EXPECT_EQ(rig.registry->state.views.size(), 1u);
  }).join();
}

TEST(PageWindows, EightWindowsOpenInOneSecondTheNinthIsBlockedAndTheNextSecondOpensAgain) {
  // A thread keeps its engine host for its life: the case has a thread of its own.
  std::thread([] {
    Rig rig;
    for (int i = 0; i < 9; ++i) rig.open("https://two.test/", true);
    EXPECT_EQ(rig.take(Kind::OpenedViewAdoption).size(), 8u);
    EXPECT_EQ(rig.take(Kind::PopupBlocked).size(), 1u);
    rig.answer_arrives();  // the dropped offers retire their views
    EXPECT_EQ(rig.tabs(), 1u);
    rig.clock.advance(std::chrono::milliseconds(1500));
    rig.open("https://two.test/", true);
    EXPECT_EQ(rig.take(Kind::OpenedViewAdoption).size(), 1u);
  }).join();
}

}  // namespace new_window_views_test
