#pragma once
// The launcher's window: the shared panel presented over the browser window it serves. Each presentation takes the
// scope (window, profile, active space) the shell reported last for a browser window, advances the generation its
// searches and runs carry, and shows the panel; the presentation ends when the person dismisses it, when a chosen
// result's operation is processed, or when a command the launcher ran was carried out at once.

#include <chrono>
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
#include "nomvel/ipc/lib.hpp"

namespace nomvel::app {
class ShellActorHandle;
}
namespace nomvel::platform {
class UiLoop;
}

namespace nomvel::desktop {

// The start-up failure of a panel that could not be built, followed by the reason.
inline constexpr std::string_view kLauncherConstructionFailed = "launcher construction failed: ";

class PendingPanelIntents;
// A panel that could not be built: the intents and edits waiting for it are dropped (nothing will run them), and the
// start-up failure's text names why.
std::string abandon_panel_construction(PendingPanelIntents* intents, WaitingLauncherEdits* edits,
                                       std::string_view error);

// The browser window a scope's window id names: the shell numbers its windows from 1, so any other text names none.
std::optional<std::uint64_t> served_window_number(std::string_view text);

// Where a launcher's counters stand before its first presentation: the generation its sessions carry and the
// revision of its panel state.
struct LauncherCounters {
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
};

class LauncherWindow final : public PanelHostWindow {
 public:
  struct Surface {
    // Shows the panel with the presentation's JSON detail and gives it the keyboard; false when it is not there.
    std::function<bool(std::string detail)> show;
    std::function<void()> hide;
    // Tells the panel the launcher's state without showing it; false when it is not there.
    std::function<bool(const ipc::PanelState& state)> post = {};
    // Told when a presentation starts (the served window and its generation) and when it ends (none).
    std::function<void(std::optional<std::uint64_t> window, std::uint64_t generation)> followed = {};
  };
  using ScopeSource = std::function<std::optional<NewTabSearchState::Scope>()>;

  LauncherWindow(std::shared_ptr<LauncherSession> session, ScopeSource scope, Surface surface,
                 LauncherCounters from = {});

  // Told each time a presentation ends (dismissed, or replaced by the next one), with the window it served and the
  // session id its searches carried, so that what still searches for it stops. Set before the first presentation.
  using SessionEnd = std::function<void(std::uint64_t window, std::string session_id)>;
  void on_session_end(SessionEnd ended) { session_end_ = std::move(ended); }
  // Whether the unsaved-changes guard holds a question open: while it does, the person's toggles, edits and panel
  // intents change nothing, so that the launcher never covers the question. Set before the first presentation.
  void on_prompt_check(std::function<bool()> pending) { prompt_pending_ = std::move(pending); }
  bool prompt_pending() const { return prompt_pending_ && prompt_pending_(); }
  // Ends the tab switcher's session the panel may show: the person's toggle, edit or panel intent turns the panel to
  // the launcher (or away), so a switcher still open would come back over it. Set before the first presentation.
  void on_switcher_end(std::function<void()> end) { end_switcher_ = std::move(end); }
  void end_switcher() const {
    if (end_switcher_) end_switcher_();
  }

  // Presents the launcher over the window of the last reported scope; false without a scope or a panel.
  bool present();
  // Ends the presentation, tells the panel the hidden state (whose revision its idle report names) and hides it;
  // nothing when it is not presented.
  void dismiss();
  // Presents the launcher to edit the address `url` of tab `tab_id`: its field starts with the address, and a chosen
  // address goes to that tab. The panel is told the seed through the launcher's state.
  bool edit(std::string tab_id, std::string url);
  // Presents a launcher that is not presented, dismisses one that is; nothing while a question of the unsaved-changes
  // guard is open.
  bool toggle();
  bool presented() const;
  // A command the launcher ran went to the shell under `token`, an admission of its own: the presentation ends once
  // that operation is processed, as it does for a run under the launcher's own token. Nothing when not presented.
  void await_command(std::string token);
  // A processed operation: when it is the run or the command the launcher waits for, the presentation ends, unless
  // the shell rejected it or could not admit it (the launcher stays with its error shown, for the person to choose
  // again) or it opened an address behind the launcher. True when it was the awaited one.
  bool operation_processed(std::string_view token, ipc::OperationOutcome outcome = ipc::OperationOutcome::Applied);
  // A new run of the presentation starts: an error a failed run left is cleared from the panel's state, which the
  // run posts.
  void clear_run_error();

  // The window the launcher serves while presented.
  std::optional<std::uint64_t> panel_host_window() const override;
  // The presentation as the panel reads it: its scope, counters, visibility and the address it edits; a launcher
  // not presented is a hidden state.
  ipc::PanelState panel_state() const;
  // Sends `panel_state` to the panel while presented; false when not presented or the panel is not there.
  bool post_state();
  // The tab whose address the presentation edits, if it does.
  std::optional<std::string> seed_tab() const;
  // Whether the launcher is presented and its searches carry `session_id` (the generation as `panel_counter_text`,
  // the panel state's own session text).
  bool shows_session(std::string_view session_id) const;

 private:
  std::shared_ptr<LauncherSession> session_;
  ScopeSource scope_;
  Surface surface_;
  SessionEnd session_end_;
  std::function<bool()> prompt_pending_;
  std::function<void()> end_switcher_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> served_;
  std::optional<std::string> command_;
  struct Seed {
    std::string tab_id;
    std::string url;
  };
  std::optional<Seed> seed_;
  std::optional<NewTabSearchState::Scope> scope_shown_;
  std::uint64_t revision_ = 0;
  // The last run failed, or a counter ran out (the launcher then stays hidden).
  bool error_ = false;
  // The operations processed while presented, the latest last, for a command whose admission comes back after them.
  static constexpr std::size_t kRememberedOutcomes = 16;
  std::deque<std::string> processed_;
  std::uint64_t generation_ = 0;
};

// What the switcher sends the shell, each for the window named: the opening of a session, an action on it, and
// that the person may now see it. Each answers whether the shell's mailbox took the message.
struct TabSwitcherMessages {
  std::function<bool(std::uint64_t window, std::uint64_t session, bool reverse, bool keyboard)> open;
  std::function<bool(std::uint64_t window, std::uint64_t session, const ipc::TabSwitcherAction& action)> act;
  std::function<bool(std::uint64_t window, std::uint64_t session)> reveal;
};
// The messages over the shell's switcher kinds, scoped to each window.
TabSwitcherMessages shell_tab_switcher_messages(const app::ShellActorHandle& shell);

// How long Ctrl must be held after a keyboard opening before the panel shows the switcher, and how often the key
// is looked at meanwhile.
inline constexpr std::chrono::milliseconds kSwitcherRevealAfter{120};
inline constexpr std::chrono::milliseconds kSwitcherKeyPoll{8};

// The process's one tab-switcher session and the panel that shows it. A session opened from the keyboard follows
// the Ctrl key: a further press of the switch key steps it, the panel shows it once Ctrl was held for 120 ms, and
// letting Ctrl go takes the selected tab. A session opened by a click shows at once and ends by the person's
// intents. Every message to the shell is pushed with the session's lock held, so the order the shell sees is the
// order the session changed in.
class TabSwitcherPanel {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Opened {
    bool done = false;
    // A keyboard session that was started: its keys are to be watched.
    std::optional<std::uint64_t> watch;
  };
  enum class KeyWatch : std::uint8_t { Continue, Stop };

  // `last_session` is the number of the session opened last (none yet: 0); the next one takes the number after it.
  explicit TabSwitcherPanel(LauncherWindow::Surface surface, std::uint64_t last_session = 0);

  // Opens a session in `window`, or steps the keyboard session open there (a further press of the switch key). A
  // session still open elsewhere is cancelled first; when the shell does not take that, nothing opens.
  Opened open(const TabSwitcherMessages& messages, std::uint64_t window, bool reverse, bool keyboard, Instant now);
  // The person's intent for `session`, handed on only while it is the current one and not finished; once finished,
  // a further Commit or Activate answers whether it ended by taking a tab, a Cancel the opposite.
  bool act(const TabSwitcherMessages& messages, std::uint64_t session, const ipc::TabSwitcherAction& action);
  // One look at the keys of keyboard session `session`: Ctrl let go takes the selected tab; Ctrl held for 120 ms
  // shows the switcher. Stop once the session is no longer current or finished, or when the program shuts down.
  KeyWatch watch_keys(const TabSwitcherMessages& messages, std::uint64_t session, bool control_down,
                      bool shutting_down, Instant now);
  // The close key while the switcher of `window` is on screen closes the selected tab of the switcher instead of
  // the window's own; false when no such switcher shows.
  bool close_shown(const TabSwitcherMessages& messages, std::uint64_t window);
  // The panel put the switcher away: the current session is cancelled.
  void cancel(const TabSwitcherMessages& messages);
  // The shell's report for `session` of `window`: its state, shown when still wanted, or none once it ended (the
  // panel hides).
  void follow(const TabSwitcherMessages& messages, std::uint64_t window, std::uint64_t session,
              const ipc::TabSwitcherState* state);

 private:
  struct Session {
    std::uint64_t number = 0;
    std::uint64_t window = 0;
    Instant started{};
    bool keyboard = false;
    bool shown = false;
    bool finished = false;
    bool committed = false;
  };
  bool act_locked(const TabSwitcherMessages& messages, std::uint64_t session, const ipc::TabSwitcherAction& action);
  // Whether a reported state is to be shown: a keyboard state that comes after Ctrl was let go takes the selected
  // tab instead.
  bool accept_locked(const TabSwitcherMessages& messages, const ipc::TabSwitcherState& state);

  LauncherWindow::Surface surface_;
  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::optional<Session> current_;
  // Ctrl as last seen by the key watch (and held at a keyboard opening).
  bool control_down_ = false;
  // The session whose state the panel shows.
  std::optional<std::uint64_t> on_panel_;
};

// Whether Ctrl is held, as the display tells it (managed state); asked on the UI thread.
struct SwitcherKeys {
  std::function<bool()> control_down;
};

// Watches the keys of keyboard session `session` on `loop`, every 8 ms until the watch stops; `control_down` and
// `shutting_down` are asked on the loop's thread. Starts from the loop's thread.
void watch_tab_switcher_keys(platform::UiLoop& loop, std::shared_ptr<TabSwitcherPanel> switcher,
                             TabSwitcherMessages messages, std::uint64_t session, std::function<bool()> control_down,
                             std::function<bool()> shutting_down);

// The JSON detail the panel is shown with: {"generation":"<decimal>","window":"<id>"}.
std::string launcher_presentation_detail(std::uint64_t generation, std::string_view window);

}  // namespace nomvel::desktop
