#pragma once
// The handlers the desktop registers on its native windows: they turn window events into messages to the browser
// shell (size, visibility, focus, close), keep the chrome's minimized state in step, route a close request through
// the shell or the unsaved-changes guard, release a destroyed window's privileged resources, turn files dropped on
// the main window into front-end events, and carry a new browser window's opening on once the page engine has
// answered its registration. All of them run on the UI thread, never block and drop every send failure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/tab_commands.hpp"
#include "nomvel/platform/host/application.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::platform::host {
class HostWindow;
class HostWindows;
}  // namespace nomvel::platform::host

namespace nomvel::desktop {

namespace host = platform::host;

// Shell messages of the window handlers: kind 1 and 2 carry the window number (bytes 8-15), 76 the logical inner
// size (64-bit floats at 8 and 16), 77 whether the window is visible and 78 whether it has the focus (byte 8).
inline constexpr std::uint8_t kShellWindowRegistered = 1;
inline constexpr std::uint8_t kShellWindowClose = 2;
inline constexpr std::uint8_t kShellWindowVisible = 77;
inline constexpr std::size_t kWindowNumberAt = 8;
inline constexpr std::size_t kWindowVisibleAt = 8;

inline constexpr std::string_view kWebExtensionDroppedEvent = "nomvel:web-extension-dropped";
inline constexpr std::string_view kWorkPathsDroppedEvent = "nomvel:work-paths-dropped";
inline constexpr std::string_view kMainObserverReentrant = "runtime: main WebView2 update observer removal was reentrant";
inline constexpr std::string_view kBrowserObserverReentrant =
    "runtime: browser window update observer removal was reentrant";
inline constexpr std::string_view kPanelObserverReentrant =
    "runtime: panel WebView2 update observer removal was reentrant";

// The page engine's answer to a browser window's registration that means it was registered, and the one after which
// the window stays in the registry. The retirement of a window's native children is done only on the first.
inline constexpr std::uint8_t kWindowRegistrationDone = 5;
inline constexpr std::uint8_t kWindowRegistrationKeep = 4;
// What the engine answers when it was not asked at all.
inline constexpr std::uint8_t kWindowRequestNotTaken = 0;

// A browser window whose front-end has not passed its readiness gate this long after it was built is given up.
inline constexpr std::chrono::seconds kBrowserWindowOpeningLimit{60};

inline constexpr std::string_view kBrowserWindowRetirementRefused = "browser window: native children prevented retirement";

enum class WindowEventType : std::uint8_t {
  Resized,
  Moved,
  ScaleChanged,
  CloseRequested,
  Destroyed,
  FocusGained,
  FocusLost,
  DragEntered,
  DragOver,
  DragLeft,
  Dropped,
  ThemeChanged,
};

struct DesktopWindowEvent {
  WindowEventType kind = WindowEventType::Resized;
  // Resized: the new inner size in physical pixels.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Dropped: the paths, and the position in physical pixels.
  std::vector<std::string> paths;
  double x = 0;
  double y = 0;
};

// What a handler answers: whether a close request was held back (the window stays).
enum class CloseDecision : std::uint8_t { Proceed, Hold };

// The registry of browser windows: per window number the record of its opening and closing, the most recently
// focused window and whether the main window is closing. Every operation takes its lock for its own span only.
class BrowserWindowRegistry final : public BrowserWindowDirectory, public VideoWindowDirectory {
 public:
  struct Record {
    // The reply of the request that opened the window: called at most once.
    std::function<void(bool)> pending_open_reply;
    // Shared with that request; the shell's close order clears it.
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
    bool close_asked = false;
    bool closing = false;
    bool release_started = false;
    bool set_up = false;
    bool chrome_initialized = false;
    // Opened as a small always-on-top window for one video tab.
    bool video = false;
  };

  void insert(std::uint64_t window, Record record);
  // Enters a window that is being opened. Refused, with the table unchanged, for a number below 2 (0 is no window,
  // 1 the main one), a number the table holds already (its window stays as it is), or a table that holds eight
  // windows.
  bool admit_opening(std::uint64_t window, Record record);
  std::optional<Record> snapshot(std::uint64_t window) const;
  void set_main_closing(bool closing);
  void update(std::uint64_t window, const std::function<void(Record&)>& change);

  bool main_window_closing() const override;
  bool holds_open_window(std::uint64_t number) const override;
  // A browser window's own label ("browser-<n>", byte for byte) while it is open as a video window; never "main" or
  // "panel".
  bool is_video_window_label(std::string_view label) const override;
  // The windows it holds that are not closing, in number order.
  std::vector<std::uint64_t> open_windows() const;
  // For a window other than 1: while the main window is not closing. For window 1: some browser window is set up,
  // has its chrome, is neither asked to close nor closing, has no pending open reply and its open flag set.
  bool other_window_can_take_over(std::uint64_t window) const;
  // Sets the close-asked mark when the record exists and neither mark is set; whether it did.
  bool mark_close_asked(std::uint64_t window);
  void clear_close_asked(std::uint64_t window);
  void note_focused(std::uint64_t window);
  std::uint64_t most_recently_focused() const;
  // The window the shared panel serves (the one a second launch raises and hands its arguments to): the most
  // recently focused window while it is open, else the first open browser window, else window 1.
  std::uint64_t serving_window() const;
  // The record's pending open reply, taken out; empty when there is none (or no record).
  std::function<void(bool)> take_pending_open_reply(std::uint64_t window);
  // Marks the record set up: none without a record, else whether it is closing and whether its open flag is set.
  struct SetUpState {
    bool closing = false;
    bool open = false;
  };
  std::optional<SetUpState> mark_set_up(std::uint64_t window);
  // Marks the release started when the record is set up and its release has not started; whether it did.
  bool start_release(std::uint64_t window);
  // The window's chrome document initialized: the mark set, and the pending open reply taken out when the window is
  // set up, its open flag set and no close asked or ordered (it is then to be answered true); empty otherwise.
  std::function<void(bool)> mark_chrome_initialized(std::uint64_t window);
  // The shell's close order: closing set, open flag cleared; the pending open reply, taken out.
  std::function<void(bool)> order_close(std::uint64_t window);
  // Removes the window; when it was the most recently focused, another open window (or window 1) becomes so.
  void forget(std::uint64_t window);
  // The per-window tables of other parts that drop a window's rows when it is retired; each is told outside the
  // registry's lock and takes its own.
  void sign_up_retirement(std::function<void(std::uint64_t window)> forget_window);
  // Forgets the window and tells every signed-up table; whether the registry held it.
  bool retire(std::uint64_t window);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Record> records_;
  std::vector<std::function<void(std::uint64_t)>> retirement_sign_ups_;
  std::uint64_t most_recent_ = 1;
  bool main_closing_ = false;
};

// What is read of a window by its web view's label; none when the question fails.
class WindowReadings {
 public:
  virtual ~WindowReadings() = default;
  // The inner size in physical pixels.
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) = 0;
  virtual std::optional<double> scale_factor(std::string_view label) = 0;
  virtual std::optional<bool> focused(std::string_view label) = 0;
  // A browser window's web view exists and its window is not closing.
  virtual bool has_webview(std::string_view label) = 0;
};

// The host's windows read by label; a window that is gone, or no host, reads as none.
class HostWindowReadings final : public WindowReadings {
 public:
  explicit HostWindowReadings(host::HostWindows* windows) : windows_(windows) {}
  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) override;
  std::optional<double> scale_factor(std::string_view label) override;
  // Whether the window is the window manager's active one.
  std::optional<bool> focused(std::string_view label) override;
  bool has_webview(std::string_view label) override;

 private:
  host::HostWindows* windows_;
};

// What the handlers reach beyond the shell and the registry: the host's windows and web views by label, and the
// neighbouring services (the chrome, the page engine, the panel owner, voice capture, appearance).
class WindowEventHost : public ProjectionHost, public WindowReadings {
 public:
  // None when the question fails.
  virtual std::optional<bool> minimized(std::string_view label) = 0;
  // The chrome web view follows the window's minimizing.
  virtual void set_chrome_minimized(std::string_view label, bool minimized) = 0;
  // Evaluation failures are dropped.
  virtual void evaluate_script(std::string_view label, std::string script) = 0;
  // The projections' road: the handlers run on the UI thread, where evaluation starts at once and is never refused.
  bool has_privileged_webview(std::string_view label) override { return has_webview(label); }
  std::optional<std::string> accept_script(std::string_view label, std::string script) override {
    evaluate_script(label, std::move(script));
    return std::nullopt;
  }
  // The page engine re-arms its views' page-poll timers for the new foreground window.
  virtual void rearm_page_polls() = 0;
  virtual void report_application_focus() = 0;
  // Cancels the voice capture in progress, if any.
  virtual void cancel_voice_capture() = 0;
  // Whether the removal of the label's WebView2 update observer was reentrant.
  virtual bool remove_update_observer(std::string_view label) = 0;
  virtual void forget_browser_gate(std::string_view label) = 0;
  // The stored theme choice is "system"; the appearance "system" applied to every window again.
  virtual bool theme_choice_is_system() = 0;
  virtual void apply_system_appearance() = 0;
  // The shared panel: placed again against its owner window, hidden (the panel_hide request), laid out again from
  // the owner's geometry, marked destroyed.
  virtual void place_panel() = 0;
  virtual void hide_panel() = 0;
  virtual void lay_out_panel() = 0;
  virtual void mark_panel_destroyed() = 0;
  // A focus change of the panel or of a browser window: whether the panel stays is checked once the focus settled.
  virtual void schedule_focus_check() = 0;
  // Asks the page engine to retire the browser window's native children (the tabs' views it presents there); `done`
  // gets its answer on the UI thread, kWindowRequestNotTaken at once when it could not be asked.
  virtual void release_native_window(std::uint64_t window, std::function<void(std::uint8_t answer)> done) = 0;
  // Destroys the browser window's native window.
  virtual void destroy_browser_window(std::uint64_t window) = 0;
  // Posts the tab-window host's follow-up for a window whose opening the shell accepted.
  virtual void post_open_follow_up(std::uint64_t window) = 0;
  void log_line(std::string_view line) override = 0;
};

struct MainWindowContext {
  host::Application* app = nullptr;
  app::ShellActorHandle shell;
  std::shared_ptr<WindowEventHost> host;
  std::shared_ptr<BrowserWindowRegistry> registry;  // may be absent
  std::string label = "main";
};

struct BrowserWindowContext {
  host::Application* app = nullptr;
  app::ShellActorHandle shell;
  std::shared_ptr<WindowEventHost> host;
  std::shared_ptr<BrowserWindowRegistry> registry;
  std::uint64_t window = 0;
};

// The program's per-window tables sign up with the registry for its retirements: the spaces and mode tables and the
// windows following their page's full screen, as the managed state holds them when a window retires, and the
// recently closed tabs.
void sign_up_window_tables(host::ManagedState& state, BrowserWindowRegistry& registry);

// The window the shared panel serves (the managed registry's served window); the main window while there is no
// registry.
std::uint64_t panel_host_window_id(host::ManagedState& state);

// Un-minimised, then shown, then focused, the focus asked with `timestamp` (the X server time of the act that asked
// for it, 0 when unknown); a step that fails is passed over.
void bring_host_window_forward(host::HostWindow& window, std::uint32_t timestamp = 0);
// A second launch's raise (UI thread), with the time of the act that launched it: the window the panel serves is
// brought forward when it holds its web view; a window that is gone or has none yet is left as it is.
void raise_browser_window(host::ManagedState& state, const host::HostWindows& windows, std::uint32_t timestamp = 0);

// "browser-<n>" for a browser window's web view.
std::string browser_window_label(std::uint64_t window);

// The logical inner size: physical / scale (1 when the scale cannot be read or is not positive and finite); 0 by 0
// when the size cannot be read.
std::pair<double, double> logical_inner_size(WindowReadings& host, std::string_view label);
// Whether one dropped path is a web extension: a ".crx" or ".zip" file (the ending in lower case), or a folder
// holding the file "manifest.json".
bool is_extension_drop(const std::string& path);
// The detail of "nomvel:work-paths-dropped": the paths and the position divided by the scale (null when not finite).
std::string work_paths_detail(const std::vector<std::string>& paths, double x, double y, double scale);

// Once the main window was handed over to another window (the registry's main-window closing flag), its events are
// nobody's: the shell forgot window 1, and its close request is still held back.
CloseDecision handle_main_window_event(const MainWindowContext& context, const DesktopWindowEvent& event);
CloseDecision handle_browser_window_event(const BrowserWindowContext& context, const DesktopWindowEvent& event);
// The panel's own window: its close is held back (the panel hides) unless a shutdown was requested.
CloseDecision handle_panel_window_event(host::Application& app, WindowEventHost& host, const DesktopWindowEvent& event);
// On the main window: the panel is placed again whenever the main window's focus changes.
void handle_panel_focus_event(WindowEventHost& host, const DesktopWindowEvent& event);
// On a browser window built by the privileged window builder: its gate and update observer go when it is destroyed.
void release_browser_environment(WindowEventHost& host, std::string_view label, const DesktopWindowEvent& event);
// On every window an appearance was applied to: its entry in the table of applied materials goes when it is
// destroyed.
void forget_window_appearance(std::string_view label, const DesktopWindowEvent& event);
// On the main window, by the tab-window host: window 1 becomes the most recently focused on focus.
void note_main_window_focus(BrowserWindowRegistry& registry, const DesktopWindowEvent& event);
// The page engine's answer to a new browser window's registration.
void continue_browser_window_opening(const BrowserWindowContext& context, std::uint8_t answer);
// Gives an opening up: its pending reply answers false and the window is closed as the shell's close order does.
void abandon_browser_window_opening(const BrowserWindowContext& context);
// Starts the window's release once it is set up and its release has not started.
void close_browser_window_now(const BrowserWindowContext& context);
// The engine's answer to the release: on kWindowRegistrationDone the window is retired; any other answer keeps the
// window and its record (release started), logged, and not asked again.
void complete_browser_window_retirement(const BrowserWindowContext& context, std::uint8_t answer);
// The window leaves the registry and every signed-up table, and its native window is destroyed.
void retire_browser_window(const BrowserWindowContext& context);
// Gives the opening up when its reply is still pending kBrowserWindowOpeningLimit after the call; an opening of the
// same number begun later is not this one's.
void watch_browser_window_opening(platform::UiLoop& loop, const BrowserWindowContext& context);
// The browser window's front-end passed its readiness gate: the opening is answered true when the window is set up,
// wanted and not closing, and the shell then hears, scoped to the window, its logical inner size and whether it has
// the focus. Whether the opening was answered.
bool mark_browser_window_front_end_ready(BrowserWindowRegistry& registry, const app::ShellActorHandle& shell,
                                         WindowReadings& readings, std::uint64_t window);

}  // namespace nomvel::desktop
