/*
 * Describes the runtime's status to the JSON layer and implements the holder that changes it. The
 * holder latches the first restart reason and keeps the security advisories as a sorted list
 * without duplicates, bounded in size. Both advisory methods depend on that order and preserve it,
 * so they can be mixed freely. The holder takes no lock, so concurrent callers need their own
 * synchronization.
 */
#include "nomvel/ipc/runtime_status.hpp"

#include <algorithm>

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

using json::required;

NOMVEL_JSON_TYPE(RuntimeRestartReason) {
  using E = RuntimeRestartReason;
  static const auto& decl = json::enumeration<E>(modules::kLib, "RuntimeRestartReason")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::RuntimeUpdate, "RuntimeUpdate")
                                .value(E::Profile, "Profile")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(RuntimeSecurityAdvisoryKind) {
  using E = RuntimeSecurityAdvisoryKind;
  static const auto& decl = json::enumeration<E>(modules::kLib, "RuntimeSecurityAdvisoryKind")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::ReviewOverdue, "ReviewOverdue")
                                .value(E::UpdateRecommended, "UpdateRecommended")
                                .value(E::UnreviewedRuntime, "UnreviewedRuntime")
                                .value(E::CleanupOverdue, "CleanupOverdue")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(RuntimeSecurityUpdateTarget) {
  using E = RuntimeSecurityUpdateTarget;
  static const auto& decl = json::enumeration<E>(modules::kLib, "RuntimeSecurityUpdateTarget")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Nomvel, "Nomvel")
                                .value(E::OperatingSystem, "OperatingSystem")
                                .value(E::BrowserRuntime, "BrowserRuntime")
                                .build();
  return decl;
}

// Advisories are compared as whole values by the holder, which needs both an ordering and an
// equality for this type, and the two must agree.
NOMVEL_JSON_TYPE(RuntimeSecurityAdvisory) {
  using T = RuntimeSecurityAdvisory;
  static const auto& decl = json::record<T>(modules::kLib, "RuntimeSecurityAdvisory")
                                .field("kind", &T::kind, required)
                                .field("update_target", &T::update_target, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(RuntimeStatus) {
  using T = RuntimeStatus;
  static const auto& decl =
      json::record<T>(modules::kLib, "RuntimeStatus")
          .field("restart_required", &T::restart_required, required)
          .field("restart_reason", &T::restart_reason, required)
          .field("session_set_aside", &T::session_set_aside, required)
          .field("user_content_degraded_scope_count", &T::user_content_degraded_scope_count, required)
          .field("security_advisories", &T::security_advisories, required)
          .build();
  return decl;
}

// The first reason wins. After RuntimeUpdate, a later call with Profile changes nothing, and no
// call here clears the flag.
void RuntimeStatusHolder::require_restart(RuntimeRestartReason reason) {
  if (status_.restart_required) return;
  status_.restart_required = true;
  status_.restart_reason = reason;
}

// Replaces the whole list, and an empty span clears it. The work is done on a copy, so a refusal
// leaves the previous advisories in place.
std::expected<void, AdvisoryRefusal> RuntimeStatusHolder::set_security_advisories(
    std::span<const RuntimeSecurityAdvisory> advisories) {
  std::vector<RuntimeSecurityAdvisory> set(advisories.begin(), advisories.end());
  std::sort(set.begin(), set.end());
  // std::unique removes only neighbours that are equal, which is why the sort comes first. The
  // size is checked afterwards, so duplicates do not count: with a bound of six, seven entries
  // containing one repeat are accepted.
  set.erase(std::unique(set.begin(), set.end()), set.end());
  if (set.size() > kMaxSecurityAdvisories) return std::unexpected(AdvisoryRefusal::MoreThanSix);
  status_.security_advisories = std::move(set);
  return {};
}

// Inserts at the sorted position, so the list never needs a new sort.
std::expected<void, AdvisoryRefusal> RuntimeStatusHolder::add_security_advisory(RuntimeSecurityAdvisory advisory) {
  auto& list = status_.security_advisories;
  const auto at = std::lower_bound(list.begin(), list.end(), advisory);
  // Tested before the size, so adding an advisory that is already present succeeds even when the
  // list is full. The end check must come first, because end cannot be dereferenced.
  if (at != list.end() && *at == advisory) return {};
  if (list.size() == kMaxSecurityAdvisories) return std::unexpected(AdvisoryRefusal::MoreThanSix);
  list.insert(at, advisory);
  return {};
}

}  // namespace nomvel::ipc
