#pragma once
// The overlay panel of the running program: the launcher presented in the "panel" web view, as the panel's own
// commands see it through the overlay's shared record. The record follows the launcher's presentation and the tab
// switcher shown in the panel; the panel's intents present or dismiss the launcher, or open a tool in the window it
// served; its content height sizes the panel window.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/launcher.hpp"

namespace nomvel::platform::host {
class HostWindow;
}

namespace nomvel::desktop {

class LauncherWindow;

// The diagnostic line of a renderer that would not suspend the hidden panel's page, followed by its status.
inline constexpr std::string_view kLauncherSuspendRefused = "launcher: suspend refused status=";

// The UI command that opens a tool of the panel's open intent; none for a tool that has no command of its own.
std::optional<std::string_view> panel_tool_command(ipc::ToolKind tool);

class LauncherOverlay final : public PanelSurface {
 public:
  // The panel window, on the UI thread: its inner height in device pixels with its scale (none while it is not
  // there), and a new inner height in device pixels.
  struct PanelWindow {
    std::function<std::optional<WindowSize>()> size;
    std::function<void(double height)> resize;
    // Hides the panel's page from its renderer and asks the renderer to suspend it; `done` is told once, with the
    // renderer's status when it refused (or the request failed) and none when the page is suspended. False when the
    // request could not be made: `done` is then never told.
    using SuspendDone = std::move_only_function<void(std::optional<std::string> refused)>;
    std::function<bool(SuspendDone done)> suspend = {};
    // Resumes the renderer and makes the page visible to it again.
    std::function<void()> wake = {};
    std::function<void(std::string_view line)> log = {};
    // The panel's document reported ready: what asked to be shown before it was there is shown now.
    std::function<void()> ready = {};
  };
  // Runs a UI command for a browser window.
  using RunCommand = std::function<void(std::uint64_t window, std::string_view id)>;

  LauncherOverlay(std::shared_ptr<LauncherWindow> launcher, RunCommand run, PanelWindow window);

  // A launcher presented before the panel's document was ready is presented again: the document missed it. Then
  // the window's `ready` runs.
  void present_panel() override;
  // Search presents the launcher, dismiss puts it away, open puts it away and opens the tool in the window the
  // launcher served. The page's idle report suspends the hidden panel's renderer: only for the revision of the
  // launcher's current state, hidden, and not while a suspension is under way or a question of the unsaved-changes
  // guard is open. Once the renderer answered (or could not be asked), a launcher presented meanwhile, or a
  // question opened meanwhile, wakes it again.
  void apply_panel_intent(const ipc::PanelIntent& intent) override;
  bool suspending() const;
  std::optional<WindowSize> panel_window_size() const override;
  void resize_panel_window(double height) override;

 private:
  void suspend_idle_panel(const ipc::panel_intent::Idle& idle);

  std::shared_ptr<LauncherWindow> launcher_;
  RunCommand run_;
  PanelWindow window_;
  // Shared with the suspension's follow-up, which may come after the overlay.
  struct Suspension {
    std::mutex mutex;
    bool suspending = false;
  };
  std::shared_ptr<Suspension> suspension_ = std::make_shared<Suspension>();
};

// Resumes the panel's renderer and makes its page visible to it, before the panel shows anything; the UI thread.
void wake_panel_page(platform::host::HostWindow& panel);

// The panel window the function gives (null while there is none), sized in its own device pixels and keeping its
// width; its page suspended through the web view in a task `post` hands the UI loop, and woken; the refusals
// written to the diagnostic log.
LauncherOverlay::PanelWindow host_panel_window(std::function<std::shared_ptr<platform::host::HostWindow>()> panel,
                                               std::function<bool(std::move_only_function<void()>)> post);

// The launcher's presentation in the overlay's state: visible for the served window with the presentation's
// session, or hidden (none). Each change starts a new revision; a revision counter at its end leaves the panel
// hidden with its error set.
void follow_launcher_presentation(OverlayState& overlay, std::optional<std::uint64_t> window,
                                  std::uint64_t session);
// The tab switcher shown in the panel for `window`, or none once it ended.
void follow_panel_switcher(OverlayState& overlay, std::uint64_t window, const ipc::TabSwitcherState* state);
// The panel of the current presentation was put on the screen (UI thread, as it is mapped and given the focus).
void note_panel_shown(OverlayState& overlay);

}  // namespace nomvel::desktop
