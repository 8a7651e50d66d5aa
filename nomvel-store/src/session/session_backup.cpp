// The session backup's expiry, disposal and the checkpoint that follows every removal.

#include "nomvel/store/session/session_backup.hpp"

#include <algorithm>
#include <span>

#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/session/session_load.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

using core::ids::ProfileId;

namespace session_backup {

constexpr std::string_view kDeleteBackupSql = "DELETE FROM session_snapshot_backup WHERE id = 1";

// The stored `saved_at`, 0 when it is not an integer.
StoreResult<std::int64_t> read_saved_at(Connection& registry) {
  auto statement = registry.prepare_cached(
      "SELECT CASE WHEN typeof(saved_at) = 'integer' THEN saved_at ELSE 0 END FROM session_snapshot_backup "
      "WHERE id = 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
}

// Seconds left of the backup's life; 0 when it is due now (saved in the future, at or before 1970, or 30 days ago).
std::int64_t remaining_seconds(std::int64_t saved_at, std::int64_t now) {
  const std::int64_t lifetime = kSessionBackupLifetime.count();
  // Past this line saved_at is positive and not after now, so the subtraction cannot overflow or
  // go negative. With a lifetime of 2,592,000 seconds, an age of 2,591,999 leaves 1 and an age of
  // 2,592,000 leaves 0.
  if (saved_at <= 0 || now < saved_at) return 0;
  const std::int64_t age = now - saved_at;
  return age < lifetime ? lifetime - age : 0;
}

// The backup as remove_session_backup selects it. A schema_version of -1 stands for a stored value
// that is not an integer, and empty data for a NULL or one over the inspection limit.
struct BackupRow {
  std::int64_t schema_version = -1;
  std::optional<Bytes> data;
};

StoreResult<BackupRow> map_backup_row(const Row& row) {
  auto version = row.read_i64(0);
  if (!version) return std::unexpected(std::move(version.error()));
  auto data = row.read_optional_bytes(1);
  if (!data) return std::unexpected(std::move(data.error()));
  return BackupRow{*version, std::move(*data)};
}

// Answers true whenever the content cannot be inspected: another schema version, absent data,
// invalid UTF-8 or a failed decode. The caller deletes on true, so doubt leads to removal and not
// to keeping a profile's data.
bool names_profile(const BackupRow& row, ProfileId profile) {
  if (row.schema_version != kCurrentSessionSchemaVersion || !row.data) return true;
  const std::string_view text(reinterpret_cast<const char*>(row.data->data()), row.data->size());
  if (!core::utf8::is_valid(text)) return true;
  auto session = decode_session_snapshot(text, kCurrentSessionSchemaVersion);
  return !session || session_references_profile(*session, profile);
}

// The timeout in milliseconds, read so that checkpoint_session_backup can put it back.
StoreResult<std::int64_t> read_busy_timeout(Connection& registry) {
  auto statement = registry.prepare("PRAGMA busy_timeout");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
}

struct CheckpointCounts {
  std::int64_t busy = 0;
  std::int64_t log_frames = 0;
  std::int64_t checkpointed = 0;
};

StoreResult<CheckpointCounts> truncate_log(Connection& registry) {
  auto statement = registry.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) -> StoreResult<CheckpointCounts> {
    CheckpointCounts counts;
    // Pairs each column index with its field, so the three reads share one error path.
    for (auto [column, field] : {std::pair{0, &CheckpointCounts::busy}, std::pair{1, &CheckpointCounts::log_frames},
                                 std::pair{2, &CheckpointCounts::checkpointed}}) {
      auto value = row.read_i64(static_cast<std::size_t>(column));
      if (!value) return std::unexpected(std::move(value.error()));
      counts.*field = *value;
    }
    return counts;
  });
}

// Steps 4 to 6 of an expiry: the row goes, is proven gone, and the log is truncated.
StoreResult<void> remove_expired(Connection& registry) {
  if (auto deleted = registry.execute(kDeleteBackupSql); !deleted) return std::unexpected(std::move(deleted.error()));
  auto statement = registry.prepare_cached("SELECT EXISTS(SELECT 1 FROM session_snapshot_backup WHERE id = 1)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto left = query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
  if (!left) return std::unexpected(std::move(left.error()));
  if (*left != 0) return std::unexpected(store_error_text(kExpiredBackupNotRemoved));
  // In WAL mode the log can still hold pages with the deleted data, so the removal counts as done
  // only once the log is truncated.
  return checkpoint_session_backup(registry);
}

}  // namespace session_backup

// Reads the backup's age and sets hub.backup_expiry to match: cleared without a row, a deadline
// with one, a retry when the read fails. It ends by running the expiry, so a backup already due is
// removed during this call.
StoreResult<void> arm_session_backup_expiry(StoreHubState& hub) {
  const auto start = hub.clock->now();
  auto saved_at = session_backup::read_saved_at(hub.registry);
  if (!saved_at && saved_at.error().kind() == StoreError::Kind::NoRow) {
    hub.backup_expiry.reset();
    return {};
  }
  if (!saved_at) {
    // Counting an unreadable `saved_at` as 0 would remove the backup at once on a passing busy or I/O failure.
    hub.backup_expiry = SessionBackupExpiry{start + kSessionBackupRetryDelay, 0, start, true};
    return std::unexpected(std::move(saved_at.error()));
  }
  const auto now = platform::now_unix_seconds(*hub.clock);
  hub.backup_expiry = SessionBackupExpiry{
      std::nullopt, *saved_at, start + std::chrono::seconds(session_backup::remaining_seconds(*saved_at, now)), false};
  return expire_session_backup(hub);
}

// Does nothing until a deadline is armed and the retry delay has passed. A failure keeps the
// expiry and sets a new retry time; success clears it. Callers can therefore invoke it repeatedly.
StoreResult<void> expire_session_backup(StoreHubState& hub) {
  if (!hub.backup_expiry || !hub.backup_expiry->deadline) return {};
  SessionBackupExpiry& expiry = *hub.backup_expiry;
  const auto start = hub.clock->now();
  if (expiry.retry_at && start < *expiry.retry_at) return {};
  const auto now = platform::now_unix_seconds(*hub.clock);
  if (expiry.saved_at_unread) {
    auto saved_at = session_backup::read_saved_at(hub.registry);
    if (saved_at) {
      expiry.saved_at = *saved_at;
      expiry.deadline = start + std::chrono::seconds(session_backup::remaining_seconds(*saved_at, now));
      expiry.saved_at_unread = false;
    } else if (saved_at.error().kind() != StoreError::Kind::NoRow) {
      expiry.retry_at = start + kSessionBackupRetryDelay;
      return std::unexpected(std::move(saved_at.error()));
    }
    // No row: nothing is left to keep; the removal below deletes nothing and checkpoints.
  }
  // The backup is kept only while both measures agree: its age in Unix seconds leaves time, and
  // the deadline is not reached. If the system date jumps forward 31 days, the first one expires
  // it even though the deadline is still ahead.
  if (!expiry.saved_at_unread && session_backup::remaining_seconds(expiry.saved_at, now) > 0 &&
      start < *expiry.deadline) {
    return {};
  }
  if (auto removed = session_backup::remove_expired(hub.registry); !removed) {
    expiry.retry_at = start + kSessionBackupRetryDelay;
    return removed;
  }
  hub.backup_expiry.reset();
  return {};
}

// When to call expire_session_backup next, or nothing when no expiry is armed. A set retry_at
// takes precedence, since that function returns early until then.
std::optional<platform::Clock::time_point> session_backup_check_time(const StoreHubState& hub) {
  if (!hub.backup_expiry || !hub.backup_expiry->deadline) return std::nullopt;
  return hub.backup_expiry->retry_at ? hub.backup_expiry->retry_at : hub.backup_expiry->deadline;
}

// Deletes the backup if it names the profile or cannot be inspected, and returns whether a row
// went. It does not checkpoint, so that it can run inside a caller's transaction; the caller has
// to do that after the commit.
StoreResult<bool> remove_session_backup(Connection& connection, ProfileId profile) {
  // Data over the limit arrives as NULL instead of being loaded, and names_profile then answers
  // true, so an oversized backup is deleted unread.
  auto statement = connection.prepare_cached(
      "SELECT CASE WHEN typeof(schema_version) = 'integer' THEN schema_version ELSE -1 END, "
      "CASE WHEN length(CAST(data AS BLOB)) <= ?1 THEN CAST(data AS BLOB) END "
      "FROM session_snapshot_backup WHERE id = 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = query_one_row(*statement, {Param(kSessionBackupInspectLimit)}, &session_backup::map_backup_row);
  if (!row) {
    if (row.error().kind() == StoreError::Kind::NoRow) return false;
    // A row that cannot be read cannot be shown to be free of the profile's data.
    auto deleted = connection.execute(session_backup::kDeleteBackupSql);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return *deleted > 0;
  }
  if (!session_backup::names_profile(*row, profile)) return false;
  auto deleted = connection.execute(session_backup::kDeleteBackupSql);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // The row was just read through this connection, so a count other than 1 means the delete did
  // not do what the result would claim.
  if (*deleted != 1) return std::unexpected(store_error_text(kBackupRowNotRemoved));
  return true;
}

// One match among profiles, spaces or recently closed entries is enough. names_profile and
// dispose_session_backup both rely on it, so a stored backup and a pending one are judged alike.
bool session_references_profile(const core::BoundedSessionState& session, ProfileId profile) {
  return std::ranges::any_of(session.profiles, [&](const auto& p) { return p.id == profile; }) ||
         std::ranges::any_of(session.spaces, [&](const auto& s) { return s.profile == profile; }) ||
         std::ranges::any_of(session.recently_closed, [&](const auto& t) { return t.profile == profile; });
}

StoreResult<void> checkpoint_session_backup(Connection& registry) {
  auto before = session_backup::read_busy_timeout(registry);
  if (!before) return std::unexpected(std::move(before.error()));
  // With a timeout of 0 the checkpoint reports a conflict at once instead of waiting for other
  // connections. The old value is restored before the result is examined, so a failed checkpoint
  // does not leave the connection without its timeout.
  registry.set_busy_timeout(std::chrono::milliseconds(0));
  auto counts = session_backup::truncate_log(registry);
  registry.set_busy_timeout(std::chrono::milliseconds(*before));
  if (!counts) return std::unexpected(std::move(counts.error()));
  // After a full truncation SQLite reports 0 and 0, and without a log -1 and -1. Counts of 0, 0, 0
  // pass, while busy 1 with 12 frames and 8 checkpointed is reported as pending.
  const bool emptied = counts->log_frames == 0 && counts->checkpointed == 0;
  const bool no_log = counts->log_frames == -1 && counts->checkpointed == -1;
  if (counts->busy != 0 || !(emptied || no_log)) return std::unexpected(store_error_text(kBackupCheckpointPending));
  return {};
}

// Removes a profile's data from the stored backup and, when a pending repaired session names the
// profile, replaces the snapshot that the repair came from. Both changes share one transaction;
// the in-memory state follows after the commit, and the checkpoint comes last.
StoreResult<void> dispose_session_backup(StoreHubState& hub, ProfileId profile) {
  if (!hub.profile_registry.contains(profile) || hub.recovery_reason) {
    return std::unexpected(store_error_text(kBackupProfileUnavailable));
  }
  std::optional<std::string> replacement;
  if (hub.pending_session_backup) {
    auto repaired = decode_session_snapshot(hub.pending_session_backup->repaired_data, kCurrentSessionSchemaVersion);
    if (repaired && session_references_profile(*repaired, profile)) {
      // Copied, because the text serves both as the new snapshot and as the sign, after
      // pending_session_backup is reset, that a rewrite took place.
      replacement = hub.pending_session_backup->repaired_data;
    }
  }
  auto transaction = begin_store_transaction(hub.registry);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  Connection& db = transaction->connection();
  auto removed = remove_session_backup(db, profile);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (replacement) {
    const std::string& source = hub.pending_session_backup->source_data;
    // The update applies only if the snapshot still has the version and the exact bytes that were
    // repaired. A snapshot saved since then matches no row, which fails the call before the commit
    // instead of being overwritten.
    auto rewritten = db.execute(
        "UPDATE session_snapshot SET data = ?1, schema_version = ?2 "
        "WHERE id = 1 AND schema_version = ?3 AND CAST(data AS BLOB) = ?4",
        {Param(*replacement), Param(kCurrentSessionSchemaVersion),
         Param(hub.pending_session_backup->source_schema_version),
         Param(std::span(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()))});
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    if (*rewritten != 1) return std::unexpected(store_error_text(kBackupSourceChanged));
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  // Cleared only after the commit, so a failed one keeps the pending repair. The cached session
  // data goes too, since the snapshot row has changed.
  if (replacement) {
    hub.pending_session_backup.reset();
    hub.committed_session_data.reset();
  }
  if (*removed || replacement || hub.backup_checkpoint_pending) {
    // Set before the attempt, so a failed checkpoint leaves it true. The next call then tries the
    // checkpoint again even if it finds no backup to remove.
    hub.backup_checkpoint_pending = true;
    if (auto checkpointed = checkpoint_session_backup(hub.registry); !checkpointed) return checkpointed;
    hub.backup_checkpoint_pending = false;
  }
  return {};
}

}  // namespace nomvel::store
