#pragma once
// A profile's page-permission catalog: the remembered answers to a site's requests (location, camera, microphone,
// notifications, clipboard reading), one grant per origin and kind, with a revision for the catalog and one for
// each grant. Loading refuses the whole catalog rather than answer a partial or oversized one when a stored row
// breaks a bound.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/permissions.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::store {

class StoreClient;
class StoreHub;

inline constexpr std::int64_t kPagePermissionOriginReadLimit = 512;

// The catalog as stored, inside the caller's transaction: exactly one catalog row with a revision of at least 1, at
// most 512 grants, at most 524,288 bytes of origins, every row within its bounds and canonical, and the whole a
// valid catalog. Fails with the store's message for the first broken rule, or the SQLite failure.
StoreResult<core::PagePermissionCatalog> load_page_permission_catalog(Connection& connection);

// Why a load answered no catalog.
enum class PagePermissionLoadFailure : std::uint8_t { unregistered_profile, degraded_profile, load_failed };
using PagePermissionLoad = std::expected<core::PagePermissionCatalog, PagePermissionLoadFailure>;

// The storage actor's handler: the profile's catalog, loaded in a transaction. A failure to load (session recovery
// included) is logged as "store: profile <id> page-permission catalog load failed: <error>".
PagePermissionLoad run_load_page_permissions(StoreHub& hub, core::ids::ProfileId profile);

// Why a batch of changes was not applied.
enum class PagePermissionRefusal : std::uint8_t {
  revision_conflict,  // the stored catalog revision is not the one the batch was prepared from
  unregistered_profile,
  degraded_profile,
  invalid_batch,      // not 1 to 4 changes on distinct grants, or a change that does not fit the catalog
  catalog_limit,      // more than 512 grants, or over the origin byte budget
  revision_overflow,  // a revision that cannot be raised by one
  commit_unknown,     // the commit failed: storage may or may not hold the batch
  mutation_failed,
};

struct PagePermissionMutationFailure {
  PagePermissionRefusal refusal = PagePermissionRefusal::mutation_failed;
  std::int64_t stored_revision = 0;  // for `revision_conflict`
  friend bool operator==(const PagePermissionMutationFailure&, const PagePermissionMutationFailure&) = default;
};

struct PagePermissionMutationApplied {
  std::vector<core::PagePermissionGrant> results;  // one per change, in the batch's order
  std::int64_t revision = 0;                       // the catalog's, after the batch
  friend bool operator==(const PagePermissionMutationApplied&, const PagePermissionMutationApplied&) = default;
};

using PagePermissionMutation = std::expected<PagePermissionMutationApplied, PagePermissionMutationFailure>;

// The storage actor's handler: in one transaction, loads the catalog, checks that its revision is `expected`, plans
// the batch and writes it with a compare-and-swap on every row it changes and on the catalog revision. A batch that
// changes nothing is applied without a write. Store failures are logged as "store: profile <id> page-permission
// catalog mutation failed: <error>", a failed commit as "... commit outcome is unknown: <error>".
PagePermissionMutation run_mutate_page_permissions(StoreHub& hub, core::ids::ProfileId profile, std::int64_t expected,
                                                   std::span<const core::PagePermissionChange> changes);

// Sends the load while the store runs; whether it was sent. The store calls `done` once; an unsent command drops
// `done` uncalled.
bool load_page_permissions(StoreClient& client, core::ids::ProfileId profile,
                           std::move_only_function<void(PagePermissionLoad)> done);
// As `load_page_permissions`; besides, at most 16 batches may be outstanding: a 17th is not sent.
bool mutate_page_permissions(StoreClient& client, core::ids::ProfileId profile, std::int64_t expected,
                             std::vector<core::PagePermissionChange> changes,
                             std::move_only_function<void(PagePermissionMutation)> done);

}  // namespace nomvel::store
