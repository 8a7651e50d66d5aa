#pragma once
// A profile's userscript catalog in its own database: the scripts, and one catalog revision that every committed
// change raises by one. A change names the catalog revision it was prepared from and, for an existing script, the
// script's row revision, so that a stale view never overwrites a newer change. Every load re-checks every row (its
// identifier, its bounds and its source against the stored digest), so a damaged or foreign row never becomes a
// script.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/userscripts/catalog.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

class StoreClient;

inline constexpr std::int64_t kUserscriptRowSourceLimit = 2'097'152;

enum class UserscriptMutationCode : std::uint8_t {
  done = 0,
  stale = 1,          // the catalog revision differs from the expected one
  unregistered = 2,   // the profile is not registered
  disabled = 3,       // the profile's database is disabled
  refused = 4,        // an invalid script, an unknown id, a row revision mismatch or a limit
  exhausted = 5,      // a revision cannot be raised any more
  commit_unknown = 6, // the commit failed after the catalog update: the change may or may not be stored
  failed = 7,         // storage failure (logged)
};

struct UserscriptMutationOutcome {
  UserscriptMutationCode code = UserscriptMutationCode::failed;
  std::int64_t catalog_revision = 0;  // after the change when done; the current one when stale
  std::optional<core::userscripts::UserscriptRecord> record;  // when done, except after a delete
};

enum class UserscriptLoadFailure : std::uint8_t { unregistered, disabled, failed };

// What applying one change to a loaded catalog came to.
struct SavedUserscript {
  enum class Kind : std::uint8_t { stored, unchanged, refused, exhausted };
  Kind kind = Kind::refused;
  std::optional<core::userscripts::UserscriptRecord> record;  // stored or unchanged, except after a delete
};

// Inside the caller's transaction: the whole validated catalog, or the first broken rule's text.
StoreResult<core::userscripts::UserscriptCatalog> load_userscript_catalog(Connection& connection);

// Applies one change to the row it names, within the caller's transaction; the catalog revision is left to the
// caller.
StoreResult<SavedUserscript> save_userscript(Connection& connection, const core::userscripts::UserscriptCatalog& catalog,
                                             const core::userscripts::UserscriptMutation& change);

// The two commands.
std::expected<core::userscripts::UserscriptCatalog, UserscriptLoadFailure> serve_userscript_catalog_load(
    StoreHubState& hub, core::ids::ProfileId profile);
UserscriptMutationOutcome serve_userscript_catalog_mutation(StoreHubState& hub, core::ids::ProfileId profile,
                                                            std::uint64_t expected_catalog_revision,
                                                            const core::userscripts::UserscriptMutation& change);

using UserscriptCatalogAnswer = std::expected<core::userscripts::UserscriptCatalog, UserscriptLoadFailure>;

// The load request; a missing answer is a storage failure.
UserscriptCatalogAnswer request_userscript_catalog_load(StoreClient& client, core::ids::ProfileId profile);

// The port's catalog read: true when queued, and the callback then gets the answer exactly once. It waits while a
// stop of the client is under way, and is refused once the client is stopping or stopped; a read that is not queued
// drops its callback uncalled.
bool read_userscript_catalog(StoreClient& client, core::ids::ProfileId profile,
                             std::move_only_function<void(UserscriptCatalogAnswer)> callback);

}  // namespace nomvel::store
