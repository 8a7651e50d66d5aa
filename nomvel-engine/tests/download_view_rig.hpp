#pragma once
// A content view on the web-view fake as construction leaves it for downloads: its controller in a given window, a
// live cell, an event target and the download intake installed over the manager. Shared by the download manager's
// tests and its benchmark, so it reports a failed step as text rather than through a test framework.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/download_manager.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace download_view_rig {

struct DownloadView {
  std::shared_ptr<nomvel::platform::webview2::Environment> environment;
  nomvel::engine::ConstructedView view;
};

// The browser runs as `browser_process`. `before_intake` runs on the view before the intake is installed, as a
// handler of the browser's own would come first.
inline std::expected<DownloadView, std::string> open_download_view(
    nomvel::platform::webview2::fake::FakeWorld& world, nomvel::platform::win32::HWND window,
    std::uint32_t browser_process, const std::shared_ptr<nomvel::engine::DownloadManager>& manager,
    const nomvel::engine::ViewConstructionRequest& request, nomvel::engine::EngineEventSink events,
    const std::function<void(nomvel::platform::webview2::WebView&)>& before_intake = {}) {
  namespace wv2 = nomvel::platform::webview2;
  using namespace nomvel::engine;
  DownloadView opened;
  world.report_browser_process(browser_process);
  if (world.CreateCoreWebView2EnvironmentWithOptions(
          {}, "/profiles/default", {},
          [&](wv2::Hr, std::shared_ptr<wv2::Environment> e) { opened.environment = std::move(e); }) != wv2::S_OK) {
    return std::unexpected("the environment was refused");
  }
  world.run_until_idle();
  if (!opened.environment) return std::unexpected("no environment");
  ConstructedView& view = opened.view;
  if (opened.environment->CreateCoreWebView2Controller(
          window, [&](wv2::Hr, std::shared_ptr<wv2::Controller> c) { view.controller = std::move(c); }) != wv2::S_OK) {
    return std::unexpected("the controller was refused");
  }
  world.run_until_idle();
  if (!view.controller) return std::unexpected("no controller");
  view.web_view = *view.controller->get_CoreWebView2();
  view.cell = new_view_cell();
  view.target = std::make_shared<ViewEventTarget>();
  view.target->flag = std::make_shared<std::atomic<bool>>(true);
  view.target->events = std::move(events);
  if (before_intake) before_intake(*view.web_view);
  if (!install_download_intake(view, request, manager)) return std::unexpected("no download intake");
  return opened;
}

}  // namespace download_view_rig
