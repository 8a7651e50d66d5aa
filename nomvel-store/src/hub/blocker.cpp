// The content blocker's stored state. Both registry records change only by compare-and-swap: the UPDATE names the
// revision the caller read, and anything but exactly one changed row means someone else changed the row first.
#include "nomvel/store/hub/blocker.hpp"

#include <fmt/format.h>

#include <limits>

#include "hub/hub_requests.hpp"
#include "hub/hub_try.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/bounded_json.hpp"
#include "nomvel/store/hub/profile_access.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace blocker_store {

using core::ids::ProfileId;

// Keeps three kinds of blocker data: the on/off setting and the site preferences of each profile
// in the registry database, and a statistics payload in the profile's own database. The first two
// carry a revision; a change reads the stored record in a transaction, compares revisions and only
// then runs an UPDATE that repeats the comparison. Statistics have no revision, so the last save
// wins. The functions taking HubProfileAccess do the work and turn store errors into answer
// values, while the request functions at the end carry the same calls to the hub, either returning
// the answer or passing it to a callback.
constexpr std::string_view kSwapEnabledSql =
    "UPDATE profile_blocker_settings\n"
    "   SET revision = ?3, enabled = ?4\n"
    " WHERE profile_id = ?1 AND revision = ?2";
// Revision and payload change in one statement, so a stored payload never appears under the
// revision of another one.
constexpr std::string_view kSwapSitesSql =
    "UPDATE profile_blocker_sites SET revision=?3,payload=?4 WHERE profile_id=?1 AND revision=?2";
// The statistics table has no profile column. The profile is chosen by the connection, and id 1 is
// the only row used.
constexpr std::string_view kReadStatisticsSql = "SELECT payload FROM blocker_statistics WHERE id=1";
// The first save inserts the row, and each later one replaces the whole payload without looking at
// the old one.
constexpr std::string_view kSaveStatisticsSql =
    "INSERT INTO blocker_statistics(id,payload) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload";

ProfileRegistry registered_set(HubProfileAccess& hub) {
  const std::vector<ProfileId> registered = hub.registered_profiles();
  return {registered.begin(), registered.end()};
}

// Gives a copy of the first matching row. An empty result means the profile has no stored setting,
// which callers answer as Absent and not as a failure.
std::optional<ProfileBlockerSetting> find_preference(const std::vector<ProfileBlockerSetting>& rows,
                                                        ProfileId profile) {
  for (const ProfileBlockerSetting& row : rows) {
    if (row.profile == profile) return row;
  }
  return std::nullopt;
}

void log_blocker_failure(ProfileId profile, std::string_view what, const StoreError& error) {
  base::write_log_line(
      fmt::format("store: profile {} blocker preference {}: {}", profile.to_string(), what, error.display_text()));
}

// A profile that is not registered may belong to a session snapshot still waiting for its debounce: that snapshot
// is committed first. False when the commit failed.
bool commit_for_unregistered(HubProfileAccess& hub, ProfileId profile) {
  // True does not prove that the profile is registered now: the commit may have succeeded without
  // containing it. Callers therefore test registration or write admission again afterwards.
  return hub.profile_is_registered(profile) || hub.commit_pending_session();
}

// Absent, Conflict and Unknown are ordinary answers; the error side is left for store failures and
// for a revision that cannot move on. Every return before the commit leaves the stored setting as
// it was.
StoreResult<BlockerPreferenceUpdate> swap_enabled(HubProfileAccess& hub, ProfileId profile, std::int64_t expected,
                                                  bool enabled) {
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(hub.registry_connection()));
  Connection& held = transaction->connection();
  NOMVEL_HUB_TRY(rows, load_profile_blocker_settings(held, registered_set(hub)));
  const auto stored = find_preference(*rows, profile);
  if (!stored) return blocker_answer::Absent{};
  // Taken as unsigned, a negative revision is beyond the top as well. Checked before the stored revision, which
  // could never equal a negative one.
  if (static_cast<std::uint64_t>(expected) >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(store_error_text(kBlockerRevisionCannotAdvance));
  }
  // The stored row goes back with the answer, so the caller learns the current revision without
  // another read: expecting 4 while 6 is stored returns the row with revision 6.
  if (stored->revision != expected) return blocker_answer::Conflict{*stored};
  const std::string id = profile.to_string();
  NOMVEL_HUB_TRY(statement, held.prepare_cached(kSwapEnabledSql));
  // The revision advances even when the flag already has the wanted value, so two identical
  // requests expecting 4 give one Updated with revision 5 and one Conflict.
  NOMVEL_HUB_TRY(changed, statement->execute({Param(id), expected, expected + 1, enabled ? 1 : 0}));
  if (*changed != 1) return std::unexpected(store_error_text(kBlockerSettingChangedDuringSwap));
  // A failed commit leaves open whether the change was stored, so the answer is Unknown and not
  // Failed. It is logged here because the caller only logs the error side. Reading the setting
  // back through reconcile_profile_blocker_preference settles the question.
  if (auto committed = transaction->commit(); !committed) {
    log_blocker_failure(profile, "commit outcome is unknown", committed.error());
    return blocker_answer::Unknown{};
  }
  return blocker_answer::Updated{{profile, expected + 1, enabled}};
}

// Follows the same pattern as swap_enabled, but the caller supplies the complete new record with
// its new revision already filled in, and that record is checked before it is stored.
StoreResult<SitePreferencesSave> swap_site_preferences(HubProfileAccess& hub, ProfileId profile, std::int64_t expected,
                                                       const SharedSitePreferences& record) {
  using namespace site_preferences_answer;
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(hub.registry_connection()));
  Connection& held = transaction->connection();
  auto stored = load_blocker_site_preferences(held, profile);
  if (!stored) return Refused{};
  // Tested before the equality below, so a save repeated with its old expectation gets Conflict,
  // with the stored record attached, even if that record is the one it wanted to write.
  if (stored->revision != expected) {
    return Conflict{std::make_shared<const core::blocker::SitePreferencesWire>(std::move(*stored))};
  }
  // An unchanged record needs no write and is not asked to carry the next revision, which is why
  // this comes before the step check.
  if (*record == *stored) return Saved{record};
  // The first half keeps expected + 1 from overflowing. The second demands a step of exactly one:
  // with 7 stored and expected, only a record of revision 8 goes on.
  if (expected == std::numeric_limits<std::int64_t>::max() || record->revision != expected + 1) return Refused{};
  // A record the loader would refuse would lock every later load and save of the profile out.
  if (!core::blocker::validate_site_preferences(*record)) return Refused{};
  const std::string payload = json::write(*record);
  // The limit applies to the bytes of the written JSON, so it can only be checked after
  // serializing. A payload of exactly the limit is accepted.
  if (payload.size() > static_cast<std::size_t>(kBlockerSitePayloadLimit)) return Refused{};
  const std::string id = profile.to_string();
  NOMVEL_HUB_TRY(statement, held.prepare_cached(kSwapSitesSql));
  NOMVEL_HUB_TRY(changed, statement->execute({Param(id), expected, record->revision, Param(payload)}));
  if (*changed != 1) return std::unexpected(store_error_text(kSitePreferencesSwapChanged));
  // As with the on/off setting, a failed commit proves neither outcome, so it is kept apart from
  // Refused, where nothing was committed.
  if (!transaction->commit()) return CommitUnknown{};
  return Saved{record};
}

// The profile's database for the statistics: registered (after a pending commit), not degraded, no recovery.
StoreResult<Connection*> statistics_connection(HubProfileAccess& hub, ProfileId profile) {
  // The commit has to come first, since it may be what registers the profile that the admission
  // test then asks about. Both refusals give the same error.
  if (!commit_for_unregistered(hub, profile) || !hub.profile_admits_writes(profile)) {
    return std::unexpected(store_error_text(kBlockerStatisticsUnavailable));
  }
  return hub.check_profile_storage_writable(profile);
}

}  // namespace blocker_store

// Store errors and session recovery become Failed after being logged; every other answer of the
// swap passes through unchanged. During recovery no transaction is opened.
BlockerPreferenceUpdate set_profile_blocker_enabled(HubProfileAccess& hub, core::ids::ProfileId profile,
                                                    std::int64_t expected_revision, bool enabled) {
  auto answer = hub.in_session_recovery()
                    ? StoreResult<BlockerPreferenceUpdate>(std::unexpected(store_error_text(kSessionRecoveryReadOnly)))
                    : blocker_store::swap_enabled(hub, profile, expected_revision, enabled);
  if (answer) return std::move(*answer);
  blocker_store::log_blocker_failure(profile, "update failed", answer.error());
  return blocker_answer::Failed{};
}

// Reads the stored setting without changing it, so a caller holding an Unknown or Conflict answer
// can find out what really applies. Absent means the read worked but found no row, while Failed
// means nothing was learned.
BlockerPreferenceRead reconcile_profile_blocker_preference(HubProfileAccess& hub, core::ids::ProfileId profile) {
  auto rows = hub.in_session_recovery()
                  ? StoreResult<std::vector<ProfileBlockerSetting>>(
                        std::unexpected(store_error_text(kSessionRecoveryReadOnly)))
                  : load_profile_blocker_settings(hub.registry_connection(), blocker_store::registered_set(hub));
  if (!rows) {
    blocker_store::log_blocker_failure(profile, "reconciliation failed", rows.error());
    return blocker_answer::Failed{};
  }
  if (auto stored = blocker_store::find_preference(*rows, profile)) return *stored;
  return blocker_answer::Absent{};
}

SitePreferencesLoad read_blocker_site_preferences(HubProfileAccess& hub, core::ids::ProfileId profile) {
  using namespace site_preferences_answer;
  // A failed commit is reported as Unavailable, not as UnknownProfile, because the profile might
  // have been in the snapshot that could not be written.
  if (!blocker_store::commit_for_unregistered(hub, profile) || hub.in_session_recovery()) return Unavailable{};
  if (!hub.profile_is_registered(profile)) return UnknownProfile{};
  auto loaded = load_blocker_site_preferences(hub.registry_connection(), profile);
  if (!loaded) return Unavailable{};
  return Loaded{std::make_shared<const core::blocker::SitePreferencesWire>(std::move(*loaded))};
}

SitePreferencesSave save_blocker_site_preferences(HubProfileAccess& hub, core::ids::ProfileId profile,
                                                  std::int64_t expected_revision, SharedSitePreferences record) {
  using namespace site_preferences_answer;
  // The null test stands first, so a missing record is refused before it can trigger a session
  // commit, and the swap can dereference the pointer freely.
  if (!record || !blocker_store::commit_for_unregistered(hub, profile) || hub.in_session_recovery()) {
    return Refused{};
  }
  if (!hub.profile_is_registered(profile)) return UnknownProfile{};
  // No stored revision is negative, so such an expectation is refused before it could only ever conflict.
  if (expected_revision < 0) return Refused{};
  auto answer = blocker_store::swap_site_preferences(hub, profile, expected_revision, record);
  // Store errors end here as Refused and, unlike those of the on/off setting, leave no log line.
  return answer ? std::move(*answer) : SitePreferencesSave(Refused{});
}

std::optional<core::blocker::BlockerStatistics> read_blocker_statistics(HubProfileAccess& hub,
                                                                        core::ids::ProfileId profile) {
  auto connection = blocker_store::statistics_connection(hub, profile);
  if (!connection) return std::nullopt;
  auto statement = (*connection)->prepare_cached(blocker_store::kReadStatisticsSql);
  if (!statement) return std::nullopt;
  auto payload = query_one_row(*statement, {}, [](const Row& row) { return row.read_text(0); });
  if (!payload) {
    // No row means nothing has been saved yet, so the caller gets fresh statistics. Every other
    // error gives an empty optional, which keeps a failed read from passing for zero counts.
    if (payload.error().kind() == StoreError::Kind::NoRow) return core::blocker::BlockerStatistics{};
    return std::nullopt;
  }
  return core::blocker::read_blocker_statistics(*payload);
}

// True means the statement ran without an error. Reading and saving are separate steps with no
// revision between them, so a caller that adds to earlier counts must order its own saves.
bool save_blocker_statistics(HubProfileAccess& hub, core::ids::ProfileId profile,
                             const core::blocker::BlockerStatistics& statistics) {
  auto connection = blocker_store::statistics_connection(hub, profile);
  if (!connection) return false;
  const std::string payload = core::blocker::write_blocker_statistics(statistics);
  auto statement = (*connection)->prepare_cached(blocker_store::kSaveStatisticsSql);
  return statement && statement->execute({Param(payload)}).has_value();
}

// ---- Request operations ----

BlockerPreferenceUpdate request_set_profile_blocker_enabled(StoreClient& client, core::ids::ProfileId profile,
                                                            std::int64_t expected_revision, bool enabled) {
  // The request_ form returns the answer directly, and its send_ counterpart below takes a
  // callback. Both run the same function on the hub and supply Failed as the ready-made failure
  // answer.
  return hub_requests::request_through_hub(
      client, StoreCommandKind::set_profile_blocker_enabled, BlockerPreferenceUpdate(blocker_answer::Failed{}),
      [=](HubProfileAccess& hub) { return set_profile_blocker_enabled(hub, profile, expected_revision, enabled); });
}

BlockerPreferenceRead request_reconcile_profile_blocker_preference(StoreClient& client, core::ids::ProfileId profile) {
  return hub_requests::request_through_hub(
      client, StoreCommandKind::reconcile_profile_blocker_preference, BlockerPreferenceRead(blocker_answer::Failed{}),
      [=](HubProfileAccess& hub) { return reconcile_profile_blocker_preference(hub, profile); });
}

bool send_set_profile_blocker_enabled(StoreClient& client, core::ids::ProfileId profile, std::int64_t expected_revision,
                                      bool enabled, std::move_only_function<void(BlockerPreferenceUpdate)> callback) {
  return hub_requests::send_through_hub(
      client, StoreCommandKind::set_profile_blocker_enabled, std::move(callback),
      BlockerPreferenceUpdate(blocker_answer::Failed{}),
      [=](HubProfileAccess& hub) { return set_profile_blocker_enabled(hub, profile, expected_revision, enabled); });
}

bool send_reconcile_profile_blocker_preference(StoreClient& client, core::ids::ProfileId profile,
                                               std::move_only_function<void(BlockerPreferenceRead)> callback) {
  return hub_requests::send_through_hub(
      client, StoreCommandKind::reconcile_profile_blocker_preference, std::move(callback),
      BlockerPreferenceRead(blocker_answer::Failed{}),
      [=](HubProfileAccess& hub) { return reconcile_profile_blocker_preference(hub, profile); });
}

// Despite the request_ prefix, this and the three functions after it deliver through the callback,
// like the send_ forms above.
bool request_read_blocker_site_preferences(StoreClient& client, core::ids::ProfileId profile,
                                           std::move_only_function<void(SitePreferencesLoad)> callback) {
  return hub_requests::send_through_hub(
      client, StoreCommandKind::read_blocker_site_preferences, std::move(callback),
      SitePreferencesLoad(site_preferences_answer::Unavailable{}),
      [=](HubProfileAccess& hub) { return read_blocker_site_preferences(hub, profile); });
}

bool request_save_blocker_site_preferences(StoreClient& client, core::ids::ProfileId profile,
                                           std::int64_t expected_revision, SharedSitePreferences record,
                                           std::move_only_function<void(SitePreferencesSave)> callback) {
  // The closure takes over the shared pointer, so the record stays alive until the hub has run the
  // save, whatever the caller does with its own copy.
  return hub_requests::send_through_hub(client, StoreCommandKind::save_blocker_site_preferences, std::move(callback),
                                        SitePreferencesSave(site_preferences_answer::Refused{}),
                                        [=, record = std::move(record)](HubProfileAccess& hub) {
                                          return save_blocker_site_preferences(hub, profile, expected_revision, record);
                                        });
}

bool request_read_blocker_statistics(
    StoreClient& client, core::ids::ProfileId profile,
    std::move_only_function<void(std::optional<core::blocker::BlockerStatistics>)> callback) {
  // The failure answer is the empty optional, the same one a failed read gives, so a callback
  // never mistakes it for a profile with no statistics yet.
  return hub_requests::send_through_hub(client, StoreCommandKind::read_blocker_statistics, std::move(callback),
                                        std::optional<core::blocker::BlockerStatistics>(),
                                        [=](HubProfileAccess& hub) { return read_blocker_statistics(hub, profile); });
}

bool request_save_blocker_statistics(StoreClient& client, core::ids::ProfileId profile,
                                     core::blocker::BlockerStatistics statistics,
                                     std::move_only_function<void(bool)> callback) {
  // The statistics were taken by value and are copied into the closure, so the save stores the
  // state at the time of the call.
  return hub_requests::send_through_hub(
      client, StoreCommandKind::save_blocker_statistics, std::move(callback), false,
      [=](HubProfileAccess& hub) { return save_blocker_statistics(hub, profile, statistics); });
}

}  // namespace nomvel::store
