/*
 * Turns native window events into messages for the shell actor and calls on the host, for the main
 * window, the browser windows and the panel. BrowserWindowRegistry holds the state they share:
 * records by window number, behind one mutex, with 1 as the main window. An opening passes from
 * registration through set-up to a ready front end; a close passes from its order through the
 * native release to retirement. Close requests of main and browser windows are held, and the shell
 * or the guarded quit decides. Replies to openings are taken under the lock but called outside it.
 */
#include "nomvel/desktop/window_events.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/desktop/application_menu.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/recently_closed.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/window_appearance.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/host/webview_windows.hpp"

namespace nomvel::desktop {

namespace {

// Tries once and drops the result. The browser window's close request builds its message itself,
// because it has to know whether the shell took it.
void send_window_number(const app::ShellActorHandle& shell, std::uint8_t kind, std::uint64_t window) {
  app::ShellMessage message(kind);
  message.set_word(kWindowNumberAt, window);
  (void)app::try_send_to_shell_actor(shell, std::move(message));
}

void send_flag(const app::ShellActorHandle& shell, std::uint8_t kind, std::size_t at, bool value) {
  app::ShellMessage message(kind);
  message.set_byte(at, value ? 1 : 0);
  (void)app::try_send_to_shell_actor(shell, std::move(message));
}

void send_logical_size(const app::ShellActorHandle& shell, WindowReadings& host, std::string_view label) {
  const auto [width, height] = logical_inner_size(host, label);
  (void)app::try_send_to_shell_actor(shell, logical_window_size_message(width, height));
}

// When the host cannot tell, a resize of the main window to a zero side counts as minimizing; nothing else does.
bool window_minimized(WindowEventHost& host, std::string_view label, const DesktopWindowEvent* main_resize) {
  if (const auto minimized = host.minimized(label)) return *minimized;
  return main_resize != nullptr && (main_resize->width == 0 || main_resize->height == 0);
}

// Sends a size only for a window that is not minimized. When the host cannot tell and the main
// window is resized to 0 by 0, the shell hears that it is hidden and gets no size.
void report_size(const app::ShellActorHandle& shell, WindowEventHost& host, std::string_view label,
                 const DesktopWindowEvent* main_resize) {
  const bool minimized = window_minimized(host, label, main_resize);
  send_flag(shell, kShellWindowVisible, kWindowVisibleAt, !minimized);
  host.set_chrome_minimized(label, minimized);
  if (!minimized) send_logical_size(shell, host, label);
}

// A missing application or coordinator reads as no shutdown, so events are then handled as usual.
bool shutdown_requested(host::Application* app) {
  if (app == nullptr) return false;
  const auto coordinator = app->state().try_state<ShutdownCoordinator>();
  return coordinator && coordinator->shutdown_requested.load();
}

double usable_scale(WindowReadings& host, std::string_view label) {
  const auto scale = host.scale_factor(label);
  // Keeps the divisions by the scale meaningful: a missing, zero, negative, infinite or NaN factor
  // becomes 1.
  return scale && std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
}

void drop_on_main_window(const MainWindowContext& context, const DesktopWindowEvent& event) {
  auto& host = *context.host;
  // Only a single dropped path can count as an extension. The paths event below is sent as well in
  // that case.
  if (event.paths.size() == 1 && is_extension_drop(event.paths.front())) {
    static_cast<void>(project_text_event(host, kMainLabel, kWebExtensionDroppedEvent, event.paths.front()));
  }
  // The paths' event is no projection's: the main window's own script, evaluated where the drop landed.
  host.evaluate_script(context.label,
                       dispatch_event_script(kWorkPathsDroppedEvent,
                                             work_paths_detail(event.paths, event.x, event.y,
                                                               usable_scale(host, context.label))));
}

void close_main_window(const MainWindowContext& context) {
  constexpr std::uint64_t kMainWindow = 1;
  // When another window can take over, the shell is asked to close just this one; otherwise
  // closing it means quitting the program.
  if (context.registry && context.registry->other_window_can_take_over(kMainWindow)) {
    send_window_number(context.shell, kShellWindowClose, kMainWindow);
    return;
  }
  if (context.app == nullptr) return;
  // The update's relaunch ends the program; the guarded quit repeats this test just before it asks.
  if (update_relaunch_pending(context.app->state())) return;
  request_guarded_quit(*context.app, context.shell);
}

}  // namespace

// ---- The registry --------------------------------------------------------------------------------------------------

void BrowserWindowRegistry::insert(std::uint64_t window, Record record) {
  // Replaces a record already held for the number, where admit_opening refuses it.
  const std::lock_guard lock(mutex_);
  records_.insert_or_assign(window, std::move(record));
}

// The checks and the insertion share one lock, so two openings cannot both take the last place or
// the same number. Numbers below 2 are refused, since 1 belongs to the main window.
bool BrowserWindowRegistry::admit_opening(std::uint64_t window, Record record) {
  if (window < 2) return false;
  const std::lock_guard lock(mutex_);
  // A closing window keeps its record until it is retired, so it counts towards the limit and its
  // number cannot be used again before that.
  if (records_.size() >= app::kMaxBrowserWindows || records_.contains(window)) return false;
  records_.emplace(window, std::move(record));
  return true;
}

// Returns a copy that can be read without the lock. The open flag inside is a shared pointer, so
// its value still changes with the window.
std::optional<BrowserWindowRegistry::Record> BrowserWindowRegistry::snapshot(std::uint64_t window) const {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(window);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

void BrowserWindowRegistry::set_main_closing(bool closing) {
  const std::lock_guard lock(mutex_);
  main_closing_ = closing;
}

// The change runs with the lock held, so it must not call the registry, whose methods take the
// same lock. An unknown number does nothing.
void BrowserWindowRegistry::update(std::uint64_t window, const std::function<void(Record&)>& change) {
  const std::lock_guard lock(mutex_);
  if (const auto found = records_.find(window); found != records_.end()) change(found->second);
}

bool BrowserWindowRegistry::main_window_closing() const {
  const std::lock_guard lock(mutex_);
  return main_closing_;
}

// Open means recorded and not ordered closed; a window still being set up counts.
bool BrowserWindowRegistry::holds_open_window(std::uint64_t number) const {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(number);
  return found != records_.end() && !found->second.closing;
}

// The number is read back from the label, and 1 is refused before the lookup, so the main window
// is never taken for a video window.
bool BrowserWindowRegistry::is_video_window_label(std::string_view label) const {
  const auto number = browser_label_window(label);
  if (!number || *number < 2) return false;
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(*number);
  return found != records_.end() && !found->second.closing && found->second.video;
}

std::vector<std::uint64_t> BrowserWindowRegistry::open_windows() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> numbers;
  for (const auto& [number, record] : records_) {
    if (!record.closing) numbers.push_back(number);
  }
  return numbers;
}

// Tells whether the program can go on without the given window; a false answer leads the close
// handlers to the guarded quit.
bool BrowserWindowRegistry::other_window_can_take_over(std::uint64_t window) const {
  const std::lock_guard lock(mutex_);
  // As long as the main window is not closing, it takes over for any other number. The search
  // below serves window 1 itself, and browser windows once main is closing.
  if (window != 1 && !main_closing_) return true;
  // With the main window gone, a browser window is the last one unless another one is fully open.
  for (const auto& [number, record] : records_) {
    if (number == 1 || number == window) continue;
    // A half-open window does not count: it must be set up, ready, answered and still wanted. With
    // main closing and windows 2 and 3 left, a close already asked for 3 makes the answer for 2
    // false.
    if (record.set_up && record.chrome_initialized && !record.close_asked && !record.closing &&
        !record.pending_open_reply && record.open && record.open->load()) {
      return true;
    }
  }
  return false;
}

// The test and the mark are one step under the lock, so repeated close requests send one message
// to the shell until clear_close_asked lifts the mark.
bool BrowserWindowRegistry::mark_close_asked(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(window);
  if (found == records_.end() || found->second.close_asked || found->second.closing) return false;
  found->second.close_asked = true;
  return true;
}

void BrowserWindowRegistry::clear_close_asked(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  if (const auto found = records_.find(window); found != records_.end()) found->second.close_asked = false;
}

void BrowserWindowRegistry::note_focused(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  most_recent_ = window;
}

std::uint64_t BrowserWindowRegistry::most_recently_focused() const {
  const std::lock_guard lock(mutex_);
  return most_recent_;
}

// Picks the most recently focused window if it is open, then the main window, then the first open
// record. With nothing open it still answers 1, so callers get a number in every case.
std::uint64_t BrowserWindowRegistry::serving_window() const {
  const std::lock_guard lock(mutex_);
  const auto open = [&](std::uint64_t window) {
    // The main window is judged by main_closing_ and not by a record, so it can serve without
    // having one.
    if (window == 1) return !main_closing_;
    const auto found = records_.find(window);
    return found != records_.end() && !found->second.closing;
  };
  if (open(most_recent_)) return most_recent_;
  if (open(1)) return 1;
  for (const auto& [number, record] : records_) {
    if (number != 1 && !record.closing) return number;
  }
  return 1;
}

// The reply is moved out and null left in its place, so whichever step comes first answers the
// opening and the later ones get an empty function.
std::function<void(bool)> BrowserWindowRegistry::take_pending_open_reply(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(window);
  if (found == records_.end()) return {};
  return std::exchange(found->second.pending_open_reply, nullptr);
}

// Marks a window that is already ordered closed too, because start_release refuses a window that
// was not set up. The returned state tells the caller which way to go on.
std::optional<BrowserWindowRegistry::SetUpState> BrowserWindowRegistry::mark_set_up(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(window);
  if (found == records_.end()) return std::nullopt;
  found->second.set_up = true;
  return SetUpState{found->second.closing, found->second.open && found->second.open->load()};
}

// Lets one caller through per record. A close that comes before set-up is turned away here;
// continue_browser_window_opening sees the closing mark later and asks again.
bool BrowserWindowRegistry::start_release(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(window);
  if (found == records_.end() || !found->second.set_up || found->second.release_started) return false;
  found->second.release_started = true;
  return true;
}

// Readiness is noted in any case, but the reply is handed out only for a window that is set up,
// still wanted and not closing. Otherwise it stays in the record.
std::function<void(bool)> BrowserWindowRegistry::mark_chrome_initialized(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(window);
  if (found == records_.end()) return {};
  Record& record = found->second;
  record.chrome_initialized = true;
  if (!record.set_up || record.close_asked || record.closing || !record.open || !record.open->load()) return {};
  return std::exchange(record.pending_open_reply, nullptr);
}

// Marks the window closing and lowers the shared flag, which its other holders can see without the
// registry. A reply still pending is returned, for the caller to answer with false once the lock
// is released.
std::function<void(bool)> BrowserWindowRegistry::order_close(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(window);
  if (found == records_.end()) return {};
  found->second.closing = true;
  if (found->second.open) found->second.open->store(false);
  return std::exchange(found->second.pending_open_reply, nullptr);
}

// When the most recently focused window goes, the note moves to the first record that is not
// closing, or to 1 when there is none, so it does not keep a number that is gone.
void BrowserWindowRegistry::forget(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  records_.erase(window);
  if (most_recent_ != window) return;
  most_recent_ = 1;
  for (const auto& [number, record] : records_) {
    if (!record.closing) {
      most_recent_ = number;
      break;
    }
  }
}

void BrowserWindowRegistry::sign_up_retirement(std::function<void(std::uint64_t window)> forget_window) {
  const std::lock_guard lock(mutex_);
  retirement_sign_ups_.push_back(std::move(forget_window));
}

// The sign-ups run even when no record was held, so tables keyed by the number are tidied either
// way. The return value tells whether there was a record.
bool BrowserWindowRegistry::retire(std::uint64_t window) {
  std::vector<std::function<void(std::uint64_t)>> sign_ups;
  bool held = false;
  {
    const std::lock_guard lock(mutex_);
    held = records_.contains(window);
    // Copied so that the callbacks run without the lock; one that asked the registry while it was
    // held would block.
    sign_ups = retirement_sign_ups_;
  }
  // The record goes first, so a callback that asks the registry no longer finds the window.
  forget(window);
  for (const auto& forget_window : sign_ups) forget_window(window);
  return held;
}

// The callbacks hold state by reference, so state must outlive the last retire. The tables are
// looked up at retirement and not here, so one that is absent then is passed over.
void sign_up_window_tables(host::ManagedState& state, BrowserWindowRegistry& registry) {
  registry.sign_up_retirement([&state](std::uint64_t window) {
    if (const auto spaces = state.try_state<WindowSpacesTable>()) spaces->retire(window);
  });
  registry.sign_up_retirement([&state](std::uint64_t window) {
    if (const auto following = state.try_state<PageFullscreenTable>()) (void)following->leave(window);
  });
  registry.sign_up_retirement([&state](std::uint64_t window) {
    if (const auto modes = state.try_state<WindowModeTable>()) modes->retire(window);
  });
  registry.sign_up_retirement([](std::uint64_t window) { process_recently_closed_cache().forget(window); });
}

// Without a registry there is no choice to make, and the main window serves.
std::uint64_t panel_host_window_id(host::ManagedState& state) {
  const auto registry = state.try_state<BrowserWindowRegistry>();
  return registry ? registry->serving_window() : 1;
}

void bring_host_window_forward(host::HostWindow& window, std::uint32_t timestamp) {
  // A minimized window comes back before it is shown and focused.
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus(timestamp);
}

void raise_browser_window(host::ManagedState& state, const host::HostWindows& windows, std::uint32_t timestamp) {
  const auto window = windows.window(browser_window_label(panel_host_window_id(state)));
  // A window without a webview is left where it is.
  if (window && window->webview()) bring_host_window_forward(*window, timestamp);
}

// ---- Helpers -------------------------------------------------------------------------------------------------------

std::string browser_window_label(std::uint64_t window) {
  return window == 1 ? std::string(kMainLabel) : "browser-" + std::to_string(window);
}

// A physical size of 1600 by 900 at scale 1.25 gives 1280 by 720. An unreadable size gives 0 by 0
// rather than an error.
std::pair<double, double> logical_inner_size(WindowReadings& host, std::string_view label) {
  const auto size = host.inner_size(label);
  if (!size) return {0.0, 0.0};
  const double scale = usable_scale(host, label);
  return {static_cast<double>(size->first) / scale, static_cast<double>(size->second) / scale};
}

// The error code is passed so that a file system failure reads as false instead of throwing. The
// ending decides first: a folder named tool.zip is refused even with a manifest inside.
bool is_extension_drop(const std::string& path) {
  const std::filesystem::path dropped(path);
  const std::string extension = dropped.extension().string();
  std::error_code error;
  // A packed extension is named by its ending exactly; anything else is one when it is an unpacked folder.
  if (extension == ".crx" || extension == ".zip") return std::filesystem::is_regular_file(dropped, error);
  return std::filesystem::is_regular_file(dropped / "manifest.json", error);
}

// Turns the drop position into logical units, as logical_inner_size does for sizes: an x of 300 at
// scale 1.5 is written as 200.
std::string work_paths_detail(const std::vector<std::string>& paths, double x, double y, double scale) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("paths");
  writer.begin_array();
  for (const auto& path : paths) writer.string(path);
  writer.end_array();
  // A quotient that is not finite is written as null.
  writer.key("x");
  writer.real(x / scale);
  writer.key("y");
  writer.real(y / scale);
  writer.end_object();
  return out;
}

// ---- The host's windows -------------------------------------------------------------------------------------------

namespace {

// Treats a missing host, an unknown label and a closed window alike, so the readings below answer
// none or false for all three.
std::shared_ptr<host::HostWindow> live_host_window(host::HostWindows* windows, std::string_view label) {
  auto window = windows != nullptr ? windows->window(label) : nullptr;
  return window && !window->closed() ? window : nullptr;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> HostWindowReadings::inner_size(std::string_view label) {
  const auto window = live_host_window(windows_, label);
  return window ? window->inner_size() : std::nullopt;
}

std::optional<double> HostWindowReadings::scale_factor(std::string_view label) {
  const auto window = live_host_window(windows_, label);
  return window ? std::optional(window->scale_factor()) : std::nullopt;
}

std::optional<bool> HostWindowReadings::focused(std::string_view label) {
  const auto window = live_host_window(windows_, label);
  if (!window) return std::nullopt;
  // Handles are compared, so focus here means being the foreground window, not merely the last one
  // used in this program.
  return windows_->window_system().GetForegroundWindow() == window->handle();
}

bool HostWindowReadings::has_webview(std::string_view label) {
  const auto window = live_host_window(windows_, label);
  return window && window->webview();
}

// ---- The handlers --------------------------------------------------------------------------------------------------

CloseDecision handle_main_window_event(const MainWindowContext& context, const DesktopWindowEvent& event) {
  // Once the main window is closing, its events are no longer acted on. That includes Destroyed,
  // which then begins no shutdown, so the program can go on with its other windows.
  if (context.registry && context.registry->main_window_closing()) {
    return event.kind == WindowEventType::CloseRequested ? CloseDecision::Hold : CloseDecision::Proceed;
  }
  auto& host = *context.host;
  switch (event.kind) {
    case WindowEventType::Resized:
    case WindowEventType::ScaleChanged:
      if (shutdown_requested(context.app)) break;
      // Only a resize carries the width and height that can stand in for the host's answer; a
      // scale change passes none.
      report_size(context.shell, host, context.label, event.kind == WindowEventType::Resized ? &event : nullptr);
      break;
    case WindowEventType::Moved:
      if (shutdown_requested(context.app)) break;
      // An unknown state counts as not minimized here, so the size is still sent.
      if (host.minimized(context.label).value_or(false)) break;
      send_logical_size(context.shell, host, context.label);
      break;
    case WindowEventType::CloseRequested:
      close_main_window(context);
      return CloseDecision::Hold;
    case WindowEventType::Destroyed:
      if (host.remove_update_observer(context.label)) host.log_line(kMainObserverReentrant);
      // Reached only when the window goes without having been marked as closing; its end is then
      // the end of the program.
      if (context.app != nullptr) begin_shutdown(*context.app, context.shell);
      break;
    case WindowEventType::FocusGained:
      send_flag(context.shell, kShellWindowFocus, kWindowFocusAt, true);
      // A window that gains focus is taken as visible without asking the host, which corrects an
      // earlier hidden report.
      send_flag(context.shell, kShellWindowVisible, kWindowVisibleAt, true);
      host.set_chrome_minimized(context.label, false);
      host.rearm_page_polls();
      host.report_application_focus();
      break;
    case WindowEventType::FocusLost:
      send_flag(context.shell, kShellWindowFocus, kWindowFocusAt, false);
      host.cancel_voice_capture();
      // The minimized state is checked on a loss of focus too. With no resize at hand, an unknown
      // answer counts as not minimized and nothing is sent.
      if (window_minimized(host, context.label, nullptr)) {
        send_flag(context.shell, kShellWindowVisible, kWindowVisibleAt, false);
        host.set_chrome_minimized(context.label, true);
      }
      host.report_application_focus();
      break;
    case WindowEventType::Dropped: drop_on_main_window(context, event); break;
    case WindowEventType::ThemeChanged:
      // A fixed light or dark choice is left alone; only the system choice follows the system's
      // change.
      if (host.theme_choice_is_system()) host.apply_system_appearance();
      break;
    case WindowEventType::DragEntered:
    case WindowEventType::DragOver:
    case WindowEventType::DragLeft: break;
  }
  return CloseDecision::Proceed;
}

CloseDecision handle_browser_window_event(const BrowserWindowContext& context, const DesktopWindowEvent& event) {
  auto& host = *context.host;
  const std::string label = browser_window_label(context.window);
  // Size, visibility and focus go through this window-scoped route. Close messages use the plain
  // handle and carry the window's number themselves.
  const app::ShellActorHandle route = context.shell.window_scoped(context.window);
  switch (event.kind) {
    case WindowEventType::Resized:
    case WindowEventType::Moved:
    case WindowEventType::ScaleChanged:
      // Without a webview there is nothing to measure for the shell, so early and late size events
      // are dropped.
      if (!host.has_webview(label)) break;
      report_size(route, host, label, nullptr);
      break;
    case WindowEventType::CloseRequested:
      // If the program can go on without this window, only its close is asked for, once. If not,
      // the request is for a quit, unless an update's relaunch is about to end the program. The
      // window stays open in each case.
      if (context.registry && context.registry->other_window_can_take_over(context.window)) {
        if (context.registry->mark_close_asked(context.window)) {
          app::ShellMessage message(kShellWindowClose);
          message.set_word(kWindowNumberAt, context.window);
          // Asked again at the next close request when the shell could not take it now.
          if (!app::try_send_to_shell_actor(context.shell, std::move(message))) {
            context.registry->clear_close_asked(context.window);
          }
        }
      } else if (context.app != nullptr && !update_relaunch_pending(context.app->state())) {
        request_guarded_quit(*context.app, context.shell);
      }
      return CloseDecision::Hold;
    // Sent without looking at the close-asked mark, because the window is gone already and the
    // shell may not have ordered it.
    case WindowEventType::Destroyed: send_window_number(context.shell, kShellWindowClose, context.window); break;
    case WindowEventType::FocusGained:
    case WindowEventType::FocusLost: {
      const bool focused = event.kind == WindowEventType::FocusGained;
      if (focused) {
        // Noted before place_panel runs, so a panel placed by the serving window can already
        // follow this one.
        if (context.registry) context.registry->note_focused(context.window);
        send_flag(route, kShellWindowVisible, kWindowVisibleAt, true);
        host.rearm_page_polls();
      }
      send_flag(route, kShellWindowFocus, kWindowFocusAt, focused);
      host.place_panel();
      host.schedule_focus_check();
      host.report_application_focus();
      break;
    }
    case WindowEventType::DragEntered:
    case WindowEventType::DragOver:
    case WindowEventType::DragLeft:
    case WindowEventType::Dropped:
    case WindowEventType::ThemeChanged: break;
  }
  return CloseDecision::Proceed;
}

// The panel is hidden rather than closed in normal use, so Destroyed belongs to a shutdown or to
// an end from outside, and the host is told that the panel no longer exists.
CloseDecision handle_panel_window_event(host::Application& app, WindowEventHost& host,
                                        const DesktopWindowEvent& event) {
  switch (event.kind) {
    case WindowEventType::CloseRequested:
      // During a shutdown the panel goes with the rest; otherwise closing it only hides it.
      if (shutdown_requested(&app)) return CloseDecision::Proceed;
      host.hide_panel();
      return CloseDecision::Hold;
    case WindowEventType::Destroyed:
      host.mark_panel_destroyed();
      if (host.remove_update_observer(kPanelLabel)) host.log_line(kPanelObserverReentrant);
      break;
    case WindowEventType::FocusGained:
    case WindowEventType::FocusLost:
      host.place_panel();
      host.schedule_focus_check();
      host.report_application_focus();
      break;
    case WindowEventType::ScaleChanged: host.lay_out_panel(); break;
    default: break;
  }
  return CloseDecision::Proceed;
}

// Does less than handle_panel_window_event: it sends no report of the application's focus and
// gives no close decision.
void handle_panel_focus_event(WindowEventHost& host, const DesktopWindowEvent& event) {
  if (event.kind != WindowEventType::FocusGained && event.kind != WindowEventType::FocusLost) return;
  host.place_panel();
  host.schedule_focus_check();
}

void release_browser_environment(WindowEventHost& host, std::string_view label, const DesktopWindowEvent& event) {
  if (event.kind != WindowEventType::Destroyed) return;
  host.forget_browser_gate(label);
  if (host.remove_update_observer(label)) host.log_line(kBrowserObserverReentrant);
}

// Without this, a later window under the same label would start with the material of the destroyed
// one.
void forget_window_appearance(std::string_view label, const DesktopWindowEvent& event) {
  if (event.kind == WindowEventType::Destroyed) applied_materials().forget(label);
}

// handle_main_window_event does not note the focus itself. Without this call a browser window
// would stay the most recent one after the user went back to the main window.
void note_main_window_focus(BrowserWindowRegistry& registry, const DesktopWindowEvent& event) {
  if (event.kind == WindowEventType::FocusGained) registry.note_focused(1);
}

// start_release lets one call per window through, so the native release is asked for once even
// when a close order and the opening's time limit meet. The callback takes a copy of the context
// because the answer may come later.
void close_browser_window_now(const BrowserWindowContext& context) {
  if (context.registry && context.registry->start_release(context.window)) {
    context.host->release_native_window(
        context.window, [context](std::uint8_t answer) { complete_browser_window_retirement(context, answer); });
  }
}

// Only a finished release leads on to retirement. After another answer the record and the window
// are kept.
void complete_browser_window_retirement(const BrowserWindowContext& context, std::uint8_t answer) {
  if (answer == kWindowRegistrationDone) return retire_browser_window(context);
  context.host->log_line(kBrowserWindowRetirementRefused);
}

void retire_browser_window(const BrowserWindowContext& context) {
  // retire answers false for a number it does not hold, so a second call does not destroy the
  // window again.
  if (context.registry && context.registry->retire(context.window)) context.host->destroy_browser_window(context.window);
}

// Gives up an opening that is still unanswered when the limit is reached. The timer is not
// cancelled when the opening succeeds; it finds nothing pending and does nothing.
void watch_browser_window_opening(platform::UiLoop& loop, const BrowserWindowContext& context) {
  if (!context.registry) return;
  const auto record = context.registry->snapshot(context.window);
  if (!record) return;
  // The opening's own wanted flag tells it from a later opening of the same number.
  (void)loop.start_timer(std::chrono::duration_cast<std::chrono::milliseconds>(kBrowserWindowOpeningLimit),
                         [context, opening = std::weak_ptr<std::atomic<bool>>(record->open)] {
                           const auto now = context.registry->snapshot(context.window);
                           // The weak pointer does not keep the flag alive, so a failed lock means
                           // that this opening is over.
                           const auto flag = opening.lock();
                           // If window 3 was retired and opened again in the meantime, the new
                           // record holds another flag, and this timer leaves it alone.
                           if (!now || !flag || now->open != flag || !now->pending_open_reply) return;
                           abandon_browser_window_opening(context);
                         });
}

// Answers the opening with true and then sends the window's first size and focus. A repeated ready
// signal finds no reply, returns false and sends nothing.
bool mark_browser_window_front_end_ready(BrowserWindowRegistry& registry, const app::ShellActorHandle& shell,
                                         WindowReadings& readings, std::uint64_t window) {
  auto reply = registry.mark_chrome_initialized(window);
  if (!reply) return false;
  reply(true);
  const std::string label = browser_window_label(window);
  // The opening has been answered by now, so a missing webview costs only the first reports and
  // the result stays true.
  if (!readings.has_webview(label)) return true;
  const app::ShellActorHandle route = shell.window_scoped(window);
  send_logical_size(route, readings, label);
  send_flag(route, kShellWindowFocus, kWindowFocusAt, readings.focused(label).value_or(false));
  return true;
}

void abandon_browser_window_opening(const BrowserWindowContext& context) {
  if (!context.registry) return;
  // The reply is taken on its own first. order_close is still needed for the closing mark and the
  // lowered flag, and it returns a reply only if one was stored in between.
  if (auto reply = context.registry->take_pending_open_reply(context.window)) reply(false);
  // Closed as the shell's close order closes it.
  if (auto reply = context.registry->order_close(context.window)) reply(false);
  // Before set-up, start_release refuses and nothing happens yet; the close is completed when the
  // registration's answer arrives.
  close_browser_window_now(context);
}

// Handles the answer to the window's registration. Done goes on with the opening,
// kWindowRegistrationKeep fails it but keeps the record, and other answers fail it and retire the
// window.
void continue_browser_window_opening(const BrowserWindowContext& context, std::uint8_t answer) {
  if (!context.registry) return;
  if (answer == kWindowRegistrationDone) {
    const auto state = context.registry->mark_set_up(context.window);
    // No record means the window was retired while the answer was under way, so there is nothing
    // left to open or close.
    if (!state) return;
    // The shell ordered the window closed while it was being built.
    if (state->closing) {
      close_browser_window_now(context);
      return;
    }
    // Tests the value of the shared flag, not whether it exists. A lowered flag means the window
    // is no longer wanted, so the shell is not told of it and the opening is abandoned.
    if (state->open) {
      app::ShellMessage message(kShellWindowRegistered);
      message.set_word(kWindowNumberAt, context.window);
      // If the shell cannot take the message, it would not know of the window, so control falls
      // through to abandoning it.
      if (app::try_send_to_shell_actor(context.shell, std::move(message))) {
        // The opening's reply stays pending at this point; mark_browser_window_front_end_ready
        // gives it when the front end reports in.
        context.host->post_open_follow_up(context.window);
        return;
      }
    }
    abandon_browser_window_opening(context);
    return;
  }
  // The caller of the opening is answered before the record goes, since the reply is held in that
  // record.
  if (auto reply = context.registry->take_pending_open_reply(context.window)) reply(false);
  if (answer != kWindowRegistrationKeep) retire_browser_window(context);
}

}  // namespace nomvel::desktop
