/*
 * Gates store commands on whether a profile admits writes, and words the log lines of those that
 * fail. Both gates ask for admission first and take the connection last, so an empty optional
 * means refused, while an error inside the optional means the profile was admitted but its
 * connection could not be had.
 */
#include "hub/command_support.hpp"

#include <fmt/format.h>

#include "nomvel/base/log_line.hpp"
#include "nomvel/store/profile_access.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store::command_support {

std::optional<StoreResult<Connection*>> admitted_connection(StoreHub& hub, core::ids::ProfileId profile) {
  ProfileStorageAccess* profiles = hub.profile_storage();
  if (profiles == nullptr || !profiles->profile_admits_writes(profile)) return std::nullopt;
  return profiles->check_profile_storage_writable(profile);
}

std::optional<StoreResult<Connection*>> admitted_connection_after_commit(StoreHub& hub, core::ids::ProfileId profile) {
  ProfileStorageAccess* profiles = hub.profile_storage();
  if (profiles == nullptr) return std::nullopt;
  if (!profiles->profile_admits_writes(profile)) {
    // Only a profile that is not registered yet may be one the pending session registers; a degraded profile or
    // session recovery refuses at once.
    RegistryStorageAccess* registry = hub.registry_storage();
    // Evaluation order matters: the pending session is committed only for an unregistered profile,
    // and admission is asked again afterwards because the commit may have changed the answer.
    if (registry == nullptr || registry->profile_is_registered(profile) || !hub.commit_pending_session() ||
        !profiles->profile_admits_writes(profile)) {
      return std::nullopt;
    }
  }
  return profiles->check_profile_storage_writable(profile);
}

void log_profile_failure(std::string_view operation, core::ids::ProfileId profile, const StoreError& error) {
  base::write_log_line(
      fmt::format("store: {} failed for profile {}: {}", operation, profile.to_string(), error.display_text()));
}

void log_failure(std::string_view operation, const StoreError& error) {
  base::write_log_line(fmt::format("store: {} failed: {}", operation, error.display_text()));
}

}  // namespace nomvel::store::command_support
