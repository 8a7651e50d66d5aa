#pragma once
// A fake WebView2 runtime with one environment, one controller and its web view, made at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_content_policy.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace fake_runtime {

namespace wv2 = nomvel::platform::webview2;

struct FakeRuntime {
  wv2::fake::FakeWorld world;
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> view;

  FakeRuntime() {
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {},
                  [&](wv2::Hr, std::shared_ptr<wv2::Environment> e) { environment = std::move(e); }),
              wv2::S_OK);
    world.run_until_idle();
    EXPECT_EQ(environment->CreateCoreWebView2Controller(
                  wv2::HWND{7}, [&](wv2::Hr, std::shared_ptr<wv2::Controller> c) { controller = std::move(c); }),
              wv2::S_OK);
    world.run_until_idle();
    view = *controller->get_CoreWebView2();
  }
};

// An environment of the world (of the user-data folder `folder`, a browser context with a cookie store of its own)
// and one controller in it, made on the loop as view construction makes them; none when either creation failed. The
// environment goes to `environment_out` when one is given.
inline std::shared_ptr<wv2::Controller> make_fake_controller(
    wv2::fake::FakeWorld& world, const std::string& folder = "/profiles/default",
    std::shared_ptr<wv2::Environment>* environment_out = nullptr) {
  std::shared_ptr<wv2::Environment> environment;
  (void)world.CreateCoreWebView2EnvironmentWithOptions(
      {}, folder, {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> made) { environment = made; });
  world.run_until_idle();
  if (environment_out != nullptr) *environment_out = environment;
  if (!environment) return nullptr;
  std::shared_ptr<wv2::Controller> controller;
  (void)environment->CreateCoreWebView2Controller(
      wv2::HWND{7}, [&](wv2::Hr, std::shared_ptr<wv2::Controller> made) { controller = std::move(made); });
  world.run_until_idle();
  return controller;
}

// A built content view of the fake: a controller of `environment` in or out of private mode with its web view, as
// the web-view layer hands it to construction; the error text when no controller came.
inline std::expected<nomvel::engine::BuiltContentView, std::string> build_fake_content_view(
    wv2::fake::FakeWorld& world, const std::shared_ptr<wv2::Environment>& environment, wv2::HWND parent,
    bool in_private) {
  std::shared_ptr<wv2::Controller> controller;
  auto ten = *environment->as_Environment10();
  wv2::ControllerOptions options = *ten->CreateCoreWebView2ControllerOptions();
  options.is_in_private_mode_enabled = in_private;
  EXPECT_EQ(ten->CreateCoreWebView2ControllerWithOptions(
                parent, options, [&](wv2::Hr, std::shared_ptr<wv2::Controller> c) { controller = std::move(c); }),
            wv2::S_OK);
  world.run_until_idle();
  if (!controller) return std::unexpected(std::string("no controller"));
  nomvel::engine::BuiltContentView built;
  built.controller = controller;
  built.web_view = *controller->get_CoreWebView2();
  built.environment = environment;
  return built;
}

// The two data roots of the construction tables as real folders in `base`.
inline void make_data_roots(nomvel::engine::ViewConstructionTables& tables, const std::filesystem::path& base) {
  tables.private_data_root = (base / "private").string();
  tables.persistent_data_root = (base / "profiles").string();
  std::filesystem::create_directory(tables.private_data_root);
  std::filesystem::create_directory(tables.persistent_data_root);
}

// As the web-view layer treats a built view's navigations: each is refused first and let through by the view's
// navigation handler, when the build has one.
inline void let_handler_decide_navigations(const std::expected<nomvel::engine::BuiltContentView, std::string>& built,
                                           const nomvel::engine::ContentViewBuild& build) {
  if (!built || !build.handlers.navigation) return;
  EXPECT_TRUE(built->web_view->add_NavigationStarting(
      [decide = build.handlers.navigation](wv2::WebView&, wv2::NavigationStartingEventArgs& args) {
        const auto uri = args.get_Uri();
        return args.put_Cancel(!uri || !decide(*uri));
      }));
}

// A builder over the fake world whose browser is this process: no extension bootstrap, the process id as the
// environment's and every controller's browser process, and `Navigate` for the first document. `build_in` builds
// in the captured environment, or in a new one of the data folder, after the construction hook saw it, hidden and
// at the request's bounds when it names them.
class FakeProcessBuilder : public nomvel::engine::ContentViewBuilder {
 public:
  wv2::fake::FakeWorld world;

  std::expected<nomvel::engine::BootstrapHold, nomvel::engine::BootstrapRefusal> run_native_extension_bootstrap(
      const nomvel::engine::ViewConstructionRequest&, const std::string&) override {
    return nomvel::engine::BootstrapHold{};
  }
  std::uint32_t environment_browser_process(wv2::Environment&) override {
    return static_cast<std::uint32_t>(::getpid());
  }
  std::expected<std::uint32_t, std::string> read_controller_process(nomvel::engine::BuiltContentView&) override {
    return static_cast<std::uint32_t>(::getpid());
  }
  std::expected<std::shared_ptr<wv2::Environment>, std::string> start_environment(
      const nomvel::engine::ViewConstructionRequest&, const std::string& data_path) override {
    std::shared_ptr<wv2::Environment> environment;
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        {}, data_path, {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> made) { environment = std::move(made); });
    world.run_until_idle();
    if (!environment) return std::unexpected(std::string("no environment"));
    return environment;
  }
  std::expected<void, std::string> navigate_view(nomvel::engine::BuiltContentView& view,
                                                 const std::string& url) override {
    if (view.web_view->Navigate(url) != wv2::S_OK) return std::unexpected(std::string("navigate refused"));
    return {};
  }

 protected:
  std::expected<nomvel::engine::BuiltContentView, std::string> build_in(
      const nomvel::engine::ViewConstructionRequest& request, const nomvel::engine::ContentViewBuild& build) {
    auto environment = build.captured;
    if (!environment) {
      EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                    {}, build.data_path, {},
                    [&](wv2::Hr, std::shared_ptr<wv2::Environment> made) { environment = std::move(made); }),
                wv2::S_OK);
      world.run_until_idle();
    }
    if (build.hook) build.hook(environment);
    auto built = build_fake_content_view(world, environment, request.target_window, request.storage.is_private());
    // Hidden, as the layer builds every view, and placed where the request puts it (the fake's windows are at 96
    // DPI).
    if (built) EXPECT_EQ(built->controller->put_IsVisible(false), wv2::S_OK);
    if (built && request.bounds) {
      const auto& [x, y, width, height] = *request.bounds;
      EXPECT_EQ(built->controller->put_Bounds(wv2::RECT{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                        static_cast<std::int32_t>(x + width),
                                                        static_cast<std::int32_t>(y + height)}),
                wv2::S_OK);
    }
    return built;
  }
};

// The web-view layer over the fake as the host's own agent and Work views use it: each build records its data
// folder, and the view's navigations are decided by its navigation handler.
class LayerBuilder final : public FakeProcessBuilder {
 public:
  std::vector<std::string> built_paths;
  // The data folders of the profile bootstraps' views, which load nothing and so decide no navigation.
  std::vector<std::string> bootstrap_paths;
  // When set, the container window each view is built in, made inside the request's window, as the real layer
  // makes one.
  std::function<wv2::HWND(wv2::HWND)> container;
  std::expected<nomvel::engine::BuiltContentView, std::string> build_view(
      const nomvel::engine::ViewConstructionRequest& request, const nomvel::engine::ContentViewBuild& build) override {
    if (!build.handlers.navigation) {
      bootstrap_paths.push_back(build.data_path);
      return build_in(request, build);
    }
    built_paths.push_back(build.data_path);
    nomvel::engine::ViewConstructionRequest contained = request;
    if (container) contained.target_window = container(request.target_window);
    auto built = build_in(contained, build);
    let_handler_decide_navigations(built, build);
    return built;
  }
};

// A rule engine that blocks every request to one of its hosts.
class ListedHosts final : public nomvel::engine::RequestRuleEngine {
 public:
  explicit ListedHosts(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}
  bool blocks(const nomvel::engine::BlockerRequest& request) const override {
    const auto host = nomvel::core::blocker::parse_http_url_text(request.url);
    return host && std::ranges::find(hosts_, *host) != hosts_.end();
  }

 private:
  std::vector<std::string> hosts_;
};

// The view's page asks for an image at `url`: how the fake served it.
inline wv2::fake::ServedRequest served_image(wv2::fake::FakeWorld& world, wv2::WebView& web_view, std::string url) {
  world.page_request(web_view, std::move(url), wv2::WebResourceContext::IMAGE);
  world.run_until_idle();
  const auto& served = world.served(web_view);
  return served.empty() ? wv2::fake::ServedRequest{} : served.back();
}

}  // namespace fake_runtime
