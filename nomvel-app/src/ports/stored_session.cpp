/*
 * Builds the deletion journal from the plain list of profiles and gives fixed answers to the other
 * session calls, which here use none of their arguments.
 */
#include "nomvel/app/ports/stored_session.hpp"

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/core/session.hpp"

namespace nomvel::app {

std::optional<std::vector<core::ids::ProfileId>> AppStorePort::read_profile_deletion_journal() { return std::nullopt; }

std::optional<std::vector<DeletionJournalRecord>> AppStorePort::load_deletion_journal() {
  auto profiles = read_profile_deletion_journal();
  // A list that could not be read stays nullopt, distinct from an empty list, which gives an empty
  // journal.
  if (!profiles) return std::nullopt;
  std::vector<DeletionJournalRecord> records;
  records.reserve(profiles->size());
  // The profile list carries only ids, so the second field is 0 for each record.
  for (const core::ids::ProfileId profile : *profiles) records.push_back({profile, 0});
  return records;
}

std::uint8_t AppStorePort::commit_profile_deletion(core::ids::ProfileId profile, core::BoundedSessionState session,
                                                   platform::Clock::time_point deadline) {
  static_cast<void>(profile);
  static_cast<void>(session);
  static_cast<void>(deadline);
  return 5;
}

StoredSessionLoad AppStorePort::load_authoritative_session() { return StoredSessionLoad{}; }

std::optional<StoredSessionLoad> AppStorePort::set_session_aside() { return std::nullopt; }

}  // namespace nomvel::app
