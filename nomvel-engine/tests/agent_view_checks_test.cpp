/*
 * Runs the pixel conversion, the placement check, the profile check and the attestation against a
 * fake WebView2 and fake windows. PlacedView builds a state that the checks accept, running its
 * world's loop until first the environment and then the controller has arrived. A table row then
 * alters that state, or asks the check for something else, and the answer is compared. Placement
 * and profile refusals carry a small error code, while attestation answers with an HRESULT. The
 * fixture's constructor can return early with null pointers, so the tests assert the pointer they
 * need before using it.
 */
#include "nomvel/engine/agent_view_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_folders.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::engine {
namespace {

namespace wv2 = platform::webview2;
namespace w32 = platform::win32;

using agent_folders::agents_folder;
using agent_folders::other_folder;
// The default profile name of the fixture and the name most checks expect. One profile row uses a
// name that differs only in its last character, W for V.
constexpr std::string_view kAgentName = "agent-01ARZ3NDEKTSV4RRFFQ69G5FAV";

// A host window, its container and an agent view built into the container in a profile of the fake, on one display.
struct PlacedView {
  // Must stay the first member: display and windows take its loop in their initialisers, and
  // members are initialised in declaration order.
  wv2::fake::FakeWorld world;
  w32::FakeDisplay display{world.loop()};
  w32::WindowSystem windows{world.loop(), display};
  w32::HWND host = w32::kNoWindow;
  w32::HWND container = w32::kNoWindow;
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> view;

  // The options go to the controller unchanged. The components and the before hook are applied
  // ahead of the environment's creation, so a withheld interface is already missing while the view
  // is being built.
  explicit PlacedView(wv2::ControllerOptions options = {std::string(kAgentName), false, std::nullopt},
                      std::vector<std::string> components = {},
                      const std::function<void(wv2::fake::FakeWorld&)>& before = {}) {
    world.set_component_extensions(std::move(components));
    // An empty std::function throws when called, and the default argument is an empty one.
    if (before) before(world);
    (void)windows.RegisterClassW(
        w32::WNDCLASSW{[](w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) -> w32::LRESULT { return 0; }, u"Host"});
    // Style 0 carries no WS_VISIBLE, and neither does the container's style, so rows that need a
    // shown window call ShowWindow themselves. The host is larger than the container, 4000 by 4000
    // against 1920 by 1200.
    host = windows.CreateWindowExW(0, u"Host", u"", 0, 0, 0, 4000, 4000, w32::kNoWindow);
    container = windows.CreateWindowExW(0, u"Host", u"", w32::WS_CHILD, 0, 0, 1920, 1200, host);
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        {}, agents_folder(), {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> made) { environment = made; });
    // The completion arrives through the loop, so environment is still unset until this has run.
    // The controller below needs the same.
    world.run_until_idle();
    EXPECT_TRUE(environment);
    // The ASSERT macros of GoogleTest return from the function and cannot be used in a
    // constructor, hence EXPECT with a plain return.
    if (!environment) return;
    auto ten = environment->as_Environment10();
    EXPECT_TRUE(ten && *ten);
    (void)(*ten)->CreateCoreWebView2ControllerWithOptions(
        container, std::move(options),
        [&](wv2::Hr, std::shared_ptr<wv2::Controller> made) { controller = std::move(made); });
    world.run_until_idle();
    EXPECT_TRUE(controller);
    if (!controller) return;
    view = *controller->get_CoreWebView2();
    // 144 DPI is one and a half times 96, so a logical 1280 by 800 becomes 1920 by 1200, the size
    // given to both the container and the controller's bounds.
    display.set_dpi(144);
    (void)controller->put_IsVisible(false);
    (void)controller->put_Bounds(wv2::RECT{0, 0, 1920, 1200});
  }
  // Keyboard focus goes only to a shown window: the window gets it while the host and container show, then the
  // container is hidden again with the focus left inside it.
  void focus_inside(w32::HWND window) {
    (void)windows.ShowWindow(host, w32::SW_SHOW);
    (void)windows.ShowWindow(container, w32::SW_SHOW);
    // The container was shown by the line before, so only a window inside it still needs showing.
    if (window != container) (void)windows.ShowWindow(window, w32::SW_SHOW);
    (void)windows.SetFocus(window);
    // A failure here leaves only this helper: the container stays shown and the calling row goes
    // on to its placement check.
    ASSERT_EQ(windows.GetFocus(), window);
    (void)windows.ShowWindow(container, w32::SW_HIDE);
  }
  // Reads the windows and the controller as they are now, so a row must make its change before
  // calling this.
  std::expected<void, std::uint8_t> placement() {
    return check_agent_view_placement(windows, *controller, container, host, kAgentViewWidth, kAgentViewHeight);
  }
};

// The extent is logical times DPI over 96, rounded to nearest with halves going up: 1 at 120 is
// 1.25 and gives 1, 1 at 48 is 0.5 and gives 1, 1 at 47 is about 0.49 and gives none.
TEST(AgentViewPlacement, PixelExtentsRoundAndStayInRange) {
  struct Row {
    std::uint16_t logical;
    std::uint32_t dpi;
    std::optional<std::int32_t> pixels;
  };
  // The last two rows sit on either side of the int32 limit. 65535 at 3,145,775 is about
  // 2,147,482,964.84 and rounds up to a value that fits; one DPI more gives 2,147,483,647.5, which
  // rounds to 2^31 and does not. Both products need more than 32 bits before the division.
  const std::vector<Row> rows = {
      {1280, 144, 1920},
      {800, 144, 1200},
      {1280, 96, 1280},
      {1, 120, 1},
      {1, 47, std::nullopt},  // below one pixel
      {1, 48, 1},
      {1280, 0, std::nullopt},
      {65535, 3'145'775, 2'147'482'965},
      {65535, 3'145'776, std::nullopt},  // 206,158,430,160: the next pixel count is 2^31
  };
  for (const Row& row : rows) {
    EXPECT_EQ(agent_pixel_extent(row.logical, row.dpi), row.pixels) << row.logical << " at " << row.dpi;
  }
}

TEST(AgentViewPlacement, OnlyAHiddenExactlyPlacedUnfocusedViewPasses) {
  struct Row {
    const char* name;
    std::function<void(PlacedView&)> change;
    bool placed;
  };
  // The first row changes nothing and proves that the starting state passes, so a refusal further
  // down comes from that row's change. Showing the host is harmless by itself, as the focus row
  // shows, so the visible container is what refuses. The bounds moved by one pixel keep their
  // width, 1921 - 1 = 1920, which proves that the position is compared as well as the size.
  const std::vector<Row> rows = {
      {"1280 by 800 at 144 DPI is 1920 by 1200 pixels", [](PlacedView&) {}, true},
      {"no focus anywhere", [](PlacedView& p) { (void)p.windows.SetFocus(w32::kNoWindow); }, true},
      {"focus on the host itself",
       [](PlacedView& p) {
         (void)p.windows.ShowWindow(p.host, w32::SW_SHOW);
         (void)p.windows.SetFocus(p.host);
       },
       true},
      {"DPI 0", [](PlacedView& p) { p.display.set_dpi(0); }, false},
      {"DPI 96 leaves the pixel size wrong", [](PlacedView& p) { p.display.set_dpi(96); }, false},
      {"a container not parented by the host",
       [](PlacedView& p) { (void)p.windows.SetParent(p.container, w32::kNoWindow); }, false},
      {"a destroyed host", [](PlacedView& p) { (void)p.windows.DestroyWindow(p.host); }, false},
      {"a visible controller", [](PlacedView& p) { (void)p.controller->put_IsVisible(true); }, false},
      {"a visible container",
       [](PlacedView& p) {
         (void)p.windows.ShowWindow(p.host, w32::SW_SHOW);
         (void)p.windows.ShowWindow(p.container, w32::SW_SHOW);
       },
       false},
      {"bounds one pixel narrower",
       [](PlacedView& p) {
         (void)p.controller->put_Bounds(wv2::RECT{0, 0, 1919, 1200});
       },
       false},
      {"bounds moved by one pixel",
       [](PlacedView& p) {
         (void)p.controller->put_Bounds(wv2::RECT{1, 0, 1921, 1200});
       },
       false},
      {"a client rectangle one pixel short",
       [](PlacedView& p) { (void)p.windows.SetWindowPos(p.container, w32::kNoWindow, 0, 0, 1920, 1199, 0); }, false},
      {"the controller under another window", [](PlacedView& p) { (void)p.controller->put_ParentWindow(p.host); },
       false},
      {"focus in the container", [](PlacedView& p) { p.focus_inside(p.container); }, false},
      {"focus in a child of the container",
       [](PlacedView& p) {
         // The focus is on the child and not on the container itself, so comparing the focused
         // window with the container alone would miss it.
         p.focus_inside(p.windows.CreateWindowExW(0, u"Host", u"", w32::WS_CHILD, 0, 0, 5, 5, p.container));
       },
       false},
  };
  for (const Row& row : rows) {
    // A new world for each row, so no change carries over into the next one.
    PlacedView placed;
    ASSERT_TRUE(placed.controller) << row.name;
    row.change(placed);
    const auto answer = placed.placement();
    EXPECT_EQ(answer.has_value(), row.placed) << row.name;
    if (!answer) {
      // Every refused row expects this same code, whatever the cause.
      EXPECT_EQ(answer.error(), kAgentViewRefused) << row.name;
    }
  }
}

TEST(AgentProfileCheck, TheViewMustBeInItsFolderProfileAndPrivateMode) {
  struct Row {
    const char* name;
    // What the view is really built with. The next three fields are what the check is told to
    // expect, and a refusal comes from the two disagreeing or from an expectation that is not
    // allowed.
    wv2::ControllerOptions built_in;
    // Empty stands for the unnamed profile, which passes only when neither the flag nor the
    // profile is private.
    std::optional<std::string> expected;
    bool private_profile;
    std::string data_path;
    std::function<void(wv2::fake::FakeWorld&)> before;
    std::optional<std::uint8_t> code;  // none: passes
  };
  const std::string folder = agents_folder();
  const std::string name(kAgentName);
  const wv2::ControllerOptions named{name, false, std::nullopt};
  const wv2::ControllerOptions named_private{name, true, std::nullopt};
  const wv2::ControllerOptions unnamed{};
  const std::function<void(wv2::fake::FakeWorld&)> none;
  // The name "default" matches the built profile exactly and is still refused, so equality is not
  // enough: the expected name must be an agent name too. A missing profile interface has its own
  // code, 1, while a missing environment interface shares code 0 with the mismatches.
  const std::vector<Row> rows = {
      {"the expected agent profile", named, name, false, folder, none, std::nullopt},
      {"the expected private agent profile", named_private, name, true, folder, none, std::nullopt},
      {"the unnamed profile without a name", unnamed, std::nullopt, false, folder, none, std::nullopt},
      {"another user-data folder", named, name, false, other_folder(), none, 0},
      {"a profile named otherwise", wv2::ControllerOptions{"agent-01ARZ3NDEKTSV4RRFFQ69G5FAW", false, std::nullopt},
       name, false, folder, none, 0},
      {"InPrivate against the flag", named_private, name, false, folder, none, 0},
      {"not InPrivate though the flag asks", named, name, true, folder, none, 0},
      {"an expected name that is no agent name", wv2::ControllerOptions{"default", false, std::nullopt},
       std::string("default"), false, folder, none, 0},
      {"without a name the flag must be clear", unnamed, std::nullopt, true, folder, none, 0},
      {"without a name the profile must not be private", wv2::ControllerOptions{"", true, std::nullopt}, std::nullopt,
       false, folder, none, 0},
      {"no profile interface", named, name, false, folder,
       [](wv2::fake::FakeWorld& w) { w.withhold(wv2::fake::Interface::WebView_13); }, 1},
      {"no environment interface", named, name, false, folder,
       [](wv2::fake::FakeWorld& w) { w.withhold(wv2::fake::Interface::WebView_2); }, 0},
  };
  for (const Row& row : rows) {
    PlacedView placed(row.built_in, {}, row.before);
    ASSERT_TRUE(placed.view) << row.name;
    const auto answer =
        check_agent_profile(row.expected, *placed.environment, *placed.view, row.private_profile, row.data_path);
    // Tests whether a code is present, not its value: a row with code 0 still expects a refusal.
    if (row.code) {
      ASSERT_FALSE(answer.has_value()) << row.name;
      EXPECT_EQ(answer.error(), *row.code) << row.name;
    } else {
      EXPECT_TRUE(answer.has_value()) << row.name;
    }
  }
}

// Both fixtures use the same folder, profile name and flag, so only the environment object
// differs. The check must therefore compare the environment itself and not just its folder.
TEST(AgentProfileCheck, AViewOfAnotherEnvironmentIsNotTheContextsView) {
  PlacedView placed;
  PlacedView other;
  ASSERT_TRUE(placed.view && other.environment);
  const auto answer =
      check_agent_profile(std::string(kAgentName), *other.environment, *placed.view, false, agents_folder());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kAgentViewProfileMismatch);
}

TEST(AgentAttestation, OnlyTheBrowsersOwnComponentsMayBeListed) {
  struct Row {
    const char* name;
    std::vector<std::string> components;
    std::function<void(PlacedView&)> change;
    wv2::Hr hr;
  };
  const std::string first(kAgentComponentExtensions[0]);
  const std::string second(kAgentComponentExtensions[1]);
  // A callable that does nothing, not an empty std::function, because the loop below calls change
  // without testing it.
  const auto none = [](PlacedView&) {};
  // Any subset of the two components passes, the empty one included, but one other extension
  // beside them refuses. A listing that fails, is missing or comes too late also refuses, and the
  // result is E_ACCESSDENIED even where the listing itself failed with E_FAIL. Delays of 4 and 6
  // seconds lie on either side of the five second limit.
  const std::vector<Row> rows = {
      {"no extension", {}, none, wv2::S_OK},
      {"the two components", {first, second}, none, wv2::S_OK},
      {"one component", {second}, none, wv2::S_OK},
      {"another extension beside them", {first, "abcdefghijklmnopabcdefghijklmnop"}, none, wv2::E_ACCESSDENIED},
      {"a failed listing",
       {},
       [](PlacedView& p) { p.world.fail_call("GetBrowserExtensions", 1, wv2::E_FAIL); },
       wv2::E_ACCESSDENIED},
      {"a listing refused at its call",
       {},
       [](PlacedView& p) { p.world.fail_call("GetBrowserExtensions", 1, wv2::E_FAIL, wv2::fake::FailAt::call); },
       wv2::E_ACCESSDENIED},
      {"no extension interface",
       {},
       [](PlacedView& p) { p.world.withhold(wv2::fake::Interface::Profile7); },
       wv2::E_ACCESSDENIED},
      {"a listing that never answers",
       {},
       [](PlacedView& p) { p.world.drop_completion("GetBrowserExtensions", 1); },
       wv2::E_ACCESSDENIED},
      {"a listing answered after its five seconds",
       {},
       [](PlacedView& p) { p.world.delay_completion("GetBrowserExtensions", 1, std::chrono::seconds(6)); },
       wv2::E_ACCESSDENIED},
      {"a listing answered within its five seconds",
       {},
       [](PlacedView& p) { p.world.delay_completion("GetBrowserExtensions", 1, std::chrono::seconds(4)); },
       wv2::S_OK},
  };
  for (const Row& row : rows) {
    PlacedView placed({std::string(kAgentName), false, std::nullopt}, row.components);
    ASSERT_TRUE(placed.view) << row.name;
    row.change(placed);
    const AgentAttestation attestation{agents_folder(), std::string(kAgentName), placed.environment, false};
    // The listing completes through a loop, so the attestation must get the loop of the same world
    // that holds the view.
    EXPECT_EQ(attest_agent_view(attestation, *placed.environment, *placed.view, placed.world.loop()), row.hr)
        << row.name;
  }
}

TEST(AgentAttestation, AViewOfAnotherEnvironmentOrProfileIsRefused) {
  PlacedView placed;
  PlacedView other;
  ASSERT_TRUE(placed.view && other.environment);
  // Only the environment recorded in the attestation is foreign here; the environment argument and
  // the view belong together.
  const AgentAttestation elsewhere{agents_folder(), std::string(kAgentName), other.environment, false};
  EXPECT_EQ(attest_agent_view(elsewhere, *placed.environment, *placed.view, placed.world.loop()), wv2::E_ACCESSDENIED);
  // The environment is now right, but the view was built without private mode while the
  // attestation asks for it.
  const AgentAttestation private_asked{agents_folder(), std::string(kAgentName), placed.environment, true};
  EXPECT_EQ(attest_agent_view(private_asked, *placed.environment, *placed.view, placed.world.loop()),
            wv2::E_ACCESSDENIED);
}

}  // namespace
}  // namespace nomvel::engine
