#pragma once
// A fake WebView2 runtime with one environment, one controller and its web view, made at once.

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "nomvel/engine/view_construction.hpp"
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

}  // namespace fake_runtime
