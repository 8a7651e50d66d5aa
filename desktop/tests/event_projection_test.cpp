// The one road of the native side's events into the privileged web views: the exact one-statement script, the three
// refusals with their log lines, the named forms' event names, and a call from another thread that only posts.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/core/note_records.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/chrome_event_host.hpp"
#include "nomvel/desktop/engine_event_forwarding.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/import_reading.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/reputation_preference.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/sidebar_tracking.hpp"
#include "nomvel/desktop/work_connections.hpp"
#include "nomvel/desktop/work_decision.hpp"
#include "nomvel/desktop/work_models_hooks.hpp"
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
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/host/managed_state.hpp"
#include "recording_window_host.hpp"

namespace nomvel::desktop {
namespace event_projection_test {

// The web views that exist, what the projection asked of the host, and a host that may refuse every script.
class RecordingProjectionHost final : public ProjectionHost {
 public:
  // "panel" is left out on purpose of the refusal test, which needs a label without a web view.
  std::set<std::string, std::less<>> views{"main", "browser-2"};
  // When set, accept_script returns this text as its reason and records no script; nullopt from
  // accept_script means the script was taken.
  std::optional<std::string> refusal;
  // Counts the questions about a web view, so a test can tell a refusal made before the lookup
  // from one made after it.
  int lookups = 0;
  std::vector<std::pair<std::string, std::string>> scripts;  // label, script
  std::vector<std::string> lines;

  bool has_privileged_webview(std::string_view label) override {
    ++lookups;
    return views.contains(label);
  }
  std::optional<std::string> accept_script(std::string_view label, std::string script) override {
    if (refusal) return refusal;
    scripts.emplace_back(std::string(label), std::move(script));
    return std::nullopt;
  }
  void log_line(std::string_view line) override { lines.emplace_back(line); }
};

// Both arguments must already be JSON, the name with its quotes included. The expected text is put
// together here by hand and not by the projection's own writer, so a change in the script's shape
// shows up as a failure.
std::string script_of(std::string_view name_json, std::string_view detail_json) {
  return "window.dispatchEvent(new CustomEvent(" + std::string(name_json) + ",{detail:" + std::string(detail_json) +
         "}));";
}

TEST(EventProjection, TheScriptIsTheFivePiecesWithNothingAround) {
  const struct {
    const char* name;
    std::function<bool(ProjectionHost&)> project;
    std::string script;
  } cases[] = {
      {"a text detail",
       [](ProjectionHost& host) {
         // A text detail arrives as a JSON string, so the listener reads a string; the boolean in
         // the next case stands bare.
         return project_privileged_event(host, "main", "nomvel:ui-command", "settings.about");
       },
       R"(window.dispatchEvent(new CustomEvent("nomvel:ui-command",{detail:"settings.about"}));)"},
      {"a boolean detail",
       [](ProjectionHost& host) { return project_privileged_event(host, "main", "nomvel:work-presentation", true); },
       script_of(R"("nomvel:work-presentation")", "true")},
      // A quote or backslash in the name cannot end the string early: the script stays one statement.
      {"a name with a quote and a backslash",
       [](ProjectionHost& host) { return project_privileged_event(host, "main", "nomvel:a\"b\\c", false); },
       script_of(R"("nomvel:a\"b\\c")", "false")},
      {"a text detail that would break out of its string",
       [](ProjectionHost& host) {
         // The quote in the text becomes \" and the line break becomes a backslash and an n, so
         // the closing brackets and the alert stay inside the string literal and the script
         // remains one statement.
         return project_privileged_event(host, "main", "nomvel:ui-command", "\"}));alert(1);//\n");
       },
       script_of(R"("nomvel:ui-command")", R"("\"}));alert(1);//\n")")},
      {"no media player",
       [](ProjectionHost& host) { return project_media_player(host, "main", "nomvel:media-player", nullptr); },
       script_of(R"("nomvel:media-player")", "null")},
      {"a browser window's view",
       [](ProjectionHost& host) {
         return project_keymap_changed(host, "browser-2", "nomvel:keymap-changed",
                                       ipc::desktop::keymap::KeymapChanged{});
       },
       script_of(R"("nomvel:keymap-changed")", R"({"version":1})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProjectionHost host;
    EXPECT_TRUE(c.project(host));
    // Each case has its own host, so one script means that this single call delivered once, and
    // the empty log shows that a success writes no line.
    ASSERT_EQ(host.scripts.size(), 1U);
    EXPECT_EQ(host.scripts[0].second, c.script);
    EXPECT_TRUE(host.lines.empty());
  }
}

TEST(EventProjection, RefusalsAreFalseWithAtMostOneLine) {
  ipc::LayoutState unwritable;
  // NaN has no JSON form, which makes this layout a record that cannot be written.
  unwritable.work_pane.emplace().width = std::numeric_limits<double>::quiet_NaN();
  // The expected lookups pin down the order of the steps. The detail is written first, and a
  // failure there ends the call with 0 lookups; then the web view is looked up, and only after
  // that is the script offered to the host. A missing view is the one refusal without a log line.
  const struct {
    const char* name;
    std::function<bool(ProjectionHost&)> project;
    std::optional<std::string> refusal;
    int lookups;
    std::vector<std::string> lines;
  } cases[] = {
      {"the panel before its web view exists",
       [](ProjectionHost& host) { return project_privileged_event(host, "panel", "nomvel:ui-command", "x"); },
       std::nullopt, 1, {}},
      {"a detail that does not write",
       [&](ProjectionHost& host) { return project_layout(host, "main", "nomvel:layout", unwritable); }, std::nullopt,
       0, {"projection: failed to serialize privileged event"}},
      {"a sender's value that is no JSON",
       [](ProjectionHost& host) {
         // The text begins with a valid value, 1, but more follows it. It is refused as a whole,
         // so a sender's text must be one complete JSON value before it is placed in the script.
         return project_json_value_event(host, "main", "nomvel:sidebar-edge", "1}));alert(1);//");
       },
       std::nullopt, 0, {"projection: failed to serialize privileged event"}},
      {"a host that takes no more work",
       [](ProjectionHost& host) { return project_privileged_event(host, "main", "nomvel:ui-command", "x"); },
       std::string("event loop closed"), 1, {"projection: delivery to main failed: event loop closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProjectionHost host;
    host.refusal = c.refusal;
    EXPECT_FALSE(c.project(host));
    // For the last case this holds because the recording host returns its refusal before it stores
    // anything; for the others the script was not offered at all.
    EXPECT_TRUE(host.scripts.empty());
    EXPECT_EQ(host.lookups, c.lookups);
    EXPECT_EQ(host.lines, c.lines);
  }
}

// Each named form with the events it serves; every form refuses an event outside its own list, so a detail never
// arrives under a name whose listener reads another shape.
TEST(EventProjection, EachNamedFormTakesOnlyItsOwnEvents) {
  namespace d = ipc::desktop;
  using Form = std::function<bool(ProjectionHost&, std::string_view)>;
  // Binds a form to a copy of its detail and to the label "main", leaving only the host and the
  // event name open. The rows pass small generic lambdas because an overloaded or templated
  // function has no single address to hand over; the right one is chosen when the lambda is called
  // with the detail's type.
  const auto of = [](auto form, auto detail) {
    return Form(
        [form, detail](ProjectionHost& host, std::string_view name) { return form(host, "main", name, detail); });
  };
  // Some forms serve two names. The keymap form, for example, has one row for each of its detail
  // types, and both rows list both names: the check is on the form's list, not on which of its
  // details goes with which name. A new event has to be added to the form's list and to its row
  // here.
  const struct {
    const char* form;
    Form project;
    std::vector<std::string_view> names;
  } forms[] = {
      {"voice levels", of([](auto&... a) { return project_voice_levels(a...); }, d::voice::VoiceLevels{}),
       {"nomvel:voice-levels"}},
      {"voice changed", of([](auto&... a) { return project_voice_changed(a...); }, d::voice::VoiceChanged{}),
       {"nomvel:voice-changed"}},
      {"ui command", of([](auto&... a) { return project_ui_command(a...); }, std::string_view("tab.new")),
       {"nomvel:ui-command"}},
      {"text", of([](auto&... a) { return project_text_event(a...); }, std::string("token")),
       {"nomvel:ui-command", "nomvel:resource-close", "nomvel:resource-close-cancelled",
        "nomvel:web-extension-dropped"}},
      {"json value", of([](auto&... a) { return project_json_value_event(a...); }, std::string_view(R"({"a":[1]})")),
       {"nomvel:connection-sign-in", "nomvel:sidebar-edge"}},
      {"reputation managed", of([](auto&... a) { return project_windows_reputation_managed(a...); }, true),
       {"nomvel:windows-reputation-managed"}},
      {"keymap changed", of([](auto&... a) { return project_keymap_changed(a...); }, d::keymap::KeymapChanged{}),
       {"nomvel:keymap-changed", "nomvel:work-models-changed"}},
      {"work models changed",
       of([](auto&... a) { return project_keymap_changed(a...); }, d::work_models::WorkModelsChanged{}),
       {"nomvel:keymap-changed", "nomvel:work-models-changed"}},
      {"downloads changed", of([](auto&... a) { return project_downloads_changed(a...); }, d::DownloadsChanged{}),
       {"nomvel:downloads-changed", "nomvel:work-decision-preference-changed"}},
      {"decision preference",
       of([](auto&... a) { return project_downloads_changed(a...); },
          ipc::work::decision::WorkDecisionPreferenceChangedV1{}),
       {"nomvel:downloads-changed", "nomvel:work-decision-preference-changed"}},
      {"work changed", of([](auto&... a) { return project_work_changed(a...); }, ipc::work::WorkChangedV1{}),
       {"nomvel:work-changed", "nomvel:work-human-changed"}},
      {"work human changed",
       of([](auto&... a) { return project_work_changed(a...); }, ipc::work::human::WorkHumanChangedV1{}),
       {"nomvel:work-changed", "nomvel:work-human-changed"}},
      {"media player",
       of([](auto&... a) { return project_media_player(a...); }, static_cast<const ipc::MediaPlayerView*>(nullptr)),
       {"nomvel:media-player", "nomvel:video-window"}},
      {"tab", of([](auto&... a) { return project_tab(a...); }, ipc::TabView{}), {"nomvel:tab"}},
      {"items", of([](auto&... a) { return project_items(a...); }, ipc::ItemsState{}), {"nomvel:items"}},
      {"layout", of([](auto&... a) { return project_layout(a...); }, ipc::LayoutState{}), {"nomvel:layout"}},
      {"favicons", of([](auto&... a) { return project_favicons(a...); }, ipc::FaviconsView{}), {"nomvel:favicons"}},
      {"extension actions", of([](auto&... a) { return project_extension_actions(a...); }, ipc::ExtensionActionsView{}),
       {"nomvel:extension-actions"}},
      {"extension action failed",
       of([](auto&... a) { return project_extension_action_failed(a...); }, ipc::ExtensionActionFailedView{}),
       {"nomvel:extension-action-failed"}},
      {"extension action shortcut",
       of([](auto&... a) { return project_extension_action_shortcut(a...); }, ipc::ExtensionActionShortcutView{}),
       {"nomvel:extension-action-shortcut"}},
      {"page permission prompt",
       of([](auto&... a) { return project_page_permission_prompt(a...); }, ipc::PagePermissionPromptView{}),
       {"nomvel:page-permission-prompt"}},
      {"extension access",
       of([](auto&... a) { return project_web_extension_access(a...); }, ipc::WebExtensionAccessRequestView{}),
       {"nomvel:web-extension-access"}},
      {"store click",
       of([](auto&... a) { return project_web_extension_store_click(a...); }, ipc::WebExtensionStoreClickView{}),
       {"nomvel:web-extension-store-click"}},
      {"find", of([](auto&... a) { return project_find(a...); }, ipc::FindResultView{}), {"nomvel:find"}},
      {"search", of([](auto&... a) { return project_search(a...); }, ipc::SearchResults{}), {"nomvel:search"}},
      {"note open", of([](auto&... a) { return project_note_open_requested(a...); }, d::NoteOpenRequested{}),
       {"nomvel:note-open-requested"}},
      {"runtime status", of([](auto&... a) { return project_runtime_status(a...); }, ipc::RuntimeStatus{}),
       {"nomvel:runtime-status"}},
      {"blocker status", of([](auto&... a) { return project_blocker_status(a...); }, ipc::BlockerStatusView{}),
       {"nomvel:blocker-status"}},
      {"focus", of([](auto&... a) { return project_focus(a...); }, ipc::time::FocusStatus{}), {"nomvel:focus"}},
      {"profiles", of([](auto&... a) { return project_profiles(a...); }, ipc::ProfilesView{}), {"nomvel:profiles"}},
      {"work environment",
       of([](auto&... a) { return project_work_environment_changed(a...); }, ipc::work::WorkEnvironmentChangedV1{}),
       {"nomvel:work-environment-changed"}},
      {"page assist",
       of([](auto&... a) { return project_page_assist_changed(a...); }, ipc::page_assist::PageAssistChangedV1{}),
       {"nomvel:page-assist-changed"}},
      {"operation processed",
       of([](auto&... a) { return project_operation_processed(a...); }, ipc::OperationDisposition{}),
       {"nomvel:operation-processed"}},
      {"resource changed", of([](auto&... a) { return project_resource_changed(a...); }, d::ResourceChanged{}),
       {"nomvel:resource-changed"}},
      {"notes changed", of([](auto&... a) { return project_notes_changed(a...); }, core::notes::NoteChanges{}),
       {"nomvel:notes-changed"}},
      {"import progress",
       of([](auto&... a) { return project_import_progress(a...); }, d::browser_import::ImportJobView{}),
       {"nomvel:import-progress"}},
      {"panel state", of([](auto&... a) { return project_panel_state(a...); }, ipc::PanelState{}),
       {"nomvel:panel-state"}},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    RecordingProjectionHost host;
    for (const std::string_view name : f.names) EXPECT_TRUE(f.project(host, name)) << name;
    // This name has a valid prefix but belongs to no form. The refusal must leave no script
    // behind, or the count on the next line would be one too high.
    EXPECT_FALSE(f.project(host, "nomvel:another-shape"));
    ASSERT_EQ(host.scripts.size(), f.names.size());
    // Scripts are recorded in the order of the calls, so script i belongs to name i.
    for (std::size_t i = 0; i < f.names.size(); ++i) {
      std::string name_json;
      json::append_escaped(name_json, f.names[i]);
      // Only the start of the script is compared, which proves the name; what the details look
      // like is left to the tests that give the records real values.
      EXPECT_TRUE(host.scripts[i].second.starts_with("window.dispatchEvent(new CustomEvent(" + name_json + ",{detail:"))
          << host.scripts[i].second;
    }
  }
}

TEST(EventProjection, RecordDetailsAreTheRecordsOwnJson) {
  ipc::OperationDisposition disposition;
  disposition.operation_id = "op-7";
  disposition.outcome = ipc::OperationOutcome::Deferred;
  disposition.reason = ipc::OperationReason::StoreWorkPending;
  RecordingProjectionHost host;
  ASSERT_TRUE(project_operation_processed(host, "main", "nomvel:operation-processed", disposition));
  // The keymap form carries this record too, under its second event name, and the default record
  // already writes its version as 1.
  ASSERT_TRUE(project_keymap_changed(host, "main", "nomvel:work-models-changed",
                                     ipc::desktop::work_models::WorkModelsChanged{}));
  // The caller gives no label and no kind: the notifier itself chooses "main" and "media", which
  // is why the last check compares the label together with the script. The revision stays text,
  // "7" with quotes.
  ASSERT_TRUE(notify_media_changed(host, "01JPROFILE", "01JMEDIA", "7"));
  ASSERT_EQ(host.scripts.size(), 3U);
  // The expected detail comes from writing the record directly, so the projection may add no
  // wrapper and leave out no field.
  EXPECT_EQ(host.scripts[0].second, script_of(R"("nomvel:operation-processed")", json::write(disposition)));
  EXPECT_EQ(host.scripts[1].second, script_of(R"("nomvel:work-models-changed")", R"({"version":1})"));
  EXPECT_EQ(host.scripts[2], (std::pair<std::string, std::string>{
                                 "main", script_of(R"("nomvel:resource-changed")",
                                                   R"({"profile":"01JPROFILE","kind":"media","id":"01JMEDIA",)"
                                                   R"("revision":"7"})")}));
}

// The program's host from the shell's thread: the call hands one task to the UI queue and returns; the web view
// sees the script only when that queue runs.
TEST(EventProjection, OffTheUiThreadTheScriptGoesThroughOnePost) {
  const auto windows = std::make_shared<recording_window_host::RecordingWindowHost>();
  std::vector<std::string> evaluated;
  // The host gets the window host for posting and this function for running a script in a web
  // view; the function stands in for the web view and just keeps the text.
  ChromeEventHost host(windows, [&](std::string_view, std::string script) {
    evaluated.push_back(std::move(script));
    return true;
  });
  bool accepted = false;
  // The thread is joined in the same statement, so reading accepted afterwards is free of a race,
  // and the call has surely returned before the checks below.
  std::thread([&] { accepted = project_privileged_event(host, "browser-3", "nomvel:ui-command", "settings.about"); })
      .join();
  // True means that the task was handed over, not that the script has run: evaluated is still
  // empty at this point.
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(evaluated.empty());
  EXPECT_EQ(windows->posts, 1U);
  windows->run_ui();
  EXPECT_EQ(evaluated, std::vector<std::string>{script_of(R"("nomvel:ui-command")", R"("settings.about")")});
  // A label no window names is refused before anything is posted.
  EXPECT_FALSE(project_privileged_event(host, "browser-07", "nomvel:ui-command", "x"));
  // The count is still the 1 from browser-3, so the refusal of browser-07 was decided on the
  // calling side without using the UI queue.
  EXPECT_EQ(windows->posts, 1U);
}

// The program's managed state as the desktop's own senders reach it: a UI queue that runs only when told and the
// web views' script runner.
struct ProjectionProgram {
  platform::host::ManagedState state;
  std::vector<std::move_only_function<void()>> queued;
  std::vector<std::pair<std::string, std::string>> ran;  // label, script
  ProjectionProgram() {
    // Only queues the task and reports it as taken, so that a test decides when the UI thread's
    // work happens.
    state.manage(std::make_shared<MainThreadRunner>(MainThreadRunner{[this](std::move_only_function<void()> task) {
      queued.push_back(std::move(task));
      return true;
    }}));
    state.manage(std::make_shared<WebviewScriptRunner>(WebviewScriptRunner{[this](std::string_view label,
                                                                                  std::string script) {
      ran.emplace_back(std::string(label), std::move(script));
      return true;
    }}));
  }
  void run_ui() {
    // The queue is emptied before the first task runs. A task that queues another one then appends
    // to a new list instead of changing the one being walked, and that task waits for the next
    // run_ui.
    for (auto& task : std::exchange(queued, {})) task();
  }
};

// Each sender of the desktop's own events, with the event's name, target and detail as the front-end reads them.
// Every one takes the projection's road: nothing reaches a web view before the UI queue runs, and then exactly the
// one script of the event.
TEST(EventProjection, TheDesktopsOwnSendersReachTheirViewsThroughTheProjection) {
  const core::ids::ProfileId profile(core::Ulid{3, 9});
  const std::string id = profile.to_string();
  // One kind, History, is running with a count of 0. The same object is sent and written for the
  // comparison, so the case checks the way it travels and not the single fields.
  const ipc::desktop::browser_import::ImportJobView job{
      "edge", "Default", {{ipc::desktop::browser_import::ImportKindView::History,
                           ipc::desktop::browser_import::ImportStateView::Running, 0, {}, {}}}, false, false};
  ipc::page_assist::PageAssistChangedV1 change;
  change.space = "01JSPACE";
  change.conversation = "01JCONVERSATION";
  change.seq = 4;
  ipc::PanelState panel;
  // The quote in the seed makes the escaping of a record's text part of the panel case.
  panel.seed = "https://a.test/\"x";
  // Label, name and detail are kept apart so that each row states what a listener sees; the loop
  // puts them together with script_of.
  const struct {
    const char* sender;
    std::function<void(ProjectionProgram&)> send;
    std::string label;
    std::string name;
    std::string detail;
  } cases[] = {
      {"keymap change",
       [](ProjectionProgram& p) {
         // This host lives only until the lambda returns, while the task runs later in run_ui.
         // What is queued must therefore stand on its own and may not refer back to the host; the
         // same holds for the other rows that build a host this way.
         ManagedStateProjectionHost host(p.state);
         project_keymap_changed(host, "main", "nomvel:keymap-changed", ipc::desktop::keymap::KeymapChanged{});
       },
       "main", "nomvel:keymap-changed", R"({"version":1})"},
      {"Work models notifier", [](ProjectionProgram& p) { MainWindowModelsNotifier(p.state).models_changed(); },
       "main", "nomvel:work-models-changed", R"({"version":1})"},
      {"decision preference",
       [&](ProjectionProgram& p) { emit_decision_preference_changed(p.state, profile); }, "main",
       "nomvel:work-decision-preference-changed", R"({"profile":")" + id + R"("})"},
      {"downloads",
       [&](ProjectionProgram& p) {
         ManagedStateProjectionHost host(p.state);
         notify_downloads_changed(host, profile);
       },
       "main", "nomvel:downloads-changed", R"({"profile":")" + id + R"("})"},
      {"import progress",
       [&](ProjectionProgram& p) {
         // The sender is given two lookups into the state and not the runners themselves. The call
         // returns a function, which is then invoked at once with the job.
         import_reading::import_progress_to_main([&p] { return p.state.try_state<MainThreadRunner>(); },
                                                 [&p] { return p.state.try_state<WebviewScriptRunner>(); })(job);
       },
       "main", "nomvel:import-progress", json::write(job)},
      {"reputation managed",
       [](ProjectionProgram& p) {
         ManagedStateProjectionHost host(p.state);
         notify_reputation_managed(host);
       },
       "main", "nomvel:windows-reputation-managed", "true"},
      {"connection sign-in",
       [](ProjectionProgram& p) {
         // The text is already JSON and becomes the detail as an object; it is not quoted again as
         // a string would be.
         make_program_connection_services(p.state)->emit_sign_in_event(R"({"version":1,"phase":"started"})");
       },
       "main", "nomvel:connection-sign-in", R"({"version":1,"phase":"started"})"},
      {"sidebar edge",
       [](ProjectionProgram& p) {
         ManagedStateProjectionHost host(p.state);
         // The two flags are written by name: the first, true, becomes near and the second, false,
         // becomes over.
         project_sidebar_edge(host, "browser-2", platform::win32::SidebarEdgeFlags{true, false});
       },
       "browser-2", "nomvel:sidebar-edge", R"({"near":true,"over":false})"},
      // The front-end reads the change itself as the detail, never wrapped in its typed event's record.
      {"page assistant",
       [&](ProjectionProgram& p) {
         ManagedStateProjectionHost host(p.state);
         project_page_assist_changed(host, "browser-2", "nomvel:page-assist-changed", change);
       },
       "browser-2", "nomvel:page-assist-changed",
       ipc::page_assist::events::kPageAssistChanged.payload(ipc::page_assist::PageAssistChanged{change})},
      {"panel state",
       [&](ProjectionProgram& p) {
         // The one case aimed at the label "panel": this host accepts it although, unlike the
         // recording host, nothing here lists which web views exist.
         ManagedStateProjectionHost host(p.state);
         project_panel_state(host, "panel", "nomvel:panel-state", panel);
       },
       "panel", "nomvel:panel-state", json::write(panel)},
      {"extension dropped",
       [](ProjectionProgram& p) {
         ManagedStateProjectionHost host(p.state);
         // A dropped path is plain text and may hold quotes or spaces, so it goes through the text
         // form, which escapes it: the quote before b arrives as \".
         project_text_event(host, "main", "nomvel:web-extension-dropped", "/tmp/a \"b\".crx");
       },
       "main", "nomvel:web-extension-dropped", R"("/tmp/a \"b\".crx")"},
      {"close question",
       [](ProjectionProgram& p) {
         ManagedStateProjectionHost host(p.state);
         project_text_event(host, "browser-2", "nomvel:resource-close", "01JTOKEN");
       },
       "browser-2", "nomvel:resource-close", R"("01JTOKEN")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    ProjectionProgram program;
    c.send(program);
    EXPECT_TRUE(program.ran.empty()) << "ran off the UI queue";
    // One event must mean one task. Two tasks could deliver the event twice, and none would mean
    // that it was lost without the sender noticing.
    ASSERT_EQ(program.queued.size(), 1U);
    program.run_ui();
    std::string name_json;
    json::append_escaped(name_json, c.name);
    // Comparing the whole list checks the label, the script and the number of deliveries at once.
    EXPECT_EQ(program.ran, (std::vector<std::pair<std::string, std::string>>{
                               {c.label, script_of(name_json, c.detail)}}));
  }
}

// Before set-up installed the web views' runner, a sender's event is dropped silently; with the runner but no UI
// thread, once with the delivery line.
TEST(EventProjection, TheManagedStatesHostWithoutItsRunners) {
  platform::host::ManagedState state;
  // The host is built while the state is still empty and is used again after a runner was added.
  // It therefore has to look the runners up when an event is sent; keeping what it found at
  // construction would make the second call silent as well.
  ManagedStateProjectionHost host(state);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(project_keymap_changed(host, "main", "nomvel:keymap-changed", ipc::desktop::keymap::KeymapChanged{}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::vector<std::string> ran;
  // Only the script runner is installed. With it there the host has a way to reach a web view, so
  // the missing UI thread now counts as a failed delivery and is logged.
  state.manage(std::make_shared<WebviewScriptRunner>(WebviewScriptRunner{[&](std::string_view, std::string script) {
    ran.push_back(std::move(script));
    return true;
  }}));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(project_keymap_changed(host, "main", "nomvel:keymap-changed", ipc::desktop::keymap::KeymapChanged{}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "projection: delivery to main failed: no UI thread runner is installed"),
            std::string::npos);
  // The script runner was available, yet it was not called from the wrong place: without a UI
  // runner the event is dropped instead of being run directly.
  EXPECT_TRUE(ran.empty());
  // A caller with no UI thread of its own to go through runs the script where it is.
  ManagedStateProjectionHost here([&] { return state.try_state<WebviewScriptRunner>(); }, {});
  // The empty second argument is what allows the direct run. A lookup that exists but finds no
  // runner, as above, is a failure; having no lookup at all means that the caller is already where
  // scripts may run.
  EXPECT_TRUE(project_windows_reputation_managed(here, "main", "nomvel:windows-reputation-managed", true));
  // The list holds this one script, so neither of the two refused keymap events was kept and
  // delivered later.
  EXPECT_EQ(ran, std::vector<std::string>{script_of(R"("nomvel:windows-reputation-managed")", "true")});
}

}  // namespace event_projection_test
}  // namespace nomvel::desktop
