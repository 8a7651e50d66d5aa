#pragma once
// A privileged view on the page engine's fake: one environment of the privileged profile and one view in a window of
// its own.

#include <gtest/gtest.h>

#include <memory>

#include "nomvel/platform/webview2/fake/world.hpp"

namespace fake_main_view {

namespace wv = nomvel::platform::webview2;

struct FakeMainView : wv::fake::FakeWorldTest {
  std::shared_ptr<wv::Environment> environment;
  std::shared_ptr<wv::Controller> controller;
  std::shared_ptr<wv::WebView> view;

  void SetUp() override {
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/privileged", {},
                  [&](wv::Hr, std::shared_ptr<wv::Environment> made) { environment = std::move(made); }),
              wv::S_OK);
    world.run_until_idle();
    ASSERT_TRUE(environment);
    ASSERT_EQ(environment->CreateCoreWebView2Controller(
                  wv::HWND{3}, [&](wv::Hr, std::shared_ptr<wv::Controller> made) { controller = std::move(made); }),
              wv::S_OK);
    world.run_until_idle();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
  }
};

}  // namespace fake_main_view
