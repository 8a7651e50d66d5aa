#include "nomvel/store/command_catalogue.hpp"

namespace nomvel::store {
namespace command_catalogue_rows {

using K = StoreCommandKind;
using A = AnsweredBy;
using W = ReplyWait;
using L = Lifecycle;
using P = PermitGroup;

struct Row {
  K kind;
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

static_assert(std::size(kRows) == kStoreCommandKindCount);
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (static_cast<std::size_t>(kRows[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_order());

constexpr auto make_kinds() {
  std::array<StoreCommandKind, kStoreCommandKindCount> kinds{};
  for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = kRows[i].kind;
  return kinds;
}
constexpr auto kKinds = make_kinds();

constexpr std::array<StoreCommandKind, kAppStorePortOperationCount> kPortKinds = {
    K::work_store_call,                                                                  // 1
    K::import_media_resource, K::resource_request,                                       // 2, 3
    K::list_profile_avatars, K::save_profile_avatar, K::read_profile_photo,              // 4 to 6
    K::list_note_resources, K::delete_note_resources,                                    // 7, 8
    K::queue_session_snapshot,                                                           // 9
    K::flush_pending_writes, K::flush_pending_writes,                                    // 10, 11
    K::shutdown_store,                                                                   // 12
    K::load_session_for_restore, K::set_aside_unrestorable_session,                      // 13, 14
    K::set_profile_blocker_enabled, K::reconcile_profile_blocker_preference,             // 15, 16
    K::read_blocker_site_preferences, K::save_blocker_site_preferences,                  // 17, 18
    K::userscript_catalog_load, K::userscript_catalog_mutation,                          // 19, 20
    K::load_page_permissions, K::mutate_page_permissions,                                // 21, 22
    K::download_profiles, K::download_command,                                           // 23, 24
    K::record_history_visit,                                                             // 25
    K::read_application_setting, K::read_application_setting_value,                      // 26, 27
    K::write_application_setting,                                                        // 28
    K::record_search_query, K::history_suggestions,                                      // 29, 30
    K::history_page, K::history_page,                                                    // 31, 32
    K::forget_history_urls, K::forget_history_urls,                                      // 33, 34
    K::import_history, K::import_favicons,                                               // 35, 36
    K::bookmark_command, K::bookmark_change_command,                                     // 37, 38
    K::extension_history,                                                                // 39
    K::read_blocker_statistics, K::save_blocker_statistics,                              // 40, 41
    K::record_activity_batch,                                                            // 42
    K::query_time,                                                                       // 43
    K::record_activity_batch, K::record_activity_batch,                                  // 44, 45
    K::query_focus,                                                                      // 46
    K::clear_history, K::clear_history,                                                  // 47, 48
    K::dispose_session_backup, K::site_origins,                                          // 49, 50
    K::amend_visit_title, K::favicon_age, K::save_favicon, K::read_favicon,              // 51 to 54
    K::forget_page_favicon, K::read_favicon_with_age, K::read_favicons,                  // 55 to 57
    K::list_zoom_levels, K::save_zoom_level,                                             // 58, 59
    K::list_chats, K::read_chat, K::save_chat, K::delete_chat, K::clear_chats,           // 60 to 64
    K::popup_sites, K::set_popup_site,                                                   // 65, 66
    K::app_link_sites, K::set_app_link_site,                                             // 67, 68
    K::download_sites, K::set_download_site,                                             // 69, 70
    K::reconcile_deletion_journal,                                                       // 71
    K::authorize_profile_deletion, K::finalize_profile_deletion,                         // 72, 73
};

}  // namespace command_catalogue_rows

const StoreCommandInfo& store_command_info(StoreCommandKind kind) {
  return command_catalogue_rows::kRows[static_cast<std::size_t>(kind)].info;
}

std::span<const StoreCommandKind, kStoreCommandKindCount> all_store_command_kinds() {
  return command_catalogue_rows::kKinds;
}

std::uint32_t permit_limit(PermitGroup group) {
  switch (group) {
    case PermitGroup::none:
      return 0;
    case PermitGroup::work_resource:
    case PermitGroup::work_multiplexer:
    case PermitGroup::agent_work:
      return 4;
    case PermitGroup::agent_audit:
      return 8;
    case PermitGroup::page_permission:
      return 16;
  }
  return 0;
}

std::optional<std::chrono::seconds> reply_wait(StoreCommandKind kind, bool import) {
  switch (store_command_info(kind).wait) {
    case ReplyWait::two_seconds:
      return std::chrono::seconds(2);
    case ReplyWait::sixty_seconds:
      return std::chrono::seconds(60);
    case ReplyWait::sixty_for_import:
      return std::chrono::seconds(import ? 60 : 2);
    case ReplyWait::none:
    case ReplyWait::caller_deadline:
      break;
  }
  return std::nullopt;
}

std::span<const StoreCommandKind, kAppStorePortOperationCount> app_store_port_kinds() {
  return command_catalogue_rows::kPortKinds;
}

}  // namespace nomvel::store
