// Reading the blocker settings and site preferences of the registered profiles.

#include <set>

#include "nomvel/json/json.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/session/blocker_settings.hpp"
#include "nomvel/store/session/session_load.hpp"

namespace nomvel::store {

using core::ids::ProfileId;

namespace blocker_settings {

// A row as stored, before its values are checked. `id` is empty when the query withheld it, and
// `enabled` stays an integer so that a value such as 2 can be refused instead of turning into
// true.
struct SettingRow {
  std::optional<std::string> id;
  std::int64_t revision = 0;
  std::int64_t enabled = 0;
};

}  // namespace blocker_settings

// Succeeds only if the table holds exactly one valid row for each profile in `profiles`; the
// result is in `profile_id` order. The first bad row ends the load, and no partial list is
// returned.
StoreResult<std::vector<ProfileBlockerSetting>> load_profile_blocker_settings(Connection& registry,
                                                                              const ProfileRegistry& profiles) {
  auto count = count_by_statement(registry, "SELECT count(*) FROM profile_blocker_settings");
  if (!count) return std::unexpected(std::move(count.error()));
  if (static_cast<std::uint64_t>(*count) > kProfileRegistryLimit) {
    return std::unexpected(store_error_text(kBlockerSettingsOverLimit));
  }
  // The cast to BLOB makes `length` count bytes rather than characters. An id over 26 bytes comes
  // back as NULL, so its text is never handed over; the loop then reports it by the missing value.
  auto statement = registry.prepare_cached(
      "SELECT CASE WHEN length(CAST(profile_id AS BLOB)) <= 26 THEN profile_id END, revision, enabled "
      "FROM profile_blocker_settings ORDER BY profile_id LIMIT ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  // One row more than the limit, so that rows added since the count show as a change rather than being read
  // without a bound.
  auto cursor = RowCursor::bind(*statement, {Param(static_cast<std::int64_t>(kProfileRegistryLimit) + 1)});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  std::vector<ProfileBlockerSetting> settings;
  ProfileRegistry seen;
  for (;;) {
    auto row = next_mapped_row(*cursor, [](const Row& r) -> StoreResult<blocker_settings::SettingRow> {
      auto id = r.read_optional_text(0);
      if (!id) return std::unexpected(std::move(id.error()));
      auto revision = r.read_i64(1);
      if (!revision) return std::unexpected(std::move(revision.error()));
      auto enabled = r.read_i64(2);
      if (!enabled) return std::unexpected(std::move(enabled.error()));
      return blocker_settings::SettingRow{std::move(*id), *revision, *enabled};
    });
    if (!row) return std::unexpected(std::move(row.error()));
    // An empty optional inside a successful result marks the end of the rows, unlike the error
    // handled above.
    if (!*row) break;
    const auto& [id_text, revision, enabled] = **row;
    if (!id_text) return std::unexpected(store_error_text(kBlockerIdOverLimit));
    const auto id = ProfileId::parse_canonical(*id_text);
    if (!id) return std::unexpected(store_error_text(kBlockerIdInvalid));
    // Refusing repeats here also keeps `seen.size()` equal to the number of rows read, which the
    // count check after the loop relies on.
    if (!seen.insert(*id).second) return std::unexpected(store_error_text(kBlockerIdRepeated));
    if (revision <= 0) return std::unexpected(store_error_text(kBlockerRevisionInvalid));
    if (enabled != 0 && enabled != 1) return std::unexpected(store_error_text(kBlockerEnabledInvalid));
    settings.push_back({*id, revision, enabled == 1});
  }
  // Catches rows added or removed between the count and the read: a count of 3 followed by 4 rows
  // read ends here. It comes before the registry comparison so that such a change is reported as a
  // change and not as a mismatch.
  if (seen.size() != static_cast<std::uint64_t>(*count)) {
    return std::unexpected(store_error_text(kBlockerSettingsChanged));
  }
  // Set equality works both ways: a registered profile without settings fails, and so do settings
  // for a profile that is not registered.
  if (seen != profiles) return std::unexpected(store_error_text(kBlockerSettingsMismatch));
  return settings;
}

// Loads one profile's site preferences. The payload's size is bounded in SQL before its text is
// read, then the payload is parsed and tied to the row by its revision.
StoreResult<core::blocker::SitePreferencesWire> load_blocker_site_preferences(Connection& registry,
                                                                              ProfileId profile) {
  auto statement = registry.prepare_cached(
      "SELECT revision, CASE WHEN length(CAST(payload AS BLOB)) BETWEEN 1 AND ?2 THEN payload END "
      "FROM profile_blocker_sites WHERE profile_id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  struct SiteRow {
    std::int64_t revision = 0;
    std::optional<std::string> payload;
  };
  const std::string id = profile.to_string();
  auto row = query_one_row(*statement, {Param(id), Param(kBlockerSitePayloadLimit)},
                           [](const Row& r) -> StoreResult<SiteRow> {
                             auto revision = r.read_i64(0);
                             if (!revision) return std::unexpected(std::move(revision.error()));
                             auto payload = r.read_optional_text(1);
                             if (!payload) return std::unexpected(std::move(payload.error()));
                             return SiteRow{*revision, std::move(*payload)};
                           });
  if (!row) return std::unexpected(std::move(row.error()));
  // An empty payload, one longer than the limit and a NULL all arrive without a value and share
  // this error.
  if (!row->payload) return std::unexpected(store_error_text(kSitePreferencesOverBudget));
  auto valid = core::blocker::read_bounded_site_preferences(*row->payload);
  if (!valid) return std::unexpected(store_error_text(kSitePreferencesInvalid));
  // Revision 0 is accepted here, whereas a settings row must start at 1.
  if (row->revision < 0) return std::unexpected(store_error_text(kSiteRevisionInvalid));
  // The revision is held both in the column and inside the payload, and the two must agree: column
  // 4 with a payload at 3 is refused.
  if (valid->revision != row->revision) return std::unexpected(store_error_text(kSiteRevisionUnbound));
  return std::move(*valid);
}

// Gives an empty optional when there is neither a session nor any settings, and the session paired
// with its settings when both load. If a session exists but its settings do not load, the result
// is an error, and the stored snapshot is first put on record for recovery.
StoreResult<std::optional<SessionBlockerSettings>> check_blocker_settings_session(StoreHubState& hub) {
  auto session = load_authoritative_session(hub);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) {
    // With no session the registry is empty, so any settings row would only be reported as a registry mismatch;
    // rows are named for what they are first.
    auto rows = count_by_statement(hub.registry, "SELECT count(*) FROM profile_blocker_settings");
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (*rows != 0) return std::unexpected(store_error_text("blocker settings exist without an authoritative session"));
    // The table was just counted as empty, so this load succeeds only if `hub.profile_registry` is
    // empty too; profiles registered without a session are an error.
    auto settings = load_profile_blocker_settings(hub.registry, hub.profile_registry);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return std::nullopt;
  }
  auto settings = load_profile_blocker_settings(hub.registry, hub.profile_registry);
  if (settings) return std::optional(SessionBlockerSettings{std::move(**session), std::move(*settings)});

  // The settings no longer match: the session is kept in the recovery record so the store opens read-only rather
  // than not at all, and nothing the user had is overwritten before they decide.
  auto present = session_snapshot_exists(hub.registry);
  if (!present) return std::unexpected(std::move(present.error()));
  // Without a snapshot there is nothing to record, so the error from loading the settings is
  // returned as it is.
  if (!*present) return std::unexpected(std::move(settings.error()));
  auto snapshot = read_session_snapshot(hub.registry);
  if (!snapshot) {
    if (snapshot.error().kind() == StoreError::Kind::NoRow) {
      return std::unexpected(store_error_text("authoritative session snapshot is absent"));
    }
    return std::unexpected(std::move(snapshot.error()));
  }
  if (!snapshot->data) return std::unexpected(store_error_text("authoritative session exceeds limit"));
  // Any failure of the settings load is recorded under this one reason, while the caller still
  // receives the specific error.
  auto recorded = record_session_recovery(hub, kBlockerSettingsMismatch,
                                          snapshot->schema_version, snapshot->data);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // Recording does not turn the failure into a success. If the recording itself fails, its error
  // is returned instead of this one.
  return std::unexpected(std::move(settings.error()));
}

}  // namespace nomvel::store
