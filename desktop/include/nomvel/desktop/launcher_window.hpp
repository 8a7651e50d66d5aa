#pragma once
// The launcher's window: the shared panel presented over the browser window it serves. Each presentation takes the
// scope (window, profile, active space) the shell reported last for a browser window, advances the generation its
// searches and runs carry, and shows the panel; the presentation ends when the person dismisses it, when a chosen
// result's operation is processed, or when a command the launcher ran was carried out at once.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/ipc/launcher.hpp"

namespace nomvel::app {
class ShellActorHandle;
}

namespace nomvel::desktop {

class LauncherWindow final : public PanelHostWindow {
 public:
  struct Surface {
    // Shows the panel with the presentation's JSON detail and gives it the keyboard; false when it is not there.
    std::function<bool(std::string detail)> show;
    std::function<void()> hide;
    // Told when a presentation starts (the served window and its generation) and when it ends (none).
    std::function<void(std::optional<std::uint64_t> window, std::uint64_t generation)> followed = {};
  };
  using ScopeSource = std::function<std::optional<NewTabSearchState::Scope>()>;

  LauncherWindow(std::shared_ptr<LauncherSession> session, ScopeSource scope, Surface surface);

  // Presents the launcher over the window of the last reported scope; false without a scope or a panel.
  bool present();
  // Ends the presentation and hides the panel; nothing when it is not presented.
  void dismiss();
  // Presents a launcher that is not presented, dismisses one that is.
  bool toggle();
  bool presented() const;
  // A command the launcher ran went to the shell under `token`, an admission of its own: the presentation ends once
  // that operation is processed, as it does for a run under the launcher's own token. Nothing when not presented.
  void await_command(std::string token);
  // A processed operation: when it is the run or the command the launcher waits for, the presentation ends. True
  // when it was.
  bool operation_processed(std::string_view token);

  // The window the launcher serves while presented.
  std::optional<std::uint64_t> panel_host_window() const override;

 private:
  std::shared_ptr<LauncherSession> session_;
  ScopeSource scope_;
  Surface surface_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> served_;
  std::optional<std::string> command_;
  // The operations processed while presented, the latest last, for a command whose admission comes back after them.
  static constexpr std::size_t kRememberedOutcomes = 16;
  std::deque<std::string> processed_;
  std::uint64_t generation_ = 0;
};

// The tab switcher the panel shows: the session the shell reported open, which a step of its window acts on; a step
// of another window (or with none open) opens a new session. The person's intents are handed on only while their
// session is the open one, to its window.
class TabSwitcherPanel {
 public:
  struct Step {
    std::uint64_t session = 0;
    bool opens = false;  // a new session: the shell is asked to open it
  };
  explicit TabSwitcherPanel(LauncherWindow::Surface surface);

  // None once the session numbers ran out.
  std::optional<Step> begin_step(std::uint64_t window);
  // The shell did not take the opening of `session`.
  void open_refused(std::uint64_t session);
  // The window of `session` while it is the open one.
  std::optional<std::uint64_t> window_of(std::uint64_t session) const;
  // The shell's report: the switcher's state (the panel shows it), or none once it ended (the panel hides).
  void follow(std::uint64_t window, std::uint64_t session, const ipc::TabSwitcherState* state);

 private:
  struct Open {
    std::uint64_t window = 0;
    std::uint64_t session = 0;
  };
  LauncherWindow::Surface surface_;
  mutable std::mutex mutex_;
  std::optional<Open> open_;
  std::uint64_t last_session_ = 0;
};

// Opens the switcher of `window` in the panel, or steps the one open there (`reverse`: backwards), through the
// shell's switcher messages; false when none was sent.
bool step_panel_tab_switcher(const app::ShellActorHandle& shell, TabSwitcherPanel& switcher, std::uint64_t window,
                             bool reverse);

// The JSON detail the panel is shown with: {"generation":"<decimal>","window":"<id>"}.
std::string launcher_presentation_detail(std::uint64_t generation, std::string_view window);

}  // namespace nomvel::desktop
