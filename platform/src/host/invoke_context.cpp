/*
 * Gives an invoke handler the window its call belongs to, by way of a shared, mutex-guarded cell
 * whose window can be exchanged while contexts still point to the cell. read_invoke_caller builds
 * on this and accepts a caller only if its window lists no web view with a label other than the
 * window's own.
 */
#include "nomvel/platform/host/invoke_context.hpp"

namespace nomvel::platform::host {

// The returned copy keeps the window alive even if replace runs right after.
std::shared_ptr<Window> WindowCell::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

void WindowCell::replace(std::shared_ptr<Window> window) {
  std::shared_ptr<Window> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(window_, std::move(window));
  }
  // The old window is released outside the lock: its last holder may run its teardown here.
}

std::string_view caller_refusal_text(CallerRefusal refusal) {
  switch (refusal) {
    case CallerRefusal::NotAWebviewWindow: return "current webview is not a WebviewWindow";
  }
  // Reached only for a value outside the enumerators.
  return "current webview is not a WebviewWindow";
}

InvokeContext::InvokeContext(std::string label, std::shared_ptr<WindowCell> window,
                             std::shared_ptr<ApplicationManager> manager, std::shared_ptr<ResourceTable> resources,
                             std::uint8_t setting)
    : label_(std::move(label)),
      window_(std::move(window)),
      manager_(std::move(manager)),
      resources_(std::move(resources)),
      setting_(setting) {}

std::shared_ptr<Window> InvokeContext::window() const { return window_ ? window_->window() : nullptr; }

std::expected<WebviewWindow, CallerRefusal> read_invoke_caller(const InvokeContext& context) {
  const InvokeContext copy = context;
  auto window = copy.window();
  // A web view that no window holds is no web-view window either.
  if (!window) return std::unexpected(CallerRefusal::NotAWebviewWindow);
  const std::string own = window->label();
  // A window "main" with web views "main" and "side" is refused; one that lists no web views
  // passes.
  for (const auto& label : window->webview_labels()) {
    if (label != own) return std::unexpected(CallerRefusal::NotAWebviewWindow);
  }
  return WebviewWindow{std::move(window), copy.label()};
}

}  // namespace nomvel::platform::host
