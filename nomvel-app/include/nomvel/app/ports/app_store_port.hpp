#pragma once
// The application core's way to storage; the store reader runs its read jobs against it.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/ports/blocked_counts.hpp"
#include "nomvel/app/ports/browsing_data.hpp"
#include "nomvel/app/ports/composition_port.hpp"
#include "nomvel/app/ports/extension_data.hpp"
#include "nomvel/app/ports/profile_avatar.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/permissions.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::core {
struct BoundedSessionState;
struct FocusFinished;
struct TimeBucket;
struct PagePermissionChange;
struct TimeReportRequest;
}  // namespace nomvel::core
namespace nomvel::core::blocker {
struct SitePreferencesWire;
}  // namespace nomvel::core::blocker
namespace nomvel::core::work::store {
class WorkStoreRequest;
}  // namespace nomvel::core::work::store

namespace nomvel::app {

struct StoredSessionLoad;  // nomvel/app/ports/stored_session.hpp
struct BookmarkStoreCall;  // nomvel/app/ports/library_store.hpp
struct BookmarkStoreAnswer;
struct BrowserImportRecord;
struct BrowserImportStoreAnswer;

// One visit of a history page, newest first within the page.
struct HistoryPageVisit {
  std::int64_t id = 0;  // the cursor of the next page
  std::string url;
  std::string title;
  std::int64_t visited_at = 0;  // Unix seconds
  friend bool operator==(const HistoryPageVisit&, const HistoryPageVisit&) = default;
};

// Which visits a history page holds: those matching `text` (blank: all), visited at or after `since`, with a row id
// below `before`, at most `limit`.
struct HistoryPageQuery {
  std::string text;
  std::optional<std::int64_t> since;   // Unix seconds
  std::optional<std::int64_t> before;  // row id
  std::uint32_t limit = 0;
};

// Why a history page read gave nothing, as the store's client tells it.
enum class HistoryPageReadFailure : std::uint8_t {
  refused = 0,      // the arguments were refused before sending
  not_served = 1,   // the reply was dropped
  unreachable = 2,  // the command could not be handed to the storage actor
  timed_out = 3,    // no answer within the store's wait
};

// Why an application setting read gave no answer.
enum class ApplicationSettingReadFailure : std::uint8_t {
  failed = 0,     // the key was refused or the store failed
  timed_out = 1,  // no answer within the store's wait
};

// An icon as stored: its media type, its pixel data and how long ago it was fetched.
// One site's stored zoom level.
// Time in milliseconds on web pages (every place but the empty one) and in Work (the empty place).
struct StoredTimeTotals {
  std::int64_t browse_ms = 0;
  std::int64_t work_ms = 0;
  friend bool operator==(const StoredTimeTotals&, const StoredTimeTotals&) = default;
};
struct StoredTimePlace {
  std::string place;
  std::int64_t spent_ms = 0;
  std::int64_t opens = 0;
  std::vector<std::int64_t> series;  // per bucket, for the leading places only
  friend bool operator==(const StoredTimePlace&, const StoredTimePlace&) = default;
};
// A time report: the totals per bucket, the same span just before, and the leading places.
struct StoredTimeReport {
  std::vector<StoredTimeTotals> buckets;
  StoredTimeTotals previous;
  std::vector<StoredTimePlace> places;
  friend bool operator==(const StoredTimeReport&, const StoredTimeReport&) = default;
};
// Focus on one local day.
struct StoredFocusDay {
  std::int64_t day = 0;
  std::int64_t focused_ms = 0;
  std::int64_t sessions = 0;
  std::int64_t completed = 0;
  friend bool operator==(const StoredFocusDay&, const StoredFocusDay&) = default;
};

struct StoredSiteZoom {
  std::string site;
  std::uint16_t percent = 0;
  std::int64_t updated_at = 0;  // Unix seconds
  friend bool operator==(const StoredSiteZoom&, const StoredSiteZoom&) = default;
};

struct StoredIcon {
  std::string content_type;
  std::vector<std::uint8_t> pixels;
  std::int64_t age_seconds = 0;
  friend bool operator==(const StoredIcon&, const StoredIcon&) = default;
};
struct StoredPageIcon {
  std::string page;
  StoredIcon icon;
  friend bool operator==(const StoredPageIcon&, const StoredPageIcon&) = default;
};

// What a page observation made for a Work request carries; the observation port's own.
class WorkObservation {
 public:
  virtual ~WorkObservation() = default;
};

// The requester's one-shot answer to a Work store request. The store answers through the concrete sink it knows; the
// shell only ever refuses.
class WorkStoreReplySink {
 public:
  virtual ~WorkStoreReplySink() = default;
  virtual void refuse(std::uint8_t code) = 0;
};

// What travels with a Work request to the store so that its answer finds the requester.
struct WorkStoreReplyContext {
  std::unique_ptr<WorkStoreReplySink> reply;
  std::shared_ptr<void> handles;
  std::shared_ptr<void> runtime;
  bool mutating = false;
  // A copy of a read request the answer is matched against.
  std::shared_ptr<const core::work::store::WorkStoreRequest> request;
};

using SharedSitePreferences = std::shared_ptr<const core::blocker::SitePreferencesWire>;
// The profile's saved site preferences; null when they could not be loaded.
using BlockerSitesLoadReply = std::move_only_function<void(SharedSitePreferences)>;

// How the store answered a save of site preferences.
enum class BlockerSitesSaveResult : std::uint8_t {
  Stored = 0,          // the preferences sent are stored
  StoredOther = 1,     // another writer's preferences are stored, and given back
  ReloadWanted = 2,    // whether anything was stored is unknown: the stored preferences are to be read again
  Refused = 3,
};
struct BlockerSitesSaveAnswer {
  BlockerSitesSaveResult result = BlockerSitesSaveResult::Refused;
  SharedSitePreferences preferences;  // Stored, StoredOther
};
using BlockerSitesSaveReply = std::move_only_function<void(BlockerSitesSaveAnswer)>;

// The store's answer to a write or a read of a profile's blocker on/off preference, with the revision and value it
// now holds. A write answers kinds 0 to 5 (a written reply carries the expected revision plus 1); a read answers
// kind 6, whose `enabled` is the stored value (0 or 1), 2 when the profile has none, 3 or 4 for a transient failure.
namespace blocker_preference_reply {
inline constexpr std::uint8_t kWritten = 0;
inline constexpr std::uint8_t kConflict = 1;
inline constexpr std::uint8_t kRefused = 2;
inline constexpr std::uint8_t kFailed = 3;
inline constexpr std::uint8_t kOutcomeUnknown = 4;
inline constexpr std::uint8_t kReconciliationFailed = 5;
inline constexpr std::uint8_t kRead = 6;
inline constexpr std::uint8_t kReadNotFound = 2;
inline constexpr std::uint8_t kReadTransient = 3;
}  // namespace blocker_preference_reply
struct BlockerPreferenceReply {
  std::uint8_t kind = blocker_preference_reply::kFailed;
  core::ids::ProfileId profile;
  std::uint64_t revision = 0;
  std::uint8_t enabled = 0;
  friend bool operator==(const BlockerPreferenceReply&, const BlockerPreferenceReply&) = default;
};
using BlockerPreferenceCompletion = std::move_only_function<void(BlockerPreferenceReply)>;

// How the store answered a write of durable page-permission decisions.
enum class PagePermissionWriteResult : std::uint8_t {
  Written = 0,
  CompetingChange = 1,  // storage already held another change of those grants
  OutcomeUnknown = 2,   // the commit failed: storage may or may not hold the decisions
  StorageFailed = 3,
  Refused = 4,
};
using PagePermissionWriteReply = std::move_only_function<void(PagePermissionWriteResult)>;

// Why a read of the page-permission catalog gave none: the profile could not be read (not registered or degraded),
// the read failed, or storage did not admit it.
enum class PagePermissionReadFailure : std::uint8_t { ProfileUnreadable, ReadFailed, NotAdmitted };
using PagePermissionLoad = std::expected<core::PagePermissionCatalog, PagePermissionReadFailure>;
using PagePermissionLoadReply = std::move_only_function<void(PagePermissionLoad)>;

struct StoredDownloadSite {
  std::string origin;
  bool allowed = false;
  friend bool operator==(const StoredDownloadSite&, const StoredDownloadSite&) = default;
};
struct StoredAppLinkSite {
  std::string origin;
  std::string scheme;
  friend bool operator==(const StoredAppLinkSite&, const StoredAppLinkSite&) = default;
};

using ResourceCallCompletion = std::move_only_function<void(core::resources::ResourceResponse)>;

// A record of the profile deletion journal: the profile and whether the page engine's data of it was already erased.
struct DeletionJournalRecord {
  core::ids::ProfileId profile;
  std::uint8_t native_erased = 0;
  friend bool operator==(const DeletionJournalRecord&, const DeletionJournalRecord&) = default;
};

// The storage termination's answers.
inline constexpr std::uint8_t kStorageTerminationRefused = 0;
inline constexpr std::uint8_t kStorageTerminationProven = 1;
inline constexpr std::uint8_t kStorageTerminationNotProven = 2;

class AppStorePort : public CompositionPort {
 public:
  // A resource call of a profile (tasks, notes, objects, media): storage checks and runs it and answers `done` once,
  // with its result or an error; a call it cannot take is answered at once. A port without resources answers
  // "unavailable".
  virtual void run_resource_call(core::ids::ProfileId profile, core::resources::ResourceCall call,
                                 ResourceCallCompletion done) {
    static_cast<void>(profile);
    static_cast<void>(call);
    done(core::resources::response::Error{core::resources::ResourceError::Unavailable});
  }
  // A media admission of a profile (imported or remote media): storage keeps the media and answers `done` once with
  // its resource record or an error, as above.
  virtual void admit_media(core::ids::ProfileId profile, core::resources::MediaImportRequest admission,
                           ResourceCallCompletion done) {
    static_cast<void>(profile);
    static_cast<void>(admission);
    done(core::resources::response::Error{core::resources::ResourceError::Unavailable});
  }

  // Checks the request and queues it to the storage actor with `context` (taken only when 9 is answered): 9 admitted,
  // the check's code, 5 closing or over the request limit, 6 shut, 1 refused by the storage actor. A port without a
  // storage actor is shut.
  virtual std::uint8_t store_work_request(core::ids::ProfileId profile,
                                          const core::work::store::WorkStoreRequest& request,
                                          WorkStoreReplyContext& context) {
    static_cast<void>(profile);
    static_cast<void>(request);
    static_cast<void>(context);
    return 6;
  }

  // Every saved profile picture; empty on any failure or when no answer came within the store's two seconds.
  virtual std::vector<std::pair<core::ids::ProfileId, ProfileAvatar>> list_profile_avatars() { return {}; }
  // Stores the profile's picture (its photo with the photo style); nobody waits. `done` is called once: true when
  // the store saved it, false on failure or when the store did not take the command. A port without pictures
  // refuses at once.
  virtual void save_profile_avatar(core::ids::ProfileId profile, ProfileAvatar avatar, ProfilePhoto photo,
                                   std::move_only_function<void(bool)> done) {
    static_cast<void>(profile);
    static_cast<void>(avatar);
    static_cast<void>(photo);
    done(false);
  }
  // Reads the profile's photo and answers `respond` once (none when there is none).
  virtual void read_profile_photo(core::ids::ProfileId profile,
                                  std::move_only_function<void(std::optional<std::vector<std::uint8_t>>)> respond) {
    static_cast<void>(profile);
    respond(std::nullopt);
  }

  // A profile's stored site zoom levels; nothing when the store could not list them. A port that keeps no zoom
  // levels lists none.
  virtual std::optional<std::vector<StoredSiteZoom>> list_site_zoom_levels(core::ids::ProfileId profile) {
    static_cast<void>(profile);
    return std::nullopt;
  }
  // Sets the site's percent, or removes the site when there is none; whether the store did it. A port that keeps no
  // zoom levels refuses.
  virtual bool save_site_zoom_level(core::ids::ProfileId profile, std::string_view site,
                                    std::optional<std::uint16_t> percent, std::int64_t updated_at) {
    static_cast<void>(profile);
    static_cast<void>(site);
    static_cast<void>(percent);
    static_cast<void>(updated_at);
    return false;
  }

  // The profile's time report (after the time the store still had queued for it); nothing when the store could not
  // answer. A port that keeps no time answers nothing.
  virtual std::optional<StoredTimeReport> read_time_report(core::ids::ProfileId profile,
                                                           const core::TimeReportRequest& request) {
    static_cast<void>(profile);
    static_cast<void>(request);
    return std::nullopt;
  }
  // The local days from `start_day` on, `days` of them, that have focus sessions, ascending; nothing when the store
  // could not answer.
  virtual std::optional<std::vector<StoredFocusDay>> read_focus_days(std::int64_t start_day, std::uint32_t days) {
    static_cast<void>(start_day);
    static_cast<void>(days);
    return std::nullopt;
  }
  // Queues a profile's hourly time for the store, which keeps its hours from `retain_from_hour` on; whether the store
  // admitted it. A port that keeps no time refuses.
  virtual bool record_time_batch(core::ids::ProfileId profile, const std::vector<core::TimeBucket>& batch,
                                 std::int64_t retain_from_hour) {
    static_cast<void>(profile);
    static_cast<void>(batch);
    static_cast<void>(retain_from_hour);
    return false;
  }
  // Clears the profile's tracked time, all of it or from the local hour `from_hour` on; whether the store admitted
  // it. A port that keeps no time refuses.
  virtual bool clear_time_records(core::ids::ProfileId profile, std::optional<std::int64_t> from_hour) {
    static_cast<void>(profile);
    static_cast<void>(from_hour);
    return false;
  }
  // Queues a finished focus session for the store under its local day (`completed`: it ran out by itself rather than
  // being stopped); whether the store admitted it. A port that keeps no time refuses.
  virtual bool record_focus_session(const core::FocusFinished& record, std::int64_t day, bool completed) {
    static_cast<void>(record);
    static_cast<void>(day);
    static_cast<void>(completed);
    return false;
  }

  // The profile's stored blocked-request tallies, or nothing when none are stored or they cannot be read; `done` is
  // called exactly once, on any thread, when the request was taken. Whether it was taken. A port that keeps no
  // tallies refuses.
  virtual bool load_blocked_tallies(core::ids::ProfileId profile,
                                    std::move_only_function<void(std::optional<BlockedTallyDays>)> done) {
    static_cast<void>(profile);
    static_cast<void>(done);
    return false;
  }
  // Stores the profile's tallies; storage sets the ticket to stored or failed once it is done. Whether the request was
  // taken (a refused one leaves the ticket running). A port that keeps no tallies refuses.
  virtual bool save_blocked_tallies(core::ids::ProfileId profile, const BlockedTallyDays& tallies,
                                    std::shared_ptr<BlockedSaveTicket> ticket) {
    static_cast<void>(profile);
    static_cast<void>(tallies);
    static_cast<void>(ticket);
    return false;
  }

  // The stored text of an application setting: nothing when there is no value, the key is refused or no answer came
  // within the store's two seconds. A port that does not serve settings answers nothing.
  virtual std::optional<std::string> read_application_setting(std::string_view key) {
    static_cast<void>(key);
    return std::nullopt;
  }
  // The same read with a failure kept apart from "no value", for answers that must not take one for the other (a
  // switch the person turned off). The store's port answers failed for a refused key or a failed read and timed out
  // when no answer came within its two seconds; a port that cannot tell them apart answers through the read above.
  virtual std::expected<std::optional<std::string>, ApplicationSettingReadFailure> read_application_setting_value(
      std::string_view key) {
    return read_application_setting(key);
  }

  // Buffers an application setting for the store to write: false when the store refuses the key or value, or is
  // stopping. A port that does not serve settings refuses.
  virtual bool write_application_setting(std::string_view key, std::string_view value) {
    static_cast<void>(key);
    static_cast<void>(value);
    return false;
  }
  // Writes the buffered settings now, waiting at most until `deadline`: whether that was confirmed.
  virtual bool flush_application_settings(platform::Clock::time_point deadline) {
    static_cast<void>(deadline);
    return false;
  }

  // Hands the session over to be written; nobody waits for the answer. A port that does not store sessions drops it.
  virtual void save_session_snapshot(const core::BoundedSessionState& session) { static_cast<void>(session); }

  // What the shell reads once at start (defined with the session types; a port that does not store sessions refuses
  // each). The profiles whose deletion had begun: none when storage cannot give them.
  virtual std::optional<std::vector<core::ids::ProfileId>> read_profile_deletion_journal();
  // The deletion journal's unfinished records, the reply awaited at most two seconds; none when storage cannot give
  // it. A port that keeps only the profiles gives each with its engine data not yet erased.
  virtual std::optional<std::vector<DeletionJournalRecord>> load_deletion_journal();
  // Commits the session without the profile together with the profile's deletion authorisation (the journal record),
  // waiting at most until `deadline`: 0 or 1 committed, 4 a session that still holds the profile or fails its own
  // checks, 5 the deadline passed before the command got in, 6 no reply came (the outcome is unknown), 7 not
  // committed for now. A port without deletions never gets the command in.
  virtual std::uint8_t commit_profile_deletion(core::ids::ProfileId profile, core::BoundedSessionState session,
                                               platform::Clock::time_point deadline);
  // Completes and removes the profile's journal record once its data is gone: 0 completed, 2 the deadline passed
  // before the command could be queued, 3 no reply before the deadline, 4 not confirmed. A port without deletions
  // never queues it.
  virtual std::uint8_t complete_profile_deletion(core::ids::ProfileId profile, platform::Clock::time_point deadline) {
    static_cast<void>(profile);
    static_cast<void>(deadline);
    return 2;
  }
  // The authoritative session; "unavailable" from a port that does not store sessions.
  virtual StoredSessionLoad load_authoritative_session();
  // Sets an unrestorable session aside and answers the load that follows: none when storage could not.
  virtual std::optional<StoredSessionLoad> set_session_aside();

  // Runs one bookmark call of the front-end on the profile's bookmarks; a port without bookmarks answers
  // unavailable.
  virtual BookmarkStoreAnswer run_bookmark_call(core::ids::ProfileId profile, const BookmarkStoreCall& call);
  // Adds the bookmarks or the history an import from another browser read to the profile; a port without them
  // refuses.
  virtual BrowserImportStoreAnswer apply_browser_import(core::ids::ProfileId profile,
                                                        const BrowserImportRecord& record);
  // The profile's bookmarks as an export file; none when they cannot be read.
  virtual std::optional<std::string> export_bookmarks(core::ids::ProfileId profile) {
    static_cast<void>(profile);
    return std::nullopt;
  }

  // One page of history rows continuing after the cursor. A port that does not serve history refuses.
  virtual std::expected<std::vector<HistoryPageVisit>, HistoryPageReadFailure> read_history_export_page(
      core::ids::ProfileId profile, const HistoryPageQuery& query) {
    static_cast<void>(profile);
    static_cast<void>(query);
    return std::unexpected(HistoryPageReadFailure::refused);
  }

  // Up to min(limit, 100) visits matching the text; empty on any failure.
  virtual std::vector<HistoryPageVisit> search_history_records(core::ids::ProfileId profile, std::string_view text,
                                                               std::uint32_t limit) {
    static_cast<void>(profile);
    static_cast<void>(text);
    static_cast<void>(limit);
    return {};
  }

  // The number of visits removed for 1 to 100 URLs; nothing on failure.
  virtual std::optional<std::uint64_t> forget_history_urls(core::ids::ProfileId profile,
                                                           const std::vector<std::string>& urls) {
    static_cast<void>(profile);
    static_cast<void>(urls);
    return std::nullopt;
  }

  // Announces a removal of the visits from `since` on (all without it); its answer is not used.
  virtual void begin_history_removal(core::ids::ProfileId profile, std::optional<std::int64_t> since) {
    static_cast<void>(profile);
    static_cast<void>(since);
  }
  // Removes the visits from `since` on (all without it): the number removed, or nothing when not taken.
  virtual std::optional<std::uint64_t> remove_history_visits(core::ids::ProfileId profile,
                                                             std::optional<std::int64_t> since) {
    static_cast<void>(profile);
    static_cast<void>(since);
    return std::nullopt;
  }

  // The stored icon of a page address or an icon origin; nothing when there is none or the text is not one of those.
  virtual std::optional<StoredIcon> read_stored_icon(core::ids::ProfileId profile, std::string_view page_or_origin) {
    static_cast<void>(profile);
    static_cast<void>(page_or_origin);
    return std::nullopt;
  }
  // The icons found for up to 512 pages in one read; empty for more texts or an unacceptable one. The batch names no
  // fetch time, so these icons' age is 0: it is not to be judged.
  virtual std::vector<StoredPageIcon> read_stored_icons(core::ids::ProfileId profile,
                                                        const std::vector<std::string>& pages) {
    static_cast<void>(profile);
    static_cast<void>(pages);
    return {};
  }

  // Records a visit of the address with the page's title; nobody waits for the answer. A port without history drops
  // it.
  virtual void record_history_visit(core::ids::ProfileId profile, std::string_view url, std::string_view title) {
    static_cast<void>(profile);
    static_cast<void>(url);
    static_cast<void>(title);
  }
  // Brings the title of the address's latest visit up to date: false when the store did not take it.
  virtual bool update_history_title(core::ids::ProfileId profile, std::string_view url, std::string_view title) {
    static_cast<void>(profile);
    static_cast<void>(url);
    static_cast<void>(title);
    return false;
  }

  // Stops the storage actor once every deferred write is written, waiting at most until `deadline`; whether that was
  // confirmed. A port without a storage actor never confirms.
  virtual bool stop_storage_actor(platform::Clock::time_point deadline) {
    static_cast<void>(deadline);
    return false;
  }
  // Proves the writes still pending durable, waiting at most until `deadline`. A port without storage proves nothing.
  virtual bool storage_durability_preflight(platform::Clock::time_point deadline) {
    static_cast<void>(deadline);
    return false;
  }
  // Ends the storage actor for good, waiting at most until `deadline`: `kStorageTerminationRefused` when the store
  // rejected the teardown, `kStorageTerminationProven`, any other value when the end was not proven in time. A port
  // that cannot tell a refusal answers with its actor's stop.
  virtual std::uint8_t terminate_storage(platform::Clock::time_point deadline) {
    return stop_storage_actor(deadline) ? kStorageTerminationProven : kStorageTerminationNotProven;
  }

  // Removes the profile's saved session backup: false when the port refused the request, else the completion tells
  // whether it was done. A port without session backups refuses.
  virtual bool dispose_session_backup(core::ids::ProfileId profile, StoreDoneCompletion completion) {
    static_cast<void>(profile);
    static_cast<void>(completion);
    return false;
  }
  // Forgets what the store keeps for one site: false when the site text is refused, else the completion tells
  // whether it was done.
  virtual bool forget_stored_site(core::ids::ProfileId profile, std::string_view site, StoreDoneCompletion completion) {
    static_cast<void>(profile);
    static_cast<void>(site);
    static_cast<void>(completion);
    return false;
  }
  // Remembers a query the person searched for, with the address it opened, in the profile's search history; nobody
  // waits for the store. False when it was not sent.
  virtual bool record_search_query(core::ids::ProfileId profile, std::string query, std::string url) {
    static_cast<void>(profile);
    static_cast<void>(query);
    static_cast<void>(url);
    return false;
  }
  // Stores a site icon under its key; nobody waits for the answer.
  virtual void put_favicon(core::ids::ProfileId profile, std::string_view key, std::string_view media_type,
                           std::span<const std::uint8_t> bytes) {
    static_cast<void>(profile);
    static_cast<void>(key);
    static_cast<void>(media_type);
    static_cast<void>(bytes);
  }
  // Removes the stored icon of a page key (an origin key's stays); nobody waits for the answer. A port without
  // icons drops it.
  virtual void delete_favicon(core::ids::ProfileId profile, std::string_view key) {
    static_cast<void>(profile);
    static_cast<void>(key);
  }
  // The profile's saved blocker site preferences: false when the store did not take the request (the reply is then
  // dropped uncalled), else the reply is called once, on any thread. A port without them never takes it.
  virtual bool load_blocker_site_preferences(core::ids::ProfileId profile, BlockerSitesLoadReply reply) {
    static_cast<void>(profile);
    static_cast<void>(reply);
    return false;
  }
  // Stores new site preferences over those of `expected_revision`; taken and answered as above.
  virtual bool save_blocker_site_preferences(core::ids::ProfileId profile, std::int64_t expected_revision,
                                             SharedSitePreferences preferences, BlockerSitesSaveReply reply) {
    static_cast<void>(profile);
    static_cast<void>(expected_revision);
    static_cast<void>(preferences);
    static_cast<void>(reply);
    return false;
  }
  // Writes the profile's blocker preference over the one stored at `expected_revision`: false when the store did
  // not take the request (the completion is then dropped uncalled), else the completion is called once, on any
  // thread. A port without it never takes it.
  virtual bool write_blocker_preference(core::ids::ProfileId profile, std::uint64_t expected_revision, bool enabled,
                                        BlockerPreferenceCompletion completion) {
    static_cast<void>(profile);
    static_cast<void>(expected_revision);
    static_cast<void>(enabled);
    static_cast<void>(completion);
    return false;
  }
  // Reads the profile's stored blocker preference; taken and answered as above.
  virtual bool read_blocker_preference(core::ids::ProfileId profile, BlockerPreferenceCompletion completion) {
    static_cast<void>(profile);
    static_cast<void>(completion);
    return false;
  }
  // Writes 1 to 4 checked page-permission changes into the profile's catalog as read at `revision`; taken and
  // answered as above.
  virtual bool remember_page_permission_decisions(core::ids::ProfileId profile, std::int64_t revision,
                                                  std::span<const core::PagePermissionChange> changes,
                                                  PagePermissionWriteReply reply) {
    static_cast<void>(profile);
    static_cast<void>(revision);
    static_cast<void>(changes);
    static_cast<void>(reply);
    return false;
  }
  // A profile's pop-up, download and app-link sites, each answered within the store's wait: none when they could
  // not be read. Saves answer whether the store holds the change; a port without the tables reads and saves none.
  virtual std::optional<std::vector<std::string>> load_popup_sites(core::ids::ProfileId profile) {
    static_cast<void>(profile);
    return std::nullopt;
  }
  virtual bool save_popup_site(core::ids::ProfileId profile, std::string_view origin, bool allowed) {
    static_cast<void>(profile);
    static_cast<void>(origin);
    static_cast<void>(allowed);
    return false;
  }
  virtual std::optional<std::vector<StoredDownloadSite>> load_download_sites(core::ids::ProfileId profile) {
    static_cast<void>(profile);
    return std::nullopt;
  }
  // No decision forgets the origin.
  virtual bool save_download_site(core::ids::ProfileId profile, std::string_view origin, std::optional<bool> allowed) {
    static_cast<void>(profile);
    static_cast<void>(origin);
    static_cast<void>(allowed);
    return false;
  }
  virtual std::optional<std::vector<StoredAppLinkSite>> load_app_link_sites(core::ids::ProfileId profile) {
    static_cast<void>(profile);
    return std::nullopt;
  }
  virtual bool save_app_link_site(core::ids::ProfileId profile, std::string_view origin, std::string_view scheme,
                                  bool allowed) {
    static_cast<void>(profile);
    static_cast<void>(origin);
    static_cast<void>(scheme);
    static_cast<void>(allowed);
    return false;
  }
  // Reads the profile's page-permission catalog; taken and answered as the blocker preferences above.
  virtual bool load_page_permission_decisions(core::ids::ProfileId profile, PagePermissionLoadReply reply) {
    static_cast<void>(profile);
    static_cast<void>(reply);
    return false;
  }
  // Writes one checked change over the catalog read at `revision`; taken and answered as above.
  virtual bool save_page_permission_change(core::ids::ProfileId profile, std::int64_t revision,
                                           const core::PagePermissionChange& change, PagePermissionWriteReply reply) {
    static_cast<void>(profile);
    static_cast<void>(revision);
    static_cast<void>(change);
    static_cast<void>(reply);
    return false;
  }
  // Runs an extension's data request against the store; with `report_change` the change it made comes back too. A
  // refused or unanswered request gives the failure result.
  virtual ExtensionStoreResult run_extension_data_request(core::ids::ProfileId profile, std::uint64_t request_id,
                                                          const ExtensionStoreRequest& request, bool report_change) {
    static_cast<void>(profile);
    static_cast<void>(request_id);
    static_cast<void>(request);
    static_cast<void>(report_change);
    return {};
  }
};

}  // namespace nomvel::app
