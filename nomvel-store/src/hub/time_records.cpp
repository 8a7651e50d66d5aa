// The writing of queued time and focus reports. Every value reaches SQL as a bound parameter.
#include "nomvel/store/hub/time_records.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <variant>

#include "hub/hub_try.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {
namespace time_records {

// A stored digest that is not a 32-byte blob comes back as NULL, so a damaged receipt still yields
// a row. write_batch takes such a row as a conflict, while no row at all means the batch is new.
constexpr std::string_view kReceiptSql =
    "SELECT CASE WHEN typeof(digest) = 'blob' AND length(digest) = 32 THEN digest END\n"
    "  FROM time_batch_receipts WHERE batch_id = ?1";
// One row per hour and place takes the sum of its batches. The time stops at ?5; opens has no cap
// here.
constexpr std::string_view kAddTallySql =
    "INSERT INTO time_spent (hour, place, spent_ms, opens) VALUES (?1, ?2, ?3, ?4)\n"
    "  ON CONFLICT (hour, place) DO UPDATE SET spent_ms = min(spent_ms + excluded.spent_ms, ?5),\n"
    "                                          opens = opens + excluded.opens";
constexpr std::string_view kForgetOldTalliesSql = "DELETE FROM time_spent WHERE hour < ?1";
constexpr std::string_view kInsertReceiptSql = "INSERT INTO time_batch_receipts (batch_id, digest) VALUES (?1, ?2)";
constexpr std::string_view kClearAllSql = "DELETE FROM time_spent";
constexpr std::string_view kClearFromSql = "DELETE FROM time_spent WHERE hour >= ?1";
// A repeated started_ms overwrites the earlier row but keeps the day first written.
constexpr std::string_view kFocusSql =
    "INSERT INTO focus_sessions (started_ms, ended_ms, day, focused_ms, rounds, completed)\n"
    "  VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "  ON CONFLICT (started_ms) DO UPDATE SET ended_ms = excluded.ended_ms, focused_ms = excluded.focused_ms,\n"
    "                                         rounds = excluded.rounds, completed = excluded.completed";
constexpr std::string_view kPruneFocusSql =
    "DELETE FROM focus_sessions WHERE started_ms NOT IN\n"
    "  (SELECT started_ms FROM focus_sessions ORDER BY started_ms DESC LIMIT ?1)";

template <class Unsigned>
void put_big_endian(std::string& out, Unsigned value) {
  // A 32-bit value runs through shifts 24, 16, 8 and 0, so 0x01020304 appends 01 02 03 04 on any
  // machine. The shift must be signed, as the loop ends when it drops below zero.
  for (int shift = static_cast<int>(sizeof(Unsigned) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

void put_ulid(std::string& out, core::Ulid value) {
  put_big_endian(out, value.hi);
  put_big_endian(out, value.lo);
}

Bytes ulid_bytes(core::Ulid value) {
  std::string text;
  put_ulid(text, value);
  return Bytes(text.begin(), text.end());
}

// The receipt lookup, the tallies, the removal of old hours and the new receipt share one
// transaction. An early return leaves it uncommitted, so a batch is written whole or not at all.
StoreResult<void> write_batch(StoreHubState& hub, const TimeBatch& batch) {
  NOMVEL_HUB_TRY(digest, time_batch_digest(batch));
  NOMVEL_HUB_TRY(connection, require_time_profile(hub, batch.profile));
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(**connection));
  Connection& held = transaction->connection();
  const Bytes id = ulid_bytes(batch.id);
  {
    NOMVEL_HUB_TRY(read, held.prepare_cached(kReceiptSql));
    auto receipt = query_one_row(*read, {id}, [](const Row& row) { return row.read_optional_bytes(0); });
    if (receipt) {
      // Tallies add up, so a second delivery must stop here: 5000 ms sent twice would otherwise
      // count as 10000. The same id with another digest is refused.
      if (*receipt && std::ranges::equal(**receipt, *digest)) return {};  // delivered before: already written
      return std::unexpected(store_error_text("time batch identity conflicts with retained receipt"));
    }
    if (!receipt.error().get<store_error::NoRow>()) return std::unexpected(std::move(receipt.error()));
  }
  {
    NOMVEL_HUB_TRY(add, held.prepare_cached(kAddTallySql));
    for (const core::TimeBucket& site : batch.items) {
      // With retain_from_hour 100, hour 99 is skipped and hour 100 is kept, which matches the
      // delete below.
      if (site.hour < batch.retain_from_hour) continue;
      const std::int64_t spent = std::clamp<std::int64_t>(site.millis, 0, kTimeSpentHourLimit);
      const std::string_view place = site.site ? std::string_view(*site.site) : std::string_view();
      NOMVEL_HUB_TRY(added, add->execute({site.hour, place, spent, std::int64_t{site.visits}, kTimeSpentHourLimit}));
    }
  }
  {
    NOMVEL_HUB_TRY(forget, held.prepare_cached(kForgetOldTalliesSql));
    NOMVEL_HUB_TRY(forgotten, forget->execute({batch.retain_from_hour}));
  }
  {
    NOMVEL_HUB_TRY(insert, held.prepare_cached(kInsertReceiptSql));
    NOMVEL_HUB_TRY(inserted, insert->execute({id, std::span<const std::uint8_t>(*digest)}));
  }
  return transaction->commit();
}

// The hour from_hour itself is cleared too; without it the whole table goes. The receipts stay, so
// a batch written before the clear is not added again when it is redelivered.
StoreResult<void> clear_tallies(StoreHubState& hub, const ClearTimeBatch& clear) {
  NOMVEL_HUB_TRY(connection, require_time_profile(hub, clear.profile));
  if (clear.from_hour) {
    NOMVEL_HUB_TRY(cleared, (*connection)->execute(kClearFromSql, {*clear.from_hour}));
  } else {
    NOMVEL_HUB_TRY(cleared, (*connection)->execute(kClearAllSql));
  }
  return {};
}

StoreResult<void> write_focus_session(StoreHubState& hub, const FocusBatch& focus) {
  if (hub.recovery_reason) return std::unexpected(store_error_text("focus storage unavailable"));
  const core::FocusFinished& record = focus.record;
  NOMVEL_HUB_TRY(transaction, begin_store_transaction(hub.registry));
  Connection& held = transaction->connection();
  {
    NOMVEL_HUB_TRY(insert, held.prepare_cached(kFocusSql));
    // An end before the start is raised to it: started 1000, ended 900 stores 1000. Negative focus
    // time becomes 0.
    NOMVEL_HUB_TRY(inserted, insert->execute({record.started_ms, std::max(record.started_ms, record.ended_ms),
                                              focus.day, std::max<std::int64_t>(record.focused_ms, 0),
                                              std::int64_t{record.rounds}, focus.completed}));
  }
  {
    // Pruning follows the insert, so the new session counts towards the limit and goes at once if
    // it is older than all the kept ones.
    NOMVEL_HUB_TRY(prune, held.prepare_cached(kPruneFocusSql));
    NOMVEL_HUB_TRY(pruned, prune->execute({kFocusSessionsKept}));
  }
  return transaction->commit();
}

}  // namespace time_records

// The digest covers the profile, the retained hour and the items in their given order, but not the
// batch id. That lets write_batch notice one id reused for other content. Changing a field's width
// or the order here makes retained receipts stop matching.
StoreResult<TimeBatchDigest> time_batch_digest(const TimeBatch& batch) {
  using time_records::put_big_endian;
  if (batch.items.size() > kTimeBatchSiteLimit) {
    return std::unexpected(store_error_text("time batch exceeds tally capacity"));
  }
  std::string framed(kTimeBatchDigestTag);
  time_records::put_ulid(framed, batch.profile.value());
  put_big_endian(framed, static_cast<std::uint64_t>(batch.retain_from_hour));
  put_big_endian(framed, static_cast<std::uint64_t>(batch.items.size()));
  for (const core::TimeBucket& site : batch.items) {
    const std::string_view place = site.site ? std::string_view(*site.site) : std::string_view();
    if (place.size() > kTimeSitePlaceLimit) {
      return std::unexpected(store_error_text("time batch site exceeds capacity"));
    }
    put_big_endian(framed, static_cast<std::uint64_t>(site.hour));
    // The length goes before the text, so the place "ab" is framed as 00 00 00 02 and then its two
    // letters, and cannot run into the number after it.
    put_big_endian(framed, static_cast<std::uint32_t>(place.size()));
    framed += place;
    put_big_endian(framed, static_cast<std::uint64_t>(site.millis));
    put_big_endian(framed, site.visits);
  }
  return core::work::sha256_digest(framed);
}

// The last branch takes whatever kind remains, so a new kind of report needs its own branch before
// it.
StoreResult<void> write_time_report(StoreHubState& hub, const ActivityBatch& report) {
  return std::visit(
      [&](const auto& r) -> StoreResult<void> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TimeBatch>) {
          return time_records::write_batch(hub, r);
        } else if constexpr (std::is_same_v<R, ClearTimeBatch>) {
          return time_records::clear_tallies(hub, r);
        } else {
          return time_records::write_focus_session(hub, r);
        }
      },
      report);
}

bool is_transient_store_failure(const StoreError& error) {
  const auto* engine = error.get<store_error::EngineFailure>();
  if (engine == nullptr) return false;
  // The low byte is the primary code: SQLITE_IOERR_READ is 266, and 266 & 0xFF is 10,
  // SQLITE_IOERR.
  switch (engine->code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

ActivityWrite apply_time_report(StoreHubState& hub, StoreHub& actor_hub, const ActivityBatch& report) {
  const auto profile = activity_key(report).profile;
  if (profile && !hub.recovery_reason && !hub.profile_registry.contains(*profile)) {
    // The profile may still wait in the pending session, so that is committed before the second
    // lookup. A failed commit is worth a retry; a profile still unknown afterwards drops the
    // report.
    if (!actor_hub.commit_pending_session()) return ActivityWrite::retry;
    if (!hub.profile_registry.contains(*profile)) return ActivityWrite::dropped;
  }
  auto written = write_time_report(hub, report);
  if (written) return ActivityWrite::written;
  // A refusal with plain text, such as a receipt conflict, is no engine failure and so is
  // permanent.
  return is_transient_store_failure(written.error()) ? ActivityWrite::retry : ActivityWrite::permanent;
}

void hold_back_time_records(StoreHubState& hub, core::ids::ProfileId profile) {
  if (hub.held_back_time_profiles.contains(profile)) return;
  // A full set stops growing, and one flag then holds back the reports of all profiles until the
  // release.
  if (hub.held_back_time_profiles.size() >= kHeldBackTimeProfileLimit) {
    hub.hold_all_time_records = true;
    return;
  }
  hub.held_back_time_profiles.insert(profile);
}

void release_held_back_time_records(StoreHubState& hub) {
  hub.held_back_time_profiles.clear();
  hub.hold_all_time_records = false;
}

// Reports without a profile are not held back.
bool time_records_held_back(const StoreHubState& hub, const ActivityKey& key) {
  return key.profile && (hub.hold_all_time_records || hub.held_back_time_profiles.contains(*key.profile));
}

}  // namespace nomvel::store
