#pragma once
// The hub's answers about its profiles as a test sets them, over profile databases the test opened and migrated:
// which profiles are registered, degraded or journaled, session-recovery mode, a pending session whose commit
// registers a profile, and injected failures of the journal load, the commit and the connection. It counts the
// connections handed out, so a test sees whether a command touched a database at all.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/store/hub/profile_access.hpp"
#include "nomvel/store/store_hub.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store::test_support {

using core::ids::ProfileId;

class TestProfileHub : public HubProfileAccess {
 public:
  std::set<ProfileId> registered;
  std::set<ProfileId> degraded;
  std::vector<ProfileId> journaled;
  std::optional<StoreError> journal_failure;
  std::optional<StoreError> open_failure;
  bool recovery = false;
  std::optional<ProfileId> pending;  // registered by the next successful commit
  bool commit_fails = false;
  bool visits_fail = false;
  bool time_fails = false;
  std::optional<StoreError> disposal_failure;
  std::vector<std::string> flushes;  // "visits <profile>", "time <profile>", "backup <profile>", in order
  int commits = 0;
  int opened = 0;
  std::map<ProfileId, Connection*> connections;
  Connection* registry = nullptr;

  bool profile_admits_writes(ProfileId profile) override {
    return registered.contains(profile) && !degraded.contains(profile) && !recovery;
  }
  StoreResult<Connection*> check_profile_storage_writable(ProfileId profile) override {
    ++opened;
    if (open_failure) return std::unexpected(*open_failure);
    const auto found = connections.find(profile);
    if (found == connections.end()) return std::unexpected(store_error_text("no database for the profile"));
    return found->second;
  }
  Connection& registry_connection() override { return *registry; }
  bool in_session_recovery() override { return recovery; }
  bool profile_is_registered(ProfileId profile) override { return registered.contains(profile); }
  bool profile_degraded(ProfileId profile) override { return degraded.contains(profile); }
  std::vector<ProfileId> registered_profiles() override { return {registered.begin(), registered.end()}; }
  StoreResult<std::vector<ProfileId>> journaled_profiles() override {
    if (journal_failure) return std::unexpected(*journal_failure);
    return journaled;
  }
  bool flush_profile_visits(ProfileId profile) override {
    flushes.push_back("visits " + profile.to_string());
    return !visits_fail;
  }
  bool flush_profile_time(ProfileId profile) override {
    flushes.push_back("time " + profile.to_string());
    return !time_fails;
  }
  StoreResult<void> dispose_session_backup(ProfileId profile) override {
    flushes.push_back("backup " + profile.to_string());
    if (disposal_failure) return std::unexpected(*disposal_failure);
    return {};
  }
  bool commit_pending_session() override {
    ++commits;
    if (commit_fails) return false;
    if (pending) registered.insert(*std::exchange(pending, std::nullopt));
    return true;
  }
};

// The same answers behind a store hub for the storage actor, which serves nothing else.
class ActorProfileHub final : public StoreHub, public TestProfileHub {
 public:
  StoreResult<ApplicationSettingRegistry> load_application_setting_registry() override { return {}; }
  std::optional<platform::Clock::time_point> session_backup_check_time() override { return std::nullopt; }
  StoreResult<void> expire_session_backup() override { return {}; }
  StoreResult<void> apply_authoritative_session(const core::BoundedSessionState&) override { return {}; }
  std::vector<DeferredWrite> write_application_settings(std::span<const PendingSetting> writes) override {
    return std::vector<DeferredWrite>(writes.size(), DeferredWrite::written);
  }
  std::vector<DeferredWrite> record_visits(std::span<const PendingVisit> visits) override {
    return std::vector<DeferredWrite>(visits.size(), DeferredWrite::written);
  }
  ActivityWrite apply_time_batch(const ActivityBatch&) override { return ActivityWrite::written; }
  HubProfileAccess* profile_access() override { return this; }
  void close() override {}
};

// One registered profile with its real, migrated database file behind the test hub: each test starts from a copy
// of the process's migrated profile database.
class ProfileDatabaseTest : public SchemaTest {
 protected:
  static inline const ProfileId kProfile = *ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAV");

  void SetUp() override {
    SchemaTest::SetUp();
    db_.emplace(open_migrated("profile-" + kProfile.to_string() + ".sqlite", profile_migration_list()));
    hub.registered = {kProfile};
    hub.connections[kProfile] = &*db_;
  }
  void TearDown() override {
    hub.connections.clear();
    db_.reset();
    SchemaTest::TearDown();
  }

  Connection& db() { return *db_; }

  TestProfileHub hub;
  std::optional<Connection> db_;
};

}  // namespace nomvel::store::test_support
