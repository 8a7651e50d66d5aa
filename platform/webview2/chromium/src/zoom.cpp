#include "zoom.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "nomvel/platform/webview2/navigation_args.hpp"

namespace nomvel::platform::webview2::chromium {

std::string zoom_metrics(int width, int height, double device_scale, double factor) {
  if (factor == 1.0) return {};
  const auto scaled = [factor](int length) { return std::max(1, static_cast<int>(std::lround(length / factor))); };
  // The page is laid out smaller and told the larger pixel ratio; the view keeps its size on the screen and shows
  // the page's image enlarged to fill it. Without the scale and the kept size the browser shows the smaller
  // viewport at its own size in the view's corner, so nothing looks zoomed.
  return nlohmann::json{{"width", scaled(width)},
                        {"height", scaled(height)},
                        {"deviceScaleFactor", device_scale * factor},
                        {"mobile", false},
                        {"scale", factor},
                        {"dontSetVisibleSize", true}}
      .dump();
}

double zoom_step(double factor, int direction) {
  if (direction == 0) return 1.0;
  const double next = std::round((factor + (direction > 0 ? 0.1 : -0.1)) * 100) / 100;
  return std::clamp(next, kMinZoomFactor, kMaxZoomFactor);
}

ViewZoom::ViewZoom(UiLoop& loop, cdp::Connection& connection, std::string session, int width, int height)
    : loop_(loop), connection_(connection), session_(std::move(session)), width_(width), height_(height) {}

Hr ViewZoom::put(double factor) {
  if (!(factor > 0) || !std::isfinite(factor)) return E_INVALIDARG;
  // Outside the range the browser zooms in, the factor is brought into it.
  factor = std::clamp(factor, kMinZoomFactor, kMaxZoomFactor);
  if (factor == factor_) return S_OK;
  factor_ = factor;
  apply();
  // Raised on the loop, never inside the call that made the change.
  (void)loop_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->controller_ == nullptr) return;
    NoEventArgs args;
    self->handlers_.raise(*self->controller_, args);
  });
  return S_OK;
}

void ViewZoom::resized(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  if (factor_ != 1.0) apply();
}

void ViewZoom::apply() {
  const std::string metrics = zoom_metrics(width_, height_, device_scale_, factor_);
  if (metrics.empty()) {
    connection_.send(session_, "Emulation.clearDeviceMetricsOverride", "", [](cdp::Reply) {});
  } else {
    connection_.send(session_, "Emulation.setDeviceMetricsOverride", metrics, [](cdp::Reply) {});
  }
}

}  // namespace nomvel::platform::webview2::chromium
