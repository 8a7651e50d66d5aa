// The page-permission catalog of a profile database. Every stored text is bounded inside the statement that reads
// it, so an over-long value is never loaded.
#include "nomvel/store/hub/page_permissions.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/store/profile_access.hpp"
#include "nomvel/store/row_layouts.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {
namespace page_permission_commands {

constexpr std::string_view kGrantCountSql = "SELECT count(*) FROM page_permission_grants";
// The cast to BLOB makes `length` count bytes instead of characters, so a two-byte letter counts
// as 2. `sum` over an empty table is NULL, which `coalesce` turns into 0 so that the integer read
// succeeds.
constexpr std::string_view kOriginBytesSql =
    "SELECT coalesce(sum(length(CAST(origin AS BLOB))), 0) FROM page_permission_grants";
// Each CASE without an ELSE gives NULL for a text over its limit, and `read_grant` takes that NULL
// as the fault. The 26 bytes allowed for the id are the length of a ULID's text form.
constexpr std::string_view kGrantsSql =
    "SELECT CASE WHEN length(CAST(id AS BLOB)) <= 26 THEN id END,\n"
    "       revision,\n"
    "       CASE WHEN length(CAST(origin AS BLOB)) <= ?1 THEN origin END,\n"
    "       CASE WHEN length(CAST(kind AS BLOB)) <= 32 THEN kind END,\n"
    "       CASE WHEN length(CAST(decision AS BLOB)) <= 8 THEN decision END\n"
    "FROM page_permission_grants ORDER BY id";

StoreResult<std::int64_t> read_count(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
}

// One stored grant, checked in the order the store reports its faults.
StoreResult<core::PagePermissionGrant> read_grant(const Row& row) {
  // The outer result fails when the column cannot be read; the inner optional is empty when the
  // statement gave NULL. Both must be tested before the text is used.
  auto id_text = row.read_optional_text(0);
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  if (!*id_text) return std::unexpected(store_error_text("page-permission id exceeds limit"));
  const auto id = core::parse_canonical_ulid(**id_text);
  if (!id) return std::unexpected(store_error_text("page-permission id is not canonical"));
  auto revision = row.read_i64(1);
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (*revision < 1) return std::unexpected(store_error_text("page-permission row revision is invalid"));
  auto origin = row.read_optional_text(2);
  if (!origin) return std::unexpected(std::move(origin.error()));
  if (!*origin) return std::unexpected(store_error_text("page-permission origin exceeds limit"));
  // The parse serves only as a check: its result is discarded and the stored text itself goes into
  // the grant.
  if (!core::parse_site_origin_text(**origin)) {
    return std::unexpected(store_error_text("page-permission origin is not canonical"));
  }
  auto kind_text = row.read_optional_text(3);
  if (!kind_text) return std::unexpected(std::move(kind_text.error()));
  // A NULL and an unknown word both end as an empty `kind`, so they share one message. The
  // decision below is handled the same way.
  const auto kind = *kind_text ? core::parse_page_permission_kind(**kind_text) : std::nullopt;
  if (!kind) return std::unexpected(store_error_text("page-permission kind is invalid"));
  auto decision_text = row.read_optional_text(4);
  if (!decision_text) return std::unexpected(std::move(decision_text.error()));
  const auto decision = *decision_text ? core::parse_page_permission_decision(**decision_text) : std::nullopt;
  if (!decision) return std::unexpected(store_error_text("page-permission decision is invalid"));
  return core::PagePermissionGrant{*id, std::move(**origin), *revision, *kind, *decision};
}

// "store: profile <id> page-permission catalog <what>: <error>".
void log_catalog_failure(core::ids::ProfileId profile, std::string_view what, const StoreError& error) {
  base::write_log_line(fmt::format("store: profile {} page-permission catalog {}: {}", profile.to_string(), what,
                                   error.display_text()));
}

// The statement names the revision as well as the id, so a row that has since moved to another
// revision matches nothing. The zero count is then what reveals the conflict.
constexpr std::string_view kDeleteSql =
    "DELETE FROM page_permission_grants\n"
    "                     WHERE id = ?1 AND revision = ?2";
constexpr std::string_view kUpdateSql =
    "UPDATE page_permission_grants\n"
    "                     SET revision = ?3, decision = ?4\n"
    "                     WHERE id = ?1 AND revision = ?2";
constexpr std::string_view kInsertSql =
    "INSERT INTO page_permission_grants(\n"
    "                         id, revision, origin, kind, decision\n"
    "                     ) VALUES (?1, ?2, ?3, ?4, ?5)";
// The catalog's revision is kept in the single row with id 1, and the swap succeeds only while
// that row still holds the expected revision.
constexpr std::string_view kCatalogSwapSql =
    "UPDATE page_permission_catalog SET revision = ?2\n"
    "             WHERE id = 1 AND revision = ?1";

constexpr std::string_view kDeleteChanged = "page-permission row changed during delete compare-and-swap";
constexpr std::string_view kUpdateChanged = "page-permission row changed during update compare-and-swap";
constexpr std::string_view kInsertChanged = "page-permission row was not inserted exactly once";

using core::PagePermissionChange;
using Op = PagePermissionChange::Op;

// Runs a write that must change exactly one row; any other count fails with `changed`.
StoreResult<void> change_one_row(Connection& connection, std::string_view sql, Params params,
                                 std::string_view changed) {
  // All integer parameters are tested before the statement runs, so a negative revision, old or
  // new, never reaches the table.
  for (const Param& p : params) {
    if (p.kind() == Param::Kind::Integer && p.integer() < 0) {
      return std::unexpected(store_error_text("page-permission revision overflow"));
    }
  }
  auto count = connection.execute(sql, params);
  if (!count) return std::unexpected(std::move(count.error()));
  // A count of 0 means that no row had the given id and revision. The error makes the caller leave
  // without a commit, which also discards the rows this plan had already written.
  if (*count != 1) return std::unexpected(store_error_text(changed));
  return {};
}

// The planned grant of a change (the touched grants are in the batch's order).
const core::PagePermissionGrant* planned(const core::AppliedPagePermissionChanges& plan,
                                         std::span<const PagePermissionChange> changes, std::size_t i) {
  // One index serves both lists, so `touched` must have an entry for each change up to the ones
  // looked up. A plan that is too short gives null, which the callers turn into an error instead
  // of reading past the end.
  return i < plan.touched.size() && i < changes.size() ? &plan.touched[i] : nullptr;
}

// Writes a plan: deletes, changed decisions, creates, then the catalog revision, each as a compare-and-swap.
StoreResult<void> write_plan(Connection& connection, std::int64_t expected,
                             std::span<const PagePermissionChange> changes,
                             const core::AppliedPagePermissionChanges& plan) {
  // The batch is walked three times so that all removals come before updates and additions. An
  // inserted grant therefore never meets a row that the same batch removes, wherever the two stood
  // in the batch.
  for (const PagePermissionChange& change : changes) {
    if (change.op != Op::Remove) continue;
    const std::string id = core::format_ulid(change.id);
    const Param params[] = {id, change.expected_revision};
    if (auto done = change_one_row(connection, kDeleteSql, params, kDeleteChanged); !done) return done;
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].op != Op::SetDecision) continue;
    const core::PagePermissionGrant* grant = planned(plan, changes, i);
    if (grant == nullptr) return std::unexpected(store_error_text("page-permission update has no aggregate result"));
    // A change expecting revision 3 whose planned grant is still at 3 needs no write. If the plan
    // has it at 4, the update below takes the row from 3 to 4.
    if (grant->revision == changes[i].expected_revision) continue;  // the decision was kept
    const std::string id = core::format_ulid(changes[i].id);
    const Param params[] = {id, changes[i].expected_revision, grant->revision,
                            core::page_permission_decision_text(grant->decision)};
    if (auto done = change_one_row(connection, kUpdateSql, params, kUpdateChanged); !done) return done;
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].op != Op::Add) continue;
    const core::PagePermissionGrant* grant = planned(plan, changes, i);
    if (grant == nullptr) return std::unexpected(store_error_text("page-permission create has no aggregate result"));
    const std::string id = core::format_ulid(grant->id);
    const Param params[] = {id, grant->revision, grant->origin, core::page_permission_kind_text(grant->kind),
                            core::page_permission_decision_text(grant->decision)};
    if (auto done = change_one_row(connection, kInsertSql, params, kInsertChanged); !done) return done;
  }
  // The catalog revision moves last, from `expected` to the planned value. If the row no longer
  // holds `expected`, nothing is changed and the error keeps the rows written above from being
  // committed.
  const Param params[] = {expected, plan.catalog.revision};
  return change_one_row(connection, kCatalogSwapSql, params, "page-permission catalog changed during compare-and-swap");
}

PagePermissionRefusal refusal_of(core::ApplyFault fault) {
  switch (fault) {
    case core::ApplyFault::LimitExceeded:
      return PagePermissionRefusal::catalog_limit;
    case core::ApplyFault::RevisionOverflow:
      return PagePermissionRefusal::revision_overflow;
    // A conflict leaves the switch and shares `invalid_batch` with any value outside the listed
    // ones. A stale catalog revision does not come this way, because the mutation compares it
    // before it makes a plan.
    case core::ApplyFault::Conflict:
      break;
  }
  return PagePermissionRefusal::invalid_batch;
}

}  // namespace page_permission_commands

// Needs a transaction opened by the caller, as both callers here do: the head, the counts and the
// rows are read by separate statements and must describe the same state. The limits are tested
// before any row is read, so an oversized catalog is refused without loading its grants.
StoreResult<core::PagePermissionCatalog> load_page_permission_catalog(Connection& connection) {
  using namespace page_permission_commands;
  auto catalog = read_catalog_head(connection, CatalogHeadTable::PagePermissions);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // Exactly one head row must exist, since with none or several there would be no single revision
  // to compare a mutation against.
  if (catalog->count != 1) {
    return std::unexpected(store_error_text("page-permission catalog has no unique revision authority"));
  }
  if (!catalog->revision || *catalog->revision < 1) {
    return std::unexpected(store_error_text("page-permission catalog revision is invalid"));
  }
  auto count = read_count(connection, kGrantCountSql);
  if (!count) return std::unexpected(std::move(count.error()));
  // This must come before the `reserve` below, which allocates for the counted rows; the limit is
  // what bounds that allocation.
  if (*count > static_cast<std::int64_t>(core::kMaxPagePermissionGrants)) {
    return std::unexpected(store_error_text(core::kPagePermissionGrantLimitMessage));
  }
  auto origin_bytes = read_count(connection, kOriginBytesSql);
  if (!origin_bytes) return std::unexpected(std::move(origin_bytes.error()));
  if (*origin_bytes > static_cast<std::int64_t>(core::kMaxPagePermissionCatalogBytes)) {
    return std::unexpected(store_error_text(core::kPagePermissionOriginBytesMessage));
  }

  std::vector<core::PagePermissionGrant> grants;
  grants.reserve(static_cast<std::size_t>(*count));
  auto statement = connection.prepare(kGrantsSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The bound value is the byte limit for origins, ?1 in the statement. A longer origin arrives as
  // NULL and fails the load.
  auto rows = RowCursor::bind(*statement, {kPagePermissionOriginReadLimit});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::int64_t read = 0;
  for (;;) {
    auto grant = next_mapped_row(*rows, read_grant);
    if (!grant) return std::unexpected(std::move(grant.error()));
    // The end leaves `read` as it is, while a surplus row raises it past the count. With 2
    // counted, two rows stop at 2 and match; a third makes it 3 and a single row leaves it at 1,
    // and both fail the comparison after the loop.
    if (!*grant || ++read > *count) break;  // the end, or more rows than were counted
    grants.push_back(std::move(**grant));
  }
  if (read != *count) return std::unexpected(store_error_text("page-permission catalog changed while loading"));
  // The rows have been checked one by one, and this checks them together with the catalog
  // revision. The validator's own reason is replaced by a general message.
  auto valid = core::validate_page_permission_catalog(std::move(grants), *catalog->revision);
  if (!valid) return std::unexpected(store_error_text("page-permission catalog is invalid"));
  return std::move(*valid);
}

PagePermissionLoad run_load_page_permissions(StoreHub& hub, core::ids::ProfileId profile) {
  using Failure = PagePermissionLoadFailure;
  ProfileStorageAccess* profiles = hub.profile_storage();
  RegistryStorageAccess* registry = hub.registry_storage();
  // A hub without profile or registry storage is answered like an unregistered profile, and none
  // of these cases is logged.
  if (profiles == nullptr || registry == nullptr || !registry->profile_is_registered(profile)) {
    return std::unexpected(Failure::unregistered_profile);
  }
  // Not admitted although registered and outside recovery: the profile's database is degraded. In recovery the
  // connection itself refuses, and that is a failed load.
  if (!registry->in_session_recovery() && !profiles->profile_admits_writes(profile)) {
    return std::unexpected(Failure::degraded_profile);
  }
  // The lambda gathers the failures of the connection, the transaction, the read and the commit
  // into one result, so they are logged in one place and all answered `load_failed`.
  auto loaded = [&]() -> StoreResult<core::PagePermissionCatalog> {
    auto connection = profiles->check_profile_storage_writable(profile);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto transaction = begin_store_transaction(**connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto catalog = load_page_permission_catalog(transaction->connection());
    if (!catalog) return catalog;
    // The transaction only read, yet a failed commit still counts as a failed load and the catalog
    // already read is discarded.
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return catalog;
  }();
  if (loaded) return std::move(*loaded);
  page_permission_commands::log_catalog_failure(profile, "load failed", loaded.error());
  return std::unexpected(Failure::load_failed);
}

// Loads, checks, plans and writes in one transaction, so the revision compared with `expected` is
// the one the writes build on. Each early return leaves that transaction uncommitted. Refusals
// caused by the caller's input or the profile's state are answered without logging, while storage
// failures are logged as well.
PagePermissionMutation run_mutate_page_permissions(StoreHub& hub, core::ids::ProfileId profile, std::int64_t expected,
                                                   std::span<const core::PagePermissionChange> changes) {
  using namespace page_permission_commands;
  using R = PagePermissionRefusal;
  // `stored` is meaningful only for a revision conflict; the other refusals leave it at 0, which
  // no valid catalog has as its revision.
  const auto refuse = [](R refusal, std::int64_t stored = 0) {
    return PagePermissionMutation(std::unexpected(PagePermissionMutationFailure{refusal, stored}));
  };
  const auto fail = [&](R refusal, std::string_view what, const StoreError& error) {
    log_catalog_failure(profile, what, error);
    return refuse(refusal);
  };
  ProfileStorageAccess* profiles = hub.profile_storage();
  RegistryStorageAccess* registry = hub.registry_storage();
  if (profiles == nullptr || registry == nullptr) return refuse(R::unregistered_profile);
  // Recovery is tested before registration, so during recovery even an unknown profile gets
  // `mutation_failed` and a log line.
  if (registry->in_session_recovery()) {
    return fail(R::mutation_failed, "mutation failed", store_error_text(kSessionRecoveryReadOnly));
  }
  if (!registry->profile_is_registered(profile)) return refuse(R::unregistered_profile);
  if (!profiles->profile_admits_writes(profile)) return refuse(R::degraded_profile);

  auto connection = profiles->check_profile_storage_writable(profile);
  if (!connection) return fail(R::mutation_failed, "mutation failed", connection.error());
  auto transaction = begin_store_transaction(**connection);
  if (!transaction) return fail(R::mutation_failed, "mutation failed", transaction.error());
  auto catalog = load_page_permission_catalog(transaction->connection());
  if (!catalog) return fail(R::mutation_failed, "mutation failed", catalog.error());
  // The stored revision goes back with the refusal, so the caller can see how far it is behind.
  // Since this comes before the batch check, a batch that is both outdated and invalid is reported
  // as a conflict.
  if (catalog->revision != expected) return refuse(R::revision_conflict, catalog->revision);

  if (!core::check_page_permission_changes(changes)) return refuse(R::invalid_batch);
  // The plan is worked out on the loaded catalog in memory, so limit and overflow faults are found
  // before any row is touched.
  auto plan = core::apply_page_permission_changes(*catalog, changes);
  if (!plan) return refuse(refusal_of(plan.error()));
  // The answer is prepared before the write but returned only after the commit, or at once when
  // the catalog revision did not advance.
  PagePermissionMutationApplied applied{plan->touched, plan->catalog.revision};
  if (!plan->revision_advanced) return applied;  // every change keeps its decision: nothing to write

  if (auto written = write_plan(transaction->connection(), expected, changes, *plan); !written) {
    return fail(R::mutation_failed, "mutation failed", written.error());
  }
  // A failed commit has its own refusal, because the caller cannot conclude from it whether the
  // changes were stored. `mutation_failed` stands for failures before that point.
  if (auto committed = transaction->commit(); !committed) {
    return fail(R::commit_unknown, "commit outcome is unknown", committed.error());
  }
  return applied;
}

bool load_page_permissions(StoreClient& client, core::ids::ProfileId profile,
                           std::move_only_function<void(PagePermissionLoad)> done) {
  // The returned bool says only whether the command was queued; the outcome of the load reaches
  // `done`, which runs inside the command and not on the caller's thread. The lambda is `mutable`
  // because calling the captured `done` needs a non-const object.
  return client
      .send(StoreCommandKind::load_page_permissions,
            [profile, done = std::move(done)](StoreHub& hub) mutable { done(run_load_page_permissions(hub, profile)); })
      .has_value();
}

bool mutate_page_permissions(StoreClient& client, core::ids::ProfileId profile, std::int64_t expected,
                             std::vector<core::PagePermissionChange> changes,
                             std::move_only_function<void(PagePermissionMutation)> done) {
  return client
      .send(StoreCommandKind::mutate_page_permissions,
            [profile, expected, changes = std::move(changes), done = std::move(done)](StoreHub& hub) mutable {
              // The command owns the vector of changes, and `run_mutate_page_permissions` only
              // views it as a span, so it has to stay in the closure until the call returns.
              done(run_mutate_page_permissions(hub, profile, expected, changes));
            })
      .has_value();
}

}  // namespace nomvel::store
