#pragma once
// The application core's storage port on the desktop. It owns the storage actor's one client; each operation is one
// call of the store's request function for it and answers what that function answers on failure, so the port adds
// no rule of its own. Operations the core does not call are the interface's refusing defaults.

#include <memory>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/extension_data.hpp"
#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/store/hub/work_call.hpp"

namespace nomvel::store {
class StoreClient;
}

namespace nomvel::desktop {

// A Work requester the store can answer. The shell only ever refuses through the sink; the store's answer comes
// here once, on the storage actor's thread, with the context that travelled with the request (its handles are held
// until the answer is given).
class WorkStoreAnswerSink : public app::WorkStoreRequester {
 public:
  virtual void answered(store::WorkCallAnswer answer, const app::WorkStoreReplyContext& context) = 0;
};

class StoreClientPort final : public app::AppStorePort {
 public:
  explicit StoreClientPort(store::StoreClient client);
  ~StoreClientPort() override;
  StoreClientPort(const StoreClientPort&) = delete;
  StoreClientPort& operator=(const StoreClientPort&) = delete;

  // The client, for the store's own requests that the core does not make through the port.
  store::StoreClient& client() { return *client_; }

  // The store checks the call first; more than four calls in flight, or one it cannot take, are answered at once.
  void run_resource_call(core::ids::ProfileId profile, core::resources::ResourceCall call,
                         app::ResourceCallCompletion done) override;
  void admit_media(core::ids::ProfileId profile, core::resources::MediaImportRequest admission,
                   app::ResourceCallCompletion done) override;
  // The store's admission code. A requester that is not a `WorkStoreAnswerSink` could never hear the answer, so
  // its request is not sent (code 0); a request without a requester is stored and its answer dropped.
  std::uint8_t store_work_request(core::ids::ProfileId profile, const core::work::store::WorkStoreRequest& request,
                                  app::WorkStoreReplyContext& context) override;
  std::vector<std::pair<core::ids::ProfileId, app::ProfileAvatar>> list_profile_avatars() override;
  void save_profile_avatar(core::ids::ProfileId profile, app::ProfileAvatar avatar, app::ProfilePhoto photo,
                           std::move_only_function<void(bool)> done) override;
  void read_profile_photo(core::ids::ProfileId profile,
                          std::move_only_function<void(std::optional<std::vector<std::uint8_t>>)> respond) override;
  std::optional<std::vector<app::StoredSiteZoom>> list_site_zoom_levels(core::ids::ProfileId profile) override;
  // The store's time and focus queries, waited for on the calling thread (the store reader's).
  std::optional<app::StoredTimeReport> read_time_report(core::ids::ProfileId profile,
                                                        const core::TimeReportRequest& request) override;
  std::optional<std::vector<app::StoredFocusDay>> read_focus_days(std::int64_t start_day, std::uint32_t days) override;
  bool record_time_batch(core::ids::ProfileId profile, const std::vector<core::TimeBucket>& batch,
                         std::int64_t retain_from_hour) override;
  bool record_focus_session(const core::FocusFinished& record, std::int64_t day, bool completed) override;
  bool clear_time_records(core::ids::ProfileId profile, std::optional<std::int64_t> from_hour) override;
  bool load_blocked_tallies(core::ids::ProfileId profile,
                            std::move_only_function<void(std::optional<app::BlockedTallyDays>)> done) override;
  bool save_blocked_tallies(core::ids::ProfileId profile, const app::BlockedTallyDays& tallies,
                            std::shared_ptr<app::BlockedSaveTicket> ticket) override;
  bool save_site_zoom_level(core::ids::ProfileId profile, std::string_view site, std::optional<std::uint16_t> percent,
                            std::int64_t updated_at) override;
  std::optional<std::string> read_application_setting(std::string_view key) override;
  std::expected<std::optional<std::string>, app::ApplicationSettingReadFailure> read_application_setting_value(
      std::string_view key) override;
  bool write_application_setting(std::string_view key, std::string_view value) override;
  bool flush_application_settings(platform::Clock::time_point deadline) override;
  void save_session_snapshot(const core::BoundedSessionState& session) override;
  std::optional<std::vector<core::ids::ProfileId>> read_profile_deletion_journal() override;
  std::optional<std::vector<app::DeletionJournalRecord>> load_deletion_journal() override;
  std::uint8_t commit_profile_deletion(core::ids::ProfileId profile, core::BoundedSessionState session,
                                       platform::Clock::time_point deadline) override;
  std::uint8_t complete_profile_deletion(core::ids::ProfileId profile, platform::Clock::time_point deadline) override;
  app::StoredSessionLoad load_authoritative_session() override;
  std::optional<app::StoredSessionLoad> set_session_aside() override;
  std::expected<std::vector<app::HistoryPageVisit>, app::HistoryPageReadFailure> read_history_export_page(
      core::ids::ProfileId profile, const app::HistoryPageQuery& query) override;
  std::optional<std::uint64_t> forget_history_urls(core::ids::ProfileId profile,
                                                   const std::vector<std::string>& urls) override;
  std::optional<std::uint64_t> remove_history_visits(core::ids::ProfileId profile,
                                                     std::optional<std::int64_t> since) override;
  std::optional<app::StoredIcon> read_stored_icon(core::ids::ProfileId profile,
                                                  std::string_view page_or_origin) override;
  // The store's batch read names no fetch time: its icons carry an age of 0.
  std::vector<app::StoredPageIcon> read_stored_icons(core::ids::ProfileId profile,
                                                     const std::vector<std::string>& pages) override;
  // The store's address suggestions for the text: remembered searches first, then ranked history pages. They are
  // no rows of the history list, so each carries the row id 0.
  std::vector<app::HistoryPageVisit> search_history_records(core::ids::ProfileId profile, std::string_view text,
                                                            std::uint32_t limit) override;
  // Removes the chats updated from `since` on (all without it) ahead of the visits; the count is not used.
  void begin_history_removal(core::ids::ProfileId profile, std::optional<std::int64_t> since) override;
  // The store collects what it keeps of the site (its origins in history and icons); the completion is true only
  // when that collection reached every record.
  bool forget_stored_site(core::ids::ProfileId profile, std::string_view site,
                          app::StoreDoneCompletion completion) override;
  void record_history_visit(core::ids::ProfileId profile, std::string_view url, std::string_view title) override;
  bool update_history_title(core::ids::ProfileId profile, std::string_view url, std::string_view title) override;
  // The front-end's bookmark calls, as store bookmark commands (desktop/src/bookmark_calls.cpp).
  app::BookmarkStoreAnswer run_bookmark_call(core::ids::ProfileId profile, const app::BookmarkStoreCall& call) override;
  std::optional<std::string> export_bookmarks(core::ids::ProfileId profile) override;
  // Bookmarks go into a folder of their own; kept sites are the shell's, never the store's.
  app::BrowserImportStoreAnswer apply_browser_import(core::ids::ProfileId profile,
                                                     const app::BrowserImportRecord& record) override;
  bool stop_storage_actor(platform::Clock::time_point deadline) override;
  bool storage_durability_preflight(platform::Clock::time_point deadline) override;
  std::uint8_t terminate_storage(platform::Clock::time_point deadline) override;
  bool dispose_session_backup(core::ids::ProfileId profile, app::StoreDoneCompletion completion) override;
  void put_favicon(core::ids::ProfileId profile, std::string_view key, std::string_view media_type,
                   std::span<const std::uint8_t> bytes) override;
  void delete_favicon(core::ids::ProfileId profile, std::string_view key) override;
  bool record_search_query(core::ids::ProfileId profile, std::string query, std::string url) override;
  bool load_blocker_site_preferences(core::ids::ProfileId profile, app::BlockerSitesLoadReply reply) override;
  bool save_blocker_site_preferences(core::ids::ProfileId profile, std::int64_t expected_revision,
                                     app::SharedSitePreferences preferences, app::BlockerSitesSaveReply reply) override;
  bool write_blocker_preference(core::ids::ProfileId profile, std::uint64_t expected_revision, bool enabled,
                                app::BlockerPreferenceCompletion completion) override;
  bool read_blocker_preference(core::ids::ProfileId profile, app::BlockerPreferenceCompletion completion) override;
  std::optional<std::vector<std::string>> load_popup_sites(core::ids::ProfileId profile) override;
  bool save_popup_site(core::ids::ProfileId profile, std::string_view origin, bool allowed) override;
  std::optional<std::vector<app::StoredDownloadSite>> load_download_sites(core::ids::ProfileId profile) override;
  bool save_download_site(core::ids::ProfileId profile, std::string_view origin, std::optional<bool> allowed) override;
  std::optional<std::vector<app::StoredAppLinkSite>> load_app_link_sites(core::ids::ProfileId profile) override;
  bool save_app_link_site(core::ids::ProfileId profile, std::string_view origin, std::string_view scheme,
                          bool allowed) override;
  bool load_page_permission_decisions(core::ids::ProfileId profile, app::PagePermissionLoadReply reply) override;
  bool remember_page_permission_decisions(core::ids::ProfileId profile, std::int64_t revision,
                                          std::span<const core::PagePermissionChange> changes,
                                          app::PagePermissionWriteReply reply) override;
  bool save_page_permission_change(core::ids::ProfileId profile, std::int64_t revision,
                                   const core::PagePermissionChange& change,
                                   app::PagePermissionWriteReply reply) override;
  // The address forms 0 to 7 are the store's extension history requests of those numbers, a removal (5 to 7) only
  // when the request says it changes data; the body holds the arguments as a JSON object ("text", "start", "end",
  // "maxResults", "url"; empty for none) and the answer comes back as one. A removal's answer is also its change.
  // The worker forms have no store operation: they get the failure result.
  app::ExtensionStoreResult run_extension_data_request(core::ids::ProfileId profile, std::uint64_t request_id,
                                                       const app::ExtensionStoreRequest& request,
                                                       bool report_change) override;

 private:
  std::unique_ptr<store::StoreClient> client_;
};

}  // namespace nomvel::desktop
