// The store command catalogue: each kind's answer form and lifecycle class, and the storage port's positions.

#include <gtest/gtest.h>

#include "nomvel/store/command_catalogue.hpp"

namespace nomvel::store {
namespace command_catalogue_test {

using K = StoreCommandKind;

// "reply", "reply 60", "reply import", "reply deadline", "callback", "caller", "one-way"; then the lifecycle.
struct KindRow {
  const char* name;
  // Compared as text with what answer_form builds, so the spelling has to match exactly.
  const char* answer;
  Lifecycle lifecycle;
};
// The position of a row is the numeric value of its kind. A new kind needs its row at the same
// place as its enumerator, or every row after it is compared with the wrong kind.
constexpr KindRow kKindRows[] = {
    {"agent_work_operation", "caller", Lifecycle::fail_fast},
    {"work_store_call", "reply", Lifecycle::fail_fast},
    {"resource_request", "reply", Lifecycle::none},
    {"import_media_resource", "reply", Lifecycle::none},
    {"list_note_resources", "reply", Lifecycle::none},
    {"delete_note_resources", "reply", Lifecycle::none},
    {"agent_work_result", "caller", Lifecycle::fail_fast},
    {"queue_session_snapshot", "one-way", Lifecycle::none},
    {"record_history_visit", "one-way", Lifecycle::none},
    {"write_application_setting", "one-way", Lifecycle::none},
    {"load_session_for_restore", "reply", Lifecycle::none},
    {"set_aside_unrestorable_session", "reply", Lifecycle::none},
    {"set_profile_blocker_enabled", "reply", Lifecycle::wait},
    {"reconcile_profile_blocker_preference", "reply", Lifecycle::wait},
    {"read_blocker_site_preferences", "callback", Lifecycle::wait},
    {"list_profile_avatars", "reply", Lifecycle::none},
    {"save_profile_avatar", "callback", Lifecycle::wait},
    {"read_profile_photo", "callback", Lifecycle::none},
    {"record_activity_batch", "one-way", Lifecycle::fail_fast},
    {"query_time", "callback", Lifecycle::wait},
    {"query_focus", "callback", Lifecycle::wait},
    {"read_blocker_statistics", "callback", Lifecycle::wait},
    {"save_blocker_statistics", "callback", Lifecycle::wait},
    {"save_blocker_site_preferences", "callback", Lifecycle::wait},
    {"userscript_catalog_load", "reply", Lifecycle::wait},
    {"userscript_catalog_mutation", "reply", Lifecycle::wait},
    {"load_page_permissions", "callback", Lifecycle::wait},
    {"mutate_page_permissions", "callback", Lifecycle::wait},
    {"download_profiles", "callback", Lifecycle::none},
    {"download_command", "callback", Lifecycle::none},
    {"read_application_setting", "reply", Lifecycle::none},
    {"read_application_setting_value", "reply", Lifecycle::none},
    {"history_suggestions", "reply", Lifecycle::none},
    {"record_search_query", "one-way", Lifecycle::none},
    {"history_page", "reply", Lifecycle::none},
    {"forget_history_urls", "reply", Lifecycle::none},
    {"import_history", "reply 60", Lifecycle::none},
    {"import_favicons", "reply 60", Lifecycle::none},
    {"bookmark_command", "reply import", Lifecycle::none},
    {"bookmark_change_command", "reply import", Lifecycle::none},
    {"extension_history", "reply", Lifecycle::none},
    {"clear_history", "reply", Lifecycle::none},
    {"dispose_session_backup", "callback", Lifecycle::none},
    {"site_origins", "callback", Lifecycle::none},
    {"list_chats", "reply", Lifecycle::none},
    {"read_chat", "reply", Lifecycle::none},
    {"save_chat", "reply", Lifecycle::none},
    {"delete_chat", "reply", Lifecycle::none},
    {"clear_chats", "reply", Lifecycle::none},
    {"list_zoom_levels", "reply", Lifecycle::none},
    {"save_zoom_level", "reply", Lifecycle::none},
    {"popup_sites", "reply", Lifecycle::none},
    {"app_link_sites", "reply", Lifecycle::none},
    {"set_app_link_site", "reply", Lifecycle::none},
    {"download_sites", "reply", Lifecycle::none},
    {"set_download_site", "reply", Lifecycle::none},
    {"set_popup_site", "reply", Lifecycle::none},
    {"amend_visit_title", "one-way", Lifecycle::none},
    {"favicon_age", "reply", Lifecycle::none},
    {"read_favicon_with_age", "reply", Lifecycle::none},
    {"save_favicon", "one-way", Lifecycle::none},
    {"forget_page_favicon", "one-way", Lifecycle::none},
    {"read_favicon", "reply", Lifecycle::none},
    {"read_favicons", "reply", Lifecycle::none},
    {"reconcile_deletion_journal", "reply", Lifecycle::none},
    {"authorize_profile_deletion", "reply deadline", Lifecycle::none},
    {"finalize_profile_deletion", "reply deadline", Lifecycle::none},
    {"agent_audit_append", "callback", Lifecycle::fail_fast},
    {"flush_pending_writes", "reply deadline", Lifecycle::control},
    {"shutdown_store", "reply deadline", Lifecycle::control},
};

// Folds two fields into one word. Who answers is decided first, and the wait counts only for a
// plain reply: a callback kind gives "callback" whatever its wait is, while a reply with
// sixty_for_import gives "reply import".
std::string answer_form(const StoreCommandInfo& info) {
  switch (info.answered_by) {
    case AnsweredBy::callback:
      return "callback";
    case AnsweredBy::caller_reply:
      return "caller";
    case AnsweredBy::one_way:
      return "one-way";
    case AnsweredBy::reply:
      break;
  }
  // Reached only for AnsweredBy::reply; the other forms have returned above.
  switch (info.wait) {
    case ReplyWait::two_seconds:
      // Two seconds is the ordinary wait and gets the bare word; the other waits are spelled out.
      return "reply";
    case ReplyWait::sixty_seconds:
      return "reply 60";
    case ReplyWait::sixty_for_import:
      return "reply import";
    case ReplyWait::caller_deadline:
      return "reply deadline";
    case ReplyWait::none:
      break;
  }
  // No row of the table holds this text, so a reply kind without a wait fails the comparison
  // instead of passing for some other form.
  return "?";
}

TEST(StoreCommandCatalogue, EveryKindInOrderWithItsAnswerFormAndLifecycleClass) {
  // A kind added without its row, or a row without its kind, stops the build. The loop below
  // indexes the table by the catalogue's positions and relies on the two being equally long.
  static_assert(std::size(kKindRows) == kStoreCommandKindCount);
  const auto kinds = all_store_command_kinds();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto& info = store_command_info(kinds[i]);
    SCOPED_TRACE(kKindRows[i].name);
    // The kinds are numbered from 0 without gaps, in the order they are listed; the table's use of
    // positions rests on this.
    EXPECT_EQ(static_cast<std::size_t>(kinds[i]), i);
    EXPECT_EQ(info.name, kKindRows[i].name);
    EXPECT_EQ(answer_form(info), kKindRows[i].answer);
    EXPECT_EQ(info.lifecycle, kKindRows[i].lifecycle);
    // Only the control kinds and the deletion journal's reconciliation go without the flush first.
    EXPECT_EQ(info.flush_exempt, kinds[i] == K::flush_pending_writes || kinds[i] == K::shutdown_store ||
                                     kinds[i] == K::reconcile_deletion_journal);
  }
}

TEST(StoreCommandCatalogue, EachStoragePortPositionForwardsToItsKind) {
  // A run of neighbouring port positions and the kinds they forward to.
  struct Span {
    // Position of the run's first kind, counted from 1.
    std::size_t first;
    std::initializer_list<K> kinds;
  };
  // A kind may stand at several positions, because different operations can share one command:
  // positions 10 and 11 both forward to flush_pending_writes, and record_activity_batch stands at
  // 42, 44 and 45 with query_time between them.
  const Span spans[] = {
      {1, {K::work_store_call}},
      {2, {K::import_media_resource, K::resource_request}},
      {4, {K::list_profile_avatars, K::save_profile_avatar, K::read_profile_photo}},
      {7, {K::list_note_resources, K::delete_note_resources}},
      {9, {K::queue_session_snapshot}},
      {10, {K::flush_pending_writes, K::flush_pending_writes}},
      {12, {K::shutdown_store}},
      {13, {K::load_session_for_restore, K::set_aside_unrestorable_session}},
      {15, {K::set_profile_blocker_enabled, K::reconcile_profile_blocker_preference}},
      {17, {K::read_blocker_site_preferences, K::save_blocker_site_preferences}},
      {19, {K::userscript_catalog_load, K::userscript_catalog_mutation}},
      {21, {K::load_page_permissions, K::mutate_page_permissions}},
      {23, {K::download_profiles, K::download_command}},
      {25, {K::record_history_visit}},
      {26, {K::read_application_setting, K::read_application_setting_value}},
      {28, {K::write_application_setting}},
      {29, {K::record_search_query, K::history_suggestions}},
      {31, {K::history_page, K::history_page}},
      {33, {K::forget_history_urls, K::forget_history_urls}},
      {35, {K::import_history, K::import_favicons}},
      {37, {K::bookmark_command, K::bookmark_change_command}},
      {39, {K::extension_history}},
      {40, {K::read_blocker_statistics, K::save_blocker_statistics}},
      {42, {K::record_activity_batch, K::query_time, K::record_activity_batch, K::record_activity_batch}},
      {46, {K::query_focus}},
      {47, {K::clear_history, K::clear_history}},
      {49, {K::dispose_session_backup, K::site_origins}},
      {51,
       {K::amend_visit_title, K::favicon_age, K::save_favicon, K::read_favicon, K::forget_page_favicon,
        K::read_favicon_with_age, K::read_favicons}},
      {58, {K::list_zoom_levels, K::save_zoom_level}},
      {60, {K::list_chats, K::read_chat, K::save_chat, K::delete_chat, K::clear_chats}},
      {65, {K::popup_sites, K::set_popup_site}},
      {67, {K::app_link_sites, K::set_app_link_site}},
      {69, {K::download_sites, K::set_download_site}},
      {71, {K::reconcile_deletion_journal}},
      {72, {K::authorize_profile_deletion, K::finalize_profile_deletion}},
  };
  const auto port = app_store_port_kinds();
  // Runs through the port once, counted from 1 like the spans, which is why the lookup below
  // subtracts 1.
  std::size_t next = 1;
  for (const auto& span : spans) {
    // Each run has to start where the one before it ended. The run at 2 holds two kinds, so the
    // next must say 4; a gap or an overlap ends the test here instead of shifting the comparisons
    // that follow.
    ASSERT_EQ(span.first, next);
    for (const auto kind : span.kinds) {
      // Names the port position in a failure, which the kind alone would not give when it occurs
      // more than once.
      SCOPED_TRACE(next);
      EXPECT_EQ(port[next - 1], kind);
      ++next;
    }
  }
  // The last run starts at 72 and holds two kinds, so next ends at 74 and the port must have 73
  // operations. Without this, positions after the last run would go unnoticed.
  EXPECT_EQ(next - 1, kAppStorePortOperationCount);
  // The agent-work and audit kinds go through their submission operations, not the port.
  for (const auto kind : {K::agent_work_operation, K::agent_work_result, K::agent_audit_append}) {
    // Searches the whole port, so one of these kinds is found at whatever position it turns up.
    EXPECT_EQ(std::count(port.begin(), port.end(), kind), 0);
  }
}

TEST(StoreCommandCatalogue, PermitGroupsAndTheirLimits) {
  // Calls and resources of the Work store are in separate groups. Their limits are both 4, but the
  // permits are not shared between them.
  EXPECT_EQ(store_command_info(K::work_store_call).permit, PermitGroup::work_multiplexer);
  EXPECT_EQ(store_command_info(K::resource_request).permit, PermitGroup::work_resource);
  // In the same group as resource_request, so imports and other resource requests draw on the same
  // four permits.
  EXPECT_EQ(store_command_info(K::import_media_resource).permit, PermitGroup::work_resource);
  EXPECT_EQ(store_command_info(K::agent_work_result).permit, PermitGroup::agent_work);
  EXPECT_EQ(store_command_info(K::agent_audit_append).permit, PermitGroup::agent_audit);
  EXPECT_EQ(store_command_info(K::mutate_page_permissions).permit, PermitGroup::page_permission);
  // The limit belongs to the group, not to the kind, so giving a kind another group also changes
  // how many permits it competes for. Audit appends get 8 and page permissions 16, against 4 for
  // each of the other groups here.
  EXPECT_EQ(permit_limit(PermitGroup::work_resource), 4u);
  EXPECT_EQ(permit_limit(PermitGroup::work_multiplexer), 4u);
  EXPECT_EQ(permit_limit(PermitGroup::agent_work), 4u);
  EXPECT_EQ(permit_limit(PermitGroup::agent_audit), 8u);
  EXPECT_EQ(permit_limit(PermitGroup::page_permission), 16u);
}

}  // namespace command_catalogue_test
}  // namespace nomvel::store
