#pragma once
// The store hub over the open store: the storage actor's hub for a real data folder. The per-profile commands reach
// the profiles through it (the registry, the profile databases opened on demand, session-recovery mode, the deletion
// journal), and the session commands reach the open store itself.

#include <optional>
#include <vector>

#include "nomvel/store/hub/history_visits.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/hub/profile_access.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store {

class OpenStoreHub final : public StoreHub, public HubProfileAccess {
 public:
  explicit OpenStoreHub(StoreHubState state);
  ~OpenStoreHub() override;
  OpenStoreHub(const OpenStoreHub&) = delete;
  OpenStoreHub& operator=(const OpenStoreHub&) = delete;

  // ---- StoreHub ----
  StoreResult<ApplicationSettingRegistry> load_application_setting_registry() override;
  std::optional<platform::Clock::time_point> session_backup_check_time() override;
  StoreResult<void> expire_session_backup() override;
  StoreResult<void> apply_authoritative_session(const core::BoundedSessionState& session) override;
  bool session_writes_held() override;
  std::vector<DeferredWrite> write_application_settings(std::span<const PendingSetting> writes) override;
  std::vector<DeferredWrite> record_visits(std::span<const PendingVisit> visits) override;
  bool visit_profile_registered(core::ids::ProfileId profile) override { return profile_is_registered(profile); }
  ActivityWrite apply_time_batch(const ActivityBatch& batch) override;
  bool time_records_held_back(const ActivityKey& key) override;
  HubProfileAccess* profile_access() override { return this; }
  ProfileStorageAccess* profile_storage() override { return this; }
  RegistryStorageAccess* registry_storage() override { return this; }
  StoreHubState* hub_state() override { return &state_; }
  UserscriptMutationOutcome apply_userscript_change(core::ids::ProfileId profile,
                                                    std::uint64_t expected_catalog_revision,
                                                    const core::userscripts::UserscriptMutation& change) override;
  void close() override;

  // ---- HubProfileAccess ----
  bool profile_admits_writes(core::ids::ProfileId profile) override;
  StoreResult<Connection*> check_profile_storage_writable(core::ids::ProfileId profile) override;
  Connection& registry_connection() override { return state_.registry; }
  bool in_session_recovery() override { return state_.recovery_reason.has_value(); }
  bool profile_is_registered(core::ids::ProfileId profile) override;
  bool profile_degraded(core::ids::ProfileId profile) override;
  std::vector<core::ids::ProfileId> registered_profiles() override;
  StoreResult<std::vector<core::ids::ProfileId>> journaled_profiles() override;
  bool commit_pending_session() override { return StoreHub::commit_pending_session(); }
  bool flush_profile_visits(core::ids::ProfileId profile) override;
  bool flush_profile_time(core::ids::ProfileId profile) override;
  StoreResult<void> dispose_session_backup(core::ids::ProfileId profile) override;

 private:
  StoreHubState state_;
  VisitPruneCounters visit_prune_counters_;
  // The held setting writes of the present session recovery have been logged.
  bool setting_recovery_logged_ = false;
};

}  // namespace nomvel::store
