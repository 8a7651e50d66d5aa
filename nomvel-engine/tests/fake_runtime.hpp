#pragma once
// A fake WebView2 runtime with one environment, one controller and its web view, made at once.

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace fake_runtime
