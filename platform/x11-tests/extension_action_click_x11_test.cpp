// A click on an unpacked test extension's toolbar action on Debian's browser: the action refresh binds the record to
// a tab's browser window, the extension's host page reports the action for that window and tab, the click opens the
// popup page in its own window, which takes the page's size, and a second click closes it again.

#include <fstream>

#include "extension_host_rig.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/extension_popup_host.hpp"
#include "nomvel/engine/extension_popups.hpp"
#include "nomvel/engine/extension_windows.hpp"
#include "nomvel/webext/windows_compat.hpp"

namespace extension_action_click_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;
using nomvel::platform::real_view::ExtensionHostRig;
using nomvel::platform::real_view::RealExtensionHost;
using nomvel::platform::real_view::RealView;
using nomvel::platform::real_view::windows;

constexpr ViewKey kProfile{1, 1};
constexpr ViewKey kExtension{2, 2};
constexpr ViewKey kTab{3, 3};

// The engine host as the two tasks see it: one tab (the test's view), the popup window and view made as the running
// host makes them, the popup's view built by the fixture in that window.
struct OneTab final : ExtensionPopupNative, ActionRefreshNative {
  RealView& real;
  std::shared_ptr<WebView> tab;
  w32::HWND browser_window = w32::kNoWindow;
  explicit OneTab(RealView& fixture) : real(fixture) {}

  bool tab_listed(const ViewKey&, std::uint64_t, const ViewKey& view) override { return view == kTab; }
  bool host_view_registered(const ViewKey&, std::uint64_t, const ViewKey& view) override { return view == kTab; }
  bool popup_teardown_pending() override { return false; }
  bool profile_is_blocked(const ViewKey&) override { return false; }
  bool view_exists(const ViewKey& view) override { return view == kTab; }
  std::expected<std::int64_t, std::string> window_of_view(const ViewKey&) override {
    return view_window_for_target(*tab, *real.loop);
  }
  std::optional<PopupWindowRecord> create_popup_host_window(const ExtensionPopupRequest& request) override {
    auto made = nomvel::engine::create_popup_host_window(*windows, browser_window, request.anchor);
    EXPECT_TRUE(made) << made.error();
    if (!made) return std::nullopt;
    return *made;
  }
  void remove_popup_host_window(const PopupWindowRecord& popup) override {
    (void)nomvel::engine::remove_popup_host_window(*windows, popup);
  }
  bool popup_environment_ready(const ViewKey&) override { return true; }
  std::expected<BuiltExtensionPopup, std::string> build_popup_view(ExtensionPopupBuild build) override {
    auto controller = real.create_view(build.host_window);
    if (!controller) return std::unexpected("no view");
    auto web_view = controller->get_CoreWebView2();
    if (!web_view) return std::unexpected("no web view");
    return configure_extension_popup_view(*windows, BuiltExtensionPopup{controller, *web_view, nullptr},
                                          std::move(build));
  }
  void restore_owner_foreground(const OpenExtensionPopup&) override {}
  bool popup_holds_foreground(const OpenExtensionPopup&) override { return false; }
  bool open_popup_page_window(const ExtensionPopupBinding&, PopupPageRequest&) override { return false; }
};

TEST_F(RealExtensionHost, TheRefreshedActionOpensItsPopupPageSizedToThePageAndASecondClickClosesIt) {
  const auto folder = root / "extension";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "manifest.json") << R"({"manifest_version": 3, "name": "Nomvel Test Click", "version": "1.0",
             "action": {"default_title": "Notes", "default_popup": "popup.html"}})";
  std::ofstream(folder / "popup.html")
      << "<!doctype html><title>Nomvel popup</title>"
         "<style>html,body{margin:0}body{width:300px;height:120px}</style><body>notes</body>";
  ASSERT_TRUE(
      nomvel::webext::prepare_windows_copy(folder.string(), std::nullopt, nomvel::webext::windows_host_scripts()));

  const w32::HWND browser_window = host(0, 0, 400, 300);
  auto tab_controller = create_view(container(browser_window, 0, 0, 400, 300));
  ASSERT_TRUE(tab_controller);
  auto tab = *tab_controller->get_CoreWebView2();
  ASSERT_TRUE(navigate_and_wait(*tab, "about:blank"));
  const std::string id = add_extension(*tab, folder.string());
  ASSERT_EQ(id.size(), 32u);

  // The extension's host view, with the host page that answers for its action.
  auto host_controller = create_view(container(host(500, 0, 100, 100), 0, 0, 100, 100));
  ASSERT_TRUE(host_controller);
  ExtensionHostRig rig(host_controller, environment, kProfile, root / "profile");
  ExtensionHostTables& tables = rig.tables;
  auto opened = rig.open(ExtensionRuntimeKey{kProfile, kExtension, 1}, id);
  ASSERT_TRUE(opened) << opened.error();
  ExtensionRuntime& entered = **opened;
  ExtensionInstallRequest install{&entered, folder.string(), id};
  ASSERT_TRUE(install_extension_in_host(install, *loop));

  // The refresh binds the action to the tab's window; the host page then reports it for that window and its tab.
  OneTab native(*this);
  native.tab = tab;
  native.browser_window = browser_window;
  set_extension_backoff(std::nullopt);
  const auto tab_window = view_window_for_target(*tab, *loop);
  ASSERT_TRUE(tab_window) << tab_window.error();
  ASSERT_EQ(run_action_refresh_task(tables, native, {kProfile, kTab, kExtension, 5}).outcome,
            ExtensionPopupOutcome::Done);
  ASSERT_TRUE(wait([&] { return entered.host.ready_state == kActionRecordReady; }, 20s));
  EXPECT_EQ(entered.host.window_id, *tab_window);
  EXPECT_TRUE(entered.host.tab_id);
  EXPECT_EQ(entered.host.popup_url, "chrome-extension://" + id + "/popup.html");

  ReservationLedger ledger;
  ExtensionPopupState popups;
  ExtensionPopupContext context{tables, popups, ledger, native, loop->clock()};
  // The button sits 20 by 40 into the browser window, 30 wide and 20 high.
  const ExtensionPopupInvocation click{77, kProfile, kExtension, kTab, 5, {20, 40, 30, 20}};
  const ToolbarActionSettlement opened_popup = run_extension_popup_task(context, popup_request_of(tables, click));
  ASSERT_EQ(opened_popup.outcome, ExtensionPopupOutcome::Done) << static_cast<int>(opened_popup.reason);
  ASSERT_TRUE(popups.current);
  const w32::HWND popup_window = popups.current->host_window;
  WebView& popup = *popups.current->web_view;
  EXPECT_TRUE(wait([&] { return reads(popup, "document.title", "\"Nomvel popup\""); }, 20s));
  // The popup window takes the size its page reports, with its one-pixel frame, and hangs 6 pixels under the
  // button where the window manager leaves it: from the button's left edge, or to its right edge when the window
  // manager put the browser window where there is more room left of the button.
  w32::POINT browser_origin{};
  ASSERT_NE(windows->ClientToScreen(browser_window, &browser_origin), w32::FALSE);
  const auto monitors = display->monitors();
  ASSERT_FALSE(monitors.empty());
  const w32::RECT& work = monitors.front().work_area;
  const int button_left = browser_origin.x + 20;
  const int button_right = button_left + 30;
  const int left = work.right - button_right < button_left - work.left ? button_right - 302 : button_left;
  const auto on_screen = [&] {
    const auto origin = display->root_position(popup_window);
    const auto geometry = display->geometry(popup_window);
    if (!origin || !geometry) return w32::RECT{};
    return w32::RECT{origin->x, origin->y, origin->x + geometry->rect.width(), origin->y + geometry->rect.height()};
  };
  const w32::RECT expected{left, browser_origin.y + 66, left + 302, browser_origin.y + 66 + 122};
  EXPECT_TRUE(wait([&] { return on_screen() == expected; }, 10s))
      << on_screen().left << "," << on_screen().top << " " << on_screen().width() << "x" << on_screen().height()
      << " for a browser window at " << browser_origin.x << "," << browser_origin.y;

  // The same action again closes its popup and its window.
  const ToolbarActionSettlement closed = run_extension_popup_task(context, popup_request_of(tables, click));
  EXPECT_EQ(closed.outcome, ExtensionPopupOutcome::Closed);
  EXPECT_FALSE(popups.current);
  EXPECT_EQ(windows->IsWindow(popup_window), w32::FALSE);
  for (auto& thread : tables.recovery_threads) (void)thread.join_until(nomvel::platform::Clock::time_point::max());
}

}  // namespace extension_action_click_x11_test
