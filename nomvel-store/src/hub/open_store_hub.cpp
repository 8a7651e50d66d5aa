/*
 * Answers the storage hub's commands by passing them to free functions that work on one
 * StoreHubState, which the object takes over at construction. The registered profiles, the
 * degraded profiles and the recovery reason in that state decide whether a profile may be written.
 * Buffered visits and time records of a profile are written on demand through the two flush calls,
 * which history removal makes before it deletes anything. The visit prune counters are kept beside
 * the state because they must last from one batch to the next.
 */
#include "nomvel/store/hub/open_store_hub.hpp"

#include <algorithm>

#include "nomvel/core/session.hpp"
#include "nomvel/store/hub/application_settings.hpp"
#include "nomvel/store/hub/time_records.hpp"
#include "nomvel/store/hub/userscripts.hpp"
#include "nomvel/store/session/deletion_journal.hpp"
#include "nomvel/store/session/session_backup.hpp"
#include "nomvel/store/session/session_commit.hpp"

namespace nomvel::store {

using core::ids::ProfileId;

OpenStoreHub::OpenStoreHub(StoreHubState state) : state_(std::move(state)) {}

OpenStoreHub::~OpenStoreHub() = default;

StoreResult<ApplicationSettingRegistry> OpenStoreHub::load_application_setting_registry() {
  return load_setting_registry(state_.registry);
}

std::optional<platform::Clock::time_point> OpenStoreHub::session_backup_check_time() {
  // The `store::` qualifier is needed: inside the class the plain name finds this member first and
  // hides the free function of the same name. The same holds for the other qualified calls below.
  return store::session_backup_check_time(state_);
}

StoreResult<void> OpenStoreHub::expire_session_backup() { return store::expire_session_backup(state_); }

StoreResult<void> OpenStoreHub::apply_authoritative_session(const core::BoundedSessionState& session) {
  return save_authoritative_session(state_, session);
}

bool OpenStoreHub::session_writes_held() { return state_.recovery_reason.has_value(); }

std::vector<DeferredWrite> OpenStoreHub::write_application_settings(std::span<const PendingSetting> writes) {
  return write_setting_rows(state_.registry, state_.recovery_reason.has_value(), writes, setting_recovery_logged_);
}

std::vector<DeferredWrite> OpenStoreHub::record_visits(std::span<const PendingVisit> visits) {
  // `write_visit_groups` raises and erases these counters in place. With a fresh map for each
  // call, a profile's count would start at zero every time and small batches would never make the
  // count prune due.
  return write_visit_groups(state_, visits, visit_prune_counters_);
}

ActivityWrite OpenStoreHub::apply_time_batch(const ActivityBatch& batch) {
  return apply_time_report(state_, *this, batch);
}

bool OpenStoreHub::time_records_held_back(const ActivityKey& key) {
  return store::time_records_held_back(state_, key);
}

// Only the map of profile databases is emptied. The registration and degradation sets stay, so
// questions such as `profile_is_registered` are answered as before.
void OpenStoreHub::close() { state_.profile_databases.clear(); }

UserscriptMutationOutcome OpenStoreHub::apply_userscript_change(ProfileId profile,
                                                                std::uint64_t expected_catalog_revision,
                                                                const core::userscripts::UserscriptMutation& change) {
  return serve_userscript_catalog_mutation(state_, profile, expected_catalog_revision, change);
}

bool OpenStoreHub::profile_admits_writes(ProfileId profile) {
  // Registration alone is not enough: a registered profile is still refused while it is degraded
  // or while the store is in recovery.
  return state_.profile_registry.contains(profile) && !state_.degraded_profiles.contains(profile) &&
         !state_.recovery_reason;
}

StoreResult<Connection*> OpenStoreHub::check_profile_storage_writable(ProfileId profile) {
  return store::check_profile_storage_writable(state_, profile);
}

bool OpenStoreHub::profile_is_registered(ProfileId profile) { return state_.profile_registry.contains(profile); }

bool OpenStoreHub::profile_degraded(ProfileId profile) { return state_.degraded_profiles.contains(profile); }

std::vector<ProfileId> OpenStoreHub::registered_profiles() {
  std::vector<ProfileId> profiles(state_.profile_registry.begin(), state_.profile_registry.end());
  // Sorting makes the answer independent of the order in which the registry container yields its
  // profiles.
  std::ranges::sort(profiles);
  return profiles;
}

StoreResult<std::vector<ProfileId>> OpenStoreHub::journaled_profiles() {
  auto journal = load_profile_deletion_journal(state_);
  // An unreadable journal is returned as an error, so it cannot be mistaken for a journal without
  // profiles.
  if (!journal) return std::unexpected(std::move(journal.error()));
  return journaled_profile_ids(*journal);
}

bool OpenStoreHub::flush_profile_visits(ProfileId profile) { return drain_visits(profile); }

bool OpenStoreHub::flush_profile_time(ProfileId profile) { return drain_activity(ActivityKey{profile}); }

StoreResult<void> OpenStoreHub::dispose_session_backup(ProfileId profile) {
  return store::dispose_session_backup(state_, profile);
}

}  // namespace nomvel::store
