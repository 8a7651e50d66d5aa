#pragma once
// One view of the web-view fake in a child window of a stage window, on the stage's UI loop: the fake's loop and
// clock drive the timers and the windows.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "nomvel/platform/webview2/fake/world.hpp"
#include "stage_rig.hpp"

namespace fake_view_rig {

namespace w32 = nomvel::platform::win32;
namespace wv2 = nomvel::platform::webview2;

struct FakeViewRig {
  nomvel::platform::webview2::fake::FakeWorld world;
  stage_rig::StageThread ui{world.loop()};
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> webview;
  w32::HWND view_window = w32::kNoWindow;

  FakeViewRig() {
    view_window =
        ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD, 0, 0, 400, 300, ui.stage_window);
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        {}, "/profiles/default", {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> made) { environment = made; });
    world.run_until_idle();
    EXPECT_TRUE(environment);
    (void)environment->CreateCoreWebView2Controller(
        view_window, [&](wv2::Hr, std::shared_ptr<wv2::Controller> made) { controller = std::move(made); });
    world.run_until_idle();
    EXPECT_TRUE(controller);
    webview = *controller->get_CoreWebView2();
  }

  // The stage's cover entry of a view.
  std::optional<nomvel::engine::PaintCoverEntry> cover_entry(nomvel::engine::ViewKey view) {
    auto s = ui.stage->try_borrow();
    const auto it = s->covers.find(view);
    return it == s->covers.end() ? std::nullopt : std::optional(it->second);
  }
};

}  // namespace fake_view_rig
