// An agent task's browsing context on Debian's browser: built in profile "agent-" + a fresh identifier of a fresh
// user-data folder and attested (a named profile holds no extensions), placed hidden at 1280 by 800 in a container of
// its own, suspended, resumed, retired and released.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/agent_browsing_context.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "real_browser.hpp"

namespace agent_browsing_context_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;
namespace x11_tests = nomvel::platform::x11_tests;

// The layer's agent views on the real browser: a hidden container under the host at the pixel size of 1280 by 800,
// the adopted view in it, hidden, in the asked profile; the creation hook runs before the view is handed out.
class RealAgentViewBuilder final : public AgentViewBuilder {
 public:
  explicit RealAgentViewBuilder(x11_tests::RealBrowser& browser) : browser_(browser) {}
  std::expected<BuiltAgentView, Hr> build_agent_view(const AgentViewRequest& request) override {
    w32::WindowSystem& windows = browser_.windows();
    const w32::UINT dpi = windows.GetDpiForWindow(request.host);
    const auto width = agent_pixel_extent(kAgentViewWidth, dpi);
    const auto height = agent_pixel_extent(kAgentViewHeight, dpi);
    if (!width || !height) return std::unexpected(E_INVALIDARG);
    BuiltAgentView built;
    built.container = windows.CreateWindowExW(0, u"NomvelBrowserHost", u"", w32::WS_CHILD | w32::WS_CLIPCHILDREN, 0, 0,
                                              *width, *height, request.host);
    std::optional<Hr> hr;
    const Hr asked =
        (*request.environment->as_Environment10())
            ->CreateCoreWebView2ControllerWithOptions(
                built.container, ControllerOptions{request.profile_name.value_or(""), request.private_profile, {}},
                [&](Hr result, std::shared_ptr<Controller> created) {
                  hr = result;
                  built.controller = std::move(created);
                });
    if (asked != S_OK || !browser_.wait([&] { return hr.has_value(); }, 30s) || *hr != S_OK || !built.controller) {
      close_agent_view(built);
      return std::unexpected(E_FAIL);
    }
    built.web_view = *built.controller->get_CoreWebView2();
    (void)built.controller->put_IsVisible(false);
    (void)built.controller->put_Bounds(RECT{0, 0, *width, *height});
    if (request.creation_hook) {
      if (const Hr refused = request.creation_hook(*request.environment, *built.web_view); refused.failed()) {
        close_agent_view(built);
        return std::unexpected(refused);
      }
    }
    return built;
  }
  void close_agent_view(BuiltAgentView& view) override {
    if (view.controller) (void)view.controller->Close();
    if (view.container != w32::kNoWindow) (void)browser_.windows().DestroyWindow(view.container);
    view = {};
  }

 private:
  x11_tests::RealBrowser& browser_;
};

// The page runtime as far as this case needs it: it watches the one view it was given.
class OneViewRuntime final : public AgentViewRuntime {
 public:
  bool register_context_observer(WebView& view) override {
    named_ = &view;
    return true;
  }
  bool names_view(const WebView& view) override { return named_ == &view; }
  bool build_extension_bootstrap(bool) override { return true; }
  bool retire_runtime(WebView&) override {
    named_ = nullptr;
    return true;
  }

 private:
  const WebView* named_ = nullptr;
};

bool suspended(WebView& view) { return (*view.as_WebView_3())->get_IsSuspended().value_or(false); }

TEST(RealAgentBrowsingContext, ATaskContextIsBuiltAttestedPlacedHiddenSuspendedResumedRetiredAndReleased) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  x11_tests::RealBrowser browser("agent-browsing-context", false);
  std::filesystem::create_directories(browser.folder("agents"));
  const std::string folder = std::filesystem::canonical(browser.folder("agents")).string();
  std::shared_ptr<Environment> environment;
  std::optional<Hr> created;
  // The profile's extensions can be listed only where the environment runs extensions at all, as the engine's do.
  EnvironmentOptions options;
  options.are_browser_extensions_enabled = true;
  (void)browser.loader().CreateCoreWebView2EnvironmentWithOptions("", folder, options,
                                                                  [&](Hr hr, std::shared_ptr<Environment> made) {
                                                                    created = hr;
                                                                    environment = std::move(made);
                                                                  });
  ASSERT_TRUE(browser.wait([&] { return created.has_value(); }, 60s));
  ASSERT_EQ(*created, S_OK);

  w32::WindowSystem& windows = browser.windows();
  const w32::HWND host = windows.CreateWindowExW(0, u"NomvelBrowserHost", u"", 0, 0, 0, 2000, 1400, w32::kNoWindow);
  RealAgentViewBuilder builder(browser);
  OneViewRuntime runtime;
  const AgentViewServices services{windows, browser.loop(), browser.loop().clock(), builder, runtime};
  AgentViewConstruction construction;
  construction.owner = AgentOwnerKind::AgentTask;
  construction.host = host;
  construction.environment = environment;
  construction.expected_name = "agent-" + nomvel::core::format_ulid(nomvel::core::new_ulid());
  construction.data_path = folder;
  construction.deadline = browser.loop().clock().now() + kAgentTaskConstructionLimit;
  // The browser loads extensions into its default profile only: the named profile lists none, and the attestation
  // that nothing but the component extensions runs in it holds.
  construction.attest = true;
  auto built = construct_agent_view(services, construction);
  ASSERT_TRUE(built.has_value()) << "code " << int(built.error());
  AgentBrowsingContext& context = *built;
  EXPECT_TRUE(check_agent_view(services, context)) << "in its profile, named by its runtime, placed hidden";
  const w32::UINT dpi = windows.GetDpiForWindow(context.view.container);
  w32::RECT client{};
  ASSERT_TRUE(windows.GetClientRect(context.view.container, &client));
  EXPECT_EQ(client, (w32::RECT{0, 0, *agent_pixel_extent(1280, dpi), *agent_pixel_extent(800, dpi)}));
  EXPECT_FALSE(windows.IsWindowVisible(context.view.container));

  // Suspended once nothing but the activity asks for it.
  context.suspension->results = {0, 0};
  std::optional<std::uint8_t> settled;
  context.suspension->pending = [&](std::uint8_t outcome) { settled = outcome; };
  EXPECT_TRUE(set_agent_view_active(services, context, false).done);
  ASSERT_TRUE(browser.wait([&] { return settled.has_value(); }));
  EXPECT_EQ(*settled, 1);
  EXPECT_TRUE(suspended(*context.view.web_view));
  const AgentSuspendState resumed = resume_agent_view(services, context);
  EXPECT_FALSE(resumed.failed);
  EXPECT_FALSE(resumed.suspended);

  EXPECT_TRUE(retire_agent_view(services, context));
  EXPECT_FALSE(retire_agent_view(services, context));
  AgentContextOwner owner{1, {}};
  context.counted = true;
  EXPECT_TRUE(release_agent_view(services, context, &owner));
  EXPECT_EQ(owner.active, 0u);
  (void)windows.DestroyWindow(host);
}

}  // namespace agent_browsing_context_x11_test
