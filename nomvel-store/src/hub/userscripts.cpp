// The userscript catalog of a profile database: its validated load and its compare-and-swap changes.

#include "nomvel/store/hub/userscripts.hpp"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "nomvel/base/log_line.hpp"
#include "nomvel/store/port_requests.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/row_layouts.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

using core::ids::ProfileId;
using core::userscripts::UserscriptCatalog;
using core::userscripts::UserscriptMutation;
using core::userscripts::UserscriptRecord;

namespace userscript_catalog {

// Revisions are signed 64-bit values, and adding one to this value would overflow. The code that
// raises a row or catalog revision compares with it first and reports exhausted.
constexpr std::int64_t kLargestRevision = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t kLargestMetadataFormat = std::numeric_limits<std::uint32_t>::max();

// The raw columns of one row before any rule is applied. The three optional fields are empty where
// the SELECT of load_userscript_catalog gave NULL, which it does for a value of the wrong length,
// so record_of can name the reason.
struct StoredRow {
  std::optional<std::string> id;
  std::int64_t revision = 0;
  std::int64_t enabled = 0;
  std::int64_t metadata_format = 0;
  std::optional<std::string> source;
  std::optional<Bytes> digest;
};

// The positions 0 to 5 follow the column order of the SELECT in load_userscript_catalog; the two
// must change together.
StoreResult<StoredRow> map_row(const Row& r) {
  StoredRow row;
  auto id = r.read_optional_text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  row.id = std::move(*id);
  // Each pair joins a column to the member it fills, so the three integers share one read and one
  // error path.
  for (auto [column, field] : {std::pair{1, &StoredRow::revision}, std::pair{2, &StoredRow::enabled},
                               std::pair{3, &StoredRow::metadata_format}}) {
    auto value = r.read_i64(static_cast<std::size_t>(column));
    if (!value) return std::unexpected(std::move(value.error()));
    row.*field = *value;
  }
  auto source = r.read_optional_text(4);
  if (!source) return std::unexpected(std::move(source.error()));
  row.source = std::move(*source);
  auto digest = r.read_optional_bytes(5);
  if (!digest) return std::unexpected(std::move(digest.error()));
  row.digest = std::move(*digest);
  return row;
}

StoreError refusal(std::string_view text) { return store_error_text(text); }

// One stored row as a record, by the rules in their fixed order.
StoreResult<UserscriptRecord> record_of(StoredRow row) {
  // The SELECT replaces an id of more than 26 bytes with NULL, so an oversized one shows up here
  // as a missing value.
  if (!row.id) return std::unexpected(refusal("userscript id exceeds limit"));
  const auto id = core::ids::UserscriptId::parse_canonical(*row.id);
  if (!id) return std::unexpected(refusal("userscript id is not canonical"));
  if (row.revision < 1) return std::unexpected(refusal("userscript revision is invalid"));
  if (row.enabled != 0 && row.enabled != 1) return std::unexpected(refusal("userscript enabled value is invalid"));
  // This range check must come before the cast to 32 bits below, where 4294967297 would silently
  // turn into 1.
  if (row.metadata_format < 1 || row.metadata_format > kLargestMetadataFormat) {
    return std::unexpected(refusal("userscript metadata format is invalid"));
  }
  if (!row.source) return std::unexpected(refusal("userscript source exceeds limit"));
  // The copy below has no bound of its own and relies on this length check to stay within the
  // fixed-size digest.
  if (!row.digest || row.digest->size() != 32) return std::unexpected(refusal("userscript digest is invalid"));
  core::userscripts::SourceDigest digest{};
  std::copy(row.digest->begin(), row.digest->end(), digest.begin());
  // The stored digest is handed over with the source, and whatever reason the loader has to reject
  // the pair, the caller sees the one refusal below.
  auto record = core::userscripts::load_userscript_source(
      *id, row.revision, row.enabled == 1, static_cast<std::uint32_t>(row.metadata_format),
      std::make_shared<const std::string>(std::move(*row.source)), digest);
  if (!record) return std::unexpected(refusal("userscript source authority is invalid"));
  return std::move(*record);
}

std::uint64_t source_bytes(const UserscriptRecord& record) { return record.source ? record.source->size() : 0; }

Param digest_param(const UserscriptRecord& record) {
  return Param(std::span<const std::uint8_t>(record.source_sha256_v1));
}

// The statement changed exactly one row, or the change fails with `text`.
StoreResult<void> one_row(StoreResult<std::int64_t> changed, std::string_view text) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  // For an UPDATE or DELETE that also names the old revision, a count of 0 means the row no longer
  // has that revision. An engine error has already been passed on unchanged above.
  if (*changed != 1) return std::unexpected(refusal(text));
  return {};
}

SavedUserscript refused() { return {SavedUserscript::Kind::refused, std::nullopt}; }
// Kept apart from refused so that serve_userscript_catalog_mutation can answer with a code of its
// own when a revision cannot grow any more.
SavedUserscript exhausted() { return {SavedUserscript::Kind::exhausted, std::nullopt}; }

using Saved = StoreResult<SavedUserscript>;

// The limits are judged against the loaded catalog, not by SQL, so the catalog must come from the
// same transaction that does the insert. A new script starts at revision 1.
Saved create(Connection& db, const UserscriptCatalog& catalog, const UserscriptMutation::Create& c) {
  if (core::userscripts::find_userscript(catalog, c.id) != nullptr) return refused();
  if (catalog.scripts.size() >= core::userscripts::kCatalogMaxScripts) return refused();
  auto record = core::userscripts::new_userscript_record(c.id, 1, c.enabled, c.source);
  if (!record) return refused();
  // The total may reach the limit exactly; one byte more is refused.
  if (catalog.total_source_bytes + source_bytes(*record) > core::userscripts::kCatalogMaxSourceBytes) return refused();
  auto inserted = one_row(
      db.execute("INSERT INTO userscripts(id, revision, enabled, metadata_format, source, source_sha256_v1) VALUES "
                 "(?1, ?2, ?3, ?4, ?5, ?6)",
                 {Param(c.id.to_string()), Param(record->revision), Param(record->enabled ? 1 : 0),
                  Param(static_cast<std::int64_t>(record->metadata_format)), Param(*record->source),
                  digest_param(*record)}),
      "userscript row was not inserted exactly once");
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return SavedUserscript{SavedUserscript::Kind::stored, std::move(*record)};
}

// The caller names the revision it last saw, and a row that has moved on is refused. The enabled
// state is carried over, while the metadata format is stored again from the new record because it
// goes with the new source.
Saved replace(Connection& db, const UserscriptCatalog& catalog, const UserscriptMutation::ReplaceSource& c) {
  const UserscriptRecord* row = core::userscripts::find_userscript(catalog, c.id);
  if (row == nullptr || row->revision != c.expected_revision) return refused();
  if (row->revision == kLargestRevision) return exhausted();
  auto record = core::userscripts::new_userscript_record(c.id, row->revision + 1, row->enabled, c.source);
  if (!record) return refused();
  // The old source leaves the total before the new one joins it: with 900 bytes in all, replacing
  // 300 by 350 gives 950. The total already includes this row, so the unsigned subtraction does
  // not wrap, and the order of the terms matters.
  if (catalog.total_source_bytes - source_bytes(*row) + source_bytes(*record) >
      core::userscripts::kCatalogMaxSourceBytes) {
    return refused();
  }
  // The old revision is in the WHERE clause as ?2 and the new one is written as ?3, so a row
  // changed in between matches nothing and one_row reports it.
  auto updated = one_row(
      db.execute("UPDATE userscripts SET revision = ?3, metadata_format = ?4, source = ?5, source_sha256_v1 = ?6 "
                 "WHERE id = ?1 AND revision = ?2",
                 {Param(c.id.to_string()), Param(row->revision), Param(record->revision),
                  Param(static_cast<std::int64_t>(record->metadata_format)), Param(*record->source),
                  digest_param(*record)}),
      "userscript row changed during source compare-and-swap");
  if (!updated) return std::unexpected(std::move(updated.error()));
  return SavedUserscript{SavedUserscript::Kind::stored, std::move(*record)};
}

Saved set_enabled(Connection& db, const UserscriptCatalog& catalog, const UserscriptMutation::SetEnabled& c) {
  const UserscriptRecord* row = core::userscripts::find_userscript(catalog, c.id);
  if (row == nullptr || row->revision != c.expected_revision) return refused();
  // A toggle to the state the row already has writes nothing and needs no new revision, so it is
  // answered before the check for the largest one.
  if (row->enabled == c.enabled) return SavedUserscript{SavedUserscript::Kind::unchanged, *row};
  if (row->revision == kLargestRevision) return exhausted();
  // Starting from a copy keeps the source, digest and metadata format in the answer equal to the
  // stored ones, which the UPDATE does not touch.
  UserscriptRecord record = *row;
  record.revision = row->revision + 1;
  record.enabled = c.enabled;
  auto updated = one_row(db.execute("UPDATE userscripts SET revision = ?3, enabled = ?4 WHERE id = ?1 AND revision = ?2",
                                    {Param(c.id.to_string()), Param(row->revision), Param(record.revision),
                                     Param(record.enabled ? 1 : 0)}),
                         "userscript row changed during toggle compare-and-swap");
  if (!updated) return std::unexpected(std::move(updated.error()));
  return SavedUserscript{SavedUserscript::Kind::stored, std::move(record)};
}

// A deletion writes no further row revision, so there is no exhausted case here, and the stored
// answer carries no record.
Saved remove(Connection& db, const UserscriptCatalog& catalog, const UserscriptMutation::Delete& c) {
  const UserscriptRecord* row = core::userscripts::find_userscript(catalog, c.id);
  if (row == nullptr || row->revision != c.expected_revision) return refused();
  auto deleted = one_row(db.execute("DELETE FROM userscripts WHERE id = ?1 AND revision = ?2",
                                    {Param(c.id.to_string()), Param(row->revision)}),
                         "userscript row changed during delete compare-and-swap");
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return SavedUserscript{SavedUserscript::Kind::stored, std::nullopt};
}

void log_profile(std::string_view what, ProfileId profile, const StoreError& error) {
  base::write_log_line(
      fmt::format("store: profile {} userscript catalog {}: {}", profile.to_string(), what, error.display_text()));
}

}  // namespace userscript_catalog

// The head row, the count, the byte total and the rows are read by separate statements, so the
// caller should hold a transaction to get one consistent view. Both limits are checked by SQL
// totals before any source is read into memory. The first broken rule fails the whole load; no
// partial catalog is returned.
StoreResult<UserscriptCatalog> load_userscript_catalog(Connection& connection) {
  using userscript_catalog::refusal;
  auto catalog_row = read_catalog_head(connection, CatalogHeadTable::Userscripts);
  if (!catalog_row) return std::unexpected(std::move(catalog_row.error()));
  // Without exactly one head row there is no single revision to compare changes against.
  if (catalog_row->count != 1) return std::unexpected(refusal("userscript catalog has no unique revision authority"));
  if (!catalog_row->revision || *catalog_row->revision < 1) {
    return std::unexpected(refusal("userscript catalog revision is invalid"));
  }
  auto count = count_by_statement(connection, "SELECT count(*) FROM userscripts");
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > static_cast<std::int64_t>(core::userscripts::kCatalogMaxScripts)) {
    return std::unexpected(refusal("userscript catalog exceeds script limit"));
  }
  // SQLite's length() counts characters for text, so the cast to BLOB is needed to count bytes:
  // "é" is one character but two bytes in UTF-8. SUM over no rows is NULL, which COALESCE turns
  // into 0 for an empty catalog.
  auto bytes = count_by_statement(connection, "SELECT COALESCE(SUM(length(CAST(source AS BLOB))), 0) FROM userscripts");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (*bytes > static_cast<std::int64_t>(core::userscripts::kCatalogMaxSourceBytes)) {
    return std::unexpected(refusal("userscript catalog exceeds source-byte limit"));
  }
  // Each CASE keeps a value of the wrong length from being read and yields NULL instead, which
  // record_of then refuses with a matching text. Ordering by id makes the order of the records
  // repeatable.
  auto rows = connection.prepare_cached(
      "SELECT CASE WHEN length(CAST(id AS BLOB)) <= 26 THEN id END, revision, enabled, metadata_format, CASE WHEN "
      "length(CAST(source AS BLOB)) <= ?1 THEN source END, CASE WHEN length(source_sha256_v1) = 32 THEN "
      "source_sha256_v1 END FROM userscripts ORDER BY id");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto cursor = RowCursor::bind(*rows, {Param(kUserscriptRowSourceLimit)});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  std::vector<UserscriptRecord> records;
  for (;;) {
    auto row = next_mapped_row(*cursor, &userscript_catalog::map_row);
    if (!row) return std::unexpected(std::move(row.error()));
    // An empty result without an error marks the end of the rows.
    if (!*row) break;
    // Rows added since the count are never read past it.
    if (static_cast<std::int64_t>(records.size()) == *count) {
      return std::unexpected(refusal("userscript catalog changed while loading"));
    }
    auto record = userscript_catalog::record_of(std::move(**row));
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  // The loop stops a surplus of rows; this catches a shortage, so the records match the count that
  // was checked against the limit.
  if (static_cast<std::int64_t>(records.size()) != *count) {
    return std::unexpected(refusal("userscript catalog changed while loading"));
  }
  auto catalog = core::userscripts::build_userscript_catalog(*catalog_row->revision, std::move(records));
  if (!catalog) return std::unexpected(refusal("userscript catalog is invalid"));
  return std::move(*catalog);
}

// Changes one script row and leaves the catalog revision alone: raising that in the same
// transaction is the caller's part, as serve_userscript_catalog_mutation does. The last branch
// takes a deletion.
StoreResult<SavedUserscript> save_userscript(Connection& connection, const UserscriptCatalog& catalog,
                                             const UserscriptMutation& change) {
  return std::visit(
      [&](const auto& c) -> StoreResult<SavedUserscript> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, UserscriptMutation::Create>) {
          return userscript_catalog::create(connection, catalog, c);
        } else if constexpr (std::is_same_v<C, UserscriptMutation::ReplaceSource>) {
          return userscript_catalog::replace(connection, catalog, c);
        } else if constexpr (std::is_same_v<C, UserscriptMutation::SetEnabled>) {
          return userscript_catalog::set_enabled(connection, catalog, c);
        } else {
          return userscript_catalog::remove(connection, catalog, c);
        }
      },
      change.value);
}

std::expected<UserscriptCatalog, UserscriptLoadFailure> serve_userscript_catalog_load(StoreHubState& hub,
                                                                                        ProfileId profile) {
  if (!hub.profile_registry.contains(profile)) return std::unexpected(UserscriptLoadFailure::unregistered);
  if (hub.degraded_profiles.contains(profile)) return std::unexpected(UserscriptLoadFailure::disabled);
  // The inner function lets the storage steps share one error type, so a failure is logged in one
  // place and reaches the caller as plain failed.
  auto loaded = [&]() -> StoreResult<UserscriptCatalog> {
    auto connection = check_profile_storage_writable(hub, profile);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto transaction = begin_store_transaction(**connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto catalog = load_userscript_catalog(transaction->connection());
    if (!catalog) return catalog;
    // The transaction changed nothing, yet the catalog is handed out just when its commit
    // succeeds.
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return catalog;
  }();
  if (loaded) return std::move(*loaded);
  userscript_catalog::log_profile("load failed", profile, loaded.error());
  return std::unexpected(UserscriptLoadFailure::failed);
}

// Two revisions guard a change: the expected catalog revision is compared here, and the row's own
// revision in the function for that change. The row and the catalog revision are written in one
// transaction, and a return before the commit leaves both as they were.
UserscriptMutationOutcome serve_userscript_catalog_mutation(StoreHubState& hub, ProfileId profile,
                                                            std::uint64_t expected_catalog_revision,
                                                            const UserscriptMutation& change) {
  using Code = UserscriptMutationCode;
  const auto failed = [&](const StoreError& error) {
    userscript_catalog::log_profile("mutation failed", profile, error);
    return UserscriptMutationOutcome{Code::failed, 0, std::nullopt};
  };
  if (hub.recovery_reason) return failed(store_error_text(kSessionRecoveryReadOnly));
  if (!hub.profile_registry.contains(profile)) return {Code::unregistered, 0, std::nullopt};
  if (hub.degraded_profiles.contains(profile)) return {Code::disabled, 0, std::nullopt};
  // A malformed change is refused before the database is opened.
  if (!core::userscripts::check_userscript_change(change)) return {Code::refused, 0, std::nullopt};
  auto connection = check_profile_storage_writable(hub, profile);
  if (!connection) return failed(connection.error());
  auto transaction = begin_store_transaction(**connection);
  if (!transaction) return failed(transaction.error());
  Connection& db = transaction->connection();
  auto catalog = load_userscript_catalog(db);
  if (!catalog) return failed(catalog.error());
  const std::int64_t revision = catalog->revision;
  // The answer carries the current revision: a caller that expected 7 while 9 is stored gets stale
  // with 9. The loader has ensured a revision of at least 1, so the cast to unsigned keeps its
  // value.
  if (expected_catalog_revision != static_cast<std::uint64_t>(revision)) return {Code::stale, revision, std::nullopt};
  // A toggle that changes nothing is answered here with the present revision, because going on
  // would raise the catalog revision without a change. It stands before the exhausted check, so it
  // still succeeds at the largest revision.
  if (const auto* toggle = std::get_if<UserscriptMutation::SetEnabled>(&change.value)) {
    const UserscriptRecord* row = core::userscripts::find_userscript(*catalog, toggle->id);
    if (row == nullptr || row->revision != toggle->expected_revision) return {Code::refused, 0, std::nullopt};
    if (row->enabled == toggle->enabled) return {Code::done, revision, *row};
  }
  // Checked before anything is written, as the update below stores revision + 1.
  if (revision == userscript_catalog::kLargestRevision) return {Code::exhausted, 0, std::nullopt};
  auto saved = save_userscript(db, *catalog, change);
  if (!saved) return failed(saved.error());
  if (saved->kind == SavedUserscript::Kind::refused) return {Code::refused, 0, std::nullopt};
  if (saved->kind == SavedUserscript::Kind::exhausted) return {Code::exhausted, 0, std::nullopt};
  // A catalog at 7 becomes 8 along with its row change. If the row with id 1 no longer holds 7,
  // nothing matches and the whole change fails.
  auto raised = userscript_catalog::one_row(
      db.execute("UPDATE userscript_catalog SET revision = ?2 WHERE id = 1 AND revision = ?1",
                 {Param(revision), Param(revision + 1)}),
      "userscript catalog changed during compare-and-swap");
  if (!raised) return failed(raised.error());
  // After a failed commit it is not known whether the change was stored, so this has its own code
  // rather than plain failed.
  if (auto committed = transaction->commit(); !committed) {
    userscript_catalog::log_profile("commit outcome is unknown", profile, committed.error());
    return {Code::commit_unknown, 0, std::nullopt};
  }
  return {Code::done, revision + 1, std::move(saved->record)};
}

namespace userscript_catalog {

// Both ways of asking for a catalog run this, so a hub without state gives the same failure in
// each.
UserscriptCatalogAnswer load_on_actor(StoreHub& hub, ProfileId profile) {
  StoreHubState* state = hub.hub_state();
  if (state == nullptr) return std::unexpected(UserscriptLoadFailure::failed);
  return serve_userscript_catalog_load(*state, profile);
}

}  // namespace userscript_catalog

// The caller cannot tell a request that got no answer from a load that failed; both give failed,
// and a failed load also leaves a log line.
UserscriptCatalogAnswer request_userscript_catalog_load(StoreClient& client, ProfileId profile) {
  auto answer = client.request<UserscriptCatalogAnswer>(
      StoreCommandKind::userscript_catalog_load,
      [profile](StoreHub& hub) { return userscript_catalog::load_on_actor(hub, profile); });
  return answer ? std::move(*answer) : std::unexpected(UserscriptLoadFailure::failed);
}

// The answer goes to the callback, and the returned bool is that of send_port_callback. The
// profile is captured by value, so the work does not depend on this call's arguments.
bool read_userscript_catalog(StoreClient& client, ProfileId profile,
                             std::move_only_function<void(UserscriptCatalogAnswer)> callback) {
  return send_port_callback<UserscriptCatalogAnswer>(
      client, port_position::kReadUserscriptCatalog,
      [profile](StoreHub& hub) { return userscript_catalog::load_on_actor(hub, profile); }, std::move(callback),
      std::unexpected(UserscriptLoadFailure::failed));
}

}  // namespace nomvel::store
