// Toolbar action clicks over the fake WebView2 runtime and a real reservation ledger: the popup task's checks in
// their order, the click forwarded to the bridge page, the popup's toggling on the manual clock, its failed builds,
// the request pace of a popup page and the action refresh.

#include "nomvel/engine/extension_popups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/extension_popup_host.hpp"
#include "nomvel/engine/extension_surfaces.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace extension_popups_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace ext = nomvel::core::extensions;
using nomvel::platform::ManualClock;
using nomvel::platform::win32::HWND;
using Failure = ExtensionActionFailure;
using Outcome = ExtensionPopupOutcome;
using namespace std::chrono_literals;

constexpr std::string_view kId = "abcdefghijklmnopabcdefghijklmnop";
constexpr ViewKey kProfile{1, 2};
constexpr ViewKey kExtension{3, 4};
constexpr ViewKey kTab{5, 6};
constexpr ViewKey kOtherTab{5, 7};
constexpr std::int64_t kWindow = 7;
constexpr std::string_view kPopupPage = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/popup.html";

// The engine host around the popup task: the fake browser's views, and what the task asked for.
struct Native final : ExtensionPopupNative {
  fake_runtime::FakeRuntime fake;  // its view is the extension's bridge view
  bool listed = true;
  bool teardown_pending = false;
  bool blocked = false;
  bool tab_view = true;
  std::expected<std::int64_t, std::string> tab_window = kWindow;
  bool host_window = true;
  bool environment_ready = true;
  bool build_fails = false;
  std::vector<HWND> open_windows;
  std::uint64_t next_window = 100;
  std::vector<ExtensionPopupBuild> builds;
  int foreground_returned = 0;

  BuiltExtensionPopup view(HWND parent) {
    auto built = fake_runtime::build_fake_content_view(fake.world, fake.environment, parent, false);
    EXPECT_TRUE(built);
    if (!built) return {};
    return BuiltExtensionPopup{built->controller, built->web_view, nullptr};
  }

  bool tab_listed(const ViewKey&, std::uint64_t, const ViewKey&) override { return listed; }
  bool popup_teardown_pending() override { return teardown_pending; }
  bool profile_is_blocked(const ViewKey&) override { return blocked; }
  bool view_exists(const ViewKey&) override { return tab_view; }
  std::expected<std::int64_t, std::string> window_of_view(const ViewKey&) override { return tab_window; }
  std::vector<PopupAnchor> anchors;
  // With a window system, the popup windows are real windows of it, owned by `screen_owner`.
  nomvel::platform::win32::WindowSystem* screen = nullptr;
  HWND screen_owner{};
  std::optional<PopupWindowRecord> create_popup_host_window(const ExtensionPopupRequest& request) override {
    anchors.push_back(request.anchor);
    if (!host_window) return std::nullopt;
    if (screen != nullptr) {
      auto made = nomvel::engine::create_popup_host_window(*screen, screen_owner, request.anchor);
      if (!made) return std::nullopt;
      open_windows.push_back(made->window);
      return *made;
    }
    open_windows.push_back(HWND{next_window++});
    return PopupWindowRecord{open_windows.back(), HWND{1}, {}};
  }
  void remove_popup_host_window(const PopupWindowRecord& popup) override {
    std::erase(open_windows, popup.window);
    if (screen != nullptr) (void)nomvel::engine::remove_popup_host_window(*screen, popup);
  }
  bool popup_environment_ready(const ViewKey&) override { return environment_ready; }
  std::expected<BuiltExtensionPopup, std::string> build_popup_view(ExtensionPopupBuild build) override {
    builds.push_back(build);
    if (build_fails) return std::unexpected("the popup view could not be built");
    return view(build.host_window);
  }
  void restore_owner_foreground(const OpenExtensionPopup&) override { ++foreground_returned; }
  bool popup_in_front = true;
  bool opens_windows = true;
  std::vector<std::string> opened;
  bool popup_holds_foreground(const OpenExtensionPopup&) override { return popup_in_front; }
  bool open_popup_page_window(const ExtensionPopupBinding&, PopupPageRequest& request) override {
    if (!opens_windows) return false;
    opened.push_back(request.url);
    request.deferral.reset();  // the new tab's offer answers it
    return true;
  }
};

// One extension with its bridge view, its action bound to the tab in window 7, and the popup task's context.
struct Host {
  Native native;
  ManualClock clock;
  ReservationLedger ledger;
  ExtensionHostTables tables;
  ExtensionPopupState popups;
  ExtensionPopupContext context{tables, popups, ledger, native, clock};
  std::shared_ptr<wv2::WebView> bridge = native.fake.view;
  // Whether a popup page's request found its popup in front as it asked; none leaves it to the host.
  std::optional<bool> asked_in_front;

  explicit Host(bool with_popup = true) {
    ExtensionRuntime runtime;
    runtime.key = ExtensionRuntimeKey{kProfile, kExtension, 1};
    runtime.extension_id = std::string(kId);
    runtime.view.web_view = bridge;
    runtime.host.window_id = kWindow;
    runtime.host.enabled = true;
    runtime.host.bound_tab = kTab;
    runtime.host.ready_state = kActionRecordReady;
    runtime.host.tab_id = 42;
    runtime.host.action =
        *ext::build_extension_action_state({}, 1, "Notes", "", nullptr, true, with_popup, false);
    if (with_popup) runtime.host.popup_url = std::string(kPopupPage);
    enter_extension_runtime(tables, std::move(runtime));
  }

  ExtensionRuntime& runtime() { return *find_extension_runtime(tables, kProfile, kExtension); }

  ToolbarActionSettlement click(ViewKey tab = kTab) {
    ExtensionPopupRequest request;
    request.request_key = {11, 12};
    request.correlation = 77;
    request.owner_generation = 3;
    request.binding = {kProfile, kExtension, 1, kWindow, tab};
    return run_extension_popup_task(context, request);
  }
  ToolbarActionSettlement click(const ExtensionPopupRequest& request) {
    return run_extension_popup_task(context, request);
  }
  ExtensionPopupRequest request() const {
    ExtensionPopupRequest request;
    request.request_key = {11, 12};
    request.correlation = 77;
    request.binding = {kProfile, kExtension, 1, kWindow, kTab};
    return request;
  }
};

ToolbarActionSettlement failed(Failure reason) { return {77, Outcome::Failed, reason, {11, 12}}; }
ToolbarActionSettlement settled(Outcome outcome) { return {77, outcome, Failure::InvalidRequest, {11, 12}}; }

TEST(ExtensionPopupTask, TheChecksFailInTheirOrder) {
  struct Case {
    const char* name;
    void (*change)(Host&, ExtensionPopupRequest&) = nullptr;
    Failure reason;
  };
  const std::vector<Case> cases{
      // The platform check comes before every other: with the tab missing too, it still names the platform.
      {"unsupported platform",
       [](Host& h, ExtensionPopupRequest& r) {
         r.unsupported_platform = true;
         h.native.listed = false;
       },
       Failure::UnsupportedPlatform},
      {"tab not in the registry",
       [](Host& h, ExtensionPopupRequest&) {
         h.native.listed = false;
         h.tables.runtimes.clear();
       },
       Failure::TabUnavailable},
      {"no runtime", [](Host& h, ExtensionPopupRequest&) { h.tables.runtimes.clear(); }, Failure::RuntimeUnavailable},
      {"older registration", [](Host& h, ExtensionPopupRequest&) { h.runtime().key.generation = 2; },
       Failure::RuntimeSuperseded},
      {"record of another window", [](Host& h, ExtensionPopupRequest&) { h.runtime().host.window_id = 8; },
       Failure::ActionUnavailable},
      {"record switched off", [](Host& h, ExtensionPopupRequest&) { h.runtime().host.enabled = false; },
       Failure::ActionUnavailable},
      {"record bound to another tab", [](Host& h, ExtensionPopupRequest&) { h.runtime().host.bound_tab = kOtherTab; },
       Failure::ActionUnavailable},
      {"record not ready",
       [](Host& h, ExtensionPopupRequest&) {
         h.runtime().host.ready_state = 0;
         h.runtime().host.action.reset();
       },
       Failure::ActionDisabled},
      {"no action", [](Host& h, ExtensionPopupRequest&) { h.runtime().host.action.reset(); }, Failure::TabUnavailable},
      {"previous popup still tearing down", [](Host& h, ExtensionPopupRequest&) { h.native.teardown_pending = true; },
       Failure::PopupCapacityExceeded},
      {"blocked profile", [](Host& h, ExtensionPopupRequest&) { h.native.blocked = true; },
       Failure::PopupCapacityExceeded},
      {"tab view gone", [](Host& h, ExtensionPopupRequest&) { h.native.tab_view = false; }, Failure::TabDiscarded},
      {"tab moved to another window", [](Host& h, ExtensionPopupRequest&) { h.native.tab_window = 9; },
       Failure::TabUnavailable},
      {"window lookup failed",
       [](Host& h, ExtensionPopupRequest&) {
         h.native.tab_window = std::unexpected("Native tab identity is unavailable.");
       },
       Failure::TabUnavailable},
      {"class-4 accounts used up",
       [](Host& h, ExtensionPopupRequest&) {
         for (std::uint32_t n = 0; n < kReservationCeilings[4]; ++n)
           ASSERT_TRUE(h.ledger.open_native_reservation(ReservationClass::Extension));
       },
       Failure::PopupCapacityExceeded},
      {"no host window", [](Host& h, ExtensionPopupRequest&) { h.native.host_window = false; },
       Failure::PopupUnavailable},
      {"no environment", [](Host& h, ExtensionPopupRequest&) { h.native.environment_ready = false; },
       Failure::RuntimeUnavailable},
      {"build failed", [](Host& h, ExtensionPopupRequest&) { h.native.build_fails = true; },
       Failure::PopupUnavailable},
      {"navigation refused",
       [](Host& h, ExtensionPopupRequest&) {
         h.native.fake.world.fail_call("Navigate", 1, wv2::E_FAIL, wv2::fake::FailAt::call);
       },
       Failure::PopupUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    ExtensionPopupRequest request = host.request();
    c.change(host, request);
    const std::uint32_t before = host.ledger.held(ReservationClass::Extension);
    EXPECT_EQ(host.click(request), failed(c.reason));
    // A refused popup leaves no popup, no window and no account of its own behind.
    EXPECT_FALSE(host.popups.current);
    EXPECT_TRUE(host.native.open_windows.empty());
    EXPECT_EQ(host.ledger.held(ReservationClass::Extension), before);
  }
}

TEST(ExtensionPopupTask, APopupOpensInAnOwnedWindowWithItsScriptsAndPage) {
  Host host;
  EXPECT_EQ(host.click(), settled(Outcome::Done));
  ASSERT_TRUE(host.popups.current);
  ASSERT_EQ(host.native.builds.size(), 1u);
  const ExtensionPopupBuild& build = host.native.builds[0];
  EXPECT_EQ(build.initial_url, "about:blank");
  EXPECT_EQ(build.width, 400);
  EXPECT_EQ(build.height, 600);
  EXPECT_EQ(std::tuple(build.background_red, build.background_green, build.background_blue),
            std::tuple(0x1C, 0x1C, 0x1C));
  EXPECT_EQ(build.origin, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/");
  ASSERT_EQ(build.main_frame_scripts.size(), 2u);
  EXPECT_EQ(build.main_frame_scripts[0].find("__NOMVEL_BINDING__"), std::string::npos);
  EXPECT_NE(build.main_frame_scripts[0].find(
                R"({"extensionId":"abcdefghijklmnopabcdefghijklmnop","tabId":42,"windowId":7})"),
            std::string::npos);
  EXPECT_TRUE(build.main_frame_scripts[1].starts_with(
      "// Presentation only, in this owned popup's main frame. Never alters extension APIs."));
  EXPECT_EQ(host.ledger.held(ReservationClass::Extension), 1u);
  EXPECT_EQ(host.native.open_windows, std::vector{build.host_window});
  host.native.fake.world.run_until_idle();
  EXPECT_EQ(host.popups.current->web_view->get_Source().value_or(""), kPopupPage);
  // The click went to the popup, not to the bridge page.
  EXPECT_TRUE(host.native.fake.world.executed_scripts(*host.bridge).empty());
}

TEST(ExtensionPopupTask, AnActionWithoutPopupForwardsTheClickToItsBridgePage) {
  Host host(false);
  host.clock.advance(3s);
  EXPECT_EQ(host.click(), settled(Outcome::Done));
  EXPECT_EQ(host.native.fake.world.executed_scripts(*host.bridge),
            std::vector<std::string>{"window.__nomvelClick?.(42)"});
  const ExtensionHostState& record = host.runtime().host;
  EXPECT_EQ(record.pending_deadline, host.clock.now() + 5s);
  EXPECT_EQ(record.dispatch_state, 8);
  EXPECT_EQ(record.dispatch_tab, kTab);
  EXPECT_FALSE(host.popups.current);
  EXPECT_EQ(host.ledger.held(ReservationClass::Extension), 0u);

  host.native.fake.world.fail_call("ExecuteScript", 2, wv2::E_FAIL, wv2::fake::FailAt::call);
  EXPECT_EQ(host.click(), failed(Failure::NativeAdmissionFailed));
}

TEST(ExtensionPopupTask, TheSameActionTogglesItsPopupAndAClickJustAfterItClosedDoesNotReopenIt) {
  Host host;
  ASSERT_EQ(host.click(), settled(Outcome::Done));
  // A second click while it is open closes it, and gives the foreground back.
  EXPECT_EQ(host.click(), settled(Outcome::Closed));
  EXPECT_FALSE(host.popups.current);
  EXPECT_EQ(host.native.foreground_returned, 1);
  EXPECT_TRUE(host.native.open_windows.empty());
  EXPECT_EQ(host.ledger.held(ReservationClass::Extension), 0u);

  struct Case {
    std::chrono::milliseconds after_close;
    Outcome outcome;
  };
  for (const Case& c : {Case{400ms, Outcome::Closed}, Case{600ms, Outcome::Done}}) {
    SCOPED_TRACE(c.after_close.count());
    Host h;
    ASSERT_EQ(h.click(), settled(Outcome::Done));
    h.clock.advance(2s);
    note_extension_popup_closed(h.context);  // the click made it lose the focus
    h.clock.advance(c.after_close);
    EXPECT_EQ(h.click(), settled(c.outcome));
    EXPECT_EQ(h.popups.current.has_value(), c.outcome == Outcome::Done);
    // The record is taken by the click: the next click opens (or toggles) as usual.
    EXPECT_FALSE(h.popups.last_closed);
  }
}

TEST(ExtensionPopupTask, AnotherTabsActionClosesTheOpenPopupFirst) {
  Host host;
  ASSERT_EQ(host.click(), settled(Outcome::Done));
  const HWND first = host.popups.current->host_window;
  const auto first_alive = host.popups.current->alive;
  host.runtime().host.bound_tab = kOtherTab;
  EXPECT_EQ(host.click(kOtherTab), settled(Outcome::Done));
  ASSERT_TRUE(host.popups.current);
  EXPECT_EQ(host.popups.current->binding.tab, kOtherTab);
  EXPECT_FALSE(*first_alive);
  EXPECT_EQ(std::ranges::count(host.native.open_windows, first), 0);
  EXPECT_EQ(host.ledger.held(ReservationClass::Extension), 1u);
}

TEST(PopupRequestPace, EightRequestsASecondAndNoneWhileTheHostCloses) {
  ManualClock clock;
  PopupRequestPace pace;
  const auto start = clock.now();
  for (int n = 0; n < 8; ++n) {
    EXPECT_TRUE(admit_popup_request(false, &pace, clock.now())) << n;
    clock.advance(100ms);
  }
  EXPECT_FALSE(admit_popup_request(false, &pace, clock.now()));  // the ninth, at 0.8 s
  clock.advance(400ms);                                           // 1.2 s after the first
  EXPECT_EQ(clock.now() - start, 1200ms);
  EXPECT_TRUE(admit_popup_request(false, &pace, clock.now()));
  // The new window began at 1.2 s: seven more fit into it.
  for (int n = 0; n < 7; ++n) EXPECT_TRUE(admit_popup_request(false, &pace, clock.now())) << n;
  EXPECT_FALSE(admit_popup_request(false, &pace, clock.now()));

  // The view builder's own handler has no pace, yet a closing host refuses it too.
  EXPECT_TRUE(admit_popup_request(false, nullptr, clock.now()));
  EXPECT_FALSE(admit_popup_request(true, nullptr, clock.now()));
  PopupRequestPace fresh;
  EXPECT_FALSE(admit_popup_request(true, &fresh, clock.now()));
}

// A window request's deferral, to see whether the responder completed it.
struct CountedDeferral final : wv2::Deferral {
  int completed = 0;
  wv2::Hr Complete() override {
    ++completed;
    return wv2::S_OK;
  }
};

// A popup page's own requests reach the open popup only when they name exactly its binding, its profile is open to
// native work and it holds the foreground; its closing is remembered like a popup that lost the focus, and a window
// it opens is handed on with the request's deferral.
TEST(PopupPageRequests, OnlyTheOpenPopupInFrontClosesItselfOrOpensAWindow) {
  struct Case {
    const char* name;
    void (*change)(Host&, ExtensionPopupBinding&) = nullptr;
    PopupPageRequestKind kind;
    std::uint8_t status;
  };
  using K = PopupPageRequestKind;
  const auto none = [](Host&, ExtensionPopupBinding&) {};
  const Case cases[] = {
      {"its own closing", none, K::Close, kPopupRequestDone},
      {"a window it opens", none, K::OpenWindow, kPopupRequestDone},
      {"another tab's popup", [](Host&, ExtensionPopupBinding& b) { b.tab = kOtherTab; }, K::Close,
       kPopupRequestRefused},
      {"an older registration", [](Host&, ExtensionPopupBinding& b) { b.generation = 0; }, K::OpenWindow,
       kPopupRequestRefused},
      {"another window", [](Host&, ExtensionPopupBinding& b) { b.window = 8; }, K::Close, kPopupRequestRefused},
      {"a blocked profile", [](Host& h, ExtensionPopupBinding&) { h.native.blocked = true; }, K::OpenWindow,
       kPopupRequestRefused},
      {"not in front", [](Host& h, ExtensionPopupBinding&) { h.native.popup_in_front = false; }, K::Close,
       kPopupRequestRefused},
      {"in front when its page asked, not any more", [](Host& h, ExtensionPopupBinding&) {
         h.native.popup_in_front = false;
         h.asked_in_front = true;
       }, K::OpenWindow, kPopupRequestDone},
      {"not in front when its page asked", [](Host& h, ExtensionPopupBinding&) { h.asked_in_front = false; },
       K::OpenWindow, kPopupRequestRefused},
      {"closed already", [](Host& h, ExtensionPopupBinding&) { close_current_extension_popup(h.context); }, K::Close,
       kPopupRequestRefused},
      {"a window that cannot open", [](Host& h, ExtensionPopupBinding&) { h.native.opens_windows = false; },
       K::OpenWindow, kPopupRequestRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    ASSERT_EQ(host.click(), settled(Outcome::Done));
    ExtensionPopupBinding binding = host.popups.current->binding;
    c.change(host, binding);
    const bool open_before = host.popups.current.has_value();
    auto deferral = std::make_shared<CountedDeferral>();
    PopupPageRequest request{c.kind, "https://example.test/next", nullptr, deferral, host.asked_in_front};
    std::optional<std::uint8_t> answered;
    handle_popup_request(host.context, binding, std::move(request),
                         [&](std::uint8_t status, PopupPageRequest& left) {
                           answered = status;
                           answer_popup_page_request(status, left);
                         });
    ASSERT_EQ(answered, c.status);
    const bool done = c.status == kPopupRequestDone;
    // A refused request leaves the popup as it was and its window request completed, opening nothing.
    EXPECT_EQ(deferral->completed, done ? 0 : 1);
    EXPECT_EQ(host.native.opened, done && c.kind == K::OpenWindow ? std::vector<std::string>{"https://example.test/next"}
                                                                   : std::vector<std::string>{});
    const bool closed_itself = done && c.kind == K::Close;
    EXPECT_EQ(host.popups.current.has_value(), open_before && !closed_itself);
    EXPECT_EQ(host.popups.last_closed.has_value(), closed_itself);
  }
}

// ---- Action refresh ----------------------------------------------------------------------------------------------

ext::ExtensionActionState action_state(std::uint64_t tab, std::uint8_t owner_byte = 9) {
  ext::ExtensionActionKey key;
  key.kind = {kExtension.high, kExtension.low};
  key.list = {kProfile.high, kProfile.low};
  key.owner.fill(owner_byte);
  key.owner[ext::kActionOwnerKeyBytes] = static_cast<std::uint8_t>(tab);
  key.owner[ext::kActionOwnerKeyBytes + 1] = static_cast<std::uint8_t>(tab >> 8);
  return *ext::build_extension_action_state(key, 1, "Notes", "", nullptr, true, false, false);
}

TEST(ActionRefreshBatch, TooManyStatesAreUnavailableAndAnInconsistentBatchIsDisabled) {
  ext::ActionOwnerKey owner;
  owner.fill(9);
  const ext::ActionListWords list{kProfile.high, kProfile.low};
  auto states = [](std::size_t n) {
    std::vector<ext::ExtensionActionState> made;
    for (std::size_t i = 0; i < n; ++i) made.push_back(action_state(i));
    return made;
  };
  struct Case {
    const char* name;
    std::vector<ext::ExtensionActionState> states;
    std::optional<Failure> reason;
  };
  std::vector<Case> cases{{"64 states", states(64), std::nullopt},
                          {"65 states", states(65), Failure::ActionUnavailable},
                          {"another owner", {action_state(1, 8)}, Failure::ActionDisabled},
                          {"two for one tab", {action_state(1), action_state(1)}, Failure::ActionDisabled}};
  cases.push_back({"another profile", {action_state(1)}, Failure::ActionDisabled});
  cases.back().states[0].key.list = {9, 9};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t count = c.states.size();
    auto batch = check_action_refresh_batch(owner, list, std::move(c.states));
    if (c.reason) {
      EXPECT_EQ(batch, std::unexpected(*c.reason));
    } else {
      ASSERT_TRUE(batch);
      EXPECT_EQ(batch->states.size(), count);
    }
  }
}

struct RefreshNative final : ActionRefreshNative {
  bool registered = true;
  bool exists = true;
  std::expected<std::int64_t, std::string> window = 9;
  bool host_view_registered(const ViewKey&, std::uint64_t, const ViewKey&) override { return registered; }
  bool view_exists(const ViewKey&) override { return exists; }
  std::expected<std::int64_t, std::string> window_of_view(const ViewKey&) override { return window; }
};

TEST(ActionRefreshTask, RebindsTheRecordAsksTheBridgeAndAnswersTheCachedStates) {
  constexpr ViewKey kHostView{20, 21};
  const ActionRefreshRequest request{kProfile, kHostView, kExtension, 5};
  {
    Host host(false);
    host.runtime().identity.fill(9);
    host.runtime().host.action = action_state(1);
    host.runtime().host.bound_view = kHostView;
    host.runtime().host.window_id = 9;
    RefreshNative native;
    ToolbarActionsRefresh refresh = run_action_refresh_task(host.tables, native, request);
    EXPECT_EQ(refresh.outcome, Outcome::Done);
    EXPECT_EQ(std::tuple(refresh.owner_generation, refresh.profile, refresh.host_view),
              std::tuple(5, kProfile, kHostView));
    ASSERT_TRUE(refresh.batch);
    ASSERT_EQ(refresh.batch->states.size(), 1u);
    EXPECT_EQ(refresh.batch->states[0].key, action_state(1).key);
    EXPECT_EQ(host.native.fake.world.executed_scripts(*host.bridge),
              std::vector<std::string>{"window.__nomvelRefresh?.(9)"});
  }
  {
    // A record bound to another window loses its cached state and popup and is bound to this one.
    Host host;
    host.runtime().identity.fill(9);
    RefreshNative native;
    ToolbarActionsRefresh refresh = run_action_refresh_task(host.tables, native, request);
    ASSERT_TRUE(refresh.batch);
    EXPECT_TRUE(refresh.batch->states.empty());
    EXPECT_FALSE(host.runtime().host.action);
    EXPECT_FALSE(host.runtime().host.popup_url);
    EXPECT_EQ(host.runtime().host.window_id, 9);
    EXPECT_EQ(host.runtime().host.bound_view, kHostView);
  }
  {
    // A bridge page that refuses the call does not stop the refresh.
    Host host(false);
    host.native.fake.world.fail_call("ExecuteScript", 1, wv2::E_FAIL, wv2::fake::FailAt::call);
    RefreshNative native;
    EXPECT_EQ(run_action_refresh_task(host.tables, native, request).outcome, Outcome::Done);
  }
}

TEST(ActionRefreshTask, AnUnknownViewOrWindowFailsWithItsReason) {
  struct Case {
    const char* name;
    void (*change)(RefreshNative&) = nullptr;
    Failure reason;
  };
  const std::vector<Case> cases{
      {"not registered", [](RefreshNative& n) { n.registered = false; }, Failure::TabUnavailable},
      {"view gone", [](RefreshNative& n) { n.exists = false; }, Failure::TabDiscarded},
      {"window unknown", [](RefreshNative& n) { n.window = std::unexpected("timed out"); },
       Failure::NativeAdmissionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(false);
    RefreshNative native;
    c.change(native);
    ToolbarActionsRefresh refresh = run_action_refresh_task(host.tables, native, {kProfile, {20, 21}, kExtension, 5});
    EXPECT_EQ(refresh.outcome, Outcome::Failed);
    EXPECT_EQ(refresh.batch, std::unexpected(c.reason));
    EXPECT_TRUE(host.native.fake.world.executed_scripts(*host.bridge).empty());
  }
}

// Both tasks end with one event through the sink they were given, the outcome boxed as its record.
TEST(ToolbarActionEvents, EachTaskEmitsOneEventOfItsKind) {
  std::vector<EngineEvent> events;
  const EngineEventSink sink = [&](EngineEvent event, std::optional<ViewLiveFlag> flag) {
    EXPECT_FALSE(flag);
    events.push_back(std::move(event));
  };
  Host host;
  ExtensionPopupRequest request = host.request();
  request.unsupported_platform = true;
  settle_extension_popup_task(host.context, request, sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind(), EngineEventKind::ToolbarActionSettled);
  const auto* report = events[0].as<ProfileReport>();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->profile, nomvel::core::ids::ProfileId(nomvel::core::Ulid{kProfile.high, kProfile.low}));
  const auto* settlement = report->record.get<ToolbarActionSettlement>();
  ASSERT_NE(settlement, nullptr);
  EXPECT_EQ(*settlement, failed(Failure::UnsupportedPlatform));

  struct RefusingRegistry final : ActionRefreshNative {
    bool host_view_registered(const ViewKey&, std::uint64_t, const ViewKey&) override { return false; }
    bool view_exists(const ViewKey&) override { return true; }
    std::expected<std::int64_t, std::string> window_of_view(const ViewKey&) override { return 1; }
  } native;
  settle_action_refresh_task(host.tables, native, {kProfile, {20, 21}, kExtension, 5}, sink);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind(), EngineEventKind::ToolbarActionsRefreshed);
  report = events[1].as<ProfileReport>();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->serial, 5u);
  const auto* refresh = report->record.get<ToolbarActionsRefresh>();
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(refresh->batch, std::unexpected(Failure::TabUnavailable));
}

// ---- Extension browser surface -----------------------------------------------------------------------------------

ExtensionSurfaceItem toolbar_item(ViewKey extension, std::optional<std::string> text, bool present = true) {
  return {present, extension, {{extension, std::move(text), 1, 0}}};
}

StoredExtensionSurface surface(std::uint64_t revision, std::vector<ExtensionSurfaceItem> items) {
  return {ExtensionSurfaceMode::Profile, 0, std::move(items), revision};
}

// The open popup of `kExtension` over a stored surface of revision 5 that shows its entry with the text "3".
struct SurfaceHost {
  Host host;
  ViewKeySet unavailable;
  ViewKeyMap<StoredExtensionSurface> stored;
  bool items_admitted = true;
  ExtensionSurfaceHost surfaces{unavailable, stored, host.context,
                                [this](const ViewKey&, const ExtensionSurfaceItem&) { return items_admitted; }};
  std::vector<std::string> texts;

  SurfaceHost() {
    stored[kProfile] = surface(5, {toolbar_item(kExtension, "3"), toolbar_item({8, 8}, std::nullopt)});
    EXPECT_EQ(host.click(), settled(Outcome::Done));
  }
  void apply(StoredExtensionSurface applied, ViewKey profile = kProfile) {
    ExtensionSurfaceRequest request{profile, std::move(applied), new_caller_sink(), new_view_registry(),
                                    [this](std::string_view text) { texts.emplace_back(text); }};
    apply_extension_surface_task(std::move(request), surfaces);
  }
};

TEST(ExtensionSurfaceTask, RevisionsAreIgnoredReplacedOrMustMatchAndThePopupFollowsTheSurface) {
  const std::vector<ExtensionSurfaceItem> kept{toolbar_item(kExtension, "3"), toolbar_item({8, 8}, std::nullopt)};
  struct Case {
    const char* name;
    StoredExtensionSurface applied;
    bool fails;
    std::uint64_t stored_revision;
    bool popup_open;
  };
  StoredExtensionSurface other_window = surface(5, kept);
  other_window.mode = ExtensionSurfaceMode::Window;
  const std::vector<Case> cases{
      {"older, other items", surface(4, {toolbar_item({9, 9}, "1")}), false, 5, true},
      {"same revision, same items", surface(5, kept), false, 5, true},
      {"same revision, one text changed", surface(5, {toolbar_item(kExtension, "4"), kept[1]}), true, 5, true},
      {"same revision, other mode", other_window, true, 5, true},
      {"newer without the popup's extension", surface(6, {kept[1]}), false, 6, false},
      {"newer with the extension hidden", surface(6, {toolbar_item(kExtension, "3", false)}), false, 6, false},
      {"newer, same text", surface(6, kept), false, 6, true},
      {"newer, other text", surface(6, {toolbar_item(kExtension, "4")}), false, 6, false},
      {"newer, text now missing", surface(6, {toolbar_item(kExtension, std::nullopt)}), false, 6, false},
      {"newer, entry no longer keeps popups",
       surface(6, {{true, kExtension, {{kExtension, "3", 1, 1}}}}), false, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceHost h;
    const std::vector<ExtensionSurfaceItem> before = h.stored[kProfile].items;
    h.apply(c.applied);
    if (c.name == std::string_view("same revision, same items")) h.apply(c.applied);
    EXPECT_EQ(h.texts, c.fails ? std::vector<std::string>{"extension browser surface failed native application"}
                               : std::vector<std::string>{});
    EXPECT_EQ(h.stored[kProfile].revision, c.stored_revision);
    EXPECT_EQ(h.stored[kProfile].items, c.stored_revision == 5 ? before : c.applied.items);
    EXPECT_EQ(h.host.popups.current.has_value(), c.popup_open);
  }
}

TEST(ExtensionSurfaceTask, ARefusedRequestFailsOnceAndLeavesTheStoredSurface) {
  struct Case {
    const char* name;
    void (*change)(SurfaceHost&) = nullptr;
  };
  const std::vector<Case> cases{
      {"unavailable profile", [](SurfaceHost& h) { h.unavailable.insert(kProfile); }},
      {"item refused", [](SurfaceHost& h) { h.items_admitted = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceHost h;
    c.change(h);
    h.apply(surface(6, {toolbar_item(kExtension, "3")}));
    EXPECT_EQ(h.texts, std::vector<std::string>{"extension browser surface failed native application"});
    EXPECT_EQ(h.stored[kProfile].revision, 5u);
    EXPECT_TRUE(h.host.popups.current);
  }

  // 64 profiles are stored; the 65th fails, a new revision of a stored one is applied.
  SurfaceHost h;
  for (std::uint64_t n = 1; n < kMaxStoredExtensionSurfaces; ++n) h.apply(surface(1, {}), ViewKey{100, n});
  EXPECT_TRUE(h.texts.empty());
  ASSERT_EQ(h.stored.size(), 64u);
  h.apply(surface(1, {}), ViewKey{200, 1});
  EXPECT_EQ(h.texts, std::vector<std::string>{"extension browser surface failed native application"});
  EXPECT_FALSE(h.stored.contains(ViewKey{200, 1}));
  h.apply(surface(2, {toolbar_item({9, 9}, "1")}), ViewKey{100, 7});
  EXPECT_EQ(h.texts.size(), 1u);
  EXPECT_EQ(h.stored[(ViewKey{100, 7})].revision, 2u);
  // Another profile's surface leaves this profile's popup alone.
  EXPECT_TRUE(h.host.popups.current);
}

// ---- Clicks of the running host ------------------------------------------------------------------------------------

// The refresh binds the action record to the tab in front, the bridge page reports the action for that tab's window,
// and a click on it is served only for that tab and the surface generation the actions were refreshed for.
TEST(ToolbarClicks, AClickIsServedForTheTabAndSurfaceGenerationItsActionsWereRefreshedFor) {
  struct Case {
    const char* name;
    ViewKey tab;
    std::uint64_t shown;
    std::optional<Failure> reason;
  };
  const std::vector<Case> cases{
      {"the refreshed tab and generation", kTab, 5, std::nullopt},
      {"shown under another surface", kTab, 4, Failure::RuntimeSuperseded},
      {"clicked for another tab", kOtherTab, 5, Failure::ActionUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    ExtensionRuntime& runtime = host.runtime();
    runtime.host = {};
    runtime.view.live = std::make_shared<std::atomic<bool>>(true);
    RefreshNative refresh;
    refresh.window = kWindow;
    EXPECT_EQ(run_action_refresh_task(host.tables, refresh, {kProfile, kTab, kExtension, 5}).outcome, Outcome::Done);
    // Until the bridge page has reported the action for the bound window, there is nothing to click.
    EXPECT_EQ(host.click(popup_request_of(host.tables, {77, kProfile, kExtension, kTab, 5, {}})).reason,
              Failure::ActionDisabled);
    handle_host_page_message(host.tables, runtime, extension_host_page_url(kId),
                             R"({"kind":"action","windowId":7,"tabId":42,"title":"Notes","badge":"",)"
                             R"("enabled":true,"popup":"/popup.html"})");
    ASSERT_EQ(runtime.host.popup_url, std::string(kPopupPage));

    const ToolbarActionSettlement settled =
        host.click(popup_request_of(host.tables, {77, kProfile, kExtension, c.tab, c.shown, {20, 40, 30, 20}}));
    if (c.reason) {
      EXPECT_EQ(settled, (ToolbarActionSettlement{77, Outcome::Failed, *c.reason, c.tab}));
      EXPECT_FALSE(host.popups.current);
    } else {
      EXPECT_EQ(settled, (ToolbarActionSettlement{77, Outcome::Done, Failure::InvalidRequest, c.tab}));
      ASSERT_TRUE(host.popups.current);
      EXPECT_EQ(host.popups.current->binding, (ExtensionPopupBinding{kProfile, kExtension, 1, kWindow, kTab}));
      ASSERT_FALSE(host.native.anchors.empty());
      EXPECT_EQ(host.native.anchors.back(), (PopupAnchor{20, 40, 30, 20})) << "the popup hangs from the clicked button";
    }
  }
  // A click for an extension the host does not run names no window and no generation.
  Host host;
  const ExtensionPopupRequest unknown = popup_request_of(host.tables, {77, kProfile, {8, 8}, kTab, 5, {}});
  EXPECT_EQ(std::tuple(unknown.binding.window, unknown.binding.generation), std::tuple(-1, 0u));
}

TEST(ToolbarClicks, TheActionsAreRefreshedForTheTabInFrontOfTheSurfaceTheShellPublished) {
  Host host;
  ExtensionRuntime other;
  other.key = ExtensionRuntimeKey{{9, 9}, kExtension, 2};
  enter_extension_runtime(host.tables, std::move(other));
  ExtensionToolbarHost toolbar;
  const auto requests = [&](std::uint64_t generation) {
    return refresh_requests_of(host.tables, toolbar, {kProfile, generation});
  };
  EXPECT_TRUE(requests(5).empty()) << "no surface published";
  toolbar.fronts[kProfile] = ExtensionSurfaceFront{kProfile, 5, std::nullopt};
  EXPECT_TRUE(requests(5).empty()) << "no tab in front";
  toolbar.fronts[kProfile] = ExtensionSurfaceFront{kProfile, 5, kTab};
  EXPECT_TRUE(requests(4).empty()) << "another generation";
  const auto asked = requests(5);
  ASSERT_EQ(asked.size(), 1u) << "only this profile's extensions";
  EXPECT_EQ(std::tuple(asked[0].profile, asked[0].host_view, asked[0].extension, asked[0].owner_generation),
            std::tuple(kProfile, kTab, kExtension, 5u));
}

TEST(ToolbarClicks, ClosingAProfilesPopupSparesOtherProfilesAndExtensions) {
  struct Case {
    const char* name;
    ViewKey profile;
    std::optional<ViewKey> extension;
    bool closes;
  };
  const std::vector<Case> cases{
      {"its extension", kProfile, kExtension, true},
      {"any of the profile's", kProfile, std::nullopt, true},
      {"another extension", kProfile, ViewKey{8, 8}, false},
      {"another profile", ViewKey{9, 9}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    ASSERT_EQ(host.click().outcome, Outcome::Done);
    close_profile_popup(host.context, c.profile, c.extension);
    EXPECT_EQ(host.popups.current.has_value(), !c.closes);
    EXPECT_EQ(host.native.open_windows.empty(), c.closes);
  }
}

TEST(ToolbarClicks, APopupTakesThePageSizeItReportsWithinItsBounds) {
  struct Case {
    std::string_view message;
    std::optional<std::pair<std::int32_t, std::int32_t>> size;
  };
  const std::vector<Case> cases{
      {R"({"kind":"popup-size","width":320,"height":200})", std::pair{320, 200}},
      {R"({"kind":"popup-size","width":900,"height":40})", std::pair{800, 40}},
      {R"({"kind":"popup-size","width":10.2,"height":9000})", std::pair{25, 600}},
      {R"({"kind":"resize","width":320,"height":200})", std::nullopt},
      {R"({"kind":"popup-size","width":"320","height":200})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(popup_size_of_message(c.message), c.size) << c.message;
}

// A browser window of the fake display, at (100, 80) and 900 by 700.
HWND browser_window(nomvel::platform::win32::WindowSystem& windows) {
  namespace w32 = nomvel::platform::win32;
  (void)windows.RegisterClassW(
      w32::WNDCLASSW{[](HWND, w32::UINT, w32::WPARAM, w32::LPARAM) -> w32::LRESULT { return 0; }, u"BrowserWindow"});
  return windows.CreateWindowExW(0, u"BrowserWindow", u"", 0, 100, 80, 900, 700, w32::kNoWindow);
}

// The popup task's host with a popup window of its own on the fake display, hung from a button of a browser window,
// whose dismissals reach the host.
struct PopupOnScreen {
  Host host;
  nomvel::platform::ManualLoop loop{host.clock};
  nomvel::platform::win32::FakeDisplay display{loop};
  nomvel::platform::win32::WindowSystem windows{loop, display};
  HWND browser = browser_window(windows);
  std::optional<HWND> popup;

  PopupOnScreen() {
    set_popup_dismissal([this](HWND window) { dismiss_extension_popup(host.context, window); });
    popup = made_window();
  }
  ~PopupOnScreen() { set_popup_dismissal(nullptr); }
  std::optional<HWND> made_window() {
    auto made = create_popup_host_window(windows, browser, PopupAnchor{20, 40, 30, 20});
    if (!made) return std::nullopt;
    return made->window;
  }
};

// The popup's own window on the fake display: its procedure only posts, and the host closes the popup from the loop
// as one that closed by itself. A popup whose page never loaded goes 15 s after its window was made.
TEST(ToolbarClicks, APopupWindowThatLosesTheFocusOrIsAskedToCloseClosesAndItsActionJustAfterDoesNotReopenIt) {
  namespace w32 = nomvel::platform::win32;
  struct Case {
    const char* name;
    void (*dismiss)(w32::WindowSystem&, HWND popup, HWND other, ManualClock&) = nullptr;
    bool closes;
  };
  const std::vector<Case> cases{
      {"the focus leaves it", [](w32::WindowSystem& windows, HWND popup, HWND other, ManualClock&) {
         (void)windows.SetFocus(popup);
         (void)windows.SetFocus(other);
       }, true},
      {"a close is asked", [](w32::WindowSystem& windows, HWND popup, HWND, ManualClock&) {
         (void)windows.SendMessageW(popup, w32::WM_CLOSE, 0, 0);
       }, true},
      {"it takes the focus", [](w32::WindowSystem& windows, HWND popup, HWND, ManualClock&) {
         (void)windows.SetFocus(popup);
       }, false},
      {"another window loses the focus", [](w32::WindowSystem& windows, HWND, HWND other, ManualClock&) {
         (void)windows.SetFocus(other);
         (void)windows.SetFocus(w32::kNoWindow);
       }, false},
      {"its page has not loaded 15 s on", [](w32::WindowSystem&, HWND, HWND, ManualClock& clock) {
         clock.advance(15s);
       }, true},
      {"its page is still loading just before", [](w32::WindowSystem&, HWND, HWND, ManualClock& clock) {
         clock.advance(14'900ms);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PopupOnScreen screen;
    Host& host = screen.host;
    auto& loop = screen.loop;
    auto& windows = screen.windows;
    const auto popup = screen.popup;
    const auto other = screen.made_window();
    ASSERT_TRUE(popup && other);
    ASSERT_EQ(host.click().outcome, Outcome::Done);
    host.popups.current->host_window = *popup;
    loop.run_until_idle();

    c.dismiss(windows, *popup, *other, host.clock);
    loop.run_until_idle();
    EXPECT_EQ(host.popups.current.has_value(), !c.closes);
    EXPECT_EQ(windows.IsWindow(*popup) != w32::FALSE, true) << "its procedure does not destroy the window";
    if (c.closes) {
      host.clock.advance(400ms);
      EXPECT_EQ(host.click(), settled(Outcome::Closed)) << "the click that took the focus away";
      host.clock.advance(600ms);
      EXPECT_EQ(host.click().outcome, Outcome::Done);
    }
  }
}

// Once the popup's page has loaded, the popup comes to the front with the keyboard in its page (its keys reach the
// page, not only the window around it), it is told it is shown, and its start timer stops: a popup in use stays
// open past 15 s. A page that loads again changes nothing; a popup whose person went to another window before its
// page was ready is closed instead of taking the foreground from there.
TEST(ToolbarClicks, APopupWhosePageLoadedIsShownOnceInFrontOrClosedWhenThePersonLeftForAnotherWindow) {
  struct Case {
    const char* name;
    bool other_in_front;
    int loads;
    bool shown;
  };
  const std::vector<Case> cases{
      {"its browser window in front", false, 1, true},
      {"its page loads twice", false, 2, true},
      {"another window in front", true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PopupOnScreen screen;
    Host& host = screen.host;
    const auto popup = screen.popup;
    ASSERT_TRUE(popup);
    const HWND other = browser_window(screen.windows);
    ASSERT_EQ(host.click().outcome, Outcome::Done);
    host.popups.current->host_window = *popup;
    host.native.fake.world.web().add(wv2::fake::Route::page(std::string(kPopupPage), "<title>notes</title>"));
    ExtensionPopupBuild build;
    build.host_window = *popup;
    build.placement = PopupWindowRecord{*popup, screen.browser, {}};
    build.origin = "chrome-extension://" + std::string(kId) + "/";
    build.alive = host.popups.current->alive;
    build.width = kPopupInitialWidth;
    build.height = kPopupInitialHeight;
    auto configured = configure_extension_popup_view(screen.windows, host.native.view(*popup), std::move(build));
    ASSERT_TRUE(configured) << configured.error();
    ASSERT_NE(screen.windows.SetForegroundWindow(c.other_in_front ? other : screen.browser),
              nomvel::platform::win32::FALSE);
    screen.loop.run_until_idle();
    const auto focus_moves = [&] {
      return std::ranges::count_if(host.native.fake.world.trace(),
                                   [](const std::string& line) { return line.ends_with("MoveFocus reason=0"); });
    };
    const auto before = focus_moves();
    for (int load = 0; load < c.loads; ++load) {
      ASSERT_EQ(configured->web_view->Navigate(std::string(kPopupPage)), wv2::S_OK);
      host.native.fake.world.run_until_idle();
    }
    EXPECT_EQ(configured->web_view->get_Source(), std::string(kPopupPage));
    const std::vector<std::string> told =
        c.shown ? std::vector<std::string>{"window.__nomvelPopupShown?.()"} : std::vector<std::string>{};
    EXPECT_EQ(host.native.fake.world.executed_scripts(*configured->web_view), told);
    EXPECT_EQ(focus_moves(), before + (c.shown ? 1 : 0)) << "the keyboard goes into the popup's page once";
    EXPECT_EQ(screen.windows.GetForegroundWindow(), c.shown ? *popup : other);

    host.clock.advance(20s);
    screen.loop.run_until_idle();
    EXPECT_EQ(host.popups.current.has_value(), c.shown);
  }
}

// ---- Placement -------------------------------------------------------------------------------------------------

// A popup hangs 6 pixels under its button from the button's left edge, with a one-pixel frame around its page; it
// ends at the button's right edge when there is more room on the left, opens above the button when it would reach
// below the work area, and never leaves the work area.
TEST(PopupPlacement, ThePopupHangsUnderItsButtonInsideTheWorkArea) {
  using nomvel::platform::win32::RECT;
  struct Case {
    const char* name;
    RECT anchor;
    RECT work_area;
    double scale;
    double width, height;
    RECT placed;
  };
  const RECT screen{0, 0, 1600, 1000};
  const Case cases[] = {
      {"a 10 by 10 page", {100, 50, 130, 70}, screen, 1, 10, 10, {100, 76, 127, 103}},
      {"a 2,000 by 2,000 page", {100, 50, 130, 70}, screen, 1, 2000, 2000, {100, 76, 902, 678}},
      {"at 150 %", {100, 50, 130, 70}, screen, 1.5, 400, 600, {100, 79, 702, 981}},
      {"a button near the right edge", {1500, 50, 1530, 70}, screen, 1, 400, 300, {1128, 76, 1530, 378}},
      {"a button near the bottom", {100, 900, 130, 920}, screen, 1, 400, 300, {100, 592, 502, 894}},
      {"a work area smaller than the page", {10, 10, 40, 30}, {0, 0, 300, 200}, 1, 400, 600, {0, 0, 300, 200}},
      {"a second monitor's work area", {1700, 50, 1730, 70}, {1600, 0, 3200, 1000}, 1, 400, 300,
       {1700, 76, 2102, 378}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(popup_window_rect(c.anchor, c.work_area, c.scale, c.width, c.height), c.placed);
  }
}

// The popup's window is made under its button in the browser window, placed for a 400 by 600 page, and placed again
// for each size its page reports; a button that cannot be mapped to the screen, or a size that is no number, is
// refused with its text.
TEST(PopupPlacement, APopupWindowIsMadeUnderItsButtonAndPlacedAgainForItsPagesSize) {
  namespace w32 = nomvel::platform::win32;
  PopupOnScreen screen;
  w32::WindowSystem& windows = screen.windows;
  // The browser window's client area starts at (100, 80): the button is at (120, 120) on the screen.
  const auto made = create_popup_host_window(windows, screen.browser, PopupAnchor{20, 40, 30, 20});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->owner, screen.browser);
  EXPECT_EQ(made->anchor, (w32::RECT{120, 120, 150, 140}));
  w32::RECT rect{};
  ASSERT_NE(windows.GetWindowRect(made->window, &rect), w32::FALSE);
  EXPECT_EQ(rect, (w32::RECT{120, 146, 522, 748}));
  EXPECT_NE(windows.IsWindowVisible(made->window), w32::FALSE);

  EXPECT_EQ(place_popup_window(windows, *made, 10, 10), (std::pair{25, 25}));
  ASSERT_NE(windows.GetWindowRect(made->window, &rect), w32::FALSE);
  EXPECT_EQ(rect, (w32::RECT{120, 146, 147, 173}));
  EXPECT_EQ(place_popup_window(windows, *made, std::nan(""), 10), std::unexpected(std::string(kPopupInvalidSizeText)));
  EXPECT_EQ(create_popup_host_window(windows, w32::kNoWindow, PopupAnchor{20, 40, 30, 20}),
            std::unexpected(std::string(kPopupAnchorFailedText)));
}

// ---- The watch on the browser window ---------------------------------------------------------------------------

// What the browser window's own procedure heard.
std::vector<nomvel::platform::win32::UINT>& heard_by_browser() {
  static std::vector<nomvel::platform::win32::UINT> heard;
  return heard;
}

// The popup task's host whose popup windows are real windows on the fake display, owned by a browser window at
// (100, 80) whose own procedure notes every message it hears; the dismissals the watches post are noted too.
struct WatchedPopup {
  Host host;
  nomvel::platform::ManualLoop loop{host.clock};
  nomvel::platform::win32::FakeDisplay display{loop};
  nomvel::platform::win32::WindowSystem windows{loop, display};
  HWND browser{};
  std::vector<HWND> dismissed;

  WatchedPopup() {
    namespace w32 = nomvel::platform::win32;
    heard_by_browser().clear();
    (void)windows.RegisterClassW(w32::WNDCLASSW{
        [](HWND, w32::UINT message, w32::WPARAM, w32::LPARAM) -> w32::LRESULT {
          heard_by_browser().push_back(message);
          return 0;
        },
        u"WatchedBrowser"});
    browser = windows.CreateWindowExW(0, u"WatchedBrowser", u"", 0, 100, 80, 900, 700, w32::kNoWindow);
    host.native.screen = &windows;
    host.native.screen_owner = browser;
    set_popup_dismissal([this](HWND window) {
      dismissed.push_back(window);
      dismiss_extension_popup(host.context, window);
    });
  }
  ~WatchedPopup() { set_popup_dismissal(nullptr); }

  // A click that opens the popup; its window, or none.
  std::optional<HWND> open() {
    if (host.click().outcome != Outcome::Done || !host.popups.current) return std::nullopt;
    loop.run_until_idle();
    return host.popups.current->host_window;
  }
  bool heard(nomvel::platform::win32::UINT message) const {
    return std::ranges::find(heard_by_browser(), message) != heard_by_browser().end();
  }
};

// The browser window moved (by the person or by the program), sized, taken into a move or size, brought to another
// DPI or destroyed: the popup goes as one closed by itself, with its window, its view and its reservation, and the
// browser window still hears every message. A placement that changes nothing, or another message, leaves it open.
TEST(PopupOwnerWatch, APopupGoesWhenItsBrowserWindowMovesIsSizedChangesDpiOrGoes) {
  namespace w32 = nomvel::platform::win32;
  struct Case {
    const char* name;
    void (*act)(WatchedPopup&) = nullptr;
    bool closes;
    w32::UINT heard;
  };
  const std::vector<Case> cases{
      {"the person moves it", [](WatchedPopup& s) { s.display.external_configure(s.browser, {300, 80, 1200, 780}); },
       true, w32::WM_MOVE},
      {"the program sizes it",
       [](WatchedPopup& s) {
         (void)s.windows.SetWindowPos(s.browser, w32::kNoWindow, 0, 0, 800, 600,
                                      w32::SWP_NOMOVE | w32::SWP_NOZORDER | w32::SWP_NOACTIVATE);
       },
       true, w32::WM_SIZE},
      {"the person begins to move or size it",
       [](WatchedPopup& s) { (void)s.windows.SendMessageW(s.browser, w32::WM_ENTERSIZEMOVE, 0, 0); }, true,
       w32::WM_ENTERSIZEMOVE},
      {"it meets another DPI", [](WatchedPopup& s) { s.display.set_dpi(144); }, true, w32::WM_DPICHANGED},
      {"the program destroys it", [](WatchedPopup& s) { (void)s.windows.DestroyWindow(s.browser); }, true,
       w32::WM_DESTROY},
      {"someone else destroys it", [](WatchedPopup& s) { s.display.external_destroy(s.browser); }, true,
       w32::WM_DESTROY},
      {"it is placed where it stands",
       [](WatchedPopup& s) { s.display.external_configure(s.browser, {100, 80, 1000, 780}); }, false, 0},
      {"it is painted", [](WatchedPopup& s) { (void)s.windows.SendMessageW(s.browser, w32::WM_PAINT, 0, 0); }, false,
       w32::WM_PAINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedPopup screen;
    Host& host = screen.host;
    const auto popup = screen.open();
    ASSERT_TRUE(popup);
    ASSERT_EQ(host.ledger.held(ReservationClass::Extension), 1u);
    const auto controller = host.popups.current->controller;

    c.act(screen);
    screen.loop.run_until_idle();
    if (c.heard != 0) EXPECT_TRUE(screen.heard(c.heard)) << "the browser window's own procedure hears it";
    EXPECT_EQ(host.popups.current.has_value(), !c.closes);
    EXPECT_EQ(screen.windows.IsWindow(*popup) == w32::FALSE, c.closes);
    EXPECT_EQ(screen.display.exists(*popup), !c.closes);
    EXPECT_EQ(host.ledger.held(ReservationClass::Extension), c.closes ? 0u : 1u);
    EXPECT_EQ(screen.dismissed.empty(), !c.closes);
    if (!c.closes) continue;
    EXPECT_FALSE(controller->get_IsVisible().has_value()) << "the popup's view is closed";
    // As a popup that closed by itself: its action clicked at once does not bring it back.
    EXPECT_EQ(host.click(), settled(Outcome::Closed));
  }
}

// A watch lasts as long as its popup: once the popup closed, however it closed, its browser window moving dismisses
// nothing, and the next popup of the same browser window is watched on its own.
TEST(PopupOwnerWatch, AClosedPopupLeavesNoWatchOnItsBrowserWindow) {
  namespace w32 = nomvel::platform::win32;
  struct Case {
    const char* name;
    void (*close)(WatchedPopup&) = nullptr;
  };
  const std::vector<Case> cases{
      {"its action clicked again", [](WatchedPopup& s) { EXPECT_EQ(s.host.click(), settled(Outcome::Closed)); }},
      {"its profile's runtime dropped",
       [](WatchedPopup& s) { close_profile_popup(s.host.context, kProfile, std::nullopt); }},
      {"its window was asked to close",
       [](WatchedPopup& s) {
         (void)s.windows.SendMessageW(s.host.popups.current->host_window, w32::WM_CLOSE, 0, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedPopup screen;
    Host& host = screen.host;
    const auto first = screen.open();
    ASSERT_TRUE(first);
    c.close(screen);
    screen.loop.run_until_idle();
    ASSERT_FALSE(host.popups.current.has_value());
    ASSERT_FALSE(screen.windows.IsWindow(*first));
    screen.dismissed.clear();

    screen.display.external_configure(screen.browser, {300, 80, 1200, 780});
    screen.loop.run_until_idle();
    EXPECT_TRUE(screen.heard(w32::WM_MOVE));
    EXPECT_TRUE(screen.dismissed.empty()) << "a watch outlived its popup";

    host.clock.advance(1s);
    const auto second = screen.open();
    ASSERT_TRUE(second);
    (void)screen.windows.SendMessageW(screen.browser, w32::WM_ENTERSIZEMOVE, 0, 0);
    screen.loop.run_until_idle();
    EXPECT_EQ(screen.dismissed, std::vector<HWND>{*second});
    EXPECT_FALSE(host.popups.current.has_value());
  }
}

// A browser window that cannot be watched (a window of another program) gets no popup, and no window is left.
TEST(PopupOwnerWatch, APopupOfABrowserWindowThatCannotBeWatchedIsNotMade) {
  WatchedPopup screen;
  const HWND foreign = screen.display.external_create(nomvel::platform::win32::kNoWindow, {100, 80, 1000, 780}, 4242);
  const auto before = screen.display.children(screen.display.root());
  ASSERT_TRUE(before);
  EXPECT_EQ(create_popup_host_window(screen.windows, foreign, PopupAnchor{20, 40, 30, 20}),
            std::unexpected(std::string(kPopupOwnerUnwatchedText)));
  EXPECT_EQ(screen.display.children(screen.display.root()), before);
}

}  // namespace extension_popups_test
