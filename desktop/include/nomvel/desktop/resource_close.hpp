#pragma once
// The unsaved-changes guard: every quit and relaunch passes it before its action runs. The privileged web views that
// registered as holding changes ("main", then "panel") are asked, each under a fresh token, whether they are ready;
// the guard waits at most 15 s for all answers and then carries the action out, asks again (a holder appeared
// meanwhile), or shows a warning that lets the person quit anyway or go back. A relaunch that installs an update first
// warns about running downloads and Work.
//
// The record is one mutex shared by the UI thread, the command handlers and the waiting task; it is never held while
// waiting, dispatching events, touching the panel, showing a dialog or running an action.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::desktop {

namespace host = platform::host;

inline constexpr std::chrono::seconds kResourceCloseWindow{15};
// A key the program reads at start only and never offers to the person (the settings' checks refuse it): the guard's
// wait for the web views' answers, in whole seconds from 1, in place of the 15 s, never longer. The program's
// real-browser case of a chrome that cannot answer sets it, so that the case need not sit out the whole wait on the
// real clock; the guard's own cases keep the 15 s on the manual clock.
inline constexpr std::string_view kResourceCloseSecondsKey = "shutdown.answer-seconds";
// The wait a stored value of that key gives: the 15 s for none, for what is not a whole number from 1 to 15, and for
// anything longer.
std::chrono::seconds resource_close_window_from(std::optional<std::string_view> stored);
inline constexpr std::string_view kResourceCloseEvent = "nomvel:resource-close";
inline constexpr std::string_view kResourceCloseCancelledEvent = "nomvel:resource-close-cancelled";

inline constexpr std::string_view kUnsavedChangesTitle = "Unsaved changes";
inline constexpr std::string_view kUnsavedChangesMessageKey = "native_unsaved_changes_message";
inline constexpr std::string_view kUnsavedChangesMessage =
    "Some changes in Notes, Tasks or Work could not be saved. Go back to retry or resolve a conflict, or quit anyway "
    "and lose them. Changes in another profile can only be saved from that profile.";
inline constexpr std::string_view kQuitAnywayButton = "Quit Anyway";
inline constexpr std::string_view kCancelButton = "Cancel";

inline constexpr std::string_view kRelaunchToUpdateTitle = "Relaunch to update?";
inline constexpr std::string_view kRelaunchButton = "Relaunch";
inline constexpr std::string_view kStopsDownloadsWorkKey = "native_relaunch_stops_downloads_work";
inline constexpr std::string_view kStopsDownloadsWork =
    "Downloads in progress will stop, and running Work will be stopped.";
inline constexpr std::string_view kStopsDownloadsKey = "native_relaunch_stops_downloads";
inline constexpr std::string_view kStopsDownloads = "Downloads in progress will stop.";
inline constexpr std::string_view kStopsWorkKey = "native_relaunch_stops_work";
inline constexpr std::string_view kStopsWork = "Running Work will be stopped.";
// The quit's own warning while a download is in progress: its message is the relaunch's downloads text.
inline constexpr std::string_view kQuitWithDownloadsTitle = "Quit Nomvel?";

// Only these web views are ever asked, in this order.
inline constexpr std::string_view kGuardedLabels[] = {"main", "panel"};

// What an approval becomes: a relaunch leaves `approved` standing until it happens, a quit clears it.
enum class ResourceCloseKind : std::uint8_t { Quit, Relaunch };

// A request's own action, and what giving the request up means for it (nothing for a quit; a relaunch cancels its
// approval and an update relaunch restores its update status first).
struct ResourceCloseAction {
  std::function<void()> run;
  std::function<void()> give_up;
};

// One web view asked and the token it was given.
struct AskedToken {
  std::string label;
  std::string token;
  friend bool operator==(const AskedToken&, const AskedToken&) = default;
};

// What the guard reaches beyond its record. The program's works on the host windows; tests record.
// The guard's questions and their cancellations reach the web views through the projection of its text events.
class ResourceCloseHost : public ProjectionHost {
 public:
  virtual bool webview_exists(std::string_view label) = 0;
  // The shared panel: whether its owner exists, put the launcher away, whether it shows the launcher now, hide it
  // (the request the command panel_hide sends). Host failures are dropped.
  virtual bool has_panel_owner() = 0;
  virtual void dismiss_launcher_panel() = 0;
  virtual bool panel_shows_launcher() = 0;
  virtual void hide_panel() = 0;
  virtual std::string localize_native_text(std::string_view text) = 0;
  virtual std::string localize_native_key(std::string_view key, std::string_view english) = 0;
  // Runs the blocking task on the async runtime; false when it could not be started (the task is dropped).
  virtual bool spawn(std::function<void()> task) = 0;
};

// The guard's record, in managed state.
class ResourceCloseGuard {
 public:
  // The guard's waits are measured on the application loop's clock; `answer_window` bounds the wait for the answers.
  explicit ResourceCloseGuard(std::shared_ptr<ResourceCloseHost> host,
                              std::chrono::seconds answer_window = kResourceCloseWindow)
      : host_(std::move(host)), answer_window_(answer_window) {}

  ResourceCloseHost& host() const { return *host_; }
  std::chrono::seconds answer_window() const { return answer_window_; }

  // Snapshots for whoever watches the guard.
  bool in_flight() const;
  bool approved() const;
  std::set<std::string> holders() const;
  std::optional<std::string> pending_token(std::string_view label) const;

 private:
  friend struct ResourceCloseAccess;
  struct Question {
    std::string token;
    base::ReplySender<bool> answer;
  };
  std::shared_ptr<ResourceCloseHost> host_;
  std::chrono::seconds answer_window_;
  mutable std::mutex mutex_;
  std::vector<AskedToken> approved_answers_;
  std::set<std::string, std::less<>> holders_;
  std::map<std::string, Question, std::less<>> pending_;
  bool in_flight_ = false;
  bool approved_ = false;
  // A quit waits for the downloads question or the person's answer to its warning: a further quit asks nothing.
  std::atomic<bool> quit_asking_{false};
};

// Starts the guard for one request. After a shutdown was requested the action runs at once; while another request
// is asked this one is given up; with nobody to ask (or, for a quit, an approval standing) the action runs at once.
void request_resource_close(host::Application& app, ResourceCloseKind kind, ResourceCloseAction action);
// Adds the web view to the holders; false, nothing recorded, while a relaunch approval stands or once a shutdown was
// requested (and without a guard).
bool register_resource_holder(host::ManagedState& state, std::string_view label);
// A request is being asked or a relaunch approval stands.
bool resource_close_busy(host::ManagedState& state);
// Clears the approval and tells each web view it had asked that its close will not happen.
void cancel_resource_close_approval(host::Application& app);
// The command resource_close_ready's body: delivers `success` to the question pending for `label` when its token is
// `token` byte for byte; whether it was delivered.
bool deliver_resource_close_answer(host::ManagedState& state, std::string_view label, std::string_view token,
                                   bool success);
// On the async runtime: awaits every answer under one deadline, the guard's answer window, and decides.
void await_resource_close_answers(host::Application& app, ResourceCloseKind kind, ResourceCloseAction action,
                                  std::vector<base::ReplyReceiver<bool>> answers, std::vector<std::string> asked,
                                  std::vector<AskedToken> noted);
// The answer of the unsaved-changes warning: "Quit Anyway" approves and runs the action, anything else gives it up.
void answer_unsaved_changes_dialog(host::Application& app, ResourceCloseKind kind, ResourceCloseAction action,
                                   std::vector<AskedToken> noted, bool confirmed);

// ---- Downloads in progress ----------------------------------------------------------------------------------------

// The question whether a download is in progress, as the installed engine takes it (its download manager answers
// on the UI thread); in managed state once the engine is installed.
struct DownloadActivity {
  std::function<bool(std::move_only_function<void(bool)>)> ask;
};
// Posts the question; the answer goes to `answer`, whose slot closes unanswered when the engine could not answer.
// False, `answer` dropped, without an engine or when the question could not be posted.
bool ask_download_activity(host::ManagedState& state, base::ReplySender<bool> answer);
// A quit the person asked for while a download is in progress: on the async runtime the engine is asked (15 s), and
// with a download running, or no answer, the person is warned that downloads stop ("Quit Anyway" or "Cancel") before
// the quit goes to the unsaved-changes guard. Without an engine nothing downloads and the guard is asked at once.
void confirm_quit_with_downloads(host::Application& app, ResourceCloseAction action);

// ---- Actions ------------------------------------------------------------------------------------------------------

// The quit's action: begin_shutdown on the UI thread with the shell.
ResourceCloseAction begin_shutdown_action(host::Application& app, app::ShellActorHandle shell);
// The quit the person asked for (the main window's close, an exit request): through the guard unless an update
// relaunch is being prepared, with begin_shutdown as its action.
void request_guarded_quit(host::Application& app, const app::ShellActorHandle& shell);

// Set (release order) by the app relaunch's action; read and cleared at exit.
void set_relaunch_requested();
bool take_relaunch_requested();
void clear_relaunch_requested();
// The app relaunch's action: cancelled when a shutdown was requested or an update relaunch is under way; otherwise
// it marks the relaunch and asks the loop to exit with 0, which comes back as a quit that finds the approval.
ResourceCloseAction app_relaunch_action(host::Application& app);

inline constexpr std::string_view kRelaunchFailed = "shutdown: could not relaunch Nomvel: ";
// At exit: takes and clears the relaunch mark. When the exit was clean and the mark was set, starts `executable` again
// with `arguments` (the program's name first), detached: in a session of its own, with the default signal mask, and
// with no descriptor of this process but the standard three, which lead nowhere. The started process's id; none when
// there was nothing to start or the start failed, which is logged.
std::optional<int> relaunch_application(bool clean, const std::string& executable,
                                        const std::vector<std::string>& arguments);

// ---- Relaunch to update ------------------------------------------------------------------------------------------

enum class UpdateRetryReason : std::uint8_t { None, WorkNotSaved, ActivityCheckFailed, PreviousInstallIncomplete };
// The `Ready` status as update_relaunch kept it.
struct ReadyUpdateStatus {
  std::string version;
  UpdateRetryReason retry = UpdateRetryReason::None;
  friend bool operator==(const ReadyUpdateStatus&, const ReadyUpdateStatus&) = default;
};

// What the relaunch to update reaches of the updater, the page engine and Work (managed state).
class UpdateRelaunchHost {
 public:
  virtual ~UpdateRelaunchHost() = default;
  // The update state's status is Installing and its install was not marked finished.
  virtual bool update_relaunch_pending() = 0;
  virtual void set_ready_status(ReadyUpdateStatus status) = 0;
  // Posts the downloads question to the UI thread; the answer goes to `answer`. False when the post failed.
  virtual bool query_download_activity(base::ReplySender<bool> answer) = 0;
  // Whether a Work run is in progress; none without Work's runtime state.
  virtual std::optional<bool> work_run_active() = 0;
  virtual void install_update_and_relaunch(ReadyUpdateStatus saved) = 0;
};

// Whether an update relaunch is being prepared; false without the updater's state.
bool update_relaunch_pending(host::ManagedState& state);
// On the async runtime: the downloads question (15 s), Work's state, then the warning (shown on the UI thread) or
// the answer at once.
void confirm_update_relaunch(host::Application& app, ReadyUpdateStatus saved);
// Confirmed before a shutdown: the guard with the install as a relaunch; otherwise the saved status comes back.
void answer_update_relaunch(host::Application& app, ReadyUpdateStatus saved, bool confirmed);

}  // namespace nomvel::desktop
