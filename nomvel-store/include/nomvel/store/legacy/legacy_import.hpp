#pragma once
// The one-time import of an older installation's single database ("default.sqlite" or its ".bak" copy): its session
// becomes the authoritative session when none exists, and its history goes into the first profile's history. Two
// settings keys make the import safe to repeat after an interruption: "internal.legacy_import_state" in the registry
// ("started", then "complete") and "internal.legacy_history_imported" ("1") in the receiving profile's database.
//
// Also the one-time emptying of the older per-profile session tables, once the session no longer needs them.

#include <string>
#include <string_view>

#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

inline constexpr std::string_view kLegacyHistoryImportedKey = "internal.legacy_history_imported";
inline constexpr std::string_view kLegacySessionPurgeKey = "internal.legacy_session_purge_v1";
inline constexpr std::int64_t kLegacySessionReadLimit = 16'777'216;
inline constexpr std::int64_t kLegacyImportHistoryKeep = 50'000;

inline constexpr std::string_view kInvalidLegacyDatabase = "invalid legacy browser database";
inline constexpr std::string_view kLegacyImportWithoutProfile = "legacy import produced no persistent profile";

// The older database whose history could not be read whole is kept under its own name followed by this text and the
// process generation, so that the visits that were not imported are not lost with it.
inline constexpr std::string_view kLegacyUnreadHistorySuffix = ".history-not-read-";

// Runs or resumes the import from `source`, then deletes the source, or sets it aside when its history could not be
// read whole. The first failure ends it; the keys make a repeated run skip what is done, so history is never
// imported twice and an existing session is never replaced.
StoreResult<void> import_legacy_profile_data(StoreHubState& hub, const std::string& source);

// Empties the older `items`, `spaces` and `focus` tables of a profile database once, remembered in its setting
// "internal.legacy_session_purge_v1".
StoreResult<void> purge_legacy_session_tables(Connection& connection);

}  // namespace nomvel::store
