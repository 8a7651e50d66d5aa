#pragma once
// The launcher's trigger, its global shortcut and the double tap of a modifier, with the commands that read and
// change it, and the commands of the new-tab page's search and the tab switcher. The trigger state keeps the
// shortcut text as the person wrote it and the hot key registered for it; hot keys are registered and released with
// its lock released, since the window system may take its time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/host/global_shortcuts.hpp"

namespace nomvel::platform::host {
class Application;
}
namespace nomvel::app {
class AppStorePort;
}

namespace nomvel::desktop {

namespace launcher_trigger {
using ipc::desktop::launcher_trigger::DoubleTap;

// Why a shortcut was not taken.
enum class Rejection : std::uint8_t { Invalid, NeedsModifier, System, AppCommand, Unavailable, Unsupported };
NOMVEL_JSON_TYPE(Rejection);

inline constexpr std::size_t kMaxLauncherShortcutBytes = 64;
inline constexpr std::string_view kLauncherShortcutSetting = "launcher.shortcut";
inline constexpr std::string_view kLauncherDoubleTapSetting = "launcher.double-tap";
// Followed by the window system's reason.
inline constexpr std::string_view kLauncherShortcutUnavailable = "launcher: shortcut unavailable: ";
// A press of the shortcut that presented nothing and put nothing away (no window to serve yet, say).
inline constexpr std::string_view kLauncherPressRefused = "launcher: the shortcut's press was refused";

struct LauncherTrigger {
  std::string shortcut{kDefaultLauncherShortcut};
  std::string default_shortcut{kDefaultLauncherShortcut};
  bool registered = false;  // a hot key is held, or the person is recording a new one
  bool editable = true;
  DoubleTap double_tap = DoubleTap::Off;
  bool double_tap_supported = false;
  bool accessibility = false;
  friend bool operator==(const LauncherTrigger&, const LauncherTrigger&) = default;
};
NOMVEL_JSON_TYPE(LauncherTrigger);

namespace trigger_change {
struct Applied {
  LauncherTrigger trigger;
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct Rejected {
  Rejection reason = Rejection::Invalid;
  LauncherTrigger trigger;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
using TriggerChange = std::variant<Applied, Rejected>;
NOMVEL_JSON_TYPE(TriggerChange);
}  // namespace trigger_change
using trigger_change::TriggerChange;

// Whether a shortcut with Control (and maybe Shift) on `code` would take a key the program's own commands use:
// every key but F1 to F20 and the editing and moving keys.
bool is_app_command_key(std::string_view code);

// The hot key a shortcut text stands for, or why the launcher may not take it: a text over 64 bytes is invalid
// without being parsed; then the host's syntax; then the combinations the system or the program keep.
std::expected<platform::host::Accelerator, Rejection> check_launcher_shortcut(std::string_view text);

// The trigger: the shortcut text, the hot key registered for it, the recording flag and the double-tap mode.
class LauncherTriggerState {
 public:
  // `on_pressed` runs at each press of the registered shortcut.
  LauncherTriggerState(std::shared_ptr<platform::host::GlobalShortcuts> shortcuts, std::function<void()> on_pressed,
                       std::string shortcut = std::string(kDefaultLauncherShortcut));

  LauncherTrigger read() const;
  // At start-up: holds `text` as the shortcut and registers it, or the default's hot key when the text does not
  // parse (the text itself stays, so the settings show what the person saved); whether a hot key is held. Nothing
  // happens once a hot key is held or while recording.
  bool install(std::string text, DoubleTap mode);
  void set_double_tap(DoubleTap mode);
  // Ends recording and moves the registration to `accelerator`, whose text `text` is; when the system refuses it,
  // the previous hot key is registered again and the text stays. True when the new one is held.
  bool replace_shortcut(std::string_view text, const platform::host::Accelerator& accelerator);
  // Starts (the hot key is released but counts as registered) or ends (the stored shortcut is registered again, or,
  // when it does not parse or the system refuses it, the hot key held before recording began) recording; the same
  // state twice changes nothing.
  void record(bool active);

 private:
  struct Registration {
    platform::host::Accelerator accelerator;
    platform::host::ShortcutId id = 0;
  };
  // With the lock released; writes the diagnostic line when the system refuses.
  std::optional<Registration> register_hotkey(const platform::host::Accelerator& accelerator);
  void unregister_hotkey(const std::optional<Registration>& registration);

  std::shared_ptr<platform::host::GlobalShortcuts> shortcuts_;
  std::function<void()> on_pressed_;
  mutable std::mutex mutex_;
  std::string shortcut_;
  std::optional<Registration> registration_;
  bool recording_ = false;
  DoubleTap double_tap_ = DoubleTap::Off;
};

// The state's trigger, or the default one (nothing registered) without a state.
LauncherTrigger read_launcher_trigger(const LauncherTriggerState* state);

// The trigger as the person left it: the saved "launcher.shortcut" (an empty one counts as absent), else
// `fallback` (the keymap's binding of the launcher's toggle), else the default; the saved "launcher.double-tap",
// off unless it reads "command" or "option". Without a store both read as absent. Whether a hot key is held.
bool install_launcher_trigger(LauncherTriggerState& state, app::AppStorePort* store,
                              std::optional<std::string_view> fallback);
}  // namespace launcher_trigger

// A new-tab page's search context: "newtab:" + the tab's 26-character identifier + ":" + at most 20 digits, a
// request id of 1 to 64 bytes and the other three texts at most 64 bytes each.
inline constexpr std::size_t kMaxNewTabContextDigits = 20;
inline constexpr std::size_t kMaxSearchContextTextBytes = 64;
bool is_newtab_search_context(const ipc::SearchContext& context);

// ---- The presented launcher ------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxSearchQueryBytes = 2048;
inline constexpr std::size_t kMaxSearchRequestIdBytes = 64;
inline constexpr std::size_t kMaxLauncherEditTabBytes = 64;
inline constexpr std::size_t kMaxLauncherEditUrlBytes = 8192;
inline constexpr std::size_t kMaxActivateTabBytes = 64;
inline constexpr std::size_t kMaxOpenUrlBytes = 8192;
inline constexpr std::size_t kMaxRunCommandBytes = 128;

// 1 to 64 bytes, each an ASCII letter, a digit or '-'.
bool is_search_request_id(std::string_view id);
// A note by its canonical identifier, a tab id of at most 64 bytes, an address of at most 8,192 bytes, or a command
// of the keyboard command table (at most 128 bytes).
bool search_action_is_valid(const ipc::SearchAction& action);

// The operation a run of the launcher waits for; `background` only for an address opened behind the launcher.
struct LauncherPendingOperation {
  std::string token;
  bool background = false;
  friend bool operator==(const LauncherPendingOperation&, const LauncherPendingOperation&) = default;
};

// The launcher overlay's session: whether it exists and is presented, which presentation it shows, the search it
// waits for and the operation a run of it waits for. Every method takes the session's lock for its fields only.
class LauncherSession {
 public:
  struct Presentation {
    std::string window_id;        // the browser window the launcher serves
    std::uint64_t generation = 0;  // advanced for each presentation; contexts carry it in decimal
    std::string profile_id;
    std::string space_id;
  };
  void present(Presentation presentation);
  // The launcher is no longer presented: what it waited for is dropped.
  void end_presentation();
  void set_pending_search(std::optional<std::string> marker);

  // The context a search of `request_id` runs under: none for a bad id, a launcher not presented, or one that waits
  // for a search already.
  std::optional<ipc::SearchContext> check_launcher_search_request(std::string_view request_id) const;
  // Records `operation` as the run the launcher waits for, when `context` is that of the current presentation and no
  // run is pending; a presentation's first run advances the run counter (which stops at its maximum).
  bool begin_run(const ipc::SearchContext& context, LauncherPendingOperation operation);
  // Forgets the pending run when it is `token`'s.
  void clear_pending_operation(std::string_view token);

  std::optional<LauncherPendingOperation> pending_operation() const;
  std::optional<std::string> pending_search() const;
  std::uint64_t runs() const;

 private:
  std::optional<ipc::SearchContext> check_locked(std::string_view request_id) const;

  mutable std::mutex mutex_;
  std::optional<Presentation> presented_;
  std::optional<std::string> pending_search_;
  std::optional<LauncherPendingOperation> pending_operation_;
  bool first_run_ = false;
  std::uint64_t runs_ = 0;
};

// What became of a command a launcher result ran.
enum class LauncherCommandRun : std::uint8_t {
  HandedOn,  // queued under an admission of its own
  Done,      // carried out at once
  Nothing,   // nothing was done
};
struct LauncherCommandOutcome {
  LauncherCommandRun run = LauncherCommandRun::Nothing;
  ipc::OperationAdmission admission;
};

// What the launcher's and the new-tab page's commands hand on: the shell's search, cancel and launcher-action
// messages, the search providers that answer outside the shell, the launcher's window and the tab switcher. Each
// answers whether the message or post was taken.
class LauncherActions {
 public:
  virtual ~LauncherActions() = default;
  virtual bool send_search(std::uint64_t window, const ipc::SearchContext& context, std::string_view query) = 0;
  virtual void list_search_providers(std::uint64_t window, std::string_view query,
                                     const ipc::SearchContext& context) = 0;
  virtual void cancel_provider_search(std::string_view session_id) = 0;
  // Every session's provider search stops (a search setting changed).
  virtual void cancel_all_provider_searches() = 0;
  virtual bool send_cancel_search(std::uint64_t window, std::string_view session_id) = 0;
  // The launcher-action message for `token`; `pending_search` is the launcher's search marker, none for the page.
  virtual bool submit_launcher_action(std::uint64_t window, std::string_view token, const ipc::SearchContext& context,
                                      const std::optional<std::string>& pending_search,
                                      const ipc::SearchAction& action, bool background) = 0;
  virtual LauncherCommandOutcome run_launcher_action(std::uint64_t window, std::string_view command_id) = 0;
  // Sends the launcher's state to the panel, from the UI thread.
  virtual bool post_launcher_state() = 0;
  virtual bool present_launcher_edit(std::string tab_id, std::string url) = 0;
  virtual bool step_tab_switcher(std::uint64_t window) = 0;
  virtual bool apply_tab_switcher_action(std::uint64_t session, const ipc::TabSwitcherAction& intent) = 0;
};

// What became of a keyboard command the UI command dispatch carried out: an operation id means the shell queued it
// under an admission of its own, acceptance without one that it was done at once, anything else that nothing was.
LauncherCommandOutcome launcher_command_outcome(const ipc::OperationAdmission& admission);
// Carries a keyboard command out for a browser window (the program's UI command dispatch).
using LauncherCommandRunner = std::function<ipc::OperationAdmission(std::uint64_t window, std::string_view id)>;

// What the actions ask of the launcher's window: the panel-state post and the edit presentation (each answers
// whether it was posted to the UI thread), and the tab whose address the presented launcher edits.
struct LauncherPanelHooks {
  std::function<bool()> post_state;
  std::function<bool(std::string tab_id, std::string url)> present_edit;
  std::function<std::optional<std::string>()> seed_tab;
};

// The actions over the application core's shell: the search, its cancelling and a chosen result's run go to the
// shell as messages for the asking window (a launcher run with the tab the launcher edits), and so do the tab
// switcher's opening, steps and intents, kept to the session `switcher` holds (none: the switcher is refused). A
// command chosen in the launcher is carried out by `run_command` for the served window (none: refused). The slow
// sources of a search run in `sources`; without them a search's provider part ends at once. Without `panel` hooks
// the panel-state post and the edits are refused.
struct AppServices;
class TabSwitcherPanel;
class SearchSources;
std::shared_ptr<LauncherActions> shell_launcher_actions(std::weak_ptr<const AppServices> services,
                                                        std::shared_ptr<TabSwitcherPanel> switcher = nullptr,
                                                        LauncherCommandRunner run_command = {},
                                                        LauncherPanelHooks panel = {},
                                                        std::shared_ptr<SearchSources> sources = nullptr);
// The program's notes and suggestion sources on the process's async runtime, their results sent to the shell of
// `services`; none without a runtime.
std::shared_ptr<SearchSources> program_search_sources(platform::host::Application& app,
                                                      std::weak_ptr<const AppServices> services);

// The program's hooks: each step posted to the UI thread does nothing once shutdown began; an edit asked for before
// the launcher's window exists waits in the managed `WaitingLauncherEdits`.
LauncherPanelHooks program_launcher_panel_hooks(platform::host::Application& app);

// The edits asked for before the launcher exists, presented once it does: at most 32 wait, later ones are dropped.
inline constexpr std::size_t kMaxWaitingLauncherEdits = 32;
class WaitingLauncherEdits {
 public:
  struct Edit {
    std::string tab_id;
    std::string url;
    friend bool operator==(const Edit&, const Edit&) = default;
  };
  // False when 32 wait already: the edit is dropped.
  bool hold(Edit edit);
  std::vector<Edit> take();

 private:
  std::mutex mutex_;
  std::vector<Edit> edits_;
};

// The window, profile and space the new-tab page's searches run in; none until the page has a profile.
class NewTabSearchState {
 public:
  struct Scope {
    std::string window_id;
    std::string profile_id;
    std::string space_id;
    bool is_private = false;  // the profile is the private one
  };
  void set(std::optional<Scope> scope);
  std::optional<Scope> scope() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Scope> scope_;
};

// The wrapper of a launcher, new-tab search or switcher command, or none.
CommandWrapper launcher_command_wrapper(std::string_view name);

}  // namespace nomvel::desktop
