/*
 * Shows native popup menus over host windows named by label, and answers size, scale and pointer
 * queries for them. Every call looks its window up afresh, so a missing or closed one yields an
 * empty result or false. Entries with a predefined action get a prefixed id before the menu goes
 * up. The menu's completion recognizes that prefix, carries the action out on the window or
 * through the editing runner, and reports no id; other ids reach the caller unchanged.
 */
#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/platform/host/webview_windows.hpp"

namespace nomvel::platform::host {

namespace window_menus {

// Where a predefined entry's id lives while its menu is up: no command id holds a colon.
constexpr std::string_view kPredefinedId = "predefined:";
constexpr std::string_view kMinimize = "minimize";
constexpr std::string_view kMaximize = "maximize";
constexpr std::string_view kClose = "close";
// Only these names reach the editing runner; a predefined name that is neither here nor one of the
// three above does nothing when picked.
constexpr std::array<std::string_view, 6> kEditing = {"undo", "redo", "cut", "copy", "paste", "selectAll"};

// Replaces whatever id the entry had and descends into submenus, so "minimize" at any depth
// becomes "predefined:minimize".
void mark_predefined(std::vector<MenuItem>& items) {
  for (MenuItem& item : items) {
    if (!item.predefined.empty()) item.id = std::string(kPredefinedId) + item.predefined;
    mark_predefined(item.submenu);
  }
}

class HostWindowMenus final : public WindowMenus {
 public:
  HostWindowMenus(std::function<const HostWindows*()> windows, std::shared_ptr<NativeUi> ui,
                  EditingCommandRunner editing)
      : windows_(std::move(windows)), ui_(std::move(ui)), editing_(std::move(editing)) {}

  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) override {
    const auto window = find(label);
    return window ? window->inner_size() : std::nullopt;
  }
  std::optional<double> scale_factor(std::string_view label) override {
    const auto window = find(label);
    if (!window) return std::nullopt;
    return window->scale_factor();
  }
  bool popup_menu(std::string_view label, double x, double y, std::vector<MenuItem> items,
                  MenuCompletion completion) override {
    const auto window = find(label);
    if (!window || !ui_) return false;
    mark_predefined(items);
    // The menu holds its window weakly, so an open menu does not keep the window alive; a choice
    // made after it is gone performs no action.
    return ui_->popup_menu(
        window->handle(), x, y, std::move(items),
        [window = std::weak_ptr<HostWindow>(window), editing = editing_, completion = std::move(completion)](
            std::optional<std::string> id) mutable {
          if (id && id->starts_with(kPredefinedId)) {
            const auto shown = window.lock();
            const std::string_view predefined = std::string_view(*id).substr(kPredefinedId.size());
            if (shown && predefined == kMinimize) {
              static_cast<void>(shown->minimize());
            } else if (shown && predefined == kMaximize) {
              static_cast<void>(shown->toggle_maximized());
            } else if (shown && predefined == kClose) {
              static_cast<void>(shown->request_close());
            } else if (shown && editing && std::ranges::find(kEditing, predefined) != kEditing.end()) {
              static_cast<void>(editing(predefined));
            }
            // `predefined` points into the characters of `id`, so this reset has to follow its
            // last use. It also runs when no action was taken.
            id.reset();
          }
          if (completion) completion(std::move(id));
        });
  }
  std::optional<std::pair<double, double>> pointer_position(std::string_view label) override {
    const auto window = find(label);
    if (!window || !ui_) return std::nullopt;
    return ui_->pointer_position(window->handle());
  }

 private:
  std::shared_ptr<HostWindow> find(std::string_view label) const {
    const HostWindows* windows = windows_ ? windows_() : nullptr;
    if (windows == nullptr) return nullptr;
    // A closed window can still be listed, so it is treated like an unknown label.
    auto window = windows->window(label);
    return window && !window->closed() ? window : nullptr;
  }
  // Asked on each lookup instead of stored as a pointer; it may be empty or return null, and both
  // count as no window.
  std::function<const HostWindows*()> windows_;
  std::shared_ptr<NativeUi> ui_;
  EditingCommandRunner editing_;
};

}  // namespace window_menus

// Editing names and unknown names give an empty view.
std::string_view predefined_window_entry_text(std::string_view predefined) {
  if (predefined == window_menus::kMinimize) return "Minimize";
  if (predefined == window_menus::kMaximize) return "Maximize";
  if (predefined == window_menus::kClose) return "Close";
  return {};
}

std::shared_ptr<WindowMenus> host_window_menus(std::function<const HostWindows*()> windows,
                                               std::shared_ptr<NativeUi> ui, EditingCommandRunner editing) {
  return std::make_shared<window_menus::HostWindowMenus>(std::move(windows), std::move(ui), std::move(editing));
}

}  // namespace nomvel::platform::host
