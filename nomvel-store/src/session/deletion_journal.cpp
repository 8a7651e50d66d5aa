// Loading the profile deletion journal with its validity rules.

#include "nomvel/store/queries.hpp"
#include "nomvel/store/session/blocker_settings.hpp"
#include "nomvel/store/session/deletion_journal.hpp"

namespace nomvel::store {

using core::ids::ProfileId;

namespace deletion_journal {

// Raw columns of one journal row before the rules are applied. An empty id means the text was over
// 26 bytes or NULL. For unlink the two cases must be told apart, so unlink_is_null carries the
// column's own NULL test beside the length-limited text.
struct JournalRow {
  std::optional<std::string> id;
  std::int64_t native_erasure_verified = 0;
  std::int64_t unlink_is_null = 1;
  std::optional<std::string> unlink;
};

// Reads by column index, so the order here has to match the SELECT in
// load_profile_deletion_journal. Value rules are left to that loader; this step fails just on
// reads.
StoreResult<JournalRow> map_row(const Row& r) {
  JournalRow row;
  auto id = r.read_optional_text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto verified = r.read_i64(1);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto is_null = r.read_i64(2);
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  auto unlink = r.read_optional_text(3);
  if (!unlink) return std::unexpected(std::move(unlink.error()));
  return JournalRow{std::move(*id), *verified, *is_null, std::move(*unlink)};
}

}  // namespace deletion_journal

// Returns the complete journal or an error: the first row that breaks a rule ends the load, and no
// partial list gets out. The overlap rule uses hub.profile_registry as it stands, so a caller that
// needs current answers must reload the registry beforehand.
StoreResult<std::vector<ProfileDeletionEntry>> load_profile_deletion_journal(StoreHubState& hub) {
  auto count = count_by_statement(hub.registry, "SELECT count(*) FROM profile_deletion_journal");
  if (!count) return std::unexpected(std::move(count.error()));
  if (static_cast<std::uint64_t>(*count) > kProfileDeletionJournalLimit) {
    return std::unexpected(store_error_text(kDeletionJournalOverLimit));
  }
  // Overlong texts become NULL through the CASE instead of being filtered out, so the row still
  // arrives and gets a specific error. profile_id breaks ties between equal authorized_at values
  // and keeps the order repeatable.
  auto statement = hub.registry.prepare_cached(
      "SELECT CASE WHEN length(CAST(profile_id AS BLOB)) <= 26 THEN profile_id END, native_erasure_verified, "
      "local_unlink_process IS NULL, "
      "CASE WHEN length(CAST(local_unlink_process AS BLOB)) <= 26 THEN local_unlink_process END "
      "FROM profile_deletion_journal ORDER BY authorized_at, profile_id LIMIT ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  // One row more than the limit, so that a journal grown past it since the count shows as changed rather than
  // being read without a bound.
  auto cursor = RowCursor::bind(*statement, {Param(static_cast<std::int64_t>(kProfileDeletionJournalLimit) + 1)});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  std::vector<ProfileDeletionEntry> entries;
  for (;;) {
    auto row = next_mapped_row(*cursor, &deletion_journal::map_row);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const auto& journal = **row;
    if (!journal.id) return std::unexpected(store_error_text(kDeletionIdOverLimit));
    const auto id = ProfileId::parse_canonical(*journal.id);
    if (!id) return std::unexpected(store_error_text(kDeletionIdInvalid));
    if (journal.native_erasure_verified != 0 && journal.native_erasure_verified != 1) {
      return std::unexpected(store_error_text(kDeletionNativeStateInvalid));
    }
    std::optional<core::Ulid> unlink;
    // A column that is not NULL must hold a canonical ULID. Overlong text arrives as 0 with no
    // value and ends in the same error as malformed text. A flag of 1 with no text means no unlink
    // has been recorded.
    if (journal.unlink_is_null == 0) {
      const auto generation = journal.unlink ? core::parse_canonical_ulid(*journal.unlink) : std::nullopt;
      if (!generation) return std::unexpected(store_error_text(kDeletionGenerationInvalid));
      unlink = *generation;
    } else if (journal.unlink_is_null != 1 || journal.unlink) {
      return std::unexpected(store_error_text(kDeletionUnlinkStateInvalid));
    }
    // An unlink mark is valid only once native erasure is verified, which leaves three legal
    // states: neither, verified alone, or both.
    if (unlink && journal.native_erasure_verified == 0) {
      return std::unexpected(store_error_text(kDeletionUnlinkWithoutProof));
    }
    // A profile is either registered or journaled for deletion. One found in both places fails the
    // load.
    if (hub.profile_registry.contains(*id)) return std::unexpected(store_error_text(kDeletionJournalOverlapsRegistry));
    entries.push_back({*id, journal.native_erasure_verified == 1, unlink});
  }
  // Catches rows added or removed between the count and the read: 4 counted and 5 read is reported
  // as a change.
  if (entries.size() != static_cast<std::uint64_t>(*count)) {
    return std::unexpected(store_error_text(kDeletionJournalChanged));
  }
  return entries;
}

// Keeps the journal's order and includes entries in each state, also those with an unlink mark.
std::vector<ProfileId> journaled_profile_ids(const std::vector<ProfileDeletionEntry>& entries) {
  std::vector<ProfileId> ids;
  ids.reserve(entries.size());
  for (const ProfileDeletionEntry& entry : entries) ids.push_back(entry.profile);
  return ids;
}

// Yields the journaled profiles that have no unlink mark, paired with whether their native erasure
// is verified. The registry is reloaded first because both the pruning of open databases and the
// journal's overlap rule consult it.
StoreResult<std::vector<std::pair<ProfileId, bool>>> check_deletion_journal_session(StoreHubState& hub) {
  if (auto reloaded = load_profile_registry(hub); !reloaded) return std::unexpected(std::move(reloaded.error()));
  // Drops the handles of profiles that are no longer registered, which includes those now
  // journaled.
  std::erase_if(hub.profile_databases, [&](const auto& open) { return !hub.profile_registry.contains(open.first); });
  auto journal = load_profile_deletion_journal(hub);
  if (!journal) return std::unexpected(std::move(journal.error()));
  std::vector<std::pair<ProfileId, bool>> pending;
  for (const auto& entry : *journal) {
    if (!entry.local_unlink_process) pending.emplace_back(entry.profile, entry.native_erasure_verified);
  }
  // An empty journal needs no session. A journal with entries does, even when pending is empty
  // because they all carry an unlink mark.
  if (journal->empty()) return pending;
  const auto no_session = [] {
    return std::unexpected(store_error_text("profile deletion journal has no valid authoritative session"));
  };
  auto present = session_snapshot_exists(hub.registry);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return no_session();
  auto session = check_blocker_settings_session(hub);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return no_session();
  return pending;
}

// Profiles still waiting for native erasure. Unlike check_deletion_journal_session this neither
// reloads the registry nor asks for a session, so the overlap rule runs against the registry
// already in memory.
StoreResult<std::vector<ProfileId>> list_unverified_profile_deletions(StoreHubState& hub) {
  auto journal = load_profile_deletion_journal(hub);
  if (!journal) return std::unexpected(std::move(journal.error()));
  std::vector<ProfileId> unverified;
  for (const auto& entry : *journal) {
    if (!entry.native_erasure_verified && !entry.local_unlink_process) unverified.push_back(entry.profile);
  }
  return unverified;
}

}  // namespace nomvel::store
