// Parent moves and bounds of hosted web views under their reentrancy guards.

#include "nomvel/webview_host/webview_parent.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "nomvel/webview_host/host_windows.hpp"

namespace nomvel::webview_host {

namespace {

WebViewHostError last_win32_error() { return WebViewHostError::webview2(wv::HRESULT_FROM_WIN32(w32::GetLastError())); }

std::uint32_t clamp_extent(std::int64_t extent) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(extent, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::int32_t clamp_position(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

WebViewBounds bounds_of(const w32::RECT& rect, std::int64_t x, std::int64_t y) {
  return WebViewBounds{clamp_position(x), clamp_position(y),
                       clamp_extent(static_cast<std::int64_t>(rect.right) - rect.left),
                       clamp_extent(static_cast<std::int64_t>(rect.bottom) - rect.top)};
}

}  // namespace

std::expected<void, WebViewHostError> reparent_webview(HostedWebView& view, w32::HWND new_parent) {
  auto parent = view.parent.try_borrow_mut();
  if (!parent) return std::unexpected(WebViewHostError::webview2(wv::E_UNEXPECTED, kParentReentrantText));
  const w32::HWND old_parent = *parent;
  if (new_parent == old_parent) return {};

  if (view.child) {
    if (host_win32::SetParent(view.container, new_parent) == w32::kNoWindow) {
      return std::unexpected(last_win32_error());
    }
    *parent = new_parent;
    return {};
  }

  auto native = view.native.try_borrow_mut();
  if (!native) return std::unexpected(WebViewHostError::webview2(wv::E_UNEXPECTED, kCleanupReentrantText));
  if (!native->container) return std::unexpected(WebViewHostError::webview2(wv::E_UNEXPECTED));
  ContainerWindow& record = *native->container;
  if (host_win32::SetParent(view.container, new_parent) == w32::kNoWindow) return std::unexpected(last_win32_error());
  auto installed = install_parent_subclass(new_parent, view.controller);
  if (!installed) {
    // The view never follows a parent it has no subclass on: back where it was.
    (void)host_win32::SetParent(view.container, old_parent);
    return std::unexpected(WebViewHostError::webview2(installed.error()));
  }
  record.parent_subclasses.push_back(std::move(*installed));
  record.pending_steps[static_cast<std::size_t>(WebView2CleanupStep::ParentSubclass)] = true;
  *parent = new_parent;
  // A subclass that will not come off stays in the record, where the container's cleanup retries it.
  if (auto removed = remove_parent_subclasses_of(record, old_parent); !removed) {
    const std::int32_t code = removed.error();
    return std::unexpected(WebViewHostError::webview2(
        code == 0 ? wv::WIN32_FAILURE_WITHOUT_ERROR : wv::Hr{static_cast<std::uint32_t>(code)}));
  }
  const auto size = client_size(new_parent);
  if (!size) return std::unexpected(WebViewHostError::webview2(size.error()));
  return place_webview(view.container, *view.controller, size->first, size->second, 0, 0);
}

std::expected<WebViewBounds, WebViewHostError> webview_bounds(HostedWebView& view) {
  if (view.child) {
    w32::RECT rect;
    if (host_win32::GetClientRect(view.container, &rect) == w32::FALSE) return std::unexpected(last_win32_error());
    const auto parent = view.parent.try_borrow();
    if (!parent) return std::unexpected(WebViewHostError::webview2(wv::E_UNEXPECTED, kParentReentrantText));
    std::array<w32::POINT, 1> corner{w32::POINT{rect.left, rect.top}};
    (void)host_win32::MapWindowPoints(view.container, *parent, corner);
    return bounds_of(rect, corner[0].x, corner[0].y);
  }
  if (!view.controller) return std::unexpected(WebViewHostError::webview2(wv::E_POINTER));
  const auto rect = view.controller->get_Bounds();
  if (!rect) return std::unexpected(WebViewHostError::webview2(rect.error()));
  return bounds_of(*rect, 0, 0);
}

std::expected<void, WebViewHostError> place_webview(w32::HWND container, wv::Controller& controller,
                                                    std::int32_t width, std::int32_t height, std::int32_t x,
                                                    std::int32_t y) {
  if (const wv::Hr hr = controller.put_Bounds(w32::RECT{0, 0, width, height}); hr.failed()) {
    return std::unexpected(WebViewHostError::webview2(hr));
  }
  if (host_win32::SetWindowPos(container, w32::kNoWindow, x, y, width, height,
                               w32::SWP_ASYNCWINDOWPOS | w32::SWP_NOACTIVATE | w32::SWP_NOZORDER) == w32::FALSE) {
    return std::unexpected(last_win32_error());
  }
  return {};
}

}  // namespace nomvel::webview_host
