// Loading the authoritative session at start, and the session-recovery record.

#include <algorithm>
#include <set>
#include <unordered_set>

#include "nomvel/json/json.hpp"
#include "nomvel/store/session_json.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/session/compatibility_session.hpp"
#include "nomvel/store/session/session_load.hpp"

namespace nomvel::store {

using core::BoundedSessionState;
using core::ids::ProfileId;

namespace session_load {

// Counted in bytes, because the query measures the reason as a BLOB.
inline constexpr std::int64_t kRecoveryReasonReadLimit = 512;
// The text is stored as the recovery reason and later compared by clear_resolved_session_recovery.
// Rewording it would keep records already stored under the old words from being matched.
inline constexpr std::string_view kNewerThanSupported = "authoritative session is newer than supported";
inline constexpr std::string_view kNotCanonical = "authoritative session is not in exact canonical form";

// Records the recovery and fails with `failure`; a failure to record is returned instead.
StoreResult<std::optional<BoundedSessionState>> recover(StoreHubState& hub, std::string_view reason,
                                                        std::int64_t version, const std::optional<std::string>& data,
                                                        std::string_view failure) {
  // Recording comes first, so the caller sees `failure` only once the recovery is stored and
  // hub.recovery_reason is set.
  if (auto recorded = record_session_recovery(hub, reason, version, data); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return std::unexpected(store_error_text(failure));
}

// The session built from the older per-profile tables when no snapshot exists yet.
StoreResult<std::optional<BoundedSessionState>> load_compatibility_session(StoreHubState& hub) {
  // Each CASE yields NULL for a value over its byte limit, so oversized text is not handed to the
  // reader. An id of 26 bytes comes through, one of 27 arrives as NULL and is reported below as
  // exceeding the limit.
  auto statement = hub.registry.prepare_cached(
      "SELECT CASE WHEN length(CAST(id AS BLOB)) <= 26 THEN id END, "
      "CASE WHEN length(CAST(name AS BLOB)) <= 1024 THEN name END, "
      "CASE WHEN length(CAST(kind AS BLOB)) <= 16 THEN kind END "
      "FROM profiles ORDER BY position, id");
  if (!statement) return std::unexpected(std::move(statement.error()));
  BoundedSessionState session;
  {
    auto cursor = RowCursor::bind(*statement, {});
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    std::unordered_set<ProfileId> seen;
    for (;;) {
      auto row = next_mapped_row(*cursor, [](const Row& r) -> StoreResult<std::array<std::optional<std::string>, 3>> {
        std::array<std::optional<std::string>, 3> columns;
        for (std::size_t i = 0; i < 3; ++i) {
          auto column = r.read_optional_text(i);
          if (!column) return std::unexpected(std::move(column.error()));
          columns[i] = std::move(*column);
        }
        return columns;
      });
      if (!row) return std::unexpected(std::move(row.error()));
      // An empty row marks the end of the listing, while a failed read has already returned above.
      if (!*row) break;
      auto& [id_text, name, kind_text] = **row;
      if (!id_text) return std::unexpected(store_error_text("compatibility profile id exceeds limit"));
      if (!name) return std::unexpected(store_error_text("compatibility profile name exceeds limit"));
      if (!kind_text) return std::unexpected(store_error_text("compatibility profile kind exceeds limit"));
      const auto id = ProfileId::parse_canonical(*id_text);
      if (!id) return std::unexpected(store_error_text("compatibility profile has an invalid id"));
      core::ProfileKind kind;
      if (*kind_text == "default") {
        kind = core::ProfileKind::Default;
      } else if (*kind_text == "named") {
        kind = core::ProfileKind::Named;
      } else {
        return std::unexpected(store_error_text("compatibility profile has an invalid kind"));
      }
      // Refuses both an id unknown to the registry and one listed twice, as insert reports false
      // for a repeat.
      if (!hub.profile_registry.contains(*id) || !seen.insert(*id).second) {
        return std::unexpected(store_error_text("compatibility profile registry mismatch"));
      }
      session.profiles.push_back(core::BoundedProfile{*id, std::move(*name), kind});
    }
    // Every id seen is distinct and registered, so equal counts prove that both sets are the same.
    // With 3 registered profiles and 2 rows, the load fails here.
    if (seen.size() != hub.profile_registry.size()) {
      return std::unexpected(store_error_text("compatibility profile registry is incomplete"));
    }
  }
  // Reached with no profiles only when the registry is empty too. That is a store with no session
  // yet, not a failure.
  if (session.profiles.empty()) return std::nullopt;

  auto last = read_last_profile(hub.registry);
  if (!last) return std::unexpected(std::move(last.error()));
  if (!*last) return std::unexpected(store_error_text("compatibility state row is missing"));
  // A NULL last profile falls back to the first one in position order. A value that is present but
  // was not read counts as too long and fails instead.
  ProfileId last_profile = session.profiles.front().id;
  if (!(*last)->is_null) {
    if (!(*last)->value) return std::unexpected(store_error_text("compatibility state profile exceeds persistence limit"));
    const auto id = ProfileId::parse_canonical(*(*last)->value);
    if (!id || !hub.profile_registry.contains(*id)) {
      return std::unexpected(store_error_text("compatibility state has an invalid profile"));
    }
    last_profile = *id;
  }

  // The loop runs over a copy because `session` itself is handed to the conversion on each pass,
  // and a change to its profile list must not disturb the iteration.
  const auto profiles = session.profiles;
  for (const auto& profile : profiles) {
    // Gives 0 once the limit is reached, since the unsigned subtraction would wrap: limit 10 with
    // 7 used leaves 3, with 12 used leaves 0. It is worked out anew for each profile, so all
    // profiles draw on one shared allowance.
    const auto room = [](std::size_t limit, std::size_t used) { return used >= limit ? 0 : limit - used; };
    auto converted = convert_compatibility_session(hub, profile.id, profile.id == last_profile, session,
                                                   room(core::kSessionMaxSpaces, session.spaces.size()),
                                                   room(core::kSessionMaxItems, session.items.size()));
    if (!converted) return std::unexpected(std::move(converted.error()));
  }

  // Grouping must come before the comparison below, which looks at the session in its final order.
  if (!group_items_by_space(session)) {
    return std::unexpected(store_error_text("compatibility session contains an unowned item placement"));
  }
  // The session must come out of bound_session unchanged. One that would be altered by it is
  // refused rather than quietly adjusted.
  if (!(core::bound_session(session) == session)) {
    return std::unexpected(store_error_text("compatibility session is not in exact canonical form"));
  }
  return std::optional(std::move(session));
}

}  // namespace session_load

// Has three outcomes: no row gives an empty optional, a readable reason gives its text, and
// anything else is an error.
StoreResult<std::optional<std::string>> read_session_recovery_reason(Connection& registry) {
  auto statement = registry.prepare_cached(
      "SELECT CASE WHEN length(CAST(reason AS BLOB)) <= ?1 THEN reason END FROM session_recovery WHERE id = 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto reason = query_one_row(*statement, {Param(session_load::kRecoveryReasonReadLimit)},
                              [](const Row& row) { return row.read_optional_text(0); });
  if (!reason) {
    if (reason.error().kind() == StoreError::Kind::NoRow) return std::nullopt;
    return std::unexpected(std::move(reason.error()));
  }
  // The row exists but its reason came back NULL, either stored so or longer than the read limit.
  // Treating this as no recovery would hide the marker.
  if (!*reason) return std::unexpected(store_error_text("invalid session recovery marker"));
  return std::move(*reason);
}

// The table keeps a single row with id 1, and the first recovery recorded wins. A later call
// leaves that row and its data untouched.
StoreResult<void> record_session_recovery(StoreHubState& hub, std::string_view reason, std::int64_t schema_version,
                                          const std::optional<std::string>& data) {
  std::optional<std::span<const std::uint8_t>> blob;
  // The span only views the caller's bytes. The text is stored as a BLOB, which the byte
  // comparison in clear_resolved_session_recovery relies on.
  if (data) blob = std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
  auto inserted = hub.registry.execute(
      "INSERT INTO session_recovery (id, detected_at, reason, schema_version, data) VALUES (1, ?1, ?2, ?3, ?4) "
      "ON CONFLICT(id) DO NOTHING",
      {Param(platform::now_unix_seconds(*hub.clock)), Param(reason), Param(schema_version),
       blob ? Param(*blob) : Param()});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Read back because the insert may have done nothing. If reason A was already stored and this
  // call brought B, hub.recovery_reason becomes A.
  auto stored = read_session_recovery_reason(hub.registry);
  if (!stored) return std::unexpected(std::move(stored.error()));
  hub.recovery_reason = *stored ? std::move(**stored) : std::string(reason);
  return {};
}

// Demands exactly the registered profiles, in any order. Neither the session nor the registry is
// changed.
StoreResult<void> check_snapshot_against_registry(const StoreHubState& hub, const BoundedSessionState& session) {
  const bool incognito = std::any_of(session.profiles.begin(), session.profiles.end(), [](const auto& profile) {
    return profile.kind == core::ProfileKind::Incognito;
  });
  if (session.profiles.size() > kProfileRegistryLimit || incognito) {
    return std::unexpected(store_error_text("invalid profiles in authoritative snapshot"));
  }
  ProfileRegistry ids;
  for (const auto& profile : session.profiles) ids.insert(profile.id);
  // A repeated id collapses in the set, so 3 profiles with 2 distinct ids fail on the size before
  // the sets are compared.
  if (ids.size() != session.profiles.size() || ids != hub.profile_registry) {
    return std::unexpected(store_error_text("authoritative snapshot does not match profile registry"));
  }
  return {};
}

// Tries the stored snapshot first and turns to the older tables only if no snapshot row exists. A
// snapshot that is present but unusable is recorded for recovery and fails the load, so older data
// does not silently take its place.
StoreResult<std::optional<BoundedSessionState>> load_authoritative_session(StoreHubState& hub) {
  using session_load::recover;
  // An open recovery blocks every load, so clear_resolved_session_recovery has to succeed before
  // this call can.
  if (hub.recovery_reason) return std::unexpected(store_error_text("authoritative session requires recovery"));
  auto snapshot = read_session_snapshot(hub.registry);
  if (!snapshot) {
    if (snapshot.error().kind() == StoreError::Kind::NoRow) return session_load::load_compatibility_session(hub);
    return std::unexpected(std::move(snapshot.error()));
  }
  const std::int64_t version = snapshot->schema_version;
  const std::optional<std::string>& data = snapshot->data;
  if (version != 1 && version != 2) {
    // Version 3 and up is taken as written by a newer program, while 0 or a negative number is
    // merely unsupported. Only the first reason can be cleared later.
    return recover(hub, version >= 3 ? session_load::kNewerThanSupported : "unsupported authoritative session schema",
                   version, data, "unsupported session snapshot schema");
  }
  // The row was found but its data was not delivered, so the recovery is recorded without a copy
  // of it.
  if (!data) {
    return recover(hub, "authoritative session exceeds persistence limit", version, std::nullopt,
                   "session snapshot exceeds persistence limit");
  }
  auto decoded = decode_session_snapshot(*data, version);
  if (!decoded) {
    return recover(hub, "corrupt authoritative session snapshot", version, data,
                   "corrupt authoritative session snapshot");
  }
  // Only success matters here. The detailed error is dropped in favour of one fixed reason.
  if (!check_snapshot_against_registry(hub, *decoded)) {
    return recover(hub, "authoritative snapshot does not match profile registry", version, data,
                   "authoritative snapshot does not match profile registry");
  }
  BoundedSessionState canonical = core::bound_session(*decoded);
  // Both conditions are needed: a snapshot of an older version goes on to the repair even when its
  // content is already canonical.
  if (version == kCurrentSessionSchemaVersion && canonical == *decoded) return std::optional(std::move(*decoded));

  // Readable but older or not canonical: repaired in memory only. The next commit keeps the stored text as the
  // backup before it replaces the snapshot, so nothing the user had is lost if the repair was wrong.
  // The canonical form holds only finite reals, so the repair always encodes.
  auto repaired = write_session_state_json(canonical);
  if (!repaired) {
    return recover(hub, "corrupt authoritative session snapshot", version, data,
                   "corrupt authoritative session snapshot");
  }
  // Holds the stored text beside its replacement and the version it was read as. Nothing is
  // written to the database here.
  hub.pending_session_backup = PendingSessionBackup{*data, std::move(*repaired), version};
  return std::optional(std::move(canonical));
}

// Lifts a recovery once the kept snapshot has become readable. False means that the recovery
// stands, true that both the row and hub.recovery_reason are gone, and an error that the database
// failed.
StoreResult<bool> clear_resolved_session_recovery(StoreHubState& hub) {
  if (!hub.recovery_reason ||
      (*hub.recovery_reason != session_load::kNewerThanSupported && *hub.recovery_reason != session_load::kNotCanonical)) {
    return false;
  }
  const std::string reason = *hub.recovery_reason;
  // Matching on the reason as well as the id leaves out a row whose reason differs from the one in
  // memory.
  auto statement = hub.registry.prepare_cached(
      "SELECT schema_version, CASE WHEN length(CAST(data AS BLOB)) <= ?2 THEN data END "
      "FROM session_recovery WHERE id = 1 AND reason = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  struct Kept {
    std::optional<std::int64_t> version;
    std::optional<Bytes> data;
  };
  auto kept = query_one_row(*statement, {Param(reason), Param(kSessionSnapshotReadLimit)},
                            [](const Row& row) -> StoreResult<Kept> {
                              auto version = row.read_optional_i64(0);
                              if (!version) return std::unexpected(std::move(version.error()));
                              // The kept bytes were stored as a BLOB; a text column reads as its bytes too.
                              std::optional<Bytes> data;
                              if (row.storage_class(1) == StorageClass::Text) {
                                auto text = row.read_text(1);
                                if (!text) return std::unexpected(std::move(text.error()));
                                data = Bytes(text->begin(), text->end());
                              } else {
                                auto bytes = row.read_optional_bytes(1);
                                if (!bytes) return std::unexpected(std::move(bytes.error()));
                                data = std::move(*bytes);
                              }
                              return Kept{*version, std::move(data)};
                            });
  if (!kept) {
    if (kept.error().kind() == StoreError::Kind::NoRow) return false;
    return std::unexpected(std::move(kept.error()));
  }
  // Only versions that decode_session_snapshot accepts go on. A record kept for version 3 stays,
  // as does one whose data is NULL or over the read limit.
  if (!kept->version || (*kept->version != 1 && *kept->version != 2) || !kept->data) return false;

  auto snapshot = read_session_snapshot(hub.registry);
  if (!snapshot) {
    if (snapshot.error().kind() == StoreError::Kind::NoRow) return false;
    return std::unexpected(std::move(snapshot.error()));
  }
  // The recovery may go only if the current snapshot is the very one it was recorded for. The
  // four-iterator std::equal also compares lengths, and the cast matters where char is signed:
  // byte 0xC3 would otherwise compare as -61 against 195.
  if (snapshot->schema_version != *kept->version || !snapshot->data ||
      !std::equal(snapshot->data->begin(), snapshot->data->end(), kept->data->begin(), kept->data->end(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return false;
  }
  // Passing the same two checks as the normal load keeps the next load from recording the same
  // recovery again.
  auto decoded = decode_session_snapshot(*snapshot->data, *kept->version);
  if (!decoded || !check_snapshot_against_registry(hub, *decoded)) return false;

  // One statement, so a snapshot that changed since the reads above keeps the recovery.
  auto deleted = hub.registry.execute(
      "DELETE FROM session_recovery WHERE id = 1 AND reason = ?1 AND schema_version = ?2 AND data = ?3 "
      "AND EXISTS (SELECT 1 FROM session_snapshot WHERE id = 1 AND schema_version = ?2 AND CAST(data AS BLOB) = ?3)",
      {Param(reason), Param(*kept->version), Param(*kept->data)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // No row deleted means that the record or the snapshot changed in the meantime, so the reason in
  // memory must stay as well.
  if (*deleted != 1) return false;
  // Cleared only after the row is gone, which lets load_authoritative_session run again.
  hub.recovery_reason.reset();
  return true;
}

}  // namespace nomvel::store
