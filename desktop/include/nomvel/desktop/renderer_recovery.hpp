#pragma once
// Bringing a window's chrome or the shared panel back after its renderer process exited, without a restart: the view
// is hidden, its trusted document loaded again, and the reveal (or the panel's ready command) shows it once the
// document reports ready. Each view gets at most two attempts per run and 60 seconds per attempt; an exit of the
// browser process itself gives up at once. Giving up is one log line and the "needs to restart" dialog, at most
// once per view. Everything runs on the UI thread, the attempt's deadline as a timer of the UI loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/window_reveal.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

inline constexpr std::uint8_t kRecoveryAttemptBudget = 2;
inline constexpr std::chrono::seconds kRecoveryAttemptDeadline{60};
inline constexpr std::string_view kRecoveringPrefix = "chrome: recovering ";
inline constexpr std::string_view kRecoveringAttempt = " renderer, attempt ";
inline constexpr std::string_view kRecoveryFailed = "chrome: privileged renderer recovery failed";

struct RecoveryRecord {
  bool recovering = false;  // an attempt is in progress and the chrome awaits its reveal
  std::uint8_t attempt = 0;
  bool failed = false;  // terminal for the run
  std::uint8_t attempts_started = 0;
  friend bool operator==(const RecoveryRecord&, const RecoveryRecord&) = default;
};

// One record behind its own lock: the reveal, the panel's ready command and the recovery step reach it apart.
class RecoveryCell {
 public:
  RecoveryRecord snapshot() const {
    const std::lock_guard lock(mutex_);
    return record_;
  }
  template <typename Change>
  auto with(Change&& change) {
    const std::lock_guard lock(mutex_);
    return change(record_);
  }

 private:
  mutable std::mutex mutex_;
  RecoveryRecord record_;
};

// Managed state: the record of "main", of "panel" and of each browser window's chrome, every field zero at start.
// A browser window's record is made when its chrome first needs one and goes with its window, so that a window
// opened again under the same number starts with a budget of its own.
class RendererRecoveryState {
 public:
  // Exactly "main", exactly "panel" or a browser window's chrome ("browser-<n>", n above 1); none for every other
  // label.
  std::shared_ptr<RecoveryCell> record_for_label(std::string_view label);
  // The closed browser window's record goes; "main" and "panel" keep theirs for the run.
  void forget_browser_window(std::string_view label);

 private:
  std::shared_ptr<RecoveryCell> main_ = std::make_shared<RecoveryCell>();
  std::shared_ptr<RecoveryCell> panel_ = std::make_shared<RecoveryCell>();
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<RecoveryCell>, std::less<>> windows_;
};

// What recovery reaches beyond its records; the program hands in the host's, tests a recording fake.
class RecoveryServices {
 public:
  virtual ~RecoveryServices() = default;
  virtual bool shutdown_requested() = 0;
  // The privileged window with this label; none when there is no such window.
  virtual std::shared_ptr<PrivilegedWindowView> window(std::string_view label) = 0;
  // The main window's readiness gate; none when it is not in managed state.
  virtual std::optional<ReadinessGate> main_gate() = 0;
  // The readiness gate of the browser window whose chrome is `label`; none when that window has none.
  virtual std::optional<ReadinessGate> browser_gate(std::string_view label) = 0;
  // Hides the window's chrome; false when the host refused.
  virtual bool hide_chrome(PrivilegedWindowView& view) = 0;
  // The panel owner's part: copies its trusted document, clears its ready mark and pending texts, hides the panel
  // and puts the launcher away. The document to load again, or none (no owner, no document, or the hide failed).
  virtual std::optional<url::Url> reset_panel() = 0;
  virtual void log_line(std::string_view text) = 0;
  // The start-up failure dialog of the problem `RendererFailed` with an empty detail.
  virtual void show_renderer_failed_dialog() = 0;
};

// Everything recovery is given, kept in managed state.
struct RecoveryContext {
  std::shared_ptr<RendererRecoveryState> state = std::make_shared<RendererRecoveryState>();
  std::shared_ptr<RecoveryServices> services;
  platform::UiLoop* loop = nullptr;  // the attempts' deadlines run as its timers
};

// The recovery step for a renderer exit (`browser_process_exited` false) or a browser-process exit of a view.
void recover_privileged_renderer(const RecoveryContext& context, std::string_view label, bool browser_process_exited);
// The check 60 seconds after an attempt's navigation.
void expire_recovery_attempt(const RecoveryContext& context, std::string_view label, std::uint8_t attempt);
// The log line and the dialog.
void report_recovery_failure(RecoveryServices& services);
// Asked by the reveal and by the panel's ready command: whether a recovered chrome awaits its reveal; takes the mark.
// False for unknown labels and after recovery gave up.
bool take_recovered_reveal(RendererRecoveryState& state, std::string_view label);

}  // namespace nomvel::desktop
