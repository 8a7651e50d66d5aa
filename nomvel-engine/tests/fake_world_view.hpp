#pragma once
// One web view of the web-view fake for the engine's tests: an environment, a controller on a made-up parent window
// and its web view, each made through the fake's own completions.

#include <gtest/gtest.h>

#include <memory>

#include "nomvel/platform/webview2/fake/world.hpp"

namespace fake_world_view {

namespace wv2 = nomvel::platform::webview2;

struct FakeWorldView {
  wv2::fake::FakeWorld world;
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> web_view;

  FakeWorldView() {
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        {}, "/profiles/default", {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> made) { environment = made; });
    world.run_until_idle();
    EXPECT_TRUE(environment);
    if (!environment) return;
    (void)environment->CreateCoreWebView2Controller(
        wv2::HWND{7}, [&](wv2::Hr, std::shared_ptr<wv2::Controller> made) { controller = std::move(made); });
    world.run_until_idle();
    EXPECT_TRUE(controller);
    if (controller) web_view = *controller->get_CoreWebView2();
  }
};

}  // namespace fake_world_view
