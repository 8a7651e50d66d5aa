#pragma once
// The shell thread, "nomvel-shell": the single consumer of the shell mailbox and the owner of the whole browser
// state. It takes its six ports from the hand-over, builds its state (reading the start settings once), waits at the
// start gate until the desktop releases it, then hands every message to the dispatcher until a shutdown or the
// mailbox's close ends it. A shell that ends without an orderly shutdown tells the desktop and cleans up what it can
// within one deadline; requests still queued at the end are refused, never left waiting, and so are the requests the
// shell handed on and still waits for (Work store requests at the observation port, extension data requests at the
// store reader).

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/extension_data.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/blocked_tallies.hpp"
#include "nomvel/app/shell/focus_leases.hpp"
#include "nomvel/app/shell/focus_rounds.hpp"
#include "nomvel/app/shell/history_answers.hpp"
#include "nomvel/app/shell/history_navigation.hpp"
#include "nomvel/app/shell/launcher_search.hpp"
#include "nomvel/app/shell/https_upgrade.hpp"
#include "nomvel/app/shell/library_calls.hpp"
#include "nomvel/app/shell/page_requests.hpp"
#include "nomvel/app/shell/page_lanes.hpp"
#include "nomvel/app/shell/page_source.hpp"
#include "nomvel/app/shell/permission_prompts.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/site_permissions.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/recent_tabs.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "nomvel/app/shell/spaces.hpp"
#include "nomvel/app/shell/start_settings.hpp"
#include "nomvel/app/shell/tab_audio.hpp"
#include "nomvel/app/shell/tab_previews.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/time_tracking.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/toolbar_actions.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/app/shell/work_pane.hpp"
#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/app/work/page_session.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

// The phase of a running shell; an orderly shutdown replaces it with its outcome.
inline constexpr std::uint8_t kShellPhaseRunning = 3;
// The gate's state while the built shell waits to be released.
inline constexpr std::uint8_t kShellGateWaiting = 1;
// The reason every request refused at the shell's end carries.
inline constexpr std::uint8_t kShellGoneReason = 2;
// How long the cleanup of an unexpected end may take, in all.
inline constexpr auto kShellCleanupWindow = std::chrono::seconds(24);

inline constexpr const char* kStorageCleanupNotProven =
    "shutdown: storage cleanup was not proven during unexpected shell exit";
inline constexpr const char* kCleanupNotProven = "shutdown: complete cleanup was not proven during unexpected shell exit";

struct ShellState {
  ShellState();
  ShellState(const ShellState&) = delete;
  ShellState& operator=(const ShellState&) = delete;
  // Gives up the focus leases and tells the Work side that the shell stopped.
  ~ShellState();

  CompositionPorts ports;
  std::shared_ptr<StoreReaderQueue> read_lanes;
  // Empty until the shell runs (or drains an aborted start); lets the shell post to itself and arm its own timers.
  std::shared_ptr<ShellSharedState> actor_core;
  ShellStartSettings settings;
  ShellTables tables;
  ShellFocusHolder focus;
  SessionSaveState session_save;
  ShellFavicons favicons;
  LauncherSearchState launcher_search;
  ShellProjections projections;
  ShellWindowLayout window_layout;
  ShellTabState tabs;
  TabAudioState audio;
  EngineIntakeState intake;
  ViewLifecycleState view_lifecycle;
  ChromePresentationState chrome_presentation;
  ToolViewState tool_views;
  ShellSpaceMemory space_memory;
  WorkPanes work_panes;
  ExtensionDataState extension_data;
  ExtensionRuntimeState extension_runtimes;
  ShellPageRequests page_requests;
  RecentTabsState recent_tabs;
  TabPreviewState tab_previews;
  TabWindowsState tab_windows;
  HistoryListRequests history_requests;
  HistoryJobs history_jobs;
  LibraryJobs library;
  std::vector<ShellCertificateException> certificate_exceptions;
  PageSourceState page_source;
  ToolbarCallState toolbar_calls;
  HttpsUpgradeState https_upgrades;
  ProfileShellState profiles;
  ProfileDeletionState deletion;
  PagePermissionPromptSlot permission_prompt;
  SiteDecisionTables site_decisions;
  ShellBlockerSites blocker;
  work_page::ShellWorkPage work_page_session;  // the current Work page session, if any
  HeldWorkEnvelopes held_work_envelopes;
  PageLaneState page_lanes;
  FocusRecordQueue focus_records;  // finished focus sessions waiting to be stored
  FocusBlocking focus_blocking;
  ShellTimeTracking time_tracking;
  BlockedTallies blocked_tallies;  // per profile, the blocked requests of the last seven days
  ShellShutdownState shutdown;
  ShellDispatchState dispatch;
  std::uint8_t phase = kShellPhaseRunning;
  bool stop_requested = false;
};

// The focused window's record; null when no window is focused or its record is gone.
ShellWindowRecord* focused_window_record(ShellState& state);
const ShellWindowRecord* focused_window_record(const ShellState& state);

// The window the shell's events are for: the focused one, else window 1.
std::uint64_t shell_event_window(const ShellState& state);

// What the shell thread calls of the shell's own operations.
class ShellDispatch {
 public:
  virtual ~ShellDispatch() = default;
  // Once the gate let the shell go on: the content-policy status snapshot, its listener and the first retry.
  virtual void begin(ShellState& state) = 0;
  // Every message but the closed kind; an orderly shutdown (166) stores its outcome in `phase`.
  virtual void handle_shell_message(ShellState& state, ShellMessage message) = 0;
  // The proofs of the unexpected-end cleanup besides the store reader's and the storage actor's, each bounded by the
  // common deadline.
  virtual bool stop_agent_contexts(ShellState& state, platform::Clock::time_point deadline) = 0;
  virtual bool stop_content_policy_compiler(ShellState& state, platform::Clock::time_point deadline) = 0;
  virtual bool clean_up_native_engine(ShellState& state, platform::Clock::time_point deadline) = 0;
};

// The body of "nomvel-shell", for `start_app_workers`.
ShellThreadBody make_shell_thread_body(std::shared_ptr<ShellDispatch> dispatch);

}  // namespace nomvel::app
