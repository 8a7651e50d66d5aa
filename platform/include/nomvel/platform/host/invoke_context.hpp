#pragma once
// What the web-view application host hands over with every invocation of a typed command: the calling web view
// (its label and the window that holds it), the application's shared parts, and the invocation's arguments. The
// command wrappers take their host values (`caller`, `app`) from a copy of this context, never from the arguments,
// so no front-end value can stand in for them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/platform/host/managed_state.hpp"

namespace nomvel::platform::host {

// A host window as commands see it: its own label and the labels of the web views it holds.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual std::vector<std::string> webview_labels() const = 0;
};

// The window that holds a web view. The host may put the web view in another window, so the handle is taken under
// the lock, only for the moment of copying it out.
class WindowCell {
 public:
  explicit WindowCell(std::shared_ptr<Window> window) : window_(std::move(window)) {}
  std::shared_ptr<Window> window() const;
  void replace(std::shared_ptr<Window> window);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Window> window_;
};

// The application's managed state and the web view's host resources: shared by every copy of a context. The
// resources arrive with the host values that live in them.
struct ApplicationManager {
  ManagedState state;
};
struct ResourceTable {};

// The host value `app`: the application handle.
struct AppHandle {
  std::shared_ptr<ApplicationManager> manager;
};

// The host value `caller`: the calling web view together with its window.
struct WebviewWindow {
  std::shared_ptr<Window> window;
  std::string label;  // the calling web view's
};

enum class CallerRefusal : std::uint8_t { NotAWebviewWindow };
// "current webview is not a WebviewWindow"
std::string_view caller_refusal_text(CallerRefusal refusal);

// The calling web view as the host keeps it. A copy shares the window cell, the application manager and the
// resource table (and keeps them alive until it is dropped) and copies the label and the setting byte.
class InvokeContext {
 public:
  InvokeContext(std::string label, std::shared_ptr<WindowCell> window, std::shared_ptr<ApplicationManager> manager,
                std::shared_ptr<ResourceTable> resources, std::uint8_t setting);

  const std::string& label() const { return label_; }
  std::uint8_t setting() const { return setting_; }
  const std::shared_ptr<ResourceTable>& resources() const { return resources_; }
  // The window that holds the web view now.
  std::shared_ptr<Window> window() const;
  AppHandle app() const { return AppHandle{manager_}; }

 private:
  std::string label_;
  std::shared_ptr<WindowCell> window_;
  std::shared_ptr<ApplicationManager> manager_;
  std::shared_ptr<ResourceTable> resources_;
  std::uint8_t setting_ = 0;
};

// Takes `caller` from a fresh copy of the context: the window is a web-view window only when every web view it
// holds bears the window's own label, byte for byte; otherwise the command is refused before its body runs.
std::expected<WebviewWindow, CallerRefusal> read_invoke_caller(const InvokeContext& context);

// The invocation's arguments as the host delivers them: a JSON text (an object of arguments under their camelCase
// keys) or raw bytes.
struct InvokeBody {
  std::variant<std::string, std::vector<std::byte>> payload;
  bool is_bytes() const { return std::holds_alternative<std::vector<std::byte>>(payload); }
};

}  // namespace nomvel::platform::host
