/*
 * Holds a constant table that describes the operations of the engine port, and the lookup that
 * turns an operation number into its row. The table is plain data: nothing here runs a check,
 * posts a task or forms an answer. Number and position are tied, since the lookup indexes by
 * number and does not search. Some columns go together as well: a row has the NoHandOff check
 * exactly when its family is Local, and a row of the View family has the View check. A change to
 * one of these columns calls for a look at the other.
 */
#include <algorithm>

#include "nomvel/engine/engine_port.hpp"

namespace nomvel::engine {

namespace {

using C = PortCheck;
using F = PortAnswerForm;
using P = PortFamily;
using T = HostTaskClass;
using K = HostTaskKeyKind;
// Fills the key column of rows without a task key; an absent key is an empty optional, not some
// value of HostTaskKeyKind. The keyed rows are 29 (RetireView), 54 (DiscardCompletion) and 55
// (DiscardRestorationErasure). Their task class also differs from Ordinary, but the reverse does
// not hold: 92 uses ProfileErasure and 93 uses Closing, both without a key. Code that reads the
// key must therefore test the optional itself and not infer a key from the task class.
constexpr std::optional<HostTaskKeyKind> kNoKey = std::nullopt;

}  // namespace

// The rows in the order of the port's interface. The task class and key apply to the rows that post a host task.
const std::array<PortOperation, kEnginePortOperationCount> kEnginePortOperations = {{
    {1, "replace_host_snapshot", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {2, "set_view_muted_unchecked", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {3, "attach_profile_record", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {4, "release_profile_record", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {5, "settle_pending_completion", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {6, "run_element_picker", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {7, "replace_profile_scriptlets", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {8, "note_profile_checked", C::NoHandOff, T::Ordinary, kNoKey, F::Nothing, P::Local},
    {9, "replace_profile_site_set", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {10, "replace_download_site_rules", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {11, "prepare_spare_view", C::ReplySlot, T::Ordinary, kNoKey, F::Nothing, P::Reply},
    {12, "prepare_spare_view_with_options", C::ReplySlot, T::Ordinary, kNoKey, F::Nothing, P::Reply},
    {13, "replace_profile_style_rules", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {14, "clear_profile_browsing_data", C::Profile, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {15, "control_download", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {16, "create_view", C::Register, T::Ordinary, kNoKey, F::Flag, P::Special},
    {17, "create_view_flagged", C::Register, T::Ordinary, kNoKey, F::Flag, P::Special},
    {18, "transfer_view_to_window", C::View, T::Ordinary, kNoKey, F::Flag, P::Reply},
    {19, "navigate_view", C::View, T::Ordinary, kNoKey, F::Flag, P::ViewEvent},
    {20, "acknowledge_view_presentation", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {21, "reload_view", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {22, "reload_view_ignoring_cache", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {23, "stop_view_loading", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {24, "go_back", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {25, "go_forward", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {26, "query_navigation_history", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {27, "go_to_history_entry", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {28, "request_tab_preview", C::RequestSlot, T::Ordinary, kNoKey, F::Flag, P::Reply},
    {29, "close_view", C::Turn, T::ViewClose, K::RetireView, F::Answer, P::Special},
    {30, "apply_content_layout", C::None, T::Ordinary, kNoKey, F::Answer, P::Special},
    {31, "update_drop_indicator", C::None, T::Ordinary, kNoKey, F::Answer, P::Window},
    {32, "update_resize_guide", C::None, T::Ordinary, kNoKey, F::Answer, P::Window},
    {33, "set_chrome_stacking", C::None, T::Ordinary, kNoKey, F::Answer, P::Window},
    {34, "note_window_chrome", C::NoHandOff, T::Ordinary, kNoKey, F::Answer, P::Local},
    {35, "set_view_zoom", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {36, "set_view_muted", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {37, "capability_query_a", C::NoHandOff, T::Ordinary, kNoKey, F::Flag, P::Local},
    {38, "watch_view_media", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {39, "control_view_media", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {40, "find_in_page", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {41, "show_store_button", C::View, T::Ordinary, kNoKey, F::Flag, P::View},
    {42, "unsupported_operation_a", C::NoHandOff, T::Ordinary, kNoKey, F::Answer, P::Local},
    {43, "extract_page_html", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {44, "show_save_as_ui", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {45, "unsupported_operation_b", C::NoHandOff, T::Ordinary, kNoKey, F::Answer, P::Local},
    {46, "zero_query", C::NoHandOff, T::Ordinary, kNoKey, F::Zero, P::Local},
    {47, "unsupported_operation_c", C::NoHandOff, T::Ordinary, kNoKey, F::Answer, P::Local},
    {48, "discard_password_capture", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {49, "pull_view_cosmetics", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {50, "watch_view_favicon", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {51, "capability_query_b", C::NoHandOff, T::Ordinary, kNoKey, F::Flag, P::Local},
    {52, "discard_tab_view", C::View, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {53, "begin_discard_probe", C::ViewNoProbe, T::Ordinary, kNoKey, F::Flag, P::ViewEvent},
    {54, "end_discard_probe", C::None, T::ViewState, K::DiscardCompletion, F::Flag, P::Special},
    {55, "erase_discard_restoration", C::None, T::ViewState, K::DiscardRestorationErasure, F::Flag, P::Special},
    {56, "show_print_ui", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {57, "open_devtools_window", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {58, "open_link_externally", C::BoundedUrl, T::Ordinary, kNoKey, F::Answer, P::Link},
    {59, "admit_user_content", C::ProfileAndLedger, T::Ordinary, kNoKey, F::Answer, P::Special},
    {60, "set_shortcut_policy", C::RegistryOpen, T::Ordinary, kNoKey, F::Nothing, P::Special},
    {61, "set_proxy_settings", C::NoHandOff, T::Ordinary, kNoKey, F::Nothing, P::Local},
    {62, "keep_spare_profile", C::Profile, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {63, "reapply_content_policies", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {64, "discard_tab_views", C::ViewList, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {65, "set_content_policy_enabled", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {66, "import_cookies", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {67, "apply_extension_browser_surface", C::Profile, T::Ordinary, kNoKey, F::Answer, P::Special},
    {68, "start_profile_extensions", C::Profile, T::Ordinary, kNoKey, F::Answer, P::Unguarded},
    {69, "close_extension_surface", C::None, T::Ordinary, kNoKey, F::Answer, P::Unguarded},
    {70, "handle_extension_window_request", C::None, T::Ordinary, kNoKey, F::Answer, P::Unguarded},
    {71, "unsupported_operation_d", C::NoHandOff, T::Ordinary, kNoKey, F::Answer, P::Local},
    {72, "open_extension_popup", C::None, T::Ordinary, kNoKey, F::Answer, P::Unguarded},
    {73, "extension_data_answer", C::NoHandOff, T::Ordinary, kNoKey, F::Answer, P::Local},
    {74, "extension_data_change", C::NoHandOff, T::Ordinary, kNoKey, F::Answer, P::Local},
    {75, "query_extension_window", C::Profile, T::Ordinary, kNoKey, F::Answer, P::Unguarded},
    {76, "query_extension_tabs", C::Profile, T::Ordinary, kNoKey, F::Answer, P::Unguarded},
    {77, "settle_extension_browser_request", C::NoHandOff, T::Ordinary, kNoKey, F::Answer, P::Local},
    {78, "unsupported_operation_e", C::NoHandOff, T::Ordinary, kNoKey, F::Answer, P::Local},
    {79, "check_view_site", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {80, "pull_content_styles", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {81, "query_view_cookies", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {82, "answer_download_site_request", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {83, "end_unresponsive_page", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {84, "capability_query_c", C::NoHandOff, T::Ordinary, kNoKey, F::Flag, P::Local},
    {85, "decide_automatic_pip", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {86, "decide_automatic_pip_everywhere", C::None, T::Ordinary, kNoKey, F::Flag, P::Unguarded},
    {87, "refresh_view_presentation", C::View, T::Ordinary, kNoKey, F::Answer, P::View},
    {88, "unsupported_operation_f", C::NoHandOff, T::Ordinary, kNoKey, F::Answer, P::Local},
    {89, "set_content_rule_policy", C::Profile, T::Ordinary, kNoKey, F::Answer, P::Special},
    {90, "is_engine_ready", C::NoHandOff, T::Ordinary, kNoKey, F::Flag, P::Local},
    {91, "engine_capabilities", C::NoHandOff, T::Ordinary, kNoKey, F::Capabilities, P::Local},
    {92, "erase_profile", C::Turn, T::ProfileErasure, kNoKey, F::Nothing, P::Special},
    {93, "begin_native_cleanup", C::ReplySlot, T::Closing, kNoKey, F::Flag, P::Reply},
}};

// Finds the row by position: number n stands at index n - 1, and the number written in the row is
// not compared. So port_operation(29) reads index 28, the close_view row. The rows must stay in
// number order from 1, without a gap or a repeat. A row put in before 29 would shift the later
// ones, and a lookup of 30 would then give close_view in place of apply_content_layout. A new
// operation therefore goes at the end, and kEnginePortOperationCount must have room for it,
// because more rows than the count do not compile.
const PortOperation& port_operation(std::uint8_t number) {
  // The clamp gives a valid index for every std::uint8_t value. 0 is raised to 1 and reads the
  // first row, replace_host_snapshot; a number above kEnginePortOperationCount is lowered to it
  // and reads the last row. No error is reported, so a caller that must refuse an unknown number
  // has to test the range itself. The clamp has to come before the subtraction, as 0 - 1 in
  // std::size_t would wrap to the largest value. The type is spelled out because std::clamp cannot
  // deduce one type from a std::uint8_t and an int.
  const std::size_t index = std::clamp<std::size_t>(number, 1, kEnginePortOperationCount) - 1;
  // operator[] makes no promise to check bounds, so this line rests on the clamp above. The caller
  // gets a reference into the constant table, not a copy: there is nothing to release, and two
  // lookups of the same number give the same object. Storing the result in a plain auto variable
  // would copy the row.
  return kEnginePortOperations[index];
}

}  // namespace nomvel::engine
