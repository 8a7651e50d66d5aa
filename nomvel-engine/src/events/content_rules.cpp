/*
 * Moves a profile's content filter rules from a pending native replacement into force, and decides
 * whether a view may be built on a profile. A commit turns the pending replacement into the
 * current registration, then settles it: the outcome is stored as an in-flight replacement and the
 * host's policy is replaced under the same generation. The steps meet in the maps of
 * ContentPolicyHost, keyed by profile.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/profile_admission.hpp"

namespace nomvel::engine {

EngineEvent view_content_state_event(ViewKey view, const ViewContentState& state) {
  ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
  report.flags[0] = state.drift ? 1 : 0;
  report.number = state.stale_filters;
  report.flags[1] = state.paused ? 1 : 0;
  // Capped at 4294967295: a count of 4294967296 is reported as that maximum.
  report.amount = std::min<std::uint64_t>(state.blocked_requests, std::numeric_limits<std::uint32_t>::max());
  return EngineEvent::of<EngineEventKind::ContentFilterReport>(std::move(report));
}

void settle_profile_rules(ContentPolicyHost& host, ViewKey profile, std::uint64_t generation,
                          std::optional<SharedFilterSet> change) {
  // A settlement that ends after its profile was erased has no views left to apply to.
  if (host.tombstoned_profiles.contains(profile)) return;
  // This lookup creates a missing entry, so the tombstone check has to come first: otherwise an
  // erased profile would get an entry again.
  auto& state = host.profiles[profile];
  // No change means the current set goes through the same replacement again, under the new
  // generation.
  SharedFilterSet rules = change ? std::move(*change) : state.current;
  state.in_flight = InFlightReplacement{kReplacementApply, std::move(rules), generation, kPolicyOutcomeDone};
  static_cast<void>(replace_profile_content_policy(host, profile, generation));
}

SharedNativeProfile native_profile_of(const ContentPolicyHost& host, ViewKey profile) {
  const auto found = host.native_profiles.find(profile);
  return found == host.native_profiles.end() ? nullptr : found->second.record;
}

// Compares identities by value, not record pointers. Two records that both lack an identity count
// as the same; one with and one without do not.
SharedNativeProfile same_native_profile(const SharedNativeProfile& record, const SharedNativeProfile& other) {
  if (!record || !other) return nullptr;
  const auto& a = record->identity;
  const auto& b = other->identity;
  if (a.has_value() != b.has_value()) return nullptr;
  if (a && (a->first != b->first || a->second != b->second)) return nullptr;
  return record;
}

bool publish_profile_rules(ContentPolicyHost& host, ViewKey profile, std::shared_ptr<const void> policy,
                           std::shared_ptr<const void> registration) {
  auto& cell = host.rule_records[profile];
  if (!cell) cell = std::make_shared<BorrowCell<ContentRuleRecord>>();
  auto record = cell->try_borrow_mut();
  // The record is borrowed elsewhere: its stored handles stay as they were and the new ones are
  // not kept.
  if (!record) return false;
  // The previous handles go before the new ones are stored.
  record->policy.reset();
  record->registration.reset();
  record->policy = std::move(policy);
  record->registration = std::move(registration);
  return true;
}

bool commit_pending_rules(ContentPolicyHost& host, ViewKey profile) {
  const auto found = host.native_profiles.find(profile);
  if (found == host.native_profiles.end()) return false;
  NativeProfileState& entry = found->second;
  // A second call for the same replacement ends here, since the first leaves the state installed
  // and nothing pending.
  if (entry.state != kRulesReplacementPending || !entry.pending) return false;
  const auto replacement = std::exchange(entry.pending, nullptr);
  const std::uint64_t generation = entry.pending_generation;
  entry.current = RuleRegistration{generation, replacement->handles,
                                   replacement->kind == kRuleReplacementRules ? replacement->rules : nullptr};
  entry.generation = generation;
  entry.state = kRulesInstalled;
  std::optional<SharedFilterSet> change;
  // An empty set is a change that clears the rules. For kinds other than these two the change
  // stays absent, and settling reuses the profile's current set.
  if (replacement->kind == kRuleReplacementNoRules) {
    change = std::make_shared<const ContentFilterSet>();
  } else if (replacement->kind == kRuleReplacementRules) {
    change = replacement->rules;
  }
  settle_profile_rules(host, profile, generation, std::move(change));
  return true;
}

std::expected<ViewKey, std::uint8_t> admit_profile_for_view(ProfileStorageKind storage, ViewKey profile,
                                                            ViewConstructionTables& tables, const ViewKeySet& blocked) {
  if (storage.is_private()) return std::unexpected(kAdmissionPrivate);
  if (blocked.contains(profile)) return std::unexpected(kAdmissionBlocked);
  // Registration comes last so that a refused profile never reaches the tables. Its failure gives
  // the same code as private storage, so the caller cannot tell the two apart.
  if (!register_profile_persistence(tables, storage, profile)) return std::unexpected(kAdmissionPrivate);
  return profile;
}

}  // namespace nomvel::engine
