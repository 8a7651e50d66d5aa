#pragma once
// A hosted web view's parent side: moving it to another parent window and reading or writing its bounds. WebView2
// and window-message callbacks can reach these operations while one of them runs; each holds a guard over the cell
// it changes and answers a reentrant call with E_UNEXPECTED and a fixed text, never by waiting.

#include <cstdint>
#include <expected>
#include <memory>

#include "nomvel/base/borrow_cell.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/types.hpp"
#include "nomvel/webview_host/container_window.hpp"
#include "nomvel/webview_host/host_error.hpp"

namespace nomvel::webview_host {

inline constexpr std::string_view kParentReentrantText = "WebView parent is being updated reentrantly";
inline constexpr std::string_view kCleanupReentrantText = "WebView cleanup is running reentrantly";

// What the parent operations use of a web view.
struct HostedWebView {
  w32::HWND container = w32::kNoWindow;
  std::shared_ptr<wv::Controller> controller;
  // True for a view at explicit bounds in its parent; false for one that fills its parent and follows its size.
  bool child = true;
  base::BorrowCell<w32::HWND> parent{w32::kNoWindow};  // the parent guard
  base::BorrowCell<WebViewNative> native;              // the cleanup guard: the container record and the gates
};

// Physical pixels: the position in the parent's client area, the size of the view.
struct WebViewBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WebViewBounds&, const WebViewBounds&) = default;
};

std::expected<void, WebViewHostError> reparent_webview(HostedWebView& view, w32::HWND new_parent);
std::expected<WebViewBounds, WebViewHostError> webview_bounds(HostedWebView& view);
// The controller at (0, 0, width, height), then the container at (x, y) with that size, without activation.
std::expected<void, WebViewHostError> place_webview(w32::HWND container, wv::Controller& controller,
                                                    std::int32_t width, std::int32_t height, std::int32_t x,
                                                    std::int32_t y);

}  // namespace nomvel::webview_host
