/*
 * Drives the command table as the front-end would and checks which answer comes back, what reaches
 * the shell and what the operation ledger keeps. A call goes from a recording host through the
 * dispatcher to a table entry; a synchronous command answers through its resolver at once, while
 * an asynchronous one is handed to a spawner and answers when its future runs. Commands that
 * change tabs mint a token, enter it in the ledger and queue a nested message, which the tests
 * take back out and unwrap. The fixture shares one shell, ledger and policy between the host's
 * managed state and the test body, so a test can change or inspect what the next call will meet.
 * Smaller hosts without that state show what a command answers when a piece is absent.
 */
#include "nomvel/desktop/command_dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/ipc/command_signatures.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace command_dispatch_test {

using namespace nomvel;
using namespace nomvel::desktop;
using admission_stand_ins::count_lines_starting;
using platform::host::InvokeAnswer;
using platform::host::InvokeBody;
using platform::host::json_body;

// Every command the front-end may invoke, in the registry's order, "(async)" after each asynchronous one.
constexpr std::string_view kCommandIndex =
    "work_call (async), work_save_calendar (async), work_edit_draft (async), work_operation (async), "
    "work_operation_status (async), work_running, work_context_preview (async), media_import (async), media_open "
    "(async), media_admit_remote (async), link_describe (async), work_admit_folder (async), work_pick_folder "
    "(async), work_reveal_path (async), work_release_memory (async), work_choose_folder (async), work_activity "
    "(async), work_human_pages (async), work_human_present (async), work_human_continue (async), work_human_release "
    "(async), work_human_extend (async), work_human_check (async), work_decision_preference (async), "
    "work_set_decision_preference (async), work_set_decision_key (async), work_clear_decision_key (async), "
    "work_models (async), work_models_ready (async), work_choose_model (async), work_set_model_effort (async), "
    "work_set_provider_key (async), work_test_provider_key (async), work_clear_provider_key (async), "
    "work_set_model_endpoint (async), work_more_models (async), work_local_servers (async), voice_status (async), "
    "voice_choose_engine (async), voice_choose_language (async), voice_start (async), voice_stop, voice_cancel, "
    "voice_open_privacy, page_assist_status (async), page_assist_ask (async), page_assist_stop (async), "
    "page_assist_cite (async), page_assist_focus (async), page_assist_decide (async), page_assist_resume (async), "
    "page_assist_continue (async), page_assist_new (async), page_assist_history (async), page_assist_open (async), "
    "page_assist_delete (async), page_assist_pick (async), page_assist_pick_cancel (async), page_assist_detach "
    "(async), page_assist_close (async), page_styles (async), page_style_toggle (async), page_style_remove (async), "
    "page_styles_all (async), page_style_toggle_for (async), page_style_remove_for (async), work_sites (async), "
    "work_set_site (async), work_screenshot_sites (async), work_set_screenshot_site (async), work_clear_website_data "
    "(async), work_connections (async), work_save_connection (async), work_preview_connection (async), "
    "work_remove_connection (async), work_check_connection (async), work_sign_in_connection (async), "
    "work_cancel_connection_sign_in, work_memories (async), work_change_memory (async), work_skills (async), "
    "work_skill_text (async), work_change_skill (async), tabs_bootstrap, tabs_open, tabs_activate, tabs_close, "
    "tabs_set_essential, essentials_keep, essentials_release, profile_rename, onboarding_play_intro, "
    "onboarding_finish, onboarding_network_consent, tabs_navigate, tabs_reload, tabs_answer_page_request, "
    "tabs_answer_sign_in, tabs_continue_past_certificate, tabs_continue_past_block, tabs_leave_blocked_page, "
    "diagnostics_show_logs, diagnostics_report (async), tabs_back, tabs_forward, work_pane_show, work_pane_set_rect, "
    "work_pane_hide, tabs_split, tabs_unsplit, tabs_leave_split, chrome_menu_popup, extension_action_invoke, "
    "extension_action_menu, web_extension_prepare (async), web_extension_store_button, web_extension_confirm "
    "(async), web_extension_cancel (async), web_extension_list (async), web_extension_set_enabled (async), "
    "web_extension_set_pinned (async), web_extension_retry (async), web_extension_uninstall (async), "
    "web_extension_answer_access (async), web_extension_set_access (async), web_extension_open_options (async), "
    "web_extension_choose_file (async), web_extension_prepare_file (async), web_extension_review_update (async), "
    "browser_credential_capability, browser_passkey_authorization_request, passwords_call (async), "
    "page_permission_respond, page_permission_card_host, chrome_modal, tab_set_muted, media_player, video_window, "
    "site_permissions (async), site_permission_set, blocker_status (async), blocker_stats (async), "
    "blocker_set_enabled, blocker_site_change, blocker_picker (async), blocker_retry, blocker_refresh_sources, "
    "profiles_delete, profiles_get (async), profiles_create, profiles_switch, profiles_rename, profiles_set_avatar, "
    "profile_avatar_pick (async), spaces_create, spaces_update, spaces_delete, spaces_reorder, spaces_switch, "
    "spaces_step, spaces_move_tab, spaces_menu_popup, operation_status, operations_reconcile, operation_acknowledge, "
    "run_command, panel_hide, panel_ready, tab_switcher_open, tab_switcher_action, panel_intent, panel_layout, "
    "launcher_edit, launcher_trigger, launcher_set_shortcut, launcher_record_shortcut, launcher_set_double_tap, "
    "launcher_open_accessibility, setting_get (async), search_shortcut_defaults, setting_set, "
    "windows_diagnostics_settings, windows_reputation_managed, ui_info, ui_ready, caption_replay, menu_popup, "
    "add_menu_popup, tab_menu_popup, bookmark_menu_popup, profile_menu_popup, sidebar_menu_popup, tools_menu_popup, "
    "newtab_search_context, newtab_search, newtab_run, newtab_cancel, launcher_search, launcher_run, "
    "sidebar_set_width, sidebar_set_hidden, sidebar_peek, sidebar_resize (async), sidebar_resize_guide, "
    "tab_drag_over, resource_call (async), note_call (async), history_call (async), browsing_data_call (async), "
    "favicon_probe, download_call (async), download_open_access_settings, about_info, system_clock_24h, "
    "update_status, update_check (async), update_relaunch, app_relaunch, update_highlights, open_software_update, "
    "browser_open_url, keymap_entries, keymap_bind, keymap_reset, keymap_record, default_browser_status (async), "
    "default_browser_request (async), login_item_status (async), login_item_set (async), login_item_open_settings, "
    "haptic, bookmark_call (async), time_call (async), zoom_call (async), focus_control, page_find, import_sources "
    "(async), import_start (async), import_cancel, import_open_permission, export_browser_data (async), "
    "history_menu_popup (async), page_source (async), resource_close_ready, tab_drop, divider_grab, divider_drag, "
    "divider_release, swipe_region (async)"
    ;

// In registration order: each name with its asynchronous flag.
std::vector<std::pair<std::string, bool>> command_index() {
  // Splits the text above at each comma and space, so its order and any repeated name survive. For
  // example "voice_start (async), voice_stop" gives {"voice_start", true} and then {"voice_stop",
  // false}.
  std::vector<std::pair<std::string, bool>> out;
  for (std::string_view rest = kCommandIndex; !rest.empty();) {
    // The last item has no separator after it: find gives npos, substr then takes the whole
    // remainder, and rest is set to an empty view, which ends the loop.
    const std::size_t comma = rest.find(", ");
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    const bool asynchronous = item.ends_with(" (async)");
    // Eight is the length of " (async)" with its leading space; another marker text needs another
    // count here, or the names keep a piece of it.
    if (asynchronous) item.remove_suffix(8);
    out.emplace_back(std::string(item), asynchronous);
  }
  return out;
}

// Sorts the index by name for comparison with the table. A map keeps one entry per name, so a name
// written twice in the text makes the result smaller than the list, which the size check of the
// table test then notices.
std::map<std::string, bool> indexed_commands() {
  const auto index = command_index();
  return {index.begin(), index.end()};
}

// Compared with answers as text, so the order of the keys matters as well as their values. It is
// sent as a successful answer, not as a failure: a front-end has to read "accepted" to learn that
// nothing was done.
const std::string kRefused = R"({"operation_id":null,"accepted":false})";
const std::string kUnknown = R"({"state":"unknown"})";
constexpr std::string_view kItem = "01HZX3K5Q8M4N7P2R9S6T1V0WY";

InvokeAnswer ok(std::string json) { return InvokeAnswer{true, std::move(json)}; }
// The text becomes a quoted JSON string, while ok takes JSON that is already written. failure("x")
// therefore holds "x" with its quotes, and a check on the start of a failure's json has to begin
// with a quote.
InvokeAnswer failure(std::string_view text) { return InvokeAnswer{false, platform::host::json_string_literal(text)}; }

// The identifier is put between the quotes without escaping, so it must hold no quote, backslash
// or control character; otherwise the body would be malformed and test the JSON reader instead of
// the identifier check.
std::string id_body(std::string_view id) { return R"({"id":")" + std::string(id) + R"("})"; }
// The key is spelled operationId because that is the name the argument is looked up under; the
// frame test shows that operation_id counts as a missing key.
std::string operation_body(std::string_view id) { return R"({"operationId":")" + std::string(id) + R"("})"; }

// The program's dispatcher in a real host, with the shell, the ledger and a policy of its own budget in managed
// state. Asynchronous commands wait in `futures` until a test runs them.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    // Puts into managed state what the commands look up there. The tests that build a host of
    // their own leave some of this out to see the answers for a missing shell or ledger.
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(ledger);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
  }

  // The next queued message, as the shell receives it.
  app::ShellMessage take_message() { return app::recv_shell_message(*shell.state); }
  // The command inside the next queued operation.
  std::optional<core::ids::ItemId> take_closed_item() {
    // Takes one message off the queue, steps through the window's envelope to the operation
    // inside, and reads the command attached at offset 8. The result is empty if nothing is
    // attached there. Calling it also drains the queue, which later checks of shell.queued() count
    // on.
    const app::ShellMessage queued = take_message();
    const auto* inner = queued.innermost().attached<app::ShellMessage>(8);
    return inner ? app::command_item(*inner) : std::nullopt;
  }

  // The order of these members matters: the host comes last because its callback uses the spawner,
  // and the constructor fills its state from the shell, ledger and policy. Members are destroyed
  // in reverse, so the host goes before what its callback refers to.
  std::deque<AsyncCommandCall> futures;
  // Stores the call instead of running it, so a test can look at the moment between the taking of
  // a command and its answer, with no thread involved.
  AsyncCommandSpawner spawner = [this](AsyncCommandCall call) { futures.push_back(std::move(call)); };
  admission_stand_ins::Shell shell;
  // Held here as well as in managed state, so that a test can admit tokens, record outcomes and
  // read the size directly, in place of the shell.
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  // The result of the dispatch is handed back to the host: true means the command was taken, even
  // if it was refused, and false makes the host answer that the name was not found.
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), spawner, invoke.command, invoke.context, invoke.body,
                                   invoke.resolver);
  }};
};

// ---- Dispatch ----------------------------------------------------------------------------------------------------

TEST_F(Commands, ANameIsKnownOnlyByItsExactBytes) {
  // Discards its answers, so the direct calls below leave the host's list of answers to the calls
  // made through the host.
  const platform::host::InvokeResolver quiet([](InvokeAnswer) {});
  const auto context = host.context_of("main", "main");
  const InvokeBody body = json_body(id_body(kItem));
  EXPECT_TRUE(dispatch_invoke_command(process_command_table(), spawner, "tabs_close", context, body, quiet));
  // A different case, a trailing space, a missing last letter and no name at all: the lookup
  // neither folds case, trims, nor matches a prefix.
  for (const std::string_view name : {"Tabs_close", "tabs_close ", "tabs_clos", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dispatch_invoke_command(process_command_table(), spawner, name, context, body, quiet));
    host.invoke("main", name, json_body(id_body(kItem)));
    // The host answers with the name as it was sent.
    EXPECT_EQ(host.last(), failure("Command " + std::string(name) + " not found"));
  }
  // tabs_close reached its wrapper: one close went to the shell.
  EXPECT_EQ(shell.queued(), 1u);
}

TEST(CommandTable, DispatchesExactlyTheRegisteredCommandsWithTheirFlagsAndArgumentOrder) {
  const auto index = indexed_commands();
  // Counted after the map has merged repeated names, so 249 stands for distinct commands. With 128
  // synchronous ones, the remaining 121 are asynchronous. Adding a command means changing the
  // index text and these counts together with the table and the signatures.
  ASSERT_EQ(index.size(), 249u);
  EXPECT_EQ(std::ranges::count(index | std::views::values, false), 128);
  std::map<std::string, bool> dispatched;
  // This comparison covers names and flags but not order, since both sides are sorted maps;
  // emplace also keeps the first of two entries with one name. Order is compared at the end of the
  // test, on vectors.
  for (const CommandEntry* entry : process_command_table().entries()) dispatched.emplace(entry->name, entry->asynchronous);
  EXPECT_EQ(dispatched, index);

  // Every command is dispatched as the registry describes it, and the registry describes every one.
  json::Registry registry;
  const auto signatures = ipc::signatures::collect_command_signatures(registry);
  std::set<std::string> described;
  for (const auto& signature : signatures) {
    SCOPED_TRACE(signature.name);
    described.insert(signature.name);
    const CommandEntry* entry = process_command_table().find(signature.name);
    // Ends the test here if the table lacks the command, because the lines below read through the
    // pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->asynchronous, signature.asynchronous);
    std::vector<std::string> names;
    for (const auto& argument : entry->arguments) names.push_back(argument.name);
    std::vector<std::string> declared;
    for (const auto& argument : signature.arguments) declared.push_back(argument.name);
    // Compared as sequences, not as sets: decoding stops at the first argument that fails, so a
    // changed order would change which failure a caller sees.
    EXPECT_EQ(names, declared);
  }
  // The loop has found each described name in the table, which holds 249 names, so 249 distinct
  // descriptions leave no command undescribed.
  EXPECT_EQ(described.size(), 249u);
  // In the registration order, with the flags the dispatcher uses.
  std::vector<std::pair<std::string, bool>> collected;
  for (const auto& signature : signatures) collected.emplace_back(signature.name, signature.asynchronous);
  // The vectors keep repeats and positions, so this also catches two commands that swapped places
  // or a signature collected twice, which the map comparison above would let pass.
  EXPECT_EQ(collected, command_index());
}

TEST_F(Commands, AnAsynchronousCommandIsTakenBeforeAnyArgumentIsReadAndItsFutureAnswers) {
  // A bytes payload has no keys, so reading any argument from it must fail. That no answer has
  // come before the future runs shows that the arguments are read inside the future and not while
  // the call is being taken.
  host.invoke("main", "work_call", InvokeBody{std::vector<std::byte>{std::byte{1}}});
  EXPECT_TRUE(host.answers().empty());
  ASSERT_EQ(futures.size(), 1u);
  run_undescribed_future(futures.front());
  futures.clear();
  EXPECT_EQ(host.last(), failure("invalid args `expectedProfile` for command `work_call`: command work_call expected a "
                                 "value for key expectedProfile but the IPC call used a bytes payload"));
}

TEST(ProgramDispatcher, TheTypedBuilderHandsEveryCallToTheTableAndPostsTheAsynchronousOnes) {
  std::deque<std::function<void()>> posted;
  // Takes the route through the typed builder instead of calling the dispatcher directly, with the
  // same signatures that the table test compares. The builder is held in a shared pointer so that
  // the host's callback can own a share of it.
  const auto typed = std::make_shared<ipc::TypedCommandBuilder>(ipc::build_typed_commands(
      make_command_dispatcher(posting_spawner([&posted](std::function<void()> future) {
        // Returning true tells the spawner that the future was accepted; it waits in the deque
        // until the test runs it.
        posted.push_back(std::move(future));
        return true;
      })),
      ipc::signatures::collect_command_signatures));
  platform::host::RecordingInvokeHost host([typed](platform::host::Invoke invoke) {
    return typed->invoke(invoke.command, invoke.context, invoke.body, invoke.resolver);
  });
  host.invoke("main", "tabs_clos", json_body("{}"));
  EXPECT_EQ(host.last(), failure("Command tabs_clos not found"));
  // No shell is installed in this host: the state comes before the arguments.
  host.invoke("main", "tabs_close", json_body("{}"));
  // The body also lacks its id, yet the failure names the shell. In the fixture, where a shell is
  // managed, the same body gets the failure for the missing id instead.
  EXPECT_EQ(host.last(), failure(missing_state_text("tabs_close", "shell")));
  // A command whose body has not landed answers its empty value once its caller and arguments pass.
  host.invoke("main", "run_command", json_body(R"({"id":"browser.quit"})"));
  EXPECT_EQ(host.last(), ok(kRefused));
  host.invoke("main", "menu_popup", json_body(R"({"x":1,"y":2})"));
  EXPECT_EQ(host.last(), ok("false"));
  host.invoke("main", "keymap_entries", json_body("{}"));
  EXPECT_EQ(host.last(), ok("[]"));
  host.invoke("main", "spaces_step", json_body(R"({"step":1})"));
  EXPECT_EQ(host.last(), failure(missing_state_text("spaces_step", "shell")));
  // Empties the recorded answers so that the list compared at the end holds the two asynchronous
  // calls alone.
  host.clear();
  host.invoke("main", "page_assist_stop", json_body(R"({"space":"s"})"));
  host.invoke("main", "page_assist_stop", json_body("{}"));
  EXPECT_TRUE(host.answers().empty());
  // The second call has no space and is posted all the same: a bad argument does not stop an
  // asynchronous command from being taken. Its failure comes when its future runs, and the answers
  // follow the order in which the futures were run.
  ASSERT_EQ(posted.size(), 2u);
  for (auto& future : posted) future();
  EXPECT_EQ(host.answers(),
            (std::vector<InvokeAnswer>{ok("false"), failure("invalid args `space` for command `page_assist_stop`: "
                                                           "command page_assist_stop missing required key space")}));
}

// ---- The frame ---------------------------------------------------------------------------------------------------

TEST_F(Commands, TheFrameAnswersItsStepsInOrder) {
  struct Case {
    std::string_view label;
    std::string_view command;
    InvokeBody body;
    InvokeAnswer answer;
  };
  // Each row has one expected answer that depends on which step refuses first. A JSON array such
  // as [1] counts as having no keys and reads as a missing key, whereas a bytes payload, even an
  // empty one, gets a message of its own.
  const Case cases[] = {
      {"main", "tabs_close", json_body("{}"),
       failure("invalid args `id` for command `tabs_close`: command tabs_close missing required key id")},
      {"main", "tabs_close", json_body("[1]"),
       failure("invalid args `id` for command `tabs_close`: command tabs_close missing required key id")},
      {"main", "tabs_close", InvokeBody{std::vector<std::byte>{}},
       failure("invalid args `id` for command `tabs_close`: command tabs_close expected a value for key id but the "
               "IPC call used a bytes payload")},
      // A refused caller with a malformed argument gets the argument's failure.
      {"panel", "tabs_close", json_body("{}"),
       failure("invalid args `id` for command `tabs_close`: command tabs_close missing required key id")},
      // Decoding stops at the first failing argument, in declared order.
      {"main", "tabs_navigate", json_body(R"({"input":5})"),
       failure("invalid args `id` for command `tabs_navigate`: command tabs_navigate missing required key id")},
      {"main", "operation_status", json_body(R"({"operation_id":"0000000000000001"})"),
       failure("invalid args `operationId` for command `operation_status`: command operation_status missing "
               "required key operationId")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.command));
    host.invoke(c.label, c.command, c.body);
    EXPECT_EQ(host.last(), c.answer);
  }
  // A wrong type is refused with the reader's own message.
  host.invoke("main", "tabs_navigate", json_body(R"({"id":"x","input":5})"));
  ASSERT_TRUE(host.last());
  EXPECT_FALSE(host.last()->ok);
  // Only the beginning is compared, since what follows is the JSON reader's wording. The id "x" is
  // no valid identifier, but as a string it decodes, so the failure moves on to the second
  // argument, input.
  EXPECT_TRUE(host.last()->json.starts_with("\"invalid args `input` for command `tabs_navigate`: ")) << host.last()->json;
  // The caller comes first of all.
  host.invoke_from_foreign_window("main", "tabs_close", json_body("{}"));
  // The body would fail for its missing id too, so this answer shows that the window check runs
  // before the arguments are read.
  EXPECT_EQ(host.last(), failure("current webview is not a WebviewWindow"));
  // As many answers as calls: a refusal at any of these steps still answers, so no caller is left
  // waiting, and nothing is answered twice.
  EXPECT_EQ(host.answers().size(), host.calls());
  EXPECT_EQ(shell.queued(), 0u);
}

// A command declared with a nameless required argument refuses every call, whatever its body, before any argument
// is read; an optional one is looked up under the empty key like any other.
TEST(CommandFrame, ARequiredArgumentWithoutANameRefusesEveryCall) {
  // The check's refusal, or none when it passed the call on to the command's body.
  const auto answer_of = [](const CommandEntry& entry, InvokeBody body) {
    // The refusal is copied before the closing resolve, because that resolve may write "null" into
    // answer. Returning answer itself would make a passed check look like a refusal.
    std::optional<InvokeAnswer> refusal;
    std::optional<InvokeAnswer> answer;
    const platform::host::InvokeResolver resolver([&](InvokeAnswer a) { answer = std::move(a); });
    const bool passed = check_declared_arguments(entry, body, resolver);
    // Ties the two results of the check together: true with nothing answered, or false with the
    // refusal already sent. A caller that ran the command's body after false would answer a second
    // time.
    EXPECT_EQ(passed, !answer.has_value());
    refusal = answer;
    // Answered here, as the body would answer, so that dropping the resolver answers nothing more.
    resolver.resolve("null");
    return refusal;
  };
  const auto refusal = failure(
      "invalid args `` for command `probe_call`: command probe_call has an argument with no name with a non-optional "
      "value");
  for (const auto reading : {DeclaredArgument::Reading::Value, DeclaredArgument::Reading::Text}) {
    const CommandEntry entry{"probe_call", false, {{"first", "", reading, false}}, EmptyAnswer::Null, nullptr};
    // A body that has the empty key, one without it, malformed JSON and a bare number all get the
    // same text, which shows that the body plays no part in this refusal. The loop around it shows
    // the same for both ways of reading a value.
    for (const char* text : {R"({"":"x"})", "{}", "[1", "5"})
      EXPECT_EQ(answer_of(entry, json_body(text)), refusal) << text;
    EXPECT_EQ(answer_of(entry, InvokeBody{std::vector<std::byte>{}}), refusal);
  }
  // Differs from the entry above in the last flag, which marks the argument as optional. The
  // lookup then goes ahead under the empty key: a string passes, and the integer 5 is refused for
  // its type, with the empty name between the backticks.
  const CommandEntry optional{
      "probe_call", false, {{"first", "", DeclaredArgument::Reading::Text, true}}, EmptyAnswer::Null, nullptr};
  EXPECT_EQ(answer_of(optional, json_body(R"({"":"x"})")), std::nullopt);
  EXPECT_EQ(answer_of(optional, json_body(R"({"":5})")),
            failure("invalid args `` for command `probe_call`: invalid type: integer `5`, expected a string"));
}

TEST(CommandFrame, AMissingShellIsAFailureThatNamesItAndTheCommand) {
  platform::host::RecordingInvokeHost bare([](platform::host::Invoke invoke) {
    // The spawner is empty, so this host must be given synchronous commands, which do not need
    // one.
    return dispatch_invoke_command(process_command_table(), {}, invoke.command, invoke.context, invoke.body,
                                   invoke.resolver);
  });
  // The id is a valid one, so the failure can come from nothing but the absent shell.
  bare.invoke("main", "tabs_close", json_body(id_body(kItem)));
  EXPECT_EQ(bare.last(), failure(missing_state_text("tabs_close", "shell")));
  // Without a ledger the operation commands answer their empty values.
  bare.invoke("main", "operation_status", json_body(operation_body("0000000000000001")));
  EXPECT_EQ(bare.last(), ok(kUnknown));
  bare.invoke("main", "operations_reconcile", json_body("{}"));
  EXPECT_EQ(bare.last(), ok("[]"));
}

// A panel host with a fixed answer: the number of the browser window it is presenting for, or
// nothing for a panel that presents none. The two differ from having no panel host at all, which
// the cases below write as a null pointer.
class ServedWindow final : public PanelHostWindow {
 public:
  explicit ServedWindow(std::optional<std::uint64_t> window) : window_(window) {}
  std::optional<std::uint64_t> panel_host_window() const override { return window_; }

 private:
  std::optional<std::uint64_t> window_;
};

TEST(CommandFrame, TheWindowOfACommandIsTheCallersOrThePanelsOrNone) {
  admission_stand_ins::Policy registered;
  // Window 3 is the one registered here, so "browser-3" resolves and "browser-4" does not,
  // although both labels are well formed.
  registered.policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{3}, false);
  const ServedWindow serving(3);
  const ServedWindow idle(std::nullopt);
  struct Case {
    std::string_view label;
    const PanelHostWindow* panel;
    std::uint64_t unserved;  // the registry's panel host window
    std::uint64_t window;
  };
  // A browser label is resolved by its own number and a panel by the window it serves, then by the
  // registry's. With unserved at 3, "browser-4" still gets 0, and "settings" gets 0 even beside a
  // serving panel: the fallback belongs to the panel's label and is not lent to other callers.
  // Zero stands for no window.
  const Case cases[] = {
      {"main", nullptr, 1, kMainBrowserWindow},
      {"browser-3", nullptr, 1, 3},
      {"browser-4", nullptr, 3, 0},
      {"panel", &serving, 1, 3},
      // A panel presenting nothing acts for the window the registry has it follow, never for window 0.
      {"panel", &idle, 3, 3},
      {"panel", &idle, 1, kMainBrowserWindow},
      {"panel", nullptr, 1, kMainBrowserWindow},
      {"settings", &serving, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(invoking_window_of_command(registered.policy, c.panel, c.label, c.unserved), c.window);
  }
}

TEST_F(Commands, TheCallersOwnWindowScopesTheServicesAndThePanelOrAStrangerGetsNone) {
  const auto main = scoped_services_of_webview(host.state(), "main");
  ASSERT_TRUE(main);
  // Sends through the scoped services and then looks at the queue: the message arrives inside an
  // envelope whose word at offset 8 is the window number, and the command itself is one level
  // further in. The shell learns the window from the envelope, not from the command.
  ASSERT_TRUE(app::try_send_to_shell_actor(*main, app::caption_band_message(32.0)));
  const app::ShellMessage envelope = take_message();
  ASSERT_EQ(envelope.kind(), app::kShellEnvelope);
  EXPECT_EQ(envelope.word(8), kMainBrowserWindow);
  ASSERT_NE(envelope.envelope_inner(), nullptr);
  EXPECT_EQ(envelope.envelope_inner()->kind(), app::caption_band_message(32.0).kind());

  for (const std::string_view label : {"panel", "browser-4", "settings"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(scoped_services_of_webview(host.state(), label));
  }
  // With no services in managed state even the main window's label gets none, so a caller of this
  // function has to test the result before using it.
  platform::host::RecordingInvokeHost bare([](platform::host::Invoke) { return false; });
  EXPECT_FALSE(scoped_services_of_webview(bare.state(), "main"));
  EXPECT_EQ(shell.queued(), 0u);
}

// ---- Admission and identifiers -----------------------------------------------------------------------------------

TEST_F(Commands, APanelClosingATabIsRefusedWithTheEmptyAdmissionAndTheSeventeenthRefusalIsSilent) {
  ::testing::internal::CaptureStderr();
  // The body is valid, so the caller is what gets this refused. The answer is a successful one
  // with accepted false, and the reason goes to the log alone.
  host.invoke("panel", "tabs_close", json_body(id_body(kItem)));
  const std::string first = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(host.last(), ok(kRefused));
  EXPECT_EQ(count_lines_starting(first, "security: blocked tabs_close from privileged webview panel"), 1u);
  ::testing::internal::CaptureStderr();
  // The budget allows 16 lines. The call above used one, so of these 16 calls the first 15 are
  // logged and the last, the seventeenth in all, is not, which leaves the budget at 0.
  for (int i = 0; i < 16; ++i) host.invoke("panel", "tabs_close", json_body(id_body(kItem)));
  const std::string rest = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines_starting(rest, "security: blocked "), 15u);
  EXPECT_EQ(policy->commands.left(), 0u);
  // The budget limits the log and not the refusal: the unlogged call gets the same answer as the
  // others, and nothing from any of them reaches the shell.
  EXPECT_TRUE(std::ranges::all_of(host.answers(), [](const InvokeAnswer& a) { return a == ok(kRefused); }));
  EXPECT_EQ(shell.queued(), 0u);
}

TEST_F(Commands, ARefusedIdentifierGetsTheEmptyAdmissionNeverAFailure) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(kItem), true},
      {"01hzx3k5q8m4n7p2r9s6t1v0wy", true},  // either case names the same tab
      {std::string(kItem) + "Z", false},      // 27 characters
      {"01HZX3K5Q8M4N7P2R9S6T1V0WI", false},
      {"81HZX3K5Q8M4N7P2R9S6T1V0WY", false},  // a first character above "7" would name the same tab as "0..."
      {std::string(65, '0'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    host.invoke("main", "tabs_close", json_body(id_body(c.id)));
    ASSERT_TRUE(host.last());
    EXPECT_TRUE(host.last()->ok);
    // An accepted answer carries a fresh token that the test cannot predict, so acceptance is
    // recognised by the text being different from the refusal.
    EXPECT_EQ(host.last()->json != kRefused, c.accepted) << host.last()->json;
    if (c.accepted) {
      // Also takes the message off the queue, so that the count of zero at the end covers the
      // refused rows. The lowercase spelling has to give the same item as the uppercase one.
      EXPECT_EQ(take_closed_item(), core::ids::ItemId(*core::parse_canonical_ulid(kItem)));
    }
  }
  EXPECT_EQ(shell.queued(), 0u);
}

// ---- Submission --------------------------------------------------------------------------------------------------

TEST_F(Commands, AClosedTabTravelsInItsWindowsEnvelopeInsideAnOperationWithTheToken) {
  host.invoke("main", "tabs_close", json_body(id_body(kItem)));
  ASSERT_TRUE(host.last());
  const auto admission = json::read<ipc::OperationAdmission>(host.last()->json, json::front_end);
  ASSERT_TRUE(admission && admission->accepted && admission->operation_id);
  // Kept in a local because operation and inner below are plain pointers reached through it. The
  // layers are, from the outside, the window's envelope, the operation and the close command.
  app::ShellMessage envelope = take_message();
  ASSERT_EQ(envelope.kind(), app::kShellEnvelope);
  EXPECT_EQ(envelope.word(8), kMainBrowserWindow);
  const app::ShellMessage* operation = envelope.envelope_inner();
  ASSERT_NE(operation, nullptr);
  ASSERT_EQ(operation->kind(), app::kShellOperation);
  ASSERT_NE(operation->attached<std::string>(16), nullptr);
  // The token sent to the shell equals the one in the answer. This is what lets an outcome
  // recorded under the shell's token be found by the front-end that asks with its own.
  EXPECT_EQ(*operation->attached<std::string>(16), *admission->operation_id);
  const auto* inner = operation->attached<app::ShellMessage>(8);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), app::kCloseTabKind);
  EXPECT_EQ(app::command_item(*inner), core::ids::ItemId(*core::parse_canonical_ulid(kItem)));
  // The token is in the ledger as soon as the call has answered, and it stays pending because no
  // outcome is recorded in this test.
  EXPECT_EQ(operation_status(*ledger, *admission->operation_id), ipc::OperationStatus{ipc::operation_status::Pending{}});
}

TEST_F(Commands, AnExhaustedCounterSendsNothing) {
  // The command takes its token from this managed counter, which stands at the largest 64-bit
  // value and has no further one to give. The empty ledger and queue below show that the token is
  // obtained before anything is admitted or sent.
  host.state().manage(std::make_shared<OperationTokenCounter>(std::numeric_limits<std::uint64_t>::max()));
  host.invoke("main", "tabs_close", json_body(id_body(kItem)));
  EXPECT_EQ(host.last(), ok(kRefused));
  EXPECT_EQ(shell.queued(), 0u);
  EXPECT_EQ(ledger->size(), 0u);
}

TEST_F(Commands, AFullLedgerOrAClosedMailboxSendsNothingAndKeepsNoToken) {
  // Tokens far above any the process mints, all pending.
  for (std::uint64_t i = 0; i < kOperationLedgerCapacity; ++i) {
    // Each admission has to succeed, so that the ledger is full exactly when the loop ends.
    // Pending entries are not pushed out to make room: the next command is refused instead.
    ASSERT_TRUE(admit_operation_token(*ledger, ipc::operation_id_text((std::uint64_t{1} << 60) + i)));
  }
  ::testing::internal::CaptureStderr();
  host.invoke("main", "tabs_close", json_body(id_body(kItem)));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(host.last(), ok(kRefused));
  // The command must not reach the shell without a place in the ledger, as its outcome could not
  // be recorded under the token.
  EXPECT_EQ(shell.queued(), 0u);

  // A second host with an empty ledger, so that a full ledger can no longer be the reason for the
  // refusal and the closed mailbox is tested by itself.
  auto fresh = std::make_shared<PendingOperationLedger>();
  platform::host::RecordingInvokeHost other([this](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), spawner, invoke.command, invoke.context, invoke.body,
                                   invoke.resolver);
  });
  other.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
  other.state().manage(fresh);
  app::close_shell_mailbox(*shell.state);
  const std::string token = ipc::operation_id_text(process_operation_tokens().next());
  other.invoke("main", "tabs_close", json_body(id_body(kItem)));
  EXPECT_EQ(other.last(), ok(kRefused));
  // A failed send leaves no entry behind. One that stayed would be pending with no message on its
  // way to settle it, and would take up room in the ledger.
  EXPECT_EQ(fresh->size(), 0u);
  other.invoke("main", "operation_status", json_body(operation_body(token)));
  EXPECT_EQ(other.last(), ok(kUnknown));
}

// ---- Operation commands ------------------------------------------------------------------------------------------

ipc::OperationDisposition applied(std::string_view token) {
  // The same value is recorded in the ledger and then written out as the expected answer, so a
  // test compares the whole disposition and not the token alone.
  return {std::string(token), ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied};
}

TEST_F(Commands, StatusOfAMalformedTokenIsUnknown) {
  ASSERT_TRUE(admit_operation_token(*ledger, "abcdef0123456789"));
  // The admitted token has 16 lowercase hexadecimal digits; these are its uppercase form, one of
  // 15 digits and one of 17. Case is not folded here, unlike the tab identifiers, where either
  // case is taken.
  for (const std::string_view id : {"ABCDEF0123456789", "abcdef012345678", "abcdef01234567890"}) {
    SCOPED_TRACE(id);
    host.invoke("main", "operation_status", json_body(operation_body(id)));
    EXPECT_EQ(host.last(), ok(kUnknown));
  }
  // The exact spelling is found pending, so the three unknowns above come from how the tokens were
  // written and not from an empty ledger.
  host.invoke("main", "operation_status", json_body(operation_body("abcdef0123456789")));
  EXPECT_EQ(host.last(), ok(R"({"state":"pending"})"));
}

TEST_F(Commands, AnOutcomeIsAcknowledgedOnceAfterItCame) {
  const std::string token = ipc::operation_id_text(7);
  ASSERT_TRUE(admit_operation_token(*ledger, token));
  // Too early: with no outcome there is nothing to acknowledge. The answer is false and the entry
  // must stay, or the outcome recorded next would find no token to belong to.
  host.invoke("main", "operation_acknowledge", json_body(operation_body(token)));
  EXPECT_EQ(host.last(), ok("false"));
  ASSERT_TRUE(record_operation_outcome(*ledger, applied(token)));
  // The first outcome stands. A later one for the same token is turned down, and the status read
  // next still shows the applied one.
  EXPECT_FALSE(record_operation_outcome(*ledger, {token, ipc::OperationOutcome::Rejected,
                                                  ipc::OperationReason::InvalidScope}));
  host.invoke("main", "operation_status", json_body(operation_body(token)));
  EXPECT_EQ(host.last(), ok(json::write(ipc::OperationStatus{ipc::operation_status::Processed{applied(token)}})));
  host.invoke("main", "operation_acknowledge", json_body(operation_body(token)));
  EXPECT_EQ(host.last(), ok("true"));
  // The first acknowledgement used the entry up, so repeating it answers false. A front-end that
  // sends it twice gets no failure, just the same answer as for an outcome that has not come.
  host.invoke("main", "operation_acknowledge", json_body(operation_body(token)));
  EXPECT_EQ(host.last(), ok("false"));
}

TEST_F(Commands, ReconcilingListsTheProcessedInAdmissionOrderAndRemovesNothing) {
  const std::string tokens[] = {ipc::operation_id_text(11), ipc::operation_id_text(12), ipc::operation_id_text(13)};
  for (const auto& token : tokens) ASSERT_TRUE(admit_operation_token(*ledger, token));
  // Outcomes are recorded for 13 first and then 11, while 12 stays pending. The answer lists 11
  // and then 13: admission order decides, not the order of the outcomes, and pending operations
  // are left out.
  ASSERT_TRUE(record_operation_outcome(*ledger, applied(tokens[2])));
  ASSERT_TRUE(record_operation_outcome(*ledger, applied(tokens[0])));
  host.invoke("main", "operations_reconcile", json_body("{}"));
  EXPECT_EQ(host.last(), ok("[" + json::write(applied(tokens[0])) + "," + json::write(applied(tokens[2])) + "]"));
  // All three entries remain after the listing, so a front-end can ask again if it lost the
  // answer; room is freed by acknowledging.
  EXPECT_EQ(ledger->size(), 3u);
  // The panel is no browser window.
  ::testing::internal::CaptureStderr();
  host.invoke("panel", "operations_reconcile", json_body("{}"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(host.last(), ok("[]"));
}

TEST_F(Commands, ThePanelFreesTheRoomOfItsOwnOperationsAndOnlyOfThose) {
  // The panel's own shell commands, each processed and then acknowledged by the panel: the ledger never fills.
  for (int i = 0; i < 2000; ++i) {
    // The last argument names the view that owns the operation. It is the panel here although the
    // services are scoped to the main window, and this owner, not the window, decides who may
    // acknowledge.
    const auto admission = submit_shell_operation(ledger.get(), shell.owner.window_scoped(kMainBrowserWindow),
                                                  app::item_command_message(app::kCloseTabKind, core::ids::ItemId()),
                                                  process_operation_tokens(), kPanelWebviewLabel);
    ASSERT_TRUE(admission.accepted) << i;
    // Takes the message off the shell's queue, which would otherwise grow by one each round; its
    // content is of no interest here.
    static_cast<void>(take_message());
    ASSERT_TRUE(record_operation_outcome(*ledger, applied(*admission.operation_id)));
    host.invoke("panel", "operation_acknowledge", json_body(operation_body(*admission.operation_id)));
    ASSERT_EQ(host.last(), ok("true")) << i;
    // Checked in each round, so a single entry left behind stops the test at once instead of
    // showing up later as a full ledger.
    ASSERT_EQ(ledger->size(), 0u);
  }
  // An operation of a browser window stays the window's to acknowledge.
  const auto admission = submit_shell_operation(ledger.get(), shell.owner, app::ShellMessage(app::kCloseTabKind),
                                                process_operation_tokens(), "main");
  ASSERT_TRUE(admission.accepted);
  ASSERT_TRUE(record_operation_outcome(*ledger, applied(*admission.operation_id)));
  ::testing::internal::CaptureStderr();
  // The outcome has been recorded, so the window itself could acknowledge it now; the owner is
  // what stands in the way. Since false is also the answer for an operation with no outcome, the
  // log line is what tells this refusal apart, and the size of 1 shows that the entry was kept for
  // the window.
  host.invoke("panel", "operation_acknowledge", json_body(operation_body(*admission.operation_id)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(host.last(), ok("false"));
  EXPECT_EQ(count_lines_starting(log, "security: blocked operation_acknowledge from privileged webview panel"), 1u);
  EXPECT_EQ(ledger->size(), 1u);
}

}  // namespace command_dispatch_test
