#pragma once
// The reveal of the program's own windows. A privileged window (the main window "main", every browser window
// "browser-<n>") stays hidden until its trusted document has finished loading at the expected URL and the front-end
// in it has called `ui_ready` from that very document; the second of the two signals shows it, exactly once, fitted
// into its monitor's work area. With onboarding pending the main window first shows the onboarding document, and
// `onboarding_finish` hands it over to the browser document with the chrome hidden until that document is ready too.
// Two watchdogs report a document that never became ready. Everything but the watchdogs' sleep runs on the UI thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/clock.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

// ---- The readiness gate ---------------------------------------------------------------------------------------------

// The onboarding document the main window shows first, then the browser document it hands over to.
struct OnboardingDocuments {
  url::Url onboarding;
  url::Url browser;
};

// The readiness gate of one privileged window. Copies share the expected document and the five flags, so a copy in a
// hook, a command or a watchdog sees and changes the same state; only the onboarding pair is the copy's own. URLs
// are compared as their serialized texts, byte for byte.
class ReadinessGate {
 public:
  // A window that waits for `document`; with `onboarding` it waits for the onboarding document first.
  explicit ReadinessGate(url::Url document, std::optional<OnboardingDocuments> onboarding = std::nullopt);

  const std::optional<OnboardingDocuments>& onboarding_documents() const { return onboarding_; }
  // When a window opened after the program's start began to be made: its reveal's time line counts from there, not
  // from the process's start. Set before the gate is copied out.
  const std::optional<platform::Clock::time_point>& opened_at() const { return opened_at_; }
  void set_opened_at(platform::Clock::time_point instant) { opened_at_ = instant; }
  // A copy of the expected document, taken under its lock.
  url::Url expected_document_url() const;
  // Only the handover replaces it.
  void replace_expected_document(url::Url document) const;

  std::atomic<bool>& document_loaded() const { return shared_->document_loaded; }
  std::atomic<bool>& front_end_ready() const { return shared_->front_end_ready; }
  std::atomic<bool>& revealed() const { return shared_->revealed; }
  std::atomic<bool>& handover_started() const { return shared_->handover_started; }
  std::atomic<bool>& handover_shown() const { return shared_->handover_shown; }

  // Whether both copies are of one gate.
  bool same_gate(const ReadinessGate& other) const { return shared_ == other.shared_; }

 private:
  struct Shared {
    explicit Shared(url::Url document) : expected(std::move(document)) {}
    mutable std::mutex mutex;
    url::Url expected;
    std::atomic<bool> document_loaded{false};
    std::atomic<bool> front_end_ready{false};
    std::atomic<bool> revealed{false};
    std::atomic<bool> handover_started{false};
    std::atomic<bool> handover_shown{false};
  };
  std::optional<OnboardingDocuments> onboarding_;
  std::optional<platform::Clock::time_point> opened_at_;
  std::shared_ptr<Shared> shared_;
};

// Compare-and-swap from false: whether this call took the flag.
bool take_once(std::atomic<bool>& flag);

// The browser windows' gates by web-view label (managed state). The lock is held only to look a label up and copy
// its gate out, or to put or take one entry.
class BrowserGateTable {
 public:
  std::optional<ReadinessGate> gate(std::string_view label) const;
  // False, changing nothing, when the label has a gate already.
  bool insert(std::string label, ReadinessGate gate);
  void forget(std::string_view label);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ReadinessGate, std::less<>> gates_;
};

// ---- The window and its chrome as the host offers them -------------------------------------------------------------

// Physical pixels.
struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One privileged window with the chrome web view that shows the front-end in it, on the UI thread.
class PrivilegedWindowView {
 public:
  virtual ~PrivilegedWindowView() = default;
  virtual std::string label() const = 0;
  // The chrome's last committed URL; none when it cannot be read.
  virtual std::optional<std::string> current_url() const = 0;
  virtual std::expected<void, std::string> navigate(const url::Url& url) = 0;
  // The work area of the monitor that holds the window, its outer and inner size.
  virtual std::optional<WorkArea> monitor_work_area() const = 0;
  virtual std::optional<PixelSize> outer_size() const = 0;
  virtual std::optional<PixelSize> inner_size() const = 0;
  virtual bool set_inner_size(PixelSize size) = 0;
  virtual bool set_position(PixelPoint position) = 0;
  virtual std::expected<void, std::string> show() = 0;
  // Runs `then` once the window is on screen: at once, unless its show waits (for another browser's windows to come
  // and go first), then right after that show.
  virtual void when_shown(std::function<void()> then) { then(); }
  virtual bool set_resizable(bool resizable) = 0;
  virtual bool set_maximizable(bool maximizable) = 0;
};

// What the reveal reaches beyond the window: the desktop's other layers, each a call here so that the program hands
// in the real ones and tests a recording fake.
class RevealServices {
 public:
  virtual ~RevealServices() = default;
  // The host's privileged web view `label`; none when there is no such window.
  virtual std::shared_ptr<PrivilegedWindowView> privileged_view(std::string_view label) = 0;
  // The start-up failure report: its log line and the start-up failure dialog.
  virtual void report_startup_failure(std::string_view text) = 0;
  virtual void log_line(std::string_view text) = 0;
  // Hides or shows the window's chrome; false when the host refused.
  virtual bool set_chrome_hidden(PrivilegedWindowView& view, bool hidden) = 0;
  // Whether a recovered chrome of the window awaits its reveal; the question takes the mark.
  virtual bool take_recovered_reveal(std::string_view label) = 0;
  // Marks an open browser window's chrome as initialized; the main window and unknown labels are left alone.
  virtual void mark_browser_chrome_initialized(std::string_view label) = 0;
  // Re-applies the window appearance of the "appearance" setting to the privileged window `label`; false when that
  // failed.
  virtual bool apply_appearance_setting(std::string_view label) = 0;
  // The chrome of the window started loading a document: tells its window's shell, when it has a route to one.
  virtual void chrome_load_started(std::string_view label) = 0;
  // Records that onboarding is done; false when there is no store or a write was refused.
  virtual bool record_onboarding_done() = 0;
  // Starts applying the recorded network consent on the blocking pool, without waiting.
  virtual void refresh_network_consent_gate() = 0;
  // Runs `task` on the UI thread; false when it could not be posted (the task is then dropped).
  virtual bool post_to_ui_thread(std::move_only_function<void()> task) = 0;
};

class WatchdogThreads;
std::shared_ptr<WatchdogThreads> make_watchdog_threads();
// Waits until `deadline` for every watchdog started so far to end; whether they all did.
bool join_watchdogs(WatchdogThreads& threads, platform::Clock::time_point deadline);

// Everything the reveal is given, kept in managed state.
struct RevealContext {
  std::shared_ptr<RevealServices> services;
  platform::Clock* clock = &platform::real_clock();
  // The process's start-up instant, on `clock`; the time line is written only when it is known.
  std::optional<platform::Clock::time_point> startup_instant;
  // The watchdogs' threads, kept so that the process (or a test) can see them end.
  std::shared_ptr<WatchdogThreads> watchdogs = make_watchdog_threads();
};

// ---- The reveal ----------------------------------------------------------------------------------------------------

// The inner size and position that fit a window into the work area; none when it fits already. Both axes are
// centred once either exceeds; the frame is what the outer size adds to the inner one (none when negative).
struct WindowFit {
  PixelSize inner;
  PixelPoint position;
  friend bool operator==(const WindowFit&, const WindowFit&) = default;
};
std::optional<WindowFit> fit_into_work_area(const WorkArea& area, PixelSize outer, PixelSize inner);

// "startup: main document initialized and window shown after <ms> ms", in whole milliseconds, truncated.
std::string startup_time_line(std::chrono::steady_clock::duration elapsed);

inline constexpr std::string_view kRecoveredChromeNotShown = "could not reveal recovered chrome";
inline constexpr std::string_view kHandoverNotShown = "could not show the browser after onboarding";
inline constexpr std::string_view kWindowNotShown = "could not show initialized main window: ";
inline constexpr std::string_view kBackdropNotRestored =
    "material: main-window backdrop could not be restored after initial reveal";

// Shows the window once both signals are in: a recovered chrome, the handover's reveal, or the first reveal (fit,
// show, the time line, the appearance).
void reveal_when_ready(const RevealContext& context, const ReadinessGate& gate, PrivilegedWindowView& view);

// The front-end in `view` is ready: true only when its current URL is the expected document, which then counts.
bool accept_ui_ready(const RevealContext& context, const ReadinessGate& gate, PrivilegedWindowView& view);

// Whether `view` shows the onboarding document of a gate that has one and whose handover did not start.
bool is_onboarding_document(const ReadinessGate& gate, const PrivilegedWindowView& view);

enum class PageLoadEvent : std::uint8_t { Started, Finished };
// The page-load hook of every privileged window's chrome, with a copy of its own gate.
void privileged_page_load_hook(const RevealContext& context, const ReadinessGate& gate, PrivilegedWindowView& view,
                               std::string_view url, PageLoadEvent event);

// The body of `ui_ready` for an admitted caller: "main" answers through the main gate, a browser window through its
// gate in the table (false without one), marking its chrome initialized once that gate was revealed.
bool ui_ready_body(const RevealContext& context, const ReadinessGate& main_gate, const BrowserGateTable* table,
                   PrivilegedWindowView& caller);

inline constexpr std::string_view kOnboardingNotRecorded = "onboarding: finishing could not be recorded";
inline constexpr std::string_view kHandoverChromeNotHidden = "onboarding: chrome could not be hidden for the handover";
inline constexpr std::string_view kHandoverNavigationRefused = "could not open the browser after onboarding: ";
inline constexpr std::string_view kHandoverWatchdogNotStarted = "onboarding: handover watchdog could not start";

// The body of `onboarding_finish` for a caller admitted among the browser windows: records onboarding as done and
// hands the main window over to the browser document once the onboarding document was shown. True when the handover
// began.
bool onboarding_finish_body(const RevealContext& context, const ReadinessGate& main_gate,
                            PrivilegedWindowView& caller);

// ---- The watchdogs -------------------------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kRevealDeadline{60};
inline constexpr std::string_view kUiStartupWatchdogThread = "nomvel-ui-startup-watchdog";
inline constexpr std::string_view kHandoverWatchdogThread = "nomvel-handover-watchdog";
inline constexpr std::string_view kApplicationDocumentLate =
    "trusted application document did not finish and initialize before the deadline";
inline constexpr std::string_view kBrowserDocumentLate = "trusted browser document did not initialize after onboarding";

// Starts the thread that reports the main window still unrevealed 60 seconds on; the final check runs on the UI
// thread.
std::expected<void, std::string> start_ui_startup_watchdog(const RevealContext& context, const ReadinessGate& gate);
// The same for the browser document after the handover.
std::expected<void, std::string> start_handover_watchdog(const RevealContext& context, const ReadinessGate& gate);

}  // namespace nomvel::desktop
