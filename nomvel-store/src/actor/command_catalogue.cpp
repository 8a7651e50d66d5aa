/*
 * Two constant tables describe the store's commands and the app-facing operations that send them,
 * and small lookups answer from them. `kRows` is indexed by the numeric value of a command kind;
 * `kPortRows` is indexed by an operation's position, counted from 1, and names the kind that
 * operation uses. Compile-time checks run before the kind lists are built from the tables, so a
 * table of the wrong length stops the build. The permit and wait lookups turn the symbolic classes
 * in a row into numbers. The tables are constants with static storage, so the spans and references
 * handed out stay valid and need no lock.
 */
#include "nomvel/store/command_catalogue.hpp"

namespace nomvel::store {
namespace command_catalogue_rows {

using K = StoreCommandKind;
using A = AnsweredBy;
using W = ReplyWait;
using L = Lifecycle;
using P = PermitGroup;

// Pairs a kind with its facts so that the order of the table can be checked. `store_command_info`
// finds a row by index alone, so a row in the wrong place would hand one command the wait,
// lifecycle and permit group of another.
struct Row {
  // Must equal the row's index. It is read only while compiling, by the order check and by
  // `make_kinds`; the lookup by kind does not compare it again.
  K kind;
  // Handed out by reference, not copied. Its text is written by hand beside the kind, and the
  // checks below compare kinds only, so a renamed command needs both places changed.
  StoreCommandInfo info;
};

// In declaration order; the check below keeps the rows and the enumeration in step.
constexpr Row kRows[] = {
    {K::agent_work_operation, {"agent_work_operation", A::caller_reply, W::none, L::fail_fast, P::agent_work, false}},
    {K::work_store_call, {"work_store_call", A::reply, W::two_seconds, L::fail_fast, P::work_multiplexer, false}},
    {K::resource_request, {"resource_request", A::reply, W::two_seconds, L::none, P::work_resource, false}},
    {K::import_media_resource, {"import_media_resource", A::reply, W::two_seconds, L::none, P::work_resource, false}},
    {K::list_note_resources, {"list_note_resources", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::delete_note_resources, {"delete_note_resources", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::agent_work_result, {"agent_work_result", A::caller_reply, W::none, L::fail_fast, P::agent_work, false}},
    {K::queue_session_snapshot, {"queue_session_snapshot", A::one_way, W::none, L::none, P::none, false}},
    {K::record_history_visit, {"record_history_visit", A::one_way, W::none, L::none, P::none, false}},
    {K::write_application_setting, {"write_application_setting", A::one_way, W::none, L::none, P::none, false}},
    {K::load_session_for_restore, {"load_session_for_restore", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::set_aside_unrestorable_session,
     {"set_aside_unrestorable_session", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::set_profile_blocker_enabled,
     {"set_profile_blocker_enabled", A::reply, W::two_seconds, L::wait, P::none, false}},
    {K::reconcile_profile_blocker_preference,
     {"reconcile_profile_blocker_preference", A::reply, W::two_seconds, L::wait, P::none, false}},
    {K::read_blocker_site_preferences,
     {"read_blocker_site_preferences", A::callback, W::none, L::wait, P::none, false}},
    {K::list_profile_avatars, {"list_profile_avatars", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::save_profile_avatar, {"save_profile_avatar", A::callback, W::none, L::wait, P::none, false}},
    {K::read_profile_photo, {"read_profile_photo", A::callback, W::none, L::none, P::none, false}},
    {K::record_activity_batch, {"record_activity_batch", A::one_way, W::none, L::fail_fast, P::none, false}},
    {K::query_time, {"query_time", A::callback, W::none, L::wait, P::none, false}},
    {K::query_focus, {"query_focus", A::callback, W::none, L::wait, P::none, false}},
    {K::read_blocker_statistics, {"read_blocker_statistics", A::callback, W::none, L::wait, P::none, false}},
    {K::save_blocker_statistics, {"save_blocker_statistics", A::callback, W::none, L::wait, P::none, false}},
    {K::save_blocker_site_preferences,
     {"save_blocker_site_preferences", A::callback, W::none, L::wait, P::none, false}},
    {K::userscript_catalog_load, {"userscript_catalog_load", A::reply, W::two_seconds, L::wait, P::none, false}},
    {K::userscript_catalog_mutation,
     {"userscript_catalog_mutation", A::reply, W::two_seconds, L::wait, P::none, false}},
    {K::load_page_permissions, {"load_page_permissions", A::callback, W::none, L::wait, P::none, false}},
    {K::mutate_page_permissions,
     {"mutate_page_permissions", A::callback, W::none, L::wait, P::page_permission, false}},
    {K::download_profiles, {"download_profiles", A::callback, W::none, L::none, P::none, false}},
    {K::download_command, {"download_command", A::callback, W::none, L::none, P::none, false}},
    {K::read_application_setting, {"read_application_setting", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::read_application_setting_value,
     {"read_application_setting_value", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::history_suggestions, {"history_suggestions", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::record_search_query, {"record_search_query", A::one_way, W::none, L::none, P::none, false}},
    {K::history_page, {"history_page", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::forget_history_urls, {"forget_history_urls", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::import_history, {"import_history", A::reply, W::sixty_seconds, L::none, P::none, false}},
    {K::import_favicons, {"import_favicons", A::reply, W::sixty_seconds, L::none, P::none, false}},
    {K::bookmark_command, {"bookmark_command", A::reply, W::sixty_for_import, L::none, P::none, false}},
    {K::bookmark_change_command, {"bookmark_change_command", A::reply, W::sixty_for_import, L::none, P::none, false}},
    {K::extension_history, {"extension_history", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::clear_history, {"clear_history", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::dispose_session_backup, {"dispose_session_backup", A::callback, W::none, L::none, P::none, false}},
    {K::site_origins, {"site_origins", A::callback, W::none, L::none, P::none, false}},
    {K::list_chats, {"list_chats", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::read_chat, {"read_chat", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::save_chat, {"save_chat", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::delete_chat, {"delete_chat", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::clear_chats, {"clear_chats", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::list_zoom_levels, {"list_zoom_levels", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::save_zoom_level, {"save_zoom_level", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::popup_sites, {"popup_sites", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::app_link_sites, {"app_link_sites", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::set_app_link_site, {"set_app_link_site", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::download_sites, {"download_sites", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::set_download_site, {"set_download_site", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::set_popup_site, {"set_popup_site", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::amend_visit_title, {"amend_visit_title", A::one_way, W::none, L::none, P::none, false}},
    {K::favicon_age, {"favicon_age", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::read_favicon_with_age, {"read_favicon_with_age", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::save_favicon, {"save_favicon", A::one_way, W::none, L::none, P::none, false}},
    {K::forget_page_favicon, {"forget_page_favicon", A::one_way, W::none, L::none, P::none, false}},
    {K::read_favicon, {"read_favicon", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::read_favicons, {"read_favicons", A::reply, W::two_seconds, L::none, P::none, false}},
    {K::reconcile_deletion_journal,
     {"reconcile_deletion_journal", A::reply, W::two_seconds, L::none, P::none, true}},
    {K::authorize_profile_deletion,
     {"authorize_profile_deletion", A::reply, W::caller_deadline, L::none, P::none, false}},
    {K::finalize_profile_deletion,
     {"finalize_profile_deletion", A::reply, W::caller_deadline, L::none, P::none, false}},
    {K::agent_audit_append, {"agent_audit_append", A::callback, W::none, L::fail_fast, P::agent_audit, false}},
    {K::flush_pending_writes, {"flush_pending_writes", A::reply, W::caller_deadline, L::control, P::none, true}},
    {K::shutdown_store, {"shutdown_store", A::reply, W::caller_deadline, L::control, P::none, true}},
};

// Catches a row added or left out without the count changing with it. The count alone says nothing
// about order: two swapped rows, or one row entered twice in place of another, would still pass
// here, which is why the order is checked separately.
static_assert(std::size(kRows) == kStoreCommandKindCount);
// Demands that row i holds the kind whose value is i, which also rules out gaps and duplicates. If
// the first two rows were swapped, index 0 would hold `work_store_call`, whose value is 1, and the
// answer would be false at the first step.
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    // A scoped enumeration does not convert to a number by itself, so the cast is what makes the
    // comparison with the index possible.
    if (static_cast<std::size_t>(kRows[i].kind) != i) return false;
  }
  return true;
}
// Turns a misplaced row into a build error. A kind inserted in the middle of the enumeration
// shifts the values after it, so its row has to go in at the same place and not at the end.
static_assert(rows_in_order());

// Copies the kinds into an array of their own. In `kRows` they lie interleaved with the command
// facts, and a span needs its elements side by side.
constexpr auto make_kinds() {
  std::array<StoreCommandKind, kStoreCommandKindCount> kinds{};
  // The index stays inside `kRows` because the size check above ties both lengths to the same
  // constant.
  for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = kRows[i].kind;
  return kinds;
}
// Kept at namespace scope so that the span returned by `all_store_command_kinds` has something
// lasting to point at; a span over a local array would dangle.
constexpr auto kKinds = make_kinds();

using C = PortCallback;
using G = PortGuard;
using F = PortFailure;

// Position n is element n - 1.
constexpr AppStorePortRow kPortRows[] = {
    {"submit_work_document_command", K::work_store_call, C::none, G::none, F::code},
    {"import_media_resource", K::import_media_resource, C::answer_resource, G::none, F::callback},
    {"submit_resource_call", K::resource_request, C::answer_resource, G::none, F::callback},
    {"list_profile_avatars", K::list_profile_avatars, C::none, G::none, F::empty},
    {"save_profile_avatar", K::save_profile_avatar, C::answer_empty, G::released, F::callback},
    {"read_profile_avatar_photo", K::read_profile_photo, C::answer_empty, G::none, F::callback},
    {"read_note_resources", K::list_note_resources, C::answer_empty, G::none, F::callback},
    {"delete_note_resources", K::delete_note_resources, C::answer_empty, G::none, F::callback},
    {"queue_session_state", K::queue_session_snapshot, C::none, G::none, F::stays_pending},
    {"flush_pending_writes", K::flush_pending_writes, C::none, G::none, F::false_answer},
    {"flush_pending_writes_until", K::flush_pending_writes, C::none, G::none, F::false_answer},
    {"stop_storage_actor", K::shutdown_store, C::none, G::none, F::code},
    {"load_browser_session", K::load_session_for_restore, C::none, G::none, F::code},
    {"resolve_session_recovery", K::set_aside_unrestorable_session, C::none, G::none, F::code},
    {"save_profile_blocker_setting", K::set_profile_blocker_enabled, C::refuse, G::held, F::false_answer},
    {"read_profile_blocker_settings", K::reconcile_profile_blocker_preference, C::refuse, G::held, F::false_answer},
    {"read_blocker_site_preferences", K::read_blocker_site_preferences, C::refuse, G::held, F::false_answer},
    {"save_blocker_site_preferences", K::save_blocker_site_preferences, C::refuse, G::held, F::false_answer},
    {"read_userscript_catalog", K::userscript_catalog_load, C::refuse, G::held, F::false_answer},
    {"submit_userscript_change", K::userscript_catalog_mutation, C::refuse, G::held, F::false_answer},
    {"read_page_permissions", K::load_page_permissions, C::refuse, G::held, F::false_answer},
    {"save_page_permissions", K::mutate_page_permissions, C::refuse, G::held, F::false_answer},
    {"list_stored_profiles", K::download_profiles, C::refuse, G::none, F::false_answer},
    {"apply_download_command", K::download_command, C::refuse, G::none, F::false_answer},
    {"record_visit", K::record_history_visit, C::none, G::none, F::stays_pending},
    {"read_application_setting", K::read_application_setting, C::none, G::none, F::none},
    {"read_application_setting_value", K::read_application_setting_value, C::none, G::none, F::failed},
    {"write_application_setting", K::write_application_setting, C::none, G::none, F::false_answer},
    {"record_search_query", K::record_search_query, C::none, G::none, F::false_answer},
    {"read_recent_history", K::history_suggestions, C::none, G::none, F::empty},
    {"read_history_page_or_empty", K::history_page, C::none, G::none, F::empty},
    {"read_history_page", K::history_page, C::none, G::none, F::code},
    {"forget_history_urls_count", K::forget_history_urls, C::none, G::none, F::zero},
    {"forget_history_urls", K::forget_history_urls, C::none, G::none, F::none},
    {"import_history", K::import_history, C::none, G::none, F::none},
    {"import_favicons", K::import_favicons, C::none, G::none, F::none},
    {"query_bookmarks", K::bookmark_command, C::none, G::none, F::code},
    {"apply_bookmark_command", K::bookmark_change_command, C::none, G::none, F::code},
    {"run_extension_history_request", K::extension_history, C::none, G::none, F::code},
    {"read_blocker_statistics", K::read_blocker_statistics, C::refuse, G::held, F::false_answer},
    {"save_blocker_statistics", K::save_blocker_statistics, C::refuse, G::held, F::false_answer},
    {"record_time_batch", K::record_activity_batch, C::none, G::held, F::false_answer},
    {"query_time_spent", K::query_time, C::refuse, G::released, F::false_answer},
    {"clear_time_spent", K::record_activity_batch, C::none, G::held, F::false_answer},
    {"record_focus_session", K::record_activity_batch, C::none, G::held, F::false_answer},
    {"query_focus_days", K::query_focus, C::refuse, G::released, F::false_answer},
    {"clear_history_count", K::clear_history, C::none, G::none, F::zero},
    {"clear_history", K::clear_history, C::none, G::none, F::none},
    {"discard_session_backup", K::dispose_session_backup, C::refuse, G::none, F::false_answer},
    {"collect_host_urls", K::site_origins, C::refuse, G::none, F::false_answer},
    {"amend_visit_title", K::amend_visit_title, C::none, G::none, F::false_answer},
    {"read_favicon_fetched_at", K::favicon_age, C::none, G::none, F::none},
    {"save_favicon", K::save_favicon, C::none, G::none, F::false_answer},
    {"read_favicon", K::read_favicon, C::none, G::none, F::none},
    {"forget_page_favicon", K::forget_page_favicon, C::none, G::none, F::nothing},
    {"read_favicon_icon", K::read_favicon_with_age, C::none, G::none, F::none},
    {"read_page_favicons", K::read_favicons, C::none, G::none, F::empty},
    {"list_zoom_levels", K::list_zoom_levels, C::none, G::none, F::empty},
    {"save_zoom_level", K::save_zoom_level, C::none, G::none, F::false_answer},
    {"list_chats", K::list_chats, C::none, G::none, F::empty},
    {"read_chat", K::read_chat, C::none, G::none, F::none},
    {"save_chat", K::save_chat, C::none, G::none, F::false_answer},
    {"delete_chat", K::delete_chat, C::none, G::none, F::false_answer},
    {"clear_chats", K::clear_chats, C::none, G::none, F::zero},
    {"popup_sites", K::popup_sites, C::none, G::none, F::none},
    {"set_popup_site", K::set_popup_site, C::none, G::none, F::false_answer},
    {"app_link_sites", K::app_link_sites, C::none, G::none, F::none},
    {"set_app_link_site", K::set_app_link_site, C::none, G::none, F::false_answer},
    {"download_sites", K::download_sites, C::none, G::none, F::none},
    {"set_download_site", K::set_download_site, C::none, G::none, F::false_answer},
    {"reconcile_profile_deletions", K::reconcile_deletion_journal, C::none, G::none, F::none},
    {"remove_profile", K::authorize_profile_deletion, C::none, G::none, F::code},
    {"complete_profile_deletion", K::finalize_profile_deletion, C::none, G::none, F::code},
};
// Checks the number of rows, not their order. Position is the only key to this table, so swapping
// two rows still compiles but changes which operation a position stands for. Keep the order when
// editing.
static_assert(std::size(kPortRows) == kAppStorePortOperationCount);

// Position n of the result is the kind behind operation n, so kinds can repeat: positions 10 and
// 11 are both `flush_pending_writes`. It is not a list of the distinct kinds either, since
// `agent_work_operation`, for one, has no operation here.
constexpr auto make_port_kinds() {
  std::array<StoreCommandKind, kAppStorePortOperationCount> kinds{};
  for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = kPortRows[i].kind;
  return kinds;
}
// Built once at compile time, like `kKinds`, and the lasting storage behind
// `app_store_port_kinds`.
constexpr auto kPortKinds = make_port_kinds();

}  // namespace command_catalogue_rows

// Takes a declared enumerator only: the value becomes an array index with no range check, so a
// number cast to the enumeration must be checked before it gets here.
const StoreCommandInfo& store_command_info(StoreCommandKind kind) {
  return command_catalogue_rows::kRows[static_cast<std::size_t>(kind)].info;
}

// Lists the kinds in declaration order, so element i is the kind with value i. The length is part
// of the type, which lets a caller size its own tables at compile time.
std::span<const StoreCommandKind, kStoreCommandKindCount> all_store_command_kinds() {
  return command_catalogue_rows::kKinds;
}

// The limit belongs to the group, not to a single command: `resource_request` and
// `import_media_resource` both name `work_resource` and so fall under the same 4.
std::uint32_t permit_limit(PermitGroup group) {
  switch (group) {
    case PermitGroup::none:
      // Commands such as `history_page` name no permit group. The 0 is the answer for having no
      // group, so look at the group itself before comparing a count with this number.
      return 0;
    case PermitGroup::work_resource:
    // These three groups share a number, not a pool: `ClientState` keeps its permit counters in an
    // array by group.
    case PermitGroup::work_multiplexer:
    case PermitGroup::agent_work:
      return 4;
    case PermitGroup::agent_audit:
      return 8;
    case PermitGroup::page_permission:
      return 16;
  }
  // Reached only by a value that is no listed group. With no default case in the switch, a
  // compiler that checks enumerations can point out a newly added group that has no limit yet.
  return 0;
}

// The wait comes from the kind's row, and `import` matters only to rows marked `sixty_for_import`.
// With `import` true, `bookmark_command` gets 60 seconds and `history_page` still gets 2;
// `import_history` gets 60 either way.
std::optional<std::chrono::seconds> reply_wait(StoreCommandKind kind, bool import) {
  switch (store_command_info(kind).wait) {
    case ReplyWait::two_seconds:
      return std::chrono::seconds(2);
    case ReplyWait::sixty_seconds:
      return std::chrono::seconds(60);
    case ReplyWait::sixty_for_import:
      // One bookmark command kind carries both quick requests and imports, so the kind cannot
      // settle the wait and the caller has to say which it is sending.
      return std::chrono::seconds(import ? 60 : 2);
    case ReplyWait::none:
    // Two different cases share the empty answer. `save_favicon` has no reply to wait for, while
    // `shutdown_store` has one whose time limit the caller brings.
    case ReplyWait::caller_deadline:
      break;
  }
  // Empty therefore does not mean "wait without limit"; a caller that must tell the two cases
  // apart reads `wait` in the command's row.
  return std::nullopt;
}

// Element 0 of the span is position 1, so code that walks it and reports positions has to add one.
std::span<const AppStorePortRow, kAppStorePortOperationCount> app_store_port_rows() {
  return command_catalogue_rows::kPortRows;
}

// Accepts 1 up to and including `kAppStorePortOperationCount`; the caller keeps to that range.
// Position 1 gives element 0, `submit_work_document_command`.
const AppStorePortRow& app_store_port_row(std::size_t position) {
  // Zero is not a position: the subtraction is unsigned and would wrap to the largest index
  // instead of giving -1.
  return command_catalogue_rows::kPortRows[position - 1];
}

// Runs parallel to `app_store_port_rows`: the same index in both spans means the same operation.
std::span<const StoreCommandKind, kAppStorePortOperationCount> app_store_port_kinds() {
  return command_catalogue_rows::kPortKinds;
}

}  // namespace nomvel::store
