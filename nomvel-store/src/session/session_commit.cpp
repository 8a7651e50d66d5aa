// Preparing, guarding and committing the authoritative session.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "nomvel/json/json.hpp"
#include "nomvel/store/session_json.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/legacy/legacy_import.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/session/blocker_settings.hpp"
#include "nomvel/store/session/deletion_journal.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/session/session_load.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

using core::BoundedSessionState;
using core::ids::ProfileId;

namespace session_commit {

// The owner of the active space, else the first profile, else none.
std::optional<ProfileId> last_profile_of(const BoundedSessionState& session) {
  // An active space id that matches no space in the list falls through to the first profile
  // instead of failing, so a dangling reference still yields a usable profile.
  if (session.active_space) {
    const auto space = std::find_if(session.spaces.begin(), session.spaces.end(),
                                    [&](const core::BoundedSpace& s) { return s.id == *session.active_space; });
    if (space != session.spaces.end()) return space->profile;
  }
  if (session.profiles.empty()) return std::nullopt;
  return session.profiles.front().id;
}

// Runs each write of the commit inside the caller's transaction and never commits it or changes
// the hub; the caller does both once this succeeds. The steps depend on their order: profile rows
// are brought up to date first, since the settings and sites statements select from that table.
// The result tells whether a backup row was inserted, which decides whether the caller starts an
// expiry.
StoreResult<bool> write_steps(StoreHubState& hub, StoreTransaction& transaction, const PreparedSession& prepared,
                              std::optional<ProfileId> deletion, std::int64_t now) {
  Connection& db = transaction.connection();
  // The stored settings must match the registry exactly before anything changes.
  if (auto settings = load_profile_blocker_settings(db, hub.profile_registry); !settings) {
    return std::unexpected(std::move(settings.error()));
  }

  bool backup_created = false;
  // The backup holds the source data as it was, and goes into the same transaction as the snapshot
  // that replaces it. An existing row 1 wins: the insert then changes 0 rows, so the older backup
  // stays and the result is false.
  if (hub.pending_session_backup) {
    const std::string& source = hub.pending_session_backup->source_data;
    auto inserted = db.execute(
        "INSERT INTO session_snapshot_backup (id, saved_at, schema_version, data) VALUES (1, ?1, ?2, ?3) "
        "ON CONFLICT(id) DO NOTHING",
        {Param(now), Param(hub.pending_session_backup->source_schema_version),
         Param(std::span(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()))});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    backup_created = *inserted == 1;
  }

  // The journal row shares the transaction with the removal of the profile's row below, so neither
  // can become durable without the other.
  if (deletion) {
    const std::string id = deletion->to_string();
    auto inserted = db.execute("INSERT INTO profile_deletion_journal (profile_id, authorized_at) VALUES (?1, ?2)",
                               {Param(id), Param(platform::now_unix_seconds(*hub.clock))});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (*inserted != 1) {
      return std::unexpected(store_error_text("profile deletion authorization was not inserted exactly once"));
    }
  }

  {
    auto upsert = db.prepare_cached(
        "INSERT INTO profiles (id, name, kind, position) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, position = excluded.position");
    if (!upsert) return std::unexpected(std::move(upsert.error()));
    // Positions are renumbered from 0 in session order on each commit. With profiles B, A in the
    // session, B gets 0 and A gets 1, whatever the rows held before.
    std::int64_t position = 0;
    for (const auto& profile : prepared.session.profiles) {
      // prepare_session_snapshot already refuses such a session; this repeats the rule at the
      // point of writing, for a PreparedSession built any other way.
      if (profile.kind == core::ProfileKind::Incognito) {
        return std::unexpected(store_error_text("incognito profile reached persistent transaction"));
      }
      const std::string id = profile.id.to_string();
      auto done = upsert->execute(
          {Param(id), Param(profile.name), Param(profile.kind == core::ProfileKind::Default ? "default" : "named"),
           Param(position++)});
      if (!done) return std::unexpected(std::move(done.error()));
    }
  }

  // Removes what the registry knew and the new session lacks. With registry {A, B} and session {A,
  // C}, the upsert above wrote A and C, and this loop deletes B. A count other than 1 means the
  // table no longer matched the in-memory registry, so the commit is given up.
  for (const auto& registered : hub.profile_registry) {
    if (prepared.profiles.contains(registered)) continue;
    const std::string id = registered.to_string();
    auto deleted = db.execute("DELETE FROM profiles WHERE id = ?1", {Param(id)});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted != 1) {
      return std::unexpected(store_error_text("profile registry changed during authoritative session commit"));
    }
  }

  // Settings of the profiles just deleted must go before the check below, which loads the settings
  // against the new set of profiles.
  if (auto pruned = db.execute(
          "DELETE FROM profile_blocker_settings WHERE profile_id NOT IN (SELECT id FROM profiles)");
      !pruned) {
    return std::unexpected(std::move(pruned.error()));
  }
  const std::string default_sites = json::write(core::blocker::SitePreferencesWire{});
  // A profile without a settings row is one this commit creates: it gets its site preferences first.
  if (auto sites = db.execute(
          "INSERT INTO profile_blocker_sites (profile_id, revision, payload) "
          "SELECT id, 1, ?1 FROM profiles WHERE id NOT IN (SELECT profile_id FROM profile_blocker_settings)",
          {Param(default_sites)});
      !sites) {
    return std::unexpected(std::move(sites.error()));
  }
  // Has to follow the sites insert, which recognises a new profile by its missing row in this
  // table. Existing rows keep their revision and switch. SQLite needs the "WHERE true" here:
  // without it the parser would take ON CONFLICT after a SELECT for a join constraint.
  if (auto settings = db.execute(
          "INSERT INTO profile_blocker_settings (profile_id, revision, enabled) SELECT id, 1, 1 FROM profiles "
          "WHERE true ON CONFLICT(profile_id) DO NOTHING");
      !settings) {
    return std::unexpected(std::move(settings.error()));
  }
  // Same check as at the start, now against the new profiles, while a mismatch can still stop the
  // commit.
  if (auto settings = load_profile_blocker_settings(db, prepared.profiles); !settings) {
    return std::unexpected(std::move(settings.error()));
  }

  const auto last = last_profile_of(prepared.session);
  // A session without profiles stores a null last_profile.
  const std::optional<std::string> last_text = last ? std::optional(last->to_string()) : std::nullopt;
  if (auto state = db.execute(
          "INSERT INTO state (id, last_profile) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET last_profile = ?1",
          {Param(last_text)});
      !state) {
    return std::unexpected(std::move(state.error()));
  }
  if (auto snapshot = db.execute(
          "INSERT INTO session_snapshot (id, schema_version, data) VALUES (1, ?1, ?2) "
          "ON CONFLICT(id) DO UPDATE SET schema_version = ?1, data = ?2",
          {Param(kCurrentSessionSchemaVersion), Param(prepared.data)});
      !snapshot) {
    return std::unexpected(std::move(snapshot.error()));
  }
  return backup_created;
}

}  // namespace session_commit

// Turns a session into what a commit needs: the session, its set of profile ids and its JSON text.
// It writes nothing, so a refusal here costs no transaction.
StoreResult<PreparedSession> prepare_session_snapshot(const StoreHubState& hub, const BoundedSessionState& session) {
  // While a recovery is pending no session can be saved. set_aside therefore clears the reason
  // just before saving its replacement, and puts it back if that save fails.
  if (hub.recovery_reason) return std::unexpected(store_error_text(kSessionRecoveryReadOnly));
  const bool incognito = std::any_of(session.profiles.begin(), session.profiles.end(), [](const auto& profile) {
    return profile.kind == core::ProfileKind::Incognito;
  });
  if (incognito) return std::unexpected(store_error_text("incognito profiles cannot be persisted"));
  BoundedSessionState canonical = core::bound_session(session);
  // Where bounding would alter the session, it is refused rather than stored in altered form, so
  // the stored text describes exactly what the caller passed.
  if (!(canonical == session)) return std::unexpected(store_error_text("refusing to persist a noncanonical session"));
  // A session the reader would refuse must never be stored: the next start would find it unreadable.
  if (!check_session_state_bounds(canonical)) {
    return std::unexpected(store_error_text("session state exceeds persistence bounds"));
  }
  auto written = write_session_state_json(canonical);
  if (!written) return std::unexpected(store_error_text("session state exceeds persistence bounds"));
  std::string data = std::move(*written);
  if (data.size() > static_cast<std::size_t>(kSessionSnapshotReadLimit)) {
    return std::unexpected(store_error_text("session snapshot exceeds persistence limit"));
  }
  ProfileRegistry profiles;
  for (const auto& profile : canonical.profiles) profiles.insert(profile.id);
  return PreparedSession{std::move(canonical), std::move(profiles), std::move(data)};
}

// Guards against a profile id taking over data that belongs to another: one whose deletion is
// still journaled, or files no registered profile accounts for.
StoreResult<void> check_profile_id_collisions(StoreHubState& hub, const ProfileRegistry& profiles) {
  auto journal = load_profile_deletion_journal(hub);
  if (!journal) return std::unexpected(std::move(journal.error()));
  for (const auto& entry : *journal) {
    if (profiles.contains(entry.profile)) {
      return std::unexpected(store_error_text("active profile collides with pending deletion authorization"));
    }
  }
  // Without a data folder there are no profile files to collide with, so the journal check is
  // enough.
  if (!hub.data_dir) return {};
  for (const auto& profile : profiles) {
    // A registered profile is expected to have files; only ids new to the registry are looked up
    // on disk.
    if (hub.profile_registry.contains(profile)) continue;
    auto on_disk = any_profile_file_exists(*hub.data_dir, profile);
    if (!on_disk) return std::unexpected(std::move(on_disk.error()));
    if (*on_disk) return std::unexpected(store_error_text("new profile id collides with unclaimed on-disk data"));
  }
  return {};
}

// Expects a session from prepare_session_snapshot whose ids have passed
// check_profile_id_collisions; neither is run again here. The hub's fields change only after the
// transaction has committed, so an earlier failure leaves them describing the last committed
// session.
StoreResult<void> commit_authoritative_session(StoreHubState& hub, PreparedSession prepared,
                                               std::optional<ProfileId> deletion) {
  auto transaction = begin_store_transaction(hub.registry);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const std::int64_t now = platform::now_unix_seconds(*hub.clock);
  auto backup_created = session_commit::write_steps(hub, *transaction, prepared, deletion, now);
  if (!backup_created) return std::unexpected(std::move(backup_created.error()));
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));

  // Dropped even when no row was inserted: a backup was then already stored, and keeping this one
  // pending would just repeat the attempt.
  hub.pending_session_backup.reset();
  if (*backup_created) {
    hub.backup_expiry = SessionBackupExpiry{std::nullopt, now, hub.clock->now() + kSessionBackupLifetime};
  }
  hub.committed_session_data = std::move(prepared.data);
  hub.profile_registry = std::move(prepared.profiles);
  // The flag stays false when the cleanup fails. That also disables the unchanged-session shortcut
  // in save_authoritative_session, so saving an identical session commits again and retries the
  // cleanup.
  if (!hub.session_present) {
    if (auto cleaned = hub.deferred_legacy_profile_cleanup(hub); cleaned) {
      hub.session_present = true;
    } else {
      // Tried again after the next successful commit; the commit itself stands.
      std::fputs(fmt::format("store: deferred legacy profile cleanup failed: {}\n", cleaned.error().display_text())
                     .c_str(),
                 stderr);
    }
  }
  // Needs the new registry assigned above; against the old one, the databases of removed profiles
  // would stay open.
  std::erase_if(hub.profile_databases, [&](const auto& open) { return !hub.profile_registry.contains(open.first); });
  return {};
}

// The ordinary save, which may add, rename or reorder profiles but not remove one. With registry
// {A, B}, a session of {A} is refused, while {A, B, C} passes and has C checked for collisions.
StoreResult<void> save_authoritative_session(StoreHubState& hub, const BoundedSessionState& session) {
  auto prepared = prepare_session_snapshot(hub, session);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  for (const auto& registered : hub.profile_registry) {
    if (!prepared->profiles.contains(registered)) {
      return std::unexpected(store_error_text("profile removal requires explicit deletion authorization"));
    }
  }
  // Equal text alone is not enough: the first session must have been committed and its legacy
  // cleanup finished before a save may be skipped.
  if (hub.session_present && prepared->profiles == hub.profile_registry && hub.committed_session_data == prepared->data) {
    return {};
  }
  if (auto collisions = check_profile_id_collisions(hub, prepared->profiles); !collisions) return collisions;
  return commit_authoritative_session(hub, std::move(*prepared), std::nullopt);
}

StoreResult<void> run_deferred_legacy_profile_cleanup(StoreHubState& hub) {
  // The committed session no longer needs the older per-profile session tables.
  if (!hub.data_dir) {
    // Without a folder, just the databases already open can be purged. The first failure ends the
    // loop and is returned, leaving the cleanup to be run again.
    for (auto& [profile, connection] : hub.profile_databases) {
      if (auto purged = purge_legacy_session_tables(connection); !purged) return purged;
    }
    return {};
  }
  std::vector<ProfileId> profiles(hub.profile_registry.begin(), hub.profile_registry.end());
  std::sort(profiles.begin(), profiles.end());
  auto failed = open_ancillary_profile_database(*hub.data_dir, profiles, true, true);
  if (!failed) return std::unexpected(std::move(failed.error()));
  // The call returns the profiles whose database failed. They are marked degraded, which
  // load_browser_session reports, and lose their open connection, but the cleanup still counts as
  // done: one bad profile does not make it repeat on every commit.
  for (const auto& profile : *failed) {
    hub.degraded_profiles.insert(profile);
    hub.profile_databases.erase(profile);
  }
  return {};
}

}  // namespace nomvel::store
