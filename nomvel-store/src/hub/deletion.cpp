// The journal is read with its texts bounded in SQL, so a corrupt row of any length is refused without being
// loaded, and the rows are counted twice so that a journal changed by another connection mid-read is not trusted.
#include "nomvel/store/hub/deletion.hpp"

#include "nomvel/core/ulid.hpp"

namespace nomvel::store {

namespace {

constexpr std::string_view kJournalCountSql = "SELECT count(*) FROM profile_deletion_journal";
constexpr std::string_view kJournalRowsSql =
    "SELECT CASE WHEN length(CAST(profile_id AS BLOB)) <= 26 THEN profile_id END,\n"
    "       native_erasure_verified,\n"
    "       local_unlink_process IS NULL,\n"
    "       CASE WHEN length(CAST(local_unlink_process AS BLOB)) <= 26 THEN local_unlink_process END\n"
    "  FROM profile_deletion_journal\n"
    " ORDER BY authorized_at, profile_id\n"
    " LIMIT ?1";

struct JournalRow {
  std::optional<std::string> profile;
  std::int64_t native_erasure = 0;
  std::int64_t unlink_is_null = 0;
  std::optional<std::string> unlink_process;
};

StoreResult<JournalRow> read_journal_row(const Row& row) {
  JournalRow out;
  auto profile = row.read_optional_text(0);
  if (!profile) return std::unexpected(std::move(profile.error()));
  out.profile = std::move(*profile);
  auto native = row.read_i64(1);
  if (!native) return std::unexpected(std::move(native.error()));
  out.native_erasure = *native;
  auto is_null = row.read_i64(2);
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  out.unlink_is_null = *is_null;
  auto process = row.read_optional_text(3);
  if (!process) return std::unexpected(std::move(process.error()));
  out.unlink_process = std::move(*process);
  return out;
}

StoreResult<JournaledDeletion> check_journal_row(JournalRow row, const std::set<core::ids::ProfileId>& registered) {
  if (!row.profile) return std::unexpected(store_error_text(kDeletionIdOverLimit));
  auto profile = core::ids::ProfileId::parse_canonical(*row.profile);
  if (!profile) return std::unexpected(store_error_text(kDeletionIdInvalid));
  if (row.native_erasure != 0 && row.native_erasure != 1) {
    return std::unexpected(store_error_text(kDeletionNativeStateInvalid));
  }
  if (row.unlink_is_null != 0 && row.unlink_is_null != 1) {
    return std::unexpected(store_error_text(kDeletionUnlinkStateInvalid));
  }
  if (row.unlink_is_null == 1) {
    if (row.unlink_process) return std::unexpected(store_error_text(kDeletionUnlinkStateInvalid));
  } else if (!row.unlink_process || !core::parse_canonical_ulid(*row.unlink_process)) {
    return std::unexpected(store_error_text(kDeletionGenerationInvalid));
  }
  if (row.unlink_process && row.native_erasure == 0) {
    return std::unexpected(store_error_text(kDeletionUnlinkWithoutProof));
  }
  if (registered.contains(*profile)) return std::unexpected(store_error_text(kDeletionJournalOverlapsRegistry));
  return JournaledDeletion{*profile, row.native_erasure == 1, std::move(row.unlink_process)};
}

}  // namespace

StoreResult<std::vector<JournaledDeletion>> load_profile_deletion_journal(
    Connection& registry, const std::set<core::ids::ProfileId>& registered) {
  auto count_statement = registry.prepare(kJournalCountSql);
  if (!count_statement) return std::unexpected(std::move(count_statement.error()));
  auto counted = query_one_row(*count_statement, {}, [](const Row& row) { return row.read_i64(0); });
  if (!counted) return std::unexpected(std::move(counted.error()));
  if (*counted > kProfileDeletionJournalMax) return std::unexpected(store_error_text(kDeletionJournalOverLimit));

  auto statement = registry.prepare(kJournalRowsSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // One row more than the limit, so that a journal grown past it since the count shows as changed.
  auto rows = RowCursor::bind(*statement, {Param(kProfileDeletionJournalMax + 1)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<JournaledDeletion> entries;
  std::int64_t read = 0;
  for (;;) {
    auto row = next_mapped_row(*rows, read_journal_row);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    ++read;
    auto entry = check_journal_row(std::move(**row), registered);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  if (read != *counted) return std::unexpected(store_error_text(kDeletionJournalChanged));
  return entries;
}

std::vector<core::ids::ProfileId> journaled_profile_ids(const std::vector<JournaledDeletion>& entries) {
  std::vector<core::ids::ProfileId> ids;
  ids.reserve(entries.size());
  for (const JournaledDeletion& entry : entries) ids.push_back(entry.profile);
  return ids;
}

}  // namespace nomvel::store
