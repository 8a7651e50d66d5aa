/*
 * Delivers changes of native state to a web view as a JavaScript CustomEvent dispatched on window.
 * A named form first checks that the event name is one it serves, then turns its record, text or
 * flag into JSON and hands that to project_privileged_event, where the forms meet. That function
 * builds the script and passes it to the ProjectionHost, which ManagedStateProjectionHost
 * implements by looking up runners in shared managed state and posting to the UI thread. A true
 * result means the host accepted the script, not that a page has run it.
 */
#include "nomvel/desktop/event_projection.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/layout.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/runtime_status.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/ipc/work_events.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/host/managed_state.hpp"

namespace nomvel::desktop {

namespace {

// Failure to serialize is carried as a ProjectionJson without text instead of being reported here.
// project_privileged_event sees the missing text, writes the log line and returns false, so
// callers pass the result on unchecked.
template <class Detail>
ProjectionJson projection_json_of(const Detail& detail) {
  auto written = json::write_checked(detail);
  if (!written) return {};
  return {std::move(*written)};
}

// The match is exact and case-sensitive, so "nomvel:Tab" is not found in a list holding
// "nomvel:tab".
bool projection_name_listed(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// One record-shaped form: refused for a name outside its own.
template <class Detail>
bool project_record_form(ProjectionHost& host, std::string_view label, std::string_view name,
                         std::initializer_list<std::string_view> names, const Detail& detail) {
  // Checked before the record is serialized, so a wrong name costs no JSON work and returns false
  // without a log line.
  if (!projection_name_listed(name, names)) return false;
  return project_privileged_event(host, label, name, projection_json_of(detail));
}

}  // namespace

// Both lookups hold the state by reference and run at each use, not here. A runner registered
// after construction is therefore still found, and the state must outlive this host as well as any
// posted task that carries a copy of the script lookup.
ManagedStateProjectionHost::ManagedStateProjectionHost(const platform::host::ManagedState& state)
    : scripts_([&state] { return state.try_state<WebviewScriptRunner>(); }),
      ui_thread_([&state] { return state.try_state<MainThreadRunner>(); }) {}

// The label is ignored: the answer is whether a usable script runner is registered at all, so it
// is the same for "main" and for any other label.
bool ManagedStateProjectionHost::has_privileged_webview(std::string_view) {
  const auto scripts = scripts_ ? scripts_() : nullptr;
  return scripts && scripts->run;
}

// Returns no value when the script is accepted and a reason when it is refused; the caller puts
// that reason in its log line. Acceptance comes before the script runs, so a later failure in the
// web view cannot be seen through this result.
std::optional<std::string> ManagedStateProjectionHost::accept_script(std::string_view label, std::string script) {
  // With no UI thread lookup the script runs directly on the calling thread. This path reports no
  // refusal, even when no runner is found.
  if (!ui_thread_) {
    const auto scripts = scripts_ ? scripts_() : nullptr;
    if (scripts && scripts->run) static_cast<void>(scripts->run(label, std::move(script)));
    return std::nullopt;
  }
  const auto ui = ui_thread_();
  // Covers both a runner that is not registered and one that is registered with an empty post
  // function, which must not be called.
  if (!ui || !ui->post) return std::string("no UI thread runner is installed");
  // The runner is looked up again on the UI thread: the web views live there, and the state outlives the loop.
  const bool posted = ui->post([scripts = scripts_, label = std::string(label), script = std::move(script)]() mutable {
    // By now the caller has been told the script was accepted, so a runner that has gone away
    // means the script is dropped silently. The task owns its label and script as strings because
    // the caller's views may no longer be valid when it runs.
    const auto runner = scripts ? scripts() : nullptr;
    if (runner && runner->run) static_cast<void>(runner->run(label, std::move(script)));
  });
  if (!posted) return std::string("the UI thread's event loop takes no more tasks");
  return std::nullopt;
}

void ManagedStateProjectionHost::log_line(std::string_view line) { base::write_log_line(std::string(line)); }

// The name is escaped here but detail_json is inserted as it stands, so it must already be one
// complete JSON value. For the name nomvel:find and the detail {"n":1} the result is
// window.dispatchEvent(new CustomEvent("nomvel:find",{detail:{"n":1}}));
std::string privileged_event_script(std::string_view name, std::string_view detail_json) {
  std::string script = "window.dispatchEvent(new CustomEvent(";
  json::append_escaped(script, name);
  script += ",{detail:";
  script += detail_json;
  script += "}));";
  return script;
}

// The order decides what is logged. Missing JSON is logged even if there is no web view to receive
// it, an absent web view returns false quietly, and a refusal by the host is logged with the label
// and reason.
bool project_privileged_event(ProjectionHost& host, std::string_view label, std::string_view name,
                              const ProjectionJson& detail) {
  // The name's own JSON form cannot fail here: the writer replaces ill-formed UTF-8 rather than refusing it.
  if (!detail.text) {
    host.log_line(kProjectionSerializeFailedLine);
    return false;
  }
  // Asked before the script is built, so an event with nowhere to go costs no string work.
  if (!host.has_privileged_webview(label)) return false;
  if (auto refused = host.accept_script(label, privileged_event_script(name, *detail.text))) {
    std::string line = "projection: delivery to ";
    line += label;
    line += " failed: ";
    line += *refused;
    host.log_line(line);
    return false;
  }
  return true;
}

// The text reaches the page as a JSON string, whatever it looks like: the text true arrives as
// "true" in quotes, while the bool overload delivers a real boolean.
bool project_privileged_event(ProjectionHost& host, std::string_view label, std::string_view name,
                              std::string_view text) {
  std::string detail;
  json::append_escaped(detail, text);
  return project_privileged_event(host, label, name, ProjectionJson{std::move(detail)});
}

// Between this overload and the text one, a bare string literal would choose bool, because a
// pointer converts to bool ahead of a conversion to string_view. Pass text as an explicit
// std::string_view.
bool project_privileged_event(ProjectionHost& host, std::string_view label, std::string_view name, bool value) {
  return project_privileged_event(host, label, name, ProjectionJson{std::string(value ? "true" : "false")});
}

// A form of one record shape and the events it serves.
#define NOMVEL_PROJECTION_FORM(form, Detail, ...)                                                        \
  bool form(ProjectionHost& host, std::string_view label, std::string_view name, const Detail& detail) { \
    return project_record_form(host, label, name, {__VA_ARGS__}, detail);                                \
  }

NOMVEL_PROJECTION_FORM(project_voice_levels, ipc::desktop::voice::VoiceLevels, "nomvel:voice-levels")
NOMVEL_PROJECTION_FORM(project_voice_changed, ipc::desktop::voice::VoiceChanged, "nomvel:voice-changed")
namespace {
// The commands that put the caret into a field of the chrome. A key pressed in a page reaches the chrome as the
// command, but the keyboard stays with the page's view: what the person typed next went to the page.
bool puts_caret_in_chrome(std::string_view command) { return command == "url.focus" || command == "find.show"; }
}  // namespace

bool project_ui_command(ProjectionHost& host, std::string_view label, std::string_view name,
                        std::string_view command) {
  if (name != "nomvel:ui-command") return false;
  // The keyboard moves before the event is sent, so it has already been handed over if the host
  // then refuses the script. The web view check keeps focus where it is when nothing could receive
  // the command.
  if (puts_caret_in_chrome(command) && host.has_privileged_webview(label)) host.give_keyboard_to(label);
  return project_privileged_event(host, label, name, command);
}

bool project_text_event(ProjectionHost& host, std::string_view label, std::string_view name, std::string text) {
  // A nomvel:ui-command sent through this form is delivered as plain text and does not move the
  // keyboard; project_ui_command does that.
  if (!projection_name_listed(name, {"nomvel:ui-command", "nomvel:resource-close", "nomvel:resource-close-cancelled",
                                     "nomvel:web-extension-dropped"})) {
    return false;
  }
  return project_privileged_event(host, label, name, std::string_view(text));
}

bool project_json_value_event(ProjectionHost& host, std::string_view label, std::string_view name,
                              std::string_view value) {
  if (!projection_name_listed(name, {"nomvel:connection-sign-in", "nomvel:sidebar-edge"})) return false;
  // Spliced into a script: text that is not exactly one JSON value could end the statement early.
  if (!json::key_ordered_text(value)) return project_privileged_event(host, label, name, ProjectionJson{});
  // The check's result is only tested for success, so the page receives the caller's own text with
  // its key order and spacing unchanged. Rejected text takes the path of a failed serialization:
  // logged, and false returned.
  return project_privileged_event(host, label, name, ProjectionJson{std::string(value)});
}

bool project_windows_reputation_managed(ProjectionHost& host, std::string_view label, std::string_view name,
                                        bool managed) {
  if (name != "nomvel:windows-reputation-managed") return false;
  return project_privileged_event(host, label, name, managed);
}

// These pairs of overloads share one name list, so the name check does not tie a name to its
// record type. A WorkModelsChanged sent as "nomvel:keymap-changed" passes, and the caller must
// pair the two correctly.
NOMVEL_PROJECTION_FORM(project_keymap_changed, ipc::desktop::keymap::KeymapChanged,
                       "nomvel:keymap-changed", "nomvel:work-models-changed")
NOMVEL_PROJECTION_FORM(project_keymap_changed, ipc::desktop::work_models::WorkModelsChanged,
                       "nomvel:keymap-changed", "nomvel:work-models-changed")
NOMVEL_PROJECTION_FORM(project_downloads_changed, ipc::desktop::DownloadsChanged,
                       "nomvel:downloads-changed", "nomvel:work-decision-preference-changed")
NOMVEL_PROJECTION_FORM(project_downloads_changed, ipc::work::decision::WorkDecisionPreferenceChangedV1,
                       "nomvel:downloads-changed", "nomvel:work-decision-preference-changed")
NOMVEL_PROJECTION_FORM(project_work_changed, ipc::work::WorkChangedV1,
                       "nomvel:work-changed", "nomvel:work-human-changed")
NOMVEL_PROJECTION_FORM(project_work_changed, ipc::work::human::WorkHumanChangedV1,
                       "nomvel:work-changed", "nomvel:work-human-changed")
bool project_media_player(ProjectionHost& host, std::string_view label, std::string_view name,
                          const ipc::MediaPlayerView* player) {
  if (!projection_name_listed(name, {"nomvel:media-player", "nomvel:video-window"})) return false;
  // A null pointer is a valid state here, not an error: the event is still sent with a detail of
  // null, so listeners must handle null as well as an object.
  if (player == nullptr) return project_privileged_event(host, label, name, ProjectionJson{std::string("null")});
  return project_privileged_event(host, label, name, projection_json_of(*player));
}

// From here on each form serves a single event name. The name is still passed in and compared, so
// a caller that mixes up two forms gets false rather than a record delivered under the wrong
// event.
NOMVEL_PROJECTION_FORM(project_tab, ipc::TabView, "nomvel:tab")
NOMVEL_PROJECTION_FORM(project_items, ipc::ItemsState, "nomvel:items")
NOMVEL_PROJECTION_FORM(project_layout, ipc::LayoutState, "nomvel:layout")
NOMVEL_PROJECTION_FORM(project_favicons, ipc::FaviconsView, "nomvel:favicons")
NOMVEL_PROJECTION_FORM(project_extension_actions, ipc::ExtensionActionsView, "nomvel:extension-actions")
NOMVEL_PROJECTION_FORM(project_extension_action_failed, ipc::ExtensionActionFailedView,
                       "nomvel:extension-action-failed")
NOMVEL_PROJECTION_FORM(project_extension_action_shortcut, ipc::ExtensionActionShortcutView,
                       "nomvel:extension-action-shortcut")
NOMVEL_PROJECTION_FORM(project_page_permission_prompt, ipc::PagePermissionPromptView, "nomvel:page-permission-prompt")
NOMVEL_PROJECTION_FORM(project_web_extension_access, ipc::WebExtensionAccessRequestView, "nomvel:web-extension-access")
NOMVEL_PROJECTION_FORM(project_web_extension_store_click, ipc::WebExtensionStoreClickView,
                       "nomvel:web-extension-store-click")
NOMVEL_PROJECTION_FORM(project_find, ipc::FindResultView, "nomvel:find")
NOMVEL_PROJECTION_FORM(project_search, ipc::SearchResults, "nomvel:search")
NOMVEL_PROJECTION_FORM(project_note_open_requested, ipc::desktop::NoteOpenRequested, "nomvel:note-open-requested")
NOMVEL_PROJECTION_FORM(project_runtime_status, ipc::RuntimeStatus, "nomvel:runtime-status")
NOMVEL_PROJECTION_FORM(project_blocker_status, ipc::BlockerStatusView, "nomvel:blocker-status")
NOMVEL_PROJECTION_FORM(project_focus, ipc::time::FocusStatus, "nomvel:focus")
NOMVEL_PROJECTION_FORM(project_profiles, ipc::ProfilesView, "nomvel:profiles")
NOMVEL_PROJECTION_FORM(project_work_environment_changed, ipc::work::WorkEnvironmentChangedV1,
                       "nomvel:work-environment-changed")
NOMVEL_PROJECTION_FORM(project_page_assist_changed, ipc::page_assist::PageAssistChangedV1, "nomvel:page-assist-changed")
NOMVEL_PROJECTION_FORM(project_operation_processed, ipc::OperationDisposition, "nomvel:operation-processed")
NOMVEL_PROJECTION_FORM(project_resource_changed, ipc::desktop::ResourceChanged, "nomvel:resource-changed")
NOMVEL_PROJECTION_FORM(project_notes_changed, core::notes::NoteChanges, "nomvel:notes-changed")
NOMVEL_PROJECTION_FORM(project_import_progress, ipc::desktop::browser_import::ImportJobView, "nomvel:import-progress")
NOMVEL_PROJECTION_FORM(project_panel_state, ipc::PanelState, "nomvel:panel-state")

#undef NOMVEL_PROJECTION_FORM
bool notify_media_changed(ProjectionHost& host, std::string_view profile, std::string_view id,
                          std::string_view revision) {
  // The record owns copies of the three views, so they need to stay valid only for the duration of
  // this call.
  const ipc::desktop::ResourceChanged change{std::string(profile), ipc::desktop::ResourceChangeKind::Media,
                                             std::string(id), std::string(revision)};
  // The label is fixed, so a media change is announced to "main" alone, and the name must stay
  // equal to the one project_resource_changed lists or the call returns false.
  return project_resource_changed(host, "main", "nomvel:resource-changed", change);
}

}  // namespace nomvel::desktop
