#pragma once
// A view's keys and the settings of its input emulations: the browser's accelerator keys (off: the layer swallows
// them), the user's zoom keys and wheel, pinch and swipe (switched for the whole browser process at its start, so a
// view only records its wish), the draggable regions of a frameless window, and default context menus.

#include <functional>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

class InputSettings final : public Settings3, public Settings5, public Settings6, public Settings9 {
 public:
  Result<bool> get_AreBrowserAcceleratorKeysEnabled() override { return browser_accelerator_keys; }
  Hr put_AreBrowserAcceleratorKeysEnabled(bool enabled) override {
    browser_accelerator_keys = enabled;
    return S_OK;
  }
  Result<bool> get_IsPinchZoomEnabled() override { return pinch_zoom; }
  Hr put_IsPinchZoomEnabled(bool enabled) override {
    pinch_zoom = enabled;
    return S_OK;
  }
  Result<bool> get_IsSwipeNavigationEnabled() override { return swipe_navigation; }
  Hr put_IsSwipeNavigationEnabled(bool enabled) override {
    swipe_navigation = enabled;
    return S_OK;
  }
  Result<bool> get_IsNonClientRegionSupportEnabled() override { return non_client_region; }
  Hr put_IsNonClientRegionSupportEnabled(bool enabled) override {
    non_client_region = enabled;
    return S_OK;
  }
  Result<bool> get_IsZoomControlEnabled() { return zoom_control; }
  Hr put_IsZoomControlEnabled(bool enabled) {
    zoom_control = enabled;
    return S_OK;
  }
  Result<bool> get_AreDefaultContextMenusEnabled() { return context_menus ? context_menus() : true; }
  Hr put_AreDefaultContextMenusEnabled(bool enabled) {
    if (set_context_menus) set_context_menus(enabled);
    return S_OK;
  }

  // WebView2's defaults.
  bool browser_accelerator_keys = true;
  bool zoom_control = true;
  bool pinch_zoom = true;
  bool swipe_navigation = true;
  bool non_client_region = false;
  std::function<bool()> context_menus;
  std::function<void(bool)> set_context_menus;
};

}  // namespace nomvel::platform::webview2::chromium
