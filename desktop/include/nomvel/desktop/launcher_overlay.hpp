#pragma once
// The overlay panel of the running program: the launcher presented in the "panel" web view, as the panel's own
// commands see it through the overlay's shared record. The record follows the launcher's presentation and the tab
// switcher shown in the panel; the panel's intents present or dismiss the launcher, or open a tool in the window it
// served; its content height sizes the panel window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/launcher.hpp"

namespace nomvel::platform::host {
class HostWindow;
}

namespace nomvel::desktop {

class LauncherWindow;

// The UI command that opens a tool of the panel's open intent; none for a tool that has no command of its own.
std::optional<std::string_view> panel_tool_command(ipc::ToolKind tool);

class LauncherOverlay final : public PanelSurface {
 public:
  // The panel window, on the UI thread: its inner height in device pixels with its scale (none while it is not
  // there), and a new inner height in device pixels.
  struct PanelWindow {
    std::function<std::optional<WindowSize>()> size;
    std::function<void(double height)> resize;
  };
  // Runs a UI command for a browser window.
  using RunCommand = std::function<void(std::uint64_t window, std::string_view id)>;

  LauncherOverlay(std::shared_ptr<LauncherWindow> launcher, RunCommand run, PanelWindow window);

  // A launcher presented before the panel's document was ready is presented again: the document missed it.
  void present_panel() override;
  // Search presents the launcher, dismiss puts it away, open puts it away and opens the tool in the window the
  // launcher served. The hidden renderer's idle report changes nothing here.
  void apply_panel_intent(const ipc::PanelIntent& intent) override;
  std::optional<WindowSize> panel_window_size() const override;
  void resize_panel_window(double height) override;

 private:
  std::shared_ptr<LauncherWindow> launcher_;
  RunCommand run_;
  PanelWindow window_;
};

// The panel window the function gives (null while there is none), sized in its own device pixels and keeping its
// width.
LauncherOverlay::PanelWindow host_panel_window(std::function<std::shared_ptr<platform::host::HostWindow>()> panel);

// The launcher's presentation in the overlay's state: visible for the served window with the presentation's
// session, or hidden (none). Each change starts a new revision; a revision counter at its end leaves the panel
// hidden with its error set.
void follow_launcher_presentation(OverlayState& overlay, std::optional<std::uint64_t> window,
                                  std::uint64_t session);
// The tab switcher shown in the panel for `window`, or none once it ended.
void follow_panel_switcher(OverlayState& overlay, std::uint64_t window, const ipc::TabSwitcherState* state);

}  // namespace nomvel::desktop
