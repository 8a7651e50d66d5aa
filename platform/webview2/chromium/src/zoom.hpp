#pragma once
// A view's zoom. The protocol has no page zoom, so the layer emulates it with the device metrics: the page is laid
// out in W/z × H/z CSS pixels drawn at z device pixels each (the browser's own scale times z), so it fills the view
// z times larger, and window.devicePixelRatio reads the product. Reapplied whenever the view's size changes.

#include <memory>
#include <string>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// The factors the layer accepts, as the browser's own zoom does.
inline constexpr double kMinZoomFactor = 0.25;
inline constexpr double kMaxZoomFactor = 5.0;

// Emulation.setDeviceMetricsOverride's parameters for a view of `width` × `height` at `factor` on a screen of
// `device_scale`; none (the override cleared) at factor 1.
std::string zoom_metrics(int width, int height, double device_scale, double factor);

// The next factor of the user's zoom keys and wheel: a step of 10% in (1) or out (-1), back to 1 (0), within bounds.
double zoom_step(double factor, int direction);

class ViewZoom final : public std::enable_shared_from_this<ViewZoom> {
 public:
  ViewZoom(UiLoop& loop, cdp::Connection& connection, std::string session, int width, int height);
  void set_sender(Controller* controller) { controller_ = controller; }
  double factor() const { return factor_; }
  // E_INVALIDARG for a factor that is not above 0; others are brought into the accepted factors.
  Hr put(double factor);
  void resized(int width, int height);
  Result<EventToken> add(EventHandler<Controller, EmptyEventArgs> handler) { return handlers_.add(std::move(handler)); }
  Hr remove(EventToken token) { return handlers_.remove(token); }

 private:
  void apply();

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::string session_;
  int width_;
  int height_;
  double factor_ = 1.0;
  double device_scale_ = 1.0;
  Controller* controller_ = nullptr;
  HandlerList<Controller, EmptyEventArgs> handlers_;
};

}  // namespace nomvel::platform::webview2::chromium
