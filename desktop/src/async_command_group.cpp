/*
 * Holds a fixed table of commands, in which a row gives a command's name, a set of callers and the
 * name used for its admission, and looks rows up by command name. command_admission_name goes
 * through async_command_row, so both follow the same matching rule. The table is constant, so
 * lookups need no lock and no set-up.
 */
#include "nomvel/desktop/async_command_group.hpp"

#include <algorithm>
#include <array>

namespace nomvel::desktop {

namespace {

// The set that all rows but two use.
constexpr InvokeCallerSet kBrowser = InvokeCallerSet::BrowserWindows;
// The wider set, used by resource_call and note_call. In most rows the first and last columns are
// equal; where they differ, several commands share one admission name, as the six work_human_
// commands share "work_human". A new row also needs the array size raised, or the table does not
// compile.
constexpr InvokeCallerSet kAnyCaller = InvokeCallerSet::PanelOrBrowserWindows;

// clang-format off
constexpr std::array<AsyncCommandRow, 58> kAsyncCommandRows{{
    {"media_open", kBrowser, "media_open"},
    {"media_import", kBrowser, "media_import"},
    {"media_admit_remote", kBrowser, "media_admit_remote"},
    {"link_describe", kBrowser, "link_describe"},
    {"passwords_call", kBrowser, "passwords_call"},
    {"page_assist_status", kBrowser, "page_assist_status"},
    {"page_assist_ask", kBrowser, "page_assist_ask"},
    {"web_extension_confirm", kBrowser, "web_extension_confirm"},
    {"web_extension_cancel", kBrowser, "web_extension_cancel"},
    {"web_extension_set_access", kBrowser, "web_extension_set_access"},
    {"web_extension_answer_access", kBrowser, "web_extension_answer_access"},
    {"web_extension_prepare_file", kBrowser, "web_extension_prepare_file"},
    {"web_extension_review_update", kBrowser, "web_extension_review_update"},
    {"web_extension_uninstall", kBrowser, "web_extension_uninstall"},
    {"web_extension_prepare", kBrowser, "web_extension_prepare"},
    {"web_extension_set_pinned", kBrowser, "web_extension_set_pinned"},
    {"web_extension_choose_file", kBrowser, "web_extension_choose_file"},
    {"web_extension_set_enabled", kBrowser, "web_extension_set_enabled"},
    {"work_models", kBrowser, "work_models"},
    {"work_choose_model", kBrowser, "work_choose_model"},
    {"work_set_model_effort", kBrowser, "work_set_model_effort"},
    {"work_set_model_endpoint", kBrowser, "work_set_model_endpoint"},
    {"work_set_provider_key", kBrowser, "work_set_provider_key"},
    {"work_clear_provider_key", kBrowser, "work_clear_provider_key"},
    {"work_test_provider_key", kBrowser, "work_test_provider_key"},
    {"resource_call", kAnyCaller, "resource_call"},
    {"note_call", kAnyCaller, "note_call"},
    {"work_call", kBrowser, "work_call"},
    {"work_edit_draft", kBrowser, "work_edit_draft"},
    {"work_operation", kBrowser, "work_operation"},
    {"work_activity", kBrowser, "work_activity"},
    {"work_operation_status", kBrowser, "work_operation_status"},
    {"work_context_preview", kBrowser, "work_context_preview"},
    {"work_connections", kBrowser, "work_connections"},
    {"work_preview_connection", kBrowser, "work_preview_connection"},
    {"work_check_connection", kBrowser, "work_check_connection"},
    {"work_remove_connection", kBrowser, "work_remove_connection"},
    {"work_save_connection", kBrowser, "work_save_connection"},
    {"work_sign_in_connection", kBrowser, "work_sign_in_connection"},
    {"work_memories", kBrowser, "work_memories"},
    {"work_change_memory", kBrowser, "work_memories"},
    {"work_human_pages", kBrowser, "work_human"},
    {"work_human_check", kBrowser, "work_human"},
    {"work_human_present", kBrowser, "work_human"},
    {"work_human_extend", kBrowser, "work_human"},
    {"work_human_continue", kBrowser, "work_human"},
    {"work_human_release", kBrowser, "work_human"},
    {"work_sites", kBrowser, "work_sites"},
    {"work_set_site", kBrowser, "work_sites"},
    {"work_screenshot_sites", kBrowser, "work_screenshot_sites"},
    {"work_set_screenshot_site", kBrowser, "work_screenshot_sites"},
    {"work_decision_preference", kBrowser, "work_decision_preference"},
    {"work_set_decision_preference", kBrowser, "work_set_decision_preference"},
    {"work_set_decision_key", kBrowser, "work_set_decision_key"},
    {"work_clear_decision_key", kBrowser, "work_clear_decision_key"},
    {"update_check", kBrowser, "update_check"},
    {"diagnostics_report", kBrowser, "diagnostics_report"},
    {"voice_start", kBrowser, "voice_start"},
}};
// clang-format on

}  // namespace

// The span refers to static data, so it stays valid for the whole run of the program.
std::span<const AsyncCommandRow> async_command_rows() { return kAsyncCommandRows; }

// Scans from the top for the exact text and returns the first match, so a second row with the same
// name would not be reached. An unlisted name gives null, which the caller must check. The pointer
// leads into the constant table and is not the caller's to free.
const AsyncCommandRow* async_command_row(std::string_view command) {
  const auto found = std::ranges::find(kAsyncCommandRows, command, &AsyncCommandRow::name);
  return found == kAsyncCommandRows.end() ? nullptr : &*found;
}

// For "work_set_site" this gives "work_sites", and for "voice_start" the same name again. A
// command without a row gets its own text back rather than an error; that view is the argument
// itself, so it is valid just as long as the caller's string.
std::string_view command_admission_name(std::string_view command) {
  const AsyncCommandRow* row = async_command_row(command);
  return row != nullptr ? row->admission : command;
}

}  // namespace nomvel::desktop
