/*
 * Builds the ordered list of command signatures, each with a name, an asynchronous flag, named and
 * typed JSON arguments, an answer and its documentation. Types in the constant tables are held as
 * ShapeType values, which describe nothing until a registry is handed to them. describe_row joins
 * the host argument names with a row's own names, and its shape then pairs the names after the
 * hosts with their types. collect_command_signatures takes the core's signatures, gives them
 * positions by index, adds the table's rows and sorts everything by position. The tables never
 * change at run time; the registry passed by the caller is the state shared by these steps.
 */
#include "nomvel/ipc/command_signatures.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "nomvel/core/download_response.hpp"
#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/desktop_answers.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/layout.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/page_styles.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/ipc/sign_in.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/ipc/window_arguments.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_activity.hpp"
#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/ipc/work_operations.hpp"
#include "nomvel/ipc/work_personal.hpp"
#include "nomvel/ipc/work_sites.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::signatures {

namespace {

namespace ids = core::work::ids;
namespace model = core::work::model;

// Gives each T a plain function with one fixed signature, so that its address can sit in
// ShapeType's `describe` slot and the tables can stay constexpr. T must have a json::ValueCodec
// whose describe accepts the registry, otherwise the row that names T does not compile.
template <class T>
json::TypeRef described(json::Registry& registry) {
  // Runs again each time a shape is described, since nothing is cached at this level. A type used
  // by many rows, such as OperationAdmission, therefore reaches its codec many times with the same
  // registry.
  return json::ValueCodec<T>::describe(registry);
}

// The unit type comes from the core and not from a codec, so it needs its own function. The
// registry parameter is unnamed because it is not used, but it has to be there for the address to
// fit the same slot as described<T>.
json::TypeRef unit(json::Registry&) { return core::work::commands::unit_type(); }

// One instance per named type, not per row: every row that names the type shares it.
template <class T>
constexpr ShapeType of{&described<T>, {}, ShapeType::Wrap::Plain};

// Short names for the types that recur in the table. Each is a copy of the shared `of` instance
// and holds the same function address, so kText and of<std::string> stand for the same type.
constexpr ShapeType kText = of<std::string>;
// Serves as an argument and as an answer. Wrapped as nullable(kBool), as in system_clock_24h, it
// gives three outcomes: true, false and null.
constexpr ShapeType kBool = of<bool>;
// Used for coordinates and widths, but also for the `revision` argument of sidebar_set_width and
// sidebar_resize, so a kF64 in a row is not always a measure on screen.
constexpr ShapeType kF64 = of<double>;
// Used for counters and numbers such as `generation`, `request`, `reply` and `take`.
constexpr ShapeType kU32 = of<std::uint32_t>;
// Used for the `block` argument of the page assistant's rows, next to a kU32 `reply`. The two
// widths differ, so swapping the types in a row changes the declared signature even though both
// are whole numbers.
constexpr ShapeType kU16 = of<std::uint16_t>;
// Used by one row, page_assist_focus, where its `n` may also be null.
constexpr ShapeType kU8 = of<std::uint8_t>;
// Signed because spaces_step takes -1 as well as 1; an unsigned type could not declare the
// backward step.
constexpr ShapeType kI8 = of<std::int8_t>;
// Stands for an answer or an error that carries no value. As an answer on its own it is paired in
// the table with kNoResult; as the error of a fallible answer it is still described like any other
// type.
constexpr ShapeType kUnit{&unit, {}, ShapeType::Wrap::Plain};

// Names a type by its path alone, with no C++ type behind it here. The null `describe` makes
// describe_in fall back to the path, and nothing in this code checks that the path belongs to a
// declared record, so the text has to match the declaring layer's name exactly. The view must
// point at text that outlives the tables, which string literals do.
constexpr ShapeType at(std::string_view path) { return ShapeType{nullptr, path, ShapeType::Wrap::Plain}; }
// Takes its argument by value and returns the changed copy, so the shared constant stays plain:
// nullable(kText) in one row leaves kText in the next row as it was.
constexpr ShapeType nullable(ShapeType t) {
  // There is a single wrap slot, so this replaces an earlier wrap and does not nest around it.
  // nullable(list(kText)) would end up as a nullable text, with the list gone; the table wraps
  // each type at most once.
  t.wrap = ShapeType::Wrap::Nullable;
  return t;
}
// Marks a copy as a list of the given type, in the same way as nullable marks one as nullable.
constexpr ShapeType list(ShapeType t) {
  // The same single slot is overwritten here: list(nullable(kText)) would describe a list of text
  // whose items are not nullable.
  t.wrap = ShapeType::Wrap::List;
  return t;
}
// Pairs an answer with an error type. Rows that declare no error pass a bare ShapeType instead, so
// fallible(kBool, kUnit) and kBool are different answers: the first gets a failure type in its
// signature, the second does not. Either side may carry its own wrap, as in
// fallible(nullable(...), kUnit).
constexpr ShapeResult fallible(ShapeType ok, ShapeType error) { return ShapeResult(ok, error); }

// The desktop's records whose declarations live with the desktop's own layers.
constexpr ShapeType kHapticKind = at("nomvel_desktop_lib::haptics::HapticKind");
// An argument type: launcher_set_double_tap takes it as `mode` and answers with a nullable
// kLauncherTrigger.
constexpr ShapeType kDoubleTap = at("nomvel_desktop_lib::launcher_trigger::DoubleTap");
// The nullable answer of both launcher_trigger and launcher_set_double_tap, so a change of this
// path alters two signatures.
constexpr ShapeType kLauncherTrigger = at("nomvel_desktop_lib::launcher_trigger::LauncherTrigger");
// Only launcher_set_shortcut answers with this one, and its answer may be null; the double-tap row
// answers with kLauncherTrigger, so the two setters are not interchangeable.
constexpr ShapeType kTriggerChange = at("nomvel_desktop_lib::launcher_trigger::TriggerChange");
constexpr ShapeType kPagePermissionPromptDecisionInput = at("nomvel_desktop_lib::PagePermissionPromptDecisionInput");
// The argument of export_browser_data, named by path, while that row's answer below is described
// from a C++ type. One row may freely mix both kinds.
constexpr ShapeType kExportKindView = at("nomvel_desktop_lib::data_export::ExportKindView");
// Described through the codec of a C++ type, unlike the neighbours that are only paths. It carries
// no path, so describe_in takes the function branch for it.
constexpr ShapeType kExportOutcomeView = of<desktop::data_export::ExportOutcomeView>;
constexpr ShapeType kKeymapOutcome = at("nomvel_desktop_lib::keymap::KeymapOutcome");
// The other rows that take `expected_profile call` give the call as a C++ type. This one and its
// reply are paths, so passwords_call puts nothing but two names into its signature beyond the
// profile text.
constexpr ShapeType kPasswordCall = at("nomvel_desktop_lib::passwords::PasswordCall");
constexpr ShapeType kPasswordReply = at("nomvel_desktop_lib::passwords::PasswordReply");
// Kept bare here because the wrap belongs to the row: update_check and update_status each apply
// nullable to it themselves.
constexpr ShapeType kUpdateStatus = at("nomvel_desktop_lib::updates::UpdateStatus");
// The answer of four extension rows. Three use it plain, and web_extension_choose_file makes it
// nullable, since closing the picker without a choice is neither a review nor an error.
constexpr ShapeType kWebExtensionReview = at("nomvel_desktop_lib::webext::WebExtensionReview");
// Describes one extension; web_extension_list wraps it in a list and then puts that list inside a
// fallible answer.
constexpr ShapeType kWebExtensionView = at("nomvel_desktop_lib::webext::WebExtensionView");
constexpr ShapeType kWorkModelsReady = at("nomvel_desktop_lib::work_models::WorkModelsReadyV1");
// One server; work_local_servers answers with a list of them.
constexpr ShapeType kWorkLocalServer = at("nomvel_desktop_lib::work_models::WorkLocalServerV1");
// The answer of voice_status and of both rows that choose a setting, so a caller gets the whole
// status back after a change. voice_start answers with the separate type below.
constexpr ShapeType kVoiceStatus = at("nomvel_desktop_lib::voice::VoiceStatusV1");
constexpr ShapeType kVoiceStart = at("nomvel_desktop_lib::voice::VoiceStartV1");
// Also described through a C++ type's codec; profile_avatar_pick returns it plain, with neither a
// null nor an error type in the signature.
constexpr ShapeType kProfileAvatarPick = of<desktop::profiles::ProfileAvatarPickV1>;
constexpr ShapeType kUiInfo = at("nomvel_desktop_lib::UiInfo");
constexpr ShapeType kAboutInfo = at("nomvel_desktop_lib::about::AboutInfo");
constexpr ShapeType kUpdateHighlights = at("nomvel_desktop_lib::updates::UpdateHighlights");
constexpr ShapeType kKeymapEntry = at("nomvel_desktop_lib::keymap::KeymapEntry");
// Both rows that answer with this status make it nullable, so null has to be handled after the
// request as well as after a plain read.
constexpr ShapeType kDefaultBrowserStatus = at("nomvel_desktop_lib::default_browser::DefaultBrowserStatus");
// In contrast to the default browser status, both login item rows return this plain, so their
// signatures leave no room for null.
constexpr ShapeType kLoginItemStatus = at("nomvel_desktop_lib::login_item::LoginItemStatus");
// Described from its C++ type, and listed by import_sources. The row that starts an import takes
// its source as plain text, not as this record.
constexpr ShapeType kImportSourceView = of<desktop::browser_import::ImportSourceView>;

// Named values for a row's third field, where a bare true or false would be hard to read. The
// value is copied unchanged into the signature and has no effect on how arguments or answers are
// described.
constexpr bool kAsync = true;
constexpr bool kSync = false;
// The last field of a row, left out where a result is declared. The documentation comes before it,
// so a row without documentation writes `{}` in that place to reach the flag, as
// work_pane_set_rect does. In the table it accompanies answers of plain kUnit.
constexpr bool kNoResult = true;

// Each row: position, name, asynchronous flag, the JSON arguments' names, then the shape (the number of host values,
// "{JSON argument types}", the answer) and the documentation.
// clang-format off
constexpr std::array<CommandRow, 231> kRows{{
    // Work: calls, operations, folders, models, pane
    {1, "work_call", kAsync, "expected_profile call", {2, {kText, of<work::WorkCallV1>}, of<work::WorkResponseV1>}},
    {4, "work_operation", kAsync, "expected_profile operation input",
     {2, {kText, of<ids::WorkCommandId>, of<work::WorkOperationV1>}, of<work::WorkOperationResponseV1>}},
    {17, "work_activity", kAsync, "expected_profile work",
     {2, {kText, of<ids::WorkId>}, of<work::WorkActivityResponseV1>}},
    {12, "work_admit_folder", kAsync, "expected_profile path",
     {2, {kText, kText}, fallible(of<WorkFolderAdmitV1>, kUnit)},
     " Admits a folder the person dropped or chose so the canvas can hold it and\n"
     " later runs can read inside it. The same policy governs the run."},
    {13, "work_pick_folder", kAsync, "expected_profile", {2, {kText}, fallible(nullable(of<WorkFolderAdmitV1>), kUnit)},
     " Opens the folder picker and admits the choice under the run's policy."},
    {16, "work_choose_folder", kAsync, "expected_profile start",
     {2, {kText, nullable(kText)}, fallible(nullable(of<WorkFolderAdmitV1>), kUnit)},
     " Opens the folder panel at `start` (or its nearest existing folder) and\n"
     " admits the person's choice."},
    {11, "link_describe", kAsync, "expected_profile environment element",
     {3, {kText, kText, kText}, fallible(kBool, kUnit)},
     " Names a pasted YouTube link by its video's real title and channel. One\n"
     " anonymous lookup from here, kept with the item; false when nothing was\n"
     " learned, so the card keeps its plain caption."},
    {8, "media_import", kAsync, "expected_profile", {3, {kText}, fallible(of<MediaImportV1>, kUnit)}},
    {71, "work_clear_website_data", kAsync, "expected_profile", {2, {kText}, kBool},
     " Clears Work's website data for the profile. The profile's own browsing data\n"
     " is untouched. True when Work's store is empty afterwards."},
    {24, "work_decision_preference", kAsync, "expected_profile",
     {2, {kText}, of<work::decision::WorkDecisionPreferenceV1>}},
    {26, "work_set_decision_key", kAsync, "expected_profile secret",
     {2, {kText, kText}, of<work::decision::WorkDecisionPreferenceV1>},
     " Inbound-only Vaz key setup, authorized against the current regular profile."},
    {27, "work_clear_decision_key", kAsync, "expected_profile",
     {2, {kText}, of<work::decision::WorkDecisionPreferenceV1>},
     " Removes the separate native decision key without reading it back."},
    {30, "work_choose_model", kAsync, "expected_profile role id",
     {1, {kText, of<model::WorkModelRole>, nullable(kText)}, of<model::WorkModelsV1>}},
    {31, "work_set_model_effort", kAsync, "expected_profile effort",
     {1, {kText, nullable(of<model::WorkModelReasoning>)}, of<model::WorkModelsV1>},
     " The lead's reasoning effort for this profile; null returns it to each\n"
     " model's default."},
    {33, "work_test_provider_key", kAsync, "expected_profile provider",
     {1, {kText, of<model::WorkModelProvider>}, of<model::WorkModelsV1>}},
    {34, "work_clear_provider_key", kAsync, "expected_profile provider",
     {1, {kText, of<model::WorkModelProvider>}, of<model::WorkModelsV1>}},
    {106, "work_pane_show", kSync, "target rect", {2, {of<WorkPaneTarget>, of<WorkPaneRect>}, of<OperationAdmission>},
     " Shows the transient Work browser pane over a Space tab or a fresh tab at an\n"
     " explicit trusted URL. The rect is the chrome's measured hole."},
    {107, "work_pane_set_rect", kSync, "rect generation", {2, {of<WorkPaneRect>, kU32}, kUnit}, {}, kNoResult},
    // Work hand-over of pages
    {18, "work_human_pages", kAsync, "expected_profile work",
     {2, {kText, of<ids::WorkId>}, of<work::human::WorkHumanResponseV1>}},
    {19, "work_human_present", kAsync, "expected_profile work page region",
     {2,
      {kText, of<ids::WorkId>, of<work::human::WorkHumanPageIdV1>, of<work::human::WorkHumanRegionV1>},
      of<work::human::WorkHumanResponseV1>}},
    {20, "work_human_continue", kAsync, "expected_profile work page account",
     {2,
      {kText, of<ids::WorkId>, of<work::human::WorkHumanPageIdV1>, of<work::human::WorkHumanAccountV1>},
      of<work::human::WorkHumanResponseV1>}},
    {21, "work_human_release", kAsync, "expected_profile work page",
     {2, {kText, of<ids::WorkId>, of<work::human::WorkHumanPageIdV1>}, of<work::human::WorkHumanResponseV1>}},
    {22, "work_human_extend", kAsync, "expected_profile work page",
     {2, {kText, of<ids::WorkId>, of<work::human::WorkHumanPageIdV1>}, of<work::human::WorkHumanResponseV1>}},
    {23, "work_human_check", kAsync, "expected_profile work page",
     {2, {kText, of<ids::WorkId>, of<work::human::WorkHumanPageIdV1>}, of<work::human::WorkHumanCheckResponseV1>}},
    // Work sites
    {67, "work_sites", kAsync, "expected_profile", {2, {kText}, of<work::sites::WorkSiteAccessResponseV1>}},
    {68, "work_set_site", kAsync, "expected_profile change",
     {2, {kText, of<work::sites::WorkSiteChangeV1>}, of<work::sites::WorkSiteAccessResponseV1>}},
    {69, "work_screenshot_sites", kAsync, "expected_profile",
     {2, {kText}, of<work::sites::WorkScreenshotSitesResponseV1>}},
    {70, "work_set_screenshot_site", kAsync, "expected_profile change",
     {2, {kText, of<work::sites::WorkScreenshotSiteChangeV1>}, of<work::sites::WorkScreenshotSitesResponseV1>}},
    // Work connections
    {72, "work_connections", kAsync, "expected_profile", {2, {kText}, of<work::connections::WorkConnectionsResponseV1>},
     " The tools found on this Mac and the servers this profile added."},
    {73, "work_save_connection", kAsync, "expected_profile draft",
     {2, {kText, of<work::connections::WorkServerDraftV1>}, of<work::connections::WorkConnectionsResponseV1>},
     " Adds or replaces a server; new secrets go to the Keychain."},
    {74, "work_preview_connection", kAsync, "expected_profile draft",
     {2, {kText, of<work::connections::WorkServerDraftV1>}, of<work::connections::WorkServerCheckV1>},
     " Connect an unsaved draft, sign in if necessary, and preview its tools."},
    {75, "work_remove_connection", kAsync, "expected_profile id",
     {2, {kText, kText}, of<work::connections::WorkConnectionsResponseV1>},
     " Removes a server and forgets its secrets."},
    {76, "work_check_connection", kAsync, "expected_profile id",
     {2, {kText, kText}, of<work::connections::WorkServerCheckV1>},
     " Connects to a server once and lists its tools."},
    {77, "work_sign_in_connection", kAsync, "expected_profile id",
     {2, {kText, kText}, of<work::connections::WorkServerCheckV1>},
     " Signs in to an HTTP server in a new tab, then checks it."},
    {78, "work_cancel_connection_sign_in", kSync, "expected_profile id request_id", {2, {kText, kText, kText}, kBool},
     " The browser tab owner cancels only the flow that owns the closed tab."},
    // Work personal data
    {79, "work_memories", kAsync, "expected_profile query",
     {2, {kText, of<work::personal::WorkMemoryQueryV1>}, of<work::personal::WorkMemoryResponseV1>}},
    {80, "work_change_memory", kAsync, "expected_profile query change",
     {2,
      {kText, of<work::personal::WorkMemoryQueryV1>, of<work::personal::WorkMemoryChangeV1>},
      of<work::personal::WorkMemoryResponseV1>},
     " Changes one memory, or all of them, and returns the list for `query`."},
    {81, "work_skills", kAsync, "expected_profile", {2, {kText}, of<work::personal::WorkSkillsResponseV1>}},
    {82, "work_skill_text", kAsync, "expected_profile name",
     {2, {kText, kText}, of<work::personal::WorkSkillsResponseV1>},
     " A skill's `SKILL.md`, built-in or the person's, with the list."},
    {83, "work_change_skill", kAsync, "expected_profile change",
     {2, {kText, of<work::personal::WorkSkillChangeV1>}, of<work::personal::WorkSkillsResponseV1>}},
    // Page assistant and page styles
    {45, "page_assist_status", kAsync, "space tab", {1, {kText, nullable(kText)}, of<page_assist::PageAssistStatusV1>},
     " The assistant for a Space with `tab` in front: availability, the page chip\n"
     " and the whole conversation."},
    {46, "page_assist_ask", kAsync, "request",
     {1, {of<page_assist::PageAssistAskV1>}, of<page_assist::PageAssistAskResponseV1>},
     " Sends a message. Admission only; the reply arrives as events."},
    {47, "page_assist_stop", kAsync, "space", {1, {kText}, kBool},
     " Stops the Space's running reply; nothing more is sent or applied."},
    {50, "page_assist_decide", kAsync, "conversation reply block decision",
     {1, {kText, kU32, kU16, of<page_assist::PageAssistDecisionV1>}, kBool},
     " Answers a waiting confirm, a proposed style or an offered handoff."},
    {51, "page_assist_resume", kAsync, "conversation reply", {1, {kText, kU32}, kBool},
     " Continues a paused reply after the person used the page; it reads again."},
    {52, "page_assist_continue", kAsync, "conversation reply block",
     {1, {kText, kU32, kU16}, of<page_assist::PageAssistContinueV1>},
     " Starts the Work a reply offered."},
    {53, "page_assist_new", kAsync, "space", {1, {kText}, kBool},
     " Starts a new conversation in the Space; the old one stays in history."},
    {54, "page_assist_history", kAsync, "space", {1, {kText}, of<page_assist::PageAssistHistoryV1>},
     " Past conversations of the Space's profile, newest first."},
    {57, "page_assist_pick", kAsync, "space tab", {1, {kText, kText}, of<page_assist::PageAssistPickResponseV1>},
     " The person picks an element on the tab; resolves when they pick or cancel."},
    {58, "page_assist_pick_cancel", kAsync, "tab", {1, {kText}, kBool},
     " Ends a pick in progress."},
    {60, "page_assist_close", kAsync, "space", {1, {kText}, kBool},
     " The panel closed: marks and picks leave the Space's pages."},
    {61, "page_styles", kAsync, "tab", {1, {kText}, of<page_assist::PageStylesV1>},
     " The page styles of the site in `tab`."},
    {62, "page_style_toggle", kAsync, "tab style enabled", {1, {kText, kText, kBool}, of<page_assist::PageStylesV1>},
     " Turns one of the site's styles on or off."},
    {64, "page_styles_all", kAsync, "profile", {1, {kText}, of<page_assist::PageStylesAllV1>},
     " Every site's page styles in `profile`, for Settings."},
    {65, "page_style_toggle_for", kAsync, "profile site style enabled",
     {1, {kText, kText, kText, kBool}, of<page_assist::PageStylesAllV1>},
     " Turns one of a site's styles on or off from Settings."},
    {66, "page_style_remove_for", kAsync, "profile site style",
     {1, {kText, kText, kText}, of<page_assist::PageStylesAllV1>},
     " Deletes one of a site's styles from Settings."},
    // Tabs, navigation and operations
    {86, "tabs_activate", kSync, "id", {2, {kText}, of<OperationAdmission>}},
    {87, "tabs_close", kSync, "id", {2, {kText}, of<OperationAdmission>}},
    {95, "tabs_navigate", kSync, "id input", {2, {kText, kText}, of<OperationAdmission>}},
    {96, "tabs_reload", kSync, "id", {2, {kText}, of<OperationAdmission>}},
    {104, "tabs_back", kSync, "id", {2, {kText}, of<OperationAdmission>}},
    {105, "tabs_forward", kSync, "id", {2, {kText}, of<OperationAdmission>}},
    {88, "tabs_set_essential", kSync, "id essential before",
     {2, {kText, kBool, nullable(kText)}, of<OperationAdmission>}},
    {89, "essentials_keep", kSync, "site", {2, {kText}, of<OperationAdmission>},
     " Onboarding keeps a site by its catalog id; native owns the address and the\n"
     " mark, so chrome can never pin an arbitrary URL through this path."},
    {90, "essentials_release", kSync, "site", {2, {kText}, of<OperationAdmission>}},
    {97, "tabs_answer_page_request", kSync, "id request answer",
     {2, {kText, kU32, of<PageRequestAnswer>}, of<OperationAdmission>}},
    {98, "tabs_answer_sign_in", kSync, "id request credentials",
     {2, {kText, kU32, nullable(of<SignInCredentials>)}, of<OperationAdmission>},
     " Answers the tab's sign-in prompt; no credentials cancels it. The typed\n"
     " values move into storage wiped on drop and are never logged."},
    {99, "tabs_continue_past_certificate", kSync, "id", {2, {kText}, of<OperationAdmission>},
     " Continues past the certificate the tab refused, on a host on the person's\n"
     " own network only, and loads the page again."},
    {100, "tabs_continue_past_block", kSync, "id url", {2, {kText, kText}, of<OperationAdmission>},
     " Opens the page the filter lists refused anyway; its host stays allowed until\n"
     " the app quits."},
    {101, "tabs_leave_blocked_page", kSync, "id", {2, {kText}, of<OperationAdmission>},
     " Leaves the page the filter lists refused."},
    {109, "tabs_split", kSync, "other", {2, {kText}, of<OperationAdmission>}},
    {111, "tabs_leave_split", kSync, "id", {2, {kText}, of<OperationAdmission>}},
    {245, "tab_drop", kSync, "id x y", {2, {kText, kF64, kF64}, of<OperationAdmission>}},
    {205, "tab_drag_over", kSync, "x y", {2, {nullable(kF64), nullable(kF64)}, kUnit}, {}, kNoResult},
    {170, "tab_switcher_action", kSync, "session_id intent", {2, {kText, of<TabSwitcherAction>}, kBool}},
    {236, "page_find", kSync, "query forward", {2, {nullable(kText), kBool}, kBool},
     " Finds `query` in the page in front, stepping forward or back when it\n"
     " repeats; no query ends the search. Results arrive as `nomvel:find`."},
    {166, "run_command", kSync, "id", {2, {kText}, of<OperationAdmission>}},
    {163, "operation_status", kSync, "operation_id", {2, {kText}, of<OperationStatus>}},
    {165, "operation_acknowledge", kSync, "operation_id", {2, {kText}, kBool}},
    // Spaces, sidebar, panels and window chrome
    {155, "spaces_create", kSync, "name look", {2, {kText, of<SpaceLookInputV1>}, of<OperationAdmission>}},
    {156, "spaces_update", kSync, "space name look", {2, {kText, kText, of<SpaceLookInputV1>}, of<OperationAdmission>}},
    {157, "spaces_delete", kSync, "space", {2, {kText}, of<OperationAdmission>}},
    {159, "spaces_switch", kSync, "space", {2, {kText}, of<OperationAdmission>}},
    {160, "spaces_step", kSync, "step", {2, {kI8}, of<OperationAdmission>},
     " The next (1) or previous (-1) space, for a swipe over the tab list."},
    {161, "spaces_move_tab", kSync, "tab space", {2, {kText, kText}, of<OperationAdmission>}},
    {162, "spaces_menu_popup", kSync, "x y", {2, {kF64, kF64}, kBool},
     " The switcher at rail width, where the column has no room for its own."},
    {187, "menu_popup", kSync, "x y", {2, {kF64, kF64}, kBool}},
    {191, "profile_menu_popup", kSync, "x y", {2, {kF64, kF64}, kBool}},
    {193, "tools_menu_popup", kSync, "x y", {2, {kF64, kF64}, kBool}},
    {112, "chrome_menu_popup", kSync, "x y page can_split", {2, {kF64, kF64, kBool, kBool}, kBool},
     " The menu for the browser's own interface, in place of the engine's menu for\n"
     " a web page. `page` says whether a web page is in front to act on."},
    {135, "chrome_modal", kSync, "open", {2, {kBool}, kUnit},
     " Whether one of the browser's own dialogs is open over the window. Pages are\n"
     " native views above chrome, so they leave the screen while it shows.", kNoResult},
    {200, "sidebar_set_width", kSync, "width animate revision", {2, {kF64, kBool, kF64}, kUnit}, {}, kNoResult},
    {201, "sidebar_set_hidden", kSync, "hidden page_only", {2, {kBool, kBool}, kUnit},
     " Puts the sidebar away, the page taking the window, or brings it back.\n"
     " `page_only` also gives the page the window's gutter; it implies `hidden`, so\n"
     " the window's edge still brings the column over the page.", kNoResult},
    {202, "sidebar_peek", kSync, "peek lights slide", {2, {kBool, kBool, kBool}, kUnit},
     " Brings a hidden sidebar over the page while the pointer wants it, or puts it\n"
     " back beneath. The window controls show with the card, and leave the moment\n"
     " it starts to go rather than once it has. `slide` has a platform that cuts\n"
     " the chrome to the card follow it in and out.", kNoResult},
    {203, "sidebar_resize", kAsync, "width enabled revision", {1, {kF64, kBool, kF64}, kBool}},
    {204, "sidebar_resize_guide", kSync, "width", {2, {nullable(kF64)}, kBool}},
    {246, "divider_grab", kSync, "x y", {2, {kF64, kF64}, kUnit}, {}, kNoResult},
    {247, "divider_drag", kSync, "x y", {2, {kF64, kF64}, kUnit}, {}, kNoResult},
    {248, "divider_release", kSync, "x y", {2, {nullable(kF64), nullable(kF64)}, of<OperationAdmission>}},
    {249, "swipe_region", kAsync, "region", {1, {nullable(of<SwipeRegion>)}, kBool},
     " Where the sidebar column stands, or `null` when swipes should not be read.\n"
     " Resolves whether the native stream is live; when it is not, the frame reads\n"
     " the swipe from wheel events as before."},
    {171, "panel_intent", kSync, "intent", {2, {of<PanelIntent>}, kBool}},
    {172, "panel_layout", kSync, "layout", {2, {of<PanelLayout>}, kUnit},
     " The launcher's content reports what it shows; native sizes the window and\n"
     " places the material behind it.", kNoResult},
    {231, "haptic", kSync, "kind", {1, {kHapticKind}, kUnit}, {}, kNoResult},
    {137, "media_player", kSync, "id action", {2, {kText, of<MediaPlayerAction>}, of<OperationAdmission>}},
    {138, "video_window", kSync, "action", {2, {of<VideoWindowAction>}, of<OperationAdmission>},
     " The controls of the video window that calls, for its own video only."},
    // Launcher and New Tab
    {173, "launcher_edit", kSync, "tab_id url", {2, {kText, kText}, kBool},
     " Opens the launcher on the current page's address. At rail width the field is\n"
     " not drawn, so this is how the page's address is edited there."},
    {175, "launcher_set_shortcut", kSync, "accelerator", {1, {kText}, nullable(kTriggerChange)}},
    {176, "launcher_record_shortcut", kSync, "active", {1, {kBool}, kUnit},
     " Silences the current shortcut while a new one is being recorded.", kNoResult},
    {177, "launcher_set_double_tap", kSync, "mode", {1, {kDoubleTap}, nullable(kLauncherTrigger)}},
    {198, "launcher_search", kSync, "query request_id", {3, {kText, kText}, kBool}},
    {199, "launcher_run", kSync, "action context background",
     {2, {of<SearchAction>, of<SearchContext>, kBool}, of<OperationAdmission>}},
    {194, "newtab_search_context", kSync, "tab_id", {2, {kText}, nullable(of<SearchContext>)},
     " New Tab has its own main-only entry. The actor revalidates the bound blank\n"
     " tab and focused profile/space before searching or executing any result."},
    {195, "newtab_search", kSync, "query context", {3, {kText, of<SearchContext>}, kBool}},
    {196, "newtab_run", kSync, "action context", {3, {of<SearchAction>, of<SearchContext>}, of<OperationAdmission>}},
    {197, "newtab_cancel", kSync, "context", {2, {of<SearchContext>}, kBool}},
    // Profiles and onboarding
    {91, "profile_rename", kSync, "name", {2, {kText}, of<OperationAdmission>}},
    {150, "profiles_create", kSync, "name avatar and_switch",
     {2, {kText, of<ProfileAvatarInputV1>, kBool}, of<OperationAdmission>}},
    {148, "profiles_delete", kSync, "profile", {2, {kText}, of<OperationAdmission>}},
    {151, "profiles_switch", kSync, "profile", {2, {kText}, of<OperationAdmission>}},
    {152, "profiles_rename", kSync, "profile name", {2, {kText, kText}, of<OperationAdmission>}},
    {153, "profiles_set_avatar", kSync, "profile avatar",
     {2, {kText, of<ProfileAvatarInputV1>}, of<OperationAdmission>}},
    {94, "onboarding_network_consent", kSync, "choices", {2, {of<NetworkConsentChoices>}, of<OperationAdmission>},
     " Records the person's answer. Only onboarding asks, so only onboarding may\n"
     " answer; later changes are the ordinary preferences in Settings."},
    // Content blocker and site permissions
    {142, "blocker_stats", kAsync, "profile", {2, {kText}, fallible(of<BlockerStatsView>, kUnit)}},
    {143, "blocker_set_enabled", kSync, "enabled", {2, {kBool}, of<OperationAdmission>}},
    {144, "blocker_site_change", kSync, "context action",
     {2, {of<BlockerSiteContext>, of<BlockerSiteAction>}, of<OperationAdmission>}},
    {145, "blocker_picker", kAsync, "context action",
     {2, {of<BlockerSiteContext>, of<BlockerPickerAction>}, fallible(nullable(of<BlockerPickerView>), kUnit)}},
    {146, "blocker_retry", kSync, "failed_generation", {2, {kText}, of<OperationAdmission>}},
    {139, "site_permissions", kAsync, "origin", {2, {nullable(kText)}, fallible(of<SitePermissionsView>, kUnit)},
     " The focused profile's saved site decisions, of `origin` only when given. The\n"
     " actor picks the profile; chrome cannot name one."},
    {140, "site_permission_set", kSync, "origin kind decision scheme",
     {2,
      {kText, of<SitePermissionKindView>, nullable(of<SitePermissionDecisionView>), nullable(kText)},
      of<OperationAdmission>},
     " Changes one saved decision of the focused profile; no decision forgets it,\n"
     " so the site is asked again."},
    {133, "page_permission_respond", kSync, "profile_id item_id request_id decision",
     {2, {kText, kText, kText, kPagePermissionPromptDecisionInput}, of<OperationAdmission>},
     " Answers only the exact Shell-projected foreground page request. Origin and\n"
     " capability names are intentionally absent: chrome can choose a disposition\n"
     " but cannot mint or alter authority."},
    {134, "page_permission_card_host", kSync, "available", {2, {kBool}, kUnit},
     " Whether the expanded sidebar's address field is on screen to hold the\n"
     " page-permission prompt. While it is not, the prompt is a window-modal sheet\n"
     " and the page leaves the screen.", kNoResult},
    // Browser extensions
    {113, "extension_action_invoke", kSync,
     "profile_id install_id runtime_generation action_revision anchor_x anchor_y anchor_width anchor_height",
     {2, {kText, kText, kText, kText, kF64, kF64, kF64, kF64}, of<OperationAdmission>}},
    {114, "extension_action_menu", kSync,
     "profile_id install_id runtime_generation action_revision anchor_x anchor_y anchor_width anchor_height",
     {2, {kText, kText, kText, kText, kF64, kF64, kF64, kF64}, of<OperationAdmission>},
     " The context menu of an extension's toolbar button, under the button."},
    {115, "web_extension_prepare", kAsync, "tab_id", {3, {kText}, fallible(kWebExtensionReview, kText)},
     " Downloads and verifies the extension on the active store page, and returns\n"
     " what the user is asked to approve."},
    {117, "web_extension_confirm", kAsync, "id review_id", {3, {kText, kText}, fallible(kUnit, kText)}},
    {118, "web_extension_cancel", kAsync, "review_id", {1, {kText}, kUnit}, {}, kNoResult},
    {120, "web_extension_set_enabled", kAsync, "id enabled", {3, {kText, kBool}, fallible(kUnit, kText)}},
    {121, "web_extension_set_pinned", kAsync, "id pinned", {3, {kText, kBool}, fallible(kUnit, kText)},
     " Puts the extension's button in the address field, or back in the tray."},
    {122, "web_extension_retry", kAsync, "profile_id install_id", {3, {kText, kText}, fallible(kUnit, kText)},
     " Retries only the exact installation displayed in the Extensions page."},
    {124, "web_extension_answer_access", kAsync, "request allowed",
     {2, {of<WebExtensionAccessRequestView>, kBool}, fallible(kUnit, kText)},
     " Answers an extension's run-time request for access; granted access is kept\n"
     " for the next launch."},
    {125, "web_extension_set_access", kAsync, "id mode sites", {3, {kText, kText, list(kText)}, fallible(kUnit, kText)},
     " Chooses which sites an extension may use: `all` it asked for, only on\n"
     " `click`, or the listed `sites`."},
    {126, "web_extension_open_options", kAsync, "id", {2, {kText}, fallible(kUnit, kText)}},
    {127, "web_extension_choose_file", kAsync, "folder", {3, {kBool}, fallible(nullable(kWebExtensionReview), kText)},
     " Lets the user pick a `.crx` or `.zip` file, or with `folder` an unpacked\n"
     " extension, and returns what they are asked to approve; `None` when they\n"
     " cancel the picker."},
    {128, "web_extension_prepare_file", kAsync, "path", {3, {kText}, fallible(kWebExtensionReview, kText)},
     " Reviews an extension file dropped on the browser."},
    {129, "web_extension_review_update", kAsync, "id", {3, {kText}, fallible(kWebExtensionReview, kText)},
     " Reviews the newest store version of an extension whose update waits for the\n"
     " user's approval."},
    // Browser data calls
    {208, "history_call", kAsync, "expected_profile call", {2, {kText, of<HistoryCall>}, of<HistoryResponse>}},
    {232, "bookmark_call", kAsync, "expected_profile call", {2, {kText, of<BookmarkCall>}, of<BookmarkResponse>},
     " The Bookmarks panel's reads and writes, scoped to the focused profile."},
    {211, "download_call", kAsync, "expected_profile call",
     {2, {kText, of<core::downloads::DownloadCall>}, of<core::downloads::DownloadResponse>}},
    {209, "browsing_data_call", kAsync, "expected_profile call",
     {2, {kText, of<BrowsingDataCall>}, of<BrowsingDataResponse>},
     " Clears what the focused profile's pages stored, or lists and removes it site\n"
     " by site. Clearing can take a while on a large cache, so the wait is longer\n"
     " than a history read's."},
    {207, "note_call", kAsync, "expected_profile call",
     {2, {kText, of<core::notes::NoteCall>}, of<core::notes::NoteReply>}},
    {233, "time_call", kAsync, "expected_profile call", {2, {kText, of<time::TimeCall>}, of<time::TimeResponse>}},
    {235, "focus_control", kSync, "control", {3, {of<time::FocusControl>}, of<OperationAdmission>}},
    {234, "zoom_call", kAsync, "expected_profile call", {2, {kText, of<zoom::ZoomCall>}, of<zoom::ZoomResponse>}},
    {132, "passwords_call", kAsync, "expected_profile call", {2, {kText, kPasswordCall}, kPasswordReply}},
    {210, "favicon_probe", kSync, "expected_profile origins", {2, {kText, list(kText)}, kBool},
     " Asks for the site icons of origins chrome shows outside a tab. Held icons\n"
     " arrive on the ordinary favicon event; missing ones are probed anonymously.\n"
     " Returns whether the request was queued."},
    // Settings, keys, import and export, updates, voice
    {179, "setting_get", kAsync, "key", {1, {kText}, nullable(kText)}},
    {181, "setting_set", kSync, "key value", {3, {kText, kText}, of<OperationAdmission>}},
    {223, "keymap_bind", kSync, "id accelerator replace", {2, {kText, nullable(kText), kBool}, kKeymapOutcome},
     " Binds `id` to `accelerator`, or unbinds it when null. A conflict is\n"
     " reported, never resolved silently: the person decides what loses its key,\n"
     " and `replace` takes it from the other command in the same change."},
    {225, "keymap_record", kSync, "active", {2, {kBool}, kBool},
     " Starts or ends recording in Keyboard settings. Chrome ends it on every exit\n"
     " path: a recorded key, Escape, losing focus, and leaving the page."},
    {238, "import_start", kAsync, "source profile kinds",
     {2, {kText, kText, list(of<desktop::browser_import::ImportKindView>)}, kBool},
     " Starts importing `kinds` from one profile of one source into the focused\n"
     " profile. Refused while another import runs."},
    {240, "import_open_permission", kSync, "source", {1, {kText}, kBool},
     " Opens the system setting a source needs (Safari: Full Disk Access)."},
    {241, "export_browser_data", kAsync, "kind", {2, {kExportKindView}, kExportOutcomeView}},
    {216, "update_check", kAsync, "automatic", {2, {kBool}, nullable(kUpdateStatus)},
     " Checks for a newer release and downloads it. Returns the resulting status; a\n"
     " check already in flight, or an update already waiting, is reported as is."},
    {42, "voice_stop", kSync, "take", {2, {kU32}, kBool},
     " Stops listening; the words arrive as a `done` change."},
    // Work: calendar, running state, remote media, memory, models, local servers
    {2, "work_save_calendar", kAsync, "name text", {1, {kText, kText}, kBool}},
    {6, "work_running", kSync, "", {2, {}, kBool}},
    {10, "media_admit_remote", kAsync, "expected_profile environment element url",
     {3, {kText, kText, kText, kText}, fallible(of<MediaAdmitV1>, kUnit)}},
    {15, "work_release_memory", kAsync, "idle", {1, {kBool}, kBool}},
    {28, "work_models", kAsync, "expected_profile", {1, {kText}, of<model::WorkModelsV1>}},
    {29, "work_models_ready", kAsync, "expected_profile", {1, {kText}, kWorkModelsReady}},
    {35, "work_set_model_endpoint", kAsync, "expected_profile base",
     {1, {kText, nullable(kText)}, of<model::WorkModelsV1>}},
    {37, "work_local_servers", kAsync, "", {1, {}, list(kWorkLocalServer)},
     " Ollama and LM Studio on their default ports, for one-click setup."},
    // Voice input
    {38, "voice_status", kAsync, "", {1, {}, kVoiceStatus}},
    {39, "voice_choose_engine", kAsync, "engine", {1, {nullable(of<desktop::voice::VoiceEngineV1>)}, kVoiceStatus}},
    {40, "voice_choose_language", kAsync, "language", {1, {nullable(kText)}, kVoiceStatus}},
    {41, "voice_start", kAsync, "", {2, {}, kVoiceStart},
     " Opens the microphone and starts a take; on first use it waits while the\n"
     " system asks for permission."},
    {43, "voice_cancel", kSync, "", {2, {}, kBool}},
    {44, "voice_open_privacy", kSync, "kind", {1, {of<desktop::voice::VoicePrivacyV1>}, kBool}},
    // Page assistant
    {49, "page_assist_focus", kAsync, "conversation reply block n", {1, {kText, kU32, kU16, nullable(kU8)}, kBool}},
    {55, "page_assist_open", kAsync, "space conversation", {1, {kText, kText}, kBool}},
    {56, "page_assist_delete", kAsync, "space conversation", {1, {kText, kText}, kBool}},
    {59, "page_assist_detach", kAsync, "tab pick", {1, {kText, kText}, kBool}},
    // Tabs, onboarding, diagnostics and the Work pane
    {84, "tabs_bootstrap", kSync, "", {2, {}, kUnit}, {}, kNoResult},
    {85, "tabs_open", kSync, "", {2, {}, of<OperationAdmission>}},
    {92, "onboarding_play_intro", kSync, "", {2, {}, kBool}},
    {93, "onboarding_finish", kSync, "", {2, {}, kBool}},
    {102, "diagnostics_show_logs", kSync, "", {1, {}, kBool}},
    {103, "diagnostics_report", kAsync, "", {2, {}, nullable(kText)},
     " The text of a diagnostic report: version, system and the redacted recent log."},
    {108, "work_pane_hide", kSync, "", {2, {}, of<OperationAdmission>}},
    {110, "tabs_unsplit", kSync, "", {2, {}, of<OperationAdmission>}},
    // Browser extensions and credentials
    {116, "web_extension_store_button", kSync, "tab_id extension_id state label",
     {2, {kText, kText, of<desktop::webext::WebExtensionStoreButtonState>, kText}, kBool}},
    {119, "web_extension_list", kAsync, "", {3, {}, fallible(list(kWebExtensionView), kText)}},
    {130, "browser_credential_capability", kSync, "",
     {1, {}, of<desktop::browser_credentials::BrowserCredentialCapabilityView>}},
    {131, "browser_passkey_authorization_request", kSync, "", {1, {}, kBool}},
    // Content blocker and profiles
    {141, "blocker_status", kAsync, "", {2, {}, fallible(of<BlockerStatusView>, kUnit)}},
    {147, "blocker_refresh_sources", kSync, "", {2, {}, of<OperationAdmission>}},
    {149, "profiles_get", kAsync, "", {2, {}, fallible(nullable(of<ProfilesView>), kUnit)}},
    {154, "profile_avatar_pick", kAsync, "", {2, {}, kProfileAvatarPick}},
    // Operations, panel, launcher and search shortcuts
    {164, "operations_reconcile", kSync, "", {2, {}, list(of<OperationDisposition>)}},
    {167, "panel_hide", kSync, "", {2, {}, kUnit}, {}, kNoResult},
    {168, "panel_ready", kSync, "", {2, {}, nullable(of<PanelState>)}},
    {169, "tab_switcher_open", kSync, "", {2, {}, kBool}},
    {174, "launcher_trigger", kSync, "", {1, {}, nullable(kLauncherTrigger)}},
    {178, "launcher_open_accessibility", kSync, "", {1, {}, kUnit}, {}, kNoResult},
    {180, "search_shortcut_defaults", kSync, "", {1, {}, list(of<core::search::shortcuts::SearchShortcut>)}},
    // Application, interface and system settings
    {182, "windows_diagnostics_settings", kSync, "", {1, {}, kBool}},
    {183, "windows_reputation_managed", kSync, "", {1, {}, nullable(kBool)}},
    {184, "ui_info", kSync, "", {1, {}, kUiInfo}},
    {185, "ui_ready", kSync, "", {2, {}, kBool}},
    {186, "caption_replay", kSync, "", {1, {}, kUnit}, {}, kNoResult},
    {212, "download_open_access_settings", kSync, "", {1, {}, kBool}},
    {213, "about_info", kSync, "", {2, {}, nullable(kAboutInfo)}},
    {214, "system_clock_24h", kSync, "", {1, {}, nullable(kBool)}},
    {215, "update_status", kSync, "", {2, {}, nullable(kUpdateStatus)}},
    {217, "update_relaunch", kSync, "", {2, {}, kBool}},
    {218, "app_relaunch", kSync, "", {2, {}, kBool}},
    {219, "update_highlights", kSync, "", {2, {}, nullable(kUpdateHighlights)}},
    {220, "open_software_update", kSync, "", {1, {}, kBool}},
    {226, "default_browser_status", kAsync, "", {1, {}, nullable(kDefaultBrowserStatus)}},
    {227, "default_browser_request", kAsync, "", {1, {}, nullable(kDefaultBrowserStatus)},
     " Asks the system to make Nomvel the default browser, then reports what is\n"
     " true afterwards. On Windows the answer arrives later, from Settings; chrome\n"
     " reads the status again when the window regains focus."},
    {228, "login_item_status", kAsync, "", {1, {}, kLoginItemStatus}},
    {229, "login_item_set", kAsync, "enabled", {1, {kBool}, kLoginItemStatus},
     " Registers or removes the login item, then reports what the system holds."},
    {230, "login_item_open_settings", kSync, "", {1, {}, kBool},
     " Opens Login Items in System Settings, where a pending approval is given."},
    // Menus
    {188, "add_menu_popup", kSync, "x y can_split", {2, {kF64, kF64, kBool}, kBool}},
    {189, "tab_menu_popup", kSync, "id x y context", {2, {kText, kF64, kF64, of<TabMenuContext>}, kBool}},
    {190, "bookmark_menu_popup", kSync, "x y folder", {2, {kF64, kF64, kBool}, kBool}},
    {242, "history_menu_popup", kAsync, "id forward x y", {2, {kText, kBool, kF64, kF64}, kBool}},
    // Keys and import
    {222, "keymap_entries", kSync, "", {2, {}, list(kKeymapEntry)}},
    {224, "keymap_reset", kSync, "id", {2, {nullable(kText)}, kBool}},
    {237, "import_sources", kAsync, "", {1, {}, list(kImportSourceView)}},
    {239, "import_cancel", kSync, "", {2, {}, kBool}},
}};
// clang-format on

// The contract's records that the core's signatures name by their path: entered by the layer that declares them.
constexpr std::array<ShapeType, 7> kCoreNamedRecords{
    of<OperationAdmission>,
    of<work::WorkResponseV1>,
    of<work::WorkOperationResponseV1>,
    of<work::WorkContextPreviewV1>,
    of<work::decision::WorkDecisionChoiceV1>,
    of<work::decision::WorkDecisionPreferenceV1>,
    of<page_assist::PageStylesV1>,
};

// Positions for the signatures that the core describes itself. They are matched by index, not by
// name: entry 0 gives position 3 to the first signature the core returns. The order here must
// therefore follow the core's order, and a new entry has to go in at the matching index. These
// numbers fill gaps left in kRows, where positions 3, 5, 7 and 9, for instance, do not occur.
constexpr std::array<CommandPosition, 18> kCorePositions{{
    {3, "work_edit_draft"},
    {5, "work_operation_status"},
    {7, "work_context_preview"},
    {9, "media_open"},
    {14, "work_reveal_path"},
    {25, "work_set_decision_preference"},
    {32, "work_set_provider_key"},
    {36, "work_more_models"},
    {48, "page_assist_cite"},
    {63, "page_style_remove"},
    {123, "web_extension_uninstall"},
    {136, "tab_set_muted"},
    {158, "spaces_reorder"},
    {192, "sidebar_menu_popup"},
    {206, "resource_call"},
    {221, "browser_open_url"},
    {243, "page_source"},
    {244, "resource_close_ready"},
}};

}  // namespace

// Turns the compact constant into a type reference, in two steps: first the bare type, then at
// most one wrap around it. The registry must be the one that the finished signatures belong to,
// because codecs and wraps are given it while they run. Calling this on a shape with neither
// function nor path would yield a type with an empty name, so absent errors are filtered out with
// none() beforehand.
json::TypeRef ShapeType::describe_in(json::Registry& registry) const {
  // The function wins when it is set, and the path is read only when it is null. kText calls
  // described<std::string>, whereas kUiInfo becomes a reference named "nomvel_desktop_lib::UiInfo"
  // without touching the registry. The path is copied into a string, so the reference does not
  // depend on the view.
  json::TypeRef type = describe ? describe(registry) : json::TypeRef::named(std::string(path));
  switch (wrap) {
    case Wrap::Plain:
      // A plain type goes back exactly as its function or path gave it.
      return type;
    case Wrap::Nullable:
      // Named types go through the registry instance, so that it takes part in building their
      // nullable form; other kinds use the static optional_of and leave this registry alone.
      // nullable(kUpdateStatus) is a path and takes the first way. The kind is read before the
      // move, and just one branch runs, so `type` is moved from once.
      return type.kind == json::TypeRef::Kind::Named ? registry.nullable_of(std::move(type))
                                                     : json::Registry::optional_of(std::move(type));
    // Lists make no difference between named and other types: list(kText) and list(kKeymapEntry)
    // both pass through the registry.
    case Wrap::List:
      return registry.list_of(std::move(type));
  }
  // Reached only if `wrap` holds a value outside the three cases, since each of them returns. The
  // type is then treated as plain, and the function does not run off its end without a value.
  return type;
}

// Combines a shape, which knows types but no names, with the names the caller supplies.
// `parameters` must start with the host names, exactly hosts_ of them, followed by the JSON names
// in the order of the shape's types. The host part is skipped and never appears in the signature.
// With one host name too few, each JSON name would move one place and the first would be lost,
// with no error raised here.
CommandSignature SignatureShape::describe(bool asynchronous, std::string_view name, json::Registry& registry,
                                          std::span<const std::string_view> parameters, std::string_view doc,
                                          std::optional<std::string_view> deprecation, bool declares_no_result) const {
  CommandSignature out;
  // Texts are copied into the signature, which therefore stays valid after the views passed in are
  // gone.
  out.name = std::string(name);
  out.asynchronous = asynchronous;
  // Takes the smaller of the names given and the places the shape has, so neither list is read
  // past its end. Surplus names or surplus types are dropped without notice. For work_activity,
  // with 2 hosts and 2 types, four names give min(4, 2 + 2) = 4. Widening count_ to std::size_t
  // gives std::min two arguments of one type.
  const std::size_t declared = std::min(parameters.size(), hosts_ + std::size_t{count_});
  // Starts behind the host names. If there are fewer names than hosts_, `declared` is below the
  // starting value, the loop does not run and the signature gets no arguments.
  for (std::size_t i = hosts_; i < declared; ++i) {
    // `i` counts over all names while arguments_ holds only the JSON types, hence the subtraction.
    // In work_activity, i = 2 pairs "expected_profile" with arguments_[0], a text, and i = 3 pairs
    // "work" with arguments_[1], the work id.
    out.arguments.push_back({std::string(parameters[i]), arguments_[i - hosts_].describe_in(registry)});
  }
  // With the flag set, the answer is not described at all and out.result keeps its initial state.
  // The shape still holds kUnit as its answer in such rows, so the flag, not the type, decides
  // whether a result is declared.
  if (!declares_no_result) {
    // Described after the arguments and before the error, which fixes the order in which one
    // signature's types reach the registry.
    json::TypeRef success = result_.success.describe_in(registry);
    // Tells an answer without an error type from one whose error is unit. blocker_set_enabled has
    // no error and takes this branch; blocker_stats names kUnit as its error and goes to the
    // other.
    if (result_.failure.none()) {
      // An empty second member records that the command declares no error.
      out.result = core::work::commands::CommandResult{std::move(success), std::nullopt};
    } else {
      // Only described once none() has ruled out an absent error, as an absent one has nothing to
      // describe.
      json::TypeRef failure = result_.failure.describe_in(registry);
      // Called for its effect on the registry; whatever it returns is not used. It has to come
      // before the next line, which moves both references away and would leave it with emptied
      // values.
      registry.result_of(success, failure);
      // Both references are finished with after this point, so they are moved and not copied.
      out.result = core::work::commands::CommandResult{std::move(success), std::move(failure)};
    }
  }
  // An undocumented row arrives here with an empty view and gets an empty string, so "no
  // documentation" is not marked in any other way.
  out.doc = std::string(doc);
  // Set only when the caller passes a text. describe_row always passes std::nullopt, so signatures
  // built from the table carry no deprecation.
  if (deprecation) out.deprecation = std::string(*deprecation);
  return out;
}

// The span looks straight into the constant table and stays valid for the life of the program.
// Rows come in table order, grouped by subject, and not by position: the first three have
// positions 1, 4 and 17. Callers that need the final order must sort by position.
std::span<const CommandRow> contract_command_rows() { return kRows; }

// Hands out the same list that collect_command_signatures matches by index, names included. The
// collecting step does not read those names, so they are what a caller can compare with the core's
// own signatures to see that both lists agree.
std::span<const CommandPosition> core_command_positions() { return kCorePositions; }

// Produces the full list of names that SignatureShape::describe expects: host names first, then
// the row's own. The row's names are split out of one text with a single space between them. They
// are views into that text, with no copies made, so the result must not outlive it; for the
// table's rows it is a literal.
std::vector<std::string_view> parameter_names(const CommandRow& row) {
  // Looked up by the command's name, so renaming a row can change which host names it gets. Their
  // number must equal the host count written at the start of the row's shape.
  const auto host = core::work::commands::command_host_arguments(row.name);
  // Host names have to lead, because describe skips from the front. Appending them after the JSON
  // names would skip real arguments instead.
  std::vector<std::string_view> out(host.begin(), host.end());
  // A row with no arguments has an empty text, so the body does not run and only the host names
  // come back.
  for (std::string_view rest = row.arguments; !rest.empty();) {
    // For "x y page" this finds 1, then 1 again in "y page", and npos for "page".
    const std::size_t space = rest.find(' ');
    // With npos, substr takes the whole remainder, so the last name needs no branch of its own.
    // Two spaces in a row would produce an empty name here, which takes up a place and shifts the
    // types of the names after it; the text must use single spaces.
    out.push_back(rest.substr(0, space));
    // Drops the name and its space, or ends the loop once no space was found. The npos case is
    // handled apart because npos + 1 wraps to 0, and substr(0) would return the same text again
    // and never finish.
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return out;
}

// Describes a single row. Everything comes from the row except the host names, so the same row
// with a fresh registry gives the same signature each time as long as the core's host names for it
// stay the same.
CommandSignature describe_row(const CommandRow& row, json::Registry& registry) {
  // Kept in a local because describe receives only a span over it; the vector has to live until
  // that call returns.
  const auto names = parameter_names(row);
  // The table has no field for a deprecation, hence the fixed std::nullopt.
  return row.shape.describe(row.asynchronous, row.name, registry, names, row.doc, std::nullopt, row.declares_no_result);
}

// Three groups reach the registry in a fixed order: the core's signatures, the records the core
// names by path, then the table's rows in table order. Sorting afterwards rearranges the
// signatures only and does not change the order in which types were described. The position
// numbers are used up here; the result carries the order but not the numbers.
std::vector<CommandSignature> collect_command_signatures(json::Registry& registry) {
  // The position travels beside its signature so that sorting needs no ordering on
  // CommandSignature itself. It is held in eight bits, which allows numbers up to 255; the highest
  // in use is 249. A position of 256 would be stored as 0 and sort to the front.
  std::vector<std::pair<std::uint8_t, CommandSignature>> placed;
  // 231 + 18 = 249 places, enough for both loops below, so the vector does not have to move its
  // signatures while it fills.
  placed.reserve(kRows.size() + kCorePositions.size());
  // Runs before anything else touches the registry in this function. It is a non-const local
  // because the loop below moves the signatures out of it.
  auto core = core::work::commands::command_signatures(registry);
  // Stops at the shorter of the two lists. If the core returned 20 signatures, the last two would
  // have no position and would be left out; if it returned 10, the last eight positions would go
  // unused and the sorted list would simply close up.
  for (std::size_t i = 0; i < core.size() && i < kCorePositions.size(); ++i) {
    // Pairs by index alone and does not compare names, so two swapped entries in kCorePositions
    // would put two commands in each other's place with no error here.
    placed.emplace_back(kCorePositions[i].position, std::move(core[i]));
  }
  // The references returned are thrown away; the calls matter for what they do with the registry.
  // Two of these records, WorkContextPreviewV1 and WorkDecisionChoiceV1, are not named by any row
  // of the table, so the loop below would not describe them directly.
  for (const ShapeType& record : kCoreNamedRecords) record.describe_in(registry);
  // Rows may stand anywhere in the table, because the position decides where they end up. Position
  // 2, work_save_calendar, is written far below position 4, work_operation, yet comes before it in
  // the result, with the core's work_edit_draft at 3 between them.
  for (const CommandRow& row : kRows) placed.emplace_back(row.position, describe_row(row, registry));
  // Positions are unique (the table's tests hold them so): no order among equals to keep.
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The callers get signatures alone, so the sorted pairs are unpacked into a second vector.
  std::vector<CommandSignature> out;
  out.reserve(placed.size());
  // Binds by non-const reference so that each signature is moved out of its pair and not copied.
  // The position is left behind, and `placed` must not be read after this loop.
  for (auto& [position, signature] : placed) out.push_back(std::move(signature));
  return out;
}

// Lists the different shapes in the table, each once, in the order of first appearance. Names,
// documentation and flags play no part: tabs_activate and tabs_close both take one text after two
// hosts and answer OperationAdmission, so they share one entry, which points into the
// tabs_activate row. The pointers refer to the constant table, so they stay valid for the life of
// the program and the caller must not free them.
std::vector<const SignatureShape*> description_operations() {
  std::vector<const SignatureShape*> out;
  // Iterating by reference is essential, because the address of the row's shape is kept below. A
  // copy made for each turn would leave pointers to an object that no longer exists.
  for (const CommandRow& row : kRows) {
    // Compares the shapes themselves, not their addresses, since every row has its own shape
    // object. With `out` still empty none_of is true, so the first row is always taken. Each row
    // is checked against all shapes kept so far, at most 231 * 230 / 2 = 26565 comparisons in all,
    // which needs no hash or ordering for shapes.
    if (std::none_of(out.begin(), out.end(), [&](const SignatureShape* s) { return *s == row.shape; })) {
      out.push_back(&row.shape);
    }
  }
  // Shorter than the table whenever rows share a shape, so an index into this list is not an index
  // into kRows.
  return out;
}

}  // namespace nomvel::ipc::signatures
