#pragma once
// A store hub over real database files, for the commands that use profile databases or the profile registry. The
// test decides which profiles are registered or degraded and whether the store is in session recovery; each
// profile's database, and the registry "meta.sqlite", is opened, configured and migrated through the shipped list on
// first use, as the store does (a new file starts as a copy of the migrated template), and kept open. A committed
// session registers its profiles. Faults are injected here; the databases are real.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/session.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/migrations.hpp"
#include "nomvel/store/profile_access.hpp"
#include "nomvel/store/store_hub.hpp"
#include "schema_fixture.hpp"
#include "slot_stand_ins.hpp"

namespace nomvel::store::test_support {

struct ProfileHubState {
  std::set<core::ids::ProfileId> registered;
  std::set<core::ids::ProfileId> degraded;
  bool recovery = false;
  std::optional<StoreError> open_failure;     // every profile connection is refused with it
  std::optional<StoreError> session_failure;  // every session commit fails with it
  std::size_t sessions = 0;                   // sessions committed
  std::size_t storage_asks = 0;               // times a command asked for the profile databases
  ActivityWrite activity_answer = ActivityWrite::written;  // what every activity write answers
  std::vector<std::string> activity;          // the forms of the activity batches written ("time", "clear", "focus")
};

class ProfileStoreHub final : public StoreHub, public ProfileStorageAccess, public RegistryStorageAccess {
 public:
  ProfileStoreHub(std::string folder, std::shared_ptr<ProfileHubState> state)
      : folder_(std::move(folder)), state_(std::move(state)) {}

  // ---- StoreHub: nothing deferred fails ----
  StoreResult<ApplicationSettingRegistry> load_application_setting_registry() override { return {}; }
  std::optional<platform::Clock::time_point> session_backup_check_time() override { return std::nullopt; }
  StoreResult<void> expire_session_backup() override { return {}; }
  StoreResult<void> apply_authoritative_session(const core::BoundedSessionState& session) override {
    if (state_->session_failure) return std::unexpected(*state_->session_failure);
    for (const auto& profile : session.profiles) state_->registered.insert(profile.id);
    ++state_->sessions;
    return {};
  }
  std::vector<DeferredWrite> write_application_settings(std::span<const PendingSetting> writes) override {
    return std::vector<DeferredWrite>(writes.size(), DeferredWrite::written);
  }
  std::vector<DeferredWrite> record_visits(std::span<const PendingVisit> visits) override {
    return std::vector<DeferredWrite>(visits.size(), DeferredWrite::written);
  }
  ActivityWrite apply_time_batch(const ActivityBatch& batch) override {
    state_->activity.push_back(std::holds_alternative<TimeBatch>(batch)        ? "time"
                               : std::holds_alternative<ClearTimeBatch>(batch) ? "clear"
                                                                               : "focus");
    return state_->activity_answer;
  }
  void close() override {
    connections_.clear();
    registry_.reset();
  }

  ProfileStorageAccess* profile_storage() override {
    ++state_->storage_asks;
    return this;
  }

  RegistryStorageAccess* registry_storage() override { return this; }
  // Counted like the profile databases; this hub serves no per-profile records through it.
  HubProfileAccess* profile_access() override {
    ++state_->storage_asks;
    return nullptr;
  }

  // ---- RegistryStorageAccess ----
  bool profile_is_registered(core::ids::ProfileId profile) override { return state_->registered.contains(profile); }
  bool in_session_recovery() override { return state_->recovery; }
  Connection& registry_connection() override {
    if (!registry_) {
      auto opened = open_seeded(folder_ + "/meta.sqlite", registry_migration_list());
      if (!opened || !configure_durable_connection(*opened) ||
          !apply_migration_list(*opened, walkable(registry_migration_list()))) {
        ADD_FAILURE() << "the registry cannot be opened";
        std::abort();
      }
      registry_.emplace(std::move(*opened));
    }
    return *registry_;
  }

  // ---- ProfileStorageAccess ----
  bool profile_admits_writes(core::ids::ProfileId profile) override {
    return state_->registered.contains(profile) && !state_->degraded.contains(profile) && !state_->recovery;
  }
  StoreResult<Connection*> check_profile_storage_writable(core::ids::ProfileId profile) override {
    if (state_->recovery) return std::unexpected(store_error_text("session recovery mode is read-only"));
    if (state_->degraded.contains(profile)) {
      return std::unexpected(store_error_text("profile ancillary storage is degraded and read-disabled"));
    }
    if (state_->open_failure) return std::unexpected(*state_->open_failure);
    if (auto it = connections_.find(profile); it != connections_.end()) return &it->second;
    auto opened = open_seeded(folder_ + "/profile-" + profile.to_string() + ".sqlite", profile_migration_list());
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto configured = set_synchronous_normal(*opened); !configured) return std::unexpected(configured.error());
    if (auto migrated = apply_migration_list(*opened, walkable(profile_migration_list())); !migrated) {
      return std::unexpected(migrated.error());
    }
    return &connections_.emplace(profile, std::move(*opened)).first->second;
  }

  // The profile's connection, opened as a command would open it; the test stops when that fails.
  Connection& connection(core::ids::ProfileId profile) {
    auto connection = check_profile_storage_writable(profile);
    if (!connection) {
      ADD_FAILURE() << connection.error().display_text();
      std::abort();
    }
    return **connection;
  }

 private:
  // A database not yet on disk starts as a copy of the process's migrated template, which the migration that follows
  // then only proves; one left by an earlier run (or planted by the test) is migrated as it is.
  static StoreResult<Connection> open_seeded(const std::string& path, MigrationList list) {
    if (!std::filesystem::exists(path)) std::filesystem::copy_file(migrated_template(list), path);
    return Connection::open(path);
  }

  std::string folder_;
  std::shared_ptr<ProfileHubState> state_;
  std::map<core::ids::ProfileId, Connection> connections_;
  std::optional<Connection> registry_;
};

}  // namespace nomvel::store::test_support
