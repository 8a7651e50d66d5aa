/*
 * Describes commands as data: their argument names and types, what they answer, and which
 * parameters the host supplies itself. A record declared below with `Arguments` gives the passed
 * arguments of one command; `arguments_of` reads that declaration back, and `SignatureList` joins
 * it with the result and doc text. `command_signatures` runs this for the commands listed there
 * and enters the types it meets in the caller's registry along the way. The host-supplied
 * parameters are kept apart, in a table that `command_host_arguments` searches by command name.
 */
#include "nomvel/core/work/command_signatures.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core::work::commands {

namespace {

// A command's passed arguments as one record, each under its camelCase key. The record is never entered in the
// type registry itself: only its fields' types are, through the signature.
template <class T>
class Arguments {
 public:
  // Opens the record with an empty path, in contrast to `SidebarMenuExtension` and
  // `PageSourceView`, which are declared under a path of their own.
  explicit Arguments(std::string_view name) : builder_(json::record<T>({}, name)) {}
  template <class M>
  Arguments& arg(std::string_view name, M T::*member) {
    // An optional argument may be null or left out; every other one must be passed.
    builder_.field(name, member, json::required).json_key(command_argument_key(name));
    // Returning the object itself lets a declaration be written as one chain that ends in
    // `build()`.
    return *this;
  }
  // Callers bind the returned reference to a static while this `Arguments` is a temporary that is
  // gone after the statement. The declaration must therefore be owned by something that outlives
  // the builder.
  const json::TypeDecl& build() { return builder_.ignore_unknown_keys().build(); }

 private:
  // Collects the fields until `build()` finishes the declaration.
  json::RecordBuilder<T> builder_;
};

// Derives the argument list from the same declaration that describes the JSON, so names and types
// are written down once.
template <class T>
std::vector<CommandArgument> arguments_of(json::Registry& registry) {
  // The cast is to a reference, so a `T` declared as something other than a record throws
  // `std::bad_cast` here instead of giving an empty list.
  const auto& decl = dynamic_cast<const json::RecordDecl&>(json_type(json::Tag<T>{}));
  std::vector<CommandArgument> out;
  // Keeps the order of the field table. `describe` is given the registry, so building the list
  // also has the field types described there.
  for (const auto& field : decl.table().fields) out.push_back({field->name, field->describe(registry)});
  return out;
}

// For types the core declares itself. The registry is handed to the type's codec, whereas `named`
// merely wraps a path.
template <class T>
json::TypeRef type_of(json::Registry& registry) {
  return json::ValueCodec<T>::describe(registry);
}

// Answers and argument types that the core does not declare: named by their registry path.
json::TypeRef named(std::string_view path) { return json::TypeRef::named(std::string(path)); }

// These paths are plain strings that the compiler cannot compare with the types they name. If a
// type is moved or renamed, its path has to be changed here by hand.
constexpr std::string_view kWorkResponse = "nomvel_ipc::work::WorkResponseV1";
constexpr std::string_view kWorkOperationResponse = "nomvel_ipc::work::WorkOperationResponseV1";
constexpr std::string_view kWorkContextPreview = "nomvel_ipc::work::WorkContextPreviewV1";
constexpr std::string_view kWorkDecisionPreference = "nomvel_ipc::work::decision::WorkDecisionPreferenceV1";
constexpr std::string_view kWorkDecisionChoice = "nomvel_ipc::work::decision::WorkDecisionChoiceV1";
constexpr std::string_view kOperationAdmission = "nomvel_ipc::OperationAdmission";
constexpr std::string_view kPageStyles = "nomvel_ipc::page_assist::PageStylesV1";

// Owns nothing: both members are views, so the name and the array behind a row must live as long
// as the table.
struct HostArguments {
  std::string_view command;
  std::span<const std::string_view> names;
};

// Many rows share these arrays, so a change to one of them changes every command that uses it. A
// command that needs a different set should get another array. They have static storage, which
// keeps the spans in the table valid for the whole run.
constexpr std::array<std::string_view, 1> kCaller{"caller"};
constexpr std::array<std::string_view, 2> kCallerApp{"caller", "app"};
constexpr std::array<std::string_view, 3> kCallerAppShell{"caller", "app", "shell"};
constexpr std::array<std::string_view, 2> kCallerShell{"caller", "shell"};
constexpr std::array<std::string_view, 3> kCallerShellExtensions{"caller", "shell", "extensions"};
constexpr std::array<std::string_view, 2> kCallerOverlay{"caller", "overlay"};
constexpr std::array<std::string_view, 2> kCallerGate{"caller", "gate"};
constexpr std::array<std::string_view, 2> kCallerUpdates{"caller", "updates"};

// The core's own commands, then those whose signatures the front-end contract describes.
constexpr std::array<HostArguments, 249> kHostArguments{{
    {"work_edit_draft", kCallerApp},
    {"work_operation_status", kCallerApp},
    {"work_context_preview", kCallerApp},
    {"media_open", kCallerAppShell},
    {"work_reveal_path", kCallerApp},
    {"work_set_decision_preference", kCallerApp},
    {"work_set_provider_key", kCaller},
    {"work_more_models", kCaller},
    {"page_assist_cite", kCaller},
    {"page_style_remove", kCaller},
    {"web_extension_uninstall", kCallerShellExtensions},
    {"tab_set_muted", kCallerShell},
    {"spaces_reorder", kCallerShell},
    {"sidebar_menu_popup", kCallerApp},
    {"resource_call", kCallerApp},
    {"browser_open_url", kCallerShell},
    {"page_source", kCallerApp},
    {"resource_close_ready", kCaller},
    {"work_call", kCallerApp},
    {"work_operation", kCallerApp},
    {"work_activity", kCallerApp},
    {"work_admit_folder", kCallerApp},
    {"work_pick_folder", kCallerApp},
    {"work_choose_folder", kCallerApp},
    {"link_describe", kCallerAppShell},
    {"media_import", kCallerAppShell},
    {"work_clear_website_data", kCallerApp},
    {"work_decision_preference", kCallerApp},
    {"work_set_decision_key", kCallerApp},
    {"work_clear_decision_key", kCallerApp},
    {"work_choose_model", kCaller},
    {"work_set_model_effort", kCaller},
    {"work_test_provider_key", kCaller},
    {"work_clear_provider_key", kCaller},
    {"work_pane_show", kCallerShell},
    {"work_pane_set_rect", kCallerShell},
    {"work_human_pages", kCallerApp},
    {"work_human_present", kCallerApp},
    {"work_human_continue", kCallerApp},
    {"work_human_release", kCallerApp},
    {"work_human_extend", kCallerApp},
    {"work_human_check", kCallerApp},
    {"work_sites", kCallerApp},
    {"work_set_site", kCallerApp},
    {"work_screenshot_sites", kCallerApp},
    {"work_set_screenshot_site", kCallerApp},
    {"work_connections", kCallerApp},
    {"work_save_connection", kCallerApp},
    {"work_preview_connection", kCallerApp},
    {"work_remove_connection", kCallerApp},
    {"work_check_connection", kCallerApp},
    {"work_sign_in_connection", kCallerApp},
    {"work_cancel_connection_sign_in", kCallerApp},
    {"work_memories", kCallerApp},
    {"work_change_memory", kCallerApp},
    {"work_skills", kCallerApp},
    {"work_skill_text", kCallerApp},
    {"work_change_skill", kCallerApp},
    {"page_assist_status", kCaller},
    {"page_assist_ask", kCaller},
    {"page_assist_stop", kCaller},
    {"page_assist_decide", kCaller},
    {"page_assist_resume", kCaller},
    {"page_assist_continue", kCaller},
    {"page_assist_new", kCaller},
    {"page_assist_history", kCaller},
    {"page_assist_pick", kCaller},
    {"page_assist_pick_cancel", kCaller},
    {"page_assist_close", kCaller},
    {"page_styles", kCaller},
    {"page_style_toggle", kCaller},
    {"page_styles_all", kCaller},
    {"page_style_toggle_for", kCaller},
    {"page_style_remove_for", kCaller},
    {"tabs_activate", kCallerShell},
    {"tabs_close", kCallerShell},
    {"tabs_navigate", kCallerShell},
    {"tabs_reload", kCallerShell},
    {"tabs_back", kCallerShell},
    {"tabs_forward", kCallerShell},
    {"tabs_set_essential", kCallerShell},
    {"essentials_keep", kCallerShell},
    {"essentials_release", kCallerShell},
    {"tabs_answer_page_request", kCallerShell},
    {"tabs_answer_sign_in", kCallerShell},
    {"tabs_continue_past_certificate", kCallerShell},
    {"tabs_continue_past_block", kCallerShell},
    {"tabs_leave_blocked_page", kCallerShell},
    {"tabs_split", kCallerShell},
    {"tabs_leave_split", kCallerShell},
    {"tab_drop", kCallerShell},
    {"tab_drag_over", kCallerShell},
    {"tab_switcher_action", kCallerApp},
    {"page_find", kCallerShell},
    {"run_command", kCallerApp},
    {"operation_status", kCallerApp},
    {"operation_acknowledge", kCallerApp},
    {"spaces_create", kCallerShell},
    {"spaces_update", kCallerShell},
    {"spaces_delete", kCallerShell},
    {"spaces_switch", kCallerShell},
    {"spaces_step", kCallerShell},
    {"spaces_move_tab", kCallerShell},
    {"spaces_menu_popup", kCallerApp},
    {"menu_popup", kCallerApp},
    {"profile_menu_popup", kCallerApp},
    {"tools_menu_popup", kCallerApp},
    {"chrome_menu_popup", kCallerApp},
    {"chrome_modal", kCallerShell},
    {"sidebar_set_width", kCallerShell},
    {"sidebar_set_hidden", kCallerShell},
    {"sidebar_peek", kCallerShell},
    {"sidebar_resize", kCaller},
    {"sidebar_resize_guide", kCallerShell},
    {"divider_grab", kCallerShell},
    {"divider_drag", kCallerShell},
    {"divider_release", kCallerShell},
    {"swipe_region", kCaller},
    {"panel_intent", kCallerApp},
    {"panel_layout", kCallerOverlay},
    {"haptic", kCaller},
    {"media_player", kCallerShell},
    {"video_window", kCallerShell},
    {"launcher_edit", kCallerApp},
    {"launcher_set_shortcut", kCaller},
    {"launcher_record_shortcut", kCaller},
    {"launcher_set_double_tap", kCaller},
    {"launcher_search", kCallerAppShell},
    {"launcher_run", kCallerApp},
    {"newtab_search_context", kCallerApp},
    {"newtab_search", kCallerAppShell},
    {"newtab_run", kCallerAppShell},
    {"newtab_cancel", kCallerShell},
    {"profile_rename", kCallerShell},
    {"profiles_create", kCallerShell},
    {"profiles_delete", kCallerShell},
    {"profiles_switch", kCallerShell},
    {"profiles_rename", kCallerShell},
    {"profiles_set_avatar", kCallerShell},
    {"onboarding_network_consent", kCallerShell},
    {"blocker_stats", kCallerShell},
    {"blocker_set_enabled", kCallerShell},
    {"blocker_site_change", kCallerShell},
    {"blocker_picker", kCallerShell},
    {"blocker_retry", kCallerShell},
    {"site_permissions", kCallerShell},
    {"site_permission_set", kCallerShell},
    {"page_permission_respond", kCallerShell},
    {"page_permission_card_host", kCallerShell},
    {"extension_action_invoke", kCallerShell},
    {"extension_action_menu", kCallerShell},
    {"web_extension_prepare", kCallerShellExtensions},
    {"web_extension_confirm", kCallerShellExtensions},
    {"web_extension_cancel", kCaller},
    {"web_extension_set_enabled", kCallerShellExtensions},
    {"web_extension_set_pinned", kCallerShellExtensions},
    {"web_extension_retry", kCallerShellExtensions},
    {"web_extension_answer_access", kCallerShell},
    {"web_extension_set_access", kCallerShellExtensions},
    {"web_extension_open_options", kCallerShell},
    {"web_extension_choose_file", kCallerShellExtensions},
    {"web_extension_prepare_file", kCallerShellExtensions},
    {"web_extension_review_update", kCallerShellExtensions},
    {"history_call", kCallerApp},
    {"bookmark_call", kCallerApp},
    {"download_call", kCallerApp},
    {"browsing_data_call", kCallerApp},
    {"note_call", kCallerApp},
    {"time_call", kCallerApp},
    {"focus_control", kCallerAppShell},
    {"zoom_call", kCallerApp},
    {"passwords_call", kCallerApp},
    {"favicon_probe", kCallerApp},
    {"setting_get", kCaller},
    {"setting_set", kCallerAppShell},
    {"keymap_bind", kCallerApp},
    {"keymap_record", kCallerApp},
    {"import_start", kCallerApp},
    {"import_open_permission", kCaller},
    {"export_browser_data", kCallerApp},
    {"update_check", kCallerApp},
    {"voice_stop", kCallerApp},
    {"work_save_calendar", kCaller},
    {"work_running", kCallerApp},
    {"media_admit_remote", kCallerAppShell},
    {"work_release_memory", kCaller},
    {"work_models", kCaller},
    {"work_models_ready", kCaller},
    {"work_set_model_endpoint", kCaller},
    {"work_local_servers", kCaller},
    {"voice_status", kCaller},
    {"voice_choose_engine", kCaller},
    {"voice_choose_language", kCaller},
    {"voice_start", kCallerApp},
    {"voice_cancel", kCallerApp},
    {"voice_open_privacy", kCaller},
    {"page_assist_focus", kCaller},
    {"page_assist_open", kCaller},
    {"page_assist_delete", kCaller},
    {"page_assist_detach", kCaller},
    {"tabs_bootstrap", kCallerShell},
    {"tabs_open", kCallerShell},
    {"onboarding_play_intro", kCallerApp},
    {"onboarding_finish", kCallerGate},
    {"diagnostics_show_logs", kCaller},
    {"diagnostics_report", kCallerApp},
    {"work_pane_hide", kCallerShell},
    {"tabs_unsplit", kCallerShell},
    {"web_extension_store_button", kCallerShell},
    {"web_extension_list", kCallerShellExtensions},
    {"browser_credential_capability", kCaller},
    {"browser_passkey_authorization_request", kCaller},
    {"blocker_status", kCallerShell},
    {"blocker_refresh_sources", kCallerShell},
    {"profiles_get", kCallerShell},
    {"profile_avatar_pick", kCallerApp},
    {"operations_reconcile", kCallerApp},
    {"panel_hide", kCallerApp},
    {"panel_ready", kCallerOverlay},
    {"tab_switcher_open", kCallerApp},
    {"launcher_trigger", kCaller},
    {"launcher_open_accessibility", kCaller},
    {"search_shortcut_defaults", kCaller},
    {"windows_diagnostics_settings", kCaller},
    {"windows_reputation_managed", kCaller},
    {"ui_info", kCaller},
    {"ui_ready", kCallerGate},
    {"caption_replay", kCaller},
    {"add_menu_popup", kCallerApp},
    {"tab_menu_popup", kCallerApp},
    {"bookmark_menu_popup", kCallerApp},
    {"download_open_access_settings", kCaller},
    {"about_info", kCallerApp},
    {"system_clock_24h", kCaller},
    {"update_status", kCallerUpdates},
    {"update_relaunch", kCallerApp},
    {"app_relaunch", kCallerApp},
    {"update_highlights", kCallerApp},
    {"open_software_update", kCaller},
    {"keymap_entries", kCallerApp},
    {"keymap_reset", kCallerApp},
    {"default_browser_status", kCaller},
    {"default_browser_request", kCaller},
    {"login_item_status", kCaller},
    {"login_item_set", kCaller},
    {"login_item_open_settings", kCaller},
    {"import_sources", kCaller},
    {"import_cancel", kCallerApp},
    {"history_menu_popup", kCallerApp},
}};

// Collects signatures in the order of the `add` calls and hands them over once through `take`.
class SignatureList {
 public:
  // Keeps a reference, so the registry must outlive the list.
  explicit SignatureList(json::Registry& registry) : registry_(registry) {}

  // A command whose passed arguments are the record T.
  template <class T>
  SignatureList& add(std::string_view name, bool asynchronous, CommandResult result, std::string_view doc = {}) {
    // The argument types are described inside this call, after the caller has already evaluated
    // `result`. For a single command, the types of the answer therefore reach the registry before
    // those of the arguments.
    return add(name, asynchronous, arguments_of<T>(registry_), std::move(result), doc);
  }
  // Takes the arguments ready made, for a command that has no record. The template above ends up
  // here as well, so this is the one place where a signature is stored.
  SignatureList& add(std::string_view name, bool asynchronous, std::vector<CommandArgument> arguments,
                     CommandResult result, std::string_view doc = {}) {
    // The arguments and the result were taken by value and are moved in, while name and doc are
    // copied because they arrive as views.
    out_.push_back(CommandSignature{std::string(name), asynchronous, std::move(arguments), std::move(result),
                                    std::string(doc), std::nullopt});
    return *this;
  }
  // Moves the vector out, so it is meant as the last call on the list.
  std::vector<CommandSignature> take() { return std::move(out_); }

 private:
  json::Registry& registry_;
  std::vector<CommandSignature> out_;
};

// Named so that an `add` call shows which kind of command it declares, where a bare `true` would
// not.
constexpr bool kAsync = true;
constexpr bool kSync = false;

}  // namespace

// ---- Records ----------------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(SidebarMenuExtension) {
  using T = SidebarMenuExtension;
  // The static is initialised on the first call, once even with several threads, and later calls
  // return the same declaration. The icon is described as 32×32 RGBA, which is 32 × 32 × 4 = 4,096
  // bytes before base64.
  static const auto& decl = json::record<T>("nomvel_desktop_lib", "SidebarMenuExtension")
                                .field("id", &T::id, json::required)
                                .field("label", &T::label, json::required)
                                .field("icon", &T::icon, json::null_when_none,
                                       " 32×32 RGBA, base64, as the frame already holds it.")
                                .field("enabled", &T::enabled, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// The answer of `page_source`. The signature wraps it as nullable, so the answer may be null, but
// a record that is present has all three fields.
NOMVEL_JSON_TYPE(PageSourceView) {
  using T = PageSourceView;
  // `truncated` is a separate required field because a cut text cannot be told from a complete one
  // by looking at it.
  static const auto& decl = json::record<T>("nomvel_desktop_lib::page_source", "PageSourceView")
                                .field("url", &T::url, json::required)
                                .field("text", &T::text, json::required)
                                .field("truncated", &T::truncated, json::required,
                                       " The page was longer than the engine reads.")
                                .build();
  return decl;
}

// The pattern for the argument records that follow. A new argument needs a member in the struct
// and an `.arg` line here: a member without that line is missing from both the JSON and the
// signature. The order of the lines matters too, as it is the order of declaration.
NOMVEL_JSON_TYPE(WorkEditDraftArguments) {
  using T = WorkEditDraftArguments;
  // Passed keys differ from the names written here: `expected_profile` arrives as
  // `expectedProfile` and `expected_revision` as `expectedRevision`, while one-word names such as
  // `work` stay as they are.
  static const auto& decl = Arguments<T>("WorkEditDraftArguments")
                                .arg("expected_profile", &T::expected_profile)
                                .arg("work", &T::work)
                                .arg("expected_revision", &T::expected_revision)
                                .arg("command", &T::command)
                                .arg("execution", &T::execution)
                                .arg("artifact", &T::artifact)
                                .arg("body", &T::body)
                                .build();
  return decl;
}

// `work_operation_status` answers with a type that the core knows only by its path, so the
// argument side is the part of that command declared in full here.
NOMVEL_JSON_TYPE(WorkOperationStatusArguments) {
  using T = WorkOperationStatusArguments;
  static const auto& decl = Arguments<T>("WorkOperationStatusArguments")
                                .arg("expected_profile", &T::expected_profile)
                                .arg("work", &T::work)
                                .arg("operation", &T::operation)
                                .arg("acknowledge", &T::acknowledge)
                                .build();
  return decl;
}

// The composer sends this to preview a context. According to the doc text of the command, the
// answer is a manifest without the bodies.
NOMVEL_JSON_TYPE(WorkContextPreviewArguments) {
  using T = WorkContextPreviewArguments;
  static const auto& decl = Arguments<T>("WorkContextPreviewArguments")
                                .arg("expected_profile", &T::expected_profile)
                                .arg("purpose", &T::purpose)
                                .arg("selection", &T::selection)
                                .build();
  return decl;
}

// Paired below with a `bool` success and a unit failure, so a failed `media_open` carries no
// reason with it.
NOMVEL_JSON_TYPE(MediaOpenArguments) {
  using T = MediaOpenArguments;
  static const auto& decl = Arguments<T>("MediaOpenArguments")
                                .arg("expected_profile", &T::expected_profile)
                                .arg("id", &T::id)
                                .build();
  return decl;
}

// Has the same pair of results as `media_open`: `bool` on success and unit on failure.
NOMVEL_JSON_TYPE(WorkRevealPathArguments) {
  using T = WorkRevealPathArguments;
  static const auto& decl = Arguments<T>("WorkRevealPathArguments")
                                .arg("expected_profile", &T::expected_profile)
                                .arg("path", &T::path)
                                .build();
  return decl;
}

// The signature takes the name and type of `key`, not a value, so a printed signature shows that a
// key is expected and nothing of its content.
NOMVEL_JSON_TYPE(WorkSetProviderKeyArguments) {
  using T = WorkSetProviderKeyArguments;
  static const auto& decl = Arguments<T>("WorkSetProviderKeyArguments")
                                .arg("expected_profile", &T::expected_profile)
                                .arg("provider", &T::provider)
                                .arg("key", &T::key)
                                .build();
  return decl;
}

// Names the provider without a key, in contrast to `WorkSetProviderKeyArguments`.
NOMVEL_JSON_TYPE(WorkMoreModelsArguments) {
  using T = WorkMoreModelsArguments;
  static const auto& decl = Arguments<T>("WorkMoreModelsArguments")
                                .arg("expected_profile", &T::expected_profile)
                                .arg("provider", &T::provider)
                                .build();
  return decl;
}

// `n` selects one cite within the reply, as the doc text of `page_assist_cite` says, so it has a
// meaning only together with `conversation` and `reply`.
NOMVEL_JSON_TYPE(PageAssistCiteArguments) {
  using T = PageAssistCiteArguments;
  static const auto& decl = Arguments<T>("PageAssistCiteArguments")
                                .arg("conversation", &T::conversation)
                                .arg("reply", &T::reply)
                                .arg("n", &T::n)
                                .build();
  return decl;
}

// Names both the tab and the style. The answer is the page styles type, not a plain yes or no.
NOMVEL_JSON_TYPE(PageStyleRemoveArguments) {
  using T = PageStyleRemoveArguments;
  static const auto& decl =
      Arguments<T>("PageStyleRemoveArguments").arg("tab", &T::tab).arg("style", &T::style).build();
  return decl;
}

// The one command here that pairs a unit success with a text failure: success has nothing to
// report, failure brings a message.
NOMVEL_JSON_TYPE(WebExtensionUninstallArguments) {
  using T = WebExtensionUninstallArguments;
  static const auto& decl = Arguments<T>("WebExtensionUninstallArguments").arg("id", &T::id).build();
  return decl;
}

// For a synchronous command that answers with an operation admission, as `spaces_reorder` and
// `browser_open_url` do.
NOMVEL_JSON_TYPE(TabSetMutedArguments) {
  using T = TabSetMutedArguments;
  static const auto& decl = Arguments<T>("TabSetMutedArguments").arg("id", &T::id).arg("muted", &T::muted).build();
  return decl;
}

NOMVEL_JSON_TYPE(SpacesReorderArguments) {
  using T = SpacesReorderArguments;
  static const auto& decl =
      Arguments<T>("SpacesReorderArguments").arg("space", &T::space).arg("before", &T::before).build();
  return decl;
}

// Longer names show the key rule at work: `can_clear_data` is passed as `canClearData`, with a
// capital after each underscore.
NOMVEL_JSON_TYPE(SidebarMenuPopupArguments) {
  using T = SidebarMenuPopupArguments;
  static const auto& decl = Arguments<T>("SidebarMenuPopupArguments")
                                .arg("x", &T::x)
                                .arg("y", &T::y)
                                .arg("site_protected", &T::site_protected)
                                .arg("can_hide", &T::can_hide)
                                .arg("can_clear_data", &T::can_clear_data)
                                .arg("extensions", &T::extensions)
                                .arg("manage_extensions", &T::manage_extensions)
                                .build();
  return decl;
}

// `call` is described through the codec of its own type, so whatever that type consists of is
// described with it.
NOMVEL_JSON_TYPE(ResourceCallArguments) {
  using T = ResourceCallArguments;
  static const auto& decl =
      Arguments<T>("ResourceCallArguments").arg("expected_profile", &T::expected_profile).arg("call", &T::call).build();
  return decl;
}

// There is no tab id among the arguments, which matches the doc text of the command: some callers
// have none to give.
NOMVEL_JSON_TYPE(BrowserOpenUrlArguments) {
  using T = BrowserOpenUrlArguments;
  static const auto& decl =
      Arguments<T>("BrowserOpenUrlArguments").arg("url", &T::url).arg("new_tab", &T::new_tab).build();
  return decl;
}

NOMVEL_JSON_TYPE(PageSourceArguments) {
  using T = PageSourceArguments;
  static const auto& decl = Arguments<T>("PageSourceArguments").arg("id", &T::id).build();
  return decl;
}

// Answered synchronously with a plain `bool`, so there is no separate failure type to handle.
NOMVEL_JSON_TYPE(ResourceCloseReadyArguments) {
  using T = ResourceCloseReadyArguments;
  static const auto& decl =
      Arguments<T>("ResourceCloseReadyArguments").arg("token", &T::token).arg("success", &T::success).build();
  return decl;
}

// ---- Signatures -------------------------------------------------------------------------------------------------------

json::TypeRef unit_type() { return json::TypeRef::primitive("unit"); }

// Builds the complete list anew on each call and describes its types in the registry passed in.
// The commands stand in the same order as the first eighteen rows of `kHostArguments`. A command
// added here also needs a row there, or `command_host_arguments` returns nothing for it.
std::vector<CommandSignature> command_signatures(json::Registry& registry) {
  SignatureList list(registry);
  // This helper and those below that use the registry capture it by reference, so they must not be
  // kept beyond this function.
  const auto text = [&] { return type_of<std::string>(registry); };
  // For commands whose answer has no failure type. It works without the registry, since the type
  // it gets is already described or named.
  const auto plain = [](json::TypeRef type) { return CommandResult{std::move(type), std::nullopt}; };
  const auto fallible = [&](json::TypeRef success, json::TypeRef failure) {
    // Must come before the next line, which moves both types out and would leave nothing usable to
    // pass here.
    registry.result_of(success, failure);
    return CommandResult{std::move(success), std::move(failure)};
  };
  // Uses a path because the admission type is not declared in the core, whereas `boolean` goes
  // through the codec for `bool`.
  const auto admission = [&] { return plain(named(kOperationAdmission)); };
  const auto boolean = [&] { return plain(type_of<bool>(registry)); };

  // Since C++17 each call in a chain is complete before the arguments of the next are evaluated,
  // so types are described in the order written here. Doc texts are stored unchanged, including
  // the leading space and the line breaks inside them. `work_set_decision_preference` lists its
  // arguments in place, as its `choice` type is known only by path and no record is declared for
  // it.
  list.add<WorkEditDraftArguments>(
          "work_edit_draft", kAsync, plain(named(kWorkResponse)),
          " Persist only the user's draft body. The original agent artifact and a live\n execution remain unchanged; "
          "the returned user revision can be preserved.")
      .add<WorkOperationStatusArguments>("work_operation_status", kAsync, plain(named(kWorkOperationResponse)))
      .add<WorkContextPreviewArguments>("work_context_preview", kAsync, plain(named(kWorkContextPreview)),
                                        " Manifest preview for the composer. Bodies never cross this boundary.")
      .add<MediaOpenArguments>("media_open", kAsync, fallible(type_of<bool>(registry), unit_type()),
                               " Opens a non-image asset with the OS default application. The blob is the\n "
                               "profile's own snapshot; nothing outside the media store is reachable.")
      .add<WorkRevealPathArguments>(
          "work_reveal_path", kAsync, fallible(type_of<bool>(registry), unit_type()),
          " Reveals an admitted folder, or a file inside one, in the native file manager.")
      .add("work_set_decision_preference", kAsync, {{"expected_profile", text()}, {"choice", named(kWorkDecisionChoice)}},
           plain(named(kWorkDecisionPreference)))
      .add<WorkSetProviderKeyArguments>("work_set_provider_key", kAsync, plain(type_of<model::WorkModelsV1>(registry)))
      .add<WorkMoreModelsArguments>("work_more_models", kAsync, plain(type_of<model::WorkMoreModelsV1>(registry)))
      .add<PageAssistCiteArguments>("page_assist_cite", kAsync, boolean(),
                                    " Brings cite `n` of a reply into view on its page.")
      .add<PageStyleRemoveArguments>("page_style_remove", kAsync, plain(named(kPageStyles)),
                                     " Deletes one of the site's styles.")
      .add<WebExtensionUninstallArguments>("web_extension_uninstall", kAsync, fallible(unit_type(), text()))
      .add<TabSetMutedArguments>("tab_set_muted", kSync, admission())
      .add<SpacesReorderArguments>("spaces_reorder", kSync, admission())
      .add<SidebarMenuPopupArguments>("sidebar_menu_popup", kSync, boolean())
      .add<ResourceCallArguments>("resource_call", kAsync, plain(type_of<resources::ResourceReply>(registry)))
      .add<BrowserOpenUrlArguments>(
          "browser_open_url", kSync, admission(),
          " Opens an address in the focused window. The launcher panel and the history\n surfaces have no tab id to "
          "navigate, and must not be given one.")
      // A record or null crosses boxed, as every nullable record answer does.
      .add<PageSourceArguments>("page_source", kAsync, plain(registry.nullable_of(type_of<PageSourceView>(registry))))
      .add<ResourceCloseReadyArguments>("resource_close_ready", kSync, boolean());
  // The list is local and ends here, so its vector can be moved out rather than copied.
  return list.take();
}

// Turns snake_case into camelCase: `expected_profile` becomes `expectedProfile`. `Arguments::arg`
// uses it for the JSON keys, so changing the rule changes the keys that callers have to send.
std::string command_argument_key(std::string_view name) {
  std::string out;
  // Underscores are dropped and nothing is added, so the key is never longer than the name.
  out.reserve(name.size());
  bool upper = false;
  for (char c : name) {
    // The underscore leaves no output, just the flag for the next character. Several in a row act
    // like one, so `a__b` gives `aB`, and one at the end disappears.
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only ASCII letters from a to z are raised, independent of the locale. In `clock_24h` the 2
    // is copied unchanged.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    // Cleared after any character that is not an underscore, even one that could not be raised.
    // This is why the `h` in `clock_24h` stays small and the result is `clock24h`.
    upper = false;
  }
  return out;
}

// Gives the parameters that the host fills in and a caller does not pass, which is why they are
// absent from the signatures.
std::span<const std::string_view> command_host_arguments(std::string_view command) {
  // A linear search in which the first match counts, so a second row for the same command would
  // have no effect.
  const auto it = std::find_if(kHostArguments.begin(), kHostArguments.end(),
                               [&](const HostArguments& h) { return h.command == command; });
  // Every row names at least `caller`, so an empty span means that the command is not in the
  // table. The span points to static arrays and may be kept after the call.
  return it == kHostArguments.end() ? std::span<const std::string_view>() : it->names;
}

// Writes one line of the form `name async (a: A, b: B) -> R`, with the types in their registry
// spelling. Doc text and host-supplied parameters are not part of it.
std::string describe_command_signature(const CommandSignature& signature) {
  std::string out = signature.name;
  out += signature.asynchronous ? " async (" : " sync (";
  for (std::size_t i = 0; i < signature.arguments.size(); ++i) {
    // Placed before every argument but the first, so there is no comma at the end, and a command
    // without arguments gives `()`.
    if (i > 0) out += ", ";
    out += signature.arguments[i].name;
    out += ": ";
    out += signature.arguments[i].type.to_string();
  }
  out += ")";
  // A signature without a result ends at the closing bracket, which keeps it distinct from one
  // whose result is the unit type.
  if (signature.result) out += " -> " + signature.result->type().to_string();
  return out;
}

}  // namespace nomvel::core::work::commands
