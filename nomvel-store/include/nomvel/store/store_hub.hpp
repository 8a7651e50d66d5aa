#pragma once
// What the storage actor's loop asks of the store hub, the owner of every connection. The loop itself never runs SQL:
// it decides when deferred work is due and hands it to the hub, and it runs each command's own work (bound to its
// arguments by the request operation) against the hub. The hub lives on the actor's thread from start to close.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/activity_batch.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::core {
struct BoundedSessionState;
namespace userscripts {
struct UserscriptMutation;
}
}

namespace nomvel::store {

class ProfileStorageAccess;   // nomvel/store/profile_access.hpp
struct UserscriptMutationOutcome;  // nomvel/store/hub/userscripts.hpp
class RegistryStorageAccess;  // nomvel/store/profile_access.hpp

// The keys the settings table holds or has been promised (at most 128).
using ApplicationSettingRegistry = std::set<std::string, std::less<>>;

// A setting key is 1 to 256 bytes, a value at most 65,536, and the settings table never holds more than 128 keys.
inline constexpr std::size_t kSettingKeyLimit = 256;
inline constexpr std::size_t kSettingValueLimit = 65'536;
inline constexpr std::size_t kSettingKeyCapacity = 128;

inline bool setting_key_fits(std::string_view key) { return !key.empty() && key.size() <= kSettingKeyLimit; }
// A write the table can hold and the registry can read back at the next start: both texts within their limits and
// valid UTF-8.
bool setting_write_fits(std::string_view key, std::string_view value);

class HubProfileAccess;  // nomvel/store/hub/profile_access.hpp
struct StoreHubState;    // nomvel/store/hub/hub_state.hpp

struct PendingSetting {
  std::string key;
  std::string value;
};

struct PendingVisit {
  core::ids::ProfileId profile;
  std::string url;
  std::string title;
};

// The fate of one buffered setting write or visit handed to the hub.
enum class DeferredWrite : std::uint8_t {
  written,
  retry,    // a failure that may pass: kept buffered and retried after the backoff; it holds a stop back
  held,     // cannot be written in the store's present state (it may be later): kept buffered, no backoff, and it
            // does not hold a stop back
  dropped,  // can never be written: the hub has logged it once and it leaves the buffer
};

// The fate of one activity batch handed to the hub.
enum class ActivityWrite : std::uint8_t {
  written,
  retry,      // kept queued and retried after the backoff
  permanent,  // kept queued but held: its key refuses new batches and a stop no longer waits for it
  dropped,    // its profile no longer exists: it leaves the queue unwritten
};

class StoreHub {
 public:
  virtual ~StoreHub();

  // Read on the starting thread before the actor exists.
  virtual StoreResult<ApplicationSettingRegistry> load_application_setting_registry() = 0;

  // When the session backup's expiry is next to be checked, if a backup expiry is set.
  virtual std::optional<platform::Clock::time_point> session_backup_check_time() = 0;
  virtual StoreResult<void> expire_session_backup() = 0;

  virtual StoreResult<void> apply_authoritative_session(const core::BoundedSessionState& session) = 0;
  // True while no session can be applied in the store's present state (session recovery): a pending session then
  // waits without holding a stop back.
  virtual bool session_writes_held() { return false; }
  // One outcome per write or visit, in the order given.
  virtual std::vector<DeferredWrite> write_application_settings(std::span<const PendingSetting> writes) = 0;
  virtual std::vector<DeferredWrite> record_visits(std::span<const PendingVisit> visits) = 0;
  // Whether the profile belongs to the committed session; a visit of one that does not waits for the pending session
  // to be committed before it is written.
  virtual bool visit_profile_registered(core::ids::ProfileId) { return true; }
  virtual ActivityWrite apply_time_batch(const ActivityBatch& batch) = 0;
  // Whether the key's batches must stay queued unwritten for now (a profile whose deletion is uncertain).
  virtual bool time_records_held_back(const ActivityKey&) { return false; }

  // What the per-profile commands check and open profile databases through; nothing for a hub that serves no
  // profile databases, whose per-profile commands then answer their failure.
  virtual HubProfileAccess* profile_access() { return nullptr; }
  // The open store itself, for the session commands; nothing for a hub that holds none, whose session commands then
  // answer their failure.
  virtual StoreHubState* hub_state() { return nullptr; }

  // Closes every connection; the last call the actor makes.
  virtual void close() = 0;

  // Serves one queued userscript change against the profile's catalog (its expected catalog revision must be the
  // current one). A hub that keeps no userscript catalogs answers every change with a storage failure.
  virtual UserscriptMutationOutcome apply_userscript_change(core::ids::ProfileId profile,
                                                             std::uint64_t expected_catalog_revision,
                                                             const core::userscripts::UserscriptMutation& change);

  // The profile databases, for the commands that read or write them; a hub that keeps none answers nothing, and
  // every profile command then gives its failure answer.
  virtual ProfileStorageAccess* profile_storage() { return nullptr; }
  // The profile registry, likewise for the commands that keep records there.
  virtual RegistryStorageAccess* registry_storage() { return nullptr; }

  // Commits the session snapshot that the actor holds pending, for a command that writes for a profile which that
  // session may be the one to register. True when nothing is pending or the commit succeeded; a failed commit is
  // logged and retried by the actor like its own.
  bool commit_pending_session() { return pending_session_commit_ ? pending_session_commit_() : true; }
  // Installed by the actor for as long as it serves commands with this hub; empty clears it.
  void set_pending_session_commit(std::move_only_function<bool()> commit) {
    pending_session_commit_ = std::move(commit);
  }

  // Writes the activity batches that the actor holds queued under `key`, as far as their back-off allows, for a
  // query that reads what they write. True when none stays queued.
  bool drain_activity(const ActivityKey& key) { return activity_drain_ ? activity_drain_(key) : true; }
  // Installed by the actor like the session commit.
  void set_activity_drain(std::move_only_function<bool(const ActivityKey&)> drain) {
    activity_drain_ = std::move(drain);
  }

  // Removes the profile's queued time batches unwritten (their budget given back), for a settled deletion.
  void discard_time_records(core::ids::ProfileId profile) {
    if (time_discard_) time_discard_(profile);
  }
  // Installed by the actor like the session commit.
  void set_time_discard(std::move_only_function<void(core::ids::ProfileId)> discard) {
    time_discard_ = std::move(discard);
  }

  // Writes the visits that the actor holds buffered (only `profile`'s when one is named, without waiting for a
  // backoff or for the pending session), for a command that removes what they would add or reads the session. True
  // when none of them stays buffered.
  bool drain_visits(std::optional<core::ids::ProfileId> profile = std::nullopt) {
    return visit_drain_ ? visit_drain_(profile) : true;
  }
  // Installed by the actor like the session commit.
  void set_visit_drain(std::move_only_function<bool(std::optional<core::ids::ProfileId>)> drain) {
    visit_drain_ = std::move(drain);
  }

  // Drops the session snapshot that the actor holds pending: any, or only one listing a profile of `listing`.
  void discard_pending_session(std::optional<std::span<const core::ids::ProfileId>> listing = std::nullopt) {
    if (deletion_buffers_.discard_pending_session) deletion_buffers_.discard_pending_session(listing);
  }
  // Drops the profile's queued time records, their budget given back.
  void drop_profile_activity(core::ids::ProfileId profile) {
    if (deletion_buffers_.drop_profile_activity) deletion_buffers_.drop_profile_activity(profile);
  }
  // Lifts the hold of every queue and makes each one that has batches due at once.
  void release_activity_holds() {
    if (deletion_buffers_.release_activity_holds) deletion_buffers_.release_activity_holds();
  }
  // What the three calls above reach; installed by the actor like the session commit.
  struct DeletionBuffers {
    std::move_only_function<void(std::optional<std::span<const core::ids::ProfileId>>)> discard_pending_session;
    std::move_only_function<void(core::ids::ProfileId)> drop_profile_activity;
    std::move_only_function<void()> release_activity_holds;
  };
  void set_deletion_buffers(DeletionBuffers buffers) { deletion_buffers_ = std::move(buffers); }

 private:
  std::move_only_function<bool()> pending_session_commit_;
  std::move_only_function<bool(const ActivityKey&)> activity_drain_;
  std::move_only_function<void(core::ids::ProfileId)> time_discard_;
  std::move_only_function<bool(std::optional<core::ids::ProfileId>)> visit_drain_;
  DeletionBuffers deletion_buffers_;
};

}  // namespace nomvel::store
