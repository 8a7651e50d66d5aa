#pragma once
// Writing the time and focus reports that the storage actor holds queued: a profile's hourly time tallies with the
// receipt that makes a re-delivered batch harmless, the clearing of a profile's tallies, and the registry's finished
// focus sessions. Everything runs on the storage actor's thread.

#include <array>
#include <cstdint>
#include <string_view>

#include "nomvel/store/activity_batch.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store {

// An hour's tally never exceeds the hour itself.
inline constexpr std::int64_t kTimeSpentHourLimit = 3'600'000;
// The registry keeps the focus sessions with the latest starts.
inline constexpr std::int64_t kFocusSessionsKept = 4'096;
inline constexpr std::size_t kTimeBatchSiteLimit = 4'096;
inline constexpr std::size_t kTimeSitePlaceLimit = 253;

// Mixed into every batch digest before its fields: 21 ASCII characters and a zero byte.
inline constexpr std::string_view kTimeBatchDigestTag{"nomvel-time-batch-v01\0", 22};

using TimeBatchDigest = std::array<std::uint8_t, 32>;

// SHA-256 over the tag, the profile, the retain-from hour and the sites as reported (the batch id is left out, so a
// batch's identity is its content). "time batch exceeds tally capacity" above 4,096 sites, "time batch site exceeds
// capacity" for a place over 253 bytes.
StoreResult<TimeBatchDigest> time_batch_digest(const TimeBatch& batch);

// Writes one report: a batch with its receipt in one transaction (nothing when the receipt of its id already holds
// its digest; "time batch identity conflicts with retained receipt" when it holds another), a clear in one
// statement, a focus session in one registry transaction that also keeps only the newest 4,096 sessions.
StoreResult<void> write_time_report(StoreHubState& hub, const ActivityBatch& report);

// A failure that may pass on its own: an engine failure whose primary result code is BUSY, LOCKED, NOMEM,
// INTERRUPT, IOERR, FULL, CANTOPEN, PROTOCOL or SCHEMA.
bool is_transient_store_failure(const StoreError& error);

// The fate of one report for the actor: written, retried after the backoff (transient), or held (any other failure).
// A time report of a profile the registry does not list gets the pending session saved first, since that session may
// be the one creating the profile; one whose profile is still unknown then (outside session recovery) is dropped.
ActivityWrite apply_time_report(StoreHubState& hub, StoreHub& actor_hub, const ActivityBatch& report);

// Held-back time records: a profile whose deletion is uncertain keeps its reports queued, unwritten, until the
// deletion journal is reconciled. Past 64 such profiles every profile's reports are held.
inline constexpr std::size_t kHeldBackTimeProfileLimit = 64;
void hold_back_time_records(StoreHubState& hub, core::ids::ProfileId profile);
void release_held_back_time_records(StoreHubState& hub);
bool time_records_held_back(const StoreHubState& hub, const ActivityKey& key);

}  // namespace nomvel::store
