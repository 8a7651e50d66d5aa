#pragma once
// Everything the native side tells the front-end, apart from the answers to its own commands, arrives as one DOM
// custom event on the window of a privileged web view ("main", "panel", "browser-<n>"). This is the one road such an
// event takes: the name and detail are written as JSON, the target web view is looked up by its label, and the
// one-statement script is handed to the web-view host, which runs it on the UI thread (at once there, posted from
// any other thread). Delivery is one way: nothing waits for the script, nothing is retried, and a later projection
// of the same kind carries the current state again.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::platform::host {
class ManagedState;
}
namespace nomvel::core::notes {
struct NoteChanges;
}
namespace nomvel::ipc {
struct ItemsState;
struct LayoutState;
struct TabView;
struct FaviconsView;
struct FindResultView;
struct SearchResults;
struct RuntimeStatus;
struct BlockerStatusView;
struct ProfilesView;
struct PagePermissionPromptView;
struct ExtensionActionsView;
struct ExtensionActionFailedView;
struct ExtensionActionShortcutView;
struct WebExtensionAccessRequestView;
struct WebExtensionStoreClickView;
struct MediaPlayerView;
struct OperationDisposition;
struct PanelState;
namespace time {
struct FocusStatus;
}
namespace work {
struct WorkChangedV1;
struct WorkEnvironmentChangedV1;
namespace human {
struct WorkHumanChangedV1;
}
namespace decision {
struct WorkDecisionPreferenceChangedV1;
}
}  // namespace work
namespace page_assist {
struct PageAssistChangedV1;
}
namespace desktop {
struct ResourceChanged;
struct DownloadsChanged;
struct NoteOpenRequested;
namespace browser_import {
struct ImportJobView;
}
namespace keymap {
struct KeymapChanged;
}
namespace work_models {
struct WorkModelsChanged;
}
namespace voice {
struct VoiceChanged;
struct VoiceLevels;
}  // namespace voice
}  // namespace desktop
}  // namespace nomvel::ipc

namespace nomvel::desktop {

struct MainThreadRunner;
struct WebviewScriptRunner;

inline constexpr std::string_view kProjectionSerializeFailedLine = "projection: failed to serialize privileged event";

// What a projection reaches of the web-view application host.
class ProjectionHost {
 public:
  virtual ~ProjectionHost() = default;
  // Whether a web view carries the label in a window that is a web-view window of that label: a web view nested in
  // another window does not count, nor one not built yet or already closed.
  virtual bool has_privileged_webview(std::string_view label) = 0;
  // Takes the script for evaluation in that web view: started at once on the UI thread, posted from any other. The
  // host's error text when its event loop takes no more work.
  virtual std::optional<std::string> accept_script(std::string_view label, std::string script) = 0;
  virtual void log_line(std::string_view line) = 0;
  // The web view of the label is to take the keyboard before the next script reaches it; a host that cannot move
  // it does nothing.
  virtual void give_keyboard_to(std::string_view label) { static_cast<void>(label); }
};

// The host of code that reaches the web views only through the program's managed state: the UI thread's runner
// and the web views' script runner. Off the UI thread it cannot see which web views exist, so every label counts as
// present while a script runner is installed; the runner drops a script that has no web view.
class ManagedStateProjectionHost final : public ProjectionHost {
 public:
  using ScriptsSource = std::function<std::shared_ptr<WebviewScriptRunner>()>;
  using UiThreadSource = std::function<std::shared_ptr<MainThreadRunner>()>;
  explicit ManagedStateProjectionHost(const platform::host::ManagedState& state);
  // The two runners as the caller finds them. With no UI-thread source at all the script runs on the calling
  // thread: a caller that is there already, or a test's runner.
  ManagedStateProjectionHost(ScriptsSource scripts, UiThreadSource ui_thread)
      : scripts_(std::move(scripts)), ui_thread_(std::move(ui_thread)) {}
  bool has_privileged_webview(std::string_view label) override;
  std::optional<std::string> accept_script(std::string_view label, std::string script) override;
  void log_line(std::string_view line) override;

 private:
  ScriptsSource scripts_;
  UiThreadSource ui_thread_;
};

// The script: `window.dispatchEvent(new CustomEvent(<name as JSON>,{detail:<detail JSON>}));` and nothing else.
std::string privileged_event_script(std::string_view name, std::string_view detail_json);

// A detail that is already compact JSON text; none when writing it failed.
struct ProjectionJson {
  std::optional<std::string> text;
};

// True when the host took the script for the web view of `label`. Refused: a detail that did not write (one log
// line, no lookup), no such web view (silently), a host that takes no more work (one log line naming the label).
bool project_privileged_event(ProjectionHost& host, std::string_view label, std::string_view name,
                              const ProjectionJson& detail);
bool project_privileged_event(ProjectionHost& host, std::string_view label, std::string_view name,
                              std::string_view text);
bool project_privileged_event(ProjectionHost& host, std::string_view label, std::string_view name, bool value);
// Keeps a string literal from choosing the boolean form.
inline bool project_privileged_event(ProjectionHost& host, std::string_view label, std::string_view name,
                                     const char* text) {
  return project_privileged_event(host, label, name, std::string_view(text));
}

// The named forms, one per detail shape. Each takes only its own event names; any other name is refused (false,
// nothing sent), so that a detail never reaches the front-end under an event that reads another shape.
bool project_voice_levels(ProjectionHost& host, std::string_view label, std::string_view name,
                          const ipc::desktop::voice::VoiceLevels& detail);
bool project_voice_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                           const ipc::desktop::voice::VoiceChanged& detail);
bool project_ui_command(ProjectionHost& host, std::string_view label, std::string_view name, std::string_view command);
bool project_text_event(ProjectionHost& host, std::string_view label, std::string_view name, std::string text);
// `value` is JSON text built by the sender; text that is not one JSON value is refused as a detail that did not
// write.
bool project_json_value_event(ProjectionHost& host, std::string_view label, std::string_view name,
                              std::string_view value);
bool project_windows_reputation_managed(ProjectionHost& host, std::string_view label, std::string_view name,
                                        bool managed);
bool project_keymap_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                            const ipc::desktop::keymap::KeymapChanged& detail);
bool project_keymap_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                            const ipc::desktop::work_models::WorkModelsChanged& detail);
bool project_downloads_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                               const ipc::desktop::DownloadsChanged& detail);
bool project_downloads_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                               const ipc::work::decision::WorkDecisionPreferenceChangedV1& detail);
bool project_work_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                          const ipc::work::WorkChangedV1& detail);
bool project_work_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                          const ipc::work::human::WorkHumanChangedV1& detail);
// No player: the detail is null.
bool project_media_player(ProjectionHost& host, std::string_view label, std::string_view name,
                          const ipc::MediaPlayerView* player);
bool project_tab(ProjectionHost& host, std::string_view label, std::string_view name, const ipc::TabView& detail);
bool project_items(ProjectionHost& host, std::string_view label, std::string_view name,
                   const ipc::ItemsState& detail);
bool project_layout(ProjectionHost& host, std::string_view label, std::string_view name,
                    const ipc::LayoutState& detail);
bool project_favicons(ProjectionHost& host, std::string_view label, std::string_view name,
                      const ipc::FaviconsView& detail);
bool project_extension_actions(ProjectionHost& host, std::string_view label, std::string_view name,
                               const ipc::ExtensionActionsView& detail);
bool project_extension_action_failed(ProjectionHost& host, std::string_view label, std::string_view name,
                                     const ipc::ExtensionActionFailedView& detail);
bool project_extension_action_shortcut(ProjectionHost& host, std::string_view label, std::string_view name,
                                       const ipc::ExtensionActionShortcutView& detail);
bool project_page_permission_prompt(ProjectionHost& host, std::string_view label, std::string_view name,
                                    const ipc::PagePermissionPromptView& detail);
bool project_web_extension_access(ProjectionHost& host, std::string_view label, std::string_view name,
                                  const ipc::WebExtensionAccessRequestView& detail);
bool project_web_extension_store_click(ProjectionHost& host, std::string_view label, std::string_view name,
                                       const ipc::WebExtensionStoreClickView& detail);
bool project_find(ProjectionHost& host, std::string_view label, std::string_view name,
                  const ipc::FindResultView& detail);
bool project_search(ProjectionHost& host, std::string_view label, std::string_view name,
                    const ipc::SearchResults& detail);
bool project_note_open_requested(ProjectionHost& host, std::string_view label, std::string_view name,
                                 const ipc::desktop::NoteOpenRequested& detail);
bool project_runtime_status(ProjectionHost& host, std::string_view label, std::string_view name,
                            const ipc::RuntimeStatus& detail);
bool project_blocker_status(ProjectionHost& host, std::string_view label, std::string_view name,
                            const ipc::BlockerStatusView& detail);
bool project_focus(ProjectionHost& host, std::string_view label, std::string_view name,
                   const ipc::time::FocusStatus& detail);
bool project_profiles(ProjectionHost& host, std::string_view label, std::string_view name,
                      const ipc::ProfilesView& detail);
bool project_work_environment_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                                      const ipc::work::WorkEnvironmentChangedV1& detail);
bool project_page_assist_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                                 const ipc::page_assist::PageAssistChangedV1& detail);
bool project_operation_processed(ProjectionHost& host, std::string_view label, std::string_view name,
                                 const ipc::OperationDisposition& detail);
bool project_resource_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                              const ipc::desktop::ResourceChanged& detail);
bool project_notes_changed(ProjectionHost& host, std::string_view label, std::string_view name,
                           const core::notes::NoteChanges& detail);
bool project_import_progress(ProjectionHost& host, std::string_view label, std::string_view name,
                             const ipc::desktop::browser_import::ImportJobView& detail);
bool project_panel_state(ProjectionHost& host, std::string_view label, std::string_view name,
                         const ipc::PanelState& detail);

// "nomvel:resource-changed" to "main" after a file joined the profile's media library.
bool notify_media_changed(ProjectionHost& host, std::string_view profile, std::string_view id,
                          std::string_view revision);

}  // namespace nomvel::desktop
